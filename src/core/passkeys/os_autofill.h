// The fills that an operating system's credential provider asks for: which saved logins it may offer for a site,
// and a login's password or verification code, handed out only after the platform's user verification.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/passkeys/autofill_service.h"
#include "core/passkeys/os_identities.h"
#include "core/passkeys/passkey_authenticator.h"
#include "core/passkeys/passkey_vault.h"

namespace zelvon {

class OsAutofill {
public:
    // The vault must outlive the object.
    OsAutofill(AutofillVault& vault, PasskeyVerifyUser verifyUser);

    // The logins saved for the services' pages, each once (with the first service that reaches it), only those
    // with a code when codesOnly; sorted by name in lower case. PasskeyError "locked" while the vault is locked.
    std::vector<AutofillChoice> choices(const std::vector<AutofillService>& services, bool codesOnly);
    // The login's password and user name, after the user verification.
    QCoro::Task<std::pair<QString, QString>> password(QString recordId, AutofillService service);
    // The current code of the login's authenticator item, after the user verification.
    QCoro::Task<QString> oneTimeCode(QString recordId, AutofillService service);

private:
    // The login, once it is unlocked, exists and is saved for the service's page.
    VaultItem login(const QString& recordId, const AutofillService& service);
    void checkUnlocked() const;

    AutofillVault& _vault;
    PasskeyVerifyUser _verifyUser;
};

} // namespace zelvon
