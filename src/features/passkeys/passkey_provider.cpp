#include "features/passkeys/passkey_provider.h"

#include "core/app_state/linux_security_key_state.h"
#include "core/device/keyring.h"
#include "features/passkeys/passkeys.h"
#include "platform/uhid_device.h"

namespace zelvon {

using namespace Qt::StringLiterals;

namespace {

// The platform's own user verification. This desktop offers none to the program, so it answers no: nothing that
// needs it (the mobile provider's requests) reaches a Linux build.
QCoro::Task<bool> localUserVerification(QString reason) {
    (void)reason;
    co_return false;
}

QCoro::Task<std::optional<VaultItem>> firstOffered(std::vector<VaultItem> items) {
    if (items.empty())
        co_return std::nullopt;
    co_return items.front();
}

QCoro::Task<> checkLocalSecret(QPointer<AppState> state, QString secret) {
    if (!state)
        co_return;
    std::shared_ptr<Keyring> ring = state->keyringRef();
    auto verifying = ring->verifyPassword(std::move(secret));
    co_await verifying;
}

ChannelValue text(const QString& value) {
    return ChannelValue(value.toStdString());
}

} // namespace

PasskeyProvider::PasskeyProvider(AppState& state, ChannelMessenger& messenger, QString uhidPath)
    : QObject(&state)
    , _state(state)
    , _uhidPath(std::move(uhidPath))
    , _signer(messenger)
    , _vault(state)
    , _authenticator(firstOffered, authenticatorName(), _signer, _vault, localUserVerification)
    , _channel(messenger, channelName)
    , _sync(state, PasskeyIdentitySync::forState(
                       state, [this](const std::vector<OsIdentity>& identities) { replaceIdentities(identities); },
                       [this] { clearIdentities(); })) {
    setObjectName(QStringLiteral("passkeyProvider"));
    QPointer<AppState> app(&state);
    _prompts = new SecurityKeyPrompts(
        &state, [app] { return app && app->stage == AppStage::ready; },
        [app](QString secret) { return checkLocalSecret(app, std::move(secret)); }, this);
    _sync.start();
    connect(&state, &AppState::changed, this, [this] { followKeySetting(); });
    followKeySetting();
}

PasskeyProvider::~PasskeyProvider() {
    _sync.dispose();
    _device.reset();
    _key.reset();
    if (_prompts)
        _prompts->dispose();
}

PasskeyProvider* PasskeyProvider::of(const AppState& state) {
    return state.findChild<PasskeyProvider*>(QStringLiteral("passkeyProvider"), Qt::FindDirectChildrenOnly);
}

QString PasskeyProvider::authenticatorName() const {
    return _state.device && !_state.device->name.isEmpty() ? _state.device->name : QStringLiteral("Zelvon");
}

void PasskeyProvider::replaceIdentities(const std::vector<OsIdentity>& identities) {
    ChannelList list;
    for (const OsIdentity& identity : identities) {
        ChannelMap map;
        for (const auto& [key, value] : identity.map())
            map.append(text(key), text(value));
        list.push_back(std::move(map));
    }
    // Nothing may answer on this desktop: a missing handler or an error is dropped.
    _channel.invokeMethod("replaceIdentities", ChannelValue(std::move(list)), [](const MethodResponse&) {});
}

void PasskeyProvider::clearIdentities() {
    _channel.invokeMethod("clearIdentities", ChannelValue(), [](const MethodResponse&) {});
}

QString PasskeyProvider::uhidProblem(int kind, const QString& path, const QString& detail) {
    switch (kind) {
    case UhidOpenFailure::missing:
        return u"This computer has no %1. Load the kernel's uhid module (sudo modprobe uhid), then turn the key "
               u"on again."_s.arg(path);
    case UhidOpenFailure::noPermission:
        return u"Zelvon may not open %1. Install the udev rule 70-zelvon-uhid.rules (shipped with Zelvon under "
               u"packaging/linux/) into /etc/udev/rules.d/, run sudo udevadm control --reload and sudo udevadm "
               u"trigger, then turn the key on again."_s.arg(path);
    default:
        return u"The security key could not start: %1."_s.arg(detail);
    }
}

void PasskeyProvider::followKeySetting() {
    LinuxSecurityKeyState& keyState = _state.part<LinuxSecurityKeyState>();
    const bool wanted = keyState.enabled() && _state.stage != AppStage::signedOut;
    if (wanted == bool(_device)) {
        if (!wanted && !keyState.enabled())
            keyState.reportStatus(false, std::nullopt);
        return;
    }
    if (!wanted) {
        _device.reset();
        _key.reset();
        if (_prompts)
            _prompts->clear();
        keyState.reportStatus(false, std::nullopt);
        return;
    }
    auto key = std::make_unique<LinuxSecurityKey>(
        _vault, _signer, *_prompts, authenticatorName(), [this] { return _state.stage == AppStage::ready; },
        [this](const Bytes& report) {
            if (_device)
                _device->send(report);
        });
    LinuxSecurityKey* receiver = key.get();
    UhidOpenFailure failure;
    std::unique_ptr<UhidDevice> opened = UhidDevice::open(
        QStringLiteral("Zelvon security key"), [receiver](ByteView report) { receiver->receive(report); }, &failure,
        _uhidPath);
    if (!opened) {
        keyState.reportStatus(false, uhidProblem(failure.kind, _uhidPath, failure.detail));
        return;
    }
    _key = std::move(key);
    _device = std::move(opened);
    keyState.reportStatus(true, std::nullopt);
}

void installPasskeyProvider(AppState& state, ChannelMessenger& messenger) {
    AppState* app = &state;
    ChannelMessenger* channels = &messenger;
    state.bootServices.startPasskeyProvider = [app, channels] {
        if (!PasskeyProvider::of(*app))
            new PasskeyProvider(*app, *channels);
    };
}

} // namespace zelvon
