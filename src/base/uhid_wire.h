// What the program and the security-key helper (zelvon-uhid-helper) say to each other over the helper's socket.
// The helper runs as root, one process per connection, and makes the one HID device of that connection; the
// program never opens /dev/uhid itself.
//
// The socket is a Unix socket of sequenced packets, so each message arrives whole and alone:
// - a message of exactly reportSize bytes is one HID report: from the program, an input report for the host; from
//   the helper, an output report the host wrote to the device;
// - any other message from the helper is a status text: readyText once the device exists, or a text that starts
//   with refusedPrefix (the connection's user may not have a device) or failedPrefix (the device could not be
//   made, or the helper ends the connection), followed by a sentence for the user. The helper closes the
//   connection after either;
// - the program sends reports only; anything of another size ends the connection.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelvon::uhid_wire {

// Where the system's socket unit (zelvon-uhid.socket) listens.
inline constexpr const char* socketPath = "/run/zelvon/uhid.sock";
// One FIDO HID report, without a report number.
inline constexpr std::size_t reportSize = 64;
// The longest status text the helper sends.
inline constexpr std::size_t maxStatusText = 512;

inline constexpr std::string_view readyText = "ok";
inline constexpr std::string_view refusedPrefix = "refused: ";
inline constexpr std::string_view failedPrefix = "failed: ";

} // namespace zelvon::uhid_wire
