/*
 * Reassembles 64-byte reports into messages, runs the CBOR ones through the handler and splits the
 * answers into reports again. receive() sorts each report: continuation packets extend the message
 * under way, INIT opens or resets a channel, CANCEL reaches the running request, and a complete
 * message goes to dispatch(). One State holds the channel table, a single slot for an arriving
 * message and a single slot for a running request, shared by all channels. Timers and the runCbor
 * coroutine hold that State weakly, so they may outlive the server. There are no locks: calls,
 * timer callbacks and resumed coroutines must run on one thread.
 */
#include "core/passkeys/ctaphid.h"

#include <algorithm>
#include <exception>
#include <map>

#include "crypto/sodium.h"

namespace zelvon {

using namespace ctaphid;

namespace {

// An initial packet spends 7 bytes on channel (4), command (1) and length (2), leaving 57; a
// continuation packet spends 5 on channel and sequence, leaving 59.
constexpr std::size_t initData = packetSize - 7;
constexpr std::size_t continuationData = packetSize - 5;
// CTAPHID protocol version 2; device version 1.0.0; capabilities WINK and CBOR, no MSG (NMSG).
constexpr std::uint8_t protocolVersion = 2;
constexpr std::uint8_t capabilities = 0x01 | 0x04 | 0x08;

// Big-endian, so 12 34 56 78 reads as 0x12345678. The packet must hold at least 4 bytes, which the
// padding in receive() ensures.
std::uint32_t readChannel(const Bytes& packet) {
    return (std::uint32_t(packet[0]) << 24) | (std::uint32_t(packet[1]) << 16) | (std::uint32_t(packet[2]) << 8) |
           std::uint32_t(packet[3]);
}

void writeChannel(Bytes& out, std::uint32_t channel) {
    out.push_back(std::uint8_t(channel >> 24));
    out.push_back(std::uint8_t(channel >> 16));
    out.push_back(std::uint8_t(channel >> 8));
    out.push_back(std::uint8_t(channel));
}

} // namespace

// Shared by State::running and the coroutine that waits for the answer, so it stays valid after
// the server has let go of it.
struct CtapHidRunning {
    std::uint32_t channel = 0;
    std::shared_ptr<CtapHidExchange> exchange;
    TimerHandle keepalive;
    // The channel was reset or the server stopped: the answer is not sent.
    bool abandoned = false;
};

// A message whose continuation packets are still arriving.
struct CtapHidIncoming {
    std::uint32_t channel = 0;
    std::uint8_t command = 0;
    // The total announced by the initial packet, at most maxMessage; the message is complete when
    // data reaches it.
    std::size_t length = 0;
    Bytes data;
    std::uint8_t nextSequence = 0;
    TimerHandle timer;
};

struct CtapHidServer::State {
    State(Send send, Cbor handler, Clock& clock, ChannelIds ids)
        : send(std::move(send))
        , handler(std::move(handler))
        , clock(clock)
        , ids(std::move(ids)) {}

    Send send;
    Cbor handler;
    Clock& clock;
    ChannelIds ids;
    // Each open channel with the count of its last use: the smallest is the one idle the longest.
    std::map<std::uint32_t, std::uint64_t> channels;
    std::uint64_t uses = 0;
    // At most one of incoming and running is set: a message starts only when both are empty, and
    // incoming is cleared before dispatch() can start a request.
    std::optional<CtapHidIncoming> incoming;
    std::shared_ptr<CtapHidRunning> running;

