/*
 * Turns authenticator keys into one-time codes and keeps their seeds in encrypted payloads. A key
 * arrives as bare base32 or as an otpauth link, and both end in an OtpauthLink whose secret length
 * has been checked. Codes come from hotp, which takes a counter; the time-based functions only
 * work out that counter from the clock and the period. For storage, the link is packed into a
 * small byte layout and sealed under an item key, and TotpSeed::open reverses this into guarded
 * memory. Buffers that held a secret are overwritten along the way, which explains the explicit
 * wipes and exact reserves.
 */
#include "crypto/totp.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QScopeGuard>
#include <QUrl>

#include "base/ascii.h"
#include "base/secret_text.h"
#include "base/text_space.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zelvon {

namespace {

void failDigits() {
    fail(CryptoErrorCode::invalidArgument, "digits must be 6 to 8");
}

void failPeriod() {
    fail(CryptoErrorCode::invalidArgument, "period must be 10 to 300 seconds");
}

// Percent-decodes one component of an encoded URI into bytes; with plusIsSpace a "+" reads as a space. A "%"
// that is not followed by two hexadecimal digits stays as it is.
std::string percentDecode(std::string_view encoded, bool plusIsSpace) {
    // Decoding never lengthens the text, so the reserve holds all of it and no growing buffer
    // leaves a copy behind.
    std::string out;
    out.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        // Both digits must lie inside the text: "%41" becomes 4 * 16 + 1 = 65, the letter A, while
        // a trailing "%4" is kept. An encoded "%2B" gives a plus sign that is not turned into a
        // space.
        if (c == '%' && i + 2 < encoded.size()) {
            const int high = asciiHexValue(encoded[i + 1]);
            const int low = asciiHexValue(encoded[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plusIsSpace && c == '+' ? ' ' : c);
    }
    return out;
}

// Decodes a component and reads it as strict UTF-8 (malformed "Invalid UTF-8" otherwise).
QString decodeComponent(std::string_view encoded, bool plusIsSpace) {
    std::string bytes = percentDecode(encoded, plusIsSpace);
    QString text = utf8QString(asBytes(bytes));
    wipe(bytes);
    return text;
}

// A decimal number of digits only; anything else, and numbers too long to matter, read as nothing.
std::optional<int> parseDecimal(const QString& text) {
    // Nine digits reach at most 999999999, which fits an int, so the loop cannot overflow.
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    int value = 0;
    for (QChar ch : text) {
        if (ch < u'0' || ch > u'9')
            return std::nullopt;
        value = value * 10 + (ch.unicode() - u'0');
    }
    return value;
}

QString asciiUpper(QString text) {
    for (QChar& ch : text)
        if (ch >= u'a' && ch <= u'z')
            ch = QChar(ch.unicode() - u'a' + u'A');
    return text;
}

const EVP_MD* digestOf(TotpAlgorithm algorithm) {
    switch (algorithm) {
    case TotpAlgorithm::sha1:
        return EVP_sha1();
    case TotpAlgorithm::sha256:
        return EVP_sha256();
    case TotpAlgorithm::sha512:
        return EVP_sha512();
    }
    return EVP_sha1();
}

// The query parameters of a link, decoded; the first occurrence of a name counts. The secret's text is kept
// apart so that it can be overwritten.
struct LinkParameters {
    std::optional<QString> secret;
    std::optional<QString> algorithm;
    std::optional<QString> digits;
    std::optional<QString> period;
    std::optional<QString> issuer;

    // Runs on each way out of parseLink once the query is read, including a refusal of the digits
    // or period.
    ~LinkParameters() {
        if (secret)
            wipeText(*secret);
    }
};

// Reads the query's UTF-8 text (percent-encoded or not) and wipes it.
LinkParameters readQuery(std::string query) {
    LinkParameters params;
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string_view pair(query.data() + start, end - start);
        if (!pair.empty()) {
            // Only the first "=" splits, so base32 padding stays in the value. Splitting comes
            // before decoding, so an encoded "%26" or "%3D" cannot start a new pair or value.
            const std::size_t eq = pair.find('=');
            const QString name = decodeComponent(pair.substr(0, eq), true);
            QString value = eq == std::string_view::npos ? QString() : decodeComponent(pair.substr(eq + 1), true);
            std::optional<QString>* slot = nullptr;
            if (name == u"secret")
                slot = &params.secret;
            else if (name == u"algorithm")
                slot = &params.algorithm;
            else if (name == u"digits")
                slot = &params.digits;
            else if (name == u"period")
                slot = &params.period;
            else if (name == u"issuer")
                slot = &params.issuer;
            // A name without "=" still fills its slot, so "secret&secret=ABC" ends with an empty
            // secret. Values of unknown or repeated names are overwritten, since a second secret
            // may be among them.
            if (slot && !*slot)
                *slot = std::move(value);
            else
                wipeText(value);
        }
        start = end + 1;
    }
    wipe(query);
    return params;
}

OtpauthLink parseLink(const QString& text) {
    // The query holds the secret, so it is split off here and read by hand: a QUrl keeps copies of its parts that
    // cannot be wiped. The QUrl sees the rest of the link only.
    const QStringView whole(text);
    // The fragment is cut off first, so a "?" after the "#" is not taken for the start of the
    // query.
    const qsizetype hash = whole.indexOf(u'#');
    const QStringView beforeFragment = hash < 0 ? whole : whole.first(hash);
    const qsizetype question = beforeFragment.indexOf(u'?');
    const QUrl url((question < 0 ? beforeFragment : beforeFragment.first(question)).toString(), QUrl::TolerantMode);
    if (!url.isValid())
        fail(CryptoErrorCode::malformed, "Not an otpauth link");
    if (url.host().toLower() != u"totp")
        fail(CryptoErrorCode::unsupported, "Only otpauth://totp links are supported");

    // The path is taken still encoded so that decodeComponent does the only decoding: "%2541"
    // becomes "%41" and not "A". A plus sign stays as it is here, unlike in the query.
    QString path = url.path(QUrl::FullyEncoded);
    if (path.startsWith(u'/'))
        path.remove(0, 1);
    const QString label = decodeComponent(path.toStdString(), false);
    std::optional<QString> issuer;
    QString accountName;
    // The label is decoded before the split, so "Example%3Aalice" also gives issuer "Example" and
    // account "alice".
    if (const qsizetype colon = label.indexOf(u':'); colon >= 0) {
        issuer = label.left(colon).trimmed();
        accountName = label.mid(colon + 1).trimmed();
    } else {
        accountName = label.trimmed();
    }

    LinkParameters params = readQuery(question < 0 ? std::string() : utf8Exact(beforeFragment.sliced(question + 1)));
    if (!params.secret || params.secret->isEmpty())
        fail(CryptoErrorCode::malformed, "The otpauth link has no secret");

    const auto algorithm =
        totpAlgorithmFromName(asciiUpper(params.algorithm.value_or(QStringLiteral("SHA1"))).toStdString());
    if (!algorithm)
        fail(CryptoErrorCode::invalidArgument, "algorithm must be SHA1, SHA256 or SHA512");

    // The defaults stand in for an absent parameter only. Text that is not a number, an empty
    // "digits=" included, becomes -1 and fails the range check.
    const int digits = parseDecimal(params.digits.value_or(QStringLiteral("6"))).value_or(-1);
    const int period = parseDecimal(params.period.value_or(QStringLiteral("30"))).value_or(-1);
    checkTotpParams(digits, period);

    OtpauthLink link;
    link.secret = base32Decode(*params.secret);
    checkTotpSecret(link.secret.size()); // the link wipes the secret on the way out
    link.algorithm = *algorithm;
    link.digits = digits;
    link.period = period;
    link.issuer = params.issuer && !params.issuer->isEmpty() ? params.issuer : issuer;
    link.accountName = accountName;
    return link;
}

} // namespace

