#include "crypto/envelope.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/ascii.h"
#include "base/json_parse.h"
#include "base/utf8.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991; // 2^53 - 1
constexpr std::size_t kBindingHashBytes = 32;

// The character classes of the header and context patterns, one table lookup per character.
enum EnvelopeCharClass : std::uint8_t {
    kLowerOrDigitOrDash = 1,       // [a-z0-9-]
    kIdCharacter = 2,              // [A-Za-z0-9._:@-]
    kLowerOrDigitOrUnderscore = 4, // [a-z0-9_]
};

constexpr std::array<std::uint8_t, 256> makeEnvelopeCharClasses() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        const bool digit = c >= '0' && c <= '9';
        std::uint8_t bits = 0;
        if (lower || digit || c == '-')
            bits |= kLowerOrDigitOrDash;
        if (lower || upper || digit || c == '.' || c == '_' || c == ':' || c == '@' || c == '-')
            bits |= kIdCharacter;
        if (lower || digit || c == '_')
            bits |= kLowerOrDigitOrUnderscore;
        table[static_cast<std::size_t>(c)] = bits;
    }
    return table;
}
constexpr auto kEnvelopeCharClasses = makeEnvelopeCharClasses();

bool envelopeCharsAllIn(std::string_view s, std::uint8_t bits) {
    std::uint8_t all = bits;
    for (char c : s)
        all &= kEnvelopeCharClasses[static_cast<unsigned char>(c)];
    return all == bits;
}

// ^[a-z][a-z0-9-]{0,63}$
bool matchesPurposePattern(std::string_view s) {
    return !s.empty() && s.size() <= 64 && isAsciiLower(s[0]) && envelopeCharsAllIn(s.substr(1), kLowerOrDigitOrDash);
}

// ^[A-Za-z0-9._:@-]{1,128}$
bool matchesIdPattern(std::string_view s) {
    return !s.empty() && s.size() <= 128 && envelopeCharsAllIn(s, kIdCharacter);
}

// ^[a-z][a-z0-9_]{0,31}$
bool matchesContextKey(std::string_view s) {
    return !s.empty() && s.size() <= 32 && isAsciiLower(s[0]) &&
           envelopeCharsAllIn(s.substr(1), kLowerOrDigitOrUnderscore);
}

void appendJsonString(std::string& out, std::string_view text) {
    bool plain = true;
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    if (plain) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

// The header segment: base64url of the compact JSON object, keys in the documented order.
std::string serializeHeader(std::string_view alg, std::string_view keyId, const std::optional<std::int64_t>& keyVersion,
                            std::string_view purpose, const std::string* signerId, const Bytes* nonce,
                            const KdfParams* kdf) {
    std::string json;
    json.reserve(160);
    json += R"({"v":1,"alg":)";
    appendJsonString(json, alg);
    json += R"(,"p":)";
    appendJsonString(json, purpose);
    json += R"(,"kid":)";
    appendJsonString(json, keyId);
    if (keyVersion) {
        json += R"(,"kv":)";
        json += std::to_string(*keyVersion);
    }
    if (nonce) {
        json += R"(,"n":")";
        json += toBase64Url(*nonce);
        json += '"';
    }
    if (kdf) {
        json += R"(,"kdf":{"alg":"argon2id13","ops":)";
        json += std::to_string(kdf->ops);
        json += R"(,"mem":)";
        json += std::to_string(kdf->mem);
        json += R"(,"salt":")";
        json += toBase64Url(kdf->salt);
        json += R"("})";
    }
    if (signerId) {
        json += R"(,"sig":)";
        appendJsonString(json, *signerId);
    }
    json += '}';
    return toBase64Url(asBytes(json));
}

// The canonical context in two steps, so it is written in one piece: its length, with every entry checked in
// key order (the first offender is refused), then its text at `out`, which answers its end.
std::size_t canonicalContextLength(const EnvelopeContext& context) {
    std::size_t length = context.empty() ? 2 : 1 + context.size(); // the braces and the commas between entries
    for (const auto& entry : context) {
        const std::string& key = entry.first;
        const ContextValue& value = entry.second;
        auto refuse = [&key](const char* what) {
            fail(CryptoErrorCode::invalidArgument, QString::fromUtf8(what) + QStringLiteral("\"") +
                                                       QString::fromUtf8(key.data(), qsizetype(key.size())) +
                                                       QStringLiteral("\""));
        };
        if (!matchesContextKey(key))
            refuse("Invalid context key ");
        length += key.size() + 3; // "key":
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            if (*number < 0 || *number > kMaxSafeInteger)
                refuse("Invalid context value for ");
            char digits[20];
            length += static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, *number).ptr - digits);
        } else {
            const auto& text = std::get<std::string>(value);
            if (!matchesIdPattern(text))
                refuse("Invalid context value for ");
            length += text.size() + 2;
        }
    }
    return length;
}

char* writeCanonicalContext(char* out, const EnvelopeContext& context) {
    auto put = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    *out++ = '{';
    bool first = true;
    for (const auto& [key, value] : context) {
        if (!first)
            *out++ = ',';
        first = false;
        *out++ = '"';
        put(key);
        put("\":");
        if (const auto* number = std::get_if<std::int64_t>(&value)) {
            char digits[20];
            put(std::string_view(
                digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, *number).ptr - digits)));
        } else {
            *out++ = '"';
            put(std::get<std::string>(value));
            *out++ = '"';
        }
    }
    *out++ = '}';
    return out;
}

// The canonical context, written at the end of the given text.
void appendCanonicalContext(std::string& out, const EnvelopeContext& context) {
    const std::size_t at = out.size();
    out.resize(at + canonicalContextLength(context));
    writeCanonicalContext(out.data() + at, context);
}

