/*
 * Takes the app through unlocking, locking, signing out and changing the local secret. The
 * password and biometric ways in meet in _afterUnlock, which fills the state and the client from
 * the opened keyring and, if the account key is there, goes on to _enterVault. lock() and logout()
 * share _clearSecrets, which empties what unlocking filled. The state may be gone or locked after
 * a wait, so the coroutines hold it by QPointer and check it before going on. _secretAttempts lets
 * one use of the local password run at a time.
 */
#include "core/app_state/unlock_lock.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <QLoggingCategory>
#include <QPointer>

#include "base/bytes.h"
#include "core/api/api_exception.h"
#include "core/app_state/access_requests.h"
#include "core/app_state/alerts.h"
#include "core/app_state/app_state_updates.h"
#include "core/app_state/bridge_state.h"
#include "core/app_state/demo_seed.h"
#include "core/app_state/health_scan.h"
#include "core/app_state/idle_lock.h"
#include "core/app_state/invitations.h"
#include "core/app_state/item_lease.h"
#include "core/app_state/member_removal_actions.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/seen_markers.h"
#include "core/app_state/server_connections.h"
#include "core/app_state/sign_in.h"
#include "core/app_state/trash.h"
#include "core/app_state/vault_export.h"
#include "core/demo/mock_zelvon_api.h"
#include "crypto/org_identity.h"

