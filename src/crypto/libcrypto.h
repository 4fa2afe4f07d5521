// The program's door to OpenSSL's libcrypto for what libsodium does not offer: SHA-256 (whole and in pieces),
// HMAC-SHA-256, PBKDF2, AES-256-CBC, the library's secure random source and the checks of ECDSA P-256 and RSA-PSS
// signatures. None of them needs a load first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

#include "base/bytes.h"

struct evp_md_ctx_st;

namespace zelvon {

inline constexpr std::size_t kSha256Bytes = 32;

// A failure of the library itself (not of its input).
class DigestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The 32-byte SHA-256 of the message.
Bytes sha256(ByteView message);

// Incremental SHA-256 over a stream of chunks. A failure of the library raises DigestError.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void add(const void* data, std::size_t size);
    // The 32-byte digest; the stream cannot be fed afterwards.
    Bytes finish();

private:
    evp_md_ctx_st* _ctx = nullptr;
};

// HMAC-SHA-256 of the data under the key. Raises std::runtime_error "HMAC-SHA-256 failed" when the library fails.
Bytes hmacSha256(ByteView key, ByteView data);

// PBKDF2-HMAC-SHA-256 of `length` bytes. Raises std::runtime_error "PBKDF2 failed" when the library fails.
Bytes pbkdf2Sha256(ByteView secret, ByteView salt, int iterations, std::size_t length);

// AES-256-CBC decryption with PKCS#7 padding; none when the cipher refuses (a bad padding). What the cipher wrote
// beyond the plain text is wiped. Raises std::runtime_error when the library has no cipher context to give.
std::optional<Bytes> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext);

// Fills the buffer from the library's secure random source; false when the source fails.
bool fillSecureRandom(std::span<std::uint8_t> out);

// Whether the signature, r and s of 32 bytes each (IEEE P1363), is an ECDSA P-256 / SHA-256 signature of the
// message under the public point (x, y), 32 bytes big-endian each. A point off the curve or a value out of range
// fails the check. Never throws for bad input.
bool verifyP256Signature(ByteView x, ByteView y, ByteView signature, ByteView message);

// Whether the signature is an RSASSA-PSS signature of the message (SHA-256, MGF1 with SHA-256, a 32-byte salt)
// under the key of the unsigned big-endian exponent and modulus. Never throws for bad input.
bool verifyRsaPssSignature(ByteView exponent, ByteView modulus, ByteView signature, ByteView message);

} // namespace zelvon