// "znv1" "\n" header "\n" canonical context
std::string_view associatedData(std::string& ad, std::string_view headerText, const EnvelopeContext& context) {
    if (ad.capacity() > 65536)
        std::string().swap(ad); // a long header once is not held on to
    ad.resize(kEnvelopeTag.size() + headerText.size() + 2 + canonicalContextLength(context));
    char* out = ad.data();
    std::memcpy(out, kEnvelopeTag.data(), kEnvelopeTag.size());
    out += kEnvelopeTag.size();
    *out++ = '\n';
    std::memcpy(out, headerText.data(), headerText.size());
    out += headerText.size();
    *out++ = '\n';
    writeCanonicalContext(out, context);
    return ad;
}

// The associated data of the envelope being sealed or opened on this thread. It holds nothing secret (the header
// and the context); kept from one envelope to the next, it costs no allocation per envelope.
std::string& associatedDataBuffer() {
    thread_local std::string buffer;
    return buffer;
}

std::string associatedData(std::string_view headerText, std::string_view canonical) {
    std::string ad;
    ad.reserve(kEnvelopeTag.size() + headerText.size() + canonical.size() + 2);
    ad += kEnvelopeTag;
    ad += '\n';
    ad += headerText;
    ad += '\n';
    ad += canonical;
    return ad;
}

// "znv1-sig\n" header "." ciphertext "\n" canonical context
std::string signatureMessage(std::string_view headerText, std::string_view ciphertextText, std::string_view canonical) {
    std::string message;
    message.reserve(headerText.size() + ciphertextText.size() + canonical.size() + 16);
    message += kEnvelopeTag;
    message += "-sig\n";
    message += headerText;
    message += '.';
    message += ciphertextText;
    message += '\n';
    message += canonical;
    return message;
}

// "znv1." header "." with room reserved for the base64url of so many ciphertext bytes and `extra` characters.
std::string envelopeStart(std::string_view headerText, std::size_t ciphertextBytes, std::size_t extra = 0) {
    std::string text;
    text.reserve(kEnvelopeTag.size() + headerText.size() + 2 + base64UrlLength(ciphertextBytes) + extra);
    text += kEnvelopeTag;
    text += '.';
    text += headerText;
    text += '.';
    return text;
}

void appendBase64Url(std::string& text, ByteView bytes) {
    const std::size_t at = text.size();
    text.resize(at + base64UrlLength(bytes.size()));
    writeBase64Url(bytes, text.data() + at);
}

std::string assemble(std::string_view headerText, ByteView ciphertext, std::size_t extra = 0) {
    std::string text = envelopeStart(headerText, ciphertext.size(), extra);
    appendBase64Url(text, ciphertext);
    return text;
}

// XChaCha20-Poly1305 (the IETF construction with associated data, as libsodium's crypto_aead_xchacha20poly1305_ietf)
// written straight into the envelope text: each piece of ciphertext is encrypted into a small buffer that stays in
// the cache and is encoded at once, so a large payload is never held twice nor in a temporary as large as itself.
void appendSealedXChaCha(std::string& text, ByteView plaintext, std::string_view ad, const std::uint8_t* nonce,
                         const std::uint8_t* key) {
    // A multiple of three (whole base64url groups) and of 64 (whole ChaCha20 blocks).
    constexpr std::size_t kPiece = 192 * 32;
    std::uint8_t subkey[crypto_core_hchacha20_OUTPUTBYTES];
    crypto_core_hchacha20(subkey, nonce, key, nullptr);
    std::uint8_t innerNonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
    std::memcpy(innerNonce + 4, nonce + crypto_core_hchacha20_INPUTBYTES, 8);

    crypto_onetimeauth_poly1305_state mac;
    {
        std::uint8_t block0[64] = {};
        crypto_stream_chacha20_ietf(block0, sizeof block0, innerNonce, subkey);
        crypto_onetimeauth_poly1305_init(&mac, block0);
        sodium_memzero(block0, sizeof block0);
    }
    static const std::uint8_t zeros[16] = {};
    if (!ad.empty())
        crypto_onetimeauth_poly1305_update(&mac, asBytes(ad).data(), ad.size());
    crypto_onetimeauth_poly1305_update(&mac, zeros, (16 - ad.size() % 16) % 16);

    std::uint8_t piece[kPiece + kAeadTagBytes];
    // An empty message still goes through one (empty) piece; libsodium takes no null input pointer.
    const std::uint8_t* m = plaintext.empty() ? zeros : plaintext.data();
    std::size_t left = plaintext.size();
    std::uint32_t counter = 1;
    const std::size_t at = text.size();
    text.resize(at + base64UrlLength(plaintext.size() + kAeadTagBytes));
    char* out = text.data() + at;
    while (true) {
        const std::size_t length = std::min(left, kPiece);
        crypto_stream_chacha20_ietf_xor_ic(piece, m, length, innerNonce, counter, subkey);
        crypto_onetimeauth_poly1305_update(&mac, piece, length);
        m += length;
        left -= length;
        counter += static_cast<std::uint32_t>(kPiece / 64);
        if (left == 0) {
            // The last piece carries the tag.
            std::uint8_t lengths[16];
            const std::uint64_t adLength = ad.size(), messageLength = plaintext.size();
            for (int k = 0; k < 8; ++k) {
                lengths[k] = static_cast<std::uint8_t>(adLength >> (8 * k));
                lengths[8 + k] = static_cast<std::uint8_t>(messageLength >> (8 * k));
            }
            crypto_onetimeauth_poly1305_update(&mac, zeros, (16 - plaintext.size() % 16) % 16);
            crypto_onetimeauth_poly1305_update(&mac, lengths, sizeof lengths);
            crypto_onetimeauth_poly1305_final(&mac, piece + length);
            writeBase64Url(ByteView(piece, length + kAeadTagBytes), out);
            break;
        }
        out = writeBase64Url(ByteView(piece, length), out);
    }
    sodium_memzero(subkey, sizeof subkey);
    sodium_memzero(&mac, sizeof mac);
}

[[noreturn]] void failDecryption() {
    fail(CryptoErrorCode::decryptFailed, "Decryption failed");
}

