/*
 * Carries passkey operations from PluginAuthenticator to the application over a method channel and
 * brings the replies back. runOperation checks the request's signature, waits until the
 * application has made its first call, records the operation as pending, posts it to the UI thread
 * and blocks until a reply, the time limit or the host's destruction. It must therefore run on
 * another thread than the UI thread. PasskeyPluginHost serves the application's calls and moves
 * user verification to a separate thread. Both sides meet in PasskeyPluginShared, whose mutex
 * guards the pending operations and posting to the host.
 */
#include "runner/passkey_plugin.h"

#include <cstdio>
#include <limits>
#include <thread>

#include <QMetaObject>
#include <QString>

#include "base/cng_key_blob.h"
#include "platform/cng_signature.h"

namespace zelvon {

namespace {

// The input is read as UTF-8, which is what QString::fromStdString expects.
std::u16string pluginUtf16(const std::string& text) {
    return QString::fromStdString(text).toStdU16String();
}

// A missing key and a value of another type both give an empty string, so callers need to test
// only for emptiness.
std::string pluginText(const ChannelMap& map, std::string_view key) {
    const ChannelValue* value = map.find(key);
    const auto* text = value ? value->getIf<std::string>() : nullptr;
    return text ? *text : std::string();
}

// Follows the same rule as pluginText: missing or of another type reads as empty.
Bytes pluginBytes(const ChannelMap& map, std::string_view key) {
    const ChannelValue* value = map.find(key);
    const auto* bytes = value ? value->getIf<Bytes>() : nullptr;
    return bytes ? *bytes : Bytes();
}

// Failure codes have the top bit set and so are negative; positive values count as success here,
// not just zero.
bool pluginSucceeded(std::int32_t hresult) {
    return hresult >= 0;
}

// The HRESULT of a reply: the low 32 bits of the integer as a signed value, so that a failure code sent as a
// positive 64-bit number still reads as the failure it is.
std::optional<std::int32_t> pluginReplyCode(const ChannelMap& reply) {
    const ChannelValue* value = reply.find(std::string_view("hresult"));
    if (!value)
        return std::nullopt;
    const std::optional<std::int64_t> number = value->integer();
    if (!number)
        return std::nullopt;
    // For example, 2147942405 (0x80070005) becomes -2147024891, and the same code sent as a
    // negative number gives the same result. A reply without an integer has already returned
    // nullopt, so it can't be mistaken for the success code 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*number)));
}

} // namespace

// The first three groups are stored with their lowest byte first and are printed reversed; the
// last eight bytes keep their order. Bytes 00 to 0F in sequence give
// {03020100-0504-0706-0809-0A0B0C0D0E0F}. This text is the key of the pending map and the
// transactionId the application sees, so both sides must use the same form.
std::string pluginGuidText(const PluginGuid& g) {
    // 32 hex digits, four hyphens, two braces and the terminating null make 39.
    char text[39];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

bool PasskeyPluginPlatform::verifySignature(ByteView keyBlob, ByteView data, ByteView signature) {
    // The key blob must be long enough for its four-byte magic, and the data length must fit in 32
    // bits.
    if (keyBlob.size() < 4 || signature.empty() || data.size() > std::numeric_limits<std::uint32_t>::max())
        return false;
    const std::optional<CngSha256Digest> digest = cngSha256(data);
    if (!digest)
        return false;
    // The magic at the start of the blob tells the key type; only an RSA key is verified with PSS
    // parameters, any other is passed without padding information.
    const bool rsa = cngBlobMagic(keyBlob) == kCngRsaPublicMagic;
    return cngVerifySignature(keyBlob, *digest, signature, rsa ? std::optional(CngPssSha256{32}) : std::nullopt);
}

void PluginEvent::set() {
    {
        // The flag changes under the lock so that a waiter can't miss it between testing the flag
        // and going to sleep. Nothing resets it, so a wait that starts later returns at once.
        std::lock_guard lock(_mutex);
        _set = true;
    }
    _changed.notify_all();
}

bool PluginEvent::isSet() const {
    std::lock_guard lock(_mutex);
    return _set;
}

bool PluginEvent::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    // The predicate absorbs spurious wake-ups; the result is false only if the event is still
    // unset when the limit has passed.
    return _changed.wait_for(lock, limit, [this] { return _set; });
}

bool PasskeyPluginShared::postToUiThread(std::function<void()> task) {
    // The lock is held across the post so that the host's destructor can't clear the window
    // between the test and the call.
    std::lock_guard lock(mutex);
    if (!messageWindow)
        return false;
    // Queued even when called from the UI thread, so the task doesn't run under this lock. True
    // means only that the task was queued: Qt drops it if the host is destroyed first.
    return QMetaObject::invokeMethod(messageWindow.data(), std::move(task), Qt::QueuedConnection);
}

PluginAuthenticator::PluginAuthenticator(std::shared_ptr<PasskeyPluginShared> shared,
                                         std::chrono::milliseconds readyLimit, std::chrono::milliseconds replyLimit)
    : _shared(std::move(shared))
    , _readyLimit(readyLimit)
    , _replyLimit(replyLimit) {}

// The kind text travels to the application in the message and later selects the encoder in
// encodeResponse.
std::int32_t PluginAuthenticator::makeCredential(const PluginOperationRequest* request, PluginBytesResult* response) {
    return runOperation("makeCredential", request, response);
}

std::int32_t PluginAuthenticator::getAssertion(const PluginOperationRequest* request, PluginBytesResult* response) {
    return runOperation("getAssertion", request, response);
}

// Can block for the ready limit and then the reply limit. The response is emptied first and filled
// only on success, so a caller never finds old bytes beside a failure code.
std::int32_t PluginAuthenticator::runOperation(const char* kind, const PluginOperationRequest* request,
                                               PluginBytesResult* response) {
    if (!response)
        return hresult::pointer;
    *response = PluginBytesResult{};
    if (!request || request->encodedRequest.empty())
        return hresult::invalidArg;
    if (request->requestType != 1)
        return hresult::notSupported;

    // Shared ownership, because a reply may come after this call has timed out and still needs an
    // operation to write to.
    auto operation = std::make_shared<PluginOperation>();
    operation->transactionGuid = request->transactionId;
    operation->transactionId = pluginGuidText(request->transactionId);
    operation->requestWindow = request->window;
    operation->request = request->encodedRequest;
    const Bytes signature = request->requestSignature;

    Bytes key;
    // No key function and a failing one both leave the key empty, which the next test refuses.
    if (const std::optional<PluginBytesResult> fetched = _shared->platform->operationSigningPublicKey();
        fetched && pluginSucceeded(fetched->hresult))
        key = fetched->bytes;
    // Checked before waiting and before taking the pending slot, so a refused request neither
    // holds up the caller nor makes another one busy.
    if (key.empty() || signature.empty() || !_shared->platform->verifySignature(key, operation->request, signature)) {
        std::fputs("Zelvon passkey plug-in: request signature refused\n", stderr);
        return hresult::badSignature;
    }
    // The event is set by the first method call the application makes to the host.
    if (!_shared->ready.waitFor(_readyLimit))
        return hresult::timeout;
    {
        std::lock_guard lock(_shared->mutex);
        // One operation at a time. Test and insertion share the lock, otherwise two callers could
        // both find the map empty.
        if (!_shared->pending.empty())
            return hresult::busy;
        _shared->pending[operation->transactionId] = operation;
    }

    // Stays the answer when posting fails, that is, when there is no host to post to.
    std::int32_t answer = hresult::fail;
    // nativeSignatureOk can be a constant because a request that failed the check has already
    // returned.
    const ChannelMap message{{"transactionId", operation->transactionId},
                             {"kind", kind},
                             {"request", operation->request},
                             {"requestSignature", signature},
                             {"signingKey", key},
                             {"nativeSignatureOk", true}};
    std::shared_ptr<PasskeyPluginShared> shared = _shared;
    // The task captures shared pointers and a copy of the message, not this object, since it may
    // run after the authenticator has returned from the call.
    const bool posted = _shared->postToUiThread([shared, operation, message] {
        if (!shared->channel) {
            // Set before done, because the waiting thread looks at it only after the event has
            // woken it.
            operation->aborted = true;
            operation->done.set();
            return;
        }
        shared->channel->invokeMethod("operation", message, [operation](const MethodResponse& response) {
            // An error reply leaves the operation's reply empty; it then has no hresult and ends
            // as a general failure.
            if (response.isSuccess()) {
                if (const auto* map = response.result().getIf<ChannelMap>())
                    operation->reply = *map;
            }
            // Comes after the reply is stored and on error replies too, or the caller would sit
            // out the whole limit.
            operation->done.set();
        });
    });
    if (posted) {
        if (!operation->done.waitFor(_replyLimit)) {
            // Tells the application to drop the operation, as nobody is waiting for its reply any
            // more.
            postCancel(operation->transactionId);
            answer = hresult::timeout;
        } else if (operation->aborted) {
            answer = hresult::userCancelled;
        } else {
            // Zero goes on to encoding and a negative code is returned as it is. A positive code,
            // say 1, becomes a failure: callers would read it as success although no response was
            // encoded.
            const std::optional<std::int32_t> code = pluginReplyCode(operation->reply);
            if (!code)
                answer = hresult::fail;
            else if (*code != 0)
                answer = *code < 0 ? *code : hresult::fail;
            else
                answer = encodeResponse(kind, operation->reply, response);
        }
    }
    std::lock_guard lock(_shared->mutex);
    // Every path after the insertion passes here; an entry left behind would make each later
    // operation answer busy.
    _shared->pending.erase(operation->transactionId);
    return answer;
}

// Turns the application's reply into the platform's encoded form. The response is written only in
// the last step, once the encoded bytes are known to be present.
std::int32_t PluginAuthenticator::encodeResponse(const std::string& kind, const ChannelMap& reply,
                                                 PluginBytesResult* response) {
    const ChannelValue* authData = reply.find(std::string_view("authenticatorData"));
    // Both kinds of operation need the authenticator data.
    if (!authData || !authData->is<Bytes>() || authData->getIf<Bytes>()->empty())
        return hresult::fail;
    std::optional<PluginBytesResult> encoded;
    if (kind == "makeCredential") {
        encoded = _shared->platform->encodeMakeCredentialResponse(*authData->getIf<Bytes>());
    } else {
        PluginAssertion assertion;
        assertion.authenticatorData = *authData->getIf<Bytes>();
        assertion.credentialId = pluginBytes(reply, "credentialId");
        assertion.signature = pluginBytes(reply, "signature");
        assertion.userId = pluginBytes(reply, "userId");
        // These three are required for an assertion, while the two names below are optional and
        // are left unassigned when empty.
        if (assertion.credentialId.empty() || assertion.signature.empty() || assertion.userId.empty())
            return hresult::fail;
        const std::string userName = pluginText(reply, "userName");
        const std::string displayName = pluginText(reply, "userDisplayName");
        if (!userName.empty())
            assertion.userName = pluginUtf16(userName);
        if (!displayName.empty())
            assertion.userDisplayName = pluginUtf16(displayName);
        encoded = _shared->platform->encodeGetAssertionResponse(assertion);
        wipe(assertion.signature);
    }
    // Three outcomes are told apart: no result at all means not implemented, a failing code is
    // passed on unchanged, and success without bytes counts as a failure.
    if (!encoded)
        return hresult::notImplemented;
    if (!pluginSucceeded(encoded->hresult))
        return encoded->hresult;
    if (encoded->bytes.empty())
        return hresult::fail;
    *response = std::move(*encoded);
    return hresult::ok;
}

// Does not wait for an answer and does not wake the waiting operation; that one ends through its
// own reply or its time limit. If the host is gone, nothing is sent.
void PluginAuthenticator::postCancel(const std::string& transactionId) {
    std::shared_ptr<PasskeyPluginShared> shared = _shared;
    shared->postToUiThread([shared, transactionId] {
        if (shared->channel)
            shared->channel->invokeMethod("cancel", ChannelMap{{"transactionId", transactionId}});
    });
}

std::int32_t PluginAuthenticator::cancelOperation(const PluginCancelRequest* request) {
    if (!request)
        return hresult::invalidArg;
    // A cancel ends the user's request as surely as a refusal would: it is taken only with the operating
    // system's signature, like every operation.
    Bytes key;
    if (const std::optional<PluginBytesResult> fetched = _shared->platform->operationSigningPublicKey();
        fetched && pluginSucceeded(fetched->hresult))
        key = fetched->bytes;
    // The signature covers the raw bytes of the transaction id in stored order, not the text form
    // used as the map key.
    const Bytes signed_(request->transactionId.begin(), request->transactionId.end());
    if (key.empty() || request->requestSignature.empty() ||
        !_shared->platform->verifySignature(key, signed_, request->requestSignature)) {
        std::fputs("Zelvon passkey plug-in: cancel signature refused\n", stderr);
        return hresult::badSignature;
    }
    const std::string transactionId = pluginGuidText(request->transactionId);
    bool found = false;
    {
        std::lock_guard lock(_shared->mutex);
        // An operation that has already finished or timed out is no longer in the map, so
        // cancelling it answers notFound.
        found = _shared->pending.contains(transactionId);
    }
    if (!found)
        return hresult::notFound;
    postCancel(transactionId);
    // Success means the cancel was accepted for delivery, not that the operation has ended.
    return hresult::ok;
}

// Reports what the application last sent with setLockStatus; it neither asks the application nor
// waits for it to be ready.
std::int32_t PluginAuthenticator::getLockStatus(int* status) {
    if (!status)
        return hresult::pointer;
    *status = _shared->unlocked ? 1 : 0;
    return hresult::ok;
}

PasskeyPluginHost::PasskeyPluginHost(ChannelMessenger& messenger, PasskeyPluginPlatform& platform)
    : _channel(messenger, channelName)
    , _platform(platform)
    , _shared(std::make_shared<PasskeyPluginShared>()) {
    // The host is its own target for posted tasks, so they run on the thread it lives in.
    _shared->messageWindow = this;
    _shared->channel = &_channel;
    _shared->platform = &platform;
    std::weak_ptr<PasskeyPluginShared> weak = _shared;
    // Installed after the shared state is filled in, because the handler uses that state from its
    // first step.
    _channel.setMethodCallHandler([this, weak](const MethodCall& call, MethodResult result) {
        if (weak.expired()) {
            result.notImplemented();
            return;
        }
        handleMethodCall(call, std::move(result));
    });
}

PasskeyPluginHost::~PasskeyPluginHost() {
    // Taking the lock waits for any post in progress; later ones find no window and fail.
    std::lock_guard lock(_shared->mutex);
    _shared->messageWindow = nullptr;
    _shared->channel = nullptr;
    for (auto& [id, operation] : _shared->pending) {
        // Wakes each waiting runOperation, which then answers userCancelled. The entries stay in
        // the map, since runOperation removes its own once this lock is free.
        operation->aborted = true;
        operation->done.set();
    }
}

void PasskeyPluginHost::handleMethodCall(const MethodCall& call, MethodResult result) {
    // Any call will do, even one with an unknown method, as it shows that the application's end of
    // the channel is running.
    _shared->ready.set();
    const auto* given = call.arguments.getIf<ChannelMap>();
    // Arguments that are absent or not a map become an empty map, so the handlers treat them as
    // missing values.
    const ChannelMap arguments = given ? *given : ChannelMap();
    const std::string& method = call.method;
    if (method == "status") {
        result.success(status());
    } else if (method == "register") {
        result.success(addAuthenticator(arguments));
    } else if (method == "unregister") {
        const std::optional<std::int32_t> removed = _platform.removeAuthenticator();
        // A platform without the function and a failed removal both answer false.
        result.success(removed && pluginSucceeded(*removed));
    } else if (method == "clearCredentials") {
        const std::optional<std::int32_t> cleared = _platform.removeAllCredentials();
        result.success(cleared && pluginSucceeded(*cleared));
    } else if (method == "replaceCredentials") {
        result.success(replaceCredentials(arguments));
    } else if (method == "setLockStatus") {
        const ChannelValue* unlocked = arguments.find(std::string_view("unlocked"));
        // A missing value or one that isn't a boolean counts as locked.
        _shared->unlocked = unlocked && unlocked->is<bool>() && *unlocked->getIf<bool>();
        result.success();
    } else if (method == "verifyUser") {
        // The result moves along because the answer comes later, once the verification thread has
        // finished.
        startUserVerification(arguments, std::move(result));
    } else if (method == "bringToFront") {
        _platform.bringToFront();
        result.success();
    } else if (method == "openSettings") {
        _platform.openSettings();
        result.success();
    } else {
        result.notImplemented();
    }
}

ChannelValue PasskeyPluginHost::status() {
    int state = 0;
    // No result means the API is absent and makes all but the packaged flag false. A failing code
    // still reports the API as available, but not registered; enabled needs a successful read and
    // state 1.
    const std::optional<std::int32_t> read = _platform.authenticatorState(state);
    const bool registered = read && pluginSucceeded(*read);
    return ChannelMap{{"apiAvailable", read.has_value()},
                      {"packaged", _platform.packaged()},
                      {"registered", registered},
                      {"enabled", registered && state == 1}};
}

bool PasskeyPluginHost::addAuthenticator(const ChannelMap& arguments) {
    const std::u16string name = pluginUtf16(pluginText(arguments, "name"));
    const std::u16string rpId = pluginUtf16(pluginText(arguments, "pluginRpId"));
    const Bytes info = pluginBytes(arguments, "authenticatorInfo");
    // The name and the authenticator information are required; an empty relying-party id is passed
    // on as no value.
    if (name.empty() || info.empty())
        return false;
    const std::optional<std::int32_t> added =
        _platform.addAuthenticator(name, rpId.empty() ? std::nullopt : std::optional(rpId), info);
    // An authenticator that already exists counts as added, so registering again is harmless to
    // the caller.
    return added && (pluginSucceeded(*added) || *added == hresult::exists);
}

bool PasskeyPluginHost::replaceCredentials(const ChannelMap& arguments) {
    // The new list is built in full before anything is removed from the platform.
    std::vector<PluginCredentialDetails> used;
    const ChannelValue* list = arguments.find(std::string_view("credentials"));
    const auto* items = list ? list->getIf<ChannelList>() : nullptr;
    if (items) {
        for (const ChannelValue& item : *items) {
            const auto* map = item.getIf<ChannelMap>();
            if (!map)
                continue;
            PluginCredentialDetails details;
            details.credentialId = pluginBytes(*map, "credentialId");
            details.userId = pluginBytes(*map, "userId");
            details.rpId = pluginUtf16(pluginText(*map, "rpId"));
            // An entry lacking one of its identifiers is skipped without failing the rest.
            if (details.credentialId.empty() || details.userId.empty() || details.rpId.empty())
                continue;
            details.rpName = pluginUtf16(pluginText(*map, "rpName"));
            // The relying-party name falls back to its id, so this field is never empty in an
            // entry that is kept.
            if (details.rpName.empty())
                details.rpName = details.rpId;
            details.userName = pluginUtf16(pluginText(*map, "userName"));
            details.userDisplayName = pluginUtf16(pluginText(*map, "userDisplayName"));
            used.push_back(std::move(details));
        }
    }
    // Without the function that adds them, nothing is removed either.
    if (!_platform.canAddCredentials())
        return false;
    _platform.removeAllCredentials();
    // With no usable entry, clearing the old ones was the whole job, and that answers true.
    if (used.empty())
        return true;
    const std::optional<std::int32_t> added = _platform.addCredentials(used);
    return added && pluginSucceeded(*added);
}

// Asks the platform to verify the user for a pending operation. That call can take as long as the
// user does, so it runs on its own thread and the UI thread stays free.
void PasskeyPluginHost::startUserVerification(const ChannelMap& arguments, MethodResult result) {
    const std::string transactionId = pluginText(arguments, "transactionId");
    std::shared_ptr<PluginOperation> operation;
    {
        std::lock_guard lock(_shared->mutex);
        // The shared pointer copied under the lock keeps the operation alive even if runOperation
        // times out and erases it meanwhile. An unknown or finished transaction is answered as
        // cancelled.
        const auto found = _shared->pending.find(transactionId);
        if (found != _shared->pending.end())
            operation = found->second;
    }
    if (!operation) {
        result.success(ChannelMap{{"outcome", "cancelled"}});
        return;
    }
    const std::string userName = pluginText(arguments, "userName");
    const std::string hint = pluginText(arguments, "hint");
    const std::optional<std::u16string> name = userName.empty() ? std::nullopt : std::optional(pluginUtf16(userName));
    const std::optional<std::u16string> prompt = hint.empty() ? std::nullopt : std::optional(pluginUtf16(hint));
    // The prompt belongs to the application's main window when that is in front, otherwise to the
    // window that came with the request.
    const std::uintptr_t owner = _platform.mainWindowInFront() ? _platform.mainWindow() : operation->requestWindow;
    std::shared_ptr<PasskeyPluginShared> shared = _shared;
    // The detached thread keeps only this pointer, so the platform object has to outlive it.
    PasskeyPluginPlatform* platform = &_platform;
    std::thread([shared, operation, platform, owner, name, prompt, result]() mutable {
        // Remains the outcome when the platform has no such function, fails with a code other than
        // the two cancel codes, or succeeds without a signature.
        std::string outcome = "unavailable";
        Bytes signature;
        Bytes key;
        bool nativeOk = false;
        const std::optional<PluginBytesResult> verified =
            platform->performUserVerification(owner, operation->transactionGuid, name, prompt);
        if (verified) {
            if (verified->hresult == hresult::userCancelled || verified->hresult == hresult::cancelled) {
                outcome = "cancelled";
            } else if (pluginSucceeded(verified->hresult) && !verified->bytes.empty()) {
                signature = verified->bytes;
                if (const std::optional<PluginBytesResult> fetched = platform->userVerificationPublicKey();
                    fetched && pluginSucceeded(fetched->hresult))
                    key = fetched->bytes;
                outcome = "verified";
                // The signature is checked against the same encoded request that runOperation
                // verified. If the key can't be fetched, the outcome is still verified but this
                // flag stays false, and the application receives both.
                nativeOk = !key.empty() && platform->verifySignature(key, operation->request, signature);
            }
        }
        const ChannelMap answer{
            {"outcome", outcome}, {"signature", signature}, {"key", key}, {"nativeSignatureOk", nativeOk}};
        // The channel result is answered on the UI thread, not here; when the host is gone, the
        // post fails and no answer is sent.
        shared->postToUiThread([result, answer]() mutable { result.success(answer); });
    }).detach();
}

} // namespace zelvon
