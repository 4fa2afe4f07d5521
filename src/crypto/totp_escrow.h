// Escrow of authenticator seeds: in an organization's shared vault the seed may be handed to the server, sealed
// to the organization's TOTP escrow key, so that the server gives the codes. The escrow key is trusted only when
// the organization's identity key vouches for it in a signed totp-escrow-key statement.
#pragma once

#include <optional>
#include <string>

#include "crypto/keys.h"
#include "crypto/totp.h"

namespace zelvon {

// An escrow key that the organization's identity vouches for: its key id and its X25519 public key.
struct EscrowKey {
    std::string keyId;
    PublicKey publicKey;
};

// Seals the link's seed to the escrow key: a sealed box (purpose "totp-escrow", no key version, unsigned) of the
// compact JSON {"v":1,"secret":<base64url seed>,"algorithm":"SHA1"|"SHA256"|"SHA512","digits":..,"period":..},
// bound to the context "item", "org" and "tek" (the escrow key id). Checks the secret's length, then the digits
// and period. The plaintext is wiped on every path.
std::string sealSeedForEscrow(const OtpauthLink& link, const EscrowKey& escrowKey, const std::string& itemId,
                              const std::string& organizationId);

// The totp-escrow-key statement for an escrow key, signed with the identity's private key: body "org", "kid",
// "pk" (the given text), "iv" (identity version), "iat" (seconds of the default clock). Failures:
// invalid_argument "The identity private key is needed", the strict base64url errors of the key text,
// key_mismatch "The escrow key id is not the fingerprint of its public key" (not 32 bytes, or another id).
std::string signEscrowKeyStatement(const OrgIdentity& identity, const std::string& escrowKeyId,
                                   const std::string& escrowPublicKey);

// The escrow key, once the statement proves that the trusted identity vouches for exactly this key of this
// organization at the identity's current version. Failures: untrusted "The escrow key has no organisation
// statement yet; an owner or admin must vouch for it" (no or empty statement); the statement's parse and
// signature errors (a statement by another identity version: "Statement is not signed by the expected key");
// the strict base64url errors of its "pk"; key_mismatch "The escrow key does not match the organisation
// statement" for any difference.
EscrowKey verifyEscrowKey(const OrgIdentity& identity, const std::string& escrowKeyId,
                          const std::string& organizationId, const std::string& escrowPublicKey,
                          const std::optional<std::string>& statement);

} // namespace zelvon