// What one pass over the header's bytes tells, eight at a time: whether they are all ASCII (which is valid UTF-8),
// and whether none is a control character or a backslash (a JSON text without them has no escapes, and none of
// its strings needs checking for them).
struct HeaderByteKinds {
    bool ascii = true;
    bool plain = true;
};

HeaderByteKinds headerByteKindsOf(ByteView bytes) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    std::uint64_t high = 0;
    std::uint64_t special = 0;
    // A byte below n shows as its high bit in (w - n * ones) & ~w (a borrow starts only at such a byte).
    auto take = [&](std::uint64_t w) {
        high |= w;
        special |= (w - 0x20 * ones) & ~w;
        const std::uint64_t backslashes = w ^ ('\\' * ones);
        special |= (backslashes - ones) & ~backslashes;
    };
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, sizeof word);
        take(word);
    }
    if (i < bytes.size()) {
        std::uint64_t word = 'A' * ones;
        std::memcpy(&word, bytes.data() + i, bytes.size() - i);
        take(word);
    }
    return {(high & highs) == 0, (special & highs) == 0};
}

void verifySignature(const ParsedEnvelope& parsed, std::string_view canonical,
                     const std::optional<PublicKey>& verifier) {
    if (!verifier)
        return;
    const auto& signature = parsed.signature();
    if (!signature || parsed.header().signer() != verifier->id())
        fail(CryptoErrorCode::signatureInvalid, "Envelope is not signed by the expected key");
    const std::string message = signatureMessage(parsed.headerText(), parsed.ciphertextText(), canonical);
    const bool verified = signature->size() == crypto_sign_BYTES &&
                          verifier->bytes().size() == crypto_sign_PUBLICKEYBYTES &&
                          crypto_sign_verify_detached(signature->data(), asBytes(message).data(), message.size(),
                                                      verifier->bytes().data()) == 0;
    if (!verified)
        fail(CryptoErrorCode::signatureInvalid, "Envelope signature does not verify");
}

// ---- Reading the header ----------------------------------------------------------------------------------
//
// The header is JSON. The headers this program writes (flat texts and small integers, one small "kdf" object) are
// read by a scanner that allocates nothing beyond the values it keeps; anything else it meets (escapes, other
// numbers, nesting, a value that is not an object) is handed to the full JSON parser. Both give the same fields,
// and one validation runs over them.

// One header value as the checks need it. Texts are views into the header JSON (or the parser's copy of it).
struct HeaderValue {
    enum class Kind { absent, null, boolean, integer, floating, string, array, object };
    Kind kind = Kind::absent;
    bool boolean = false;
    std::optional<std::int64_t> safeInteger; // integers whose absolute value is at most 2^53 - 1
    double number = 0;                       // every number, for the version comparison
    std::string_view text;                   // strings

    bool present() const { return kind != Kind::absent && kind != Kind::null; }
    bool isString() const { return kind == Kind::string; }
};

struct HeaderFields {
    bool isObject = true;
    std::string versionText; // the text form of "v" when only the full parser can give it
    HeaderValue v, alg, p, kid, kv, n, kdf, sig;
    HeaderValue kdfAlg, kdfOps, kdfMem, kdfSalt; // the entries of "kdf" when it is an object
};

HeaderValue* topLevelField(HeaderFields& f, std::string_view key) {
    if (key.size() > 3)
        return nullptr;
    if (key == "v")
        return &f.v;
    if (key == "alg")
        return &f.alg;
    if (key == "p")
        return &f.p;
    if (key == "kid")
        return &f.kid;
    if (key == "kv")
        return &f.kv;
    if (key == "n")
        return &f.n;
    if (key == "kdf")
        return &f.kdf;
    if (key == "sig")
        return &f.sig;
    return nullptr;
}

HeaderValue* kdfField(HeaderFields& f, std::string_view key) {
    if (key == "alg")
        return &f.kdfAlg;
    if (key == "ops")
        return &f.kdfOps;
    if (key == "mem")
        return &f.kdfMem;
    if (key == "salt")
        return &f.kdfSalt;
    return nullptr;
}

// The scanner for plain headers. Answers false where the full parser must decide.
class PlainHeaderScanner {
public:
    // `plain`: the text holds no control character and no backslash.
    PlainHeaderScanner(std::string_view json, bool plain)
        : _s(json)
        , _plain(plain) {}

    bool scan(HeaderFields& fields) {
        if (written(fields))
            return true;
        fields = HeaderFields();
        _i = 0;
        skipSpace();
        if (!object(fields, true))
            return false;
        skipSpace();
        return _i == _s.size();
    }

private:
    // The layout serializeHeader writes for every envelope but a password one: no blanks, each key once and in
    // its order. Read without looking the keys up; false for any other text, which the general reading takes.
    bool written(HeaderFields& fields) {
        if (!literal(R"({"v":1,"alg":)"))
            return false;
        fields.v.kind = HeaderValue::Kind::integer;
        fields.v.safeInteger = 1;
        fields.v.number = 1;
        if (!text(fields.alg) || !literal(R"(,"p":)") || !text(fields.p) || !literal(R"(,"kid":)") || !text(fields.kid))
            return false;
        if (literal(R"(,"kv":)") && !integer(fields.kv))
            return false;
        if (literal(R"(,"n":)") && !text(fields.n))
            return false;
        if (literal(R"(,"sig":)") && !text(fields.sig))
            return false;
        return consume('}') && _i == _s.size();
    }

    bool literal(std::string_view expected) {
        if (_s.size() - _i < expected.size() || std::memcmp(_s.data() + _i, expected.data(), expected.size()) != 0)
            return false;
        _i += expected.size();
        return true;
    }

    bool text(HeaderValue& out) {
        std::string_view value;
        if (!string(value))
            return false;
        out.kind = HeaderValue::Kind::string;
        out.text = value;
        return true;
    }

