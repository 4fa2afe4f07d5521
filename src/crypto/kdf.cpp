/*
 * Turns a password into the 32-byte key of a password envelope with Argon2id. To seal, newKdf
 * makes parameters that go both to deriveKey and into the header; to open, kdfOf reads them back,
 * so the same password gives the same key.
 */
#include "crypto/kdf.h"

#include <sodium.h>

#include "crypto/envelope.h"

namespace zelvon {

static_assert(kKdfSaltBytes == crypto_pwhash_SALTBYTES);
static_assert(kKdfMinOps == crypto_pwhash_OPSLIMIT_MIN);
static_assert(kKdfMinMem == crypto_pwhash_MEMLIMIT_MIN);

Bytes deriveKey(ByteView secret, const KdfParams& params) {
    requireSodium();
    // Must precede the unsigned casts below: a negative ops or mem would become a huge value
    // there.
    if (params.ops < kKdfMinOps || params.ops > kKdfMaxOps || params.mem < kKdfMinMem || params.mem > kKdfMaxMem)
        fail(CryptoErrorCode::invalidArgument, "Argon2id parameters out of range");
    if (secret.empty())
        fail(CryptoErrorCode::invalidArgument, "Password must not be empty");
    // crypto_pwhash takes the salt as a bare pointer without a length, so a shorter one would be
    // read past its end.
    if (params.salt.size() != kKdfSaltBytes)
        fail(CryptoErrorCode::malformed, "Invalid salt");

    Secret derived(crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
    const bool ok = withKey(secret, [&](ByteView password) {
        return crypto_pwhash(derived.mutableBytes().data(), derived.size(),
                             reinterpret_cast<const char*>(password.data()), password.size(), params.salt.data(),
                             static_cast<unsigned long long>(params.ops), static_cast<std::size_t>(params.mem),
                             crypto_pwhash_ALG_ARGON2ID13) == 0;
    });
    if (!ok)
        throw std::bad_alloc(); // the one way Argon2id fails within these bounds: its memory could not be had
    const auto bytes = derived.bytes();
    return Bytes(bytes.begin(), bytes.end());
}

// The fresh salt makes equal passwords give different keys; mem is range-checked only in
// deriveKey.
KdfParams newKdf(std::int64_t mem) {
    return KdfParams{kKdfDefaultOps, mem, randomBytes(kKdfSaltBytes)};
}

// Salt length and ranges are left to deriveKey.
KdfParams kdfOf(const ParsedEnvelope& parsed) {
    const EnvelopeHeader& header = parsed.header();
    if (header.alg() != kAlgArgon2idXc20p || !header.kdf())
        fail(CryptoErrorCode::contextMismatch, "Not a password envelope");
    return KdfParams{header.kdf()->ops, header.kdf()->mem, fromBase64Url(header.kdf()->salt)};
}

} // namespace zelvon
