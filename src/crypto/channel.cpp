/*
 * Seals an HTTP request to a server's public key and opens the answer, with the server's half of
 * the exchange at the end. Each direction gets its own key, derived from an X25519 agreement and a
 * transcript of method, path and public keys. A sealed message holds a JSON head, a line feed and
 * the raw body. encryptRequest comes first, since the ChannelContext it returns is what
 * decryptResponse needs; openRequest gives the server the same context for sealResponse. An
 * optional device signature is made before sealing and checked after opening, over a text that
 * both ends rebuild from the same fields.
 */
#include "crypto/channel.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include <QUrl>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "base/json_parse.h"
#include "base/secret_json.h"
#include "crypto/sodium.h"
#include "zelvon_build_settings.h"

namespace zelvon {

namespace {

// These tags open the key transcript and the signed text. Both ends must use the same bytes: a
// change to the first gives other keys, so messages no longer open, and a change to the second
// makes signatures fail.
constexpr std::string_view kTranscriptTag = "ZELVON-CHANNEL-V1";
constexpr std::string_view kCanonicalRequestTag = "ZELVON-REQ-V2";
constexpr std::string_view kChannelIdTag = "zn1";
// This nonce travels inside the head as "n" and is part of the signed text. It is separate from
// the AEAD nonce that sealMessage draws.
constexpr std::size_t kHeadNonceBytes = 16;

// The error codes of the refusals a server may give before or without opening the channel.
constexpr std::array<std::string_view, 10> kPlainRefusalCodes = {
    "https_required",    "channel_required", "channel_malformed",  "channel_unknown_key", "channel_invalid",
    "too_many_requests", "not_found",        "method_not_allowed", "service_unavailable", "server_error"};

// Works on ASCII whatever the locale and leaves other bytes alone, so both ends write the same
// method into the transcript. std::toupper depends on the locale and is undefined for a negative
// char.
char asciiUpper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string upperCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), asciiUpper);
    return out;
}

// ^[A-Z]+$
bool matchesMethodPattern(std::string_view method) {
    return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// ^/[\x21-\x3e\x40-\x7e]*$ : a "/" and then printable ASCII without space and "?".
bool matchesPathPattern(std::string_view path) {
    if (path.empty() || path[0] != '/')
        return false;
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative, so below
    // 0x21, or above 0x7E.
    return std::all_of(path.begin() + 1, path.end(), [](char c) { return c >= 0x21 && c <= 0x7E && c != '?'; });
}

// ^[\x21-\x22\x24-\x7e]*$ : printable ASCII without space and "#".
bool matchesQueryPattern(std::string_view query) {
    // An empty query passes, and so does a further "?": encryptRequest splits at the first one, so
    // "/a?b?c" leaves "b?c" here.
    return std::all_of(query.begin(), query.end(), [](char c) { return c >= 0x21 && c <= 0x7E && c != '#'; });
}

// SHA-256 through OpenSSL, which uses the processor's SHA instructions where it has them.
std::string sha256Hex(ByteView data) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> hash{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), hash.data(), &length, EVP_sha256(), nullptr) != 1 || length != hash.size())
        throw std::runtime_error("SHA-256 is not available");
    return toHex(hash);
}

// An empty query adds no "?", so the targets "/a?" and "/a" are both signed as "/a". Signer and
// verifier both come through here, which keeps their texts equal.
std::string pathWithQueryOf(std::string_view path, std::string_view query) {
    std::string out(path);
    if (!query.empty()) {
        out += '?';
        out += query;
    }
    return out;
}

// Puts the direction line in front of the transcript. The result serves twice: as the message
// hashed into a direction's key and as the associated data of the messages sealed with it.
std::string prefixed(std::string_view prefix, std::string_view transcript) {
    std::string out;
    out.reserve(prefix.size() + transcript.size());
    out += prefix;
    out += transcript;
    return out;
}

// The request key ends with the call that derived it, while the response key is moved into the
// ChannelContext and lives until the answer has been handled.
struct ChannelKeys {
    Secret request;
    Secret response;
};

