/*
 * Reads a public-key blob by its first word: the RSA magic leads to one branch, a magic found in
 * the curve table to the other, and the rest are refused as unsupported. Each branch checks the
 * length fields against the blob's real size before it slices, then copies the slices, so the
 * returned key holds bytes of its own.
 */
#include "base/cng_key_blob.h"

#include <array>
#include <cstdio>

namespace zelvon {

namespace {

struct CngCurveMagics {
    CngCurve curve;
    std::uint32_t signing;  // "ECSn": ECDSA
    std::uint32_t exchange; // "ECKn": ECDH
    std::size_t keyLength;
    const char* name;
};

// Lookups by magic and by curve both go through this table, so a new CngCurve value needs a row
// here.
constexpr std::array<CngCurveMagics, 3> cngCurves{{
    {CngCurve::p256, 0x31534345, 0x314B4345, 32, "P-256"},
    {CngCurve::p384, 0x33534345, 0x334B4345, 48, "P-384"},
    {CngCurve::p521, 0x35534345, 0x354B4345, 66, "P-521"},
}};

// Checks no bounds: the caller must ensure that offset + 3 lies inside the blob. Shifting single
// bytes makes the result independent of host byte order and alignment: 45 43 53 31 gives
// 0x31534345.
std::uint32_t cngWord(ByteView blob, std::size_t offset) {
    return static_cast<std::uint32_t>(blob[offset]) | static_cast<std::uint32_t>(blob[offset + 1]) << 8 |
           static_cast<std::uint32_t>(blob[offset + 2]) << 16 | static_cast<std::uint32_t>(blob[offset + 3]) << 24;
}

const CngCurveMagics& cngCurveEntry(CngCurve curve) {
    for (const CngCurveMagics& entry : cngCurves) {
        if (entry.curve == curve)
            return entry;
    }
    // Each enumerator has a row, so only a value cast from outside the enum ends here.
    return cngCurves[0];
}

[[noreturn]] void cngMalformed(const std::string& message) {
    throw CngBlobError(CngBlobError::Kind::malformed, message);
}

} // namespace

std::string cngKeyTypeText(std::uint32_t magic) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", magic);
    return std::string("Key type 0x") + text;
}

std::uint32_t cngBlobMagic(ByteView blob) {
    return cngWord(blob, 0);
}

std::optional<CngCurve> cngCurveOfMagic(std::uint32_t magic) {
    for (const CngCurveMagics& entry : cngCurves) {
        if (magic == entry.signing || magic == entry.exchange)
            return entry.curve;
    }
    return std::nullopt;
}

std::size_t cngCurveKeyLength(CngCurve curve) {
    return cngCurveEntry(curve).keyLength;
}

CngPublicKey readCngPublicKeyBlob(ByteView blob) {
    if (blob.size() < 8)
        cngMalformed("Key blob too short");
    const std::uint32_t magic = cngBlobMagic(blob);
    if (magic == kCngRsaPublicMagic) {
        // Magic, bit length, exponent length, modulus length, two prime lengths.
        constexpr std::size_t header = 24;
        if (blob.size() < header)
            cngMalformed("Bad RSA key blob");
        const std::uint64_t bitLength = cngWord(blob, 4);
        const std::uint64_t exponentLength = cngWord(blob, 8);
        const std::uint64_t modulusLength = cngWord(blob, 12);
        // The lengths are held in 64 bits, so this sum cannot wrap. A 3-byte exponent with a
        // 256-byte modulus needs 24 + 3 + 256 = 283 bytes, and its bit length may be at most 2048.
        if (exponentLength < 1 || exponentLength > 8 || modulusLength < 256 || modulusLength > 1024 ||
            blob.size() < header + exponentLength + modulusLength || bitLength > 8 * modulusLength)
            cngMalformed("Bad RSA key blob");
        const ByteView exponent = blob.subspan(header, exponentLength);
        const ByteView modulus = blob.subspan(header + exponentLength, modulusLength);
        return CngRsaPublicKey{Bytes(exponent.begin(), exponent.end()), Bytes(modulus.begin(), modulus.end())};
    }
    if (const std::optional<CngCurve> curve = cngCurveOfMagic(magic)) {
        const CngCurveMagics& entry = cngCurveEntry(*curve);
        // The size must match exactly: 8 + 2 * 32 = 72 bytes for P-256, 140 for P-521.
        if (cngWord(blob, 4) != entry.keyLength || blob.size() != 8 + 2 * entry.keyLength)
            cngMalformed(std::string("Bad ") + entry.name + " key blob");
        const ByteView x = blob.subspan(8, entry.keyLength);
        const ByteView y = blob.subspan(8 + entry.keyLength, entry.keyLength);
        return CngEcPublicKey{*curve, Bytes(x.begin(), x.end()), Bytes(y.begin(), y.end())};
    }
    throw CngBlobError(CngBlobError::Kind::unsupported, cngKeyTypeText(magic));
}

} // namespace zelvon
