// P-256 passkey keys: the PKCS#8 form in which private keys are kept in the vault, DER signatures, and the signers
// that make keys and sign with them (ECDSA P-256 / SHA-256 with deterministic nonces, RFC 6979).
#pragma once

#include <stdexcept>

#include <QCoroTask>

#include "crypto/encoding.h"

namespace zelvon {

// A refusal of a key or DER structure. The message is one of "Unexpected DER tag", "Bad DER length",
// "Truncated DER", "Unsupported PKCS#8 version", "Not a P-256 key", "Unsupported ECPrivateKey version", "Bad key"
// and "Value too large".
class DerFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure of the signing library itself (not of its input).
class SignerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A freshly made key pair. The holder calls wipe() as soon as the private key has been stored.
struct P256KeyPair {
    Bytes pkcs8; // the private key as an unencrypted PKCS#8 structure
    Bytes x;     // the public point, 32 bytes big-endian
    Bytes y;

    // Overwrites the private key with zeros.
    void wipe() { zelvon::wipe(pkcs8); }
};

// The PKCS#8 PrivateKeyInfo of a P-256 key (without curve parameters inside the ECPrivateKey). d, x and y are
// big-endian magnitudes of at most 32 significant bytes; each is written as exactly 32 bytes. 138 bytes long.
Bytes encodePkcs8(ByteView d, ByteView x, ByteView y);

// The 32-byte private scalar d of a PKCS#8 P-256 key (left-padded with zeros). Anything after the private key
// (public key, parameters, attributes) is ignored. The caller wipes the result. Fails with DerFormatError.
Bytes decodePkcs8(ByteView pkcs8);

// The DER ECDSA signature SEQUENCE of two INTEGERs, from the big-endian magnitudes of r and s (leading zeros
// allowed): each integer minimal, with a 0x00 byte in front when its top bit is set; zero is the byte 0x00.
Bytes encodeDerSignature(ByteView r, ByteView s);

// A big-endian magnitude as exactly 32 bytes, left-padded with zeros. More than 32 significant bytes fail with
// DerFormatError "Value too large".
Bytes fixed32(ByteView value);

// A P-256 signer: makes key pairs and signs with keys held in PKCS#8 form.
class PasskeySigner {
public:
    virtual ~PasskeySigner() = default;

    // A new random key pair.
    virtual QCoro::Task<P256KeyPair> generate() = 0;
    // The DER-encoded ECDSA P-256 / SHA-256 signature of `message` under the key in `pkcs8`. The signer wipes its
    // copy of the key when it is done.
    virtual QCoro::Task<Bytes> sign(Bytes pkcs8, Bytes message) = 0;
};

// The signer of this program: keys come from the process's secure random source, signatures use deterministic
// nonces (RFC 6979 with HMAC-SHA-256) and are not normalised to low s. The work is short and runs inline.
class SoftwarePasskeySigner : public PasskeySigner {
public:
    QCoro::Task<P256KeyPair> generate() override;
    QCoro::Task<Bytes> sign(Bytes pkcs8, Bytes message) override;

    // The same work without a task, for callers that are not coroutines.
    static P256KeyPair generateKeyPair();
    static Bytes signMessage(ByteView pkcs8, ByteView message);
};

} // namespace zelvon
