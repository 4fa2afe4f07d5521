// Setting up a device after sign-in: the keyring under a local password or PIN, the account keys and recovery
// code of a brand-new account, and for a further device the wait for the account key (sealed to it by another
// device, or opened from the server's master-password copy) with the fingerprint check of a key that another
// device sent.
#pragma once

#include <optional>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/unlock_lock.h"
#include "core/device/keyring_data.h"
#include "core/records/server_records.h"
#include "crypto/keys.h"

namespace zelvon {

// The outcome of one look for this device's account key.
enum class ApprovalResult {
    // The account key is stored and the vault opens.
    approved,
    // An account key arrived from another device; the stage is confirmAccountKey until the user compares it.
    confirmKey,
    // Only the master-password copy is there and no master password is at hand.
    needsMasterPassword,
    // No copy for this device yet.
    waiting,
};

inline constexpr const char* kChooseMasterPasswordSentence = "Choose a master password.";
inline constexpr const char* kUnsignedApprovalSentence = "The server sent an approval that is not signed.";
inline constexpr const char* kAccountKeyMismatchSentence =
    "The account key did not match, so this device was not set up. Revoke it from your other device and try again "
    "on a network you trust.";

class DeviceSetup final : public QObject, public AppStatePart {
public:
    static constexpr int kFloor = 14;

    DeviceSetup(AppState& state, UnlockLock& unlockLock);
    ~DeviceSetup() override;
    DeviceSetup(const DeviceSetup&) = delete;
    DeviceSetup& operator=(const DeviceSetup&) = delete;

    // Creates this device's keyring under the local secret (a PIN is checked against the local-secret rules
    // first). For a new account it first makes the account keys and a recovery code, stores them on the server
    // sealed to this device, under the master password and under the recovery code, and then moves to
    // recoveryCode; for an existing account it moves to pendingApproval and looks for the account key once.
    //
    // When the account keys were stored on the server but the keyring could not be, the recovery code stays in
    // recoveryCode and the keys are kept: the next call (with any local secret) stores the keyring without
    // making account keys again and needs no master password.
    QCoro::Task<> setupDevice(bool enableBiometrics, QString localSecret, LocalSecretKind kind,
                              std::optional<QString> masterPassword = std::nullopt);

    // Asks the server for this device's copy of the account key and acts on it. A wrong master password fails
    // with WrongPassword; an unsigned device copy with kUnsignedApprovalSentence; a copy whose signature does
    // not verify with its CryptoError. The stage is unchanged by a failure.
    QCoro::Task<ApprovalResult> checkApproval(std::optional<QString> masterPassword = std::nullopt);

    // The user's answer to the fingerprint comparison: the received key is kept and the vault opens, or it is
    // wiped, the device signs out and error holds kAccountKeyMismatchSentence.
    QCoro::Task<> confirmAccountKey(bool accepted);

    // The user has seen the recovery code: forgets it and opens the vault. Only in stage recoveryCode.
    QCoro::Task<> acknowledgeRecoveryCode();

    // True when the account keys of this sign-in's new account are on the server but the keyring is not stored
    // yet, so a new set-up only stores the keyring.
    bool accountKeysAwaitingKeyring() const;
    // Whether the set-up must be given a master password: the account has no account keys yet, none were made
    // by an earlier attempt, and no master password is preset.
    bool needsMasterPassword() const;

private:
    // The account keys made for a new account whose keyring could not be stored yet.
    struct CreatedAccount {
        QString userId;
        QString deviceId;
        KeySet keys;
        QString recoveryCode;
    };

    // The kept account if it belongs to the current sign-in; a kept account of another sign-in is wiped.
    const CreatedAccount* _createdForSignIn();
    void _dropCreated(bool wipe);
    QCoro::Task<> _enterVault();

    AppState& _state;
    UnlockLock& _unlockLock;
    std::optional<CreatedAccount> _created;
};

} // namespace zelvon
