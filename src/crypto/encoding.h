// Strict encodings and the one error type of all cryptography.
#pragma once

#include "base/bytes.h"
#include "base/utf8.h"

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QString>
#include <nlohmann/json_fwd.hpp>

namespace zelvon {

enum class CryptoErrorCode {
    malformed,
    unsupported,
    invalidArgument,
    decryptFailed,
    signatureInvalid,
    contextMismatch,
    keyMismatch,
    keyWiped,
    untrusted,
    stale,
    leaseExpired,
};

// The wire and log name of a code: "malformed", "invalid_argument", "decrypt_failed", ...
const char* cryptoErrorCodeName(CryptoErrorCode code);

// The failure of all cryptography: a short machine code and a sentence.
class CryptoError : public std::exception {
public:
    CryptoError(CryptoErrorCode code, QString message);

    CryptoErrorCode code() const { return _code; }
    const char* codeName() const { return cryptoErrorCodeName(_code); }
    const QString& message() const { return _message; }
    // "CryptoError(<code>): <message>"
    QString toString() const;
    const char* what() const noexcept override { return _what.c_str(); }

private:
    CryptoErrorCode _code;
    QString _message;
    std::string _what;
};

// Raises CryptoError(code, message). Every cryptographic check reports through here.
[[noreturn]] void fail(CryptoErrorCode code, const QString& message);
[[noreturn]] void fail(CryptoErrorCode code, const char* message);

// Unpadded base64url (RFC 4648 section 5).
std::string toBase64Url(ByteView bytes);
// The length of the base64url text of so many bytes.
inline std::size_t base64UrlLength(std::size_t byteCount) {
    return 4 * (byteCount / 3) + (byteCount % 3 == 0 ? 0 : byteCount % 3 + 1);
}
// Writes the base64url text of the bytes (base64UrlLength characters) at `out` and answers its end. Bytes given
// in pieces of a multiple of three, one after the other, make the text of the whole.
char* writeBase64Url(ByteView bytes, char* out);

// Strict base64url: only the canonical unpadded form is accepted.
// Failures: malformed "Invalid base64url string" or "Non-canonical base64url string".
Bytes fromBase64Url(std::string_view text);
inline Bytes fromBase64Url(const std::string& text) {
    return fromBase64Url(std::string_view(text));
}
inline Bytes fromBase64Url(const char* text) {
    return fromBase64Url(std::string_view(text));
}
Bytes fromBase64Url(const QString& text);
// The number of bytes a base64url text of so many characters decodes to (for a length that is not 4k + 1).
inline std::size_t base64UrlDecodedLength(std::size_t textLength) {
    return 3 * (textLength / 4) + (textLength % 4 == 0 ? 0 : textLength % 4 - 1);
}
// Decodes into a buffer of exactly base64UrlDecodedLength(text.size()) bytes, with the failures of fromBase64Url
// (checked first) and std::invalid_argument for a buffer of another size.
void fromBase64UrlInto(std::string_view text, std::span<std::uint8_t> out);
// Any JSON value; anything but a string is refused as "Invalid base64url string".
Bytes fromBase64Url(const nlohmann::ordered_json& value);

// Standard base64 with its padding (RFC 4648 section 4).
std::string toBase64(ByteView bytes);
// Standard base64 with its padding, the whole text valid; none otherwise.
std::optional<Bytes> fromBase64(std::string_view text);

// UTF-8 bytes of a text, in a fresh buffer the caller may wipe.
Bytes utf8Bytes(std::string_view text);
Bytes utf8Bytes(const QString& text);

// A UTF-8 text as a QString (for messages; invalid sequences become replacement characters).
inline QString textOf(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// Strict UTF-8 decoding (RFC 3629); nothing is replaced. Failure: malformed "Invalid UTF-8".
std::string utf8String(ByteView bytes);
QString utf8QString(ByteView bytes);

} // namespace zelvon