// X25519 agreement of the ephemeral private key with the server key, then one keyed BLAKE2b per direction.
ChannelKeys deriveKeys(const Secret& privateKey, ByteView publicKey, std::string_view transcript) {
    Secret shared(crypto_scalarmult_BYTES); // zeroed when it goes, on every path
    // The sizes are tested first because crypto_scalarmult reads fixed lengths through bare
    // pointers. An all-zero result is refused too: certain public keys give it for any private
    // key, so it would not depend on the secret.
    if (publicKey.size() != crypto_scalarmult_BYTES || privateKey.size() != crypto_scalarmult_SCALARBYTES ||
        crypto_scalarmult(shared.mutableBytes().data(), privateKey.bytes().data(), publicKey.data()) != 0 ||
        sodium_is_zero(shared.bytes().data(), shared.size()))
        fail(CryptoErrorCode::decryptFailed, "Invalid channel key agreement");

    auto derive = [&](std::string_view direction) {
        // The shared secret is the BLAKE2b key and the labelled transcript is the message. The two
        // ends reach the same shared secret from opposite halves, so they agree on both keys only
        // if their transcripts match byte for byte.
        const std::string message = prefixed(direction, transcript);
        Secret key(kAeadKeyBytes);
        crypto_generichash(key.mutableBytes().data(), kAeadKeyBytes, asBytes(message).data(), message.size(),
                           shared.bytes().data(), shared.size());
        return key;
    };
    return ChannelKeys{derive("request\n"), derive("response\n")};
}

// The nonce followed by the XChaCha20-Poly1305 ciphertext with its tag.
Bytes sealMessage(const detail::RandomSource& random, const Secret& key, ByteView plaintext, std::string_view ad) {
    Bytes nonce = random(kAeadNonceBytes);
    if (nonce.size() != kAeadNonceBytes)
        throw SodiumError("the random source gave a nonce of the wrong length");
    // The layout is nonce, ciphertext, tag. With the 24-byte nonce and 16-byte tag of
    // XChaCha20-Poly1305, a plaintext of 100 bytes gives 24 + 100 + 16 = 140 bytes.
    Bytes sealed(kAeadNonceBytes + plaintext.size() + kAeadTagBytes);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kAeadNonceBytes, nullptr, plaintext.data(),
                                               plaintext.size(), asBytes(ad).data(), ad.size(), nullptr, nonce.data(),
                                               key.bytes().data());
    return sealed;
}

// The plaintext of a sealed message; the caller wipes it.
Bytes openMessage(const Secret& key, ByteView sealed, std::string_view ad) {
    // Without this test the unsigned subtraction below would wrap to a huge size. A message of
    // exactly nonce plus tag is accepted and opens to an empty plaintext.
    if (sealed.size() < kAeadNonceBytes + kAeadTagBytes)
        fail(CryptoErrorCode::malformed, "Sealed message too short");
    Bytes plaintext(sealed.size() - kAeadNonceBytes - kAeadTagBytes);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), nullptr, nullptr, sealed.data() + kAeadNonceBytes,
                                                   sealed.size() - kAeadNonceBytes, asBytes(ad).data(), ad.size(),
                                                   sealed.data(), key.bytes().data()) != 0) {
        // The buffer has not reached the caller's WipeOnExit yet, and fail leaves by exception, so
        // it is wiped here.
        wipe(plaintext);
        fail(CryptoErrorCode::decryptFailed, "The sealed message does not open");
    }
    return plaintext;
}

// Splits a channel plaintext at its first line feed into the JSON head (an object with "v" 1) and the rest.
nlohmann::json readHead(ByteView plaintext, std::size_t& bodyStart) {
    // The first line feed is a dependable end of the head because compact JSON has none of its own
    // and escapes those inside strings; the body may hold more. For {"v":1} followed by a line
    // feed and "ab", headLength is 7 and bodyStart is 8. The empty case is kept away from memchr,
    // which must not get a null pointer.
    const void* lineFeed = plaintext.empty() ? nullptr : std::memchr(plaintext.data(), '\n', plaintext.size());
    if (!lineFeed)
        fail(CryptoErrorCode::malformed, "Channel plaintext without a head");
    const auto headLength = static_cast<std::size_t>(static_cast<const std::uint8_t*>(lineFeed) - plaintext.data());
    std::string headText = utf8String(plaintext.first(headLength));
    nlohmann::json head = parseSortedJson(headText);
    // A request head can carry the session token in "auth", so the text is wiped before the checks
    // below can throw.
    wipe(headText);
    if (head.is_discarded())
        fail(CryptoErrorCode::malformed, "Channel head is not JSON");
    // is_object must come first, because value() throws a type error on anything else. A missing
    // "v" becomes null, which does not equal 1.
    if (!head.is_object() || !(head.value("v", nlohmann::json()) == 1))
        fail(CryptoErrorCode::malformed, "Unsupported channel head");
    bodyStart = headLength + 1;
    return head;
}

} // namespace

