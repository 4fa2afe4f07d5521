// The signed-in account itself, as the settings screens manage it: its e-mail address, two-factor sign-in, the
// copy of the account key that the master password protects on the server, and the account recovery code.
//
// Nothing here is kept in the state and nothing notifies: every operation calls the server and hands its answer
// to the calling screen. Every operation needs the vault open when it starts, and after each answer it checks
// that the very session it started in is still open, so an answer that arrives after a lock, a sign-out or a
// sign-in as someone else is never handed on.
//
// Two secrets are kept apart: the login password, which the server checks (two-factor and e-mail operations),
// and the master password, which never leaves the device and only protects a server-held copy of the account key.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/records/account_records.h"
#include "core/records/vault_item.h"

namespace zelvon {

// Biometric unlock is off, or the biometric check did not pass, where no local secret was given.
class BiometricConfirmationFailed : public std::exception {
public:
    static constexpr const char* sentence = "Biometric confirmation did not succeed. Use the local password instead.";
    const char* what() const noexcept override { return sentence; }
};

class AccountSecurity final : public AppStatePart {
public:
    static constexpr int kFloor = 1;

    static constexpr int minMasterPasswordLength = 8;

    explicit AccountSecurity(AppState& state)
        : _state(state) {}

    // ---- Two-factor sign-in (needs the account key on this device) ----

    QCoro::Task<TwoFactorStatus> twoFactorStatus();
    QCoro::Task<TwoFactorEnrolment> startTwoFactor(QString loginPassword);
    QCoro::Task<TwoFactorRecoveryCodes> confirmTwoFactor(QString code);
    // A blank code is not sent.
    QCoro::Task<TwoFactorStatus> disableTwoFactor(QString loginPassword, std::optional<QString> code = std::nullopt);
    QCoro::Task<TwoFactorRecoveryCodes> renewTwoFactorRecoveryCodes(QString loginPassword, QString code);

    // ---- E-mail address (needs an open vault) ----

    QCoro::Task<AccountEmail> accountEmail();
    QCoro::Task<AccountEmail> changeEmail(QString address, QString loginPassword);
    QCoro::Task<AccountEmail> resendEmail();
    QCoro::Task<AccountEmail> cancelEmailChange();

    // ---- The account key's protected copies ----

    // Replaces the server's master-password copy of the account key, after checking that the current copy opens
    // with the current password and holds this device's account key; the new copy is read back and opened with
    // the new password. WrongPassword for a current password that does not open the copy.
    QCoro::Task<> changeMasterPassword(QString current, QString next);
    // Confirms the user on this device (the local secret, or biometrics without one), makes a new recovery code,
    // replaces the server's recovery-code copy with it and checks that the server kept it. Answers the code,
    // which is shown once and kept nowhere.
    QCoro::Task<QString> renewRecoveryCode(std::optional<QString> localSecret);

    // The logins of the personal vault, in the state's order, that the user may update and that have no
    // authenticator linked yet.
    std::vector<VaultItem> loginsForOwnAuthenticator() const;

    // The session an operation started in: ended once the vault closes or the keyring data goes, even if it is
    // opened again before the answer arrives.
    class Session;

private:
    // The lock guard, then the account key set on this device; answers the session it starts.
    std::shared_ptr<Session> _unlockedAccount();
    // Fails with the message unless the session is still the one open.
    void _requireSame(const Session& session, const char* message = kVaultLockedSentence) const;
    std::shared_ptr<Session> _openSession();

    AppState& _state;
};

} // namespace zelvon
