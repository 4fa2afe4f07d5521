// The in-process messenger: one per side (runner, application module). Each side registers handlers by
// channel name ("zelvon/quick_access", "zelvon/secure_clipboard", ...) and sends messages to the channels
// of the other side. The two messengers meet only through their C ports (channel_abi.h): bytes in, bytes
// back, so neither side holds the other's objects.
//
// Everything runs on the thread that owns the messenger (the UI thread). Delivery is always asynchronous:
// a message reaches the other side's handler from the event loop, and an answer reaches the sender's
// callback from the event loop, never inside send().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "base/bytes.h"
#include "platform/channel_abi.h"

namespace zelvon {

namespace detail {
struct OwedReply;
struct PendingCall;
} // namespace detail

// The way back to the sender of one message. Copies share one answer: the first send() answers, later
// ones are ignored. When the last copy goes without an answer, the sender gets "not implemented", so a
// forgotten answer never leaves the sender waiting.
class ChannelReply {
public:
    ChannelReply() = default;

    // Answers with these bytes; empty bytes are the "not implemented" answer.
    void send(ByteView answer);
    void notImplemented() { send({}); }
    // True once answered (or when the sender has gone and no answer is possible any more).
    bool answered() const;

private:
    friend class ChannelMessenger;
    explicit ChannelReply(std::shared_ptr<detail::OwedReply> owed)
        : _owed(std::move(owed)) {}
    std::shared_ptr<detail::OwedReply> _owed;
};

class ChannelMessenger : public QObject {
    Q_OBJECT
public:
    // A message for a channel of this side, and the way to answer it.
    using MessageHandler = std::function<void(const Bytes& message, ChannelReply reply)>;
    // The answer of the other side; empty means "not implemented" (no handler, or the other side is gone).
    using ReplyHandler = std::function<void(const Bytes& answer)>;

    explicit ChannelMessenger(QObject* parent = nullptr);
    // Answers every message still owed with "not implemented" and detaches from the other side. Callbacks of
    // messages still waiting for an answer are dropped without a call.
    ~ChannelMessenger() override;

    ChannelMessenger(const ChannelMessenger&) = delete;
    ChannelMessenger& operator=(const ChannelMessenger&) = delete;

    // Installs (or, with an empty handler, removes) the handler of a channel of this side.
    void setMessageHandler(const std::string& channel, MessageHandler handler);
    bool hasMessageHandler(const std::string& channel) const;

    // Sends a message to a channel of the other side. onReply runs once, later, with the answer.
    void send(const std::string& channel, Bytes message, ReplyHandler onReply = {});

    // This side's port, for the other side to call.
    const ZelvonChannelPort& port() const { return _port; }
    // The other side's port; messages sent before this answer "not implemented".
    void connectPeer(const ZelvonChannelPort& peer);
    bool hasPeer() const { return _peer.has_value(); }

private:
    static void _receive(void* endpoint, const char* channel, const std::uint8_t* data, std::size_t size,
                         ZelvonReplyFn reply, void* replyContext);
    static void _receiveAnswer(void* replyContext, const std::uint8_t* data, std::size_t size);
    static void _peerDetached(void* endpoint);

    void _dispatch(const std::string& channel, const Bytes& message, ChannelReply reply);
    void _answerLater(ReplyHandler handler, Bytes answer);

    ZelvonChannelPort _port{};
    std::optional<ZelvonChannelPort> _peer;
    std::map<std::string, MessageHandler> _handlers;
    std::map<detail::PendingCall*, std::unique_ptr<detail::PendingCall>> _pending;
    std::vector<std::weak_ptr<detail::OwedReply>> _owed;
};

} // namespace zelvon
