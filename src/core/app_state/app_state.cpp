/*
 * Builds the state, boots it, stores its settings and tears it down. The constructor fills in
 * defaults and makes the first parts; boot then reads the settings, loads the encryption library
 * and asks the keyring about an account, which decides between locked and signedOut. Choices such
 * as the theme go to the settings store, while the lock choices go into keyringData and are saved
 * with the keyring. boot and setBiometricUnlock share ownership of the keyring and watch the state
 * through a QPointer, because the state may go while they wait.
 */
#include "core/app_state/app_state.h"

#include <algorithm>

#include <QLoggingCategory>
#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/app_state_updates.h"
#include "core/app_state/bridge_state.h"
#include "core/app_state/device_setup.h"
#include "core/app_state/idle_lock.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/unlock_lock.h"
#include "core/device/device_seal.h"
#include "core/https/http_zelvon_api.h"
#include "crypto/sodium.h"
#include "zelvon_build_settings.h"

namespace zelvon {

Q_LOGGING_CATEGORY(appStateLog, "zelvon.state")

namespace {

constexpr double kMinTerminalFontSize = 9;
constexpr double kMaxTerminalFontSize = 28;

// These names are the keys in the user's settings store. After a rename the old entry is no longer
// found, and the setting falls back to its default at the next boot.
const QString kThemeModeKey = QStringLiteral("theme_mode");
const QString kTerminalFontSizeKey = QStringLiteral("terminal_font_size");
const QString kKeyBarKey = QStringLiteral("key_bar_on_desktop");
const QString kBrowserBridgeKey = QStringLiteral("browser_bridge");

const char* const kSealReplacedSentence =
    "The keys stored on this computer were protected by its security chip, but an unprotected copy has been put in "
    "their place. Zelvon will not use it. If you did not restore an old copy yourself, something else may have "
    "changed this computer's keychain. You can sign in again as a new device, which replaces it.";
const char* const kSealOtherDeviceSentence =
    "The keys stored here were saved for a different device, or this computer's security chip no longer has the key "
    "that protects them (for example after reinstalling the system or moving to a new computer). They cannot be "
    "opened here. You can sign in again as a new device, which replaces them and has to be approved like any new "
    "device.";
const char* const kStorageUnreadableSentence =
    "This device's secure storage could not be read, so Zelvon cannot tell whether you are already signed in here. "
    "Signing in to an account needs the system's secret store: unlock it, or start a Secret Service such as GNOME "
    "Keyring or KWallet, then reopen the app. The demo works without it.";

QCoro::Task<> loadSodiumLibrary() {
    auto load = loadSodium();
    co_await load;
}

// Runs a task that nobody waits for; its failure goes to the debug output.
QCoro::Task<> runUnwaited(QCoro::Task<> task, const char* what) {
    // The task keeps what as a bare pointer until it ends, so callers must pass text that lives
    // that long, such as a literal.
    try {
        co_await task;
    } catch (const std::exception& failure) {
        qCWarning(appStateLog, "%s failed: %s", what, failure.what());
    }
}

// Both arguments are taken by value, so the running save owns its keyring reference and its copy
// of the data. It does not depend on the state or on later changes to keyringData.
QCoro::Task<> saveKeyring(std::shared_ptr<Keyring> keyring, KeyringData data) {
    auto save = keyring->save(std::move(data));
    co_await save;
}

} // namespace

SealProblem sealProblemOf(const std::string& deviceSealCode) {
    return deviceSealCode == "unprotected_copy" ? SealProblem::unprotectedCopy : SealProblem::otherDevice;
}

// The clock and platform are borrowed pointers and must outlive the state; the two stores are
// shared.
AppState::AppState(AppStateOptions options, QObject* parent)
    : QObject(parent)
    , secretStore(options.secretStore ? std::move(options.secretStore)
                                      : std::shared_ptr<SecretStore>(defaultSecretStore()))
    , biometricStore(options.biometricStore ? std::move(options.biometricStore)
                                            : std::shared_ptr<BiometricStore>(defaultBiometricStore()))
    , _clock(options.clock ? options.clock : &Clock::defaultClock())
    , _platform(options.platform ? options.platform : &runningPlatform())
    , _openSettings(std::move(options.openSettings))
    , _loadCrypto(std::move(options.loadCrypto))
    , _serverAddress(options.serverAddress.value_or(zelvonServerUrl()))
    , _seedDemoData(options.seedDemoData) {
    _requestsCheckedAt = _clock->now();
    // Both functions are filled in here so that boot can call them without a check. The settings
    // file is not opened until boot calls _openSettings.
    if (!_openSettings)
        _openSettings = [] { return std::make_unique<FileSettingsStore>(defaultSettingsPath()); };
    if (!_loadCrypto)
        _loadCrypto = &loadSodiumLibrary;
    _keyringOptions.clock = _clock;
    if (options.keyringMasterKeyMemory)
        _keyringOptions.masterKeyMemory = *options.keyringMasterKeyMemory;
    // The factory captures the clock and not the state, so a copy of it depends only on the clock
    // staying alive.
    Clock* clock = _clock;
    apiFactory = [clock](const QString& url, const std::vector<std::string>& pins) -> std::shared_ptr<ZelvonApi> {
        return std::make_shared<HttpZelvonApi>(url, pins, *clock);
    };
    // The parts that answer the signals of parts beneath them are there before any part can emit one; making them
    // makes every part they take.
    part<RefreshCycle>();
    part<UnlockLock>();
    part<DeviceSetup>();
}

AppState::~AppState() {
    // Operation groups may still reach the state, and the parts they took, while they go: the last made goes
    // first.
    while (!_madeParts.empty()) {
        // The part leaves both containers before it is destroyed, so a lookup during its
        // destructor finds null and not a half-destroyed object. The parts it took were made
        // earlier and are still alive then. The loop tests the list again each round, so a part
        // made during teardown is released too.
        auto [type, last] = std::move(_madeParts.back());
        _madeParts.pop_back();
        _parts.erase(type);
        last.reset();
    }
    // Keys are wiped only after the parts are gone, since a part may still use them while it is
    // being destroyed.
    if (keyringData)
        keyringData->wipeKeys();
    for (auto& [id, key] : _vaultKeys)
        key.wipeKey();
    // A coroutine may still share this keyring, so dropping the pointer might not destroy it; it
    // is locked explicitly.
    if (_keyring)
        _keyring->lock();
}

void AppState::notify() {
    Q_EMIT changed();
}

void AppState::setStage(AppStage next) {
    // Set before the signal, so that whoever handles changed() already reads the new stage.
    stage = next;
    notify();
}

bool AppState::isDemo() const {
    return api && api->isDemo();
}

QString AppState::zelvonServerUrl() {
    return QString::fromUtf8(build_settings::defaultServerAddress.data(),
                             static_cast<qsizetype>(build_settings::defaultServerAddress.size()));
}

// _madeParts owns the part and fixes the order of teardown, while _parts is only the lookup by
// type. part calls this after the constructor has returned, so if A takes B, B is listed first and
// A is destroyed first. The raw pointer has to be read before made is moved away.
void AppState::_keepPart(std::type_index type, std::unique_ptr<AppStatePart> made) {
    _parts.emplace(type, made.get());
    _madeParts.emplace_back(type, std::move(made));
}

Keyring& AppState::keyring() {
    return *keyringRef();
}

// The stores are read only when the keyring is first made; assigning secretStore or biometricStore
// later does not affect an existing keyring. Coroutines should keep the returned pointer across
// their waits, because resetKeyring may swap _keyring meanwhile.
std::shared_ptr<Keyring> AppState::keyringRef() {
    if (!_keyring)
        _keyring = std::make_shared<Keyring>(secretStore, biometricStore, _keyringOptions);
    return _keyring;
}

void AppState::resetKeyring(std::shared_ptr<SecretStore> store, std::shared_ptr<BiometricStore> biometrics) {
    // Coroutines may still hold the old keyring, so it is locked before it is replaced.
    if (_keyring)
        _keyring->lock();
    _keyring = std::make_shared<Keyring>(std::move(store), std::move(biometrics), _keyringOptions);
}

void AppState::_requireUnlocked() const {
    // Before the first keyring is made, keyringUnlocked is false, so this throws then too. The
    // answer holds only until the caller's next wait.
    if (!keyringData || !keyringUnlocked() || stage == AppStage::locked)
        throw ApiException(QString::fromUtf8(kVaultLockedSentence));
}

// ---- Boot ----

void AppState::_readDeviceSettings() {
    // Until this line _prefs is null and the setters change only their fields. The reads below
    // then overwrite such early changes.
    _prefs = _openSettings();
    const auto mode = _prefs->intValue(kThemeModeKey);
    // A value that names no mode (only setThemeMode writes the key) reads as the system's choice.
    themeMode = mode ? themeModeFromIndex(*mode).value_or(ThemeMode::system) : ThemeMode::system;
    terminalFontSize = _prefs->doubleValue(kTerminalFontSizeKey).value_or(14);
    keyBarOnDesktop = _prefs->boolValue(kKeyBarKey).value_or(false);
    part<BridgeState>()._readSetting(_prefs->boolValue(kBrowserBridgeKey).value_or(false));
}

QCoro::Task<> AppState::boot() {
    // The state may go while boot waits (the window closes during start-up): every wait is followed by a check.
    QPointer<AppState> self(this);
    // Comes before any wait, so the theme and font size apply even when the library or the storage
    // fails later.
    _readDeviceSettings();

    bool cryptoLoaded = true;
    try {
        auto load = _loadCrypto();
        co_await load;
    } catch (const std::exception& failure) {
        qCWarning(appStateLog, "The encryption library could not be loaded: %s", failure.what());
        cryptoLoaded = false;
    }
    if (!self)
        co_return;
    // Handled after the check of self, because error and the stage belong to the state. Returning
    // here means the keyring is never asked and none of the services below are started.
    if (!cryptoLoaded) {
        error = QString::fromUtf8(kSodiumLoadSentence);
        setStage(AppStage::signedOut);
        co_return;
    }

    // The keyring outlives this state if the state goes during a wait.
    std::shared_ptr<Keyring> ring = keyringRef();
    AppStage next = AppStage::signedOut;
    // The outcome is collected in locals, since an exception may arrive after the state has gone.
    // The members are written only once self has been checked.
    std::optional<QString> storageError;
    std::optional<SealProblem> seal;
    try {
        auto existsTask = ring->exists();
        const bool exists = co_await existsTask;
        if (!self)
            co_return;
        if (exists) {
            // These three waits use only ring and locals, so one check of self after the last is
            // enough before the fields are written.
            auto urlTask = ring->baseUrl();
            const std::optional<QString> url = co_await urlTask;
            auto biometricTask = ring->biometricEnabled();
            const bool biometric = co_await biometricTask;
            auto kindTask = ring->secretKind();
            const std::optional<LocalSecretKind> kind = co_await kindTask;
            if (!self)
                co_return;
            baseUrl = url.value_or(QString());
            biometricEnabled = biometric;
            localSecretKind = kind.value_or(LocalSecretKind::password);
        }
        auto availableTask = ring->biometricsAvailable();
        const bool available = co_await availableTask;
        if (!self)
            co_return;
        biometricsAvailable = available;
        storageUnreadable = false;
        // Decided after every read has succeeded. If exists gives true but biometricsAvailable
        // throws, next is still signedOut.
        next = exists ? AppStage::locked : AppStage::signedOut;
    } catch (const DeviceSealException& failure) {
        qCDebug(appStateLog, "Secure storage could not be read: %s", failure.what());
        seal = sealProblemOf(failure.code());
        storageError =
            QString::fromUtf8(*seal == SealProblem::unprotectedCopy ? kSealReplacedSentence : kSealOtherDeviceSentence);
    } catch (const std::exception& failure) {
        qCDebug(appStateLog, "Secure storage could not be read: %s", failure.what());
        storageError = QString::fromUtf8(kStorageUnreadableSentence);
    }
    if (!self)
        co_return;
    if (storageError) {
        // Set for both kinds of failure. sealProblem tells them apart: it has a value for a
        // refused device seal and is empty for any other storage error.
        storageUnreadable = true;
        sealProblem = seal;
        error = storageError;
        next = AppStage::signedOut;
    }
    // The stage leaves loading before the bridge is started, so the window does not wait for the
    // bridge.
    setStage(next);

    if (part<BridgeState>().enabled()) {
        auto start = part<BridgeState>()._startBridge();
        co_await start;
        if (!self)
            co_return;
    }
    if (bootServices.startPasskeyProvider)
        bootServices.startPasskeyProvider();
    // Runs after setStage, because the update controller's busy check counts the loading stage as
    // busy.
    part<AppStateUpdates>()._startUpdates();
    if (bootServices.startWindowsPasskeys)
        bootServices.startWindowsPasskeys();
}

// ---- Device settings ----

void AppState::setThemeMode(ThemeMode mode) {
    themeMode = mode;
    if (_prefs)
        _prefs->setValue(kThemeModeKey, themeModeIndex(mode));
    notify();
}

void AppState::setTerminalFontSize(double size) {
    // A size of 40 becomes 28 and one of 4 becomes 9. The field and the store get the same clamped
    // value.
    const double clamped = std::clamp(size, kMinTerminalFontSize, kMaxTerminalFontSize);
    terminalFontSize = clamped;
    if (_prefs)
        _prefs->setValue(kTerminalFontSizeKey, clamped);
    notify();
}

void AppState::setKeyBarOnDesktop(bool show) {
    keyBarOnDesktop = show;
    if (_prefs)
        _prefs->setValue(kKeyBarKey, show);
    notify();
}

void AppState::setNavIndex(int index) {
    navIndex = index;
    notify();
}

void AppState::setAutoLockMinutes(int minutes) {
    autoLockMinutes = minutes;
    // This choice is kept in the keyring's data and not in the settings store, so without
    // keyringData it changes only the field.
    if (keyringData) {
        keyringData->autoLockMinutes = minutes;
        _saveKeyringLater();
    }
    // existingPart is used so that changing a setting does not create the idle lock as a side
    // effect.
    if (IdleLock* idle = existingPart<IdleLock>())
        idle->_restartAutoLock();
    notify();
}

void AppState::setKeepSessionsOnLock(bool keep) {
    keepSessionsOnLock = keep;
    if (keyringData) {
        keyringData->keepSessionsOnLock = keep;
        _saveKeyringLater();
    }
    notify();
}

QCoro::Task<> AppState::setBiometricUnlock(bool enabled, std::optional<QString> localPassword) {
    QPointer<AppState> self(this);
    std::shared_ptr<Keyring> ring = keyringRef();
    if (enabled) {
        // With no password given, empty text is checked. If this throws, enableBiometrics is not
        // reached and biometricEnabled keeps its value.
        auto verify = ring->verifyPassword(localPassword.value_or(QString()));
        co_await verify;
        auto enable = ring->enableBiometrics();
        co_await enable;
    } else {
        auto disable = ring->disableBiometrics();
        co_await disable;
    }
    if (!self)
        co_return;
    biometricEnabled = enabled;
    notify();
}

void AppState::_saveKeyringLater() {
    if (!keyringData || !keyringUnlocked())
        return;
    // The data is copied at this call, so the save writes the values of this moment. A QCoro task
    // starts at once and runs on after its Task object is dropped, which is why the result can be
    // ignored.
    runUnwaited(saveKeyring(keyringRef(), *keyringData), "Saving the keyring");
}

// ---- Idle lock and lifecycle ----

void AppState::noteActivity() {
    // Without an idle lock there is no timer to reset, so the call does nothing; the next two
    // methods work the same way.
    if (IdleLock* idle = existingPart<IdleLock>())
        idle->noteActivity();
}

void AppState::onBackgrounded() {
    if (IdleLock* idle = existingPart<IdleLock>())
        idle->onBackgrounded();
}

void AppState::onResumed() {
    if (IdleLock* idle = existingPart<IdleLock>())
        idle->onResumed();
}

} // namespace zelvon