// Equivalent to ^[a-z]{1,16}/[1-9][0-9]{0,9}$. "win/120" passes; "Win/120", "win/012" and
// "win/1/2" do not, the last because everything after the first slash must be digits.
bool matchesAppBuildPattern(std::string_view label) {
    const std::size_t slash = label.find('/');
    if (slash == std::string_view::npos || slash < 1 || slash > 16)
        return false;
    const std::string_view platform = label.substr(0, slash);
    const std::string_view build = label.substr(slash + 1);
    if (!std::all_of(platform.begin(), platform.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return false;
    if (build.empty() || build.size() > 10 || build[0] < '1' || build[0] > '9')
        return false;
    return std::all_of(build.begin(), build.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares names without regard to ASCII case and returns the first match, or null if there is
// none. The pointer leads into the caller's list and is valid only as long as that entry stays in
// place.
const std::string* findHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                    [](char a, char b) { return asciiLower(a) == asciiLower(b); }))
            return &value;
    return nullptr;
}

ServerKey::ServerKey(Bytes key, bool current)
    : _current(current) {
    if (key.size() != kAeadKeyBytes)
        fail(CryptoErrorCode::malformed, "Server key must be 32 bytes");
    // The kid is computed from the key itself, so the two cannot disagree. It has to be taken
    // before the move on the next line empties the buffer.
    _kid = fingerprint(key);
    _key = std::move(key);
}

ServerKey ServerKey::parse(std::string_view text, bool current) {
    // Trim as a text trims: every white-space character at both ends.
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);

    // Text without a colon is the bare key, and no kid is checked. In "K:x:B" the key is "B",
    // after the last colon, and "K", before the first, must match the fingerprint.
    const std::size_t firstColon = text.find(':');
    const std::size_t lastColon = text.rfind(':');
    const std::string_view keyText = lastColon == std::string_view::npos ? text : text.substr(lastColon + 1);
    Bytes key = fromBase64Url(keyText);
    if (key.size() != kAeadKeyBytes)
        fail(CryptoErrorCode::malformed, "Server key must be 32 bytes");
    ServerKey result(std::move(key), current);
    // With a kid in front it must be the fingerprint; parts between the first and the last are not looked at.
    if (firstColon != std::string_view::npos && text.substr(0, firstColon) != result._kid)
        fail(CryptoErrorCode::keyMismatch, "Server key id is not the fingerprint of its public key");
    return result;
}

std::string ServerKey::toString() const {
    return _kid + ":" + toBase64Url(_key);
}

// Six fields joined by line feeds, with the path last. The query is left out because it travels
// sealed in the head as "q", so the path must be passed without it on both ends. Any difference in
// method, path or keys gives other direction keys, and the message then fails to open.
std::string channelTranscript(ByteView ephemeralPublicKey, std::string_view kid, std::string_view method,
                              std::string_view path, ByteView serverKey) {
    std::string out;
    out.reserve(160 + path.size());
    out += kTranscriptTag;
    out += '\n';
    out += kid;
    out += '\n';
    out += toBase64Url(serverKey);
    out += '\n';
    out += toBase64Url(ephemeralPublicKey);
    out += '\n';
    out += upperCase(method);
    out += '\n';
    out += path;
    return out;
}

// The lines follow the order method, path with query, time, nonce, device id, body hash, channel
// id, not the order of the parameters. Many parameters are string views, so swapped arguments
// still compile and show up only as a signature that does not verify.
std::string canonicalRequest(std::string_view bodyHashHex, std::string_view channelId, std::string_view deviceId,
                             std::string_view method, std::string_view nonce, std::string_view pathWithQuery,
                             std::int64_t timestamp) {
    // Both strings are named locals because the loop below only holds views of them.
    const std::string upperMethod = upperCase(method);
    const std::string time = std::to_string(timestamp);
    std::string out(kCanonicalRequestTag);
    for (std::string_view line : {std::string_view(upperMethod), pathWithQuery, std::string_view(time), nonce, deviceId,
                                  bodyHashHex, channelId}) {
        out += '\n';
        out += line;
    }
    return out;
}