namespace zelvon {

Q_LOGGING_CATEGORY(unlockLockLog, "zelvon.state.unlock")

namespace {

// Every side data entry the keyring keeps under its master key.
constexpr std::array<const char*, 4> kUnlockSideDataNames = {"seen", "history", "trash", "health"};

std::vector<std::string> unlockPinTexts(const std::vector<QString>& pins) {
    std::vector<std::string> texts;
    texts.reserve(pins.size());
    for (const QString& pin : pins)
        texts.push_back(pin.toStdString());
    return texts;
}

// Gives the client the session token and this device's id and signing pair.
void unlockHandOverSession(ZelvonApi& api, const KeyringData& data) {
    api.setToken(data.token);
    api.setDevice(DeviceSigner{data.deviceId, data.device.sign});
}

// Fails with the lock guard's sentence when the session was closed during a wait.
void unlockRequireData(const QPointer<AppState>& state) {
    // lock() resets keyringData even while a coroutine waits, so code that reads it after a wait
    // has to pass this check first.
    if (!state || !state->keyringData || !state->keyringUnlocked())
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
}

// The timer's callback does not wait for this task, so no caller would receive a failure: it is
// logged, and the next tick tries again.
QCoro::Task<> unlockRunPollTick(QPointer<AppState> state, AccessRequests* requests) {
    if (!state)
        co_return;
    try {
        auto tick = requests->refreshRequests();
        co_await tick;
    } catch (const std::exception& failure) {
        qCDebug(unlockLockLog, "The access-request poll failed: %s", failure.what());
    }
}

} // namespace

UnlockLock::UnlockLock(AppState& state, VaultExport& vaultExport, BridgeState& bridgeState, Invitations& invitations,
                       SignIn& signIn, RefreshCycle& refreshCycle, MemberRemovalActions& memberRemovalActions,
                       AccessRequests& accessRequests, HealthScan& healthScan, ServerConnections& serverConnections,
                       Trash& trash, Alerts& alerts, AppStateUpdates& appStateUpdates, IdleLock& idleLock,
                       SeenMarkers& seenMarkers)
    : _state(state)
    , _vaultExport(vaultExport)
    , _bridgeState(bridgeState)
    , _invitations(invitations)
    , _signIn(signIn)
    , _refreshCycle(refreshCycle)
    , _accessRequests(accessRequests)
    , _healthScan(healthScan)
    , _serverConnections(serverConnections)
    , _trash(trash)
    , _alerts(alerts)
    , _appStateUpdates(appStateUpdates)
    , _idleLock(idleLock)
    , _seenMarkers(seenMarkers) {
    // The idle lock goes to lock() and not lockNow(), so it does not emit locked().
    connect(&idleLock, &IdleLock::lockDue, this, &UnlockLock::lock);
    // The server ended this device's access: the device signs out.
    const auto signOut = [this](const QString& code, FollowUps& followUps) { followUps.add(_accessEnded(code)); };
    // A slot cannot wait for a coroutine, so the sign-out's task is handed to the emitter through
    // followUps.
    connect(&refreshCycle, &RefreshCycle::accessEnded, this, signOut);
    connect(&memberRemovalActions, &MemberRemovalActions::accessEnded, this, signOut);
}

UnlockLock::~UnlockLock() {
    // The scheduled callback uses this object but checks only the state's pointer, so it must not
    // outlive the object.
    _requestPoll.cancel();
}

// ---- Unlocking ----

QCoro::Task<> UnlockLock::unlockWithPassword(QString localSecret) {
    QPointer<AppState> self(&_state);
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    SerialGate::Awaiter arrival = _secretAttempts.arrive();
    co_await arrival;
    // The turn is held by pointer so that it can end as soon as the keyring has answered. The next
    // attempt then need not wait for the server calls of _enterVault. If the password is refused
    // by an exception, unwinding ends the turn.
    auto turn = std::make_unique<SerialGate::Turn>(_secretAttempts);
    auto open = ring->unlockWithPassword(std::move(localSecret));
    KeyringData data = co_await open;
    turn.reset();
    if (!self) {
        // With the state gone nobody takes the keys over, so they are wiped here.
        data.wipeKeys();
        co_return;
    }
    auto after = _afterUnlock(std::move(data));
    co_await after;
}

QCoro::Task<bool> UnlockLock::unlockWithBiometrics() {
    QPointer<AppState> self(&_state);
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    auto open = ring->unlockWithBiometrics();
    std::optional<KeyringData> data = co_await open;
    // No data means that nothing was unlocked and the state is unchanged. Failures after this
    // point reach the caller as exceptions, not as false.
    if (!data)
        co_return false;
    if (!self) {
        data->wipeKeys();
        co_return false;
    }
    auto after = _afterUnlock(std::move(*data));
    co_await after;
    co_return true;
}

QCoro::Task<> UnlockLock::_afterUnlock(KeyringData data) {
    QPointer<AppState> self(&_state);
    _state.user = data.user;
    _state.deviceId = data.deviceId;
    // The keyring's address wins over the state's. If the state held A and the keyring holds B,
    // the client for A is dropped and the next step makes one for B with the keyring's pins. A
    // demo client is kept whatever the address.
    if (data.baseUrl != _state.baseUrl) {
        _state.baseUrl = data.baseUrl;
        if (!_state.isDemo())
            _state.api = nullptr;
    }
    if (!_state.api)
        _state.api = _appStateUpdates._makeApi(_state.baseUrl, unlockPinTexts(data.serverKeys));
    unlockHandOverSession(*_state.api, data);
    // Read before the move below, after which data no longer holds the account.
    const bool holdsAccountKey = data.account.has_value();
    _state.keyringData = std::move(data);

    // Without the account key the vault is not entered: the device stays at pendingApproval, and
    // this waits for what the signal's receivers added.
    if (!holdsAccountKey) {
        _state.setStage(AppStage::pendingApproval);
        FollowUps followUps;
        Q_EMIT awaitingApproval(followUps);
        auto checked = followUps.finish();
        co_await checked;
        co_return;
    }
    auto enter = _enterVault();
    co_await enter;
}

QCoro::Task<> UnlockLock::_enterVault() {
    QPointer<AppState> self(&_state);
    unlockRequireData(self);
    {
        auto load = _serverConnections._loadHistories();
        co_await load;
        unlockRequireData(self);
    }
    {
        auto load = _seenMarkers._loadSeen();
        co_await load;
        unlockRequireData(self);
    }
    _state.autoLockMinutes = static_cast<int>(_state.keyringData->autoLockMinutes);
    _state.keepSessionsOnLock = _state.keyringData->keepSessionsOnLock;
    // This copy keeps one client alive through the waits below, even if the state's own is
    // replaced meanwhile.
    std::shared_ptr<ZelvonApi> api = _state.api;

    // The account's key statement, published once by whichever device finds none.
    if (api && _state.keyringData->account) {
        try {
            auto own = api->ownAccountStatement();
            const std::optional<QString> statement = co_await own;
            unlockRequireData(self);
            if (!statement) {
                const std::string text =
                    createAccountKeyStatement(*_state.keyringData->account, _state.keyringData->user.id.toStdString());
                auto publish = api->publishAccountStatement(QString::fromStdString(text));
                co_await publish;
            }
        } catch (const std::exception& failure) {
            qCDebug(unlockLockLog, "The account statement was not published: %s", failure.what());
        }
        // Checked again outside the try, because the catch lets the method go on after a failure,
        // and the session may have been closed during that very call. The steps below read
        // keyringData.
        unlockRequireData(self);
    }

    // Proof that this device holds the account key, when the server still waits for one.
    if (api && _state.keyringData->account) {
        try {
            auto ask = api->accountKeyProofState();
            const std::optional<AccountKeyProofState> proofState = co_await ask;
            unlockRequireData(self);
            // Nothing is sent when the server reports no proof state or already has the proof. The
            // proof covers the device id and fingerprint the server named, together with the
            // user's id.
            if (proofState && !proofState->proved) {
                const std::string proof = createDeviceProof(
                    *_state.keyringData->account, proofState->deviceId.toStdString(),
                    proofState->keyFingerprint.toStdString(), _state.keyringData->user.id.toStdString());
                auto send = api->sendAccountKeyProof(QString::fromStdString(proof));
                co_await send;
            }
        } catch (const std::exception& failure) {
            qCDebug(unlockLockLog, "The device proof was not sent: %s", failure.what());
        }
        unlockRequireData(self);
    }

    // Server-key pins: a keyring made before pins were kept adopts those of the client.
    if (api && _state.keyringData->serverKeys.empty()) {
        const std::vector<std::string> pins = api->serverKeyPins();
        if (!pins.empty()) {
            // The pins go into the held data first, as the save writes that data. If the save
            // fails, they still count for this session and the unlock goes on.
            for (const std::string& pin : pins)
                _state.keyringData->serverKeys.push_back(QString::fromStdString(pin));
            try {
                auto save = _state.keyringRef()->save(*_state.keyringData);
                co_await save;
            } catch (const std::exception& failure) {
                qCDebug(unlockLockLog, "The keyring was not saved with the server's pins: %s", failure.what());
            }
            unlockRequireData(self);
            try {
                _signIn._rememberServerKeys(_state.baseUrl, pins);
            } catch (const std::exception& failure) {
                qCDebug(unlockLockLog, "The server's pins were not remembered: %s", failure.what());
            }
        }
    }

    _state.sessionExpired = false;
    _scheduleRequestPoll();
    // The stage is assigned directly and notify() comes after the timers are set, so listeners
    // woken by it find the poll and the auto-lock already running.
    _state.stage = AppStage::ready;
    _idleLock._restartAutoLock();
    _state.notify();

    // Each demo client is seeded once: locking and unlocking again with the same client finds it
    // in _seededDemo and skips this. It is noted before the seed runs, so a seed that fails is not
    // repeated on that client either.
    if (api && api->isDemo() && _state.seedsDemoData() && _seededDemo.lock() != api) {
        _seededDemo = api;
        _state._seedingDemo = true;
        try {
            // The seed starts with the unlocked account's first refresh.
            auto seed = seedDemo(_state, std::dynamic_pointer_cast<MockZelvonApi>(api));
            co_await seed;
        } catch (...) {
            if (self)
                _state._seedingDemo = false;
            throw;
        }
        if (!self)
            co_return;
        _state._seedingDemo = false;
        // The seed ends in a refresh that lists everything it made; only a refresh that failed is run again.
        if (!_state.syncError && _state.stage == AppStage::ready) {
            // The flags are set by hand because this path returns without the refresh below.
            _state.syncing = false;
            _state.hasSynced = true;
            _state.notify();
            co_return;
        }
    }

    auto refresh = _refreshCycle.refresh();
    co_await refresh;
}

void UnlockLock::_scheduleRequestPoll() {
    // Cancelling first keeps at most one tick planned, whether the call comes from an unlock or
    // from the previous tick.
    _requestPoll.cancel();
    QPointer<AppState> self(&_state);
    _requestPoll = _state.clock().schedule(requestPollInterval, [this, self] {
        if (!self)
            return;
        // The next tick is planned first: the poll runs every 45 seconds however long one tick takes.
        _scheduleRequestPoll();
        // The task is not awaited and runs on by itself. A tick that takes 60 seconds therefore
        // overlaps the next one, started after 45, by 15 seconds.
        unlockRunPollTick(self, &_accessRequests);
    });
}

// ---- Locking ----

void UnlockLock::_closeSessions() {
    _serverConnections._closeAllSessions();
}

void UnlockLock::lock() {
    // In the other stages, such as signedOut or already locked, there is nothing to lock and the
    // call does nothing.
    if (_state.stage != AppStage::ready && _state.stage != AppStage::pendingApproval &&
        _state.stage != AppStage::confirmAccountKey)
        return;
    // Must come before _clearSecrets, which empties the seen markers and the keyring data.
    _seenMarkers._writeNotedSeen();
    if (!_state.keepSessionsOnLock)
        _closeSessions();
    _clearSecrets();
    // The client itself stays for the next unlock, which gives it the token again in
    // unlockHandOverSession.
    if (_state.api)
        _state.api->setToken(std::nullopt);
    _state.keyringRef()->lock();
    _state.setStage(AppStage::locked);
}

void UnlockLock::lockNow() {
    const AppStage before = _state.stage;
    lock();
    // Emitted only for a lock that left an open vault; locking from pendingApproval or
    // confirmAccountKey stays silent.
    if (before == AppStage::ready && _state.stage == AppStage::locked)
        Q_EMIT _state.locked();
}

void UnlockLock::_clearSecrets() {
    AppState& s = _state;
    // Both timers stop first, so neither an idle lock nor a poll comes due on the emptied state.
    _idleLock._autoLockTimer.cancel();
    _requestPoll.cancel();

    s.requests.clear();
    s.hasSynced = false;
    s.syncing = false;
    _alerts._forgetAlerts();
    _refreshCycle._forgetBuiltItems();
    _refreshCycle._forgetListTexts();
    _invitations._handledDeviceRequests.clear();

    if (s.clearClipboardHook)
        s.clearClipboardHook();

    // The map is taken out of the state before any lease is dropped, so the loop walks a copy that
    // a change to the state's leases cannot disturb.
    std::map<QString, std::shared_ptr<ItemLease>> leases = std::exchange(s._leases, {});
    for (const auto& [id, lease] : leases) {
        if (lease)
            lease->drop();
    }
    leases.clear();

    // Keys are wiped in place before their container lets them go, as clear() alone does not
    // promise to overwrite memory. The keyring data, device keys and pending account keys below
    // follow the same order.
    for (auto& [id, key] : s._vaultKeys)
        key.wipeKey();
    s._vaultKeys.clear();

    _healthScan._clearVaultHealth();
    _vaultExport._abortExport();
    // logout() gets here with the user still set; TrashState drops its held item set later, when
    // the state reports signedOut.
    _trash._clearTrash();

    _bridgeState._clearSecrets();

    s.trusts.clear();
    _seenMarkers._seen = {};
    s.pendingOrgFingerprints = {};
    s.orgProblems = {};
    s.rolledBackItems = 0;
    _serverConnections._forgetHistories();
    s._encrypted.clear();

    if (s.keyringData)
        s.keyringData->wipeKeys();
    s.keyringData.reset();
    s.presetMasterPassword.reset();
    s.pendingSignIn.reset();
    if (s.deviceKeys)
        s.deviceKeys->wipeKeys();
    s.deviceKeys.reset();
    if (s.pendingAccountKeys)
        s.pendingAccountKeys->wipeKeys();
    s.pendingAccountKeys.reset();

    s.vaults = {};
    s.items = {};
    s.organizations = {};
    s.devices = {};
    s.syncError.reset();
}

// ---- Signing out ----

QCoro::Task<> UnlockLock::logout() {
    QPointer<AppState> self(&_state);
    if (std::shared_ptr<ZelvonApi> api = _state.api) {
        try {
            // The device is revoked only while the keyring data is open, and before logout() ends
            // the session. A sign-out from the lock screen without a password skips this step.
            // Failures are only logged, so a device that is offline can still sign out locally.
            if (_state.deviceId && _state.keyringData) {
                auto revoke = api->revokeDevice(*_state.deviceId);
                co_await revoke;
            }
            auto end = api->logout();
            co_await end;
        } catch (const std::exception& failure) {
            qCDebug(unlockLockLog, "Signing out on the server failed: %s", failure.what());
        }
        if (!self)
            co_return;
    }

    // Signing out closes the sessions whatever keepSessionsOnLock says.
    _closeSessions();
    _clearSecrets();

    std::shared_ptr<Keyring> ring = _state.keyringRef();
    try {
        auto dropHistory = ring->deleteSideData("history");
        co_await dropHistory;
        auto destroy = ring->destroy();
        co_await destroy;
    } catch (...) {
        // The keys are still stored here: the device stays signed in, locked, and the failure is told.
        if (self) {
            // _clearSecrets does not lock the keyring, so it is done here, as in lock(). The
            // rethrow also keeps _accessEnded from setting its sentence.
            ring->lock();
            if (_state.api)
                _state.api->setToken(std::nullopt);
            _state.setStage(AppStage::locked);
        }
        throw;
    }
    if (!self)
        co_return;

    // From here on go the things a locked device keeps: user, device id, client and settings. The
    // new keyring replaces the destroyed one and is the one asked about biometrics below.
    _state.resetKeyring(_state.secretStore, _state.biometricStore);
    _state.api = nullptr;
    _state.pendingSignIn.reset();
    _state.presetMasterPassword.reset();
    _state.user.reset();
    _state.deviceId.reset();
    _state.device.reset();
    _state.recoveryCode.reset();
    _state.biometricEnabled = false;
    _state.localSecretKind = LocalSecretKind::password;

    // A store that cannot be asked counts as unavailable. The stage changes last, once the answer
    // is in the state.
    bool available = false;
    try {
        auto ask = _state.keyringRef()->biometricsAvailable();
        available = co_await ask;
    } catch (const std::exception& failure) {
        qCDebug(unlockLockLog, "The biometric store could not be asked: %s", failure.what());
    }
    if (!self)
        co_return;
    _state.biometricsAvailable = available;
    _state.navIndex = 0;
    _state.setStage(AppStage::signedOut);
}

QCoro::Task<> UnlockLock::_accessEnded(QString code) {
    QPointer<AppState> self(&_state);
    auto signingOut = logout();
    co_await signingOut;
    if (!self)
        co_return;
    // Set once logout() has succeeded. Any code other than kAccountDeactivatedCode gets the
    // revoked sentence.
    _state.error = QString::fromUtf8(code == QLatin1String(kAccountDeactivatedCode) ? kAccountDeactivatedSentence
                                                                                    : kDeviceRevokedSentence);
    _state.notify();
}

QCoro::Task<> UnlockLock::logoutFromLock(std::optional<QString> localPassword) {
    QPointer<AppState> self(&_state);
    // The password opens the keyring just far enough to give the client its token and signing
    // pair, so that logout() can revoke the device; the vault is not entered. A refused password
    // throws before anything is signed out.
    if (localPassword) {
        std::shared_ptr<Keyring> ring = _state.keyringRef();
        SerialGate::Awaiter arrival = _secretAttempts.arrive();
        co_await arrival;
        auto turn = std::make_unique<SerialGate::Turn>(_secretAttempts);
        auto open = ring->unlockWithPassword(std::move(*localPassword));
        KeyringData data = co_await open;
        turn.reset();
        if (!self) {
            data.wipeKeys();
            co_return;
        }
        _state.user = data.user;
        _state.deviceId = data.deviceId;
        _state.baseUrl = data.baseUrl;
        if (!_state.isDemo())
            _state.api = _appStateUpdates._makeApi(data.baseUrl, unlockPinTexts(data.serverKeys));
        unlockHandOverSession(*_state.api, data);
        _state.keyringData = std::move(data);
    }
    auto out = logout();
    co_await out;
}

// ---- Changing the local secret ----

QCoro::Task<> UnlockLock::changeLocalPassword(QString current, QString next, LocalSecretKind kind) {
    QPointer<AppState> self(&_state);
    // Only a PIN is checked against the rules here; a new password passes on unchecked by this
    // method.
    if (kind == LocalSecretKind::pin) {
        if (const std::optional<QString> problem = localSecretProblem(next, kind))
            throw ApiException(*problem);
    }
    _state._requireUnlocked();
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    const QString userId = _state.keyringData->user.id;

    SerialGate::Awaiter arrival = _secretAttempts.arrive();
    co_await arrival;
    // Unlike in unlockWithPassword, this turn lasts to the end of the method, so no other attempt
    // runs between the change of key and the last side data written back.
    SerialGate::Turn turn(_secretAttempts);
    // The wait for the turn may have seen a lock.
    unlockRequireData(self);

    // The side data is sealed under the master key that the change replaces: read it all first, write it
    // again under the new key afterwards.
    std::vector<std::pair<std::string, std::string>> kept;
    // Declared after kept and so destroyed before it: the plain texts are wiped while the vector
    // still exists, on a return as well as on an exception.
    struct WipeKept {
        std::vector<std::pair<std::string, std::string>>& entries;
        ~WipeKept() {
            for (auto& entry : entries)
                wipe(entry.second);
        }
    } wipeKept{kept};
    for (const char* name : kUnlockSideDataNames) {
        auto read = ring->readSideData(name, userId);
        std::optional<std::string> text = co_await read;
        // A name without stored data is left out and so is not written back as an empty entry.
        if (text)
            kept.emplace_back(name, std::move(*text));
    }
    unlockRequireData(self);

    auto change = ring->changePassword(std::move(current), std::move(next), *_state.keyringData, kind);
    co_await change;
    if (!self)
        co_return;
    _state.localSecretKind = kind;
    _state.notify();

    // The new secret already holds, so a failed write is logged instead of thrown, and each entry
    // has its own try: if "history" fails, "trash" and "health" are still written.
    for (auto& [name, text] : kept) {
        try {
            auto write = ring->writeSideData(name, userId, text);
            co_await write;
        } catch (const std::exception& failure) {
            qCWarning(unlockLockLog, "The side data \"%s\" could not be sealed again: %s", name.c_str(),
                      failure.what());
        }
    }
}

} // namespace zelvon
