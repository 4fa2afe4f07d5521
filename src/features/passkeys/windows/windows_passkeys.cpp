/*
 * Connects the runner's passkey plug-in to the application state at boot. The installed start
 * function creates one service as a child of the state; the service builds the question queue,
 * then the handler that uses it, and only then listens for requests. The user check goes to
 * WindowsPasskeyState along with the plug-in.
 */
#include "features/passkeys/windows/windows_passkeys.h"

#include "core/device/keyring.h"
#include "features/passkeys/passkeys.h"

namespace zelvon {

namespace {

QCoro::Task<> windowsCheckLocalSecret(QPointer<AppState> state, QString secret) {
    if (!state)
        co_return;
    // The shared pointer keeps the keyring alive while the coroutine is suspended, even if the
    // state is destroyed meanwhile.
    std::shared_ptr<Keyring> ring = state->keyringRef();
    auto verifying = ring->verifyPassword(std::move(secret));
    co_await verifying;
}

// Without a confirmation of its own, the operating system's biometric store asks the user when it is read.
QCoro::Task<bool> windowsCheckUserWithBiometrics(QPointer<AppState> state, QString reason) {
    (void)reason;
    if (!state || !state->biometricStore)
        co_return false;
    std::shared_ptr<BiometricStore> store = state->biometricStore;
    auto reading = store->read();
    const std::optional<std::string> read = co_await reading;
    // Only the presence of a value counts as the user's consent; the value itself is not used.
    co_return read.has_value();
}

} // namespace

WindowsPasskeyService::WindowsPasskeyService(AppState& state, ChannelMessenger& messenger,
                                             WindowsLocalUserCheck checkUser)
    : QObject(&state)
    , _plugin(messenger)
    , _vault(state) {
    setObjectName(QStringLiteral("windowsPasskeyService"));
    QPointer<AppState> app(&state);
    // Requests count as ready only while the state exists, has reached the ready stage and has
    // synced.
    const auto ready = [app] { return app && app->stage == AppStage::ready && app->hasSynced; };
    _prompts = new SecurityKeyPrompts(
        &state, ready, [app](QString secret) { return windowsCheckLocalSecret(app, std::move(secret)); }, this);
    const QString name = state.device ? state.device->name : QStringLiteral("Zelvon on Windows");
    _handler = std::make_unique<WindowsPluginHandler>(name, _plugin, *_prompts, ready, _signer, _vault);
    _plugin.listen(*_handler);
    state.part<WindowsPasskeyState>().attachPlugin(_plugin, std::move(checkUser));
}

WindowsPasskeyService::~WindowsPasskeyService() = default;

WindowsPasskeyService* WindowsPasskeyService::of(const AppState& state) {
    return state.findChild<WindowsPasskeyService*>(QStringLiteral("windowsPasskeyService"), Qt::FindDirectChildrenOnly);
}

void installWindowsPasskeys(AppState& state, ChannelMessenger& messenger) {
    AppState* app = &state;
    ChannelMessenger* channels = &messenger;
    state.bootServices.startWindowsPasskeys = [app, channels] {
        // A repeated start finds the existing child by its object name and leaves it in place.
        if (WindowsPasskeyService::of(*app))
            return;
        QPointer<AppState> guarded(app);
        new WindowsPasskeyService(*app, *channels, [guarded](QString reason) {
            return windowsCheckUserWithBiometrics(guarded, std::move(reason));
        });
    };
}

} // namespace zelvon
