#include "crypto/encoding.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <sodium.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zelvon {

const char* cryptoErrorCodeName(CryptoErrorCode code) {
    switch (code) {
    case CryptoErrorCode::malformed:
        return "malformed";
    case CryptoErrorCode::unsupported:
        return "unsupported";
    case CryptoErrorCode::invalidArgument:
        return "invalid_argument";
    case CryptoErrorCode::decryptFailed:
        return "decrypt_failed";
    case CryptoErrorCode::signatureInvalid:
        return "signature_invalid";
    case CryptoErrorCode::contextMismatch:
        return "context_mismatch";
    case CryptoErrorCode::keyMismatch:
        return "key_mismatch";
    case CryptoErrorCode::keyWiped:
        return "key_wiped";
    case CryptoErrorCode::untrusted:
        return "untrusted";
    case CryptoErrorCode::stale:
        return "stale";
    case CryptoErrorCode::leaseExpired:
        return "lease_expired";
    }
    return "malformed";
}

CryptoError::CryptoError(CryptoErrorCode code, QString message)
    : _code(code)
    , _message(std::move(message))
    , _what(toString().toStdString()) {}

QString CryptoError::toString() const {
    return QStringLiteral("CryptoError(") + QLatin1String(cryptoErrorCodeName(_code)) + QStringLiteral("): ") +
           _message;
}

void fail(CryptoErrorCode code, const QString& message) {
    throw CryptoError(code, message);
}

void fail(CryptoErrorCode code, const char* message) {
    throw CryptoError(code, QString::fromUtf8(message));
}

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kDecode = makeDecodeTable();

[[noreturn]] void invalidBase64() {
    fail(CryptoErrorCode::malformed, "Invalid base64url string");
}

// Envelopes and channel messages run to megabytes, so both directions have a vector path that handles 24 bytes
// (32 characters) per step where the processor offers AVX2; the plain loops below handle the rest and every
// other processor, and the two agree bit for bit.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ZELVON_BASE64_AVX2 1

bool base64HasAvx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

