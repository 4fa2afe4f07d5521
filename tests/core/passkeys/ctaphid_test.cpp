/*
 * Drives a CtapHidServer with hand-built reports and reads back what it writes. Reports go in
 * through receive(), the server's answers land in the fixture's sent list, and a CBOR request
 * starts the answerLater coroutine, which sleeps one second on a ManualClock. Nothing timed
 * happens until a test advances that clock, so keepalives, timeouts and late answers come at exact
 * points. Tests clear sent before the step they look at, because earlier steps write to the same
 * list.
 */
#include "core/passkeys/ctaphid.h"

#include <set>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

// A report as the host writes it: channel, command or sequence, then (for an initial packet) the length.
Bytes hidPacket(std::uint32_t channel, std::uint8_t head, Bytes body,
                std::optional<std::size_t> length = std::nullopt) {
    // The channel id goes out with its high byte first: 0x01020304 becomes 1, 2, 3, 4.
    Bytes out{std::uint8_t(channel >> 24), std::uint8_t(channel >> 16), std::uint8_t(channel >> 8),
              std::uint8_t(channel), head};
    // The high bit of the head marks an initial packet, whose body starts at byte 7 after the two
    // length bytes. A sequence number has that bit clear, and its body starts at byte 5.
    if (head & 0x80) {
        // A given length may promise more than the body holds: 100 with 57 bytes leaves 43 for the
        // packets to come.
        const std::size_t total = length.value_or(body.size());
        out.push_back(std::uint8_t(total >> 8));
        out.push_back(std::uint8_t(total));
    }
    out.insert(out.end(), body.begin(), body.end());
    // Short packets are padded with zeros. A body too long for one packet would be cut here
    // without notice, so callers split messages themselves.
    out.resize(ctaphid::packetSize, 0);
    return out;
}

class CtapHidTest : public ::testing::Test {
protected:
    CtapHidTest() {
        server = std::make_unique<CtapHidServer>([this](const Bytes& packet) { sent.push_back(packet); },
                                                 [this](Bytes request, std::shared_ptr<CtapHidExchange> exchange) {
                                                     return answerLater(this, std::move(request), std::move(exchange));
                                                 },
                                                 clock);
    }

    // A static coroutine with its parameters by value keeps the request and the exchange in its
    // own frame across the sleep, whatever becomes of the lambda that started it.
    static QCoro::Task<Bytes> answerLater(CtapHidTest* self, Bytes request, std::shared_ptr<CtapHidExchange> exchange) {
        self->requests.push_back(request);
        // Both hooks are set before the first suspension, so a cancel or a keepalive that comes
        // during the sleep finds them.
        exchange->cancel = [self] { ++self->cancels; };
        exchange->keepaliveStatus = [self] { return self->keepalive; };
        co_await self->clock.sleep(std::chrono::seconds(1));
        // A cancel does not cut the sleep short; it changes the first byte of the answer to 0x2D.
        // The count is never reset, so one cancel marks the later answers of the same test too.
        co_return Bytes{std::uint8_t(self->cancels ? 0x2D : 0x00), 0xA0};
    }

