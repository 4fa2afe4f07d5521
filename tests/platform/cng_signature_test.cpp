// The stand-in for the Windows cryptography API's hashing and signature check, on keys and signatures that
// python3-cryptography made, the CNG blobs built from the keys' numbers: each key verifies only its own scheme, in
// CNG's own signature form, over exactly the digest.
#include "platform/cng_signature.h"

#include <gtest/gtest.h>

#include "support/cng_signature_vectors.h"

namespace zelvon {
namespace {

namespace v = cng_vectors;

// Takes its own copy, so the caller's bytes stay usable for other cases. One changed bit is the
// smallest damage possible, and at() throws if the index is out of range.
Bytes cngFlipped(Bytes bytes, std::size_t index) {
    bytes.at(index) ^= 0x01;
    return bytes;
}

// Fills from up to but not including to. Nothing checks the range, so from must not exceed to, and
// to must not exceed the size.
Bytes cngWithRange(Bytes bytes, std::size_t from, std::size_t to, std::uint8_t value) {
    std::fill(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(to), value);
    return bytes;
}

TEST(CngSignature, HashesAsSha256) {
    const std::optional<CngSha256Digest> digest = cngSha256(v::bytes(v::data));
    ASSERT_TRUE(digest);
    EXPECT_EQ(toHex(*digest), v::dataSha256);
    // Empty input is valid and has a digest of its own, so it must not come back as an empty
    // optional.
    const std::optional<CngSha256Digest> empty = cngSha256(ByteView{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(toHex(*empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The digest comes from the test vectors, not from cngSha256(), so an error in hashing cannot hide
// one in verification. Failing cases mostly alter one part of a passing one, which ties the
// refusal to that part.
TEST(CngSignature, EachKeyVerifiesItsOwnSchemeOverTheDigest) {
    const Bytes digest = v::bytes(v::dataSha256);
    const Bytes rsa = v::bytes(v::rsaBlob);
    const Bytes p256 = v::bytes(v::p256Blob);
    const Bytes p256Signature = v::bytes(v::p256Signature);
    const Bytes pssSignature = v::bytes(v::rsaPssSignature);
    // The number is the salt length in bytes. It has to match the signature's salt exactly: a
    // 20-byte salt verifies when 20 is asked for and fails when 32 is.
    const std::optional<CngPssSha256> pss32 = CngPssSha256{32};
    // The order n of the P-256 group.
    const Bytes p256Order = v::bytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // The offsets below follow the P-256 layouts. The blob has an 8-byte header, x in bytes 8 to
    // 39 and y in 40 to 71, so flipping byte 71 moves the point off the curve. The signature is r
    // in bytes 0 to 31 and s in 32 to 63. Both must lie between 1 and the order minus 1, so r is
    // tried at zero and at the order itself.
    const struct {
        const char* name;
        Bytes key;
        Bytes digest;
        Bytes signature;
        // Empty means no PSS padding, which the elliptic curve keys need and the RSA key must
        // refuse.
        std::optional<CngPssSha256> pss;
        bool verifies;
    } cases[] = {
        {"RSA-PSS", rsa, digest, pssSignature, pss32, true},
        {"RSA-PSS, a 20-byte salt asked and given", rsa, digest, v::bytes(v::rsaPssSalt20Signature), CngPssSha256{20},
         true},
        {"RSA-PSS, a 20-byte salt given where 32 are asked", rsa, digest, v::bytes(v::rsaPssSalt20Signature), pss32,
         false},
        {"RSA without PSS padding", rsa, digest, pssSignature, std::nullopt, false},
        {"RSA, PKCS #1 v1.5 signature", rsa, digest, v::bytes(v::rsaPkcs1Signature), pss32, false},
        {"RSA, changed digest", rsa, cngFlipped(digest, 31), pssSignature, pss32, false},
        {"RSA, changed signature", rsa, digest, cngFlipped(pssSignature, 100), pss32, false},
        {"RSA, truncated signature", rsa, digest, Bytes(pssSignature.begin(), pssSignature.end() - 1), pss32, false},
        {"P-256", p256, digest, p256Signature, std::nullopt, true},
        {"P-384", v::bytes(v::p384Blob), digest, v::bytes(v::p384Signature), std::nullopt, true},
        {"P-521", v::bytes(v::p521Blob), digest, v::bytes(v::p521Signature), std::nullopt, true},
        {"P-256 with PSS padding", p256, digest, p256Signature, pss32, false},
        {"P-256, changed digest", p256, cngFlipped(digest, 0), p256Signature, std::nullopt, false},
        {"P-256, changed s", p256, digest, cngFlipped(p256Signature, 63), std::nullopt, false},
        {"P-256, signature in DER form", p256, digest, v::bytes(v::p256DerSignature), std::nullopt, false},
        {"P-256, truncated signature", p256, digest, Bytes(p256Signature.begin(), p256Signature.end() - 1),
         std::nullopt, false},
        {"P-256, r at the order", p256, digest, concatBytes({p256Order, ByteView(p256Signature).subspan(32)}),
         std::nullopt, false},
        {"P-256, r zero", p256, digest, cngWithRange(p256Signature, 0, 32, 0), std::nullopt, false},
        {"P-256 signature against the P-384 key", v::bytes(v::p384Blob), digest, p256Signature, std::nullopt, false},
        {"P-256 point off the curve", cngFlipped(p256, 71), digest, p256Signature, std::nullopt, false},
        {"P-256 x beyond the field", cngWithRange(p256, 8, 40, 0xFF), digest, p256Signature, std::nullopt, false},
        {"P-256 blob one byte short", Bytes(p256.begin(), p256.end() - 1), digest, p256Signature, std::nullopt, false},
        {"private P-256 blob", cngWithRange(p256, 3, 4, '2'), digest, p256Signature, std::nullopt, false},
        {"no blob", Bytes{}, digest, p256Signature, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cngVerifySignature(c.key, c.digest, c.signature, c.pss), c.verifies) << c.name;
}

} // namespace
} // namespace zelvon