    bool object(HeaderFields& fields, bool topLevel) {
        if (!consume('{'))
            return false;
        skipSpace();
        if (consume('}'))
            return true;
        while (true) {
            std::string_view key;
            if (!string(key))
                return false;
            skipSpace();
            if (!consume(':'))
                return false;
            skipSpace();
            HeaderValue* target = topLevel ? topLevelField(fields, key) : kdfField(fields, key);
            if (topLevel && target == &fields.kdf && peek() == '{') {
                // A later "kdf" replaces an earlier one wholly.
                fields.kdfAlg = fields.kdfOps = fields.kdfMem = fields.kdfSalt = HeaderValue();
                fields.kdf = HeaderValue();
                fields.kdf.kind = HeaderValue::Kind::object;
                if (!object(fields, false))
                    return false;
            } else {
                HeaderValue ignored;
                if (!scalar(target ? *target : ignored))
                    return false;
            }
            skipSpace();
            if (consume('}'))
                return true;
            if (!consume(','))
                return false;
            skipSpace();
        }
    }

    bool scalar(HeaderValue& out) {
        out = HeaderValue();
        const char c = peek();
        if (c == '"') {
            std::string_view text;
            if (!string(text))
                return false;
            out.kind = HeaderValue::Kind::string;
            out.text = text;
            return true;
        }
        if (c == '-' || isAsciiDigit(c))
            return integer(out);
        for (const auto& [word, kind] :
             {std::pair<std::string_view, HeaderValue::Kind>{"null", HeaderValue::Kind::null},
              {"true", HeaderValue::Kind::boolean},
              {"false", HeaderValue::Kind::boolean}}) {
            if (_s.substr(_i, word.size()) == word) {
                _i += word.size();
                out.kind = kind;
                out.boolean = word == "true";
                return true;
            }
        }
        return false; // arrays, nested objects, malformed text
    }

    // -?(0|[1-9][0-9]*) of at most 15 digits, so within the safe range; fractions and exponents go to the parser.
    bool integer(HeaderValue& out) {
        const bool negative = consume('-');
        const std::size_t start = _i;
        while (_i < _s.size() && isAsciiDigit(_s[_i]))
            ++_i;
        const std::size_t digits = _i - start;
        if (digits == 0 || digits > 15 || (digits > 1 && _s[start] == '0'))
            return false;
        if (_i < _s.size() && (_s[_i] == '.' || _s[_i] == 'e' || _s[_i] == 'E'))
            return false;
        std::int64_t value = 0;
        for (std::size_t k = start; k < _i; ++k)
            value = value * 10 + (_s[k] - '0');
        if (negative)
            value = -value;
        out.kind = HeaderValue::Kind::integer;
        out.safeInteger = value;
        out.number = static_cast<double>(value);
        return true;
    }

    // A string without escapes or control characters (the text is already valid UTF-8): the text up to the next
    // quote, when none of it is a backslash or a control character.
    bool string(std::string_view& out) {
        if (!consume('"'))
            return false;
        const char* const start = _s.data() + _i;
        const auto* const quote = static_cast<const char*>(std::memchr(start, '"', _s.size() - _i));
        if (!quote)
            return false;
        if (!_plain)
            for (const char* p = start; p != quote; ++p)
                if (static_cast<unsigned char>(*p) < 0x20 || *p == '\\')
                    return false;
        out = std::string_view(start, static_cast<std::size_t>(quote - start));
        _i += out.size() + 1;
        return true;
    }

    char peek() const { return _i < _s.size() ? _s[_i] : '\0'; }
    bool consume(char c) {
        if (peek() != c)
            return false;
        ++_i;
        return true;
    }
    void skipSpace() {
        while (_i < _s.size() && (_s[_i] == ' ' || _s[_i] == '\t' || _s[_i] == '\n' || _s[_i] == '\r'))
            ++_i;
    }

    std::string_view _s;
    bool _plain;
    std::size_t _i = 0;
};

HeaderValue valueOf(const nlohmann::json& value) {
    HeaderValue out;
    using Kind = HeaderValue::Kind;
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        out.kind = Kind::null;
        break;
    case nlohmann::json::value_t::boolean:
        out.kind = Kind::boolean;
        out.boolean = value.get<bool>();
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        out.kind = Kind::integer;
        if (value.is_number_unsigned()
                ? value.get<std::uint64_t>() <= std::uint64_t(kMaxSafeInteger)
                : value.get<std::int64_t>() >= -kMaxSafeInteger && value.get<std::int64_t>() <= kMaxSafeInteger)
            out.safeInteger = value.get<std::int64_t>();
        out.number = value.get<double>();
        break;
    case nlohmann::json::value_t::number_float:
        out.kind = Kind::floating;
        out.number = value.get<double>();
        break;
    case nlohmann::json::value_t::string:
        out.kind = Kind::string;
        out.text = value.get_ref<const std::string&>();
        break;
    case nlohmann::json::value_t::array:
        out.kind = Kind::array;
        break;
    case nlohmann::json::value_t::object:
        out.kind = Kind::object;
        break;
    default:
        out.kind = Kind::null;
        break;
    }
    return out;
}

// The same fields through the full JSON parser, whose result the caller keeps while the fields are in use. Parsed
// into a sorted map: a hostile header with many keys costs n log n, not n squared.
HeaderFields parseHeaderJson(std::string_view json, std::optional<nlohmann::json>& storage) {
    const nlohmann::json& header = storage.emplace(parseSortedJson(json));
    if (header.is_discarded())
        fail(CryptoErrorCode::malformed, "Envelope header is not JSON");
    HeaderFields fields;
    if (!header.is_object()) {
        fields.isObject = false;
        return fields;
    }
    for (const char* key : {"v", "alg", "p", "kid", "kv", "n", "kdf", "sig"})
        if (const auto it = header.find(key); it != header.end())
            *topLevelField(fields, key) = valueOf(*it);
    if (const auto v = header.find("v"); v != header.end())
        fields.versionText = v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (const auto kdf = header.find("kdf"); kdf != header.end() && kdf->is_object())
        for (const char* key : {"alg", "ops", "mem", "salt"})
            if (const auto it = kdf->find(key); it != kdf->end())
                *kdfField(fields, key) = valueOf(*it);
    return fields;
}