const char* totpAlgorithmName(TotpAlgorithm algorithm) {
    switch (algorithm) {
    case TotpAlgorithm::sha1:
        return "SHA1";
    case TotpAlgorithm::sha256:
        return "SHA256";
    case TotpAlgorithm::sha512:
        return "SHA512";
    }
    return "SHA1";
}

QString toString(TotpAlgorithm algorithm) {
    switch (algorithm) {
    case TotpAlgorithm::sha1:
        return QStringLiteral("TotpAlgorithm.sha1");
    case TotpAlgorithm::sha256:
        return QStringLiteral("TotpAlgorithm.sha256");
    case TotpAlgorithm::sha512:
        return QStringLiteral("TotpAlgorithm.sha512");
    }
    return {};
}

// totpAlgorithmFromByte reads 1, 2 and 3 as sha1, sha256 and sha512, so the order of the
// enumerators is part of the stored payload and must not change.
std::uint8_t totpAlgorithmByte(TotpAlgorithm algorithm) {
    return static_cast<std::uint8_t>(static_cast<int>(algorithm) + 1);
}

std::optional<TotpAlgorithm> totpAlgorithmFromName(std::string_view name) {
    if (name == "SHA1")
        return TotpAlgorithm::sha1;
    if (name == "SHA256")
        return TotpAlgorithm::sha256;
    if (name == "SHA512")
        return TotpAlgorithm::sha512;
    return std::nullopt;
}

