// The vaults the passkey and autofill services are built over, answered from the application state's parts, and
// the sync that keeps the operating system's list of identities in step with the vault. The services live above
// the core; these reach the state's parts as its screens do.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QMetaObject>
#include <QString>
#include <QUrl>

#include "core/app_state/app_state.h"
#include "core/passkeys/os_identities.h"
#include "core/passkeys/passkey_vault.h"

namespace zelvon {

// The passkey services' vault over the application state.
class AppPasskeyVault final : public PasskeyVault {
public:
    explicit AppPasskeyVault(AppState& state)
        : _state(state) {}

    std::vector<VaultItem> passkeysFor(const QString& rpId) override;
    QCoro::Task<Bytes> usePasskeyKey(QString itemId, Bytes clientDataHash, PasskeySignCallback sign) override;
    QCoro::Task<VaultItem> savePasskey(PasskeyInfo info, Bytes pkcs8, std::optional<QString> vaultId) override;
    bool isUnlocked() const override;
    bool isApprovalRefusal(const std::exception_ptr& failure) const override;

private:
    AppState& _state;
};

// The autofill services' vault over the application state.
class AppAutofillVault final : public AutofillVault {
public:
    explicit AppAutofillVault(AppState& state)
        : _state(state) {}

    bool isUnlocked() const override;
    std::vector<VaultItem> loginsFor(const QUrl& page) override;
    std::optional<VaultItem> itemById(const QString& itemId) override;
    bool needsApproval(const VaultItem& item) override;
    QCoro::Task<VaultItem> reveal(QString itemId) override;
    void forgetRelease(const QString& itemId) override;
    std::optional<VaultItem> totpFor(const VaultItem& login) override;
    QCoro::Task<TotpCode> totpCode(QString itemId) override;

private:
    AppState& _state;
};

// Keeps the operating system's identity list in step with the vault: cleared once when the sync is disabled
// (signed out), left as it is while not ready (locked), replaced whenever the list changed while ready.
class PasskeyIdentitySync {
public:
    struct Callbacks {
        std::function<bool()> enabled;
        std::function<bool()> ready;
        std::function<std::vector<VaultItem>()> passkeys;
        // Optional: identities pushed after the passkeys'.
        std::function<std::vector<OsIdentity>()> extraIdentities;
        std::function<void(const std::vector<OsIdentity>&)> replace;
        std::function<void()> clear;
    };

    PasskeyIdentitySync(AppState& state, Callbacks callbacks);
    ~PasskeyIdentitySync();
    PasskeyIdentitySync(const PasskeyIdentitySync&) = delete;
    PasskeyIdentitySync& operator=(const PasskeyIdentitySync&) = delete;

    // Follows the state's notifications and runs update once.
    void start();
    // Stops following them.
    void dispose();
    void update();

    // The sync the state's own settings: enabled unless signed out or loading, ready when the stage is ready,
    // the state's passkeys followed by its logins' identities.
    static Callbacks forState(AppState& state, std::function<void(const std::vector<OsIdentity>&)> replace,
                              std::function<void()> clear);

private:
    AppState& _state;
    Callbacks _callbacks;
    // None until the first push or clear.
    std::optional<QString> _lastSignature;
    QMetaObject::Connection _listener;
};

} // namespace zelvon