HeaderFields readHeaderFields(std::string_view json, bool plain, std::optional<nlohmann::json>& storage) {
    HeaderFields fields;
    if (!PlainHeaderScanner(json, plain).scan(fields))
        fields = parseHeaderJson(json, storage);
    return fields;
}

// The text form of the version value for its message: a text as it is, anything else as JSON.
QString versionText(const HeaderFields& h) {
    using Kind = HeaderValue::Kind;
    switch (h.v.kind) {
    case Kind::absent:
    case Kind::null:
        return QStringLiteral("null");
    case Kind::boolean:
        return h.v.boolean ? QStringLiteral("true") : QStringLiteral("false");
    case Kind::string:
        return QString::fromUtf8(h.v.text.data(), qsizetype(h.v.text.size()));
    case Kind::integer:
        if (h.v.safeInteger)
            return QString::number(*h.v.safeInteger);
        break;
    default:
        break;
    }
    return QString::fromStdString(h.versionText);
}

// The checked header fields, as views into the header JSON (or the full parser's copy of it).
struct CheckedHeader {
    std::string_view alg;
    std::string_view purpose;
    std::string_view keyId;
    std::optional<std::int64_t> keyVersion;
    std::optional<std::string_view> nonce;
    std::optional<std::string_view> signer;
    bool hasKdf = false;
    std::int64_t kdfOps = 0;
    std::int64_t kdfMem = 0;
    std::string_view kdfSalt;
};

// The header checks, in the order their failures are raised.
CheckedHeader checkHeader(const HeaderFields& h) {
    using Kind = HeaderValue::Kind;
    CheckedHeader out;
    if (!h.isObject)
        fail(CryptoErrorCode::malformed, "Envelope header is not an object");

    const bool versionOne = (h.v.kind == Kind::integer || h.v.kind == Kind::floating) && h.v.number == 1.0;
    if (!versionOne)
        fail(CryptoErrorCode::unsupported, QStringLiteral("Unsupported envelope version ") + versionText(h));

    if (!h.alg.isString() ||
        (h.alg.text != kAlgXc20p && h.alg.text != kAlgX25519Seal && h.alg.text != kAlgArgon2idXc20p))
        fail(CryptoErrorCode::unsupported, "Unsupported envelope algorithm");
    out.alg = h.alg.text;

    if (!h.p.isString() || !matchesPurposePattern(h.p.text))
        fail(CryptoErrorCode::malformed, "Invalid purpose");
    out.purpose = h.p.text;

    if (!h.kid.isString() || !matchesIdPattern(h.kid.text))
        fail(CryptoErrorCode::malformed, "Invalid key id");
    out.keyId = h.kid.text;

    if (h.kv.present()) {
        if (!h.kv.safeInteger || *h.kv.safeInteger < 1)
            fail(CryptoErrorCode::malformed, "Invalid key version");
        out.keyVersion = *h.kv.safeInteger;
    }

    if (h.sig.present()) {
        if (!h.sig.isString() || !matchesIdPattern(h.sig.text))
            fail(CryptoErrorCode::malformed, "Invalid signer id");
        out.signer = h.sig.text;
    }

    if (out.alg == kAlgX25519Seal) {
        if (h.n.present() || h.kdf.present())
            fail(CryptoErrorCode::malformed, "Unexpected fields for sealed box");
    } else {
        if (!h.n.isString())
            fail(CryptoErrorCode::malformed, "Missing nonce");
        out.nonce = h.n.text;
    }

    if (out.alg != kAlgArgon2idXc20p) {
        if (h.kdf.present())
            fail(CryptoErrorCode::malformed, "Unexpected KDF parameters");
        return out;
    }
    if (h.kdf.kind != Kind::object || !h.kdfAlg.isString() || h.kdfAlg.text != "argon2id13" || !h.kdfOps.safeInteger ||
        !h.kdfMem.safeInteger || !h.kdfSalt.isString())
        fail(CryptoErrorCode::malformed, "Invalid KDF parameters");
    out.hasKdf = true;
    out.kdfOps = *h.kdfOps.safeInteger;
    out.kdfMem = *h.kdfMem.safeInteger;
    out.kdfSalt = h.kdfSalt.text;
    return out;
}

// An envelope text cut at its dots: the first four segments and the exact count.
struct EnvelopeSegments {
    std::string_view segment[4];
    std::size_t count = 0;
};

// The checks that come before the header is decoded: length, prefix, number of segments. With `wholeText` false
// the text after the second dot is taken as the third segment without looking for more dots in it: the caller
// then decodes it as base64url, which has no dot, or starts again with the whole text looked at.
EnvelopeSegments splitEnvelope(std::string_view text, bool wholeText = true) {
    if (text.size() > kEnvelopeMaxLength && utf16Length(text) > kEnvelopeMaxLength)
        fail(CryptoErrorCode::malformed, "Envelope must be a string");

    EnvelopeSegments out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = wholeText || out.count < 2 ? text.find('.', start) : std::string_view::npos;
        const std::string_view segment = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (out.count < 4)
            out.segment[out.count] = segment;
        ++out.count;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    if (out.segment[0] != kEnvelopeTag)
        fail(CryptoErrorCode::unsupported, "Unknown envelope prefix");
    if (out.count != 3 && out.count != 4)
        fail(CryptoErrorCode::malformed, "Wrong number of envelope segments");
    return out;
}

