/*
 * Carries messages between this side's handlers and the other side's port. An incoming message
 * becomes an OwedReply and a queued _dispatch; an outgoing one becomes a PendingCall whose address
 * travels as the reply context and is looked up when the answer returns. Handlers and answers run
 * later from the event loop, not inside the port call that caused them. The bookkeeping takes no
 * locks and so depends on everything happening on one thread.
 */
#include "platform/channel_messenger.h"

#include <set>

#include <QLoggingCategory>
#include <QMetaObject>

namespace zelvon {

Q_LOGGING_CATEGORY(channelLog, "zelvon.channels")

namespace detail {

// An answer this side owes to the other side.
struct OwedReply {
    ZelvonReplyFn fn = nullptr;
    void* context = nullptr;
    std::string channel;
    // Also set without an answer when the other side detaches, which stops the destructor from
    // calling into it.
    bool done = false;

    void answer(ByteView bytes) {
        if (done)
            return;
        // Set before the call, so that anything reached from fn that tries to answer again finds
        // the answer already given.
        done = true;
        fn(context, bytes.empty() ? nullptr : bytes.data(), bytes.size());
    }

    // Runs when the last copy of the reply is gone, for instance after a handler threw or forgot
    // to answer, and so keeps the promise that every message gets an answer.
    ~OwedReply() {
        if (!done) {
            qCWarning(channelLog, "A message on %s was dropped without an answer; answering not implemented",
                      channel.c_str());
            answer({});
        }
    }
};

// A message this side sent and whose answer it waits for.
struct PendingCall {
    ChannelMessenger* owner = nullptr;
    ChannelMessenger::ReplyHandler onReply;
};

// The calls of this binary that still wait for an answer. An answer for a call that is not here (answered
// already, or its messenger is gone) is ignored instead of followed.
std::set<PendingCall*>& liveCalls() {
    // Shared by the messengers of this binary. Keys are compared as addresses, so an outdated one
    // can be looked up without being read.
    static std::set<PendingCall*> calls;
    return calls;
}

} // namespace detail

void ChannelReply::send(ByteView answer) {
    if (!_owed)
        return;
    if (_owed->done) {
        qCWarning(channelLog, "A message on %s was answered twice; the second answer is dropped",
                  _owed->channel.c_str());
        return;
    }
    _owed->answer(answer);
}

// A reply without an owed answer counts as answered, and so does one whose other side has
// detached.
bool ChannelReply::answered() const {
    return !_owed || _owed->done;
}

ChannelMessenger::ChannelMessenger(QObject* parent)
    : QObject(parent) {
    _port.endpoint = this;
    _port.send = &ChannelMessenger::_receive;
    _port.detach = &ChannelMessenger::_peerDetached;
}

ChannelMessenger::~ChannelMessenger() {
    // The order matters: owed answers go out while the other side can still take them, and only
    // then is it told to detach.
    for (const auto& weak : _owed)
        if (auto owed = weak.lock())
            owed->answer({});
    _owed.clear();
    if (_peer)
        _peer->detach(_peer->endpoint);
    _peer.reset();
    // Makes late answers find nothing. The reply handlers of these calls are dropped without being
    // run.
    for (const auto& [key, call] : _pending)
        detail::liveCalls().erase(key);
}

void ChannelMessenger::setMessageHandler(const std::string& channel, MessageHandler handler) {
    if (handler)
        _handlers[channel] = std::move(handler);
    else
        _handlers.erase(channel);
}

bool ChannelMessenger::hasMessageHandler(const std::string& channel) const {
    return _handlers.contains(channel);
}

void ChannelMessenger::connectPeer(const ZelvonChannelPort& peer) {
    _peer = peer;
}

void ChannelMessenger::send(const std::string& channel, Bytes message, ReplyHandler onReply) {
    if (!_peer) {
        // Without a peer the caller still gets the not-implemented answer, and still after send
        // has returned.
        _answerLater(std::move(onReply), {});
        return;
    }
    auto call = std::make_unique<detail::PendingCall>();
    call->owner = this;
    call->onReply = std::move(onReply);
    detail::PendingCall* key = call.get();
    // Registered before the message is handed over, so the key is known by the time the other side
    // has it. The raw key is taken first because the move empties the owning pointer.
    _pending.emplace(key, std::move(call));
    detail::liveCalls().insert(key);
    _peer->send(_peer->endpoint, channel.c_str(), message.empty() ? nullptr : message.data(), message.size(),
                &ChannelMessenger::_receiveAnswer, key);
}

void ChannelMessenger::_answerLater(ReplyHandler handler, Bytes answer) {
    if (!handler)
        return;
    // With this object as the context, Qt discards the queued call if the messenger is destroyed
    // first. The answer is owned by the lambda, since the sender's bytes are gone by then.
    QMetaObject::invokeMethod(
        this, [handler = std::move(handler), answer = std::move(answer)] { handler(answer); }, Qt::QueuedConnection);
}

void ChannelMessenger::_receive(void* endpoint, const char* channel, const std::uint8_t* data, std::size_t size,
                                ZelvonReplyFn reply, void* replyContext) {
    auto* self = static_cast<ChannelMessenger*>(endpoint);
    auto owed = std::make_shared<detail::OwedReply>();
    owed->fn = reply;
    owed->context = replyContext;
    owed->channel = channel ? channel : "";
    // Forget answers that are already given, so the list holds only what is still owed.
    std::erase_if(self->_owed, [](const std::weak_ptr<detail::OwedReply>& w) {
        auto o = w.lock();
        return !o || o->done;
    });
    // Held weakly, so this list does not keep the answer alive and the OwedReply destructor can
    // still notice a dropped message.
    self->_owed.push_back(owed);
    Bytes message = size ? Bytes(data, data + size) : Bytes();
    QMetaObject::invokeMethod(
        self,
        [self, channel = owed->channel, message = std::move(message), reply = ChannelReply(owed)] {
            self->_dispatch(channel, message, reply);
        },
        Qt::QueuedConnection);
}

void ChannelMessenger::_dispatch(const std::string& channel, const Bytes& message, ChannelReply reply) {
    const auto it = _handlers.find(channel);
    if (it == _handlers.end()) {
        reply.notImplemented();
        return;
    }
    // Copied: the handler may replace or remove itself while it runs.
    const MessageHandler handler = it->second;
    // An exception must not travel into Qt's event loop. If the handler had not answered, the
    // not-implemented answer follows once the last copy of the reply is gone.
    try {
        handler(message, reply);
    } catch (const std::exception& e) {
        qCWarning(channelLog, "The handler of %s failed: %s", channel.c_str(), e.what());
    }
}

void ChannelMessenger::_receiveAnswer(void* replyContext, const std::uint8_t* data, std::size_t size) {
    auto* key = static_cast<detail::PendingCall*>(replyContext);
    // The erase is also the test: a second answer removes nothing and returns before key is
    // dereferenced.
    if (detail::liveCalls().erase(key) == 0)
        return;
    ChannelMessenger* self = key->owner;
    const auto it = self->_pending.find(key);
    if (it == self->_pending.end())
        return;
    std::unique_ptr<detail::PendingCall> call = std::move(it->second);
    self->_pending.erase(it);
    self->_answerLater(std::move(call->onReply), size ? Bytes(data, data + size) : Bytes());
}

void ChannelMessenger::_peerDetached(void* endpoint) {
    auto* self = static_cast<ChannelMessenger*>(endpoint);
    // Cleared first, so that later sends are answered locally instead of reaching the departed
    // side.
    self->_peer.reset();
    // The other side's answer functions are gone with it: what is still owed to it can no longer be sent.
    for (const auto& weak : self->_owed)
        if (auto owed = weak.lock())
            owed->done = true;
    self->_owed.clear();
    // Moved out so the map is already empty while the calls are settled; each one gets the
    // not-implemented answer through the event loop.
    auto pending = std::move(self->_pending);
    self->_pending.clear();
    for (auto& [key, call] : pending) {
        detail::liveCalls().erase(key);
        self->_answerLater(std::move(call->onReply), {});
    }
}

} // namespace zelvon
