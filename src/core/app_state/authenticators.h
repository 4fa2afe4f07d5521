// Authenticator codes of logins: finding a login's TOTP item, producing its codes (computed here from the leased
// seed, or asked of the server for server-kept codes), adding an authenticator to a login, and trusting the
// organization's key that server-kept seeds are sealed to.
#pragma once

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "core/records/item_kinds.h"
#include "core/records/server_records.h"
#include "core/records/vault_item.h"
#include "crypto/org_trust.h"
#include "crypto/totp.h"
#include "crypto/totp_escrow.h"

namespace zelvon {

inline constexpr const char* kCodeNotAvailableSentence = "This authenticator code is not available.";
inline constexpr const char* kSaveLoginFirstSentence = "Save the login first.";
inline constexpr const char* kLoginHasAuthenticatorSentence = "This login already has an authenticator code.";
inline constexpr const char* kIssuedNeedsOrgSentence =
    "Server-kept codes need a shared vault in an organization this device has verified.";
inline constexpr const char* kNotAnAuthenticatorKeySentence =
    "That is not an authenticator key. Paste the otpauth:// link or the secret the site shows under its QR code.";
inline constexpr const char* kAuthenticatorNotListedSentence = "The authenticator was saved; refresh to see it.";

class Authenticators final : public AppStatePart {
public:
    static constexpr int kFloor = 10;

    Authenticators(AppState& state, RefreshCycle& refreshCycle, Organizations& organizations, ItemSave& itemSave,
                   ItemQueries& itemQueries)
        : _state(state)
        , _refreshCycle(refreshCycle)
        , _organizations(organizations)
        , _itemSave(itemSave)
        , _itemQueries(itemQueries) {}

    // The first TOTP item in the login's vault that is linked to the login; null when none.
    const VaultItem* totpFor(const VaultItem& login) const;
    bool hasTotpFor(const VaultItem& login) const { return totpFor(login) != nullptr; }
    // The current code of the TOTP item; via is "display" or "autofill" and is reported with each computed code.
    QCoro::Task<TotpCode> totpCode(QString itemId, QString via);
    // Adds an authenticator to the saved login from an otpauth link or a bare base32 secret; issued keeps the
    // seed on the server. Answers the new TOTP item once the refresh lists it.
    QCoro::Task<VaultItem> addAuthenticator(VaultItem login, QString keyText, bool issued = false);
    // The organization's escrow key, once its identity vouches for it; an owner or admin vouches for a key that
    // has no statement yet.
    QCoro::Task<EscrowKey> _trustedEscrowKey(Organization organization, OrganizationTrust trust);
    // Server-kept codes are possible: the item lies in a vault of an organization whose trust is open.
    bool canIssueTotp(const VaultItem& item) const;

    // Seals and stores the new TOTP item's metadata and payload under a fresh item key (issued mode stores only
    // the marker). The unlocked check comes first; the item key is wiped on every path.
    QCoro::Task<> _storeTotpItem(QString itemId, VaultItem login, OtpauthLink key, bool issued);

private:
    AppState& _state;
    RefreshCycle& _refreshCycle;
    Organizations& _organizations;
    ItemSave& _itemSave;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