// The header segment decoded and checked. The usual header is a few hundred bytes: decoded into the caller's
// stack buffer, a longer one into `longHeader`. The views of the result point into one of the two, or into
// `storage` when the full JSON parser had to read the header.
CheckedHeader readHeader(std::string_view segment, std::span<std::uint8_t> shortHeader, Bytes& longHeader,
                         std::optional<nlohmann::json>& storage) {
    if (segment.size() % 4 == 1)
        fromBase64Url(segment); // refused as every text of that length
    const std::size_t headerLength = base64UrlDecodedLength(segment.size());
    std::span<std::uint8_t> headerBytes = shortHeader.first(std::min(headerLength, shortHeader.size()));
    if (headerLength > shortHeader.size()) {
        longHeader.resize(headerLength);
        headerBytes = longHeader;
    }
    fromBase64UrlInto(segment, headerBytes);
    const HeaderByteKinds kinds = headerByteKindsOf(headerBytes);
    if (!kinds.ascii && !isValidUtf8(headerBytes))
        fail(CryptoErrorCode::malformed, "Invalid UTF-8");
    const std::string_view headerJson(reinterpret_cast<const char*>(headerBytes.data()), headerBytes.size());
    return checkHeader(readHeaderFields(headerJson, kinds.plain, storage));
}

bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

void checkExpectations(const CheckedHeader& header, std::string_view alg, std::string_view keyId,
                       const std::optional<std::int64_t>& keyVersion, std::string_view purpose) {
    if (!sameText(header.alg, alg))
        fail(CryptoErrorCode::contextMismatch, "Unexpected envelope algorithm");
    if (!sameText(header.purpose, purpose))
        fail(CryptoErrorCode::contextMismatch, "Envelope is for a different purpose");
    if (!sameText(header.keyId, keyId))
        fail(CryptoErrorCode::contextMismatch, "Envelope is for a different key");
    if (header.keyVersion != keyVersion)
        fail(CryptoErrorCode::contextMismatch, "Envelope is for a different key version");
}

// The 24 nonce bytes of a symmetric envelope. Only a text of 32 characters decodes to them; any other is refused
// after its encoding.
std::array<std::uint8_t, kAeadNonceBytes> decodeNonce(const std::optional<std::string_view>& nonceText) {
    if (!nonceText)
        fail(CryptoErrorCode::malformed, "Invalid base64url string");
    std::array<std::uint8_t, kAeadNonceBytes> nonce;
    if (nonceText->size() != base64UrlLength(kAeadNonceBytes)) {
        fromBase64Url(*nonceText);
        fail(CryptoErrorCode::malformed, "Invalid nonce length");
    }
    fromBase64UrlInto(*nonceText, nonce);
    return nonce;
}

// Opens XChaCha20-Poly1305 in place: the bytes hold the ciphertext and tag and are left holding the plaintext in
// front, whose length is answered. Every failure, a key of the wrong length included, is decrypt_failed; the bytes
// are wiped then.
std::size_t openXChaChaSpanInPlace(std::span<std::uint8_t> buffer, std::string_view ad, const std::uint8_t* nonce,
                                   ByteView key) {
    if (buffer.size() < kAeadTagBytes || key.size() != kAeadKeyBytes)
        failDecryption();
    const bool opened = withKey(key, [&](ByteView guarded) {
        return crypto_aead_xchacha20poly1305_ietf_decrypt(buffer.data(), nullptr, nullptr, buffer.data(), buffer.size(),
                                                          asBytes(ad).data(), ad.size(), nonce, guarded.data()) == 0;
    });
    if (!opened) {
        wipe(buffer);
        failDecryption();
    }
    return buffer.size() - kAeadTagBytes;
}

// Makes the buffer `extra` bytes longer. A buffer that must grow is copied and the old one wiped, so nothing it
// held is left behind in freed memory.
void envelopeGrowWiping(Bytes& buffer, std::size_t extra) {
    if (buffer.size() + extra > buffer.capacity()) {
        Bytes larger;
        larger.reserve(std::max(buffer.capacity() * 2, buffer.size() + extra));
        larger.insert(larger.end(), buffer.begin(), buffer.end());
        wipe(buffer);
        buffer.swap(larger);
    }
    buffer.resize(buffer.size() + extra);
}

} // namespace