// Encodes whole steps of 24 bytes while 28 can be read (each half loads 16 bytes for its 12). Answers the number
// of bytes encoded; 32 characters are written per step.
__attribute__((target("avx2"))) std::size_t encodeBase64Avx2(const std::uint8_t* in, std::size_t n, char* out) {
    // Per 128-bit half: the bytes of each group of three as b1 b0 b2 b1, so each 32-bit lane holds one group.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // The offset from a sextet to its character, chosen by the sextet's class: 0 for a..z (after the
    // classification below), 1..10 for 0..9, 11 for "-", 12 for "_", 13 for A..Z.
    const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 65, 0, 0, //
                                             71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -17, 32, 65, 0, 0);
    std::size_t i = 0;
    for (; i + 28 <= n; i += 24, out += 32) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
        const __m256i groups =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        // Moves the four sextets of each lane to the low six bits of its four bytes, in text order.
        const __m256i first =
            _mm256_mulhi_epu16(_mm256_and_si256(groups, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i second =
            _mm256_mullo_epi16(_mm256_and_si256(groups, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i sextets = _mm256_or_si256(first, second);
        __m256i kind = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
        const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
        kind = _mm256_or_si256(kind, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, kind));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
    }
    return i;
}

// Decodes whole steps of 32 characters while 32 bytes can be written. Answers the number of characters decoded
// (24 bytes are written per step), or npos when a character outside the alphabet was met.
//
// Each character is checked and translated by table lookups on its two halves. For the check, each high half
// has a bit of its own (those of no valid character share one), and the table of the low half sets, for each
// low half, the bits of the high halves with which it makes no character of the alphabet: a character is valid
// when the two lookups share no bit. The offset from a character to its sextet follows from the high half
// alone, but for "_", which shares its high half with "P".."Z" and gets a slot of its own.
__attribute__((target("avx2"))) std::size_t decodeBase64Avx2(const unsigned char* s, std::size_t n, std::uint8_t* out,
                                                             std::size_t room) {
    // High halves: 0, 1 and 8..F never (bit 0x01); 2 only with D ("-", 0x02); 3 with 0..9 (0x04); 4 and 6 with
    // 1..F (0x08); 5 with 0..A and F (0x10); 7 with 0..A (0x20).
    const __m256i highBits = _mm256_setr_epi8(
        0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x20, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, //
        0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x20, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
    const __m256i lowRefused = _mm256_setr_epi8(
        0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x37, 0x37, 0x35, 0x37, 0x27, //
        0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x37, 0x37, 0x35, 0x37, 0x27);
    // By high half: "-" +17, 0..9 +4, A..Z -65, a..z -71; slot 13 (5 with bit 3 set) is "_", -32.
    const __m256i offsets = _mm256_setr_epi8(0, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, -32, 0, 0, //
                                             0, 0, 17, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, -32, 0, 0);
    const __m256i lowHalf = _mm256_set1_epi8(0x0F);
    const __m256i underscore = _mm256_set1_epi8('_');
    const __m256i underscoreSlot = _mm256_set1_epi8(0x08);
    const __m256i pairWeights = _mm256_set1_epi32(0x01400140);
    const __m256i wordWeights = _mm256_set1_epi32(0x00011000);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    std::size_t i = 0;
    for (; i + 32 <= n && room >= 32; i += 32, out += 24, room -= 24) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), lowHalf);
        const __m256i low = _mm256_and_si256(v, lowHalf);
        const __m256i refused =
            _mm256_and_si256(_mm256_shuffle_epi8(lowRefused, low), _mm256_shuffle_epi8(highBits, high));
        if (!_mm256_testz_si256(refused, refused))
            return std::string_view::npos;
        const __m256i slot = _mm256_xor_si256(high, _mm256_and_si256(_mm256_cmpeq_epi8(v, underscore), underscoreSlot));
        const __m256i sextets = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, slot));
        // Four sextets to 24 bits per 32-bit lane, then the three bytes of each lane in order.
        const __m256i pairs = _mm256_maddubs_epi16(sextets, pairWeights);
        const __m256i words = _mm256_madd_epi16(pairs, wordWeights);
        const __m256i joined = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), join);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), joined);
    }
    return i;
}
#endif

} // namespace

char* writeBase64Url(ByteView bytes, char* o) {
    const std::size_t n = bytes.size();
    const std::uint8_t* p = bytes.data();
    std::size_t i = 0;
#ifdef ZELVON_BASE64_AVX2
    if (n >= 28 && base64HasAvx2()) {
        i = encodeBase64Avx2(p, n, o);
        o += i / 3 * 4;
    }
#endif
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t(p[i]) << 16;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
    }
    return o;
}

std::string toBase64Url(ByteView bytes) {
    std::string out;
    out.resize(base64UrlLength(bytes.size()));
    writeBase64Url(bytes, out.data());
    return out;
}