    // Opens a channel and answers its id.
    std::uint32_t open() {
        server->receive(hidPacket(ctaphid::broadcastChannel, ctaphid::init, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
        const Bytes answer = sent.back();
        sent.clear();
        // The new id sits behind four channel bytes, the command, two length bytes and the eight
        // nonce bytes: 4 + 1 + 2 + 8 = 15.
        return (std::uint32_t(answer[15]) << 24) | (std::uint32_t(answer[16]) << 16) |
               (std::uint32_t(answer[17]) << 8) | answer[18];
    }

    // The error code of the last report, or -1 when it is no error.
    int lastError() const {
        // Byte 4 holds the command and byte 7 the first byte of the body. An error followed by
        // another report goes unseen here.
        if (sent.empty() || sent.back()[4] != ctaphid::error)
            return -1;
        return sent.back()[7];
    }

    ManualClock clock;
    std::vector<Bytes> sent;
    std::vector<Bytes> requests;
    int cancels = 0;
    std::uint8_t keepalive = 1;
    // Declared last and so destroyed first, while the clock and the lists its callbacks use still
    // exist.
    std::unique_ptr<CtapHidServer> server;
};

TEST_F(CtapHidTest, InitOpensAChannelAndLongMessagesTravelInPieces) {
    server->receive(hidPacket(ctaphid::broadcastChannel, ctaphid::init, Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& init = sent[0];
    // The answer goes to the broadcast channel, as the asker has no id of its own yet. Its 17
    // bytes are the nonce (8), the new id (4), the protocol version (1), the device version (3)
    // and the capabilities (1).
    EXPECT_EQ(Bytes(init.begin(), init.begin() + 7), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, ctaphid::init, 0, 17}));
    EXPECT_EQ(Bytes(init.begin() + 7, init.begin() + 15), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(init[19], 2);    // protocol version
    EXPECT_EQ(init[23], 0x0D); // wink, CBOR, no MSG
    sent.clear();
    const std::uint32_t channel = open();
    EXPECT_TRUE(server->isOpenChannel(channel));

    Bytes message(100);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = std::uint8_t(i);
    // An initial packet has room for 57 bytes after its 7 header bytes. With 100 announced, the
    // server has to wait for the rest before it echoes.
    server->receive(hidPacket(channel, ctaphid::ping, Bytes(message.begin(), message.begin() + 57), 100));
    EXPECT_TRUE(sent.empty());
    server->receive(hidPacket(channel, 0, Bytes(message.begin() + 57, message.end())));
    ASSERT_EQ(sent.size(), 2u);
    Bytes echoed(sent[0].begin() + 7, sent[0].end());
    // The second report holds the remaining 43 bytes (100 - 57) after a 5-byte header. Taking
    // exactly 43 keeps its zero padding out of the comparison.
    echoed.insert(echoed.end(), sent[1].begin() + 5, sent[1].begin() + 5 + 43);
    EXPECT_EQ(echoed, message);
    EXPECT_EQ(sent[1][4], 0);
}

TEST_F(CtapHidTest, AnswersFramingFaultsWithTheirErrors) {
    const std::uint32_t channel = open();
    const std::uint32_t other = open();
    // The cases share one server and its two channels, so a fault that left something behind would
    // also upset the cases after it. The length 7610 is one more than the protocol can carry: 57
    // bytes in the initial packet and 128 continuations of 59 make 7609.
    const struct {
        const char* name;
        std::vector<Bytes> packets;
        Microseconds wait;
        int error;
    } cases[] = {
        {"unknown channel", {hidPacket(0x01020304, ctaphid::ping, {})}, {}, ctaphid::errInvalidChannel},
        {"broadcast for anything but init",
         {hidPacket(ctaphid::broadcastChannel, ctaphid::ping, {})},
         {},
         ctaphid::errInvalidChannel},
        {"older protocol", {hidPacket(channel, ctaphid::msg, {0})}, {}, ctaphid::errInvalidCommand},
        {"unknown command", {hidPacket(channel, 0xC2, {})}, {}, ctaphid::errInvalidCommand},
        {"wrong sequence",
         {hidPacket(channel, ctaphid::ping, Bytes(57), 100), hidPacket(channel, 1, Bytes(43))},
         {},
         ctaphid::errInvalidSequence},
        {"another channel meanwhile",
         {hidPacket(channel, ctaphid::ping, Bytes(57), 100), hidPacket(other, ctaphid::ping, {})},
         {},
         ctaphid::errChannelBusy},
        {"init with a short nonce", {hidPacket(channel, ctaphid::init, Bytes(4))}, {}, ctaphid::errInvalidLength},
        {"too long", {hidPacket(channel, ctaphid::ping, {}, 7610)}, {}, ctaphid::errInvalidLength},
        {"rest of a message never comes",
         {hidPacket(channel, ctaphid::ping, Bytes(57), 100)},
         ctaphid::messageTimeout,
         ctaphid::errMessageTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        for (const Bytes& packet : c.packets)
            server->receive(packet);
        // An empty wait advances by nothing; the timeout case alone needs time to pass before its
        // error appears.
        clock.advance(c.wait);
        EXPECT_EQ(lastError(), c.error);
        // Whatever went wrong, the channel works again afterwards.
        clock.advance(ctaphid::messageTimeout);
        // The advance above lets a half-sent message time out, such as the 100-byte ping that
        // another channel interrupted. A report caused by that is dropped here, so the echo must
        // stand alone.
        sent.clear();
        server->receive(hidPacket(channel, ctaphid::ping, {7}));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0][7], 7);
    }
}

TEST_F(CtapHidTest, ARequestSendsKeepalivesUntilAnsweredAndCancelReachesIt) {
    const std::uint32_t channel = open();
    const std::uint32_t other = open();
    server->receive(hidPacket(channel, ctaphid::cbor, {0x04}));
    // The handler has already run up to its sleep when receive() returns, so the request is on
    // record without any advance.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], Bytes{0x04});
    // Changed after the request began: the keepalive must carry 2, which shows that the status is
    // read when the report is sent.
    keepalive = 2;
    clock.advance(ctaphid::keepaliveInterval);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].begin() + 8), (Bytes{ctaphid::keepalive, 0, 1, 2}));

    // Busy for every other request; the cancel of another channel does not reach it.
    server->receive(hidPacket(other, ctaphid::ping, {}));
    EXPECT_EQ(lastError(), ctaphid::errChannelBusy);
    server->receive(hidPacket(other, ctaphid::cancel, {}));
    EXPECT_EQ(cancels, 0);
    server->receive(hidPacket(channel, ctaphid::cancel, {}));
    EXPECT_EQ(cancels, 1);

    sent.clear();
    // The interval already passed counts towards the handler's second, so this advance surely ends
    // its sleep. More keepalives may come first, which is why the last report is compared.
    clock.advance(std::chrono::seconds(1));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Bytes(sent.back().begin() + 4, sent.back().begin() + 9), (Bytes{ctaphid::cbor, 0, 2, 0x2D, 0xA0}));

    // Init on a busy channel drops its request: no answer follows.
    server->receive(hidPacket(channel, ctaphid::cbor, {0x04}));
    // Bytes(8, 9) is eight bytes of value 9, a full nonce. Dropping the request runs its cancel
    // hook, which takes the count from 1 to 2.
    server->receive(hidPacket(channel, ctaphid::init, Bytes(8, 9)));
    EXPECT_EQ(cancels, 2);
    sent.clear();
    // Two seconds outlast the handler's sleep, so an answer from the dropped request would have
    // shown up by now.
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(sent.empty());
}