// Signs the canonical text with Ed25519. The body enters through its SHA-256, and the channel id
// ties the signature to one ephemeral key, so it does not verify for the same request in another
// channel.
HeaderList signRequest(ByteView body, std::string_view channelId, std::string_view deviceId, std::string_view method,
                       std::string_view nonce, std::string_view pathWithQuery, const SignKeyPair& key,
                       std::int64_t timestamp) {
    requireSodium();
    const std::string text =
        canonicalRequest(sha256Hex(body), channelId, deviceId, method, nonce, pathWithQuery, timestamp);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    withKey(key.secret(), [&](ByteView secretKey) {
        crypto_sign_detached(signature.data(), nullptr, asBytes(text).data(), text.size(), secretKey.data());
    });
    // The signature must stay the last entry: encryptRequest takes it with back() and carries it
    // in the sealed head instead of sending these headers.
    return HeaderList{{"X-Zelvon-Device", std::string(deviceId)},
                      {"X-Zelvon-Timestamp", std::to_string(timestamp)},
                      {"X-Zelvon-Nonce", std::string(nonce)},
                      {"X-Zelvon-Signature", toBase64Url(signature)}};
}

// Draws from the random source three times, in this order: the ephemeral private key, the head
// nonce, and the AEAD nonce inside sealMessage. A source with prepared output has to follow that
// order.
SealedRequest detail::encryptRequest(const RandomSource& random, const ServerKey& serverKey,
                                     const ChannelRequest& request) {
    requireSodium();
    // Upper-cased before the check, so "get" is accepted, and this one form is used for the
    // signature, the transcript and the GET test below.
    const std::string method = upperCase(request.method);
    if (!matchesMethodPattern(method))
        fail(CryptoErrorCode::invalidArgument, "Invalid HTTP method");
    // "/a/b?x=1" gives the path "/a/b" and the query "x=1". Without a "?" the position is npos,
    // and substr(0, npos) takes the whole target.
    const std::size_t question = request.target.find('?');
    const std::string_view path = request.target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : request.target.substr(question + 1);
    if (!matchesPathPattern(path) || !matchesQueryPattern(query))
        fail(CryptoErrorCode::invalidArgument, "path must be origin-form printable ASCII");

    Bytes ephemeralDrawn = random(kAeadKeyBytes);
    const Secret ephemeralPrivate = Secret::takeOver(std::move(ephemeralDrawn)); // the drawn buffer is wiped
    if (ephemeralPrivate.size() != kAeadKeyBytes)
        throw SodiumError("the random source gave a key of the wrong length");
    Bytes ephemeralPublic(crypto_scalarmult_BYTES);
    crypto_scalarmult_base(ephemeralPublic.data(), ephemeralPrivate.bytes().data());

    // Sent in the clear as a header, because the server needs the ephemeral public key before it
    // can derive anything. The base64url alphabet has no dot, so parseChannelId can split the
    // value at its dots.
    std::string channelId = std::string(kChannelIdTag) + "." + serverKey.kid() + "." + toBase64Url(ephemeralPublic);
    const std::string nonceText = toBase64Url(random(kHeadNonceBytes));
    const ByteView body = request.body;
    Bytes plaintext;
    // Set up while the buffer is still empty, so that an exception at any later step wipes it too.
    // It keeps a pointer, so plaintext must be declared before it.
    WipeOnExit wipePlaintext{&plaintext};

    if (request.appLabel && !matchesAppBuildPattern(*request.appLabel))
        fail(CryptoErrorCode::invalidArgument, "app must be <platform>/<build>");
    std::string signature;
    if (request.signingKey) {
        if (!request.deviceId)
            fail(CryptoErrorCode::invalidArgument, "deviceId required to sign");
        signature = signRequest(body, channelId, *request.deviceId, method, nonceText, pathWithQueryOf(path, query),
                                *request.signingKey, request.timestamp)
                        .back()
                        .second;
    }

    const std::string transcript = channelTranscript(ephemeralPublic, serverKey.kid(), method, path, serverKey.key());
    ChannelKeys keys = deriveKeys(ephemeralPrivate, serverKey.key(), transcript);

    // The head is built once every check has passed, written into one buffer of its exact size; it and the
    // value holding the session token are wiped.
    SecretText headText;
    {
        // Eight is the most members the head can have: "v", "ts", "n" and "q" are always there,
        // and "auth", "app", "dev" and "sig" are optional. A new member raises the number.
        Json head = reservedObject(8);
        head["v"] = 1;
        head["ts"] = request.timestamp;
        head["n"] = nonceText;
        head["q"] = std::string(query);
        if (request.token)
            head["auth"] = std::string(*request.token);
        if (request.appLabel)
            head["app"] = std::string(*request.appLabel);
        if (request.signingKey) {
            head["dev"] = std::string(*request.deviceId);
            head["sig"] = signature;
        }
        SecretJson heldHead(std::move(head));
        // The replace handler turns invalid UTF-8 into U+FFFD, where the default would throw.
        headText = dumpSecretJson(*heldHead, Json::error_handler_t::replace);
    }
    // The exact size is reserved up front. If the vector grew while being filled, it would leave
    // earlier copies of the plaintext in freed memory, out of reach of the wipe.
    plaintext.reserve(headText.size() + 1 + body.size());
    plaintext.insert(plaintext.end(), headText.data(), headText.data() + headText.size());
    plaintext.push_back('\n');
    plaintext.insert(plaintext.end(), body.begin(), body.end());
    Bytes sealed = sealMessage(random, keys.request, plaintext, prefixed("request\n", transcript));

    // The caller must keep this context until the answer arrives. The response key is moved out of
    // keys here, so it cannot be used from there afterwards.
    SealedRequest out{HeaderList{{std::string(kChannelHeader), std::move(channelId)}}, std::nullopt,
                      ChannelContext{transcript, std::move(keys.response)}};
    // For GET and HEAD the whole sealed message, including any body, goes into a header as
    // base64url, which makes it about a third longer. The other methods send the raw bytes as the
    // HTTP body.
    if (method == "GET" || method == "HEAD") {
        out.headers.emplace_back(std::string(kChannelSealedHeader), toBase64Url(sealed));
    } else {
        out.headers.emplace_back("Content-Type", std::string(kChannelContentType));
        out.body = std::move(sealed);
    }
    return out;
}

