/*
 * Turns a raw key blob, a signature and a message into one verdict. checkPluginSignature hands the
 * blob to PluginPublicKey::parse, which picks the RSA or P-256 class, and then calls that object's
 * virtual verify. Parse failures travel as two exception types and are folded into enum values,
 * while a signature that does not verify is a plain false. Nothing is kept between calls.
 */
#include "core/passkeys/plugin_signature.h"

#include <array>
#include <string>

#include "base/cng_key_blob.h"
#include "crypto/libcrypto.h"

namespace zelvon {

namespace {

// The field prime of P-256.
constexpr std::array<std::uint8_t, 32> p256FieldPrime{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Big-endian 32-byte value below the field prime.
bool pluginBelowFieldPrime(ByteView value) {
    for (std::size_t i = 0; i < 32; ++i) {
        // The first differing byte from the most significant end decides. A value starting FF FF
        // FF FF 00 00 00 00 is below the prime, because the eighth byte is 00 against 01. The loop
        // reads 32 bytes unchecked, so the caller must test the length first.
        if (value[i] != p256FieldPrime[i])
            return value[i] < p256FieldPrime[i];
    }
    // All 32 bytes match, so the value is the prime itself and is out of range.
    return false;
}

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
    // Only P-256 among the elliptic curves, whatever the rest of the blob holds.
    const std::uint32_t magic = cngBlobMagic(blob);
    // A magic that names no curve, such as the RSA one, gives no value here and goes on to the
    // full read.
    if (const std::optional<CngCurve> curve = cngCurveOfMagic(magic); curve && *curve != CngCurve::p256)
        throw PluginUnsupportedKeyError(cngKeyTypeText(magic));
    CngPublicKey key;
    try {
        key = readCngPublicKeyBlob(blob);
    } catch (const CngBlobError& refusal) {
        // The reader's refusals are translated into the two types that checkPluginSignature tells
        // apart, with the text kept.
        if (refusal.kind() == CngBlobError::Kind::unsupported)
            throw PluginUnsupportedKeyError(refusal.what());
        throw PluginKeyFormatError(refusal.what());
    }
    if (auto* rsa = std::get_if<CngRsaPublicKey>(&key))
        return std::make_unique<PluginRsaKey>(std::move(rsa->exponent), std::move(rsa->modulus));
    auto& ec = std::get<CngEcPublicKey>(key);
    return std::make_unique<PluginEcP256Key>(std::move(ec.x), std::move(ec.y));
}

bool PluginEcP256Key::verify(ByteView message, ByteView signature) const {
    // The size tests must come first: pluginBelowFieldPrime reads 32 bytes of each coordinate
    // whatever its length.
    if (signature.size() != 64 || _x.size() != 32 || _y.size() != 32)
        return false;
    if (!pluginBelowFieldPrime(_x) || !pluginBelowFieldPrime(_y))
        return false;
    return verifyP256Signature(_x, _y, signature, message);
}

bool PluginRsaKey::verify(ByteView message, ByteView signature) const {
    return verifyRsaPssSignature(_exponent, _modulus, signature, message);
}

PluginSignatureProblem checkPluginSignature(ByteView keyBlob, ByteView signature, ByteView message) {
    // The order fixes the verdict: with both inputs empty the answer is emptyKey.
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
    // verify takes the message before the signature, the reverse of this function's parameters.
    // Both are ByteView, so a swap would still compile.
    return key->verify(message, signature) ? PluginSignatureProblem::none : PluginSignatureProblem::badSignature;
}

} // namespace zelvon
