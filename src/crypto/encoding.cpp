#include "crypto/encoding.h"

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>
#include <sodium.h>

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

} // namespace

std::string toBase64Url(ByteView bytes) {
    const std::size_t n = bytes.size();
    std::string out;
    out.resize(4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1));
    char* o = out.data();
    const std::uint8_t* p = bytes.data();
    std::size_t i = 0;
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
    return out;
}

Bytes fromBase64Url(std::string_view text) {
    const std::size_t n = text.size();
    if (n % 4 == 1)
        invalidBase64();

    // One pass: a character outside the alphabet decodes to -1, whose bits survive in `bad`, and the whole text is
    // refused before the canonical-form check, so "=", blanks, "+" and "/" are refused alike.
    Bytes out;
    out.resize(3 * (n / 4) + (n % 4 == 0 ? 0 : n % 4 - 1));
    std::uint8_t* o = out.data();
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    std::int32_t bad = 0;
    std::size_t i = 0;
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
