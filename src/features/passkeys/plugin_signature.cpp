/*
 * Checks one signature over a message against a public key that arrives as a binary blob.
 * checkPluginSignature refuses empty input, lets PluginPublicKey::parse pick the RSA or P-256
 * class from the blob's first word, and calls that key's verify. Both verify methods rebuild an
 * OpenSSL key from the stored bytes on each call and end in pluginDigestVerify, which hashes with
 * SHA-256. Parse failures travel as exceptions and become problem values, while a failure inside
 * verify is plain false and so reads as badSignature.
 */
#include "features/passkeys/plugin_signature.h"

#include <array>
#include <cstdio>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace zelvon {

namespace {

constexpr std::uint32_t blobMagicRsa = 0x31415352;  // "RSA1"
constexpr std::uint32_t blobMagicEcK1 = 0x314B4345; // "ECK1"
constexpr std::uint32_t blobMagicEcS1 = 0x31534345; // "ECS1"

// The field prime of P-256.
constexpr std::array<std::uint8_t, 32> p256FieldPrime{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Reads four bytes as a little-endian word: 45 43 4B 31, the letters ECK1 in blob order, give
// 0x314B4345. There is no bounds check, so the caller must first make sure that offset + 4 lies
// within the blob.
std::uint32_t pluginBlobWord(ByteView blob, std::size_t offset) {
    return static_cast<std::uint32_t>(blob[offset]) | static_cast<std::uint32_t>(blob[offset + 1]) << 8 |
           static_cast<std::uint32_t>(blob[offset + 2]) << 16 | static_cast<std::uint32_t>(blob[offset + 3]) << 24;
}

// Big-endian 32-byte value below the field prime.
bool pluginBelowFieldPrime(ByteView value) {
    // The most significant byte comes first, so the first byte that differs decides the whole
    // comparison. The caller must pass at least 32 bytes.
    for (std::size_t i = 0; i < 32; ++i) {
        if (value[i] != p256FieldPrime[i])
            return value[i] < p256FieldPrime[i];
    }
    // A value equal to the prime is refused too, as coordinates run from 0 to the prime minus one.
    return false;
}

struct PluginPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PluginPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PluginMdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PluginParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct PluginParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PluginBnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct PluginEcdsaSigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using PluginPkeyPtr = std::unique_ptr<EVP_PKEY, PluginPkeyFree>;
using PluginPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PluginPkeyCtxFree>;

// A public key from parameters; null on any failure.
PluginPkeyPtr pluginKeyFromParams(const char* type, OSSL_PARAM* params) {
    PluginPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return PluginPkeyPtr(key);
}

// SHA-256 digest verification of a DER (EC) or raw (RSA) signature, with an optional step that sets the padding.
template <typename Setup> bool pluginDigestVerify(EVP_PKEY* key, ByteView message, ByteView signature, Setup setup) {
    std::unique_ptr<EVP_MD_CTX, PluginMdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // The context handed back in pctx belongs to md and must not be freed here. It exists only
    // after this call, which is why the padding step runs between the init and the verification.
    if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1)
        return false;
    if (!setup(pctx))
        return false;
    // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
    // an exact 1 counts as verified.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Clears what a refused verification left in OpenSSL's error queue.
struct PluginErrorQueueGuard {
    ~PluginErrorQueueGuard() { ERR_clear_error(); }
};

} // namespace

const char* pluginSignatureProblemName(PluginSignatureProblem problem) {
    switch (problem) {
    case PluginSignatureProblem::none:
        return "none";
    case PluginSignatureProblem::emptyKey:
        return "emptyKey";
    case PluginSignatureProblem::emptySignature:
        return "emptySignature";
    case PluginSignatureProblem::malformedKey:
        return "malformedKey";
    case PluginSignatureProblem::unsupportedKey:
        return "unsupportedKey";
    case PluginSignatureProblem::badSignature:
        return "badSignature";
    }
    return "unknown";
}

std::unique_ptr<PluginPublicKey> PluginPublicKey::parse(ByteView blob) {
    if (blob.size() < 8)
        throw PluginKeyFormatError("Key blob too short");
    const std::uint32_t magic = pluginBlobWord(blob, 0);
    if (magic == blobMagicRsa) {
        if (blob.size() < 24)
            throw PluginKeyFormatError("Bad RSA key blob");
        // The lengths are widened to 64 bits so that the sums and the product below cannot wrap
        // around, however large the words in the blob are.
        const std::uint64_t bitLength = pluginBlobWord(blob, 4);
        const std::uint64_t expLength = pluginBlobWord(blob, 8);
        const std::uint64_t modLength = pluginBlobWord(blob, 12);
        // The exponent may take 1 to 8 bytes and the modulus 256 to 1024. With a 3-byte exponent
        // and a 256-byte modulus the blob needs at least 24 + 3 + 256 = 283 bytes, and the stated
        // bit length may be at most 2048. Bytes after the modulus are ignored, and the words at 16
        // and 20 are not read.
        if (expLength < 1 || expLength > 8 || modLength < 256 || modLength > 1024 ||
            blob.size() < 24 + expLength + modLength || bitLength > 8 * modLength)
            throw PluginKeyFormatError("Bad RSA key blob");
        const auto exponent = blob.subspan(24, expLength);
        const auto modulus = blob.subspan(24 + expLength, modLength);
        return std::make_unique<PluginRsaKey>(Bytes(exponent.begin(), exponent.end()),
                                              Bytes(modulus.begin(), modulus.end()));
    }
    if (magic == blobMagicEcK1 || magic == blobMagicEcS1) {
        // The size must match exactly: 8 header bytes, then X at 8 to 39 and Y at 40 to 71.
        if (pluginBlobWord(blob, 4) != 32 || blob.size() != 72)
            throw PluginKeyFormatError("Bad P-256 key blob");
        return std::make_unique<PluginEcP256Key>(Bytes(blob.begin() + 8, blob.begin() + 40),
                                                 Bytes(blob.begin() + 40, blob.begin() + 72));
    }
    char text[16];
    std::snprintf(text, sizeof text, "%x", magic);
    throw PluginUnsupportedKeyError(std::string("Key type 0x") + text);
}

bool PluginEcP256Key::verify(ByteView message, ByteView signature) const {
    // Declared first so that it is destroyed last: the error queue is cleared on every return
    // path, after the OpenSSL objects below have been freed.
    PluginErrorQueueGuard clearErrors;
    if (signature.size() != 64 || _x.size() != 32 || _y.size() != 32)
        return false;
    if (!pluginBelowFieldPrime(_x) || !pluginBelowFieldPrime(_y))
        return false;

    // The uncompressed point; OpenSSL refuses a point that is not on the curve.
    Bytes point{0x04};
    point.insert(point.end(), _x.begin(), _x.end());
    point.insert(point.end(), _y.begin(), _y.end());
    // The builder keeps pointers to pushed strings and octets until OSSL_PARAM_BLD_to_param copies
    // them, so point must stay alive and unchanged up to that call.
    std::unique_ptr<OSSL_PARAM_BLD, PluginParamBldFree> build(OSSL_PARAM_BLD_new());
    if (!build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return false;
    std::unique_ptr<OSSL_PARAM, PluginParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    if (!params)
        return false;
    PluginPkeyPtr key = pluginKeyFromParams("EC", params.get());
    if (!key)
        return false;
    PluginPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        return false;

    // r and s into the DER form the verifier reads; zero or out-of-range values are refused by the verifier.
    std::unique_ptr<ECDSA_SIG, PluginEcdsaSigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // On success sig takes over r and s, and freeing them here as well would be a double free. On
    // failure they still belong to this function; BN_free accepts null, so one branch covers a
    // partly failed setup.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output buffer itself, and it has to be released with
    // OPENSSL_free. The bytes are copied out before that.
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0)
        return false;
    const Bytes derSignature(der, der + derLength);
    OPENSSL_free(der);
    return pluginDigestVerify(key.get(), message, derSignature, [](EVP_PKEY_CTX*) { return true; });
}

bool PluginRsaKey::verify(ByteView message, ByteView signature) const {
    PluginErrorQueueGuard clearErrors;
    if (signature.empty())
        return false;
    // As with the builder's other pushes, n and e must outlive the conversion to parameters below.
    std::unique_ptr<BIGNUM, PluginBnFree> n(BN_bin2bn(_modulus.data(), static_cast<int>(_modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, PluginBnFree> e(BN_bin2bn(_exponent.data(), static_cast<int>(_exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, PluginParamBldFree> build(OSSL_PARAM_BLD_new());
    if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return false;
    std::unique_ptr<OSSL_PARAM, PluginParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    if (!params)
        return false;
    PluginPkeyPtr key = pluginKeyFromParams("RSA", params.get());
    if (!key)
        return false;
    // The signature must use PSS padding with SHA-256 for MGF1 and a 32-byte salt, the length of
    // the digest. Without this step OpenSSL would check a plain RSA key with PKCS #1 v1.5 padding.
    return pluginDigestVerify(key.get(), message, signature, [](EVP_PKEY_CTX* pctx) {
        return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1;
    });
}

PluginSignatureProblem checkPluginSignature(ByteView keyBlob, ByteView signature, ByteView message) {
    // Emptiness is tested before parsing, so an empty blob is reported as emptyKey and not as
    // malformedKey. A signature that is present but of the wrong length gets as far as verify and
    // comes back as badSignature.
    if (keyBlob.empty())
        return PluginSignatureProblem::emptyKey;
    if (signature.empty())
        return PluginSignatureProblem::emptySignature;
    std::unique_ptr<PluginPublicKey> key;
    try {
        key = PluginPublicKey::parse(keyBlob);
    } catch (const PluginKeyFormatError&) {
        return PluginSignatureProblem::malformedKey;
    } catch (const PluginUnsupportedKeyError&) {
        return PluginSignatureProblem::unsupportedKey;
    }
    return key->verify(message, signature) ? PluginSignatureProblem::none : PluginSignatureProblem::badSignature;
}

} // namespace zelvon
