/*
 * Connects the vault to callers outside the application in two ways. Requests on a method channel
 * reach answer(), which runs them on the passkey authenticator or the autofill service, while
 * identity lists go out over the same channel. For browsers it runs a software security key:
 * reports pass from the device to the key and its replies go back through the device.
 * followKeySetting() starts or drops that pair whenever the application state changes, and
 * deviceStatus() handles word from the device itself. The provider belongs to the AppState and is
 * found again through it by its object name.
 */
#include "features/passkeys/passkey_provider.h"

#include "core/api/api_exception.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/linux_security_key_state.h"
#include "core/device/keyring.h"
#include "core/passkeys/webauthn.h"
#include "crypto/encoding.h"
#include "features/passkeys/passkeys.h"

namespace zelvon {

using namespace Qt::StringLiterals;

namespace {

// The platform's own user verification. This desktop offers none to the program, so it answers no: nothing that
// needs it (the mobile provider's requests) reaches a Linux build.
QCoro::Task<bool> localUserVerification(QString reason) {
    (void)reason;
    co_return false;
}

// Handed to the authenticator as its way to choose among items: it takes the first without asking
// the user, and an empty list gives no item.
QCoro::Task<std::optional<VaultItem>> firstOffered(std::vector<VaultItem> items) {
    if (items.empty())
        co_return std::nullopt;
    co_return items.front();
}

// Returns no value, so a rejected secret can reach the prompt queue only as an exception.
QCoro::Task<> checkLocalSecret(QPointer<AppState> state, QString secret) {
    if (!state)
        co_return;
    // The coroutine holds its own share of the keyring, so the ring lives until the check ends
    // even if the state lets go of it meanwhile.
    std::shared_ptr<Keyring> ring = state->keyringRef();
    auto verifying = ring->verifyPassword(std::move(secret));
    co_await verifying;
}

ChannelValue text(const QString& value) {
    return ChannelValue(value.toStdString());
}

// Bytes cross the channel as base64url text; CallArguments::bytes() reads the same form on the way
// in.
ChannelValue b64url(const Bytes& bytes) {
    return ChannelValue(toBase64Url(bytes));
}

// The arguments of a call: a missing map reads as empty.
struct CallArguments {
    // Borrowed, not owned: the call whose arguments it points into must outlive this object.
    const ChannelMap* map = nullptr;

