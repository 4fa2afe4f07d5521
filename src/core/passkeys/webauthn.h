// WebAuthn byte structures: authenticator data, the "none" attestation object and the COSE ES256 public key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "crypto/encoding.h"

namespace zelvon {

// Identifies this authenticator model in attested credential data and in the authenticator information. It never
// changes: platforms register the authenticator under it.
inline constexpr std::array<std::uint8_t, 16> zelvonAaguid{0x58, 0xBD, 0x5A, 0xE0, 0xBF, 0x3E, 0x4E, 0xDE,
                                                           0xA1, 0x12, 0xF6, 0x38, 0xBE, 0x61, 0xBA, 0x39};

// Authenticator data flag bits.
inline constexpr std::uint8_t authFlagUserPresent = 0x01;
inline constexpr std::uint8_t authFlagUserVerified = 0x04;
inline constexpr std::uint8_t authFlagBackupEligible = 0x08;
inline constexpr std::uint8_t authFlagBackedUp = 0x10;
inline constexpr std::uint8_t authFlagAttestedData = 0x40;
// Present, verified, backup eligible and backed up: every credential made and every assertion signed.
inline constexpr std::uint8_t authFlagsDefault = 0x1D;

// SHA-256 of the UTF-8 bytes of rpId (as given: callers trim and lower-case it), the flags, a signature counter of
// 0. With a credential id the attested credential data follows (the AAGUID, the id's 16-bit length, the id and the
// COSE key unchanged) and the flag 0x40 is added. A credential id longer than 65535 bytes raises
// std::invalid_argument.
Bytes authenticatorData(std::string_view rpId, std::uint8_t flags = authFlagsDefault,
                        std::optional<ByteView> credentialId = std::nullopt, ByteView cosePublicKey = {});

// The CBOR map {"fmt": "none", "attStmt": {}, "authData": authData}, keys in this order.
Bytes noneAttestationObject(ByteView authData);

// The CBOR map {1: 2, 3: -7, -1: 1, -2: x, -3: y}: an EC2 P-256 ES256 key; 77 bytes for 32-byte coordinates.
Bytes coseEs256Key(ByteView x, ByteView y);

// base64url with or without padding: "=" is appended to a multiple of four characters, then the text is decoded.
// Credential ids and user handles are kept as unpadded base64url and read back with this. Malformed text fails
// with CryptoError malformed "Invalid base64url string".
Bytes fromB64url(std::string_view text);

} // namespace zelvon
