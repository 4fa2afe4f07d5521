// Requests of the iOS credential-provider extension: fill a password or a code, offer logins for services, sign in
// with a passkey or save a new one. Each kind is answered from the vault; items that need an approval are refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/json.h"
#include "core/passkeys/autofill_service.h"
#include "core/passkeys/os_autofill.h"
#include "core/passkeys/passkey_authenticator.h"
#include "core/passkeys/passkey_vault.h"

namespace zelvon {

enum class IosFillKind { password, oneTimeCode, list, get, create };

// "IosFillKind." followed by the name.
QString iosFillKindText(IosFillKind kind);

// One request of the extension: its kind and the map as sent; the other values are read from the map when asked.
class IosFillRequest {
public:
    // None unless the map is a valid request of its kind.
    static std::optional<IosFillRequest> fromMap(const Json& map);

    IosFillKind kind() const { return _kind; }
    const Json& map() const { return _map; }

    QString recordId() const;
    std::optional<AutofillService> service() const;
    std::vector<AutofillService> services() const;
    bool codesOnly() const;
    // Trimmed and lower-cased.
    QString rpId() const;
    Bytes clientDataHash() const;
    QString userName() const;
    QString userDisplayName() const;
    Bytes userHandle() const;
    std::vector<std::int64_t> algorithms() const;
    std::vector<Bytes> excludeCredentials() const;
    std::vector<Bytes> allowCredentials() const;
    std::optional<QString> rpName() const;

    // Names the place to fill on the screens.
    QString destination() const;

private:
    IosFillRequest(IosFillKind kind, Json map)
        : _kind(kind)
        , _map(std::move(map)) {}

    IosFillKind _kind;
    Json _map;
};

class IosFill {
public:
    // Whether the user proved presence in this run.
    using Verify = std::function<bool()>;

    // The vaults and the signer must outlive the object.
    IosFill(QString name, PasskeyVault& passkeyVault, Verify verify, AutofillVault& autofillVault,
            PasskeySigner& signer);

    // {"kind": "password", "user", "password"}
    QCoro::Task<Json> password(QString recordId, AutofillService service);
    // {"kind": "oneTimeCode", "code"}
    QCoro::Task<Json> oneTimeCode(QString recordId, AutofillService service);
    // {"kind": "get", "credentialId", "authenticatorData", "signature", "userHandle"}
    QCoro::Task<Json> passkeyGet(IosFillRequest request, QString recordId);
    // {"kind": "create", "credentialId", "attestationObject"}; saved in the personal vault.
    QCoro::Task<Json> passkeyCreate(IosFillRequest request);

    // The logins to offer for the services, sorted by name, without the items that need an approval.
    std::vector<AutofillChoice> choices(const std::vector<AutofillService>& services, bool codesOnly);
    // The login a password or code request names, or a PasskeyError.
    VaultItem login(const QString& recordId, const AutofillService& service);
    // The passkey items a get request can use.
    std::vector<VaultItem> passkeyOptions(const IosFillRequest& request);

private:
    void notGated(const QString& recordId);

    AutofillVault& _autofillVault;
    PasskeyVault& _passkeyVault;
    Verify _verify;
    // Checks the login, asks the verification and releases or computes the secret.
    OsAutofill _osAutofill;
    PasskeyAuthenticator _authenticator;
};

} // namespace zelvon
