// What the runner's check of the operating system's signatures asks of the Windows cryptography API (CNG), standing
// in for it where there is none: SHA-256 as BCryptHash gives it, and the import of a CNG public-key blob followed by
// the verification of a signature over a digest, as NCryptImportKey ("PUBLICBLOB") and NCryptVerifySignature do.
// The blobs are read by base/cng_key_blob.h; the verification is OpenSSL's. Each call holds its own objects, so any
// thread may call it. Nothing is logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/bytes.h"

namespace zelvon {

using CngSha256Digest = std::array<std::uint8_t, 32>;

// BCryptHash with the SHA-256 algorithm; none when hashing fails.
std::optional<CngSha256Digest> cngSha256(ByteView data);

// The padding information that NCryptVerifySignature takes with its PSS flag: PSS with SHA-256 (for the digest
// and for MGF1) and the salt length in bytes.
struct CngPssSha256 {
    std::size_t saltLength = 32;
};

// The blob imported as a public key, then the signature checked over the digest: with PSS padding information an
// RSA key's RSASSA-PSS signature; without it an elliptic-curve key's ECDSA signature, r then s at the key's
// length each. True only when the signature verifies: a blob that does not import, an RSA key without PSS padding
// information, an elliptic-curve key with it, or any fault of the signature gives false.
bool cngVerifySignature(ByteView keyBlob, ByteView digest, ByteView signature, std::optional<CngPssSha256> pss);

} // namespace zelvon
