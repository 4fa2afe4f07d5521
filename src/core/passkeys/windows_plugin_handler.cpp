/*
 * Connects the application and the Windows passkey plug-in over a method channel, in both
 * directions. Outgoing calls pass through invoke, which turns a missing handler or a reported
 * error into an empty answer. Incoming operations go from listen to WindowsPluginHandler::handle,
 * which checks the signature, runs a Ctap2Authenticator on the request and reshapes its CBOR
 * response into a channel map with a result code. While it runs, the authenticator asks its
 * questions through WindowsPluginUser, and a cancel reaches it through _pending, which holds at
 * most one request.
 */
#include "core/passkeys/windows_plugin_handler.h"

#include <QDebug>

#include "core/passkeys/cbor.h"
#include "core/passkeys/plugin_signature.h"

namespace zelvon {

namespace {

// A missing key and a value of another type both read as empty text, so a malformed map raises
// nothing here and the callers judge the empty value.
QString windowsText(const ChannelMap& map, std::string_view key) {
    const ChannelValue* value = map.find(key);
    const auto* text = value ? value->getIf<std::string>() : nullptr;
    return text ? QString::fromStdString(*text) : QString();
}

Bytes windowsBytes(const ChannelMap& map, std::string_view key) {
    const ChannelValue* value = map.find(key);
    const auto* bytes = value ? value->getIf<Bytes>() : nullptr;
    return bytes ? *bytes : Bytes();
}

// Anything but a real true counts as false, so a missing nativeSignatureOk is treated as a failed
// check.
bool windowsIsTrue(const ChannelMap& map, std::string_view key) {
    const ChannelValue* value = map.find(key);
    const auto* flag = value ? value->getIf<bool>() : nullptr;
    return flag && *flag;
}

ChannelMap windowsFailure(std::int32_t code) {
    return ChannelMap{{"hresult", code}};
}

std::string windowsUtf8(const QString& text) {
    return text.toStdString();
}

// The request with the command byte in front, or none when it is neither a bare map nor already a command.
std::optional<Bytes> windowsNormalise(const Bytes& request, std::uint8_t command) {
    if (request.empty())
        return std::nullopt;
    // The two forms cannot be confused: the command bytes are 0x01 and 0x02, while a CBOR map
    // starts at 0xA0 or above.
    if (request[0] == command)
        return request;
    // 0xA0 to 0xBF are the first bytes a CBOR map can have. For command 0x02 a request A3 ...
    // becomes 02 A3 ..., while one that starts with 0x01 is refused.
    if (request[0] >= 0xA0 && request[0] <= 0xBF) {
        Bytes out;
        out.reserve(request.size() + 1);
        out.push_back(command);
        out.insert(out.end(), request.begin(), request.end());
        return out;
    }
    return std::nullopt;
}

// A get-assertion that asks for no user presence: the operating system probing for credentials.
bool windowsSilentProbe(const Bytes& normalised) {
    try {
        // Decoding starts at offset 1 to step over the command byte, so the input must already be
        // normalised.
        const CborDecoded decoded = cborDecode(normalised, 1);
        if (!decoded.value.isMap())
            return false;
        // Key 5 holds the options in a CTAP2 get-assertion request.
        const CborValue* options = decoded.value.asMap().find(5);
        if (!options || !options->isMap())
            return false;
        const CborValue* up = options->asMap().find("up");
        // Only an explicit false marks a probe; without the option, user presence is required by
        // default.
        return up && up->isBool() && !up->asBool();
    } catch (const CborFormatError&) {
        // A request that does not decode is not a probe; it goes on to the authenticator, which
        // gives the answer.
        return false;
    }
}

std::int32_t windowsStatusCode(std::uint8_t status) {
    // Several statuses share one result, so the status cannot be recovered from the code;
    // decodeResponse sends the raw status beside it.
    switch (status) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x11:
    case 0x12:
    case 0x14:
        return hresult::invalidParameter;
    case 0x19:
        return hresult::exists;
    case 0x26:
    case 0x2B:
    case 0x2C:
        return hresult::notSupported;
    case 0x27:
    case 0x2D:
    case 0x30:
        return hresult::userCancelled;
    case 0x2E:
        return hresult::notFound;
    case 0x2F:
        return hresult::timeout;
    default:
        return hresult::fail;
    }
}

// The credential id inside attested authenticator data: 37 bytes of header, the 16-byte AAGUID, a 16-bit length.
Bytes windowsCredentialIdOf(const Bytes& authData) {
    // 37 + 16 + 2 = 55 bytes must be there before the length at offsets 53 and 54 can be read.
    if (authData.size() < 55)
        return {};
    // The length is big-endian: 00 20 means 32, so at least 87 bytes are needed. The public key
    // that follows the id is not part of the result.
    const std::size_t length = std::size_t(authData[53]) << 8 | authData[54];
    if (authData.size() < 55 + length)
        return {};
    return Bytes(authData.begin() + 55, authData.begin() + 55 + std::ptrdiff_t(length));
}

// The returned pointer refers into the decoded value and is valid only as long as that value
// lives.
const Bytes* windowsIdOf(const CborValue* value) {
    if (!value || !value->isMap())
        return nullptr;
    const CborValue* id = value->asMap().find("id");
    return id && id->isBytes() ? &id->asBytes() : nullptr;
}

QString windowsTextOf(const CborMap& map, const char* key) {
    const CborValue* value = map.find(key);
    return value && value->isText() ? QString::fromStdString(value->asText()) : QString();
}

} // namespace