    // Splits data over zero-padded packets: 100 bytes go out as 57 in the initial packet and 43 in
    // continuation 0. Data must not exceed maxMessage, as its 128 continuations use up sequences 0
    // to 127; a sequence of 128 would have the high bit that marks an initial packet.
    void sendMessage(std::uint32_t channel, std::uint8_t command, const Bytes& data) {
        Bytes packet;
        packet.reserve(packetSize);
        writeChannel(packet, channel);
        packet.push_back(command);
        packet.push_back(std::uint8_t(data.size() >> 8));
        packet.push_back(std::uint8_t(data.size()));
        std::size_t offset = std::min(data.size(), initData);
        packet.insert(packet.end(), data.begin(), data.begin() + std::ptrdiff_t(offset));
        packet.resize(packetSize, 0);
        send(packet);
        for (std::uint8_t sequence = 0; offset < data.size(); ++sequence) {
            const std::size_t take = std::min(data.size() - offset, continuationData);
            packet.clear();
            writeChannel(packet, channel);
            packet.push_back(sequence);
            packet.insert(packet.end(), data.begin() + std::ptrdiff_t(offset),
                          data.begin() + std::ptrdiff_t(offset + take));
            packet.resize(packetSize, 0);
            send(packet);
            offset += take;
        }
    }

    void sendError(std::uint32_t channel, std::uint8_t code) { sendMessage(channel, error, Bytes{code}); }

    bool busy(std::uint32_t channel) const {
        return (incoming && incoming->channel == channel) || (running && running->channel == channel);
    }

    // The counter only grows, so no two channels share a count. An id that is not open is ignored.
    void touch(std::uint32_t channel) {
        if (const auto found = channels.find(channel); found != channels.end())
            found->second = ++uses;
    }

    // A new channel with a fresh id. When the table is full, the channel idle the longest makes room; one that
    // receives a message or runs a request is never taken.
    std::uint32_t openChannel() {
        // With counts 5, 2 and 9 the channel at 2 goes, unless it is busy. As only one channel can
        // be busy at a time, a full table has an idle one to give up.
        if (channels.size() >= maxChannels) {
            auto oldest = channels.end();
            for (auto it = channels.begin(); it != channels.end(); ++it)
                if (!busy(it->first) && (oldest == channels.end() || it->second < oldest->second))
                    oldest = it;
            if (oldest != channels.end())
                channels.erase(oldest);
        }
        std::uint32_t id = ids();
        while (id == 0 || id == broadcastChannel || channels.contains(id))
            id = ids();
        channels.emplace(id, ++uses);
        return id;
    }

    // Drops what the channel has under way: a message being received, a running request (cancelled, unanswered).
    void resetChannel(std::uint32_t channel) {
        if (incoming && incoming->channel == channel)
            incoming.reset();
        if (running && running->channel == channel)
            abandonRunning();
    }

    // Requires a running request. The slot is emptied and the run marked abandoned before cancel
    // is called, because cancel may resume the coroutine at once; runCbor then finds the mark and
    // sends nothing. The local pointer keeps the run alive meanwhile.
    void abandonRunning() {
        std::shared_ptr<CtapHidRunning> run = std::move(running);
        running.reset();
        run->abandoned = true;
        run->keepalive.cancel();
        if (run->exchange->cancel)
            run->exchange->cancel();
    }

    void handleInit(std::uint32_t channel, const Bytes& nonce) {
        if (nonce.size() != 8) {
            sendError(channel, errInvalidLength);
            return;
        }
        // The nonce comes first in the answer, so that a program can recognise its own among the
        // answers on the broadcast channel. The new or confirmed channel id follows, then five
        // fixed bytes: 17 in all.
        Bytes answer = nonce;
        if (channel == broadcastChannel) {
            writeChannel(answer, openChannel());
        } else {
            resetChannel(channel);
            touch(channel);
            writeChannel(answer, channel);
        }
        answer.insert(answer.end(), {protocolVersion, 1, 0, 0, capabilities});
        sendMessage(channel, init, answer);
    }

