/*
 * Takes a device from signed out to the set-up stage and renews the session of an unlocked one.
 * login() and startDemo() meet in _signIn(), which registers a fresh key set and moves token, keys
 * and user into the shared AppState once the server has answered. The pins a client reports after
 * a sign-in are stored in the settings under the server's host and handed to the next client built
 * for it. The state can change or vanish during a co_await, so results are checked against what
 * was noted before the wait.
 */
#include "core/app_state/sign_in.h"

#include <QPointer>
#include <QUrl>

#include "core/api/api_exception.h"
#include "core/app_state/app_state_updates.h"
#include "core/app_state/refresh_cycle.h"
#include "core/demo/mock_zelvon_api.h"
#include "core/demo/mock_zelvon_api_state.h"
#include "core/device/secret_store.h"
#include "core/https/http_zelvon_api.h"
#include "crypto/encoding.h"

namespace zelvon {

namespace {

const QString kSignInDemoBaseUrl = QStringLiteral("demo");

ApiException signInRefusal(const char* sentence) {
    return ApiException(QString::fromUtf8(sentence));
}

// The pin map as stored: an object, or an empty one for anything else.
Json signInReadPinMap(const SettingsStore* prefs) {
    if (!prefs)
        return Json::object();
    const std::optional<QString> text = prefs->stringValue(kServerKeyPinsSetting);
    if (!text)
        return Json::object();
    // The false turns exceptions off: broken text gives a discarded value, which is no object and
    // so reads as an empty map.
    Json map = Json::parse(text->toStdString(), nullptr, false);
    return map.is_object() ? map : Json::object();
}

void signInWritePinMap(SettingsStore* prefs, const Json& map) {
    if (prefs)
        prefs->setValue(kServerKeyPinsSetting, QString::fromStdString(map.dump()));
}

// Wipes the key set unless it was handed over.
class SignInKeysGuard {
public:
    explicit SignInKeysGuard(KeySet& keys)
        : _keys(keys) {}
    // Runs on each way out of the scope, a throw out of a co_await included, so a refused sign-in
    // wipes its new keys without a catch block.
    ~SignInKeysGuard() {
        if (!_kept)
            _keys.wipeKeys();
    }
    SignInKeysGuard(const SignInKeysGuard&) = delete;
    SignInKeysGuard& operator=(const SignInKeysGuard&) = delete;
    void keep() { _kept = true; }

private:
    // Held by reference, so the key set must be declared before the guard: locals die in reverse
    // order, and the wipe has to find it alive.
    KeySet& _keys;
    bool _kept = false;
};

} // namespace

SignIn::SignIn(AppState& state, RefreshCycle& refreshCycle, AppStateUpdates& appStateUpdates)
    : _state(state)
    , _refreshCycle(refreshCycle)
    , _appStateUpdates(appStateUpdates) {}

// ---- The default server and its pins ----

QString SignIn::_defaultBaseUrl() const {
    return HttpZelvonApi::normalizeBaseUrl(_state.serverAddress());
}

std::shared_ptr<ZelvonApi> SignIn::_makeApi(const QString& baseUrl) const {
    return _appStateUpdates._makeApi(baseUrl, _rememberedServerKeys(baseUrl));
}

QString SignIn::_hostOf(const QString& baseUrl) {
    const QUrl url(baseUrl);
    if (!url.isValid() || url.host().isEmpty())
        return baseUrl;
    QString host = url.host().toLower();
    // QUrl answers -1 when the address names no port. A host with a port therefore has its own pin
    // entry, apart from the same host without one.
    if (url.port() != -1)
        host += QLatin1Char(':') + QString::number(url.port());
    return host;
}

std::vector<std::string> SignIn::_rememberedServerKeys(const QString& baseUrl) const {
    const Json map = signInReadPinMap(_state.prefs());
    const auto entry = map.find(_hostOf(baseUrl).toStdString());
    std::vector<std::string> pins;
    if (entry == map.end() || !entry->is_array())
        return pins;
    for (const Json& pin : *entry) {
        // An element that is no text is skipped, and the rest of the list still counts.
        if (pin.is_string())
            pins.push_back(pin.get<std::string>());
    }
    return pins;
}

void SignIn::_rememberServerKeys(const QString& baseUrl, const std::vector<std::string>& pins) {
    if (pins.empty() || baseUrl == kSignInDemoBaseUrl)
        return;
    Json map = signInReadPinMap(_state.prefs());
    Json list = Json::array();
    for (const std::string& pin : pins)
        list.push_back(pin);
    // The new list replaces the host's old one and is not merged with it, so a pin missing from
    // the new list is dropped. Entries of other hosts stay.
    map[_hostOf(baseUrl).toStdString()] = std::move(list);
    signInWritePinMap(_state.prefs(), map);
}

bool SignIn::hasRememberedServerKey() const {
    try {
        return !_rememberedServerKeys(_defaultBaseUrl()).empty();
    } catch (const ApiException&) {
        // A build without a usable default address has nothing remembered for it.
        return false;
    }
}

QCoro::Task<> SignIn::forgetServerKey() {
    const QString host = _hostOf(_defaultBaseUrl());
    Json map = signInReadPinMap(_state.prefs());
    // Erasing a host that has no entry changes nothing. QCoro tasks start at once, so the pins are
    // gone before the caller gets the task back.
    map.erase(host.toStdString());
    signInWritePinMap(_state.prefs(), map);
    co_return;
}

// ---- Signing in ----

QCoro::Task<> SignIn::login(QString email, QString password, QString deviceName, std::optional<QString> twoFactorCode) {
    const QString baseUrl = _defaultBaseUrl();
    std::shared_ptr<ZelvonApi> api = _makeApi(baseUrl);
    auto signIn = _signIn(std::move(api), baseUrl, std::move(email), std::move(password), std::move(deviceName),
                          std::move(twoFactorCode));
    co_await signIn;
}

QCoro::Task<> SignIn::_signIn(std::shared_ptr<ZelvonApi> api, QString baseUrl, QString email, QString password,
                              std::optional<QString> deviceName, std::optional<QString> twoFactorCode) {
    if (_state.storageUnreadable)
        throw signInRefusal(kSignInStorageUnreadableSentence);
    // This group lives as long as the state; after a wait only locals are used until the state is known to live.
    AppState& state = _state;
    QPointer<AppState> self(&state);
    // Stage and keyring are noted before the wait. The keyring is later compared by pointer, so a
    // replaced one is noticed even when the stage has come back to the same value.
    const AppStage stageAtStart = state.stage;
    const std::shared_ptr<Keyring> keyringAtStart = state.keyringRef();

    KeySet keys = KeySet::generate();
    SignInKeysGuard keysGuard(keys);
    QString name = deviceName.value_or(QString()).trimmed();
    // Reached for a blank name and for the demo, which passes none.
    if (name.isEmpty())
        name = state.defaultDeviceName();
    DeviceRegistration registration{name, state.platform().platformWord(),
                                    QString::fromStdString(toBase64Url(keys.box.bytes())),
                                    QString::fromStdString(toBase64Url(keys.sign.bytes()))};

    auto loginTask =
        api->login(std::move(registration), std::move(email), std::move(password), std::move(twoFactorCode));
    AuthResult result = co_await loginTask;

    // A sign-out, a lock or another sign-in while the server answered: this key set is not wanted any more.
    if (!self || state.stage != stageAtStart || state.keyringRef() != keyringAtStart)
        throw signInRefusal(kSignInInterruptedSentence);

    // Pins are stored only after the login has succeeded and the state has proved unchanged, so a
    // refused or interrupted attempt leaves the remembered ones as they were.
    _rememberServerKeys(baseUrl, api->serverKeyPins());

    api->setToken(result.token);
    // The signer needs the device id that comes with the answer, so it cannot be set before the
    // login.
    api->setDevice(DeviceSigner{result.device.id, keys.sign});
    state.api = std::move(api);
    if (state.deviceKeys)
        state.deviceKeys->wipeKeys();
    state.deviceKeys = keys;
    // From here the state holds the key set and the guard must leave it alone; an exception before
    // this point would still have wiped it.
    keysGuard.keep();
    state.user = result.user;
    state.device = result.device;
    // The result is moved last, after token, user and device have been read from it.
    state.pendingSignIn = std::move(result);
    state.presetMasterPassword.reset();
    state.baseUrl = baseUrl;
    state.error.reset();
    // The stage changes at the end, so code that reacts to it finds the client, keys, user and
    // pending result in place.
    state.setStage(AppStage::setupDevice);
}

std::shared_ptr<HttpZelvonApi> SignIn::_accountClient() {
    // signUp() and resendVerification() are called on the HTTP client itself, not through
    // ZelvonApi. The cast gives null for another implementation, which becomes a refusal.
    auto client = std::dynamic_pointer_cast<HttpZelvonApi>(_makeApi(_defaultBaseUrl()));
    if (!client)
        throw ApiException(QStringLiteral("Accounts cannot be created on this server."));
    return client;
}

QCoro::Task<> SignIn::registerAccount(QString email, QString name, QString password) {
    std::shared_ptr<HttpZelvonApi> client = _accountClient();
    auto signUp = client->signUp(std::move(email), std::move(name), std::move(password));
    co_await signUp;
}

QCoro::Task<> SignIn::resendVerification(QString email) {
    std::shared_ptr<HttpZelvonApi> client = _accountClient();
    auto resend = client->resendVerification(std::move(email));
    co_await resend;
}

QCoro::Task<> SignIn::startDemo() {
    AppState& state = _state;
    QPointer<AppState> self(&state);
    auto demo = std::make_shared<MockZelvonApi>(state.clock());
    demo->setAutomaticApprovalDelay(std::chrono::duration_cast<Microseconds>(kDemoApprovalDelay));
    // The keyring must be swapped before _signIn() notes the current one; a swap during its wait
    // would count as an interruption.
    state.resetKeyring(std::make_shared<MemorySecretStore>(), std::make_shared<MemoryBiometricStore>(false));
    state.biometricsAvailable = false;
    // _signIn() refuses to start while this flag is set, and the demo's keyring in memory does not
    // depend on the device's storage.
    state.storageUnreadable = false;

    auto signIn = _signIn(demo, kSignInDemoBaseUrl, demoUserEmail, QString(), std::nullopt, std::nullopt);
    co_await signIn;
    if (!self)
        co_return;
    // Set after the sign-in because _signIn() clears it.
    state.presetMasterPassword = kDemoMasterPassword;
    state.notify();
}

// ---- Signing in again ----

QCoro::Task<> SignIn::reauthenticate(QString password, std::optional<QString> twoFactorCode) {
    AppState& state = _state;
    QPointer<AppState> self(&state);
    state._requireUnlocked();
    const KeyringData& data = *state.keyringData;
    // The ids are copied before the wait, since the reference into keyringData may not outlive it.
    const QString userId = data.user.id;
    const QString deviceId = data.deviceId;
    // The registration repeats the public keys already in the keyring instead of new ones, because
    // the answer must name this same device.
    DeviceRegistration registration{state.device ? state.device->name : state.defaultDeviceName(),
                                    state.device ? state.device->platform : state.platform().platformWord(),
                                    QString::fromStdString(toBase64Url(data.device.box.bytes())),
                                    QString::fromStdString(toBase64Url(data.device.sign.bytes()))};
    std::shared_ptr<ZelvonApi> api = state.api;
    // With no client at hand, one is built from the address and pins saved in the keyring, not
    // from the default server and the settings.
    if (!api) {
        std::vector<std::string> pins;
        for (const QString& pin : data.serverKeys)
            pins.push_back(pin.toStdString());
        api = _appStateUpdates._makeApi(data.baseUrl, pins);
    }

    AuthResult result;
    try {
        auto loginTask =
            api->login(std::move(registration), data.user.email, std::move(password), std::move(twoFactorCode));
        result = co_await loginTask;
    } catch (const ApiException& failure) {
        const std::optional<std::string>& code = failure.code();
        // These two codes get a sentence that tells the user what to do. Status and code travel
        // along, so the caller can still branch on them; other refusals pass unchanged.
        if (code == "device_revoked" || code == "device_denied")
            throw ApiException(QString::fromUtf8(kDeviceNoLongerAcceptedSentence),
                               ApiFailure{.status = failure.status(), .code = code});
        throw;
    }
    if (!self)
        co_return;

    // The device may have been locked during the wait, so the test is repeated and the keyring
    // data fetched anew.
    state._requireUnlocked();
    KeyringData& current = *state.keyringData;
    // The ids noted before the wait are compared twice: with the answer, to catch a login for
    // another account or device, and with the keyring data as it is now, to catch a switch made
    // meanwhile.
    if (result.user.id != userId || result.device.id != deviceId || current.user.id != userId ||
        current.deviceId != deviceId)
        throw signInRefusal(kOtherAccountOrDeviceSentence);
    current.token = result.token;
    api->setToken(result.token);
    state.api = api;
    auto save = state.keyring().save(current);
    co_await save;
    if (!self)
        co_return;
    // Cleared after the save, so if saving throws, the session still counts as expired.
    state.sessionExpired = false;
    state.notify();
    auto refresh = _refreshCycle.refresh();
    co_await refresh;
}

} // namespace zelvon
