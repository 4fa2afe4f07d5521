/*
 * Encodes and decodes P-256 private keys as PKCS#8, and makes key pairs and signatures with them.
 * A new key goes from OpenSSL through fixed-width bytes straight into the encoder. Signing runs
 * the other way: it decodes the key, checks the range of the scalar, hashes the message and gives
 * both to libgcrypt, whose r and s are then packed as a DER signature. The DER writers append
 * headers before contents, so lengths have to be known beforehand. Buffers that hold the private
 * scalar are allocated at full size and wiped when their scope ends.
 */
#include "crypto/p256.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <gcrypt.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace zelvon {

namespace {

// Content bytes only: encodePkcs8 writes the 0x06 tag and the length itself, and decodePkcs8
// compares after DerReader has taken them off.
constexpr std::array<std::uint8_t, 7> oidEcPublicKey{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> oidPrime256v1{0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
// The order n of the P-256 group.
constexpr std::array<std::uint8_t, 32> p256Order{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                                 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// DER wants the shortest length form: 107 is written as 6B, 135 as 81 87 and 300 as 82 01 2C. Two
// length bytes are the most it writes, so length must not exceed 65535.
void appendLength(Bytes& out, std::size_t length) {
    if (length < 128) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else if (length < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(length >> 8));
        out.push_back(static_cast<std::uint8_t>(length));
    }
}

void appendHeader(Bytes& out, std::uint8_t tag, std::size_t length) {
    out.push_back(tag);
    appendLength(out, length);
}

// Tag plus length bytes. The limits must match those in appendLength, since encodePkcs8 works out
// its sizes with this before it writes anything.
std::size_t headerSize(std::size_t length) {
    return length < 128 ? 2 : length < 256 ? 3 : 4;
}

// A cursor over a window of DER input. Reading an element checks its tag, moves past it and answers a reader over
// its content.
class DerReader {
public:
    explicit DerReader(ByteView window)
        : _window(window) {}

    DerReader read(std::uint8_t tag) {
        // Comes before the index below, so a missing element at the end of the window is reported
        // as truncated.
        if (_pos >= _window.size())
            throw DerFormatError("Truncated DER");
        if (_window[_pos] != tag)
            throw DerFormatError("Unexpected DER tag");
        ++_pos;
        const std::size_t length = readLength();
        // Compares with what is left after the header, so the subspan cannot leave the window: 30
        // 04 followed by 3 bytes is refused.
        if (length > _window.size() - _pos)
            throw DerFormatError("Truncated DER");
        DerReader inner(_window.subspan(_pos, length));
        _pos += length;
        return inner;
    }

    // The whole window, however much read() has consumed. It is a view into the caller's input,
    // which must outlive it.
    ByteView content() const { return _window; }

private:
    std::uint8_t next() {
        if (_pos >= _window.size())
            throw DerFormatError("Truncated DER");
        return _window[_pos++];
    }

    // Takes one byte below 0x80, or one or two length bytes after 0x81 or 0x82. The indefinite
    // form 0x80 and longer lengths are refused.
    std::size_t readLength() {
        const std::uint8_t first = next();
        if (first < 0x80)
            return first;
        if (first == 0x81)
            return next();
        if (first == 0x82) {
            // Read in a statement of its own, because the operands of | have no fixed order of
            // evaluation and the high byte comes first in the input.
            const std::size_t high = next();
            return (high << 8) | next();
        }
        throw DerFormatError("Bad DER length");
    }

    ByteView _window;
    std::size_t _pos = 0;
};

// The sizes are compared first because std::equal is given no end for b. It may stop at the first
// difference; here it compares versions and object identifiers, not key bytes.
bool sameBytes(ByteView a, ByteView b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// True when 0 < d < n, without branching on the bytes of d.
bool validScalar(ByteView d32) {
    unsigned borrow = 0;
    unsigned any = 0;
    // Subtracts n from d starting at the last, least significant byte. d32 must be 32 bytes long,
    // as its index is also used for p256Order.
    for (std::size_t i = d32.size(); i-- > 0;) {
        const unsigned diff = static_cast<unsigned>(d32[i]) - p256Order[i] - borrow;
        // A negative difference wraps around and sets bit 8: 0x00 - 0x51 gives 0xFFFFFFAF, borrow
        // 1, while 0x60 - 0x51 gives 0x0F, borrow 0.
        borrow = (diff >> 8) & 1;
        any |= d32[i];
    }
    // d = n leaves no borrow and is refused. Zero does borrow, which is why the bytes are also
    // gathered in `any`.
    return borrow == 1 && any != 0; // d - n borrowed, so d < n
}

// The minimal big-endian magnitude: leading zero bytes dropped (zero stays one 0x00 byte).
ByteView stripLeadingZeros(ByteView value) {
    std::size_t first = 0;
    // The + 1 keeps the last byte: 00 00 05 becomes 05, and 00 00 becomes 00.
    while (first + 1 < value.size() && value[first] == 0)
        ++first;
    return value.subspan(first);
}

void appendDerInteger(Bytes& out, ByteView value) {
    ByteView magnitude = value.empty() ? ByteView() : stripLeadingZeros(value);
    // Empty input counts as zero too. Past this point the magnitude has at least one byte, which
    // magnitude[0] below relies on.
    const bool zero = magnitude.empty() || (magnitude.size() == 1 && magnitude[0] == 0);
    if (zero) {
        out.insert(out.end(), {0x02, 0x01, 0x00});
        return;
    }
    // A DER INTEGER is signed, so a leading bit of 1 would read as negative: 80 is written as 02
    // 02 00 80, but 7F as 02 01 7F.
    const bool pad = (magnitude[0] & 0x80) != 0;
    appendHeader(out, 0x02, magnitude.size() + (pad ? 1 : 0));
    if (pad)
        out.push_back(0x00);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
}

std::string openSslFailure(const char* what) {
    // Takes the oldest queued error and drops the rest, so that a later failure on this thread
    // does not report leftovers. With an empty queue the text is just `what`.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = {};
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + (code ? std::string(": ") + text : std::string());
}

Bytes bignumBytes32(const BIGNUM* value) {
    Bytes out(32);
    // Pads on the left to 32 bytes and answers -1 when the value needs more.
    if (BN_bn2binpad(value, out.data(), static_cast<int>(out.size())) != 32) {
        wipe(out);
        throw DerFormatError("Value too large");
    }
    return out;
}

// libgcrypt is set up once per process, unless another library of the process has done so already.
void initGcrypt() {
    static std::once_flag once;
    // Stays false when the version check fails. The lambda still returns normally, so call_once
    // counts as done and later calls throw again without another try.
    static bool ready = false;
    std::call_once(once, [] {
        // libgcrypt requires this call before its other functions; it answers null when the
        // library is older than the header compiled against.
        if (!gcry_check_version(GCRYPT_VERSION))
            return;
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            // The secure memory pool has to be set up before initialization is declared finished;
            // its warnings are held back meanwhile. signMessage allocates the scalar from this
            // pool.
            gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
            gcry_control(GCRYCTL_INIT_SECMEM, 32768, 0);
            gcry_control(GCRYCTL_RESUME_SECMEM_WARN);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        ready = true;
    });
    if (!ready)
        throw SignerError("The signing library is too old");
}

// Gives the handle an owner, so it is released even when a later checkGcrypt throws.
struct SexpRelease {
    void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, SexpRelease>;

struct MpiRelease {
    void operator()(gcry_mpi_t mpi) const { gcry_mpi_release(mpi); }
};
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, MpiRelease>;

void checkGcrypt(gcry_error_t err, const char* what) {
    if (err)
        throw SignerError(std::string(what) + ": " + gcry_strerror(err));
}

// The unsigned format drops leading zero bytes, so the result may be shorter than 32 bytes;
// appendDerInteger accepts that length.
Bytes mpiBytes(gcry_mpi_t mpi) {
    unsigned char* buffer = nullptr;
    std::size_t length = 0;
    checkGcrypt(gcry_mpi_aprint(GCRYMPI_FMT_USG, &buffer, &length, mpi), "Reading the signature failed");
    Bytes out(buffer, buffer + length);
    // libgcrypt allocated the buffer, so it must go back through its own free function.
    gcry_free(buffer);
    return out;
}

} // namespace

Bytes fixed32(ByteView value) {
    // Leading zeros go before the size check, so 33 bytes starting with 00 still fit. Empty input
    // gives 32 zero bytes.
    const ByteView magnitude = value.empty() ? value : stripLeadingZeros(value);
    if (magnitude.size() > 32)
        throw DerFormatError("Value too large");
    Bytes out;
    out.reserve(32); // one allocation: secret scalars leave no stray copy behind
    out.assign(32 - magnitude.size(), 0);
    out.insert(out.end(), magnitude.begin(), magnitude.end());
    return out;
}

Bytes encodePkcs8(ByteView d, ByteView x, ByteView y) {
    Bytes d32 = fixed32(d);
    // Declared after d32 and therefore destroyed first, while the buffer still exists.
    WipeOnExit wipeD{&d32};
    const Bytes x32 = fixed32(x);
    const Bytes y32 = fixed32(y);

    // Sizes are worked out from the innermost element outwards: 66, then 68, 107, 109, with 19 for
    // the algorithm, and 3 + 2 + 19 + 2 + 109 = 135 for info. The 3-byte outer header makes 138.
    const std::size_t bitString = 2 + 64;                                     // unused bits, 0x04, x, y
    const std::size_t publicKey = headerSize(bitString) + bitString;          // BIT STRING
    const std::size_t ecKey = 3 + 2 + 32 + headerSize(publicKey) + publicKey; // version, d, [1]
    const std::size_t octets = headerSize(ecKey) + ecKey;
    const std::size_t algorithm = 2 + oidEcPublicKey.size() + 2 + oidPrime256v1.size();
    const std::size_t info = 3 + headerSize(algorithm) + algorithm + headerSize(octets) + octets;

    Bytes out;
    out.reserve(headerSize(info) + info); // one allocation: no stray copy of d is left behind
    appendHeader(out, 0x30, info);
    out.insert(out.end(), {0x02, 0x01, 0x00});
    appendHeader(out, 0x30, algorithm);
    appendHeader(out, 0x06, oidEcPublicKey.size());
    out.insert(out.end(), oidEcPublicKey.begin(), oidEcPublicKey.end());
    appendHeader(out, 0x06, oidPrime256v1.size());
    out.insert(out.end(), oidPrime256v1.begin(), oidPrime256v1.end());
    // The OCTET STRING wraps the whole ECPrivateKey with its header: 2 + 107 = 109 bytes.
    appendHeader(out, 0x04, headerSize(ecKey) + ecKey);
    appendHeader(out, 0x30, ecKey);
    out.insert(out.end(), {0x02, 0x01, 0x01});
    appendHeader(out, 0x04, 32);
    out.insert(out.end(), d32.begin(), d32.end());
    // The explicit [1] tag wraps a complete BIT STRING, so two headers follow each other with
    // lengths 68 and 66.
    appendHeader(out, 0xA1, publicKey);
    appendHeader(out, 0x03, bitString);
    // No unused bits, then the marker of an uncompressed point.
    out.insert(out.end(), {0x00, 0x04});
    out.insert(out.end(), x32.begin(), x32.end());
    out.insert(out.end(), y32.begin(), y32.end());
    return out;
}

// Walks the structure in its fixed order. The readers are views into pkcs8, and the scalar is
// copied only at the end.
Bytes decodePkcs8(ByteView pkcs8) {
    DerReader info = DerReader(pkcs8).read(0x30);
    const DerReader version = info.read(0x02);
    if (!sameBytes(version.content(), Bytes{0x00}))
        throw DerFormatError("Unsupported PKCS#8 version");
    DerReader algorithm = info.read(0x30);
    if (!sameBytes(algorithm.read(0x06).content(), oidEcPublicKey))
        throw DerFormatError("Not a P-256 key");
    if (!sameBytes(algorithm.read(0x06).content(), oidPrime256v1))
        throw DerFormatError("Not a P-256 key");
    const DerReader octets = info.read(0x04);
    // The octets are DER in their own right, so a second reader opens them.
    DerReader ecKey = DerReader(octets.content()).read(0x30);
    const DerReader ecVersion = ecKey.read(0x02);
    if (!sameBytes(ecVersion.content(), Bytes{0x01}))
        throw DerFormatError("Unsupported ECPrivateKey version");
    const ByteView d = ecKey.read(0x04).content();
    // Only the length is checked here; signMessage checks the range. A 31-byte scalar gets one
    // zero in front, while 33 bytes are refused even with a leading zero.
    if (d.empty() || d.size() > 32)
        throw DerFormatError("Bad key");
    Bytes out;
    out.reserve(32);
    out.assign(32 - d.size(), 0);
    out.insert(out.end(), d.begin(), d.end());
    return out;
}

Bytes encodeDerSignature(ByteView r, ByteView s) {
    // Built first because the SEQUENCE header needs their total length. With 32-byte values and
    // the top bit set in r alone, that is 35 + 34 = 69.
    Bytes integers;
    appendDerInteger(integers, r);
    appendDerInteger(integers, s);
    Bytes out;
    appendHeader(out, 0x30, integers.size());
    out.insert(out.end(), integers.begin(), integers.end());
    return out;
}

P256KeyPair SoftwarePasskeySigner::generateKeyPair() {
    // OpenSSL draws the private scalar from its DRBG, which the operating system's random source seeds.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                            &EVP_PKEY_free);
    if (!key)
        throw SignerError(openSslFailure("Making a P-256 key failed"));
    BIGNUM* d = nullptr;
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    // The && chain stops at the first failure, leaving the remaining pointers null.
    const bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
                    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
                    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
    // The holders take ownership before `ok` is tested, so values already read are freed on
    // failure too. The scalar's holder also clears its memory.
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> dHolder(d, &BN_clear_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> xHolder(x, &BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> yHolder(y, &BN_free);
    if (!ok)
        throw SignerError(openSslFailure("Reading a new P-256 key failed"));

    Bytes d32 = bignumBytes32(d);
    WipeOnExit wipeD{&d32};
    P256KeyPair pair;
    // Fixed width matters here: a coordinate with a zero top byte still takes 32 bytes.
    pair.x = bignumBytes32(x);
    pair.y = bignumBytes32(y);
    pair.pkcs8 = encodePkcs8(d32, pair.x, pair.y);
    return pair;
}

Bytes SoftwarePasskeySigner::signMessage(ByteView pkcs8, ByteView message) {
    Bytes d = decodePkcs8(pkcs8);
    WipeOnExit wipeD{&d};
    // decodePkcs8 lets zero and values of n or more through, so they are stopped here.
    if (!validScalar(d))
        throw DerFormatError("Bad key");
    initGcrypt();

    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(message.data(), message.size(), digest.data());

    // The scalar goes through libgcrypt's secure memory, which it wipes when it is freed.
    gcry_sexp_t raw = nullptr;
    void* secureD = gcry_malloc_secure(d.size());
    if (!secureD)
        throw SignerError("Out of secure memory");
    std::memcpy(secureD, d.data(), d.size());
    // The result is kept and checked only after secureD has been wiped and freed, so that this
    // happens on failure as well.
    const gcry_error_t built = gcry_sexp_build(&raw, nullptr, "(private-key (ecc (curve \"NIST P-256\") (d %b)))",
                                               static_cast<int>(d.size()), secureD);
    OPENSSL_cleanse(secureD, d.size());
    gcry_free(secureD);
    checkGcrypt(built, "Preparing the key failed");
    // Takes ownership before the next call overwrites raw.
    const Sexp privateKey(raw);

    // The digest is passed as already hashed; naming sha256 also tells libgcrypt which hash to use
    // for the deterministic nonce.
    checkGcrypt(gcry_sexp_build(&raw, nullptr, "(data (flags rfc6979) (hash sha256 %b))",
                                static_cast<int>(digest.size()), digest.data()),
                "Preparing the message failed");
    const Sexp data(raw);

    checkGcrypt(gcry_pk_sign(&raw, data.get(), privateKey.get()), "Signing failed");
    const Sexp signature(raw);

    gcry_mpi_t r = nullptr;
    gcry_mpi_t s = nullptr;
    // The letters in "rs" match the output pointers in order, and the null ends the list. The
    // caller owns both numbers.
    checkGcrypt(gcry_sexp_extract_param(signature.get(), "ecdsa", "rs", &r, &s, nullptr),
                "Reading the signature failed");
    const Mpi rHolder(r);
    const Mpi sHolder(s);
    return encodeDerSignature(mpiBytes(r), mpiBytes(s));
}

QCoro::Task<P256KeyPair> SoftwarePasskeySigner::generate() {
    co_return generateKeyPair();
}

QCoro::Task<Bytes> SoftwarePasskeySigner::sign(Bytes pkcs8, Bytes message) {
    // The parameters are taken by value and live in the coroutine frame; this wipes the frame's
    // key even when signing throws.
    WipeOnExit wipeKey{&pkcs8};
    co_return signMessage(pkcs8, message);
}

} // namespace zelvon
