// The work of zelvon-uhid-helper: for one connection of the program, check who is on the other end, make one FIDO
// HID device through the kernel's uhid node and relay 64-byte reports between the two until either ends. It runs
// as root so that no user needs /dev/uhid, through which any HID device (a keyboard that types into the session)
// could be made: the device made here always has the fixed FIDO report descriptor, vendor and product below.
// The wire is described in base/uhid_wire.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace zelvon::uhid_helper {

inline constexpr const char* deviceName = "Zelvon security key";
inline constexpr std::uint16_t deviceBus = 0x03; // USB
inline constexpr std::uint32_t deviceVendor = 0x1209;
inline constexpr std::uint32_t deviceProduct = 0x5a56;

// The FIDO usage page with one 64-byte input report and one 64-byte output report.
std::span<const std::uint8_t> fidoReportDescriptor();

// Who uses this computer at its screen now.
class LocalSessions {
public:
    virtual ~LocalSessions() = default;
    // The users of the active sessions on the seats (the screens and keyboards of this computer); empty when
    // nobody is signed in there.
    virtual std::vector<uid_t> activeUsers() = 0;
};

// Why the other end of the connection may not have a device, or none when it may: the connection must be a Unix
// socket of sequenced packets whose peer (SO_PEERCRED) is the user of an active local session.
std::optional<std::string> refusalFor(int connection, LocalSessions& sessions);

// How a relay ended.
enum class RelayEnd {
    connectionClosed, // the program closed the connection (or it failed)
    badMessage,       // the program sent something that is not one report; it was told why
    deviceFailed,     // the uhid node failed or closed
};

// Relays reports between the connection and the device already made on `uhid` until one side ends. Every read is
// bounded: one uhid event, or one message of at most a report and a byte (a longer one is seen as too long).
RelayEnd relayReports(int connection, int uhid);

// Serves one connection to its end: checks the peer, opens the uhid node with `openUhid` (a descriptor, or -1 with
// errno set), makes the device, tells the program it is ready, relays, and destroys the device. A refusal or a
// failure is sent to the program as a status text before the helper lets go. Closes the uhid descriptor it opened,
// never the connection. Answers 0 when the device was made and served, 1 otherwise.
int serveConnection(int connection, LocalSessions& sessions, const std::function<int()>& openUhid);

} // namespace zelvon::uhid_helper
