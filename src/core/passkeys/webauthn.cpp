/*
 * Lays out WebAuthn structures byte by byte or as CBOR maps, and decodes base64url text. The
 * functions share no state but feed one another: the key from coseEs256Key goes into
 * authenticatorData, whose result noneAttestationObject wraps. Field order matters, since readers
 * find the fields by fixed offsets.
 */
#include "core/passkeys/webauthn.h"

#include <stdexcept>
#include <string>

#include "core/passkeys/cbor.h"
#include "crypto/libcrypto.h"

namespace zelvon {

Bytes authenticatorData(std::string_view rpId, std::uint8_t flags, std::optional<ByteView> credentialId,
                        ByteView cosePublicKey) {
    // The length is written into two bytes below, so a longer id would be cut to a wrong length.
    if (credentialId && credentialId->size() > 0xFFFF)
        throw std::invalid_argument("Credential id too long");
    Bytes out = sha256(asBytes(rpId));
    // The attested-data bit follows from the presence of an id, so callers need not set it: the
    // default 0x1D becomes 0x5D.
    out.push_back(credentialId ? static_cast<std::uint8_t>(flags | authFlagAttestedData) : flags);
    out.insert(out.end(), 4, 0); // signature counter, never incremented
    if (credentialId) {
        out.insert(out.end(), zelvonAaguid.begin(), zelvonAaguid.end());
        // The length is big-endian: an id of 300 bytes gives 0x01 0x2C.
        out.push_back(static_cast<std::uint8_t>(credentialId->size() >> 8));
        out.push_back(static_cast<std::uint8_t>(credentialId->size()));
        out.insert(out.end(), credentialId->begin(), credentialId->end());
        out.insert(out.end(), cosePublicKey.begin(), cosePublicKey.end());
    }
    return out;
}

Bytes noneAttestationObject(ByteView authData) {
    return cborEncode(CborMap{{"fmt", "none"}, {"attStmt", CborMap{}}, {"authData", authData}});
}

Bytes coseEs256Key(ByteView x, ByteView y) {
    return cborEncode(CborMap{{1, 2}, {3, -7}, {-1, 1}, {-2, x}, {-3, y}});
}

namespace {

int base64UrlDigit(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

} // namespace

Bytes fromB64url(std::string_view text) {
    std::string padded(text);
    // Five characters gain three "=", and the last group is then refused below because its second
    // character is already padding. Empty text needs none and decodes to no bytes.
    while (padded.size() % 4 != 0)
        padded.push_back('=');
    Bytes out;
    out.reserve(padded.size() / 4 * 3);
    for (std::size_t group = 0; group < padded.size(); group += 4) {
        const bool last = group + 4 == padded.size();
        int pads = 0;
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            const char c = padded[group + i];
            if (c == '=') {
                // Padding only closes the last group, after at least two characters.
                if (!last || i < 2)
                    fail(CryptoErrorCode::malformed, "Invalid base64url string");
                ++pads;
                // Padding still shifts in six zero bits, so the real bytes stay at the positions
                // read after the loop.
                bits <<= 6;
                continue;
            }
            const int digit = base64UrlDigit(c);
            // A digit after padding is refused, as in "AQ=I", and so are the "+" and "/" of
            // ordinary base64.
            if (digit < 0 || pads > 0)
                fail(CryptoErrorCode::malformed, "Invalid base64url string");
            bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        }
        // For "AQI" the digits 0, 16 and 8 plus one padding give 0x010200; with one pad the bytes
        // 01 and 02 are written and the third is dropped.
        out.push_back(static_cast<std::uint8_t>(bits >> 16));
        if (pads < 2)
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
        if (pads < 1)
            out.push_back(static_cast<std::uint8_t>(bits));
    }
    return out;
}

} // namespace zelvon
