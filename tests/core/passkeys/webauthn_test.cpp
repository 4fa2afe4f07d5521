/*
 * Checks the byte layouts that WebAuthn fixes: authenticator data with and without a credential,
 * the COSE form of an ES256 key, the "none" attestation object, and base64url reading. The pieces
 * build on each other: the COSE key goes into the authenticator data, which in turn goes into the
 * attestation object. Expected values are written out as hexadecimal or taken at fixed offsets, so
 * a shifted field or a changed CBOR head fails here.
 */
#include "core/passkeys/webauthn.h"

#include <string>

#include <gtest/gtest.h>

#include "core/passkeys/cbor.h"

namespace zelvon {
namespace {

// Hexadecimal with optional spaces between bytes.
Bytes webauthnHex(std::string_view text) {
    // Digits are read in pairs once the spaces are gone. A last digit without a partner is
    // dropped: "abc" gives the single byte ab.
    std::string digits(text);
    std::erase(digits, ' ');
    Bytes out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The public point of the P-256 key of RFC 6979 appendix A.2.5.
const Bytes webauthnRfcX = webauthnHex("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
// Each coordinate is 32 bytes, the length announced by the 5820 heads in the expected COSE key.
const Bytes webauthnRfcY = webauthnHex("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
// SHA-256 of "example.com".
const std::string webauthnExampleHash = "a379a6f6eeafb9a55e378c118034e2751e682fab9f2d30ab13d2125586ce1947";

TEST(WebAuthn, AssertionAuthenticatorDataIs37Bytes) {
    // 32 bytes of hash, one of flags and four of counter make 37. The flags 0x1d are user present
    // 0x01, user verified 0x04, backup eligible 0x08 and backed up 0x10.
    const Bytes data = authenticatorData("example.com");
    EXPECT_EQ(toHex(data), webauthnExampleHash + "1d" + "00000000");

    // The silent probe: backup flags only, neither present nor verified.
    const Bytes probe = authenticatorData("example.com", 0x18);
    ASSERT_EQ(probe.size(), 37u);
    EXPECT_EQ(probe[32], 0x18);
}

TEST(WebAuthn, CredentialAuthenticatorDataIs148Bytes) {
    const Bytes credentialId = webauthnHex("009e604a6e419cd6a010ed980eea3d8a");
    const Bytes cose = coseEs256Key(webauthnRfcX, webauthnRfcY);
    const Bytes data = authenticatorData("example.com", authFlagsDefault, credentialId, cose);

    // Header, AAGUID, id length, id and COSE key: 37 + 16 + 2 + 16 + 77 = 148. An assertion, as a
    // wrong size would make the offsets below meaningless.
    ASSERT_EQ(data.size(), 37u + 16 + 2 + 16 + 77);
    EXPECT_EQ(toHex(ByteView(data).first(32)), webauthnExampleHash);
    // The 0x1D of an assertion plus 0x40, the bit that announces attested credential data.
    EXPECT_EQ(data[32], 0x5D);
    EXPECT_EQ(toHex(ByteView(data).subspan(33, 4)), "00000000");
    EXPECT_EQ(toHex(ByteView(data).subspan(37, 16)), toHex(zelvonAaguid));
    EXPECT_EQ(toHex(ByteView(data).subspan(53, 2)), "0010");
    EXPECT_EQ(toHex(ByteView(data).subspan(55, 16)), toHex(credentialId));
    EXPECT_EQ(toHex(ByteView(data).subspan(71)), toHex(cose));

    // The length field has two bytes and ends at 65535. An id of 65536 bytes must be refused,
    // since its length would wrap to 0.
    EXPECT_THROW(authenticatorData("example.com", authFlagsDefault, Bytes(65536, 1), cose), std::invalid_argument);
}

TEST(WebAuthn, CoseKeyAndNoneAttestation) {
    const Bytes cose = coseEs256Key(webauthnRfcX, webauthnRfcY);
    ASSERT_EQ(cose.size(), 77u);
    // A map of five: key type 2, algorithm -7 (encoded 26), curve 1, then x and y under -2 and -3.
    // That is 1 + 2 + 2 + 2 + 35 + 35 = 77 bytes.
    EXPECT_EQ(toHex(cose), "a5"
                           "0102"
                           "0326"
                           "2001"
                           "215820" +
                               toHex(webauthnRfcX) + "225820" + toHex(webauthnRfcY));

    const Bytes assertionData = authenticatorData("example.com");
    EXPECT_EQ(toHex(noneAttestationObject(assertionData)), "a3"
                                                           "63666d74"
                                                           "646e6f6e65"
                                                           "6761747453746d74"
                                                           "a0"
                                                           "686175746844617461"
                                                           "5825" +
                                                               webauthnExampleHash + "1d00000000");

    // Larger authenticator data takes a longer byte-string head; the object still decodes to the same data.
    const Bytes made = authenticatorData("example.com", authFlagsDefault, Bytes(16, 7), cose);
    // This data is 148 bytes long, so its head is 58 94. The 29 bytes compared below end with the
    // 58, just before the length.
    const Bytes object = noneAttestationObject(made);
    EXPECT_EQ(toHex(ByteView(object).first(29)), "a363666d74646e6f6e656761747453746d74a0686175746844617461"
                                                 "58");
    const CborDecoded decoded = cborDecode(object);
    // Decoding has to stop exactly at the end, which rules out stray bytes after the map.
    EXPECT_EQ(decoded.next, object.size());
    EXPECT_EQ(decoded.value.asMap().find("authData")->asBytes(), made);
}

TEST(WebAuthn, ReadsBase64UrlWithOrWithoutPadding) {
    const Bytes id = webauthnHex("009e604a6e419cd6a010ed980eea3d8a");
    EXPECT_EQ(fromB64url("AAECAwQFBgcICQoLDA0ODw"), id);
    EXPECT_EQ(fromB64url("AAECAwQFBgcICQoLDA0ODw=="), id);
    EXPECT_EQ(fromB64url(toBase64Url(webauthnHex("fbff"))), webauthnHex("fbff"));
    // The bits of fb ff split into 62, 63 and 60, written "-", "_" and "8". This covers both
    // characters in which base64url differs from plain base64.
    EXPECT_EQ(fromB64url("-_8"), webauthnHex("fbff"));
    EXPECT_EQ(fromB64url(""), Bytes{});

    // Impossible lengths, padding that is misplaced or too long, the plain base64 alphabet and
    // white space must all be refused, not skipped.
    for (const char* bad : {"A", "AAAAA", "AA=A", "A===", "AA==AA", "+/8", "AA AA", "AA\n"}) {
        try {
            fromB64url(bad);
            // Without this line an input that decodes without throwing would pass unnoticed.
            ADD_FAILURE() << bad << " decoded";
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.code(), CryptoErrorCode::malformed) << bad;
        }
    }
}

} // namespace
} // namespace zelvon