std::optional<TotpAlgorithm> totpAlgorithmFromByte(int byte) {
    switch (byte) {
    case 1:
        return TotpAlgorithm::sha1;
    case 2:
        return TotpAlgorithm::sha256;
    case 3:
        return TotpAlgorithm::sha512;
    default:
        return std::nullopt;
    }
}

void checkTotpParams(std::int64_t digits, std::int64_t period) {
    if (digits < kTotpMinDigits || digits > kTotpMaxDigits)
        failDigits();
    if (period < kTotpMinPeriod || period > kTotpMaxPeriod)
        failPeriod();
}

// Counts decoded bytes: 16 base32 characters carry 80 bits, exactly the minimum of 10 bytes.
void checkTotpSecret(std::size_t length) {
    if (length < kTotpMinSecretBytes || length > kTotpMaxSecretBytes)
        fail(CryptoErrorCode::invalidArgument, "The TOTP secret must be 10 to 128 bytes");
}

OtpauthLink& OtpauthLink::operator=(const OtpauthLink& other) {
    // Self-assignment is skipped because the wipe would destroy the very secret to be copied. The
    // old secret is overwritten first, since the assignment may free its buffer with the bytes
    // still in it.
    if (this != &other) {
        wipeSecret();
        secret = other.secret;
        algorithm = other.algorithm;
        digits = other.digits;
        period = other.period;
        issuer = other.issuer;
        accountName = other.accountName;
    }
    return *this;
}

OtpauthLink& OtpauthLink::operator=(OtpauthLink&& other) noexcept {
    if (this != &other) {
        wipeSecret();
        secret = std::move(other.secret);
        other.secret.clear();
        algorithm = other.algorithm;
        digits = other.digits;
        period = other.period;
        issuer = std::move(other.issuer);
        accountName = std::move(other.accountName);
    }
    return *this;
}

void OtpauthLink::wipeSecret() {
    wipe(secret);
}

Bytes base32Decode(QStringView text) {
    Bytes out;
    // Enough room for every character, so the buffer never moves and leaves an unwiped copy behind.
    out.reserve(static_cast<std::size_t>(text.size()) * 5 / 8 + 1);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (isTextSpace(c) || c == u'=' || c == u'-')
            continue;
        std::uint32_t value;
        if (c >= u'A' && c <= u'Z')
            value = c - u'A';
        else if (c >= u'a' && c <= u'z')
            value = c - u'a';
        else if (c >= u'2' && c <= u'7')
            value = c - u'2' + 26;
        else {
            wipe(out);
            buffer = 0;
            fail(CryptoErrorCode::malformed, "Invalid base32 secret");
        }
        // Each character adds five bits, and a byte leaves as soon as eight are there. For "MY",
        // 12 and 24 make 408 in ten bits; 408 >> 2 is 102, one byte. Bits left over at the end of
        // the text are dropped.
        buffer = (buffer << 5) | value;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(buffer >> bits));
        }
        buffer &= (1u << bits) - 1;
    }
    buffer = 0;
    return out;
}