WindowsPluginOperation WindowsPluginOperation::fromMap(const ChannelMap& map) {
    // Nothing is rejected here: missing fields become empty or false, and handle refuses them.
    WindowsPluginOperation operation;
    operation.transactionId = windowsText(map, "transactionId");
    operation.kind = windowsText(map, "kind");
    operation.request = windowsBytes(map, "request");
    operation.requestSignature = windowsBytes(map, "requestSignature");
    operation.signingKey = windowsBytes(map, "signingKey");
    operation.nativeSignatureOk = windowsIsTrue(map, "nativeSignatureOk");
    return operation;
}

MethodChannelWindowsPlugin::MethodChannelWindowsPlugin(ChannelMessenger& messenger)
    : _channel(messenger, channelName) {}

QCoro::Task<std::optional<ChannelValue>> MethodChannelWindowsPlugin::invoke(std::string method,
                                                                            ChannelValue arguments) {
    try {
        // The method name is a by-value parameter, so it lives in the coroutine frame and can
        // still be logged after the suspension.
        auto calling = _channel.call(method, std::move(arguments));
        ChannelValue answer = co_await calling;
        co_return std::optional<ChannelValue>(std::move(answer));
    } catch (const MissingChannelHandler&) {
        // A missing handler just means that no plug-in is there, so it is not logged, unlike a
        // call that the plug-in reports as failed.
        co_return std::nullopt;
    } catch (const ChannelMethodError& failure) {
        qDebug().noquote() << QStringLiteral("Passkey plug-in: %1 failed (%2).")
                                  .arg(QString::fromStdString(method), QString::fromStdString(failure.error().code));
        co_return std::nullopt;
    }
}

QCoro::Task<WindowsPasskeyStatus> MethodChannelWindowsPlugin::status() {
    auto asking = invoke("status");
    const std::optional<ChannelValue> answer = co_await asking;
    WindowsPasskeyStatus status;
    const auto* map = answer ? answer->getIf<ChannelMap>() : nullptr;
    // An answer that is not a map leaves every flag at its false default.
    if (map) {
        status.apiAvailable = windowsIsTrue(*map, "apiAvailable");
        status.packaged = windowsIsTrue(*map, "packaged");
        status.registered = windowsIsTrue(*map, "registered");
        status.enabled = windowsIsTrue(*map, "enabled");
    }
    co_return status;
}

QCoro::Task<bool> MethodChannelWindowsPlugin::registerAuthenticator(Bytes authenticatorInfo) {
    auto asking = invoke("register", ChannelMap{{"name", "Zelvon"},
                                                {"pluginRpId", pluginRpId},
                                                {"authenticatorInfo", std::move(authenticatorInfo)}});
    const std::optional<ChannelValue> answer = co_await asking;
    const bool* flag = answer ? answer->getIf<bool>() : nullptr;
    // No answer and an answer that is not a bool both count as not registered.
    co_return flag&&* flag;
}

QCoro::Task<bool> MethodChannelWindowsPlugin::unregisterAuthenticator() {
    auto asking = invoke("unregister");
    const std::optional<ChannelValue> answer = co_await asking;
    const bool* flag = answer ? answer->getIf<bool>() : nullptr;
    co_return flag&&* flag;
}

