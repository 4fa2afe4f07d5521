// The identity records that the operating system's credential provider keeps of the vault, so that it can offer
// logins, codes and passkeys before the program runs, and the services (sites) a login is offered for.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <QString>
#include <QUrl>

#include "base/json.h"
#include "core/passkeys/autofill_service.h"
#include "core/records/vault_item.h"

namespace zelvon {

// The map form of an identity: its keys and text values, in order.
using OsIdentityMap = std::vector<std::pair<QString, QString>>;

// One identity record. kind is "password", "oneTimeCode" or "passkey"; map() gives its map form.
struct OsIdentity {
    QString kind{};
    QString recordId{};
    // password and oneTimeCode.
    AutofillService service{};
    // password: the user name; oneTimeCode: the label.
    QString text{};
    // passkey.
    QString rpId{};
    QString userName{};
    QString credentialId{};
    QString userHandle{};

    OsIdentityMap map() const;
};

// One passkey identity per passkey item that carries passkey data, sorted by record id. The user name is the
// item's, or the passkey's display name when the item has none.
std::vector<OsIdentity> passkeyIdentitiesOf(const std::vector<VaultItem>& items);

// The services of a login: its address, then its autofill targets (decrypted; none for one that does not open),
// each service once.
std::vector<AutofillService> servicesOf(const VaultItem& item, const std::vector<std::optional<Json>>& targets);

// For each login (by id), for each of its services: a password identity and, when the login has an authenticator
// code, a one-time-code identity right after it.
std::vector<OsIdentity>
autofillIdentitiesOf(std::span<const VaultItem> items, const std::function<bool(const VaultItem&)>& hasCode,
                     const std::function<std::vector<std::optional<Json>>(const VaultItem&)>& targetsOf);

// The text the identity sync compares: each identity's values joined with U+0000, the identities with U+0001.
QString identitySignature(const std::vector<OsIdentity>& identities);

} // namespace zelvon
