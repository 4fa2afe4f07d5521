// The zn1 request channel, beneath TLS: every request is sealed with a fresh ephemeral X25519 key to the server's
// long-term channel key (XChaCha20-Poly1305 under keys derived from the agreement and a transcript of the
// request line) and, once the device is registered, signed by the device's Ed25519 key inside the sealed head.
// The answer comes back sealed under the response key of the same agreement; only a fixed set of plain refusals
// is accepted unsealed. No networking here: the HTTPS send path seals, sends and opens through these functions.
//
// The server side (opening a request, checking the device signature, sealing an answer) is here too, for the
// loopback server of the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"

namespace zelvon {

inline constexpr std::string_view kChannelHeader = "X-Zelvon-Channel";
inline constexpr std::string_view kChannelSealedHeader = "X-Zelvon-Sealed"; // the sealed bytes of GET and HEAD
inline constexpr std::string_view kChannelContentType = "application/vnd.zelvon.sealed";
// The app label in the sealed head: "<platform>/<build>".
inline constexpr std::string_view appBuildPattern = "^[a-z]{1,16}/[1-9][0-9]{0,9}$";
bool matchesAppBuildPattern(std::string_view label);

// HTTP header names and values, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;
// The value of the first header of that name (compared without regard to ASCII case), or null.
const std::string* findHeader(const HeaderList& headers, std::string_view name);

// A channel public key of the server (X25519) with its key id; `current` marks the key the server prefers.
class ServerKey {
public:
    // malformed "Server key must be 32 bytes".
    explicit ServerKey(Bytes key, bool current = false);
    // "<kid>:<key>" or "<key>" in base64url, white space around it ignored. malformed "Server key must be 32 bytes";
    // key_mismatch "Server key id is not the fingerprint of its public key".
    static ServerKey parse(std::string_view text, bool current = false);

