// What the application knows of the Windows passkey plug-in: its status, the answer of a Windows Hello check, the
// passkeys listed to the operating system, and the calls the application makes to the runner that hosts it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/bytes.h"
#include "core/passkeys/os_identities.h"
#include "core/records/vault_item.h"
#include "platform/windows_plugin_abi.h"

namespace zelvon {

// Every flag false before the first answer and after a failed one.
struct WindowsPasskeyStatus {
    bool apiAvailable = false;
    bool packaged = false;
    bool registered = false;
    bool enabled = false;

    friend bool operator==(const WindowsPasskeyStatus&, const WindowsPasskeyStatus&) = default;
};

enum class WindowsUvOutcome { verified, cancelled, unavailable };

// The answer of a Windows Hello verification. The default value stands for no answer.
struct WindowsUvResult {
    WindowsUvOutcome outcome = WindowsUvOutcome::unavailable;
    std::optional<Bytes> signature{};
    // The operating system's user-verification public key (a BCRYPT public key blob).
    std::optional<Bytes> key{};
    bool nativeSignatureOk = false;
};

// One passkey listed to the operating system.
struct WindowsPluginCredential {
    Bytes credentialId{};
    QString rpId{};
    QString rpName{};
    Bytes userId{};
    QString userName{};
    QString userDisplayName{};

    // One credential per passkey identity whose item still carries passkey data, in the identities' order. An
    // identity of another kind is skipped. A credential id or user handle that is not base64url fails.
    static std::vector<WindowsPluginCredential>
    of(const std::vector<OsIdentity>& identities,
       const std::function<std::optional<VaultItem>(const QString& itemId)>& itemById);
};

// The calls to the runner. A missing plug-in or a failed call gives the defaults named here.
class WindowsPluginClient {
public:
    virtual ~WindowsPluginClient() = default;

    // All false without an answer.
    virtual QCoro::Task<WindowsPasskeyStatus> status() = 0;
    // False without an answer.
    virtual QCoro::Task<bool> registerAuthenticator(Bytes authenticatorInfo) = 0;
    virtual QCoro::Task<bool> unregisterAuthenticator() = 0;
    virtual QCoro::Task<> replaceCredentials(std::vector<WindowsPluginCredential> credentials) = 0;
    virtual QCoro::Task<> clearCredentials() = 0;
    virtual QCoro::Task<> setLockStatus(bool unlocked) = 0;
    // The unavailable result without an answer.
    virtual QCoro::Task<WindowsUvResult> verifyUser(QString hint, QString transactionId, QString userName) = 0;
    virtual QCoro::Task<> bringToFront() = 0;
    virtual QCoro::Task<> openSettings() = 0;
};

// The authenticator information the plug-in is registered with: versions, AAGUID, options, transports and
// algorithms, as CBOR.
Bytes windowsAuthenticatorInfo();

} // namespace zelvon
