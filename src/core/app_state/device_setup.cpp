/*
 * Carries a signed-in device from stage setupDevice to an open vault. setupDevice writes the
 * keyring and, for an account without keys, first makes and uploads them; that path ends with
 * acknowledgeRecoveryCode. The other path waits in pendingApproval, where checkApproval fetches
 * the account key copy and either stores the key and enters the vault or parks it in
 * pendingAccountKeys for confirmAccountKey. The steps share one AppState, which can change or go
 * away during a co_await, so they look at it again after a wait before they use it.
 */
#include "core/app_state/device_setup.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <QLoggingCategory>
#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/unlock_lock.h"
#include "crypto/account_keys.h"
#include "crypto/encoding.h"
#include "crypto/org_identity.h"
#include "crypto/recovery_code.h"

namespace zelvon {

Q_LOGGING_CATEGORY(deviceSetupLog, "zelvon.state.setup")

namespace {

// A look for the account key that nobody sees fail: the first after set-up, and the one after an unlock that found
// no account key. Its failures only go to the debug output (the screen checks again on request).
QCoro::Task<> setupQuietApprovalCheck(QPointer<AppState> state, DeviceSetup* setup, const char* what) {
    if (!state)
        co_return;
    try {
        auto check = setup->checkApproval();
        co_await check;
    } catch (const std::exception& failure) {
        qCDebug(deviceSetupLog, "%s failed: %s", what, failure.what());
    }
}

// Copies the pins the connection holds, in their order, so that the keyring record can carry them.
std::vector<QString> setupPinsOf(const ZelvonApi& api) {
    std::vector<QString> pins;
    for (const std::string& pin : api.serverKeyPins())
        pins.push_back(QString::fromStdString(pin));
    return pins;
}

// The master password a step may use: the one given when it is not empty, else the preset one.
std::optional<QString> setupMasterPasswordFrom(const std::optional<QString>& given,
                                               const std::optional<QString>& preset) {
    // An empty string counts as not given: an empty password with the preset "abc" yields "abc",
    // and two empty ones yield nothing.
    if (given && !given->isEmpty())
        return given;
    if (preset && !preset->isEmpty())
        return preset;
    return std::nullopt;
}

} // namespace

DeviceSetup::DeviceSetup(AppState& state, UnlockLock& unlockLock)
    : _state(state)
    , _unlockLock(unlockLock) {
    // An unlock that found no account key on this device looks for it once; a failure only goes to the debug
    // output, and the stage stays pendingApproval.
    connect(&unlockLock, &UnlockLock::awaitingApproval, this, [this](FollowUps& followUps) {
        // Handing the task to the FollowUps lets the part that emitted the signal wait for this
        // check.
        followUps.add(setupQuietApprovalCheck(QPointer<AppState>(&_state), this, "The approval check"));
    });
}

DeviceSetup::~DeviceSetup() {
    // An account still kept here was not taken over by the state's keyring data, so its keys are
    // wiped and not merely released.
    _dropCreated(true);
}

bool DeviceSetup::accountKeysAwaitingKeyring() const {
    const auto& result = _state.pendingSignIn;
    // Both ids must match. The same user signed in again under another device id does not count,
    // because the uploaded device copy was sealed for the earlier id.
    return _created && result && _created->userId == result->user.id && _created->deviceId == result->device.id;
}

bool DeviceSetup::needsMasterPassword() const {
    return _state.pendingSignIn && _state.pendingSignIn->accountSetupRequired && !_state.presetMasterPassword &&
           !accountKeysAwaitingKeyring();
}

// The pointer leads into _created and is good only until that is dropped or assigned again, so
// setupDevice copies the keys and the code at once.
const DeviceSetup::CreatedAccount* DeviceSetup::_createdForSignIn() {
    if (!_created)
        return nullptr;
    if (accountKeysAwaitingKeyring())
        return &*_created;
    _dropCreated(true);
    return nullptr;
}

// Copies of a KeySet share their key bytes, so wipe may be true only while no other copy is still
// needed; otherwise the keys held elsewhere would be emptied too.
void DeviceSetup::_dropCreated(bool wipe) {
    if (_created && wipe)
        _created->keys.wipeKeys();
    _created.reset();
}

QCoro::Task<> DeviceSetup::_enterVault() {
    auto enter = _unlockLock._enterVault();
    co_await enter;
}

QCoro::Task<> DeviceSetup::setupDevice(bool enableBiometrics, QString localSecret, LocalSecretKind kind,
                                       std::optional<QString> masterPassword) {
    QPointer<AppState> self(&_state);
    // Only a PIN is checked here. The check comes before any upload, so a refused PIN leaves no
    // new account keys on the server.
    if (kind == LocalSecretKind::pin) {
        if (const auto problem = localSecretProblem(localSecret, kind))
            throw ApiException(*problem);
    }
    if (_state.stage != AppStage::setupDevice || !_state.pendingSignIn || !_state.deviceKeys)
        throw ApiException(QStringLiteral("This device has no sign-in to set up. Sign in again."));

    // Copies and not references: a sign-out during one of the waits below may reset these members
    // of the state, and the values are needed until the end.
    const AuthResult result = *_state.pendingSignIn;
    const KeySet deviceKeys = *_state.deviceKeys;
    const QString userId = result.user.id;
    const QString deviceId = result.device.id;
    // The same sign-in is still being set up (no sign-out or new sign-in came in during a wait).
    const auto stillSettingUp = [self, deviceId] {
        return self && self->stage == AppStage::setupDevice && self->pendingSignIn &&
               self->pendingSignIn->device.id == deviceId;
    };

    // The account key fields stay empty at this point. A new account fills them below; for an
    // existing account checkApproval or confirmAccountKey does so later.
    KeyringData data{.user = result.user,
                     .token = result.token,
                     .deviceId = deviceId,
                     .device = deviceKeys,
                     .baseUrl = _state.baseUrl,
                     .serverKeys = _state.api ? setupPinsOf(*_state.api) : std::vector<QString>{}};

    std::optional<QString> newRecoveryCode;
    if (result.accountSetupRequired) {
        if (const CreatedAccount* created = _createdForSignIn()) {
            // The account keys are on the server already; only the keyring is missing.
            data.account = created->keys;
            newRecoveryCode = created->recoveryCode;
        } else {
            const auto password = setupMasterPasswordFrom(masterPassword, _state.presetMasterPassword);
            if (!password)
                throw ApiException(QString::fromUtf8(kChooseMasterPasswordSentence));
            KeySet account = KeySet::generate();
            const QString code = generateRecoveryCode();
            std::shared_ptr<ZelvonApi> api = _state.api;
            Device registered;
            try {
                // The statement and all three wrapped copies are made before the one request that
                // sends them, so a failure while wrapping leaves nothing on the server.
                const std::string statement = createAccountKeyStatement(account, userId.toStdString());
                const std::string deviceCopy = wrapAccountKeyForDevice(account, deviceKeys.box, deviceId.toStdString(),
                                                                       deviceKeys.sign, userId.toStdString());
                auto passwordWrap = wrapAccountKeyWithPasswordAsync(account, *password, userId.toStdString());
                const std::string passwordCopy = co_await passwordWrap;
                auto codeWrap = wrapAccountKeyWithRecoveryCodeAsync(account, code, userId.toStdString());
                const std::string codeCopy = co_await codeWrap;
                // The two wraps were waits, so the state may be gone by now. The api reference was
                // taken before them and stays usable on its own; it is null only when the state
                // had no connection.
                if (!self || !api)
                    throw ApiException(QStringLiteral("This device has no sign-in to set up. Sign in again."));
                auto create =
                    api->createAccountKeys(account.exportPublic(), QString::fromStdString(statement), deviceId,
                                           QString::fromStdString(deviceCopy), QString::fromStdString(passwordCopy),
                                           QString::fromStdString(codeCopy));
                registered = co_await create;
            } catch (...) {
                // _created is not set yet, so a retry generates a new key set and a new code.
                // These keys have no further use and are wiped.
                account.wipeKeys();
                throw;
            }
            if (!stillSettingUp()) {
                // Signed out meanwhile: the new account keeps only its server copies.
                account.wipeKeys();
                co_return;
            }
            // From here on the account exists: keep its keys and code until the keyring holds them.
            _created = CreatedAccount{userId, deviceId, account, code};
            _state.recoveryCode = code;
            _state.device = registered;
            data.account = account;
            newRecoveryCode = code;
        }
        // checkApproval falls back to this id when a copy from the server names no encryption key.
        data.accountEncryptionKeyId = QString::fromStdString(data.account->box.id());
    }

    if (!stillSettingUp())
        co_return;
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    try {
        auto create = ring->create(data, kind, localSecret);
        co_await create;
    } catch (...) {
        // The stage stays setupDevice after this failure, so no stage change announces the
        // recovery code placed in the state above; notify does it. The exception still reaches the
        // caller.
        if (self && newRecoveryCode)
            _state.notify();
        throw;
    }
    if (!self)
        co_return;

    // The state changes only after the keyring is stored. When ring->create throws, pendingSignIn
    // and deviceKeys are still there, and setupDevice can be called again.
    _state.localSecretKind = kind;
    _state.keyringData = std::move(data);
    // The device keys live on in the keyring data.
    _state.deviceKeys.reset();
    _state.deviceId = deviceId;
    _state.biometricEnabled = false;
    // The keys are in the keyring data now; the kept copy shares them and must not wipe them.
    _dropCreated(false);

    // The keyring is already stored under the local secret, so a failure here does not undo the
    // set-up: biometricEnabled stays false and the method goes on.
    if (enableBiometrics) {
        try {
            auto enable = ring->enableBiometrics();
            co_await enable;
            if (self)
                _state.biometricEnabled = true;
        } catch (const std::exception& failure) {
            qCDebug(deviceSetupLog, "Biometric unlock could not be turned on: %s", failure.what());
        }
        if (!self)
            co_return;
    }
    _state.presetMasterPassword.reset();

    // Without a new recovery code the account already had its keys, and this device must obtain
    // them. pendingSignIn is kept on this path until checkApproval or confirmAccountKey has stored
    // the key.
    if (!newRecoveryCode) {
        _state.setStage(AppStage::pendingApproval);
        // Not awaited: a QCoro task starts at once and runs on after its handle is dropped, so
        // setupDevice returns while the check is still asking the server.
        setupQuietApprovalCheck(self, this, "The first approval check");
        co_return;
    }
    _state.pendingSignIn.reset();
    // After a retry this is the code of the kept account, not a new one. It is in the state before
    // the stage changes, so whoever reacts to the stage finds it.
    _state.recoveryCode = newRecoveryCode;
    _state.setStage(AppStage::recoveryCode);
}

QCoro::Task<ApprovalResult> DeviceSetup::checkApproval(std::optional<QString> masterPassword) {
    QPointer<AppState> self(&_state);
    _state._requireUnlocked();
    std::shared_ptr<ZelvonApi> api = _state.api;
    if (!api)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
    const QString deviceId = _state.keyringData->deviceId;

    auto copyTask = api->accountKeyCopy(deviceId);
    const std::optional<AccountKeyCopy> copy = co_await copyTask;
    if (!self)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
    // The vault may have locked while the request ran, and keyringData is dereferenced below.
    _state._requireUnlocked();

    if (!copy) {
        // Having no copy is not an error. The device record in the state is refreshed and
        // announced, and the stage stays as it is.
        auto deviceTask = api->device(deviceId);
        Device record = co_await deviceTask;
        if (!self)
            throw ApiException(QString::fromUtf8(kVaultLockedSentence));
        _state.device = std::move(record);
        _state.notify();
        co_return ApprovalResult::waiting;
    }

    const KeyringData& data = *_state.keyringData;
    const std::string userId = data.user.id.toStdString();
    // The id named by the copy goes before the one in the keyring data. When neither exists, keyId
    // stays empty and the unwrap is given no id.
    std::optional<std::string> keyId;
    if (copy->encryptionKeyId)
        keyId = copy->encryptionKeyId->toStdString();
    else if (data.accountEncryptionKeyId)
        keyId = data.accountEncryptionKeyId->toStdString();

    std::optional<KeySet> opened;
    if (copy->source == QLatin1String("device")) {
        if (!copy->publicSigningKey || copy->publicSigningKey->isEmpty())
            throw ApiException(QString::fromUtf8(kUnsignedApprovalSentence));
        // The signer arrives in the same answer as the copy, so a signature that verifies shows
        // only that the two belong together. Whose key it is gets settled by the comparison below.
        const PublicKey signer = PublicKey::decode(copy->publicSigningKey->toStdString());
        KeySet keys = unwrapAccountKeyWithDevice(copy->wrappedKey.toStdString(), data.device.box,
                                                 deviceId.toStdString(), keyId, userId, signer);
        // A copy signed with this device's own key, such as one made at account set-up or stored
        // further below, needs no comparison by the user. A key from any other signer is parked
        // and reaches the keyring only through confirmAccountKey.
        if (signer.encoded() != data.device.sign.encoded()) {
            // An earlier look may have parked a key that was never answered for; it is wiped
            // before the new one takes its place.
            if (_state.pendingAccountKeys)
                _state.pendingAccountKeys->wipeKeys();
            _state.pendingAccountKeys = std::move(keys);
            _state.presetMasterPassword.reset();
            _state.setStage(AppStage::confirmAccountKey);
            co_return ApprovalResult::confirmKey;
        }
        opened = std::move(keys);
    } else {
        const auto password = setupMasterPasswordFrom(masterPassword, _state.presetMasterPassword);
        if (!password)
            co_return ApprovalResult::needsMasterPassword;
        bool wrongPassword = false;
        try {
            auto unwrap = unwrapAccountKeyWithPasswordAsync(copy->wrappedKey.toStdString(), *password, keyId, userId);
            opened = co_await unwrap;
        } catch (const CryptoError& failure) {
            // Only decryptFailed is read as a wrong password. Other crypto errors pass through
            // unchanged, since typing the password again would not help there.
            if (failure.code() != CryptoErrorCode::decryptFailed)
                throw;
            wrongPassword = true;
        }
        if (wrongPassword)
            throw WrongPassword();
        if (!self) {
            opened->wipeKeys();
            throw ApiException(QString::fromUtf8(kVaultLockedSentence));
        }
        // The unwrap was a wait, and the vault may have locked meanwhile. The opened keys live
        // only in this call, so they are wiped before the failure goes on.
        try {
            _state._requireUnlocked();
        } catch (...) {
            opened->wipeKeys();
            throw;
        }
        // A copy sealed to this device spares the master password next time; failing to store it is no loss.
        try {
            // Read from the state again, because the earlier look at the keyring data was made
            // before the wait. Signing with the device's own key lets the next check accept this
            // copy without a fingerprint comparison.
            const KeyringData& current = *_state.keyringData;
            const std::string ownCopy = wrapAccountKeyForDevice(*opened, current.device.box, deviceId.toStdString(),
                                                                current.device.sign, userId);
            auto store = api->storeDeviceCopy(QString::fromStdString(ownCopy));
            co_await store;
        } catch (const std::exception& failure) {
            qCDebug(deviceSetupLog, "The device copy of the account key was not stored: %s", failure.what());
        }
        if (!self)
            throw ApiException(QString::fromUtf8(kVaultLockedSentence));
        // Storing the copy was another wait, so the lock is checked once more before the key is
        // written into keyringData.
        try {
            _state._requireUnlocked();
        } catch (...) {
            opened->wipeKeys();
            throw;
        }
    }

    // The device copy signed by this device and the master-password copy both end up here. The key
    // and its id are set together, because a later check uses the id to open a copy.
    _state.keyringData->account = *opened;
    _state.keyringData->accountEncryptionKeyId = QString::fromStdString(opened->box.id());
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    auto save = ring->save(*_state.keyringData);
    co_await save;
    if (!self)
        co_return ApprovalResult::approved;
    // Cleared only after the save: if that throws, the preset master password is still there for
    // another attempt.
    _state.presetMasterPassword.reset();
    _state.pendingSignIn.reset();
    auto enter = _enterVault();
    co_await enter;
    co_return ApprovalResult::approved;
}

QCoro::Task<> DeviceSetup::confirmAccountKey(bool accepted) {
    QPointer<AppState> self(&_state);
    // Takes the key out of the state before any wait, so a second answer finds nothing and returns
    // without effect.
    std::optional<KeySet> keys = std::exchange(_state.pendingAccountKeys, std::nullopt);
    if (!keys)
        co_return;
    // Without keyring data there is nowhere to store the key, whatever the answer was.
    if (!_state.keyringData) {
        keys->wipeKeys();
        co_return;
    }
    if (!accepted) {
        keys->wipeKeys();
        auto logout = _unlockLock.logout();
        co_await logout;
        if (!self)
            co_return;
        // Set after the logout has finished, so that nothing the logout does to the state can
        // overwrite the message.
        _state.error = QString::fromUtf8(kAccountKeyMismatchSentence);
        _state.notify();
        co_return;
    }
    _state.keyringData->account = *keys;
    _state.keyringData->accountEncryptionKeyId = QString::fromStdString(keys->box.id());
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    auto save = ring->save(*_state.keyringData);
    co_await save;
    if (!self)
        co_return;
    // The sign-in is let go only once the keyring with the account key has been saved.
    _state.pendingSignIn.reset();
    auto enter = _enterVault();
    co_await enter;
}

QCoro::Task<> DeviceSetup::acknowledgeRecoveryCode() {
    if (_state.stage != AppStage::recoveryCode)
        co_return;
    // Dropped before the wait, so the code is no longer in the state while the vault opens.
    _state.recoveryCode.reset();
    auto enter = _enterVault();
    co_await enter;
}

} // namespace zelvon