QCoro::Task<> MethodChannelWindowsPlugin::replaceCredentials(std::vector<WindowsPluginCredential> credentials) {
    ChannelList list;
    // Ids travel as raw bytes and names as UTF-8. An empty vector still sends a call with an empty
    // list, which replaces whatever was listed before.
    for (const WindowsPluginCredential& credential : credentials) {
        list.push_back(ChannelMap{{"credentialId", credential.credentialId},
                                  {"rpId", windowsUtf8(credential.rpId)},
                                  {"rpName", windowsUtf8(credential.rpName)},
                                  {"userId", credential.userId},
                                  {"userName", windowsUtf8(credential.userName)},
                                  {"userDisplayName", windowsUtf8(credential.userDisplayName)}});
    }
    auto asking = invoke("replaceCredentials", ChannelMap{{"credentials", std::move(list)}});
    co_await asking;
}

QCoro::Task<> MethodChannelWindowsPlugin::clearCredentials() {
    auto asking = invoke("clearCredentials");
    co_await asking;
}

QCoro::Task<> MethodChannelWindowsPlugin::setLockStatus(bool unlocked) {
    auto asking = invoke("setLockStatus", ChannelMap{{"unlocked", unlocked}});
    co_await asking;
}

QCoro::Task<WindowsUvResult> MethodChannelWindowsPlugin::verifyUser(QString hint, QString transactionId,
                                                                    QString userName) {
    auto asking = invoke("verifyUser", ChannelMap{{"transactionId", windowsUtf8(transactionId)},
                                                  {"userName", windowsUtf8(userName)},
                                                  {"hint", windowsUtf8(hint)}});
    const std::optional<ChannelValue> answer = co_await asking;
    const auto* map = answer ? answer->getIf<ChannelMap>() : nullptr;
    // No usable answer gives unavailable, which makes WindowsPluginUser::confirm fall back to the
    // question in the application window.
    if (!map)
        co_return WindowsUvResult{};
    WindowsUvResult result;
    const QString outcome = windowsText(*map, "outcome");
    // An unknown or missing outcome text is read as cancelled, not unavailable, so it refuses the
    // request and does not open the fallback.
    result.outcome = outcome == QLatin1String("verified")      ? WindowsUvOutcome::verified
                     : outcome == QLatin1String("unavailable") ? WindowsUvOutcome::unavailable
                                                               : WindowsUvOutcome::cancelled;
    // Values that are not bytes leave the optional empty; confirm then passes empty bytes on, and
    // checkPluginSignature refuses them.
    if (const ChannelValue* signature = map->find(std::string_view("signature")); signature && signature->is<Bytes>())
        result.signature = *signature->getIf<Bytes>();
    if (const ChannelValue* key = map->find(std::string_view("key")); key && key->is<Bytes>())
        result.key = *key->getIf<Bytes>();
    result.nativeSignatureOk = windowsIsTrue(*map, "nativeSignatureOk");
    co_return result;
}

QCoro::Task<> MethodChannelWindowsPlugin::bringToFront() {
    auto asking = invoke("bringToFront");
    co_await asking;
}

QCoro::Task<> MethodChannelWindowsPlugin::openSettings() {
    auto asking = invoke("openSettings");
    co_await asking;
}

namespace {

QCoro::Task<> windowsAnswerOperation(WindowsPluginHandler* handler, WindowsPluginOperation operation,
                                     MethodResult result) {
    // Nobody awaits this coroutine, so a failure has to become an error reply here; otherwise the
    // caller would wait for an answer that does not come. Its parameters are values because they
    // must outlive the channel callback that started it.
    try {
        auto handling = handler->handle(std::move(operation));
        const ChannelMap reply = co_await handling;
        result.success(reply);
    } catch (const std::exception& failure) {
        result.error("error", std::string(failure.what()));
    }
}

} // namespace

void MethodChannelWindowsPlugin::listen(WindowsPluginHandler& handler) {
    // The callback keeps a bare pointer, so the handler must outlive the registration on the
    // channel.
    WindowsPluginHandler* target = &handler;
    _channel.setMethodCallHandler([target](const MethodCall& call, MethodResult result) {
        const auto* arguments = call.arguments.getIf<ChannelMap>();
        // Arguments that are not a map act as an empty one: an operation then fails for its
        // missing transaction id, and a cancel finds nothing and answers false.
        const ChannelMap map = arguments ? *arguments : ChannelMap();
        if (call.method == "operation") {
            // The task is deliberately not awaited: the callback returns at the first suspension,
            // so a later "cancel" can arrive while the operation is still waiting for the user.
            windowsAnswerOperation(target, WindowsPluginOperation::fromMap(map), std::move(result));
        } else if (call.method == "cancel") {
            result.success(target->cancel(windowsText(map, "transactionId")));
        } else {
            result.notImplemented();
        }
    });
}