    void dispatch(std::uint32_t channel, std::uint8_t command, Bytes data, const std::shared_ptr<State>& self);
    void armKeepalive(const std::shared_ptr<CtapHidRunning>& run, const std::shared_ptr<State>& self);
    void armMessageTimer(const std::shared_ptr<State>& self);
};

namespace {

// Everything is taken by value because the coroutine outlives the call that started it; holding
// handler here also keeps the callable alive if State goes away while it waits.
QCoro::Task<> runCbor(std::weak_ptr<CtapHidServer::State> weak, std::shared_ptr<CtapHidRunning> run,
                      CtapHidServer::Cbor handler, Bytes request) {
    std::optional<Bytes> answer;
    try {
        auto running = handler(std::move(request), run->exchange);
        answer = co_await running;
    } catch (const std::exception&) {
        // A failed handler leaves no answer, which is sent as errOther below.
        answer.reset();
    }
    const std::shared_ptr<CtapHidServer::State> state = weak.lock();
    if (!state || run->abandoned)
        co_return;
    // The slot is freed and the keep-alive stopped before sending, so the server can take the next
    // request once the host has the answer, and no keep-alive follows it.
    if (state->running == run)
        state->running.reset();
    run->keepalive.cancel();
    if (answer)
        state->sendMessage(run->channel, cbor, *answer);
    else
        state->sendError(run->channel, errOther);
}

} // namespace

void CtapHidServer::State::armKeepalive(const std::shared_ptr<CtapHidRunning>& run,
                                        const std::shared_ptr<State>& self) {
    const std::weak_ptr<State> weakState = self;
    const std::weak_ptr<CtapHidRunning> weakRun = run;
    // Fires once and arms itself again, so a request answered within 100 ms sends no keep-alive.
    // The status is read at each firing and so follows a change from processing to waiting for the
    // user. Weak pointers keep the timer from prolonging the life of the run that owns it.
    run->keepalive = clock.schedule(keepaliveInterval, [weakState, weakRun] {
        const auto state = weakState.lock();
        const auto current = weakRun.lock();
        if (!state || !current || current->abandoned || state->running != current)
            return;
        const std::uint8_t status = current->exchange->keepaliveStatus ? current->exchange->keepaliveStatus() : 1;
        state->sendMessage(current->channel, keepalive, Bytes{status});
        state->armKeepalive(current, state);
    });
}

void CtapHidServer::State::armMessageTimer(const std::shared_ptr<State>& self) {
    const std::weak_ptr<State> weakState = self;
    // Armed again after each packet that leaves the message incomplete, so the 500 ms count from
    // the latest packet, not for the whole message. The callback does not check which message it
    // was armed for: it relies on a replaced or destroyed handle no longer firing.
    incoming->timer = clock.schedule(messageTimeout, [weakState] {
        const auto state = weakState.lock();
        if (!state || !state->incoming)
            return;
        const std::uint32_t channel = state->incoming->channel;
        state->incoming.reset();
        state->sendError(channel, errMessageTimeout);
    });
}

void CtapHidServer::State::dispatch(std::uint32_t channel, std::uint8_t command, Bytes data,
                                    const std::shared_ptr<State>& self) {
    switch (command) {
    case ping:
        sendMessage(channel, ping, data);
        return;
    case wink:
        sendMessage(channel, wink, {});
        return;
    case cbor: {
        if (data.empty()) {
            sendError(channel, errInvalidLength);
            return;
        }
        auto run = std::make_shared<CtapHidRunning>();
        run->channel = channel;
        run->exchange = std::make_shared<CtapHidExchange>();
        // Set before the handler starts, since it may finish without ever waiting; runCbor then
        // clears the slot within this call. Set afterwards, the slot would stay taken and each
        // later request would be answered as busy.
        running = run;
        armKeepalive(run, self);
        runCbor(self, run, handler, std::move(data));
        return;
    }
    default:
        // MSG (the older protocol) and LOCK are not offered.
        sendError(channel, errInvalidCommand);
    }
}

CtapHidServer::CtapHidServer(Send send, Cbor handler, Clock& clock, ChannelIds ids)
    : _state(std::make_shared<State>(std::move(send), std::move(handler), clock, std::move(ids))) {}

CtapHidServer::~CtapHidServer() {
    stop();
}

// Channels stay open; only the message being received and the running request are dropped.
void CtapHidServer::stop() {
    _state->incoming.reset();
    if (_state->running)
        _state->abandonRunning();
}

bool CtapHidServer::isOpenChannel(std::uint32_t channel) const {
    return _state->channels.contains(channel);
}

std::size_t CtapHidServer::openChannels() const {
    return _state->channels.size();
}

std::uint32_t CtapHidServer::randomChannelId() {
    return randomUniform(broadcastChannel - 1) + 1;
}

void CtapHidServer::receive(ByteView report) {
    State& state = *_state;
    Bytes packet(report.begin(), report.begin() + std::ptrdiff_t(std::min(report.size(), packetSize)));
    // The padding makes the fixed offsets read below valid even for an empty report.
    packet.resize(packetSize, 0);
    const std::uint32_t channel = readChannel(packet);
    const std::uint8_t head = packet[4];

    // The high bit marks an initial packet. The command constants include it (init is 0x86), so
    // head is compared with them unmasked.
    if (!(head & 0x80)) {
        // A continuation packet: only the message under way takes one; others are ignored.
        if (!state.incoming || state.incoming->channel != channel)
            return;
        CtapHidIncoming& incoming = *state.incoming;
        if (head != incoming.nextSequence) {
            state.incoming.reset();
            state.sendError(channel, errInvalidSequence);
            return;
        }
        ++incoming.nextSequence;
        state.touch(channel);
        // Leaves out the padding of the last packet. A 300-byte message has 293 bytes after four
        // continuations, so the fifth gives 7 of its 59.
        const std::size_t take = std::min(incoming.length - incoming.data.size(), continuationData);
        incoming.data.insert(incoming.data.end(), packet.begin() + 5, packet.begin() + 5 + std::ptrdiff_t(take));
        if (incoming.data.size() < incoming.length) {
            state.armMessageTimer(_state);
            return;
        }
        // Command and data are taken out before the reset destroys them, and the slot is emptied
        // before dispatch() so that it is free while the message is handled.
        const std::uint8_t command = incoming.command;
        Bytes data = std::move(incoming.data);
        state.incoming.reset();
        state.dispatch(channel, command, std::move(data), _state);
        return;
    }

    const std::uint8_t command = head;
    const std::size_t length = (std::size_t(packet[5]) << 8) | packet[6];
    if (channel == 0) {
        state.sendError(channel, errInvalidChannel);
        return;
    }
    // Handled before the open-channel and busy checks, because INIT is how a host gets a channel
    // and how it recovers one that is stuck.
    if (command == init) {
        Bytes nonce(packet.begin() + 7, packet.begin() + 7 + std::ptrdiff_t(std::min(length, initData)));
        // Makes every wrong length fail the size check in handleInit: 100 is cut to 9 bytes, 3
        // stays 3.
        if (length != 8)
            nonce.resize(length > 8 ? 9 : length);
        state.handleInit(channel, nonce);
        return;
    }
    if (channel == broadcastChannel || !state.channels.contains(channel)) {
        state.sendError(channel, errInvalidChannel);
        return;
    }
    state.touch(channel);
    // Comes before the busy checks, as a request is running when it matters. CANCEL itself gets no
    // reply; the run is not abandoned, so its own answer still goes out.
    if (command == cancel) {
        if (state.running && state.running->channel == channel && state.running->exchange->cancel)
            state.running->exchange->cancel();
        return;
    }
    // A new initial packet on the same channel breaks off its unfinished message; one from another
    // channel is turned away and the message under way continues.
    if (state.incoming) {
        if (state.incoming->channel == channel) {
            state.incoming.reset();
            state.sendError(channel, errInvalidSequence);
        } else {
            state.sendError(channel, errChannelBusy);
        }
        return;
    }
    // Holds for the running channel too, and even for a ping.
    if (state.running) {
        state.sendError(channel, errChannelBusy);
        return;
    }
    if (length > maxMessage) {
        state.sendError(channel, errInvalidLength);
        return;
    }
    const std::size_t take = std::min(length, initData);
    Bytes data(packet.begin() + 7, packet.begin() + 7 + std::ptrdiff_t(take));
    // A message of up to 57 bytes is complete in its initial packet and never uses the incoming
    // slot.
    if (data.size() == length) {
        state.dispatch(channel, command, std::move(data), _state);
        return;
    }
    state.incoming.emplace();
    state.incoming->channel = channel;
    state.incoming->command = command;
    state.incoming->length = length;
    state.incoming->data = std::move(data);
    state.armMessageTimer(_state);
}

} // namespace zelvon
