/*
 * Wraps libcrypto behind functions that take byte views and hand back buffers or a yes/no answer.
 * The two signature checks share one path: the raw key numbers go into a parameter list,
 * libcryptoKeyFromParams turns it into an EVP_PKEY, and libcryptoDigestVerify runs the SHA-256
 * check with it. Both report trouble as false and empty the thread's OpenSSL error queue on
 * return, while the streaming digest, the MAC and the key derivation throw. A Sha256Stream is
 * built, fed with add and finished once.
 */
#include "crypto/libcrypto.h"

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

namespace zelvon {

namespace {

struct LibcryptoPkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct LibcryptoPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct LibcryptoMdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct LibcryptoCipherFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct LibcryptoParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct LibcryptoParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct LibcryptoBnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct LibcryptoEcdsaSigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using LibcryptoPkeyPtr = std::unique_ptr<EVP_PKEY, LibcryptoPkeyFree>;
using LibcryptoPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, LibcryptoPkeyCtxFree>;

// A public key from parameters; null on any failure.
LibcryptoPkeyPtr libcryptoKeyFromParams(const char* type, OSSL_PARAM* params) {
    LibcryptoPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_PUBLIC_KEY takes in the public components only, so the resulting key can verify but
    // not sign. The context is tested first because the later calls use it.
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        return nullptr;
    return LibcryptoPkeyPtr(key);
}

// SHA-256 digest verification of a DER (EC) or raw (RSA) signature, with an optional step that sets the padding.
template <typename Setup> bool libcryptoDigestVerify(EVP_PKEY* key, ByteView message, ByteView signature, Setup setup) {
    std::unique_ptr<EVP_MD_CTX, LibcryptoMdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // The init call fills pctx, so setup can only run after it. pctx belongs to md and is freed
    // with it, never on its own.
    if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) != 1)
        return false;
    if (!setup(pctx))
        return false;
    // Only 1 means a match: 0 is a signature that does not verify, and other values are errors.
    return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// Clears what a refused verification left in the library's error queue.
struct LibcryptoErrorQueueGuard {
    // The queue belongs to the calling thread and is emptied whole, including entries left there
    // before the verification began.
    ~LibcryptoErrorQueueGuard() { ERR_clear_error(); }
};

} // namespace

Bytes sha256(ByteView message) {
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(message.data(), message.size(), digest.data());
    return digest;
}

Sha256Stream::Sha256Stream()
    : _ctx(EVP_MD_CTX_new()) {
    if (!_ctx || EVP_DigestInit_ex(_ctx, EVP_sha256(), nullptr) != 1)
        throw DigestError("SHA-256 could not be started");
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(_ctx);
}

void Sha256Stream::add(const void* data, std::size_t size) {
    // Chunk borders do not affect the digest: adding "ab" and then "c" gives the same result as
    // adding "abc" at once.
    if (EVP_DigestUpdate(_ctx, data, size) != 1)
        throw DigestError("SHA-256 failed");
}

Bytes Sha256Stream::finish() {
    // The buffer has room for the longest digest OpenSSL knows, 64 bytes; the final call reports
    // 32 for SHA-256 and the resize cuts off the rest.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(_ctx, digest.data(), &length) != 1)
        throw DigestError("SHA-256 failed");
    digest.resize(length);
    return digest;
}

Bytes hmacSha256(ByteView key, ByteView data) {
    Bytes mac(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), mac.data(), &length) ==
        nullptr)
        throw std::runtime_error("HMAC-SHA-256 failed");
    mac.resize(length);
    return mac;
}

Bytes pbkdf2Sha256(ByteView secret, ByteView salt, int iterations, std::size_t length) {
    // Each started 32-byte block of output costs a full run of the iterations, so asking for 64
    // bytes takes twice the work of 32.
    Bytes key(length);
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()), static_cast<int>(secret.size()), salt.data(),
                          static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(key.size()),
                          key.data()) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return key;
}

