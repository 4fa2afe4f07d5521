// The keys of the group vaults. Every group of an organization owns one group vault; every vault has one symmetric
// key per key version, which the server only ever holds sealed: one signed grant per member and, when the
// organization has a recovery key, one recovery copy. This part makes the first key of a new group vault, seals a
// key to its recipients and to the recovery key, moves a vault to a new key version by re-wrapping its items, and
// resumes re-wraps that a crash or a lock interrupted.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/follow_ups.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/vault_recipients.h"
#include "core/records/server_records.h"
#include "crypto/keys.h"
#include "crypto/org_trust.h"

namespace zelvon {

inline constexpr const char* kNoGroupKeySentence = "You do not have this group's key.";

class GroupVaultKeys final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 3;

    GroupVaultKeys(AppState& state, VaultRecipients& vaultRecipients, ItemQueries& itemQueries)
        : _state(state)
        , _vaultRecipients(vaultRecipients)
        , _itemQueries(itemQueries) {}

    // Makes a new key of that version, grants it to the recipients (with the recovery copy when the trust has
    // a recovery key) and holds it.
    QCoro::Task<> _createVaultKey(QString vaultId, std::int64_t version, std::vector<QString> recipients,
                                  std::optional<OrganizationTrust> trust = std::nullopt);
    // The key's copy for the organization recovery key, or nothing.
    std::optional<QString> _recoveryWrap(const SymmetricKey& key, const OrganizationTrust* trust) const;
    // Makes the vault keys of the organization's groups with these ids, where none exists yet; lists the vaults
    // first unless a listing taken after the groups were made is given.
    QCoro::Task<> _keyNewGroups(Organization organization, std::set<QString> groupIds,
                                std::optional<std::vector<Vault>> listed = std::nullopt);
    // The items re-sealed under the new key; items that do not open with the old key are left out.
    static std::vector<RotationItem> _rewrapAll(const std::vector<RotationItem>& items, const SymmetricKey& oldKey,
                                                const SymmetricKey& newKey);
    static std::vector<ItemTarget> _rewrapTargets(const QString& itemId, const std::vector<ItemTarget>& targets,
                                                  const SymmetricKey& oldKey, const SymmetricKey& newKey);
    // Moves the vault to a new key version: re-wraps every item, grants the new key to the recipients and holds
    // it. The old key stays in the keyring until the server has the new one.
    QCoro::Task<> _rotateVault(QString vaultId, std::vector<QString> recipients, OrganizationTrust trust,
                               std::optional<std::int64_t> serverKeyVersion);
    // Finishes or drops every rotation whose old key the keyring still holds.
    QCoro::Task<> _resumeRewraps();
    // Drops the opened secrets of the vault's items: they were opened under a key the vault no longer uses.
    void _dropVaultLeases(const QString& vaultId);
    // The recipients group's sealing, refused while the vault is locked.
    std::vector<MemberKey> _sealFor(const SymmetricKey& key, const std::vector<QString>& userIds,
                                    const OrganizationTrust* trust) const;

    // The group vaults whose first key is being made now.
    std::set<QString> _keyingVaults;

Q_SIGNALS:
    // What this part changed on the server changes what the vault shows (full: the organizations' details too).
    // The refresh answers it.
    void changedOnServer(bool full, FollowUps& followUps);

private:
    QCoro::Task<> _saveKeyring();

    AppState& _state;
    VaultRecipients& _vaultRecipients;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
