// Argon2id key derivation for password-protected envelopes.
#pragma once

#include <cstdint>

#include "crypto/encoding.h"

namespace zelvon {

class ParsedEnvelope;

// Cost of Argon2id (version 1.3) for the envelopes the program seals.
inline constexpr std::int64_t kKdfDefaultOps = 3;
inline constexpr std::int64_t kKdfDefaultMem = 67'108'864;  // 64 MiB: account-key copies, encrypted export
inline constexpr std::int64_t kKdfKeyringMem = 268'435'456; // 256 MiB: the keyring master key
// Accepted when deriving, also from stored envelopes: a hostile header cannot demand an unbounded derivation.
inline constexpr std::int64_t kKdfMinOps = 1;
inline constexpr std::int64_t kKdfMaxOps = 20;
inline constexpr std::int64_t kKdfMinMem = 8'192;
inline constexpr std::int64_t kKdfMaxMem = 1'073'741'824; // 1 GiB
inline constexpr std::size_t kKdfSaltBytes = 16;

// The Argon2id parameters of a password envelope. In an envelope header they are written as
// "kdf": {"alg": "argon2id13", "ops", "mem", "salt"}; the salt travels as base64url.
struct KdfParams {
    std::int64_t ops = kKdfDefaultOps;
    std::int64_t mem = kKdfDefaultMem; // bytes
    Bytes salt;
};

// Argon2id13 with a 32-byte output. Checks, in this order: invalid_argument "Argon2id parameters out of range",
// invalid_argument "Password must not be empty", malformed "Invalid salt". The result is fresh; the caller wipes
// it. At the default costs this takes long enough that callers on the UI thread run it on a worker.
Bytes deriveKey(ByteView secret, const KdfParams& params);

// Ops 3, the given memory and a fresh random 16-byte salt.
KdfParams newKdf(std::int64_t mem = kKdfDefaultMem);

// The parameters in the header of a password envelope. context_mismatch "Not a password envelope" for any other
// algorithm; the salt is decoded strictly. Ranges are checked by deriveKey.
KdfParams kdfOf(const ParsedEnvelope& parsed);

} // namespace zelvon