OtpauthLink parseAuthenticatorKey(const QString& text) {
    // A trimmed copy holds the secret too: it is overwritten on the way out unless it is the caller's own text.
    QString trimmed = trimTextSpace(text);
    const auto wipeTrimmed = qScopeGuard([&trimmed] { wipeText(trimmed); });
    if (trimmed.startsWith(QStringLiteral("otpauth://"), Qt::CaseInsensitive))
        return parseLink(trimmed);
    // A bare key supplies the secret only; algorithm, digits and period stay as a new OtpauthLink
    // has them.
    OtpauthLink link;
    link.secret = base32Decode(trimmed);
    checkTotpSecret(link.secret.size());
    return link;
}

QString hotp(ByteView seed, TotpAlgorithm algorithm, std::int64_t counter, int digits) {
    if (digits < kTotpMinDigits || digits > kTotpMaxDigits)
        failDigits();
    std::array<std::uint8_t, 8> message{};
    auto value = static_cast<std::uint64_t>(counter);
    // The counter is written highest byte first, so counter 1 is seven zero bytes followed by a 1.
    for (int i = 7; i >= 0; --i) {
        message[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
    unsigned int macLength = 0;
    // An empty seed may have a null data pointer, so HMAC gets a real address with length 0.
    static const std::uint8_t noKey = 0;
    if (!HMAC(digestOf(algorithm), seed.empty() ? &noKey : seed.data(), static_cast<int>(seed.size()), message.data(),
              message.size(), mac.data(), &macLength) ||
        macLength < 20) {
        wipe(std::span<std::uint8_t>(mac));
        throw std::runtime_error("The HMAC of an authenticator code could not be computed");
    }
    // The low four bits of the last byte choose where to read: 0x5a gives offset 10 and bytes 10
    // to 13. The highest index this can reach is 15 + 3 = 18, within the 20 bytes required above.
    // The mask 0x7f clears the top bit and leaves a 31-bit number.
    const unsigned offset = mac[macLength - 1] & 0x0f;
    const std::uint32_t binary =
        (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) | (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
        (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | static_cast<std::uint32_t>(mac[offset + 3]);
    wipe(std::span<std::uint8_t>(mac));
    std::uint32_t modulus = 1;
    for (int i = 0; i < digits; ++i)
        modulus *= 10;
    // Leading zeros belong to the code: 1234000042 with six digits leaves 42, shown as "000042".
    return QString::number(binary % modulus).rightJustified(digits, u'0');
}

std::int64_t totpStep(TimePoint time, std::int64_t period) {
    if (period < 1)
        failPeriod();
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // With a period of 30, seconds 30 to 59 are step 1 and second 60 begins step 2.
    return seconds / period;
}

QString computeTotp(const OtpauthLink& link, std::optional<std::int64_t> step) {
    // A given step replaces the clock, and the link's period is then not looked at.
    const std::int64_t counter = step ? *step : totpStep(Clock::defaultClock().now(), link.period);
    return hotp(link.secret, link.algorithm, counter, link.digits);
}

namespace {

// The plaintext starts with format and mode. In client mode the algorithm, the digits and a
// two-byte period follow, which makes the six header bytes, and then the secret; in issued mode
// nothing follows.
constexpr std::uint8_t kPayloadFormat = 1;
constexpr std::uint8_t kModeClient = 1;
constexpr std::uint8_t kModeIssued = 2;
constexpr std::size_t kPayloadHeaderSize = 6;

EnvelopeContext itemContext(const SymmetricKey& itemKey) {
    return EnvelopeContext{{"item", itemKey.id()}};
}

std::string sealPayload(ByteView payload, const SymmetricKey& itemKey) {
    if (itemKey.isWiped())
        failKeyWiped();
    return aeadSeal(itemContext(itemKey), itemKey.bytes(), itemKey.id(), payload, purposes::itemTotp,
                    {.keyVersion = itemKey.version()});
}

} // namespace

std::string encryptTotpPayload(const OtpauthLink& link, const SymmetricKey& itemKey) {
    // These checks also keep the casts below exact: the digits fit one byte and a period of at
    // most 300 fits two, 300 becoming 1 and 44.
    checkTotpSecret(link.secret.size());
    checkTotpParams(link.digits, link.period);
    Bytes payload;
    // Set up before the secret is added, so the plaintext is wiped even if sealing raises. The
    // reserve covers the final size, so the buffer does not move.
    WipeOnExit wipePayload{&payload};
    payload.reserve(kPayloadHeaderSize + link.secret.size());
    payload.push_back(kPayloadFormat);
    payload.push_back(kModeClient);
    payload.push_back(totpAlgorithmByte(link.algorithm));
    payload.push_back(static_cast<std::uint8_t>(link.digits));
    payload.push_back(static_cast<std::uint8_t>(link.period >> 8));
    payload.push_back(static_cast<std::uint8_t>(link.period & 0xff));
    payload.insert(payload.end(), link.secret.begin(), link.secret.end());
    return sealPayload(payload, itemKey);
}

std::string encryptIssuedTotpPayload(const SymmetricKey& itemKey) {
    const Bytes payload{kPayloadFormat, kModeIssued};
    return sealPayload(payload, itemKey);
}

TotpSeed TotpSeed::open(std::string_view envelope, const SymmetricKey& itemKey) {
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    if (itemKey.isWiped())
        failKeyWiped();
    Bytes plain = aeadOpen(parsed, itemContext(itemKey), itemKey.bytes(), itemKey.id(), purposes::itemTotp,
                           {.keyVersion = itemKey.version()});
    WipeOnExit wipePlain{&plain};
    if (plain.size() < 2 || plain[0] != kPayloadFormat || (plain[1] != kModeClient && plain[1] != kModeIssued))
        fail(CryptoErrorCode::malformed, "Not a TOTP payload");
    // Asked before the header length, because an issued payload is two bytes long and would
    // otherwise be called truncated.
    if (plain[1] == kModeIssued)
        fail(CryptoErrorCode::contextMismatch, "This item is in issued mode: ask the server");
    if (plain.size() < kPayloadHeaderSize + kTotpMinSecretBytes)
        fail(CryptoErrorCode::malformed, "Truncated TOTP payload");
    const auto algorithm = totpAlgorithmFromByte(plain[2]);
    if (!algorithm)
        fail(CryptoErrorCode::malformed, "Unknown TOTP algorithm");
    const int digits = plain[3];
    const int period = (plain[4] << 8) | plain[5];
    checkTotpParams(digits, period);
    // The seed gets guarded memory of its own, because plain is wiped when this function returns.
    Secret seed = Secret::copyOf(ByteView(plain).subspan(kPayloadHeaderSize));
    return TotpSeed(std::move(seed), *algorithm, digits, period);
}

QString TotpSeed::code(TimePoint time) const {
    // Tested here so that a dropped seed is reported as an expired lease; _seed.bytes() would
    // raise the wiped-key error.
    if (_seed.isWiped())
        fail(CryptoErrorCode::leaseExpired, "The TOTP seed was dropped");
    return hotp(_seed.bytes(), _algorithm, totpStep(time, _period), _digits);
}

// The view points into the guarded memory and copies nothing. It must not outlive this object, and
// it reads as zeros once the seed is wiped.
std::optional<ByteView> TotpSeed::seed() const {
    if (_seed.isWiped())
        return std::nullopt;
    return _seed.bytes();
}

} // namespace zelvon
