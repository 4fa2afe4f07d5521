// The public-key blobs of the Windows cryptography API (CNG), as the operating system hands out the keys it signs
// passkey requests with: BCRYPT_RSAKEY_BLOB ("RSA1": six little-endian 32-bit words, then the public exponent and
// the modulus, big-endian) and BCRYPT_ECCKEY_BLOB (two little-endian 32-bit words, the magic and the key length,
// then x and y, big-endian at the key length each). Pure reading of bytes; no cryptography.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "base/bytes.h"

namespace zelvon {

inline constexpr std::uint32_t kCngRsaPublicMagic = 0x31415352; // "RSA1"

// The curves of the elliptic-curve public-key blobs.
enum class CngCurve { p256, p384, p521 };

struct CngRsaPublicKey {
    Bytes exponent{};
    Bytes modulus{};
};

struct CngEcPublicKey {
    CngCurve curve = CngCurve::p256;
    Bytes x{};
    Bytes y{};
};

using CngPublicKey = std::variant<CngRsaPublicKey, CngEcPublicKey>;

// A blob that was not read: malformed (too short, or fields that do not fit: "Key blob too short", "Bad RSA key
// blob", "Bad P-256 key blob", ...) or of a kind that holds no public key read here (cngKeyTypeText).
class CngBlobError : public std::runtime_error {
public:
    enum class Kind { malformed, unsupported };

    CngBlobError(Kind kind, const std::string& message)
        : std::runtime_error(message)
        , _kind(kind) {}

    Kind kind() const { return _kind; }

private:
    Kind _kind;
};

// "Key type 0x" and the magic in lower-case hexadecimal: how a refusal names a kind of blob.
std::string cngKeyTypeText(std::uint32_t magic);

// The first word of a blob (at least 4 bytes), which names its kind.
std::uint32_t cngBlobMagic(ByteView blob);

// The curve of an elliptic-curve public-key magic ("ECS1"/"ECK1" P-256, "ECS3"/"ECK3" P-384, "ECS5"/"ECK5"
// P-521); none for any other magic.
std::optional<CngCurve> cngCurveOfMagic(std::uint32_t magic);

// The length of one coordinate of a curve: 32, 48 or 66 bytes.
std::size_t cngCurveKeyLength(CngCurve curve);

// Reads an RSA public-key blob (an exponent of 1 to 8 bytes, a modulus of 256 to 1024 bytes; bytes after the
// modulus are not read) or an elliptic-curve public-key blob of exactly its size. Fails with CngBlobError.
CngPublicKey readCngPublicKeyBlob(ByteView blob);

} // namespace zelvon
