// The vault's side of the passkey services: the passkey items, signing with a stored passkey and storing a new one.
// The vaults the passkey and autofill services are built over are in passkey_vaults.h.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QMetaObject>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/passkeys/os_identities.h"
#include "core/passkeys/passkey_vault.h"

namespace zelvon {

inline constexpr const char* kPasskeyNotAvailableSentence = "This passkey is not available.";
inline constexpr const char* kPasskeyUndecryptableSentence =
    "This passkey could not be decrypted. It may have been changed on the server.";
inline constexpr const char* kPasskeyDamagedSentence = "This passkey is damaged.";

class PasskeyGlue final : public AppStatePart {
public:
    static constexpr int kFloor = 4;

    PasskeyGlue(AppState& state, ItemSave& itemSave, ApprovalPolicy& approvalPolicy, ItemQueries& itemQueries)
        : _state(state)
        , _itemSave(itemSave)
        , _approvalPolicy(approvalPolicy)
        , _itemQueries(itemQueries) {}

    // The passkey items that carry passkey data, in item order.
    std::vector<VaultItem> passkeys() const;
    // Those whose relying-party id equals rpId in lower case. The id is compared as given: no space or byte
    // order mark is dropped.
    std::vector<VaultItem> passkeysFor(const QString& rpId) const;
    // Has the server release the passkey for one assertion, opens its private key and runs use with it. The key
    // bytes and the item key are wiped on every path. Failures: "This passkey is not available.", the typed
    // approval refusal, the lock guard's sentence, "This passkey could not be decrypted. It may have been changed
    // on the server." and "This passkey is damaged."; a failure of use passes unchanged.
    QCoro::Task<Bytes> usePasskeyKey(QString itemId, Bytes clientDataHash, PasskeySignCallback use);
    // Stores a new passkey item (the private key in padded standard base64) into vaultId, or the default vault.
    QCoro::Task<VaultItem> savePasskey(PasskeyInfo info, Bytes privateKey, std::optional<QString> vaultId);

private:
    AppState& _state;
    ItemSave& _itemSave;
    ApprovalPolicy& _approvalPolicy;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