SealedRequest encryptRequest(const ServerKey& serverKey, const ChannelRequest& request) {
    return detail::encryptRequest(randomBytes, serverKey, request);
}

ChannelResponse decryptResponse(const ChannelContext& context, ByteView body, std::string_view contentType,
                                int httpStatus) {
    requireSodium();
    const std::string type = [&] {
        std::string lower(contentType);
        std::transform(lower.begin(), lower.end(), lower.begin(), asciiLower);
        return lower;
    }();
    // A sealed answer arrives under HTTP 200 whatever its real status, which is in the head: a
    // sealed 404 comes as 200 and is returned as 404. The prefix test lets parameters follow the
    // content type. Once this branch is taken, a message that does not open is an error and is not
    // tried as a plain answer.
    if (httpStatus == 200 && type.starts_with(kChannelContentType)) {
        Bytes plaintext = openMessage(context.responseKey, body, prefixed("response\n", context.transcript));
        WipeOnExit wipePlaintext{&plaintext};
        std::size_t bodyStart = 0;
        const nlohmann::json head = readHead(plaintext, bodyStart);
        const auto status = head.find("status");
        const auto headers = head.find("headers");
        if (status == head.end() || !status->is_number_integer() || headers == head.end() || !headers->is_object())
            fail(CryptoErrorCode::malformed, "Invalid response head");
        // A status no HTTP answer can have is as wrong as one of the wrong type.
        const bool fitsInt = status->is_number_unsigned()
                                 ? status->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<int>::max())
                                 : status->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                       status->get<std::int64_t>() <= std::numeric_limits<int>::max();
        // The test above reads the value by its stored sign. An unsigned 18446744073709551615 read
        // as int64_t would be -1 and would wrongly pass the range.
        if (!fitsInt)
            fail(CryptoErrorCode::malformed, "Invalid response head");
        return ChannelResponse{true, static_cast<int>(status->get<std::int64_t>()),
                               utf8String(ByteView(plaintext).subspan(bodyStart))};
    }

    // A plain answer: accepted only as one of the refusals a server gives without the channel.
    const std::string text = isValidUtf8(body) ? std::string(body.begin(), body.end()) : std::string();
    // Stays empty if the body is not UTF-8, not a JSON object, or has no string at error.code. No
    // refusal code is empty, so all these cases end in the failure below.
    std::string code;
    if (!text.empty()) {
        const nlohmann::json value = parseSortedJson(text);
        if (value.is_object()) {
            const auto error = value.find("error");
            if (error != value.end() && error->is_object()) {
                const auto found = error->find("code");
                if (found != error->end() && found->is_string())
                    code = found->get<std::string>();
            }
        }
    }
    // Both conditions are needed. A 429 with the code "too_many_requests" is returned, marked
    // false as an answer from outside the channel; a 500 with an HTML page, or a known code under
    // status 200, ends in decryptFailed.
    if (httpStatus >= 400 &&
        std::find(kPlainRefusalCodes.begin(), kPlainRefusalCodes.end(), code) != kPlainRefusalCodes.end())
        return ChannelResponse{false, httpStatus, text};
    fail(CryptoErrorCode::decryptFailed, "The server answer is not sealed");
}

