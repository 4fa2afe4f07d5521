// Opening and closing the vault on a device that holds a keyring: unlocking with the local secret or with
// biometrics, entering the vault, locking (by hand, by the idle lock, after a stay in the background), signing
// out, and changing the local secret. Closing the vault wipes every key it held; see _clearSecrets.
//
// Attempts with the local secret (unlock, sign-out from the lock screen, changing the secret) are taken one at
// a time, so several attempts started together cannot all pass the lockout check before the first wrong secret
// is counted.
#pragma once

#include <memory>
#include <optional>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/app_state/access_requests.h"
#include "core/app_state/alerts.h"
#include "core/app_state/app_state.h"
#include "core/app_state/app_state_updates.h"
#include "core/app_state/bridge_state.h"
#include "core/app_state/follow_ups.h"
#include "core/app_state/health_scan.h"
#include "core/app_state/idle_lock.h"
#include "core/app_state/invitations.h"
#include "core/app_state/member_removal_actions.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/seen_markers.h"
#include "core/app_state/serial_gate.h"
#include "core/app_state/server_connections.h"
#include "core/app_state/sign_in.h"
#include "core/app_state/trash.h"
#include "core/app_state/vault_export.h"

namespace zelvon {

inline constexpr const char* kDeviceRevokedSentence =
    "This device was signed out or revoked (from another device or by an administrator), so Zelvon erased its keys "
    "from it. Sign in again to set it up as a new device.";
inline constexpr const char* kAccountDeactivatedSentence =
    "This account was deactivated, so Zelvon erased its keys from this device. Ask your administrator if you think "
    "this is a mistake.";

class UnlockLock final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 13;

    // How often the access-request poll runs while the vault is open.
    static constexpr std::chrono::seconds requestPollInterval{45};

    UnlockLock(AppState& state, VaultExport& vaultExport, BridgeState& bridgeState, Invitations& invitations,
               SignIn& signIn, RefreshCycle& refreshCycle, MemberRemovalActions& memberRemovalActions,
               AccessRequests& accessRequests, HealthScan& healthScan, ServerConnections& serverConnections,
               Trash& trash, Alerts& alerts, AppStateUpdates& appStateUpdates, IdleLock& idleLock,
               SeenMarkers& seenMarkers);
    ~UnlockLock() override;

    // Opens the keyring with the local secret and enters the vault. WrongPassword or LockedOut from the keyring;
    // the stage stays locked then.
    QCoro::Task<> unlockWithPassword(QString localSecret);
    // Opens the keyring with the biometric copy; false (nothing changed) when the biometric store gave nothing.
    QCoro::Task<bool> unlockWithBiometrics();
    // Takes the opened data over and moves on: to pendingApproval without an account key, else into the vault.
    QCoro::Task<> _afterUnlock(KeyringData data);
    // Opens the vault: statements, pins, the request poll, stage ready, the idle lock, the demo seed and the
    // first refresh.
    QCoro::Task<> _enterVault();

    // Closes the vault in stages ready, pendingApproval and confirmAccountKey; nothing in any other stage.
    void lock();
    // lock, and the state's locked() when the vault went from ready to locked.
    void lockNow();

    // Revokes this device and ends the session on the server (failures ignored), then erases the keyring and
    // everything the session held here.
    QCoro::Task<> logout();
    // Signs out from the lock screen. With the local secret the session is reopened first so that the device
    // can be revoked (a wrong secret or lockout fails and erases nothing); without it the keys here are erased
    // and the device stays on the account.
    QCoro::Task<> logoutFromLock(std::optional<QString> localPassword = std::nullopt);
    // Signs out after the server ended this device's access (one of the codes of isEndOfAccessCode), leaving the
    // matching sentence in error.
    QCoro::Task<> _accessEnded(QString code);
    // Replaces the local secret (a PIN is checked against the PIN rules first) and re-seals every side data
    // entry of the keyring under the new master key.
    QCoro::Task<> changeLocalPassword(QString current, QString next, LocalSecretKind kind);

    // Wipes every key of the open vault and empties its lists; does not notify.
    void _clearSecrets();

    // The access-request poll while the vault is open.
    TimerHandle _requestPoll;

Q_SIGNALS:
    // The keyring opened without the account key, and the stage is pendingApproval: device set-up looks for the
    // key once.
    void awaitingApproval(FollowUps& followUps);

private:
    void _scheduleRequestPoll();
    void _closeSessions();

    AppState& _state;
    VaultExport& _vaultExport;
    BridgeState& _bridgeState;
    Invitations& _invitations;
    SignIn& _signIn;
    RefreshCycle& _refreshCycle;
    AccessRequests& _accessRequests;
    HealthScan& _healthScan;
    ServerConnections& _serverConnections;
    Trash& _trash;
    Alerts& _alerts;
    AppStateUpdates& _appStateUpdates;
    IdleLock& _idleLock;
    SeenMarkers& _seenMarkers;
    SerialGate _secretAttempts;
    // The demo server that has been seeded already.
    std::weak_ptr<ZelvonApi> _seededDemo;
};

} // namespace zelvon
