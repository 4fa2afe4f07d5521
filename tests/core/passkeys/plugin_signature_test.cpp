/*
 * Runs the plugin signature check over a table of keys, signatures and messages, and compares the
 * problem it reports with the expected one. Hex vectors are decoded once, and small helpers damage
 * copies of them so that a case differs from a valid input in a chosen spot. The cases separate a
 * key that cannot be read, a key type that is not supported and a signature that does not match. A
 * second test goes to the key parser directly for its exception texts and the parsed RSA numbers.
 */
#include "core/passkeys/plugin_signature.h"

#include <gtest/gtest.h>

#include "passkey_test_support.h"
#include "plugin_signature_vectors.h"

namespace zelvon {
namespace {

using passkey_test::hexBytes;
namespace plugin_v = plugin_vectors;

// The order n of the P-256 group.
const Bytes p256Order = hexBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// The signature is r followed by s, 32 bytes each with no DER wrapping, so r covers bytes 0 to 31.
// Taking it by value leaves the shared vector intact for the other cases.
Bytes withR(Bytes signature, const Bytes& r) {
    std::copy(r.begin(), r.end(), signature.begin());
    return signature;
}

// Here s starts at byte 32, and a 32-byte value fills the signature exactly to its end at 64.
Bytes withS(Bytes signature, const Bytes& s) {
    std::copy(s.begin(), s.end(), signature.begin() + 32);
    return signature;
}

// XOR with a nonzero mask always changes the byte, whatever the vector holds; the default flips
// the lowest bit. An index past the end throws through at() instead of writing outside the buffer.
Bytes flipped(Bytes bytes, std::size_t index, std::uint8_t mask = 0x01) {
    bytes.at(index) ^= mask;
    return bytes;
}

// Writes the low two bytes of the little-endian modulus length at offset 12: 128 becomes 0x80
// 0x00, where 512 would be 0x00 0x02. The rest of the blob stays, so the header no longer agrees
// with the data behind it.
Bytes rsaBlobWithModulusLength(Bytes blob, std::uint32_t length) {
    blob[12] = static_cast<std::uint8_t>(length);
    blob[13] = static_cast<std::uint8_t>(length >> 8);
    return blob;
}

TEST(PluginSignature, ChecksSignaturesMadeByAnIndependentImplementation) {
    const Bytes message = hexBytes(plugin_v::pluginMessage);
    const Bytes ecBlob = hexBytes(plugin_v::ecBlob);
    const Bytes ecSignature = hexBytes(plugin_v::ecSignature);
    const Bytes rsa2048 = hexBytes(plugin_v::rsa2048Blob);
    const Bytes rsa2048Signature = hexBytes(plugin_v::rsa2048Signature);
    const Bytes rsa4096 = hexBytes(plugin_v::rsa4096Blob);
    const Bytes rsa4096Signature = hexBytes(plugin_v::rsa4096Signature);
    // A valid r or s lies between 1 and n - 1, so zero and the group order are the nearest values
    // outside the range on either side.
    const Bytes zero(32, 0);
    const Bytes ecS1AsK1 = [&] {
        Bytes blob = ecBlob;
        blob[2] = 'K'; // "ECK1": the same key under the other magic
        return blob;
    }();

    // The P-256 blob is 72 bytes: a 4-byte magic, a 4-byte length, x at 8 and y at 40. Hence index
    // 71 is the last byte of y, while 31 and 63 in a signature end r and s. The last row has both
    // inputs empty and pins down that the key is reported first.
    const struct {
        const char* name;
        Bytes key;
        Bytes signature;
        Bytes message;
        PluginSignatureProblem expected;
    } cases[] = {
        {"P-256 signature", ecBlob, ecSignature, message, PluginSignatureProblem::none},
        {"P-256 signature, ECK1 magic", ecS1AsK1, ecSignature, message, PluginSignatureProblem::none},
        {"RSA-PSS 2048", rsa2048, rsa2048Signature, message, PluginSignatureProblem::none},
        {"RSA-PSS 4096", rsa4096, rsa4096Signature, message, PluginSignatureProblem::none},
        {"changed message", ecBlob, ecSignature, flipped(message, 0), PluginSignatureProblem::badSignature},
        {"changed message, RSA", rsa2048, rsa2048Signature, flipped(message, 5), PluginSignatureProblem::badSignature},
        {"changed r", ecBlob, flipped(ecSignature, 31), message, PluginSignatureProblem::badSignature},
        {"changed s", ecBlob, flipped(ecSignature, 63), message, PluginSignatureProblem::badSignature},
        {"changed RSA signature", rsa2048, flipped(rsa2048Signature, 100), message,
         PluginSignatureProblem::badSignature},
        {"signature by another key", ecBlob, hexBytes(plugin_v::otherEcSignature), message,
         PluginSignatureProblem::badSignature},
        {"other key's blob", hexBytes(plugin_v::otherEcBlob), ecSignature, message,
         PluginSignatureProblem::badSignature},
        {"RSA signature by another key", rsa2048, rsa4096Signature, message, PluginSignatureProblem::badSignature},
        {"r zero", ecBlob, withR(ecSignature, zero), message, PluginSignatureProblem::badSignature},
        {"s zero", ecBlob, withS(ecSignature, zero), message, PluginSignatureProblem::badSignature},
        {"r at the order", ecBlob, withR(ecSignature, p256Order), message, PluginSignatureProblem::badSignature},
        {"s at the order", ecBlob, withS(ecSignature, p256Order), message, PluginSignatureProblem::badSignature},
        {"DER signature", ecBlob, hexBytes(plugin_v::ecDerSignature), message, PluginSignatureProblem::badSignature},
        {"truncated signature", ecBlob, Bytes(ecSignature.begin(), ecSignature.end() - 1), message,
         PluginSignatureProblem::badSignature},
        {"y off the curve", flipped(ecBlob, 71), ecSignature, message, PluginSignatureProblem::badSignature},
        {"x beyond the field",
         [&] {
             Bytes blob = ecBlob;
             // Sets all of x to 0xFF, which is above the P-256 field prime. Magic, length and size
             // remain right, so the expected answer is a bad signature and not a malformed key.
             std::fill(blob.begin() + 8, blob.begin() + 40, 0xFF);
             return blob;
         }(),
         ecSignature, message, PluginSignatureProblem::badSignature},
        {"truncated P-256 blob", Bytes(ecBlob.begin(), ecBlob.end() - 1), ecSignature, message,
         PluginSignatureProblem::malformedKey},
        {"P-256 blob of 73 bytes", concatBytes({ecBlob, Bytes{0}}), ecSignature, message,
         PluginSignatureProblem::malformedKey},
        {"P-256 key length 48",
         [&] {
             Bytes blob = ecBlob;
             // The length field now claims 48-byte coordinates while the magic and the 72 bytes
             // still say P-256; this contradiction counts as a malformed key.
             blob[4] = 48;
             return blob;
         }(),
         ecSignature, message, PluginSignatureProblem::malformedKey},
        {"truncated RSA blob", Bytes(rsa2048.begin(), rsa2048.end() - 1), rsa2048Signature, message,
         PluginSignatureProblem::malformedKey},
        {"RSA header only", Bytes(rsa2048.begin(), rsa2048.begin() + 20), rsa2048Signature, message,
         PluginSignatureProblem::malformedKey},
        {"RSA modulus of 128 bytes", rsaBlobWithModulusLength(rsa4096, 128), rsa4096Signature, message,
         PluginSignatureProblem::malformedKey},
        {"7-byte blob", Bytes(ecBlob.begin(), ecBlob.begin() + 7), ecSignature, message,
         PluginSignatureProblem::malformedKey},
        {"private key magic",
         [&] {
             Bytes blob = ecBlob;
             // The size and length still fit a P-256 public key, so the magic alone must lead to
             // the unsupported answer.
             blob[2] = 'S';
             blob[3] = '2'; // "ECS2"
             return blob;
         }(),
         ecSignature, message, PluginSignatureProblem::unsupportedKey},
        {"P-384 magic",
         [&] {
             Bytes blob = ecBlob;
             blob[3] = '3'; // "ECS3"
             return blob;
         }(),
         ecSignature, message, PluginSignatureProblem::unsupportedKey},
        {"empty signature", ecBlob, Bytes{}, message, PluginSignatureProblem::emptySignature},
        {"empty key and signature", Bytes{}, Bytes{}, message, PluginSignatureProblem::emptyKey},
    };
    // Comparing names instead of enum values makes a failure readable, and c.name tells which row
    // it came from.
    for (const auto& c : cases)
        EXPECT_EQ(pluginSignatureProblemName(checkPluginSignature(c.key, c.signature, c.message)),
                  std::string(pluginSignatureProblemName(c.expected)))
            << c.name;
}

TEST(PluginSignature, ParseNamesTheRefusal) {
    const Bytes ecBlob = hexBytes(plugin_v::ecBlob);
    try {
        // Seven zero bytes also carry an unknown magic, so expecting the length message shows that
        // size is checked before type.
        PluginPublicKey::parse(Bytes(7, 0));
        // Without this, a parse that throws nothing would let the test pass.
        FAIL();
    } catch (const PluginKeyFormatError& e) {
        EXPECT_STREQ(e.what(), "Key blob too short");
    }
    try {
        Bytes blob = ecBlob;
        blob[3] = '3';
        PluginPublicKey::parse(blob);
        FAIL();
    } catch (const PluginUnsupportedKeyError& e) {
        // The magic is read as a little-endian number: "ECS3" is the bytes 45 43 53 33, which
        // gives 0x33534345.
        EXPECT_STREQ(e.what(), "Key type 0x33534345");
    }
    const auto key = PluginPublicKey::parse(hexBytes(plugin_v::rsa4096Blob));
    // rsa only borrows from key, which must outlive it. The cast gives null for another key type,
    // and the assertion then stops the test before it is used.
    const auto* rsa = dynamic_cast<const PluginRsaKey*>(key.get());
    ASSERT_NE(rsa, nullptr);
    // The exponent is 65537 in its shortest big-endian form, and 512 bytes of modulus are 4096
    // bits.
    EXPECT_EQ(toHex(rsa->exponent()), "010001");
    EXPECT_EQ(rsa->modulus().size(), 512u);
}

} // namespace
} // namespace zelvon
