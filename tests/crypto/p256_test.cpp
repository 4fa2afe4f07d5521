/*
 * Checks P-256 key encoding, signature encoding and signing against published vectors and against
 * OpenSSL as a second implementation. A private scalar and its coordinates are encoded as PKCS#8,
 * the signer takes that encoding with a message and returns a DER signature, and OpenSSL verifies
 * the signature from the bare coordinates. Malformed input is expected to end in a DerFormatError,
 * whose exact message the tables compare.
 */
#include "crypto/p256.h"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "support/run_task.h"

namespace zelvon {
namespace {

// Hexadecimal with optional spaces between bytes.
Bytes p256Hex(std::string_view text) {
    // Digits are taken in pairs after the spaces are removed, and a single digit left at the end
    // is dropped: "0a1" gives just the byte 0x0a.
    std::string digits(text);
    std::erase(digits, ' ');
    Bytes out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The P-256 key of RFC 6979 appendix A.2.5.
const Bytes rfcD = p256Hex("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
const Bytes p256RfcX = p256Hex("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6");
const Bytes p256RfcY = p256Hex("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
// Its PKCS#8 form as an independent implementation writes it.
const std::string rfcPkcs8 =
    "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420c9afa9d845ba75166b5c215767b1d6934e50c3"
    "db36e89b127b8a622b120f6721a1440342000460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb67903fe10"
    "08b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The public key as OpenSSL holds it, built from the two coordinates.
PKey publicKey(const Bytes& x, const Bytes& y) {
    // Uncompressed point format: the byte 0x04, then x and y. With 32-byte coordinates that makes
    // 65 bytes.
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    // The builder keeps a pointer to these bytes until OSSL_PARAM_BLD_to_param copies them, so
    // point has to stay alive and unchanged up to that call.
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // Stays null unless OpenSSL creates a key; opensslVerifies turns null into a failed
    // verification.
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return PKey(key, &EVP_PKEY_free);
}

bool opensslVerifies(const Bytes& x, const Bytes& y, const Bytes& message, const Bytes& der) {
    PKey key = publicKey(x, y);
    if (!key)
        return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // The message goes in unhashed, as EVP_DigestVerify applies SHA-256 itself. Comparing with 1
    // matters because OpenSSL may report an error with a negative value, which would otherwise
    // convert to true.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
                    EVP_DigestVerify(ctx, der.data(), der.size(), message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// OpenSSL reads our PKCS#8 and answers the public coordinates it derives from the private key.
std::pair<Bytes, Bytes> opensslPublicOf(const Bytes& pkcs8) {
    // d2i functions advance the pointer they are given, so a separate variable is passed.
    const unsigned char* p = pkcs8.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
    if (!info)
        return {};
    PKey key(EVP_PKCS82PKEY(info), &EVP_PKEY_free);
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key)
        return {};
    Bytes point(65);
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length);
    // Anything but a 65-byte uncompressed point gives an empty pair, which cannot equal real
    // coordinates in the callers' comparisons.
    if (length != 65)
        return {};
    // Byte 0 is the format marker, bytes 1 to 32 are x and bytes 33 to 64 are y.
    return {Bytes(point.begin() + 1, point.begin() + 33), Bytes(point.begin() + 33, point.end())};
}

// Returns the error message, or "decoded" on success, so that one table can hold refused and
// accepted inputs. Any other exception type passes through and fails the test.
std::string expectFormatError(const Bytes& pkcs8) {
    try {
        decodePkcs8(pkcs8);
    } catch (const DerFormatError& error) {
        return error.what();
    }
    return "decoded";
}

TEST(P256, Pkcs8HasTheStandardLayout) {
    const Bytes pkcs8 = encodePkcs8(rfcD, p256RfcX, p256RfcY);
    // 36 bytes of headers, 32 of private key and 70 for the public key part: six bytes in front of
    // the 64 of x and y.
    ASSERT_EQ(pkcs8.size(), 138u);
    EXPECT_EQ(toHex(pkcs8), rfcPkcs8);
    EXPECT_EQ(toHex(ByteView(pkcs8).first(36)),
              "308187020100301306072a8648ce3d020106082a8648ce3d030107046d306b0201010420");
    EXPECT_EQ(decodePkcs8(pkcs8), rfcD);
    EXPECT_EQ(opensslPublicOf(pkcs8), std::make_pair(p256RfcX, p256RfcY));

    // Short values are left-padded; values beyond 32 bytes are refused.
    const Bytes small = encodePkcs8(Bytes{0x05}, Bytes{0x00, 0x01}, Bytes(32, 0x22));
    ASSERT_EQ(small.size(), 138u);
    EXPECT_EQ(decodePkcs8(small), fixed32(Bytes{0x05}));
    Bytes one(32, 0);
    one[31] = 1;
    EXPECT_EQ(fixed32(Bytes{0x00, 0x00, 0x01}), one);
    // 33 bytes with a leading zero still hold the value 1 and are accepted. Setting the first byte
    // below makes the value itself too large, so it is the value and not the length that decides.
    Bytes wide(33, 0x00);
    wide[32] = 1;
    EXPECT_EQ(fixed32(wide), fixed32(Bytes{1}));
    wide[0] = 1;
    EXPECT_THROW(fixed32(wide), DerFormatError);
    EXPECT_THROW(encodePkcs8(rfcD, wide, p256RfcY), DerFormatError);
}

TEST(P256, Pkcs8RefusesOtherKeysAndBrokenStructures) {
    const Bytes good = p256Hex(rfcPkcs8);
    // Offsets into the 138-byte encoding: 0 is the outer tag, 1 its length form, 5 the PKCS#8
    // version, 30 the length of the inner sequence and 33 the ECPrivateKey version.
    auto patched = [&](std::size_t at, std::uint8_t value) {
        Bytes out = good;
        out[at] = value;
        return out;
    };
    // An ECPrivateKey with a private key of the given size, wrapped as our encoder would.
    auto withKeyOfSize = [](std::size_t n) {
        // Three bytes for the version, two for the octet string header, then the key. For n = 31
        // this is 36, the enclosing octet string holds 38 and the outer sequence 64. One-byte
        // lengths are valid only below 128, which the sizes used here stay under.
        const std::size_t ec = 3 + 2 + n;
        Bytes out{0x30,
                  static_cast<std::uint8_t>(3 + 21 + 2 + 2 + ec),
                  0x02,
                  0x01,
                  0x00,
                  0x30,
                  0x13,
                  0x06,
                  0x07,
                  0x2A,
                  0x86,
                  0x48,
                  0xCE,
                  0x3D,
                  0x02,
                  0x01,
                  0x06,
                  0x08,
                  0x2A,
                  0x86,
                  0x48,
                  0xCE,
                  0x3D,
                  0x03,
                  0x01,
                  0x07,
                  0x04,
                  static_cast<std::uint8_t>(2 + ec),
                  0x30,
                  static_cast<std::uint8_t>(ec),
                  0x02,
                  0x01,
                  0x01,
                  0x04,
                  static_cast<std::uint8_t>(n)};
        out.insert(out.end(), n, 0x11);
        return out;
    };
    // Long-form lengths of one or two bytes are read.
    Bytes longForm = p256Hex("30820087");
    // Skips the three bytes 30 81 87 and puts 30 82 00 87 in their place, the same length of 135
    // written in two bytes.
    longForm.insert(longForm.end(), good.begin() + 3, good.end());

    // The third column is the result of expectFormatError. Inner length 0x6C is one more than the
    // 107 bytes left in its octet string: the outer data has room for it, so each nested length
    // must be checked against its own window.
    const struct {
        const char* label;
        Bytes input;
        const char* message;
    } cases[] = {
        {"P-384 key",
         p256Hex(
             "3081b6020100301006072a8648ce3d020106052b8104002204819e30819b020101043049b864e0aae4f6f3c819cf643c058b46"
             "26b3bd999df22edc52495707d55469e6640099bd1581fb80f0eefb73f13375efa164036200044a13799aebdd39c284bf473fa4"
             "00569811f3c2b2763e0caff75ab97966a44466b78a9ebdc6a4f924283926cffd022d25805b1559b35865b1a5348f2cb32abdb9"
             "fcd0d5c437eecc836dc5b05ec064929360a33956623a19d46665796f41d86465"),
         "Not a P-256 key"},
        {"Ed25519 key",
         p256Hex("302e020100300506032b6570042204204ddfb5c26e217ca796db97d1cc99c4d770be0383927b7d4cf0b6607ec998c656"),
         "Not a P-256 key"},
        {"PrivateKeyInfo version 1", patched(5, 0x01), "Unsupported PKCS#8 version"},
        {"ECPrivateKey version 2", patched(33, 0x02), "Unsupported ECPrivateKey version"},
        {"empty private key", withKeyOfSize(0), "Bad key"},
        {"33-byte private key", withKeyOfSize(33), "Bad key"},
        {"31-byte private key", withKeyOfSize(31), "decoded"},
        {"outer tag", patched(0, 0x31), "Unexpected DER tag"},
        {"indefinite length", patched(1, 0x80), "Bad DER length"},
        {"three length bytes", patched(1, 0x83), "Bad DER length"},
        {"cut short", Bytes(good.begin(), good.begin() + 60), "Truncated DER"},
        {"empty", Bytes{}, "Truncated DER"},
        {"inner length past its window", patched(30, 0x6C), "Truncated DER"},
        {"two-byte long form", longForm, "decoded"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expectFormatError(c.input), c.message) << c.label;
    // The short key comes back as 32 bytes with a zero in front. This input has no public key part
    // either, so decoding does not depend on one.
    EXPECT_EQ(decodePkcs8(withKeyOfSize(31)), fixed32(Bytes(31, 0x11)));
}

TEST(P256, DerSignatureIntegersAreMinimalWithASignByte) {
    // DER integers are signed. Leading zeros are removed, and one zero is put back when the top
    // bit is set, so 0x80 becomes 02 02 00 80. Zero and an empty value both become 02 01 00.
    const struct {
        Bytes r;
        Bytes s;
        const char* der;
    } cases[] = {
        {Bytes{0x01}, Bytes{0x02}, "3006020101020102"},
        {Bytes{0x00, 0x00, 0x01}, Bytes{0x7F}, "300602010102017f"},
        {Bytes{0x80}, Bytes{0xFF, 0x01}, "3009020200800203 00ff01"},
        {Bytes{0x00}, Bytes{}, "3006020100020100"},
    };
    for (const auto& c : cases) {
        std::string expected(c.der);
        std::erase(expected, ' ');
        EXPECT_EQ(toHex(encodeDerSignature(c.r, c.s)), expected);
    }
    Bytes r(32, 0x80);
    const Bytes der = encodeDerSignature(r, Bytes(32, 0x7F));
    EXPECT_EQ(toHex(ByteView(der).first(5)), "3045022100");
    // r has its top bit set and takes 33 bytes plus a two-byte header; s takes 32 plus two. The
    // content is 69 bytes, the 0x45 seen above.
    EXPECT_EQ(der.size(), 2u + 35 + 34);
}

// The nonce is derived from key and message, so a signature can be compared byte for byte. In the
// "sample" vector s begins with f7, above half the group order, so s must be returned as computed
// and not replaced by its lower counterpart.
TEST(P256, SignsWithTheDeterministicNoncesOfRfc6979) {
    const Bytes pkcs8 = encodePkcs8(rfcD, p256RfcX, p256RfcY);
    const struct {
        const char* message;
        const char* der;
    } vectors[] = {
        {"sample", "3046022100efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716022100f7cb1c942d657c41d4"
                   "36c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
        {"test", "3045022100f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d383670220019f4113742a2b14bd2592"
                 "6b49c649155f267e60d3814b4c0cc84250e46f0083"},
    };
    SoftwarePasskeySigner signer;
    for (const auto& v : vectors) {
        const Bytes message = utf8Bytes(std::string_view(v.message));
        const Bytes signature = test::startTask(signer.sign(pkcs8, message))->get();
        EXPECT_EQ(toHex(signature), v.der) << v.message;
        // The static call and the task must give the same bytes, which holds only because signing
        // is deterministic.
        EXPECT_EQ(SoftwarePasskeySigner::signMessage(pkcs8, message), signature) << v.message;
        EXPECT_TRUE(opensslVerifies(p256RfcX, p256RfcY, message, signature)) << v.message;
    }
}

TEST(P256, MadeKeysSignWhatOpenSslVerifies) {
    SoftwarePasskeySigner signer;
    // Collects the x coordinates of all rounds; insert reports false if one comes up twice.
    std::set<Bytes> seen;
    for (int round = 0; round < 8; ++round) {
        P256KeyPair pair = test::startTask(signer.generate())->get();
        ASSERT_EQ(pair.pkcs8.size(), 138u);
        ASSERT_EQ(pair.x.size(), 32u);
        ASSERT_EQ(pair.y.size(), 32u);
        EXPECT_EQ(opensslPublicOf(pair.pkcs8), std::make_pair(pair.x, pair.y));
        EXPECT_TRUE(seen.insert(pair.x).second) << "a key pair repeated";

        // Authenticator data followed by a client data hash, as an assertion signs it.
        Bytes message(37 + 32, static_cast<std::uint8_t>(round));
        const Bytes signature = test::startTask(signer.sign(pair.pkcs8, message))->get();
        EXPECT_TRUE(opensslVerifies(pair.x, pair.y, message, signature));
        EXPECT_EQ(SoftwarePasskeySigner::signMessage(pair.pkcs8, message), signature);
        // A single flipped bit must make verification fail, which also shows that opensslVerifies
        // does not simply accept everything.
        message[0] ^= 1;
        EXPECT_FALSE(opensslVerifies(pair.x, pair.y, message, signature));

        pair.wipe();
        // Wiping overwrites the encoding with zeros and keeps its length of 138.
        EXPECT_EQ(pair.pkcs8, Bytes(138, 0));
    }
}

// Valid scalars run from 1 to the group order minus 1. Zero, the order itself and the largest
// 32-byte value are refused although they have the right length; the two ends of the range must
// sign.
TEST(P256, RefusesToSignWithAScalarOutsideTheGroup) {
    const Bytes order = p256Hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    Bytes belowOrder = order;
    // The last byte is 0x51, so the subtraction needs no borrow from the byte before it.
    belowOrder[31] -= 1;
    for (const Bytes& d : {Bytes(32, 0), order, Bytes(32, 0xFF)}) {
        try {
            SoftwarePasskeySigner::signMessage(encodePkcs8(d, p256RfcX, p256RfcY),
                                               utf8Bytes(std::string_view("sample")));
            ADD_FAILURE() << toHex(d) << " signed";
        } catch (const DerFormatError& error) {
            EXPECT_STREQ(error.what(), "Bad key");
        }
    }
    // The coordinates passed here do not belong to these scalars, and signing succeeds all the
    // same: the public part of the encoding is not compared with the private key.
    for (const Bytes& d : {Bytes{0x01}, belowOrder})
        EXPECT_NO_THROW(SoftwarePasskeySigner::signMessage(encodePkcs8(d, p256RfcX, p256RfcY), Bytes{1}));
    // A failure reaches the caller of the task unchanged.
    SoftwarePasskeySigner signer;
    // The input is an empty sequence. The exception raised inside the task has to come out of get
    // with its type intact.
    EXPECT_THROW(test::startTask(signer.sign(Bytes{0x30, 0x00}, Bytes{1}))->get(), DerFormatError);
}

} // namespace
} // namespace zelvon