// Parsing and header validation; a friend of the parsed types.
class EnvelopeParser {
public:
    static ParsedEnvelope parse(std::string_view text) {
        // Most envelopes have three segments. The ciphertext, the longest by far, is first read by its decoding
        // rather than by a search for dots beforehand: a text that decodes has none. Any failure on that way is
        // raised by reading the text again with every dot counted, so every refusal stays the one, and in the
        // order, it was.
        try {
            return parse(text, false);
        } catch (const CryptoError&) {
        }
        return parse(text, true);
    }

private:
    static ParsedEnvelope parse(std::string_view text, bool wholeText) {
        const EnvelopeSegments segments = splitEnvelope(text, wholeText);
        const std::string_view headerText = segments.segment[1];
        const std::string_view ciphertextText = segments.segment[2];
        const std::optional<std::string_view> signatureText =
            segments.count == 4 ? std::optional(segments.segment[3]) : std::nullopt;

        ParsedEnvelope parsed;
        std::array<std::uint8_t, 768> shortHeader;
        Bytes longHeader;
        std::optional<nlohmann::json> storage; // only when the full parser reads the header
        const CheckedHeader h = readHeader(headerText, shortHeader, longHeader, storage);
        // A signed envelope has a fourth segment, which only the whole reading finds.
        if (!wholeText && h.signer)
            return parse(text, true);

        // One block for the parts, in this order: ciphertext, signature, header text, then the texts of the header
        // fields. A segment of a length no base64url text has is refused when it is decoded, in segment order, and
        // takes no room.
        const auto decodedLength = [](std::string_view segment) {
            return segment.size() % 4 == 1 ? 0 : base64UrlDecodedLength(segment.size());
        };
        const std::size_t ciphertextLength = decodedLength(ciphertextText);
        const std::size_t signatureLength = signatureText ? decodedLength(*signatureText) : 0;
        const std::size_t fieldsLength = h.alg.size() + h.purpose.size() + h.keyId.size() +
                                         (h.nonce ? h.nonce->size() : 0) + (h.signer ? h.signer->size() : 0);
        parsed._storage = std::make_unique_for_overwrite<std::uint8_t[]>(ciphertextLength + signatureLength +
                                                                         headerText.size() + fieldsLength);
        std::uint8_t* at = parsed._storage.get();
        fromBase64UrlInto(ciphertextText, std::span(at, ciphertextLength));
        parsed._ciphertext = ByteView(at, ciphertextLength);
        at += ciphertextLength;
        if (signatureText) {
            fromBase64UrlInto(*signatureText, std::span(at, signatureLength));
            parsed._signature = ByteView(at, signatureLength);
            at += signatureLength;
        }
        const auto keep = [&at](std::string_view text) {
            if (!text.empty())
                std::memcpy(at, text.data(), text.size());
            const std::string_view kept(reinterpret_cast<const char*>(at), text.size());
            at += text.size();
            return kept;
        };
        parsed._headerText = keep(headerText);
        EnvelopeHeader& out = parsed._header;
        out._alg = keep(h.alg);
        out._purpose = keep(h.purpose);
        out._keyId = keep(h.keyId);
        out._keyVersion = h.keyVersion;
        if (h.nonce)
            out._nonce = keep(*h.nonce);
        if (h.signer)
            out._signer = keep(*h.signer);
        if (h.hasKdf)
            out._kdf = EnvelopeKdf{"argon2id13", h.kdfOps, h.kdfMem, std::string(h.kdfSalt)};

        if (parsed._signature && !parsed._header._signer)
            fail(CryptoErrorCode::malformed, "Signature without signer id");
        if (parsed._header._signer && !parsed._signature)
            fail(CryptoErrorCode::signatureInvalid, "Signer id without signature");
        return parsed;
    }
};

namespace {

// The checked fields of a parsed header, for the checks shared with the text path.
CheckedHeader viewOf(const EnvelopeHeader& header) {
    CheckedHeader view;
    view.alg = header.alg();
    view.purpose = header.purpose();
    view.keyId = header.keyId();
    view.keyVersion = header.keyVersion();
    if (header.nonce())
        view.nonce = *header.nonce();
    if (header.signer())
        view.signer = *header.signer();
    return view;
}

} // namespace

std::string canonicalContext(const EnvelopeContext& context) {
    std::string out;
    appendCanonicalContext(out, context);
    return out;
}

ParsedEnvelope parseEnvelope(std::string_view text) {
    return EnvelopeParser::parse(text);
}

ParsedEnvelope parseEnvelope(const Json& value) {
    if (!value.is_string())
        fail(CryptoErrorCode::malformed, "Envelope must be a string");
    return EnvelopeParser::parse(value.get_ref<const std::string&>());
}

std::string detail::aeadSeal(const RandomSource& random, const EnvelopeContext& context, ByteView key,
                             std::string_view keyId, ByteView plaintext, std::string_view purpose,
                             const AeadSealOptions& options) {
    const Bytes nonce = random(kAeadNonceBytes);
    if (nonce.size() != kAeadNonceBytes)
        throw SodiumError("the random source gave a nonce of the wrong length");
    const std::string header = serializeHeader(options.kdf ? kAlgArgon2idXc20p : kAlgXc20p, keyId, options.keyVersion,
                                               purpose, nullptr, &nonce, options.kdf ? &*options.kdf : nullptr);
    const std::string_view ad = associatedData(associatedDataBuffer(), header, context);

    std::string text = envelopeStart(header, plaintext.size() + kAeadTagBytes);
    withKey(key, [&](ByteView guarded) {
        if (guarded.size() != kAeadKeyBytes)
            fail(CryptoErrorCode::malformed, "Key must be 32 bytes");
        appendSealedXChaCha(text, plaintext, ad, nonce.data(), guarded.data());
    });
    return text;
}

std::string aeadSeal(const EnvelopeContext& context, ByteView key, std::string_view keyId, ByteView plaintext,
                     std::string_view purpose, const AeadSealOptions& options) {
    return detail::aeadSeal(randomBytes, context, key, keyId, plaintext, purpose, options);
}

std::string boxSeal(const EnvelopeContext& context, ByteView plaintext, std::string_view purpose,
                    const PublicKey& recipient, const BoxSealOptions& options) {
    requireSodium();
    const std::string* signerId = options.signer ? &options.signer->id() : nullptr;
    const std::string header =
        serializeHeader(kAlgX25519Seal, recipient.id(), options.keyVersion, purpose, signerId, nullptr, nullptr);
    const std::string canonical = canonicalContext(context);

    // The sealed box carries the hash of the associated data in front of the data, which binds the header and
    // the context into a construction that has no associated data of its own.
    Bytes inner = concatBytes({blake2b(asBytes(associatedData(header, canonical)), kBindingHashBytes), plaintext});
    WipeOnExit wipeInner{&inner};
    Bytes ciphertext(inner.size() + crypto_box_SEALBYTES);
    if (crypto_box_seal(ciphertext.data(), inner.data(), inner.size(), recipient.bytes().data()) != 0)
        fail(CryptoErrorCode::decryptFailed, "Invalid key agreement");
    wipe(inner);

    // Room for "." and the signature's 86 characters, so signing does not copy the text again.
    std::string text = assemble(header, ciphertext, options.signer ? 1 + base64UrlLength(crypto_sign_BYTES) : 0);
    if (options.signer) {
        const std::string_view ciphertextText = std::string_view(text).substr(kEnvelopeTag.size() + header.size() + 2);
        const std::string message = signatureMessage(header, ciphertextText, canonical);
        Bytes signature(crypto_sign_BYTES);
        withKey(options.signer->secret(), [&](ByteView secretKey) {
            crypto_sign_detached(signature.data(), nullptr, asBytes(message).data(), message.size(), secretKey.data());
        });
        text += '.';
        appendBase64Url(text, signature);
    }
    return text;
}