// Channel ids proposed from a list, so that the test knows which one each INIT gets.
struct CtapHidListedIds {
    std::vector<std::uint32_t> ids;
    std::size_t next = 0;
    // at() throws when the list runs out, so a server that asks for too many ids fails the test.
    std::uint32_t operator()() { return ids.at(next++); }
};

TEST_F(CtapHidTest, NewChannelsSkipReservedAndOpenIdsAndTheTableReusesTheOldestIdleChannel) {
    // Shared, so that copies of the lambda below move one common position through the list.
    auto ids = std::make_shared<CtapHidListedIds>();
    // The first open() passes over 0 and the broadcast id and takes 5. The second passes over the
    // repeated 5 and takes 7.
    ids->ids = {0, ctaphid::broadcastChannel, 5, 5, 7};
    for (std::uint32_t id = 100; id < 100 + ctaphid::maxChannels; ++id)
        ids->ids.push_back(id);
    server = std::make_unique<CtapHidServer>([this](const Bytes& packet) { sent.push_back(packet); },
                                             [this](Bytes request, std::shared_ptr<CtapHidExchange> exchange) {
                                                 return answerLater(this, std::move(request), std::move(exchange));
                                             },
                                             clock, [ids] { return (*ids)(); });

    // 0 is reserved and the broadcast id never names a channel; an id already open is not given twice.
    EXPECT_EQ(open(), 5u);
    EXPECT_EQ(open(), 7u);
    for (std::uint32_t id = 100; id < 100 + ctaphid::maxChannels - 2; ++id)
        EXPECT_EQ(open(), id);
    ASSERT_EQ(server->openChannels(), ctaphid::maxChannels);

    // Channel 5 runs a request and 7 was used last: neither makes room. The next oldest, 100, does.
    server->receive(hidPacket(5, ctaphid::cbor, {0x04}));
    // The ping makes 7 the most recently used channel. Without it, 7 would be the oldest idle one
    // and would be closed in place of 100.
    server->receive(hidPacket(7, ctaphid::ping, {1}));
    sent.clear();
    const std::uint32_t newest = open();
    EXPECT_EQ(server->openChannels(), ctaphid::maxChannels);
    EXPECT_TRUE(server->isOpenChannel(5));
    EXPECT_TRUE(server->isOpenChannel(7));
    EXPECT_FALSE(server->isOpenChannel(100));
    EXPECT_TRUE(server->isOpenChannel(newest));
    server->receive(hidPacket(100, ctaphid::ping, {}));
    EXPECT_EQ(lastError(), ctaphid::errInvalidChannel);

    // The request on the busy channel is still answered.
    sent.clear();
    clock.advance(std::chrono::seconds(1));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Bytes(sent.back().begin(), sent.back().begin() + 5), (Bytes{0, 0, 0, 5, ctaphid::cbor}));
}

TEST_F(CtapHidTest, AFloodOfInitsKeepsTheTableBoundedWithRandomIds) {
    std::vector<std::uint32_t> first;
    bool consecutive = true;
    std::uint32_t previous = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t id = open();
        EXPECT_NE(id, 0u);
        EXPECT_NE(id, ctaphid::broadcastChannel);
        // One gap between neighbouring ids is enough to show that they are not simply counted up.
        if (i > 0 && id != previous + 1)
            consecutive = false;
        previous = id;
        // Limited to 64 ids, among which a repeat is very unlikely: about 2016 pairs against 2^32
        // values. Over 20000 ids a chance repeat would be far more likely.
        if (first.size() < 64)
            first.push_back(id);
    }
    EXPECT_EQ(server->openChannels(), ctaphid::maxChannels);
    EXPECT_FALSE(consecutive);
    // No id comes twice among the first ones.
    EXPECT_EQ(std::set<std::uint32_t>(first.begin(), first.end()).size(), first.size());
    // The last channel opened works.
    server->receive(hidPacket(previous, ctaphid::ping, {3}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][7], 3);
}

} // namespace
} // namespace zelvon