// Gives the built-in keys only if both addresses have the same host, ignoring case; scheme, port
// and path are not compared. For another host the list is empty.
std::vector<std::string> detail::builtInKeysFor(std::string_view baseAddress, std::string_view defaultServerAddress,
                                                std::string_view builtInKeys) {
    auto hostOf = [](std::string_view address) {
        const QUrl url(QString::fromUtf8(address.data(), qsizetype(address.size())));
        return url.isValid() ? url.host().toLower() : QString();
    };
    const QString defaultHost = hostOf(defaultServerAddress);
    // The default host is tested for emptiness first, since two unusable addresses would otherwise
    // compare equal and yield the keys.
    if (defaultHost.isEmpty() || hostOf(baseAddress) != defaultHost)
        return {};
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (start <= builtInKeys.size()) {
        // min turns "no more commas" into the end of the text. For "a, b" the first round takes
        // "a" and sets start to 2; the second finds no comma, takes " b", trims it to "b" and sets
        // start to 5, past the size of 4, which ends the loop.
        const std::size_t comma = std::min(builtInKeys.find(',', start), builtInKeys.size());
        std::string_view entry = builtInKeys.substr(start, comma - start);
        while (!entry.empty() && entry.front() == ' ')
            entry.remove_prefix(1);
        while (!entry.empty() && entry.back() == ' ')
            entry.remove_suffix(1);
        if (!entry.empty())
            keys.emplace_back(entry);
        start = comma + 1;
    }
    return keys;
}

std::vector<std::string> builtInKeysFor(std::string_view baseAddress) {
    return detail::builtInKeysFor(baseAddress, build_settings::defaultServerAddress, build_settings::builtInServerKeys);
}

// ---- Server side --------------------------------------------------------------------------------------------

ChannelId parseChannelId(std::string_view value) {
    // Exactly two dots are required. In "zn1.K.E" they are at 3 and 5, so the kid is the one
    // character from position 4. With no first dot, second becomes npos as well and the same test
    // refuses the value.
    const std::size_t first = value.find('.');
    const std::size_t second = first == std::string_view::npos ? first : value.find('.', first + 1);
    if (second == std::string_view::npos || value.substr(0, first) != kChannelIdTag ||
        value.find('.', second + 1) != std::string_view::npos)
        fail(CryptoErrorCode::malformed, "Invalid channel id");
    ChannelId id;
    id.kid = std::string(value.substr(first + 1, second - first - 1));
    // A decoding error is turned into the same failure as the other defects of a channel id.
    try {
        id.ephemeralPublicKey = fromBase64Url(value.substr(second + 1));
    } catch (const CryptoError&) {
        fail(CryptoErrorCode::malformed, "Invalid channel id");
    }
    if (id.kid.empty() || id.ephemeralPublicKey.size() != crypto_scalarmult_BYTES)
        fail(CryptoErrorCode::malformed, "Invalid channel id");
    return id;
}

std::string OpenedRequest::pathWithQuery() const {
    return pathWithQueryOf(path, query);
}