Bytes aeadOpen(const ParsedEnvelope& parsed, const EnvelopeContext& context, ByteView key, std::string_view keyId,
               std::string_view purpose, const AeadOpenOptions& options) {
    requireSodium();
    const CheckedHeader header = viewOf(parsed.header());
    checkExpectations(header, options.alg, keyId, options.keyVersion, purpose);
    const auto nonce = decodeNonce(header.nonce);
    const std::string_view ad = associatedData(associatedDataBuffer(), parsed.headerText(), context);
    // Opened straight out of the parsed ciphertext: no copy of it to open in place.
    const ByteView sealed = parsed.ciphertext();
    if (sealed.size() < kAeadTagBytes || key.size() != kAeadKeyBytes)
        failDecryption();
    Bytes buffer(sealed.size() - kAeadTagBytes);
    const bool opened = withKey(key, [&](ByteView guarded) {
        return crypto_aead_xchacha20poly1305_ietf_decrypt(buffer.data(), nullptr, nullptr, sealed.data(), sealed.size(),
                                                          asBytes(ad).data(), ad.size(), nonce.data(),
                                                          guarded.data()) == 0;
    });
    if (!opened) {
        wipe(buffer);
        failDecryption();
    }
    return buffer;
}

namespace {

// An envelope of three segments opened at the end of `out`, with the checks of aeadOpen in the same order: the
// header is read on the stack and the ciphertext is decoded straight into the bytes it is opened in.
void aeadOpenSegmentsAppend(const EnvelopeSegments& segments, const EnvelopeContext& context, ByteView key,
                            std::string_view keyId, std::string_view purpose, const AeadOpenOptions& options,
                            Bytes& out) {
    std::array<std::uint8_t, 768> shortHeader;
    Bytes longHeader;
    std::optional<nlohmann::json> storage; // only when the full parser reads the header
    const CheckedHeader header = readHeader(segments.segment[1], shortHeader, longHeader, storage);
    const std::string_view ciphertextText = segments.segment[2];
    if (ciphertextText.size() % 4 == 1)
        fromBase64Url(ciphertextText); // refused as every text of that length
    const std::size_t at = out.size();
    const std::size_t length = base64UrlDecodedLength(ciphertextText.size());
    envelopeGrowWiping(out, length);
    const std::span<std::uint8_t> sealed(out.data() + at, length);
    try {
        fromBase64UrlInto(ciphertextText, sealed);
        if (header.signer)
            fail(CryptoErrorCode::signatureInvalid, "Signer id without signature");
        checkExpectations(header, options.alg, keyId, options.keyVersion, purpose);
        const auto nonce = decodeNonce(header.nonce);
        const std::string_view ad = associatedData(associatedDataBuffer(), segments.segment[1], context);
        out.resize(at + openXChaChaSpanInPlace(sealed, ad, nonce.data(), key));
    } catch (...) {
        wipe(sealed);
        out.resize(at);
        throw;
    }
}

} // namespace

Bytes aeadOpen(std::string_view text, const EnvelopeContext& context, ByteView key, std::string_view keyId,
               std::string_view purpose, const AeadOpenOptions& options) {
    requireSodium();
    // The same checks as parseEnvelope and then aeadOpen, in the same order, without keeping the parts. An
    // envelope with a signature segment takes the two steps.
    const EnvelopeSegments segments = splitEnvelope(text);
    if (segments.count != 3)
        return aeadOpen(parseEnvelope(text), context, key, keyId, purpose, options);
    Bytes buffer;
    aeadOpenSegmentsAppend(segments, context, key, keyId, purpose, options, buffer);
    return buffer;
}

void aeadOpenAppend(std::string_view text, const EnvelopeContext& context, ByteView key, std::string_view keyId,
                    std::string_view purpose, Bytes& out, const AeadOpenOptions& options) {
    requireSodium();
    const EnvelopeSegments segments = splitEnvelope(text);
    if (segments.count == 3) {
        aeadOpenSegmentsAppend(segments, context, key, keyId, purpose, options, out);
        return;
    }
    Bytes opened = aeadOpen(parseEnvelope(text), context, key, keyId, purpose, options);
    const std::size_t at = out.size();
    envelopeGrowWiping(out, opened.size());
    std::copy(opened.begin(), opened.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    wipe(opened);
}

Bytes boxOpen(const ParsedEnvelope& parsed, const EnvelopeContext& context, const BoxKeyPair& pair,
              std::string_view purpose, const BoxOpenOptions& options) {
    requireSodium();
    checkExpectations(viewOf(parsed.header()), kAlgX25519Seal, pair.id(), options.keyVersion, purpose);
    const std::string canonical = canonicalContext(context);
    verifySignature(parsed, canonical, options.verifier);

    const ByteView ciphertext = parsed.ciphertext();
    if (ciphertext.size() < crypto_box_SEALBYTES)
        failDecryption();
    Bytes inner(ciphertext.size() - crypto_box_SEALBYTES);
    WipeOnExit wipeInner{&inner};
    bool opened = false;
    try {
        opened = withKey(pair.secret(), [&](ByteView secretKey) {
            return crypto_box_seal_open(inner.data(), ciphertext.data(), ciphertext.size(), pair.bytes().data(),
                                        secretKey.data()) == 0;
        });
    } catch (const CryptoError&) {
        opened = false; // a wiped key pair opens nothing
    }
    if (!opened)
        failDecryption();

    const Bytes binding = blake2b(asBytes(associatedData(parsed.headerText(), canonical)), kBindingHashBytes);
    if (inner.size() < kBindingHashBytes || !equalBytes(ByteView(inner).first(kBindingHashBytes), binding))
        failDecryption();
    return Bytes(inner.begin() + kBindingHashBytes, inner.end());
}

} // namespace zelvon
