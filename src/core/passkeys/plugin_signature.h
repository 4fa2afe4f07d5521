// The check of the signatures that the operating system puts on the requests it hands to the passkey plug-in and
// on the answers of its user verification. Keys come as BCRYPT public key blobs (RSA or P-256); signatures are
// ECDSA P-256 (r and s, 32 bytes each) or RSASSA-PSS, both over SHA-256. Pure computation on bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "base/bytes.h"

namespace zelvon {

// The verdict of a check; its name is what diagnostics show.
enum class PluginSignatureProblem { none, emptyKey, emptySignature, malformedKey, unsupportedKey, badSignature };

// "none", "emptyKey", "emptySignature", "malformedKey", "unsupportedKey", "badSignature".
const char* pluginSignatureProblemName(PluginSignatureProblem problem);

// A key blob that is too short or whose fields do not fit ("Key blob too short", "Bad RSA key blob",
// "Bad P-256 key blob").
class PluginKeyFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A key blob of a kind this check does not read ("Key type 0x" and the magic in lower-case hexadecimal).
class PluginUnsupportedKeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A parsed public key.
class PluginPublicKey {
public:
    virtual ~PluginPublicKey() = default;

    // Whether the signature over the message verifies. Never throws for bad input.
    virtual bool verify(ByteView message, ByteView signature) const = 0;

    // Reads an RSA ("RSA1") or P-256 ("ECK1", "ECS1") public key blob. Fails with PluginKeyFormatError or
    // PluginUnsupportedKeyError.
    static std::unique_ptr<PluginPublicKey> parse(ByteView blob);
};

// A NIST P-256 public key: x and y, 32 bytes big-endian each.
class PluginEcP256Key : public PluginPublicKey {
public:
    PluginEcP256Key(Bytes x, Bytes y)
        : _x(std::move(x))
        , _y(std::move(y)) {}

    const Bytes& x() const { return _x; }
    const Bytes& y() const { return _y; }

    // The signature is r and s, 32 bytes each (IEEE P1363); the point must lie on the curve.
    bool verify(ByteView message, ByteView signature) const override;

private:
    Bytes _x;
    Bytes _y;
};

// An RSA public key: exponent and modulus, unsigned big-endian.
class PluginRsaKey : public PluginPublicKey {
public:
    PluginRsaKey(Bytes exponent, Bytes modulus)
        : _exponent(std::move(exponent))
        , _modulus(std::move(modulus)) {}

    const Bytes& exponent() const { return _exponent; }
    const Bytes& modulus() const { return _modulus; }

    // RSASSA-PSS with SHA-256, MGF1 with SHA-256 and a 32-byte salt.
    bool verify(ByteView message, ByteView signature) const override;

private:
    Bytes _exponent;
    Bytes _modulus;
};

// Checks the signature over the message with the key blob: an empty key, then an empty signature, then a key that
// does not parse, then the verification itself. Only an unexpected failure while parsing is raised.
PluginSignatureProblem checkPluginSignature(ByteView keyBlob, ByteView signature, ByteView message);

} // namespace zelvon
