// The FIDO HID framing (CTAPHID) of a security key: channels, messages split into an initial packet and
// continuation packets, keep-alives while a request waits for the user, cancel, and the error answers. It moves
// packets only: the transport (the kernel's uhid device, or a socket in tests) hands each 64-byte report from the
// host to receive() and writes what send gets; the CBOR requests go to the authenticator behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "base/bytes.h"
#include "base/clock.h"

namespace zelvon {

namespace ctaphid {
inline constexpr std::size_t packetSize = 64;
inline constexpr std::uint32_t broadcastChannel = 0xFFFFFFFF;

inline constexpr std::uint8_t ping = 0x81;
inline constexpr std::uint8_t msg = 0x83;
inline constexpr std::uint8_t lock = 0x84;
inline constexpr std::uint8_t init = 0x86;
inline constexpr std::uint8_t wink = 0x88;
inline constexpr std::uint8_t cbor = 0x90;
inline constexpr std::uint8_t cancel = 0x91;
inline constexpr std::uint8_t keepalive = 0xBB;
inline constexpr std::uint8_t error = 0xBF;

inline constexpr std::uint8_t errInvalidCommand = 0x01;
inline constexpr std::uint8_t errInvalidParameter = 0x02;
inline constexpr std::uint8_t errInvalidLength = 0x03;
inline constexpr std::uint8_t errInvalidSequence = 0x04;
inline constexpr std::uint8_t errMessageTimeout = 0x05;
inline constexpr std::uint8_t errChannelBusy = 0x06;
inline constexpr std::uint8_t errInvalidChannel = 0x0B;
inline constexpr std::uint8_t errOther = 0x7F;

// The largest message: one initial packet and 128 continuation packets.
inline constexpr std::size_t maxMessage = packetSize - 7 + 128 * (packetSize - 5);
// A message whose next packet does not come within this time is dropped with errMessageTimeout.
inline constexpr Microseconds messageTimeout = std::chrono::milliseconds(500);
// Keep-alives go out this often while a CBOR request runs.
inline constexpr Microseconds keepaliveInterval = std::chrono::milliseconds(100);
// Channels open at once. An INIT beyond them takes the place of the channel that has been idle the longest.
inline constexpr std::size_t maxChannels = 16;
} // namespace ctaphid

// One running CBOR request as the authenticator sees it. The authenticator sets both callbacks before it first
// waits; the framing calls them.
struct CtapHidExchange {
    // Cancels the request (the host sent CANCEL, or the channel was reset); it then answers its cancel status.
    std::function<void()> cancel;
    // The keep-alive status: 1 processing, 2 waiting for the user.
    std::function<std::uint8_t()> keepaliveStatus;
};

class CtapHidServer {
public:
    // Writes one 64-byte report to the host.
    using Send = std::function<void(const Bytes& packet)>;
    // Runs one CBOR request (command byte and parameters) and answers the status byte and the answer.
    using Cbor = std::function<QCoro::Task<Bytes>(Bytes request, std::shared_ptr<CtapHidExchange> exchange)>;
    // Proposes the id of a new channel. Ids that are reserved (0), the broadcast id or already open are not taken:
    // the server asks again.
    using ChannelIds = std::function<std::uint32_t()>;

    // New channels get random ids, so that another program that reaches the device cannot guess the channel
    // of a browser and reset its request.
    CtapHidServer(Send send, Cbor handler, Clock& clock = Clock::defaultClock(), ChannelIds ids = randomChannelId);
    ~CtapHidServer();
    CtapHidServer(const CtapHidServer&) = delete;
    CtapHidServer& operator=(const CtapHidServer&) = delete;

    // One report from the host; shorter ones are padded with zeros, longer ones are cut to 64 bytes.
    void receive(ByteView packet);
    // Cancels the running request, if any; its answer is not sent.
    void stop();

    // A channel the host opened with INIT.
    bool isOpenChannel(std::uint32_t channel) const;
    std::size_t openChannels() const;

    // A random id between 1 and 0xFFFFFFFE.
    static std::uint32_t randomChannelId();

    struct State;

private:
    std::shared_ptr<State> _state;
};

} // namespace zelvon
