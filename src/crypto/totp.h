// Authenticator (TOTP) codes: reading otpauth links and bare base32 secrets, the HOTP and TOTP computation
// (RFC 4226, RFC 6238) and the item's sealed TOTP payload with its opened form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <QStringView>

#include "base/clock.h"
#include "crypto/encoding.h"
#include "crypto/sodium.h"

namespace zelvon {

class SymmetricKey;

// The HMAC hash of an authenticator.
enum class TotpAlgorithm { sha1, sha256, sha512 };

// "SHA1", "SHA256", "SHA512": the name in links and in the escrow record.
const char* totpAlgorithmName(TotpAlgorithm algorithm);
// "TotpAlgorithm." followed by the value's name.
QString toString(TotpAlgorithm algorithm);
// The byte of the item payload: 1, 2, 3.
std::uint8_t totpAlgorithmByte(TotpAlgorithm algorithm);
// The algorithm named exactly "SHA1", "SHA256" or "SHA512"; nothing for any other text.
std::optional<TotpAlgorithm> totpAlgorithmFromName(std::string_view name);
// The algorithm of a payload byte 1, 2 or 3; nothing for any other value.
std::optional<TotpAlgorithm> totpAlgorithmFromByte(int byte);

inline constexpr int kTotpMinDigits = 6;
inline constexpr int kTotpMaxDigits = 8;
inline constexpr int kTotpMinPeriod = 10;  // seconds
inline constexpr int kTotpMaxPeriod = 300; // seconds
inline constexpr std::size_t kTotpMinSecretBytes = 10;
inline constexpr std::size_t kTotpMaxSecretBytes = 128;

// invalid_argument "digits must be 6 to 8", then invalid_argument "period must be 10 to 300 seconds".
// Every reader of a seed runs it, so a period of 0 never reaches a division.
void checkTotpParams(std::int64_t digits, std::int64_t period);
// invalid_argument "The TOTP secret must be 10 to 128 bytes".
void checkTotpSecret(std::size_t length);

// A parsed authenticator key. The secret is wiped by wipeSecret() and, at the latest, when the link dies;
// every copy holds (and wipes) its own buffer.
struct OtpauthLink {
    Bytes secret{};
    TotpAlgorithm algorithm = TotpAlgorithm::sha1;
    int digits = 6;
    int period = 30; // seconds
    // The "issuer" parameter when not empty, else the label's part before ":", else none.
    std::optional<QString> issuer{};
    // The label's part after ":" (the whole label when it has none), trimmed; empty for a bare secret.
    QString accountName{};

    OtpauthLink() = default;
    OtpauthLink(const OtpauthLink&) = default;
    OtpauthLink(OtpauthLink&&) noexcept = default;
    OtpauthLink& operator=(const OtpauthLink& other);
    OtpauthLink& operator=(OtpauthLink&& other) noexcept;
    ~OtpauthLink() { wipeSecret(); }

    // Overwrites the secret with zeros (its length stays).
    void wipeSecret();
};

// RFC 4648 base32 as people paste it: letters in either case, white space, "=" and "-" are ignored; any other
// character fails with malformed "Invalid base32 secret". Leftover bits after the last whole byte are dropped.
// The result is fresh; the caller wipes it.
Bytes base32Decode(QStringView text);

// Reads an "otpauth://totp/..." link (the scheme in any letter case) or a bare base32 secret (SHA1, 6 digits,
// 30 seconds, no issuer, empty account name). Failures, in the order checked:
//   malformed "Not an otpauth link" (not a URI), unsupported "Only otpauth://totp links are supported",
//   malformed "Invalid UTF-8" (the label or a parameter decodes to bytes that are not UTF-8),
//   malformed "The otpauth link has no secret", invalid_argument "algorithm must be SHA1, SHA256 or SHA512",
//   checkTotpParams, base32Decode, checkTotpSecret.
// Query parameters are percent-decoded with "+" read as a space; of a repeated parameter the first counts.
// "digits" and "period" take decimal digits only. The caller wipes the link's secret when done.
OtpauthLink parseAuthenticatorKey(const QString& text);

// One HOTP code (RFC 4226): HMAC of the counter as 8 big-endian bytes, dynamic truncation, the value modulo
// 10^digits written with leading zeros to exactly `digits` characters. Fails checkTotpParams on the digits.
QString hotp(ByteView seed, TotpAlgorithm algorithm, std::int64_t counter, int digits);

// Whole seconds since the Unix epoch (truncated), divided by the period (truncated).
// invalid_argument "period must be 10 to 300 seconds" for a period below 1.
std::int64_t totpStep(TimePoint time, std::int64_t period);

// The code of the link at the given step, or at the current step of the default clock.
QString computeTotp(const OtpauthLink& link, std::optional<std::int64_t> step = std::nullopt);

// The item's TOTP payload, sealed under the item key (an xc20p envelope, purpose "item-totp", key id and context
// "item" = the item id, key version = the item key version). Client mode holds the seed:
//   1 (format), 1 (mode), algorithm byte, digits, period (2 bytes, big-endian), the seed (10 to 128 bytes).
// Issued mode, where the server keeps the seed, is the two bytes 1, 2.

// Checks the secret's length, then the digits and period, then seals the client-mode payload. key_wiped when the
// item key is wiped. The payload bytes are wiped on every path.
std::string encryptTotpPayload(const OtpauthLink& link, const SymmetricKey& itemKey);
// Seals the issued-mode marker. key_wiped when the item key is wiped.
std::string encryptIssuedTotpPayload(const SymmetricKey& itemKey);

// The opened seed of a client-mode item, held in guarded memory for as long as the lease that opened it. Whoever
// holds it calls wipeSeed() when the lease ends or the vault locks; the seed is also wiped when the object dies.
// Move-only, so that wiping it leaves no copy behind.
class TotpSeed {
public:
    // Opens the payload with the item key. Failures: the envelope's own (parse and open), key_wiped,
    // malformed "Not a TOTP payload" (shorter than 2 bytes, format not 1, mode not 1 or 2),
    // context_mismatch "This item is in issued mode: ask the server", malformed "Truncated TOTP payload"
    // (client mode shorter than 16 bytes), malformed "Unknown TOTP algorithm", checkTotpParams.
    // The opened plaintext is wiped on every path.
    static TotpSeed open(std::string_view envelope, const SymmetricKey& itemKey);

    TotpSeed(TotpSeed&&) noexcept = default;
    TotpSeed& operator=(TotpSeed&&) noexcept = default;
    TotpSeed(const TotpSeed&) = delete;
    TotpSeed& operator=(const TotpSeed&) = delete;

    // The code of the step the time falls in. lease_expired "The TOTP seed was dropped" after wipeSeed().
    QString code(TimePoint time) const;
    // Drops the seed and overwrites it with zeros; calling it again does nothing.
    void wipeSeed() { _seed.wipeNow(); }
    bool isDropped() const { return _seed.isWiped(); }
    // The seed bytes; nothing once dropped.
    std::optional<ByteView> seed() const;

    TotpAlgorithm algorithm() const { return _algorithm; }
    int digits() const { return _digits; }
    int period() const { return _period; }

private:
    TotpSeed(Secret seed, TotpAlgorithm algorithm, int digits, int period)
        : _seed(std::move(seed))
        , _algorithm(algorithm)
        , _digits(digits)
        , _period(period) {}

    Secret _seed;
    TotpAlgorithm _algorithm;
    int _digits;
    int _period;
};

} // namespace zelvon
