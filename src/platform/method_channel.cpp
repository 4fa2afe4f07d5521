/*
 * Carries typed method calls over a messenger that knows only bytes. For incoming calls,
 * setMethodCallHandler wraps the handler in a message callback that decodes, runs it and turns
 * exceptions into error answers. For outgoing calls, invokeMethod hands the decoded answer to a
 * callback, while call suspends a coroutine until the answer comes and throws unless it is a
 * success. Both send through _send.
 */
#include "platform/method_channel.h"

#include <coroutine>

#include <QLoggingCategory>

namespace zelvon {

Q_LOGGING_CATEGORY(methodChannelLog, "zelvon.channels")

void MethodResult::success(const ChannelValue& result) {
    _reply.send(StandardMethodCodec::encodeSuccessEnvelope(result));
}

void MethodResult::error(const std::string& code, const std::optional<std::string>& message,
                         const ChannelValue& details) {
    _reply.send(StandardMethodCodec::encodeErrorEnvelope(MethodError{code, message, details}));
}

void MethodResult::notImplemented() {
    _reply.notImplemented();
}

MissingChannelHandler::MissingChannelHandler(const std::string& channel, const std::string& method)
    : _what("Nothing answers the method " + method + " on the channel " + channel + ".") {}

// The text joins code and message, so "error" with "disk full" reads "error: disk full"; without a
// message it is the code alone.
ChannelMethodError::ChannelMethodError(MethodError error)
    : _error(std::move(error))
    , _what(_error.message ? _error.code + ": " + *_error.message : _error.code) {}

MethodChannel::MethodChannel(ChannelMessenger& messenger, std::string name)
    : _messenger(&messenger)
    , _name(std::move(name)) {}

// Only a channel that installed a handler removes it. Otherwise destroying an object used just for
// sending would remove the handler another object set under the same name.
MethodChannel::~MethodChannel() {
    if (_ownsHandler && _messenger)
        _messenger->setMessageHandler(_name, {});
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
    if (!_messenger)
        return;
    _ownsHandler = static_cast<bool>(handler);
    if (!handler) {
        _messenger->setMessageHandler(_name, {});
        return;
    }
    // Captures copies of the name and handler instead of this object, so running it touches no
    // member of the channel.
    _messenger->setMessageHandler(_name, [name = _name, handler = std::move(handler)](const Bytes& message,
                                                                                      ChannelReply reply) {
        MethodResult result(reply);
        MethodCall call;
        try {
            call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const ChannelCodecError& e) {
            qCWarning(methodChannelLog, "A call on %s could not be read: %s", name.c_str(), e.what());
            result.error("malformed_call", e.message());
            return;
        }
        try {
            handler(call, result);
        } catch (const std::exception& e) {
            qCWarning(methodChannelLog, "The method %s on %s failed: %s", call.method.c_str(), name.c_str(), e.what());
            // A handler may answer first and throw afterwards; the answer already given then
            // stands.
            if (!result.answered())
                result.error("error", std::string(e.what()));
        }
    });
}

void MethodChannel::_send(const std::string& method, const ChannelValue& arguments,
                          ChannelMessenger::ReplyHandler onAnswer) {
    Bytes message = StandardMethodCodec::encodeMethodCall(MethodCall{method, arguments});
    if (!_messenger) {
        // The messenger is gone: nobody can answer, and nobody is left to deliver that later either.
        return;
    }
    _messenger->send(_name, std::move(message), std::move(onAnswer));
}

void MethodChannel::invokeMethod(const std::string& method, const ChannelValue& arguments, ResponseHandler onResponse) {
    // An empty reply handler is passed on, so the answer is not even decoded.
    if (!onResponse) {
        _send(method, arguments, {});
        return;
    }
    // Holds only the callback, so this channel may be destroyed before the answer arrives.
    _send(method, arguments, [onResponse = std::move(onResponse)](const Bytes& answer) {
        MethodResponse response;
        try {
            response = StandardMethodCodec::decodeEnvelope(answer);
        } catch (const ChannelCodecError& e) {
            // An unreadable answer still reaches the callback, as an error with its own code,
            // instead of throwing into the event loop.
            response = MethodResponse::failure(MethodError{"malformed_answer", e.message(), {}});
        }
        onResponse(response);
    });
}

namespace {

// Suspends a coroutine until the answer of one call arrives.
class AnswerAwaiter {
public:
    // The start function is kept until suspension, because only then is there a handle to resume.
    AnswerAwaiter(std::function<void(ChannelMessenger::ReplyHandler)> start)
        : _start(std::move(start)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        // The messenger never answers inside send(), so the handle is resumed only after this returns.
        _start([this, handle](const Bytes& answer) {
            // The answer is stored before resuming, since await_resume reads it. Resuming can
            // destroy this awaiter, so nothing may touch its members afterwards.
            _answer = answer;
            handle.resume();
        });
    }
    Bytes await_resume() { return std::move(_answer); }

private:
    std::function<void(ChannelMessenger::ReplyHandler)> _start;
    Bytes _answer;
};

} // namespace

// Takes its parameters by value so that they live in the coroutine's frame; references could
// dangle once the caller goes on.
QCoro::Task<ChannelValue> MethodChannel::call(std::string method, ChannelValue arguments) {
    // Copied before suspending, so the exception below can name the channel without reading this
    // object after the wait.
    const std::string channel = _name;
    const Bytes answer = co_await AnswerAwaiter([this, &method, &arguments](ChannelMessenger::ReplyHandler onAnswer) {
        _send(method, arguments, std::move(onAnswer));
    });
    // Unlike invokeMethod, a decoding failure is not turned into a response: the codec's exception
    // goes to whoever awaits the task.
    MethodResponse response = StandardMethodCodec::decodeEnvelope(answer);
    if (response.isNotImplemented())
        throw MissingChannelHandler(channel, method);
    if (response.isError())
        throw ChannelMethodError(response.error());
    co_return response.result();
}

} // namespace zelvon