    const ChannelValue* find(const char* key) const { return map ? map->find(std::string_view(key)) : nullptr; }
    QString text(const char* key) const {
        const ChannelValue* value = find(key);
        const auto* found = value ? std::get_if<std::string>(value) : nullptr;
        return found ? QString::fromStdString(*found) : QString();
    }
    // Keeps a missing value apart from an empty one: a "vaultId" of "" gives an empty string,
    // while no "vaultId" or a non-text one gives nothing. text() reads all of these as empty.
    std::optional<QString> optionalText(const char* key) const {
        const ChannelValue* value = find(key);
        const auto* found = value ? std::get_if<std::string>(value) : nullptr;
        return found ? std::optional<QString>(QString::fromStdString(*found)) : std::nullopt;
    }
    // Unpadded base64url; an empty, unreadable or non-text value reads as empty bytes.
    Bytes bytes(const char* key) const {
        const ChannelValue* value = find(key);
        const auto* found = value ? std::get_if<std::string>(value) : nullptr;
        if (!found || found->empty())
            return {};
        try {
            return fromB64url(*found);
        } catch (const std::exception&) {
            return {};
        }
    }
    // An element that cannot be read stays in the list as empty bytes: ["AQI", 5] gives the bytes
    // 01 02 and then an empty entry. The length matters because in WebAuthn an empty allow list
    // means no restriction, so a list of unreadable ids must not shrink to one.
    std::vector<Bytes> byteList(const char* key) const {
        std::vector<Bytes> out;
        const ChannelValue* value = find(key);
        if (const auto* list = value ? std::get_if<ChannelList>(value) : nullptr) {
            for (const ChannelValue& element : *list) {
                const auto* found = std::get_if<std::string>(&element);
                Bytes decoded;
                if (found && !found->empty()) {
                    try {
                        decoded = fromB64url(*found);
                    } catch (const std::exception&) {
                        decoded.clear();
                    }
                }
                out.push_back(std::move(decoded));
            }
        }
        return out;
    }
    bool flag(const char* key) const {
        const ChannelValue* value = find(key);
        const auto* found = value ? std::get_if<bool>(value) : nullptr;
        return found && *found;
    }
};

// An AutofillService from a map with "serviceType" and "service"; none for another type or an empty service.
std::optional<AutofillService> serviceOf(const CallArguments& arguments) {
    const QString type = arguments.text("serviceType");
    const QString value = arguments.text("service");
    if ((type != u"domain"_s && type != u"url"_s) || value.isEmpty())
        return std::nullopt;
    return AutofillService{type, value};
}

// This map is sent as a successful reply, so the caller tells a refusal from a result by its
// "error" key.
ChannelValue failureAnswer(const std::string& error, const QString& message) {
    return ChannelMap{{"error", ChannelValue(error)}, {"message", text(message)}};
}

} // namespace

PasskeyProvider::PasskeyProvider(AppState& state, ChannelMessenger& messenger, QString keyServiceSocket)
    : QObject(&state)
    , _state(state)
    , _keyServiceSocket(std::move(keyServiceSocket))
    , _signer(messenger)
    , _vault(state)
    , _authenticator(firstOffered, authenticatorName(), _signer, _vault, localUserVerification)
    , _autofillVault(state)
    , _autofill(_autofillVault, localUserVerification)
    , _channel(messenger, channelName)
    , _sync(state, PasskeyIdentitySync::forState(
                       state, [this](const std::vector<OsIdentity>& identities) { replaceIdentities(identities); },
                       [this] { clearIdentities(); })) {
    // of() finds the provider by this name, so the two have to match.
    setObjectName(QStringLiteral("passkeyProvider"));
    QPointer<AppState> app(&state);
    // The queue gets two callbacks: one tells whether the application is ready, the other checks
    // the local secret. Both hold a guarded pointer to the state.
    _prompts = new SecurityKeyPrompts(
        &state, [app] { return app && app->stage == AppStage::ready; },
        [app](QString secret) { return checkLocalSecret(app, std::move(secret)); }, this);
    // A call that arrives after the provider is gone finds a null pointer and does nothing. The
    // task of answer() is not awaited here, so no one would see an exception that left it.
    _channel.setMethodCallHandler(
        [self = QPointer<PasskeyProvider>(this)](const MethodCall& call, MethodResult result) {
            if (self)
                self->answer(call, std::move(result));
        });
    _sync.start();
    // The signal comes for changes of many kinds, so followKeySetting() has to be harmless when
    // repeated. The direct call after it covers a setting that is already on at start.
    connect(&state, &AppState::changed, this, [this] { followKeySetting(); });
    followKeySetting();
}

// The order matters. The device's callback holds a bare pointer to the key, so the device goes
// first; the key holds a reference to the prompt queue, so it goes before the queue is disposed.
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

// The constructor calls this while it is still initialising members, so it may rely on no member
// but _state.
QString PasskeyProvider::authenticatorName() const {
    return _state.device && !_state.device->name.isEmpty() ? _state.device->name : QStringLiteral("Zelvon");
}

// Call and result are taken by value because the coroutine outlives the handler that started it,
// and the arguments point into the call. After each co_await this function reads only its own
// locals.
QCoro::Task<> PasskeyProvider::answer(MethodCall call, MethodResult result) {
    const CallArguments arguments{std::get_if<ChannelMap>(&call.arguments)};
    const std::string& method = call.method;
    std::optional<ChannelValue> answered;
    std::optional<ChannelValue> refused;
    try {
        if (method == "create") {
            PasskeyCreateRequest request;
            request.rpId = arguments.text("rpId");
            request.rpName = arguments.text("rpName");
            request.userHandle = arguments.bytes("userHandle");
            request.userName = arguments.text("userName");
            request.userDisplayName = arguments.text("userDisplayName");
            request.clientDataHash = arguments.bytes("clientDataHash");
            request.excludeCredentials = arguments.byteList("excludeCredentials");
            // A whole number may be held in 32 or 64 bits, so both are accepted. The caller's
            // order is kept and other elements are skipped: [-7, "x", -257] gives -7 and -257.
            if (const ChannelValue* algorithms = arguments.find("algorithms")) {
                if (const auto* list = std::get_if<ChannelList>(algorithms)) {
                    for (const ChannelValue& algorithm : *list) {
                        if (const auto* small = std::get_if<std::int32_t>(&algorithm))
                            request.algorithms.push_back(*small);
                        else if (const auto* large = std::get_if<std::int64_t>(&algorithm))
                            request.algorithms.push_back(*large);
                    }
                }
            }
            request.vaultId = arguments.optionalText("vaultId");
            auto creating = _authenticator.create(std::move(request));
            const PasskeyCreateResult created = co_await creating;
            answered = ChannelMap{{"recordId", text(created.recordId)},
                                  {"credentialId", b64url(created.credentialId)},
                                  {"authenticatorData", b64url(created.authenticatorData)},
                                  {"attestationObject", b64url(created.attestationObject)}};
        } else if (method == "get") {
            PasskeyGetRequest request;
            request.rpId = arguments.text("rpId");
            request.clientDataHash = arguments.bytes("clientDataHash");
            request.allowCredentials = arguments.byteList("allowCredentials");
            request.recordId = arguments.optionalText("recordId");
            auto getting = _authenticator.get(std::move(request));
            const PasskeyGetResult got = co_await getting;
            answered = ChannelMap{{"recordId", text(got.recordId)},
                                  {"credentialId", b64url(got.credentialId)},
                                  {"authenticatorData", b64url(got.authenticatorData)},
                                  {"signature", b64url(got.signature)},
                                  {"userHandle", b64url(got.userHandle)}};
        } else if (method == "logins") {
            std::vector<AutofillService> services;
            if (const ChannelValue* listed = arguments.find("services")) {
                if (const auto* list = std::get_if<ChannelList>(listed)) {
                    for (const ChannelValue& element : *list) {
                        if (const auto* map = std::get_if<ChannelMap>(&element)) {
                            // A service of an unknown type or without a value is left out, and the
                            // others still count.
                            if (const auto service = serviceOf(CallArguments{map}))
                                services.push_back(*service);
                        }
                    }
                }
            }
            ChannelList logins;
            for (const AutofillChoice& choice : _autofill.choices(services, arguments.flag("codesOnly"))) {
                logins.push_back(ChannelMap{{"recordId", text(choice.recordId)},
                                            {"name", text(choice.name)},
                                            {"username", text(choice.username)},
                                            {"serviceType", text(choice.service.serviceType)},
                                            {"service", text(choice.service.service)},
                                            {"code", ChannelValue(choice.code)}});
            }
            answered = ChannelMap{{"logins", ChannelValue(std::move(logins))}};
        } else if (method == "password" || method == "oneTimeCode") {
            const QString recordId = arguments.text("recordId");
            // Unlike in "logins", a service that serviceOf() turns down is not dropped: its raw
            // type and value are passed on, and the autofill service decides about them.
            const AutofillService service = serviceOf(arguments).value_or(
                AutofillService{arguments.text("serviceType"), arguments.text("service")});
            if (method == "password") {
                auto filling = _autofill.password(recordId, service);
                const std::pair<QString, QString> filled = co_await filling;
                // The pair holds the password first and the user name second.
                answered = ChannelMap{{"user", text(filled.second)}, {"password", text(filled.first)}};
            } else {
                auto coding = _autofill.oneTimeCode(recordId, service);
                const QString code = co_await coding;
                answered = ChannelMap{{"code", text(code)}};
            }
        }
    } catch (const PasskeyError& failure) {
        // The foreseen refusals become an answer with a code and a message. Their handlers must
        // stand before the one for std::exception, which would otherwise catch those derived from
        // it.
        refused = failureAnswer(failure.error(), failure.message());
    } catch (const ApprovalRequired&) {
        refused = failureAnswer("approval_required",
                                u"This item needs approval. Ask for access in Zelvon, then try again."_s);
    } catch (const ApiException& failure) {
        refused = failureAnswer("not_allowed", failure.message());
    } catch (const std::exception& failure) {
        // Any other standard exception goes out as a channel error rather than an answer, and the
        // return keeps the result from being answered twice.
        result.error("error", std::string(failure.what()));
        co_return;
    }
    // A method name that matches no branch leaves both values empty and ends as not implemented.
    if (refused)
        result.success(*refused);
    else if (answered)
        result.success(*answered);
    else
        result.notImplemented();
}

// Called by the identity sync with the whole list, not with differences; an empty vector is sent
// as an empty list.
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

// The sentence ends up under the switch on the settings card. Several texts ask the user to turn
// the key on again because a failure is not retried until the setting has been off.
QString PasskeyProvider::keyProblem(const SecurityKeyFailure& failure) {
    switch (failure.kind) {
    case SecurityKeyFailure::notInstalled:
        return u"Zelvon's security-key service is not installed on this computer. Install the Zelvon package, which "
               u"brings it (zelvon-uhid.socket), then turn the key on again."_s;
    case SecurityKeyFailure::notRunning:
        return u"Zelvon's security-key service is not running. Start it with sudo systemctl enable --now "
               u"zelvon-uhid.socket, then turn the key on again."_s;
    case SecurityKeyFailure::refused:
        return u"Zelvon's security-key service refused this program. %1"_s.arg(failure.detail);
    case SecurityKeyFailure::failed:
        // The service's own sentences, written for the user.
        return failure.detail.isEmpty() ? u"The security key stopped. Turn it on again."_s : failure.detail;
    default:
        return u"The security key could not start: %1."_s.arg(failure.detail);
    }
}

// The device goes before the key because its callback points at the key; the queue is then cleared
// of questions that no longer have a key to answer. deviceStatus() cannot use this, as there the
// device is still running the call.
void PasskeyProvider::dropKey() {
    _device.reset();
    _key.reset();
    if (_prompts)
        _prompts->clear();
}

void PasskeyProvider::followKeySetting() {
    LinuxSecurityKeyState& keyState = _state.part<LinuxSecurityKeyState>();
    // Only being signed out stops an enabled key. It stays up in stages that are not ready, where
    // the prompt queue can ask for an unlock.
    const bool wanted = keyState.enabled() && _state.stage != AppStage::signedOut;
    if (!wanted) {
        // Switching the setting off or signing out forgets the failure, so the next time the key
        // is wanted the connection is tried again.
        _failed = false;
        if (_device)
            dropKey();
        keyState.reportStatus(false, std::nullopt);
        return;
    }
    // A running device is left alone, and after a failure nothing is retried; otherwise each
    // change of the state would start another attempt.
    if (_device || _failed)
        return;
    // The key is built before the device because the device needs a receiver for its reports. The
    // key in turn replies through _device, so a reply made before that member is set is dropped.
    auto key = std::make_unique<LinuxSecurityKey>(
        _vault, _signer, *_prompts, authenticatorName(), [this] { return _state.stage == AppStage::ready; },
        [this](const Bytes& report) {
            if (_device)
                _device->send(report);
        });
    // Moving the unique_ptr into _key later does not move the key itself, so this pointer stays
    // valid for the device's callback.
    LinuxSecurityKey* receiver = key.get();
    SecurityKeyFailure failure;
    std::unique_ptr<SecurityKeyDevice> device = SecurityKeyDevice::connectTo(
        [receiver](ByteView report) { receiver->receive(report); },
        [this](const std::optional<SecurityKeyFailure>& ended) { deviceStatus(ended); }, &failure, _keyServiceSocket);
    if (!device) {
        // Set before the status is reported: if the report leads to a change signal,
        // followKeySetting() must already see the failure or it would connect again. The local key
        // is destroyed on return.
        _failed = true;
        keyState.reportStatus(false, keyProblem(failure));
        return;
    }
    _key = std::move(key);
    _device = std::move(device);
    // Running once the service says the device exists.
    keyState.reportStatus(false, std::nullopt);
}

// Called without a failure once the device runs, and with one when it has ended.
void PasskeyProvider::deviceStatus(const std::optional<SecurityKeyFailure>& failure) {
    LinuxSecurityKeyState& keyState = _state.part<LinuxSecurityKeyState>();
    if (!failure) {
        keyState.reportStatus(true, std::nullopt);
        return;
    }
    // Called by the device itself: it goes once this call has returned.
    if (_device)
        _device.release()->deleteLater();
    _key.reset();
    if (_prompts)
        _prompts->clear();
    // Marks the failure before reporting it, for the same reason as in followKeySetting(): with
    // the device gone, a change signal would otherwise start a new connection.
    _failed = true;
    keyState.reportStatus(false, keyProblem(*failure));
}

// Only stores the start step; the provider is created when the boot services run it. Running it
// twice is harmless because of() finds the first provider. The state owns the new object, and the
// messenger is held by bare pointer, so it must still exist when the step runs.
void installPasskeyProvider(AppState& state, ChannelMessenger& messenger) {
    AppState* app = &state;
    ChannelMessenger* channels = &messenger;
    state.bootServices.startPasskeyProvider = [app, channels] {
        if (!PasskeyProvider::of(*app))
            new PasskeyProvider(*app, *channels);
    };
}

} // namespace zelvon
