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
#include "base/secret_json.h"
#include "base/secret_text.h"

namespace zelvon {

// The longest request line, in UTF-16 code units; longer lines are refused before they are parsed.
inline constexpr std::size_t kBridgeMaxLineLength = 262'144;

// The name of the file that tells the extension's program where the bridge listens: one JSON object with "port"
// (the TCP port on 127.0.0.1), "token" (sent in every request) and "pid" (the process of the running program),
// readable by its user only. The program replaces the file at each start and deletes it when it ends, also when it
// is told to end (SIGTERM, SIGINT, SIGHUP); a program that was killed or crashed leaves it behind, and the port it
// names may since have been taken by any local user. So a client must check the file's process before it
// connects: the process "pid" must be running, must be this user's Zelvon, and must be the one listening on
// "port" (on Linux: a socket of /proc/<pid>/fd that /proc/net/tcp lists as listening there). Otherwise the
// file is stale: the client sends nothing, least of all the token.
inline constexpr const char* kBridgeFileName = "browser-bridge.json";

// A Firefox extension id: name@domain, or a GUID in braces. Case-sensitive.
bool firefoxExtensionId(const QString& id);

// The caller id of a request's "caller": the 32 letters of a Chrome-family origin "chrome-extension://<a-p x32>/",
// or the whole text "firefox:<id>" for a Firefox id. None for anything else (other texts, non-texts). The text is
// taken as sent: both forms are ASCII, so a text with any other character (a leading U+FEFF too) is none.
std::optional<QString> bridgeCallerId(const Json& caller);

// A fresh token: 32 random bytes as base64url with padding (44 characters), written straight into a text that
// holds exactly that much, so that no copy of it is left behind.
SecretText makeBridgeToken();

// Whether a request's "token" is a text whose UTF-8 is the bridge's token byte for byte (nothing is dropped or
// converted on the way). An empty bridge token matches nothing. Equal lengths are compared over every byte
// without an early exit.
bool bridgeTokenMatches(const Json& given, const SecretText& token);

// One line of a connection: its text without the line end, or a line that grew past kBridgeMaxLineLength (its
// text is dropped and stays empty).
struct BridgeLine {
    SecretText text;
    bool tooLong = false;
};

// Splits a connection's bytes into lines. A line ends at a line feed, a carriage return, or both together. A line
// that grows past kBridgeMaxLineLength is reported once as too long, whether or not its end has arrived, and its
// bytes are dropped up to its end, so a peer that never ends its line holds at most that much memory; the next
// line is read as usual. The bytes must be strict UTF-8: the reader stops at the first byte that cannot continue
// a well-formed sequence, without waiting for the end of the line, and takes nothing more. Lines are held in
// buffers that are wiped when they grow and when they go.
class BridgeLineReader {
public:
    enum class Status { reading, malformed };

    // Adds bytes; each completed (or too long) line is appended to `lines`. Answers the status after them.
    Status feed(std::string_view bytes, std::vector<BridgeLine>& lines);
    // Like feed, but stops right after the first line it completes (or reports too long), so that the caller can
    // take the lines one at a time. Answers how many of the bytes it took; the rest is for the next call.
    std::size_t feedOneLine(std::string_view bytes, std::vector<BridgeLine>& lines);

    Status status() const { return _status; }
    // Bytes held for the line not yet ended.
    std::size_t pendingBytes() const { return _line.size(); }

private:
    std::size_t take(std::string_view bytes, std::vector<BridgeLine>& lines, bool oneLine);
    // Whether the byte continues well-formed UTF-8.
    bool acceptUtf8(unsigned char byte);
    void endLine(std::vector<BridgeLine>& lines);

    SecretText _line;
    std::size_t _units = 0;
    bool _afterCarriageReturn = false;
    // Dropping the rest of a line that was too long.
    bool _skipping = false;
    // Continuation bytes still expected, and the range the next one must lie in.
    int _continuations = 0;
    unsigned char _nextLow = 0x80;
    unsigned char _nextHigh = 0xBF;
    Status _status = Status::reading;
};

// One request line read as a JSON object, or none when it is not one. Its texts are wiped when it goes.
std::optional<SecretJson> parseBridgeRequest(std::string_view line);

// An answer as the line the bridge writes: compact JSON and a line feed.
SecretText bridgeAnswerLine(const Json& answer);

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