void fromBase64UrlInto(std::string_view text, std::span<std::uint8_t> out) {
    const std::size_t n = text.size();
    if (n % 4 == 1)
        invalidBase64();
    if (out.size() != base64UrlDecodedLength(n))
        throw std::invalid_argument("fromBase64UrlInto: the buffer is not the decoded length");

    // One pass: a character outside the alphabet decodes to -1, whose bits survive in `bad`, and the whole text is
    // refused before the canonical-form check, so "=", blanks, "+" and "/" are refused alike.
    std::uint8_t* o = out.data();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::int32_t bad = 0;
    std::size_t i = 0;
#ifdef ZELVON_BASE64_AVX2
    const std::size_t whole = n / 4 * 4; // the characters of whole groups
    if (whole >= 8 && base64HasAvx2()) {
        i = decodeBase64Avx2(s, whole, o, out.size());
        if (i == std::string_view::npos)
            invalidBase64();
        // The last whole groups go through the vector path too, so short texts such as nonces, headers and the
        // ends of ciphertexts never take the loop below for whole groups. From 32 characters on, they go in steps
        // of 32 into a block of which 24 bytes are kept, the last step ending at the last whole group: the groups
        // it shares with the step before are written again with the same bytes. A shorter text goes in a block
        // padded with "A" (zero bits).
        std::uint8_t decoded[32];
        if (whole >= 32) {
            while (i < whole) {
                const std::size_t at = std::min(i, whole - 32);
                if (decodeBase64Avx2(s + at, 32, decoded, sizeof decoded) == std::string_view::npos)
                    invalidBase64();
                std::memcpy(out.data() + at / 4 * 3, decoded, 24);
                i = at + 32;
            }
        } else {
            unsigned char block[32];
            std::memset(block, 'A', sizeof block);
            std::memcpy(block, s, whole);
            if (decodeBase64Avx2(block, sizeof block, decoded, sizeof decoded) == std::string_view::npos)
                invalidBase64();
            std::memcpy(o, decoded, whole / 4 * 3);
        }
        i = whole;
        o = out.data() + whole / 4 * 3;
    }
#endif
    for (; i + 4 <= n; i += 4, o += 3) {
        const std::int32_t a = kDecode[s[i]], b = kDecode[s[i + 1]], c = kDecode[s[i + 2]], d = kDecode[s[i + 3]];
        bad |= a | b | c | d;
        const std::uint32_t v =
            (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        o[0] = std::uint8_t(v >> 16);
        o[1] = std::uint8_t(v >> 8);
        o[2] = std::uint8_t(v);
    }
    const std::size_t rest = n - i;
    const std::int32_t a = rest ? kDecode[s[i]] : 0, b = rest ? kDecode[s[i + 1]] : 0,
                       c = rest == 3 ? kDecode[s[i + 2]] : 0;
    if ((bad | a | b | c) < 0)
        invalidBase64();
    if (rest) {
        const std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
        o[0] = std::uint8_t(v >> 16);
        if (rest == 3)
            o[1] = std::uint8_t(v >> 8);
        // The bits of the last character beyond the last whole byte must be zero.
        if (v & (rest == 2 ? 0xFFFF : 0xFF))
            fail(CryptoErrorCode::malformed, "Non-canonical base64url string");
    }
}

Bytes fromBase64Url(std::string_view text) {
    if (text.size() % 4 == 1)
        invalidBase64();
    Bytes out(base64UrlDecodedLength(text.size()));
    fromBase64UrlInto(text, out);
    return out;
}

Bytes fromBase64Url(const QString& text) {
    // Any character outside ASCII is outside the alphabet.
    for (QChar c : text)
        if (c.unicode() > 0x7F)
            invalidBase64();
    const QByteArray latin = text.toLatin1();
    return fromBase64Url(std::string_view(latin.constData(), static_cast<std::size_t>(latin.size())));
}

Bytes fromBase64Url(const nlohmann::ordered_json& value) {
    if (!value.is_string())
        invalidBase64();
    return fromBase64Url(std::string_view(value.get_ref<const std::string&>()));
}

std::string toBase64(ByteView bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::optional<Bytes> fromBase64(std::string_view text) {
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

Bytes utf8Bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes utf8Bytes(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    Bytes out(utf8.cbegin(), utf8.cend());
    // The QByteArray is ours alone here; clear it before it is released.
    sodium_memzero(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return out;
}

std::string utf8String(ByteView bytes) {
    if (!isValidUtf8(bytes))
        fail(CryptoErrorCode::malformed, "Invalid UTF-8");
    return std::string(bytes.begin(), bytes.end());
}

QString utf8QString(ByteView bytes) {
    if (!isValidUtf8(bytes))
        fail(CryptoErrorCode::malformed, "Invalid UTF-8");
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

} // namespace zelvon
