// Method channels: named calls with arguments over the messenger, encoded with the standard method codec.
// Both sides use the same class: one side installs a handler for a channel, the other calls its methods.
//
// A handler gets the call and a MethodResult. It answers once, at once or later (keep the MethodResult, a
// copyable handle, until the answer is known), with a result, an error, or "not implemented" for a method
// it does not know. A MethodResult dropped without an answer answers "not implemented"; a handler that
// throws answers the error "error" with the failure's text.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QPointer>

#include "platform/channel_codec.h"
#include "platform/channel_messenger.h"

namespace zelvon {

// The answer handle of one call.
class MethodResult {
public:
    MethodResult() = default;
    explicit MethodResult(ChannelReply reply)
        : _reply(std::move(reply)) {}

    void success(const ChannelValue& result = {});
    void error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
               const ChannelValue& details = {});
    void notImplemented();
    bool answered() const { return _reply.answered(); }

private:
    ChannelReply _reply;
};

// The other side has no handler for the channel, or its handler does not know the method.
class MissingChannelHandler : public std::exception {
public:
    MissingChannelHandler(const std::string& channel, const std::string& method);
    const char* what() const noexcept override { return _what.c_str(); }

private:
    std::string _what;
};

// The other side answered the call with an error.
class ChannelMethodError : public std::exception {
public:
    explicit ChannelMethodError(MethodError error);
    const MethodError& error() const { return _error; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    MethodError _error;
    std::string _what;
};

class MethodChannel {
public:
    using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;
    using ResponseHandler = std::function<void(const MethodResponse& response)>;

    // The messenger must outlive the channel object.
    MethodChannel(ChannelMessenger& messenger, std::string name);
    // Removes the handler this object installed.
    ~MethodChannel();
    MethodChannel(const MethodChannel&) = delete;
    MethodChannel& operator=(const MethodChannel&) = delete;

    const std::string& name() const { return _name; }

    // Installs the handler of this channel on this side (an empty handler removes it). A call that cannot be
    // read is answered with the error "malformed_call".
    void setMethodCallHandler(MethodCallHandler handler);

    // Calls a method on the other side. onResponse (if any) runs later with the answer; an answer that cannot
    // be read arrives as the error "malformed_answer".
    void invokeMethod(const std::string& method, const ChannelValue& arguments = {}, ResponseHandler onResponse = {});

    // Calls a method on the other side and answers its result. Throws MissingChannelHandler for the "not
    // implemented" answer, ChannelMethodError for an error answer, ChannelCodecError for an answer that
    // cannot be read.
    QCoro::Task<ChannelValue> call(std::string method, ChannelValue arguments = {});

private:
    void _send(const std::string& method, const ChannelValue& arguments, ChannelMessenger::ReplyHandler onAnswer);

    QPointer<ChannelMessenger> _messenger;
    std::string _name;
    bool _ownsHandler = false;
};

} // namespace zelvon