WindowsPluginHandler::WindowsPluginHandler(QString name, WindowsPluginClient& plugin, SecurityKeyPrompts& prompts,
                                           std::function<bool()> vaultReady, PasskeySigner& signer, PasskeyVault& vault,
                                           Clock& clock)
    : _name(std::move(name))
    , _plugin(plugin)
    , _prompts(prompts)
    , _vaultReady(std::move(vaultReady))
    , _signer(signer)
    , _vault(vault)
    , _clock(clock) {}

QCoro::Task<ChannelMap> WindowsPluginHandler::handle(WindowsPluginOperation operation) {
    // The id is the key in _pending and is also passed to the user verification, so an operation
    // without one could not be cancelled.
    if (operation.transactionId.isEmpty())
        co_return windowsFailure(hresult::invalidParameter);
    // The signature covers the request exactly as received, so it is checked before a command byte
    // may be put in front and before any of the CBOR is decoded.
    const PluginSignatureProblem problem =
        checkPluginSignature(operation.signingKey, operation.requestSignature, operation.request);
    // Both verdicts must be good: the one reported by the native side and the one computed here.
    if (!operation.nativeSignatureOk || problem != PluginSignatureProblem::none) {
        qDebug().noquote() << QStringLiteral("Passkey plug-in: request signature refused (native %1, here %2).")
                                  .arg(operation.nativeSignatureOk ? u"ok" : u"failed",
                                       QLatin1String(pluginSignatureProblemName(problem)));
        co_return windowsFailure(hresult::badSignature);
    }
    std::uint8_t command = 0;
    if (operation.kind == QLatin1String("makeCredential"))
        command = 0x01;
    else if (operation.kind == QLatin1String("getAssertion"))
        command = 0x02;
    else
        co_return windowsFailure(hresult::invalidParameter);
    std::optional<Bytes> normalised = windowsNormalise(operation.request, command);
    if (!normalised)
        co_return windowsFailure(hresult::invalidParameter);
    // Probes are turned away before the busy test and before any prompt, so one that arrives
    // during another operation gets notSupported and the user sees nothing.
    if (command == 0x02 && windowsSilentProbe(*normalised))
        co_return windowsFailure(hresult::notSupported);
    // There is no suspension between this test and the insertion below, so two operations on the
    // same thread cannot both pass it.
    if (!_pending.empty())
        co_return windowsFailure(hresult::busy);

    const QString transactionId = operation.transactionId;
    auto context = std::make_shared<CtapRequestContext>();
    _pending[transactionId] = context;
    // The user object is given the request as it arrived, not the normalised copy, because confirm
    // checks the verification signature against those bytes.
    WindowsPluginUser user(_prompts, _plugin, transactionId, operation.request);
    Ctap2Authenticator authenticator(_vault, _signer, user, _name, _vaultReady, requestLimit, _clock);
    Bytes response;
    std::exception_ptr failure;
    // The exception is held back so that the entry is erased on both paths; a leftover entry would
    // make every later operation answer busy.
    try {
        auto running = authenticator.cbor(std::move(*normalised), context);
        response = co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    _pending.erase(transactionId);
    if (failure)
        std::rethrow_exception(failure);
    co_return decodeResponse(command, response);
}

bool WindowsPluginHandler::cancel(const QString& transactionId) {
    const auto found = _pending.find(transactionId);
    if (found == _pending.end())
        return false;
    // This only signals the context. The entry stays until handle resumes and erases it, so a new
    // operation can still find the handler busy for a moment.
    found->second->cancel();
    return true;
}

ChannelMap WindowsPluginHandler::decodeResponse(std::uint8_t command, ByteView response) {
    if (response.empty())
        return windowsFailure(hresult::fail);
    // The first byte is the CTAP status. Only after 0 is the rest decoded, from offset 1.
    const std::uint8_t status = response[0];
    if (status != 0)
        return ChannelMap{{"hresult", windowsStatusCode(status)}, {"status", std::int32_t(status)}};
    CborValue decoded;
    try {
        decoded = cborDecode(response, 1).value;
    } catch (const CborFormatError&) {
        return windowsFailure(hresult::fail);
    }
    if (!decoded.isMap())
        return windowsFailure(hresult::fail);
    const CborMap& map = decoded.asMap();
    if (command == 0x01) {
        const CborValue* format = map.find(1);
        const CborValue* authData = map.find(2);
        // Any format other than "none" is refused, since the reply carries no attestation
        // statement.
        if (!format || !format->isText() || format->asText() != "none" || !authData || !authData->isBytes())
            return windowsFailure(hresult::fail);
        return ChannelMap{{"hresult", hresult::ok},
                          {"status", std::int32_t(0)},
                          {"format", "none"},
                          {"authenticatorData", authData->asBytes()},
                          {"credentialId", windowsCredentialIdOf(authData->asBytes())}};
    }
    // In a get-assertion response the keys are 1 for the credential, 2 for the authenticator data,
    // 3 for the signature and 4 for the user.
    const Bytes* credentialId = windowsIdOf(map.find(1));
    const CborValue* authData = map.find(2);
    const CborValue* signature = map.find(3);
    const CborValue* user = map.find(4);
    const Bytes* userId = windowsIdOf(user);
    // The user id is required while the two names may be missing and become empty text. A non-null
    // userId also proves that user is a map, which the asMap calls below rely on.
    if (!credentialId || !authData || !authData->isBytes() || !signature || !signature->isBytes() ||
        signature->asBytes().empty() || !userId)
        return windowsFailure(hresult::fail);
    return ChannelMap{{"hresult", hresult::ok},
                      {"status", std::int32_t(0)},
                      {"credentialId", *credentialId},
                      {"authenticatorData", authData->asBytes()},
                      {"signature", signature->asBytes()},
                      {"userId", *userId},
                      {"userName", windowsUtf8(windowsTextOf(user->asMap(), "name"))},
                      {"userDisplayName", windowsUtf8(windowsTextOf(user->asMap(), "displayName"))}};
}

QCoro::Task<bool> WindowsPluginUser::unlock(SecurityKeyAsk ask, Signal stopped) {
    // The window is raised and awaited first because the question appears inside it. choose,
    // inform and the fallback in confirm keep the same order.
    auto raising = _plugin.bringToFront();
    co_await raising;
    auto asking = _prompts.unlock(std::move(ask), std::move(stopped));
    const bool unlocked = co_await asking;
    co_return unlocked;
}

QCoro::Task<std::optional<VaultItem>> WindowsPluginUser::choose(SecurityKeyAsk ask, std::vector<VaultItem> items,
                                                                Signal stopped) {
    auto raising = _plugin.bringToFront();
    co_await raising;
    auto asking = _prompts.choose(std::move(ask), std::move(items), std::move(stopped));
    std::optional<VaultItem> chosen = co_await asking;
    co_return chosen;
}

QCoro::Task<> WindowsPluginUser::inform(SecurityKeyAsk ask, QString message, Signal stopped) {
    auto raising = _plugin.bringToFront();
    co_await raising;
    auto asking = _prompts.inform(std::move(ask), std::move(message), std::move(stopped));
    co_await asking;
}

QCoro::Task<bool> WindowsPluginUser::confirm(SecurityKeyAsk ask, Signal stopped, bool verifiedJustNow) {
    // The user has just been verified, so no second check is made.
    if (verifiedJustNow)
        co_return true;
    QString hint;
    // The hint is the text for the system's verification; a select request is worded without a
    // site.
    switch (ask.kind) {
    case SecurityKeyAskKind::register_:
        hint = QStringLiteral("Save a passkey for %1 in Zelvon").arg(ask.rpId);
        break;
    case SecurityKeyAskKind::signIn:
        hint = QStringLiteral("Sign in to %1 with Zelvon").arg(ask.rpId);
        break;
    case SecurityKeyAskKind::select:
        hint = QStringLiteral("Use Zelvon");
        break;
    }
    // ask is read here and moved only in the fallback below, so the order must stay.
    auto verifying = _plugin.verifyUser(hint, _transactionId, ask.account());
    const WindowsUvResult result = co_await verifying;
    if (result.outcome == WindowsUvOutcome::unavailable) {
        auto raising = _plugin.bringToFront();
        co_await raising;
        // Passing false makes the prompt ask for the PIN or local password, so the fallback still
        // verifies the user and does not merely take a click.
        auto asking = _prompts.confirm(std::move(ask), std::move(stopped), false);
        const bool confirmed = co_await asking;
        co_return confirmed;
    }
    if (result.outcome == WindowsUvOutcome::cancelled)
        co_return false;
    // A missing key or signature becomes empty bytes, which give emptyKey or emptySignature and
    // therefore a refusal.
    const Bytes key = result.key.value_or(Bytes());
    const Bytes signature = result.signature.value_or(Bytes());
    // The signature must cover this very request, so one made over other bytes gives false even
    // when the outcome says verified. As in handle, the native verdict and the one computed here
    // must both be good.
    co_return result.nativeSignatureOk&& checkPluginSignature(key, signature, _request) == PluginSignatureProblem::none;
}

} // namespace zelvon
