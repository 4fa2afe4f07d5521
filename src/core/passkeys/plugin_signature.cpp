#include "core/passkeys/plugin_signature.h"

#include <array>
#include <cstdio>
#include <string>

#include "crypto/libcrypto.h"

namespace zelvon {

namespace {

constexpr std::uint32_t blobMagicRsa = 0x31415352;  // "RSA1"
constexpr std::uint32_t blobMagicEcK1 = 0x314B4345; // "ECK1"
constexpr std::uint32_t blobMagicEcS1 = 0x31534345; // "ECS1"

// The field prime of P-256.
constexpr std::array<std::uint8_t, 32> p256FieldPrime{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

std::uint32_t pluginBlobWord(ByteView blob, std::size_t offset) {
    return static_cast<std::uint32_t>(blob[offset]) | static_cast<std::uint32_t>(blob[offset + 1]) << 8 |
           static_cast<std::uint32_t>(blob[offset + 2]) << 16 | static_cast<std::uint32_t>(blob[offset + 3]) << 24;
}

// Big-endian 32-byte value below the field prime.
bool pluginBelowFieldPrime(ByteView value) {
    for (std::size_t i = 0; i < 32; ++i) {
        if (value[i] != p256FieldPrime[i])
            return value[i] < p256FieldPrime[i];
    }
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
    const std::uint32_t magic = pluginBlobWord(blob, 0);
    if (magic == blobMagicRsa) {
        if (blob.size() < 24)
            throw PluginKeyFormatError("Bad RSA key blob");
        const std::uint64_t bitLength = pluginBlobWord(blob, 4);
        const std::uint64_t expLength = pluginBlobWord(blob, 8);
        const std::uint64_t modLength = pluginBlobWord(blob, 12);
        if (expLength < 1 || expLength > 8 || modLength < 256 || modLength > 1024 ||
            blob.size() < 24 + expLength + modLength || bitLength > 8 * modLength)
            throw PluginKeyFormatError("Bad RSA key blob");
        const auto exponent = blob.subspan(24, expLength);
        const auto modulus = blob.subspan(24 + expLength, modLength);
        return std::make_unique<PluginRsaKey>(Bytes(exponent.begin(), exponent.end()),
                                              Bytes(modulus.begin(), modulus.end()));
    }
    if (magic == blobMagicEcK1 || magic == blobMagicEcS1) {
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