// Opens a request and returns its token, time, nonce and signature without judging them. The
// signature is checked separately, by verifyRequestSignature on the result.
OpenedRequest openRequest(const BoxKeyPair& serverKey, std::string_view method, std::string_view path,
                          std::string_view channelId, ByteView sealed) {
    requireSodium();
    const ChannelId id = parseChannelId(channelId);
    // Compared before any key agreement, so that a request for another server key is reported as
    // keyMismatch and not as a message that does not open.
    if (id.kid != serverKey.id())
        fail(CryptoErrorCode::keyMismatch, "The request is sealed to another server key");
    const std::string upperMethod = upperCase(method);
    const std::string transcript =
        channelTranscript(id.ephemeralPublicKey, id.kid, upperMethod, path, serverKey.bytes());
    ChannelKeys keys = deriveKeys(serverKey.secret(), id.ephemeralPublicKey, transcript);

    Bytes plaintext = openMessage(keys.request, sealed, prefixed("request\n", transcript));
    WipeOnExit wipePlaintext{&plaintext};
    std::size_t bodyStart = 0;
    const nlohmann::json head = readHead(plaintext, bodyStart);

    // A JSON null counts as missing, an empty string as present, and any other type is refused
    // even for an optional field. With required set it returns a value or throws, which is why "n"
    // and "q" can be dereferenced below.
    auto text = [&](const char* key, bool required) -> std::optional<std::string> {
        const auto it = head.find(key);
        if (it == head.end() || it->is_null()) {
            if (required)
                fail(CryptoErrorCode::malformed, "Unsupported channel head");
            return std::nullopt;
        }
        if (!it->is_string())
            fail(CryptoErrorCode::malformed, "Unsupported channel head");
        return it->get<std::string>();
    };
    const auto ts = head.find("ts");
    if (ts == head.end() || !ts->is_number_integer())
        fail(CryptoErrorCode::malformed, "Unsupported channel head");

    // The initialisers are positional and must follow the member order of OpenedRequest; several
    // neighbours have the same type, so a swap would compile. The body is copied because plaintext
    // is wiped on return.
    OpenedRequest out{upperMethod,
                      std::string(path),
                      std::string(channelId),
                      ts->get<std::int64_t>(),
                      *text("n", true),
                      *text("q", true),
                      text("auth", false),
                      text("app", false),
                      text("dev", false),
                      text("sig", false),
                      Bytes(plaintext.begin() + static_cast<std::ptrdiff_t>(bodyStart), plaintext.end()),
                      ChannelContext{transcript, std::move(keys.response)}};
    return out;
}

// A missing device id or signature gives false, just like a wrong signature. The device id is only
// part of the signed text here, so the caller must pass the key that belongs to that device.
bool verifyRequestSignature(const OpenedRequest& request, const PublicKey& deviceKey) {
    requireSodium();
    if (!request.deviceId || !request.signature)
        return false;
    Bytes signature;
    try {
        signature = fromBase64Url(*request.signature);
    } catch (const CryptoError&) {
        return false;
    }
    // crypto_sign_verify_detached takes no signature length and reads 64 bytes, so a shorter value
    // must not reach it.
    if (signature.size() != crypto_sign_BYTES)
        return false;
    const std::string text =
        canonicalRequest(sha256Hex(request.body), request.channelId, *request.deviceId, request.method, request.nonce,
                         request.pathWithQuery(), request.timestamp);
    return crypto_sign_verify_detached(signature.data(), asBytes(text).data(), text.size(), deviceKey.bytes().data()) ==
           0;
}

// The status goes into the sealed head. The HTTP answer that carries the result needs status 200
// and the channel content type, or decryptResponse takes it for a plain answer.
Bytes detail::sealResponse(const RandomSource& random, const ChannelContext& context, int status, std::string_view body,
                           const Json& headers) {
    requireSodium();
    Json head = Json::object();
    head["v"] = 1;
    head["status"] = status;
    // decryptResponse refuses a head whose "headers" is not an object, so any other value is sent
    // as an empty one.
    head["headers"] = headers.is_object() ? headers : Json::object();
    // The indent of -1 gives compact output without line feeds, which readHead relies on to find
    // the end of the head.
    const std::string headText = head.dump(-1, ' ', false, Json::error_handler_t::replace);
    Bytes plaintext;
    WipeOnExit wipePlaintext{&plaintext};
    plaintext.reserve(headText.size() + 1 + body.size());
    plaintext.insert(plaintext.end(), headText.begin(), headText.end());
    plaintext.push_back('\n');
    plaintext.insert(plaintext.end(), body.begin(), body.end());
    return sealMessage(random, context.responseKey, plaintext, prefixed("response\n", context.transcript));
}

Bytes sealResponse(const ChannelContext& context, int status, std::string_view body, const Json& headers) {
    return detail::sealResponse(randomBytes, context, status, body, headers);
}

} // namespace zelvon