// The cipher reads 32 bytes of key and 16 of iv through bare pointers, so the caller must pass
// views of at least those sizes.
std::optional<Bytes> aes256CbcDecrypt(ByteView key, ByteView iv, ByteView ciphertext) {
    std::unique_ptr<EVP_CIPHER_CTX, LibcryptoCipherFree> context(EVP_CIPHER_CTX_new());
    if (!context)
        throw std::runtime_error("no cipher context");
    Bytes plain(ciphertext.size() + 16);
    int written = 0;
    int last = 0;
    // With padding on, the update holds back the last block until the final call has checked it.
    // For 32 bytes of ciphertext holding 20 of text, written is 16, last is 4, and the final call
    // writes right behind the first 16.
    const bool ok = EVP_DecryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) == 1 &&
                    EVP_DecryptUpdate(context.get(), plain.data(), &written, ciphertext.data(),
                                      static_cast<int>(ciphertext.size())) == 1 &&
                    EVP_DecryptFinal_ex(context.get(), plain.data() + written, &last) == 1;
    if (!ok) {
        // Earlier blocks are already decrypted when the padding turns out bad, so the buffer may
        // hold plain text.
        wipe(plain);
        return std::nullopt;
    }
    // The wipe must come before the resize, which would put the tail out of reach. In the 20-byte
    // example the buffer is 48 bytes and bytes 20 to 47 are cleared.
    wipe(std::span<std::uint8_t>(plain.data() + written + last, plain.size() - written - last));
    plain.resize(static_cast<std::size_t>(written + last));
    return plain;
}

bool fillSecureRandom(std::span<std::uint8_t> out) {
    return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

bool verifyP256Signature(ByteView x, ByteView y, ByteView signature, ByteView message) {
    LibcryptoErrorQueueGuard clearErrors;
    // The fixed 32-byte reads of r and s below rely on this length check.
    if (signature.size() != 64 || x.size() != 32 || y.size() != 32)
        return false;

    // The uncompressed point; the library refuses a point that is not on the curve.
    Bytes point{0x04};
    point.insert(point.end(), x.begin(), x.end());
    point.insert(point.end(), y.begin(), y.end());
    std::unique_ptr<OSSL_PARAM_BLD, LibcryptoParamBldFree> build(OSSL_PARAM_BLD_new());
    if (!build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return false;
    // The builder refers to the pushed values until this call copies them, so point has to live at
    // least this long.
    std::unique_ptr<OSSL_PARAM, LibcryptoParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    if (!params)
        return false;
    LibcryptoPkeyPtr key = libcryptoKeyFromParams("EC", params.get());
    if (!key)
        return false;
    LibcryptoPkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1)
        return false;

    // r and s into the DER form the verifier reads; zero or out-of-range values are refused by the verifier.
    std::unique_ptr<ECDSA_SIG, LibcryptoEcdsaSigFree> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On any failure here they
    // are still ours and are freed by hand; BN_free accepts null.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // A null pointer makes the encoder allocate the buffer, hence OPENSSL_free. The length varies:
    // a number with its top bit set gains a leading zero byte, so two such values give 72 bytes in
    // total.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    if (derLength <= 0)
        return false;
    const Bytes derSignature(der, der + derLength);
    OPENSSL_free(der);
    return libcryptoDigestVerify(key.get(), message, derSignature, [](EVP_PKEY_CTX*) { return true; });
}

bool verifyRsaPssSignature(ByteView exponent, ByteView modulus, ByteView signature, ByteView message) {
    LibcryptoErrorQueueGuard clearErrors;
    if (signature.empty())
        return false;
    std::unique_ptr<BIGNUM, LibcryptoBnFree> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    std::unique_ptr<BIGNUM, LibcryptoBnFree> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    std::unique_ptr<OSSL_PARAM_BLD, LibcryptoParamBldFree> build(OSSL_PARAM_BLD_new());
    if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
        return false;
    std::unique_ptr<OSSL_PARAM, LibcryptoParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    if (!params)
        return false;
    LibcryptoPkeyPtr key = libcryptoKeyFromParams("RSA", params.get());
    if (!key)
        return false;
    return libcryptoDigestVerify(key.get(), message, signature, [](EVP_PKEY_CTX* pctx) {
        // The padding mode goes first because the salt length is only accepted in PSS mode. The
        // salt length is fixed, not detected, so a signature made with a 20-byte salt is refused.
        return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
               EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) == 1 &&
               EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) == 1;
    });
}

} // namespace zelvon