    const std::string& kid() const { return _kid; }
    const Bytes& key() const { return _key; }
    bool current() const { return _current; }
    // "<kid>:<key>", the form in which keys are pinned.
    std::string toString() const;

private:
    std::string _kid;
    Bytes _key;
    bool _current = false;
};

// What the sender keeps to open the answer of one request. Move-only; the response key lives in guarded memory and
// is wiped when the context goes.
struct ChannelContext {
    std::string transcript;
    Secret responseKey;
};

struct SealedRequest {
    HeaderList headers;
    std::optional<Bytes> body; // absent for GET and HEAD, whose sealed bytes travel in X-Zelvon-Sealed
    ChannelContext context;
};

struct ChannelResponse {
    bool sealed = false; // false for an accepted plain refusal
    int status = 0;      // the status to act on: the inner status of a sealed answer
    std::string body;
};

// One request to seal. The views must outlive the call only.
struct ChannelRequest {
    std::string_view method = {};                            // any case; sent upper case
    std::string_view target = {};                            // origin-form path with an optional "?" and query
    ByteView body = {};                                      // possibly empty
    std::int64_t timestamp = 0;                              // whole seconds since 1970, server clock offset applied
    std::optional<std::string_view> token = std::nullopt;    // session token, "auth"
    std::optional<std::string_view> appLabel = std::nullopt; // "<platform>/<build>", "app"
    std::optional<std::string_view> deviceId = std::nullopt; // required with a signing key, "dev"
    std::optional<SignKeyPair> signingKey = std::nullopt;    // the device key; when given, the request is signed
};

// Seals a request to the server key. invalid_argument "Invalid HTTP method", "path must be origin-form printable
// ASCII", "app must be <platform>/<build>", "deviceId required to sign"; key_wiped for a wiped signing key;
// decrypt_failed "Invalid channel key agreement". Every intermediate secret is wiped on every path.
SealedRequest encryptRequest(const ServerKey& serverKey, const ChannelRequest& request);

// Opens an answer. A status 200 with the sealed content type must open (malformed "Sealed message too short",
// decrypt_failed "The sealed message does not open", malformed "Channel plaintext without a head", "Invalid UTF-8",
// "Channel head is not JSON", "Unsupported channel head", "Invalid response head"). Anything else is accepted
// only as a plain refusal with status >= 400 and one of the channel's refusal codes, else decrypt_failed
// "The server answer is not sealed".
ChannelResponse decryptResponse(const ChannelContext& context, ByteView body, std::string_view contentType,
                                int httpStatus);

// The six lines bound into both directions: "ZELVON-CHANNEL-V1", kid, server key, ephemeral key, method, path.
std::string channelTranscript(ByteView ephemeralPublicKey, std::string_view kid, std::string_view method,
                              std::string_view path, ByteView serverKey);

// The text a device signs: "ZELVON-REQ-V2", method, path with query, time stamp, nonce, device id, body hash,
// channel id, one per line.
std::string canonicalRequest(std::string_view bodyHashHex, std::string_view channelId, std::string_view deviceId,
                             std::string_view method, std::string_view nonce, std::string_view pathWithQuery,
                             std::int64_t timestamp);

// Signs a request: "X-Zelvon-Device", "X-Zelvon-Timestamp", "X-Zelvon-Nonce", "X-Zelvon-Signature", in this order.
// These values travel only inside the sealed head, never as HTTP headers. key_wiped for a wiped key.
HeaderList signRequest(ByteView body, std::string_view channelId, std::string_view deviceId, std::string_view method,
                       std::string_view nonce, std::string_view pathWithQuery, const SignKeyPair& key,
                       std::int64_t timestamp);

// The channel keys built into the program for a server address ("kid:key" texts): those of the build setting
// for the default server's host, none for every other host.
std::vector<std::string> builtInKeysFor(std::string_view baseAddress);

// ---- Server side --------------------------------------------------------------------------------------------

// The parts of an X-Zelvon-Channel value "zn1.<kid>.<ephemeral public key>". malformed "Invalid channel id".
struct ChannelId {
    std::string kid;
    Bytes ephemeralPublicKey;
};
ChannelId parseChannelId(std::string_view value);

// A request as the server opened it.
struct OpenedRequest {
    std::string method; // upper case
    std::string path;   // without the query
    std::string channelId;
    // The sealed head.
    std::int64_t timestamp = 0;
    std::string nonce;
    std::string query;
    std::optional<std::string> token;
    std::optional<std::string> appLabel;
    std::optional<std::string> deviceId;
    std::optional<std::string> signature; // base64url, as sent
    Bytes body;
    ChannelContext context; // seals the answer

    // The path, and "?" with the query when there is one: what the device signed.
    std::string pathWithQuery() const;
};

// Opens a request sealed to this server key. The method and path are those of the HTTP request line (the path
// without query); sealed are the bytes of the body, or of X-Zelvon-Sealed for GET and HEAD. Failures:
// malformed "Invalid channel id", key_mismatch "The request is sealed to another server key", decrypt_failed
// "Invalid channel key agreement", the sealed-message errors, malformed "Channel plaintext without a head",
// "Invalid UTF-8", "Channel head is not JSON", "Unsupported channel head".
OpenedRequest openRequest(const BoxKeyPair& serverKey, std::string_view method, std::string_view path,
                          std::string_view channelId, ByteView sealed);

// Whether the request carries a device id and a signature by that device's Ed25519 key over its canonical form.
bool verifyRequestSignature(const OpenedRequest& request, const PublicKey& deviceKey);

// Seals an answer: the head {"v":1,"status","headers"}, a line feed and the body. Sent with HTTP status 200 and
// the sealed content type.
Bytes sealResponse(const ChannelContext& context, int status, std::string_view body,
                   const Json& headers = Json::object());

namespace detail {
// Draws, in this order: the 32-byte ephemeral private key, the 16-byte head nonce, the 24-byte seal nonce.
SealedRequest encryptRequest(const RandomSource& random, const ServerKey& serverKey, const ChannelRequest& request);
Bytes sealResponse(const RandomSource& random, const ChannelContext& context, int status, std::string_view body,
                   const Json& headers);
// builtInKeysFor over given settings: the default server's address and the comma-separated key texts.
std::vector<std::string> builtInKeysFor(std::string_view baseAddress, std::string_view defaultServerAddress,
                                        std::string_view builtInKeys);
} // namespace detail

} // namespace zelvon
