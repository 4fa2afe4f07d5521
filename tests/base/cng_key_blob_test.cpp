// The reader of CNG public-key blobs: the RSA and elliptic-curve layouts, each field at its place, and every blob
// whose fields do not fit refused with the sentence that names it.
#include "base/cng_key_blob.h"

#include <gtest/gtest.h>

#include "support/cng_signature_vectors.h"

namespace zelvon {
namespace {

namespace v = cng_vectors;

// Takes the blob by value, so the caller's bytes stay intact for the next case. The patch must fit
// inside the blob, as nothing here checks the range.
Bytes blobWith(Bytes blob, std::size_t at, std::initializer_list<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), blob.begin() + std::ptrdiff_t(at));
    return blob;
}

// What the reader makes of a blob: the kind and sizes it read, or the refusal's kind and sentence.
std::string blobReading(ByteView blob) {
    // Only the reader's own refusal becomes text; any other exception escapes and fails the test.
    try {
        const CngPublicKey key = readCngPublicKeyBlob(blob);
        if (const auto* rsa = std::get_if<CngRsaPublicKey>(&key))
            return "RSA e=" + toHex(rsa->exponent) + " n=" + std::to_string(rsa->modulus.size());
        const auto& ec = std::get<CngEcPublicKey>(key);
        // Eight hex digits are the first four bytes of a coordinate, the same length that ecStart
        // cuts from the blob.
        return "EC " + std::to_string(cngCurveKeyLength(ec.curve)) + " x=" + toHex(ec.x).substr(0, 8) +
               " y=" + toHex(ec.y).substr(0, 8);
    } catch (const CngBlobError& refusal) {
        return std::string(refusal.kind() == CngBlobError::Kind::malformed ? "malformed: " : "unsupported: ") +
               refusal.what();
    }
}

TEST(CngKeyBlob, ReadsEachLayoutAndRefusesWhatDoesNotFit) {
    const Bytes rsa = v::bytes(v::rsaBlob);
    const Bytes p256 = v::bytes(v::p256Blob);
    const Bytes p384 = v::bytes(v::p384Blob);
    const Bytes p521 = v::bytes(v::p521Blob);
    // The coordinates follow an 8-byte header, x first and then y, each as long as the key length.
    // For P-384, y starts at 8 + 48 = 56.
    const auto ecStart = [](const Bytes& blob, std::size_t length, std::size_t at) {
        return toHex(ByteView(blob).subspan(8 + at * length, 4));
    };
    // The patches aim at header fields, whose numbers are little-endian: the magic at 0, the bit
    // length or key length at 4, then for RSA the exponent length at 8 and the modulus length at
    // 12. The bytes 01 08 at 4 read as 0x0801 = 2049 bits, one more than the 256-byte modulus can
    // hold. A changed magic byte picks another layout or an unsupported type: E, C, S, 2 reads as
    // 0x32534345. Bytes after an RSA modulus are accepted, while an elliptic-curve blob must have
    // its exact length.
    const struct {
        const char* name;
        Bytes blob;
        std::string reading;
    } cases[] = {
        {"RSA", rsa, "RSA e=010001 n=256"},
        {"P-256, ECDSA", p256, "EC 32 x=" + ecStart(p256, 32, 0) + " y=" + ecStart(p256, 32, 1)},
        {"P-256, ECDH", blobWith(p256, 2, {'K'}), "EC 32 x=" + ecStart(p256, 32, 0) + " y=" + ecStart(p256, 32, 1)},
        {"P-384", p384, "EC 48 x=" + ecStart(p384, 48, 0) + " y=" + ecStart(p384, 48, 1)},
        {"P-521", p521, "EC 66 x=" + ecStart(p521, 66, 0) + " y=" + ecStart(p521, 66, 1)},
        {"RSA, bytes after the modulus", concatBytes({rsa, Bytes{0, 0}}), "RSA e=010001 n=256"},
        {"7 bytes", Bytes(p256.begin(), p256.begin() + 7), "malformed: Key blob too short"},
        {"RSA header cut short", Bytes(rsa.begin(), rsa.begin() + 20), "malformed: Bad RSA key blob"},
        {"RSA modulus cut short", Bytes(rsa.begin(), rsa.end() - 1), "malformed: Bad RSA key blob"},
        {"RSA exponent of 9 bytes", blobWith(rsa, 8, {9}), "malformed: Bad RSA key blob"},
        {"RSA modulus of 128 bytes", blobWith(rsa, 12, {128, 0}), "malformed: Bad RSA key blob"},
        {"RSA bit length beyond the modulus", blobWith(rsa, 4, {0x01, 0x08}), "malformed: Bad RSA key blob"},
        {"P-256 blob one byte too long", concatBytes({p256, Bytes{0}}), "malformed: Bad P-256 key blob"},
        {"P-256 key length 48", blobWith(p256, 4, {48}), "malformed: Bad P-256 key blob"},
        {"P-384 magic on a P-256 key", blobWith(p256, 3, {'3'}), "malformed: Bad P-384 key blob"},
        {"P-521 key length 64", blobWith(p521, 4, {64}), "malformed: Bad P-521 key blob"},
        {"private P-256 key", blobWith(p256, 3, {'2'}), "unsupported: Key type 0x32534345"},
        {"private RSA key", blobWith(rsa, 3, {'2'}), "unsupported: Key type 0x32415352"},
    };
    // The case's name is printed on a mismatch, since many rows expect the same sentence and could
    // not be told apart by it.
    for (const auto& c : cases)
        EXPECT_EQ(blobReading(c.blob), c.reading) << c.name;
}

} // namespace
} // namespace zelvon
