/*
 * Checks a signature made for the Windows API with OpenSSL objects built from raw key numbers.
 * cngVerifySignature parses the key blob, imports it as an EVP_PKEY and then splits by key type:
 * an RSA signature goes in as it came under PSS settings, an elliptic-curve one is first
 * re-encoded as DER. A failed step ends in false or no value. Nothing is kept between calls, and
 * both public functions leave the thread's OpenSSL error queue empty.
 */
#include "platform/cng_signature.h"

#include <climits>
#include <memory>
#include <variant>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "base/cng_key_blob.h"

namespace zelvon {

namespace {

template <typename T, void (*release)(T*)> struct CngRelease {
    void operator()(T* object) const { release(object); }
};
using CngKeyHandle = std::unique_ptr<EVP_PKEY, CngRelease<EVP_PKEY, EVP_PKEY_free>>;
using CngKeyContext = std::unique_ptr<EVP_PKEY_CTX, CngRelease<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CngNumber = std::unique_ptr<BIGNUM, CngRelease<BIGNUM, BN_free>>;
using CngParamBuild = std::unique_ptr<OSSL_PARAM_BLD, CngRelease<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using CngParams = std::unique_ptr<OSSL_PARAM, CngRelease<OSSL_PARAM, OSSL_PARAM_free>>;
using CngEcdsaSignature = std::unique_ptr<ECDSA_SIG, CngRelease<ECDSA_SIG, ECDSA_SIG_free>>;

// OpenSSL's failures stay on the thread that met them: each call leaves the thread's error queue empty.
struct CngClearErrors {
    // Declared first in each public function, so it is destroyed last, after the OpenSSL objects
    // there are freed, whichever return is taken. It empties the whole queue, including errors
    // that were waiting before the call.
    ~CngClearErrors() { ERR_clear_error(); }
};

// Reads an unsigned number, so leading zeros do not matter: 00 01 01 gives 257. Null when
// allocation fails, which the callers test.
CngNumber cngNumber(ByteView bigEndian) {
    return CngNumber(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
}

const char* cngGroupName(CngCurve curve) {
    switch (curve) {
    case CngCurve::p256:
        return "prime256v1";
    case CngCurve::p384:
        return "secp384r1";
    case CngCurve::p521:
        return "secp521r1";
    }
    return "";
}

// NCryptImportKey of a public key: the point of an elliptic-curve key must lie on its curve.
CngKeyHandle cngImport(const CngPublicKey& key) {
    CngParamBuild build(OSSL_PARAM_BLD_new());
    if (!build)
        return nullptr;
    // These three live outside the branches because the builder keeps only pointers to them until
    // OSSL_PARAM_BLD_to_param copies the values. Declared inside a branch, they would be freed too
    // early.
    CngNumber modulus;
    CngNumber exponent;
    Bytes point;
    const char* type = nullptr;
    if (const auto* rsa = std::get_if<CngRsaPublicKey>(&key)) {
        type = "RSA";
        modulus = cngNumber(rsa->modulus);
        exponent = cngNumber(rsa->exponent);
        if (!modulus || !exponent || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) ||
            !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()))
            return nullptr;
    } else {
        const auto& ec = std::get<CngEcPublicKey>(key);
        type = "EC";
        // 0x04 marks an uncompressed point, with both coordinates following in full: two of 32
        // bytes make 65 bytes.
        point = concatBytes({Bytes{0x04}, ec.x, ec.y});
        if (!OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, cngGroupName(ec.curve), 0) ||
            !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()))
            return nullptr;
    }
    const CngParams params(OSSL_PARAM_BLD_to_param(build.get()));
    const CngKeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* imported = nullptr;
    // The numbers become a key only here. The selection names the public part alone, since no
    // private value was pushed.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &imported, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return CngKeyHandle(imported);
}

// CNG's r || s as the DER sequence OpenSSL verifies; none when the length is not twice the key's.
std::optional<Bytes> cngEcdsaDer(ByteView signature, CngCurve curve) {
    // Both halves have the key's fixed width, so the middle is the border. With a half of 32,
    // exactly 64 bytes pass and 63 or 65 are refused.
    const std::size_t half = cngCurveKeyLength(curve);
    if (signature.size() != 2 * half)
        return std::nullopt;
    CngEcdsaSignature sequence(ECDSA_SIG_new());
    CngNumber r = cngNumber(signature.first(half));
    CngNumber s = cngNumber(signature.subspan(half));
    // Ownership moves only on success; after a failure the two handles still free their numbers.
    if (!sequence || !r || !s || !ECDSA_SIG_set0(sequence.get(), r.get(), s.get()))
        return std::nullopt;
    // The sequence owns both numbers now.
    (void)r.release();
    (void)s.release();
    // The first call only measures, because DER lengths vary: a 32-byte number with its top bit
    // set gains a zero byte, so two of them take 2 + 2 * (2 + 33) = 72 bytes.
    const int length = i2d_ECDSA_SIG(sequence.get(), nullptr);
    if (length <= 0)
        return std::nullopt;
    Bytes der(static_cast<std::size_t>(length));
    // The encoder advances the pointer it is given, so it gets a copy of the buffer's start.
    unsigned char* out = der.data();
    if (i2d_ECDSA_SIG(sequence.get(), &out) != length)
        return std::nullopt;
    return der;
}

} // namespace

std::optional<CngSha256Digest> cngSha256(ByteView data) {
    const CngClearErrors clearErrors;
    CngSha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        return std::nullopt;
    return digest;
}

bool cngVerifySignature(ByteView keyBlob, ByteView digest, ByteView signature, std::optional<CngPssSha256> pss) {
    const CngClearErrors clearErrors;
    CngPublicKey key;
    try {
        key = readCngPublicKeyBlob(keyBlob);
    } catch (const CngBlobError&) {
        return false;
    }
    const CngKeyHandle imported = cngImport(key);
    if (!imported)
        return false;
    const CngKeyContext context(EVP_PKEY_CTX_new_from_pkey(nullptr, imported.get(), nullptr));
    if (!context || EVP_PKEY_verify_init(context.get()) <= 0)
        return false;

    Bytes checked;
    if (std::holds_alternative<CngRsaPublicKey>(key)) {
        // The limit keeps the cast below from turning negative, since OpenSSL reads negative salt
        // lengths as special modes instead of byte counts.
        if (!pss || pss->saltLength > static_cast<std::size_t>(INT_MAX))
            return false;
        // The padding comes first: OpenSSL refuses the MGF1 digest and the salt length while the
        // context is not set to PSS.
        if (EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
            EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(context.get(), static_cast<int>(pss->saltLength)) <= 0)
            return false;
        checked.assign(signature.begin(), signature.end());
    } else {
        if (pss)
            return false;
        std::optional<Bytes> der = cngEcdsaDer(signature, std::get<CngEcPublicKey>(key).curve);
        if (!der)
            return false;
        checked = std::move(*der);
    }
    // OpenSSL answers 1 for a match, and 0 or a negative number otherwise. Comparing with 1
    // matters, as a negative result converted to bool would be true.
    return EVP_PKEY_verify(context.get(), checked.data(), checked.size(), digest.data(), digest.size()) == 1;
}

} // namespace zelvon
