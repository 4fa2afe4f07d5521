// The loopback bridge's wire protocol, shared with the browser extension's native-messaging program: how the
// bytes of a connection become request lines, which callers are browser extensions, the token and the answers.
// Nothing here needs a screen or a socket, so the request path can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "base/json.h"

namespace zelvon {

// The longest request line, in UTF-16 code units; longer lines are refused before they are parsed.
inline constexpr std::size_t kBridgeMaxLineLength = 262'144;

// The name of the file that tells the extension's program where the bridge listens.
inline constexpr const char* kBridgeFileName = "browser-bridge.json";

// A Firefox extension id: name@domain, or a GUID in braces. Case-sensitive.
bool firefoxExtensionId(const QString& id);

// The caller id of a request's "caller": the 32 letters of a Chrome-family origin "chrome-extension://<a-p x32>/",
// or the whole text "firefox:<id>" for a Firefox id. None for anything else (other texts, non-texts).
std::optional<QString> bridgeCallerId(const Json& caller);

// A fresh token: 32 random bytes as base64url with padding (44 characters).
QString makeBridgeToken();

// Whether a request's "token" is a text equal to the bridge's token. An empty bridge token matches nothing. Equal
// lengths are compared over every character without an early exit.
bool bridgeTokenMatches(const Json& given, const QString& token);

// Splits a connection's bytes into lines. A line ends at a line feed, a carriage return, or both together. A line
// that grows past kBridgeMaxLineLength stops the reader at once, whether or not its end has arrived, so a peer
// that never ends its line holds at most that much memory; a line that is not strict UTF-8 stops it too. Once
// stopped, the reader takes nothing more.
class BridgeLineReader {
public:
    enum class Status { reading, tooLong, malformed };

    // Adds bytes; each completed line is appended to `lines` (without its end). Answers the status after them.
    Status feed(std::string_view bytes, std::vector<std::string>& lines);

    Status status() const { return _status; }
    // Bytes held for the line not yet ended.
    std::size_t pendingBytes() const { return _line.size(); }

private:
    void endLine(std::vector<std::string>& lines);

    std::string _line;
    std::size_t _units = 0;
    bool _afterCarriageReturn = false;
    Status _status = Status::reading;
};

// One request line read as a JSON object, or none when it is not one.
std::optional<Json> parseBridgeRequest(std::string_view line);

// An answer as the line the bridge writes: compact JSON and a line feed.
std::string bridgeAnswerLine(const Json& answer);

// The answers of the bridge, keys in their documented order.
namespace bridge_answer {
Json ready();
Json locked();
Json unpaired(const QString& callerId);
// {"ok": false, "error": code}: unauthorized, bad_caller, unknown_type, bad_request.
Json failure(const char* code);
// {"ok": false, "state": "ready", "error": code}: rate_limited, no_match, busy, denied, gone, unavailable, ...
Json refused(const char* code);
// {"ok": false, "state": "locked", "error": "locked"}.
Json lockedWhileAsking();
} // namespace bridge_answer

} // namespace zelvon
