/*
 * Checks one-time codes from the bare counter-based code up to the sealed seed of an item. hotp
 * makes a code from a seed and a counter, totpStep turns a time into that counter, and computeTotp
 * joins them for an OtpauthLink. parseAuthenticatorKey fills such a link from a bare base32 secret
 * or an otpauth link. encryptTotpPayload seals the link under the item key, and TotpSeed::open
 * reads it back for use until the seed is wiped. The limits on digits, period and secret length
 * recur at several of these steps, so a changed limit shows up in more than one test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/clock.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "crypto/totp.h"

using namespace zelvon;

namespace {

// Runs the action and gives the code and message of its CryptoError. Any other exception passes
// through and fails the test by itself. An action that throws nothing gives the text "(no
// failure)", which no expected pair contains, so a missing refusal is noticed.
template <typename F> std::pair<std::string, std::string> totpFailureOf(F&& action) {
    try {
        action();
    } catch (const CryptoError& e) {
        return {e.codeName(), e.message().toStdString()};
    }
    return {"", "(no failure)"};
}

Bytes ascii(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

TimePoint atSecond(std::int64_t seconds) {
    return TimePoint(std::chrono::seconds(seconds));
}

// The seeds of the RFC 6238 test values: the ASCII digits repeated to 20, 32 and 64 bytes.
const Bytes kSeed20 = ascii("12345678901234567890");
const Bytes kSeed32 = ascii("12345678901234567890123456789012");
const Bytes kSeed64 = ascii("1234567890123456789012345678901234567890123456789012345678901234");
// base32 of kSeed20.
const QString kSeed20Base32 = QStringLiteral("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");

TEST(Hotp, ReproducesTheCounterBasedTestValues) {
    const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                              "254676", "287922", "162583", "399871", "520489"};
    // The counter is also the index into expected; no time is involved here.
    for (int counter = 0; counter < 10; ++counter)
        EXPECT_EQ(hotp(kSeed20, TotpAlgorithm::sha1, counter, 6).toStdString(), expected[counter]) << counter;
}

TEST(Totp, ReproducesTheTimeBasedTestValuesForEveryHash) {
    struct Case {
        TotpAlgorithm algorithm;
        // Seconds since the epoch. 20000000000 does not fit in 32 bits, so a narrower type would
        // break the last rows.
        std::int64_t time;
        const char* code;
    };
    // 1111111109 and 1111111111 lie two seconds apart but on either side of a step boundary:
    // divided by 30 they give steps 37037036 and 37037037, hence different codes.
    const Case cases[] = {
        {TotpAlgorithm::sha1, 59, "94287082"},
        {TotpAlgorithm::sha256, 59, "46119246"},
        {TotpAlgorithm::sha512, 59, "90693936"},
        {TotpAlgorithm::sha1, 1111111109, "07081804"},
        {TotpAlgorithm::sha256, 1111111109, "68084774"},
        {TotpAlgorithm::sha512, 1111111109, "25091201"},
        {TotpAlgorithm::sha1, 1111111111, "14050471"},
        {TotpAlgorithm::sha256, 1111111111, "67062674"},
        {TotpAlgorithm::sha512, 1111111111, "99943326"},
        {TotpAlgorithm::sha1, 1234567890, "89005924"},
        {TotpAlgorithm::sha256, 1234567890, "91819424"},
        {TotpAlgorithm::sha512, 1234567890, "93441116"},
        {TotpAlgorithm::sha1, 2000000000, "69279037"},
        {TotpAlgorithm::sha256, 2000000000, "90698825"},
        {TotpAlgorithm::sha512, 2000000000, "38618901"},
        {TotpAlgorithm::sha1, 20000000000, "65353130"},
        {TotpAlgorithm::sha256, 20000000000, "77737706"},
        {TotpAlgorithm::sha512, 20000000000, "47863826"},
    };
    for (const Case& c : cases) {
        // The seed length follows the output size of the hash: 20, 32 or 64 bytes. The expected
        // codes hold only for these pairs, so using the 20-byte seed throughout would fail the
        // SHA-256 and SHA-512 rows.
        const Bytes& seed = c.algorithm == TotpAlgorithm::sha1     ? kSeed20
                            : c.algorithm == TotpAlgorithm::sha256 ? kSeed32
                                                                   : kSeed64;
        // For time 59 the step is 59 / 30 = 1, which hotp takes as its counter; the last argument
        // is the number of digits.
        const QString code = hotp(seed, c.algorithm, totpStep(atSecond(c.time), 30), 8);
        EXPECT_EQ(code.toStdString(), c.code) << toString(c.algorithm).toStdString() << " at " << c.time;
    }
    // The leading zero stays: the code always has exactly `digits` characters.
    EXPECT_EQ(hotp(kSeed20, TotpAlgorithm::sha1, totpStep(atSecond(1111111109), 30), 8).size(), 8);
    // Fewer digits keep the end of the same number: 07081804 becomes 081804, again with its
    // leading zero.
    EXPECT_EQ(hotp(kSeed20, TotpAlgorithm::sha1, totpStep(atSecond(1111111109), 30), 6).toStdString(), "081804");
    // Six-digit codes of the longer hashes, as an independent implementation gives them.
    EXPECT_EQ(hotp(kSeed32, TotpAlgorithm::sha256, 0, 6).toStdString(), "920136");
    EXPECT_EQ(hotp(kSeed64, TotpAlgorithm::sha512, 2, 6).toStdString(), "765371");
}

TEST(Totp, StepsTruncateAndParametersAreCheckedBeforeAnyDivision) {
    // Whole steps only: 59 / 30 is 1, and second 60 starts step 2.
    EXPECT_EQ(totpStep(atSecond(59), 30), 1);
    EXPECT_EQ(totpStep(atSecond(60), 30), 2);
    // One microsecond before 90 seconds still belongs to step 2, so the time must be cut off and
    // not rounded.
    EXPECT_EQ(totpStep(TimePoint(std::chrono::microseconds(89'999'999)), 30), 2);
    const std::pair<std::string, std::string> badPeriod{"invalid_argument", "period must be 10 to 300 seconds"};
    const std::pair<std::string, std::string> badDigits{"invalid_argument", "digits must be 6 to 8"};
    // totpStep checks the period itself and hotp the digits, so callers that use them directly get
    // the same failures as those with a link.
    EXPECT_EQ(totpFailureOf([] { totpStep(atSecond(59), 0); }), badPeriod);
    EXPECT_EQ(totpFailureOf([] { hotp(kSeed20, TotpAlgorithm::sha1, 0, 0); }), badDigits);
    EXPECT_EQ(totpFailureOf([] { hotp(kSeed20, TotpAlgorithm::sha1, 0, 9); }), badDigits);

    // A link built by hand with a period of 0 is refused, never divided by.
    OtpauthLink link;
    link.secret = kSeed20;
    link.period = 0;
    EXPECT_EQ(totpFailureOf([&] { computeTotp(link); }), badPeriod);
}

TEST(Totp, ComputeUsesTheGivenStepOrTheClock) {
    // Algorithm and period keep their defaults, SHA-1 and 30 seconds, which the expected codes
    // rely on.
    OtpauthLink link;
    link.secret = kSeed20;
    link.digits = 8;
    // Step 1 is the step of time 59, so the code is that of the first row in the table above. The
    // clock plays no part when a step is given.
    EXPECT_EQ(computeTotp(link, 1).toStdString(), "94287082");

    ManualClock clock(atSecond(1111111109));
    Clock::setDefault(&clock);
    const QString now = computeTotp(link);
    // The clock is a local object and must not stay the default after the test. The code was
    // already stored in now, so the comparison can wait until the default is restored.
    Clock::setDefault(nullptr);
    EXPECT_EQ(now.toStdString(), "07081804");
}

TEST(Base32, IgnoresCaseSpacesHyphensAndPadding) {
    // All spellings must give the same 20 bytes: 32 characters of five bits are exactly 160 bits.
    // The last one carries padding although none is due at this length.
    const QString variants[] = {
        kSeed20Base32,
        kSeed20Base32.toLower(),
        QStringLiteral("gezd gnbv gy3t qojq gezd gnbv gy3t qojq"),
        QStringLiteral("GEZD-GNBV-GY3T-QOJQ-GEZD-GNBV-GY3T-QOJQ"),
        QStringLiteral(" GEZDGNBVGY3TQOJQ\tGEZDGNBVGY3TQOJQ===\n"),
    };
    for (const QString& text : variants)
        EXPECT_EQ(base32Decode(text), kSeed20) << text.toStdString();
    // Empty input decodes to no bytes and is not a failure here; the minimum length is enforced by
    // parseAuthenticatorKey.
    EXPECT_TRUE(base32Decode(u"").empty());
    // Bits after the last whole byte are dropped unchecked.
    EXPECT_EQ(base32Decode(u"MZ"), Bytes{'f'});
    // Five characters hold 25 bits: three bytes and one bit left over.
    EXPECT_EQ(base32Decode(u"MZXW6"), ascii("foo"));
    // The digits 0, 1 and 8 are outside the base32 alphabet and are not read as the letters they
    // resemble. An underscore is no separator, unlike the hyphen, and a letter beyond ASCII is
    // refused as well.
    for (const char* bad : {"GEZDGNBV1", "GEZDGNBV8", "GEZDGNBV0", "GEZD_GNBV", "GEZDGNBVÄ"})
        EXPECT_EQ(totpFailureOf([&] { base32Decode(QString::fromUtf8(bad)); }),
                  (std::pair<std::string, std::string>{"malformed", "Invalid base32 secret"}))
            << bad;
}

TEST(AuthenticatorKey, BareSecretLengthsFollowTheDecodedBytes) {
    const std::pair<std::string, std::string> badLength{"invalid_argument", "The TOTP secret must be 10 to 128 bytes"};
    struct Case {
        int characters;
        int bytes; // 0 when refused
    };
    // Each character gives five bits and only whole bytes count: 16 characters are 80 bits or 10
    // bytes, the minimum, while 15 are 75 bits or 9 bytes. 205 characters make 1025 bits and 206
    // make 1030, both 128 bytes, but 207 make 1035 bits or 129 bytes. Empty input has 0 bytes and
    // fails on its length.
    for (const Case c : {Case{16, 10}, Case{15, 0}, Case{205, 128}, Case{206, 128}, Case{207, 0}, Case{0, 0}}) {
        const QString text(c.characters, u'B');
        if (c.bytes == 0) {
            EXPECT_EQ(totpFailureOf([&] { parseAuthenticatorKey(text); }), badLength) << c.characters;
            continue;
        }
        const OtpauthLink link = parseAuthenticatorKey(text);
        EXPECT_EQ(link.secret.size(), static_cast<std::size_t>(c.bytes)) << c.characters;
        // A bare secret carries no parameters, so the checks from here on pin the defaults.
        EXPECT_EQ(link.algorithm, TotpAlgorithm::sha1);
        EXPECT_EQ(link.digits, 6);
        EXPECT_EQ(link.period, 30);
        EXPECT_FALSE(link.issuer.has_value());
        EXPECT_TRUE(link.accountName.isEmpty());
    }
    EXPECT_EQ(parseAuthenticatorKey(QStringLiteral("  gezd gnbv gy3t qojq gezd gnbv gy3t qojq \n")).secret, kSeed20);
}

TEST(AuthenticatorKey, ReadsLinksWithLabelsAndParameters) {
    struct Case {
        const char* link;
        // Without a value when the link must yield no issuer, which is not the same as an issuer
        // with an empty text.
        std::optional<const char*> issuer;
        const char* account;
    };
    const Case cases[] = {
        // The scheme and host in any letter case.
        {"OTPAUTH://TOTP/Example:alice@example.com?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "Example",
         "alice@example.com"},
        // Issuer and account name from the label, both trimmed.
        {"otpauth://totp/ACME%20Co%20: %20john.doe ?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "ACME Co", "john.doe"},
        // A non-empty issuer parameter wins over the label; an empty one does not.
        {"otpauth://totp/Old:bob?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=New+Name", "New Name", "bob"},
        {"otpauth://totp/Old:bob?issuer=&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "Old", "bob"},
        // "+" in the query is a space, an encoded plus stays a plus; the first of a repeated parameter counts.
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=A%2BB&issuer=C", "A+B", "x"},
        // Without ":" the whole label is the account name and there is no issuer; only the first ":" splits.
        {"otpauth://totp/just%20me?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", std::nullopt, "just me"},
        {"otpauth://totp/a:b:c?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "a", "b:c"},
        {"otpauth://totp/M%C3%BCller%3Ahans?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "Müller", "hans"},
        {"otpauth://totp?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        const OtpauthLink link = parseAuthenticatorKey(QString::fromUtf8(c.link));
        EXPECT_EQ(link.secret, kSeed20) << c.link;
        EXPECT_EQ(link.issuer.has_value(), c.issuer.has_value()) << c.link;
        // Both must be present before they are read; a difference in presence has already been
        // reported by the check before.
        if (link.issuer && c.issuer) {
            EXPECT_EQ(link.issuer->toStdString(), *c.issuer) << c.link;
        }
        EXPECT_EQ(link.accountName.toStdString(), c.account) << c.link;
    }

    // The plus signs become spaces when the query is read, and base32 then skips them. The
    // algorithm name is accepted in lower case.
    const OtpauthLink full = parseAuthenticatorKey(QStringLiteral(
        "otpauth://totp/x?secret=gezd+gnbv+gy3t+qojq+gezd+gnbv+gy3t+qojq&algorithm=sha256&digits=8&period=60"));
    EXPECT_EQ(full.secret, kSeed20);
    EXPECT_EQ(full.algorithm, TotpAlgorithm::sha256);
    EXPECT_EQ(full.digits, 8);
    EXPECT_EQ(full.period, 60);
    EXPECT_EQ(
        parseAuthenticatorKey(QStringLiteral("otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&algorithm=SHA512")).algorithm,
        TotpAlgorithm::sha512);
}

TEST(AuthenticatorKey, RefusesLinksInTheOrderOfItsChecks) {
    using Failure = std::pair<std::string, std::string>;
    const Failure notLink{"malformed", "Not an otpauth link"};
    const Failure onlyTotp{"unsupported", "Only otpauth://totp links are supported"};
    const Failure noSecret{"malformed", "The otpauth link has no secret"};
    const Failure badAlgorithm{"invalid_argument", "algorithm must be SHA1, SHA256 or SHA512"};
    const Failure badDigits{"invalid_argument", "digits must be 6 to 8"};
    const Failure badPeriod{"invalid_argument", "period must be 10 to 300 seconds"};
    const Failure badBase32{"malformed", "Invalid base32 secret"};
    const Failure badLength{"invalid_argument", "The TOTP secret must be 10 to 128 bytes"};
    const Failure badUtf8{"malformed", "Invalid UTF-8"};
    // Parameter names are case-sensitive, so Secret counts as missing. An empty algorithm is
    // refused and not replaced by the default. A digits value too long for an integer gives the
    // same failure as one out of range. The secret of 15 characters is valid base32 but gives only
    // 9 bytes, so it fails on length and not on form. The bytes C0 80 are an overlong encoding and
    // therefore not valid UTF-8.
    const std::pair<const char*, Failure> cases[] = {
        {"otpauth://to tp/x?secret=GEZDGNBVGY3TQOJQ", notLink},
        {"otpauth://totp:port/x?secret=GEZDGNBVGY3TQOJQ", notLink},
        {"otpauth://hotp/x?secret=GEZDGNBVGY3TQOJQ&counter=1", onlyTotp},
        {"OTPAUTH://HOTP/x?secret=GEZDGNBVGY3TQOJQ", onlyTotp},
        {"otpauth:///x?secret=GEZDGNBVGY3TQOJQ", onlyTotp},
        {"otpauth://totp/x", noSecret},
        {"otpauth://totp/x?secret=", noSecret},
        {"otpauth://totp/x?Secret=GEZDGNBVGY3TQOJQ", noSecret},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&algorithm=MD5", badAlgorithm},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&algorithm=", badAlgorithm},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=9", badDigits},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=5", badDigits},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=six", badDigits},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=-6", badDigits},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&digits=99999999999999999999", badDigits},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=5", badPeriod},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=301", badPeriod},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&period=0", badPeriod},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJ1", badBase32},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJ", badLength},
        // An unknown algorithm is reported before a bad secret, digits before period.
        {"otpauth://totp/x?secret=0000&algorithm=MD5", badAlgorithm},
        {"otpauth://totp/x?secret=0000&digits=9&period=5", badDigits},
        {"otpauth://totp/%FF?secret=GEZDGNBVGY3TQOJQ", badUtf8},
        {"otpauth://totp/x?secret=GEZDGNBVGY3TQOJQ&issuer=%C0%80", badUtf8},
    };
    for (const auto& [text, failure] : cases)
        EXPECT_EQ(totpFailureOf([&] { parseAuthenticatorKey(QString::fromUtf8(text)); }), failure) << text;
    // Anything that does not start as a link is read as a bare secret.
    EXPECT_EQ(totpFailureOf([] { parseAuthenticatorKey(QStringLiteral("https://totp/x?secret=GEZDGNBVGY3TQOJQ")); }),
              badBase32);
}

TEST(AuthenticatorKey, WipeSecretZeroesTheBytes) {
    OtpauthLink link = parseAuthenticatorKey(kSeed20Base32);
    // Copied before the wipe, so it would show zeros too if the two links shared a buffer.
    OtpauthLink copy = link;
    link.wipeSecret();
    // The bytes are overwritten and the size stays 20; the secret is not emptied.
    EXPECT_EQ(link.secret, Bytes(20, 0));
    EXPECT_EQ(copy.secret, kSeed20) << "a copy holds its own buffer";
}

// Fills a link without any check, so tests can hand over values that parseAuthenticatorKey would
// refuse.
OtpauthLink linkOf(Bytes secret, TotpAlgorithm algorithm, int digits, int period) {
    OtpauthLink link;
    link.secret = std::move(secret);
    link.algorithm = algorithm;
    link.digits = digits;
    link.period = period;
    return link;
}

// The plaintext of an item's TOTP envelope, as the item key opens it.
Bytes openPlain(const std::string& envelope, const SymmetricKey& key) {
    // The item id in the context, the key id and the key version must match what sealing used, or
    // the envelope does not open.
    return aeadOpen(parseEnvelope(envelope), {{"item", key.id()}}, key.bytes(), key.id(), purposes::itemTotp,
                    {.keyVersion = key.version()});
}

// A payload sealed under the item key as the item's TOTP envelope is, whatever its bytes.
std::string sealRaw(const Bytes& plain, const SymmetricKey& key) {
    // Bypasses encryptTotpPayload, which would refuse bad values. Broken payloads thus reach
    // TotpSeed::open in an envelope that decrypts, and fail on their content alone.
    return aeadSeal({{"item", key.id()}}, key.bytes(), key.id(), plain, purposes::itemTotp,
                    {.keyVersion = key.version()});
}

TEST(TotpPayload, SealsTheClientRecordAndOpensItsSeed) {
    const SymmetricKey key = SymmetricKey::generate("item-42", 3);
    const std::string envelope = encryptTotpPayload(linkOf(kSeed20, TotpAlgorithm::sha256, 8, 60), key);
    const ParsedEnvelope parsed = parseEnvelope(envelope);
    EXPECT_EQ(parsed.header().alg(), "xc20p");
    EXPECT_EQ(parsed.header().purpose(), "item-totp");
    EXPECT_EQ(parsed.header().keyId(), "item-42");
    EXPECT_EQ(parsed.header().keyVersion(), std::optional<std::int64_t>(3));
    // format 1, client mode 1, SHA-256 = 2, 8 digits, 60 seconds big-endian, then the seed.
    EXPECT_EQ(toHex(openPlain(envelope, key)), "01010208003c3132333435363738393031323334353637383930");

    const TotpSeed seed = TotpSeed::open(envelope, key);
    EXPECT_EQ(seed.algorithm(), TotpAlgorithm::sha256);
    EXPECT_EQ(seed.digits(), 8);
    EXPECT_EQ(seed.period(), 60);
    // The seed is dereferenced next, so a missing one must end the test here.
    ASSERT_TRUE(seed.seed());
    EXPECT_TRUE(equalBytes(*seed.seed(), kSeed20));

    // A period above 255 uses both bytes; the code is that of the seed's own step and hash.
    const std::string sha1 = encryptTotpPayload(linkOf(kSeed20, TotpAlgorithm::sha1, 8, 300), key);
    // Twelve hex digits are the six header bytes; 300 is 0x012c, stored as 01 2c.
    EXPECT_EQ(toHex(openPlain(sha1, key)).substr(0, 12), "01010108012c");
    const TotpSeed rfc = TotpSeed::open(encryptTotpPayload(linkOf(kSeed20, TotpAlgorithm::sha1, 8, 30), key), key);
    EXPECT_EQ(rfc.code(atSecond(1111111109)).toStdString(), "07081804");
    EXPECT_EQ(rfc.code(atSecond(59)).toStdString(), "94287082");

    // The seed is bound to its item key: another item or key version does not open it.
    const std::pair<std::string, std::string> otherKey{"context_mismatch", "Envelope is for a different key"};
    const std::pair<std::string, std::string> otherVersion{"context_mismatch",
                                                           "Envelope is for a different key version"};
    // Each of these keys is freshly generated. A different id or version is reported as such; in
    // the last call both agree, so only decryption can notice that the key is another one.
    EXPECT_EQ(totpFailureOf([&] { TotpSeed::open(envelope, SymmetricKey::generate("item-43", 3)); }), otherKey);
    EXPECT_EQ(totpFailureOf([&] { TotpSeed::open(envelope, SymmetricKey::generate("item-42", 4)); }), otherVersion);
    EXPECT_EQ(totpFailureOf([&] { TotpSeed::open(envelope, SymmetricKey::generate("item-42", 3)); }),
              (std::pair<std::string, std::string>{"decrypt_failed", "Decryption failed"}));
}

TEST(TotpPayload, RefusesIssuedTruncatedAndForeignPayloads) {
    const SymmetricKey key = SymmetricKey::generate("i7");
    const Bytes seed10(10, 0xab);
    // Joins header bytes and seed. The header is format, mode, algorithm, digits and two bytes of
    // period, the higher one first. With seed10 this makes 6 + 10 = 16 bytes, the shortest payload
    // accepted.
    auto record = [&](std::initializer_list<std::uint8_t> header, const Bytes& seed) {
        Bytes plain(header);
        plain.insert(plain.end(), seed.begin(), seed.end());
        return plain;
    };
    using Failure = std::pair<std::string, std::string>;
    const Failure notPayload{"malformed", "Not a TOTP payload"};
    const Failure truncated{"malformed", "Truncated TOTP payload"};
    const Failure badPeriod{"invalid_argument", "period must be 10 to 300 seconds"};
    // The first two bytes are judged before the length: {1, 2} is recognised as issued mode with
    // nothing after it, while {1, 1} alone is truncated. Algorithms 0 and 4 lie just outside the
    // known 1 to 3. The period is 256 times the fifth byte plus the sixth, so 1 and 45 give 301,
    // one above the limit.
    const std::pair<Bytes, Failure> cases[] = {
        {Bytes{}, notPayload},
        {Bytes{1}, notPayload},
        {record({2, 1, 1, 6, 0, 30}, seed10), notPayload},
        {record({1, 3, 1, 6, 0, 30}, seed10), notPayload},
        {Bytes{1, 2}, {"context_mismatch", "This item is in issued mode: ask the server"}},
        {record({1, 2, 1, 6, 0, 30}, seed10), {"context_mismatch", "This item is in issued mode: ask the server"}},
        {record({1, 1, 1, 6, 0, 30}, Bytes(9, 0xab)), truncated}, // 15 bytes
        {Bytes{1, 1}, truncated},
        {record({1, 1, 4, 6, 0, 30}, seed10), {"malformed", "Unknown TOTP algorithm"}},
        {record({1, 1, 0, 6, 0, 30}, seed10), {"malformed", "Unknown TOTP algorithm"}},
        {record({1, 1, 1, 9, 0, 30}, seed10), {"invalid_argument", "digits must be 6 to 8"}},
        {record({1, 1, 1, 6, 0, 0}, seed10), badPeriod},
        {record({1, 1, 1, 6, 0, 5}, seed10), badPeriod},
        {record({1, 1, 1, 6, 1, 45}, seed10), badPeriod}, // 301 seconds
    };
    for (const auto& [plain, failure] : cases)
        EXPECT_EQ(totpFailureOf([&] { TotpSeed::open(sealRaw(plain, key), key); }), failure) << toHex(plain);

    // The issued marker is exactly the two bytes 1, 2.
    const std::string issued = encryptIssuedTotpPayload(key);
    EXPECT_EQ(toHex(openPlain(issued, key)), "0102");
    EXPECT_EQ(totpFailureOf([&] { TotpSeed::open(issued, key); }).second,
              "This item is in issued mode: ask the server");
    // Sixteen bytes are enough, and the seed is taken to the end.
    EXPECT_EQ(TotpSeed::open(sealRaw(record({1, 1, 3, 7, 0, 10}, seed10), key), key).seed()->size(), 10u);
    // Opening takes a seed of 200 bytes, though sealing a link stops at 128. The temporary
    // TotpSeed lives until the end of the whole expression, so its seed can still be asked for its
    // size.
    EXPECT_EQ(TotpSeed::open(sealRaw(record({1, 1, 3, 7, 0, 10}, Bytes(200, 1)), key), key).seed()->size(), 200u);
}

TEST(TotpPayload, ChecksTheLinkAndTheKeyBeforeSealing) {
    using Failure = std::pair<std::string, std::string>;
    const SymmetricKey key = SymmetricKey::generate("i9");
    const Failure badLength{"invalid_argument", "The TOTP secret must be 10 to 128 bytes"};
    // The secret is checked before the digits and the period.
    EXPECT_EQ(totpFailureOf([&] { encryptTotpPayload(linkOf(Bytes(9, 1), TotpAlgorithm::sha1, 9, 0), key); }),
              badLength);
    // 129 bytes are one above the maximum, as the 9 bytes before are one below the minimum.
    EXPECT_EQ(totpFailureOf([&] { encryptTotpPayload(linkOf(Bytes(129, 1), TotpAlgorithm::sha1, 6, 30), key); }),
              badLength);
    EXPECT_EQ(totpFailureOf([&] { encryptTotpPayload(linkOf(kSeed20, TotpAlgorithm::sha1, 5, 30), key); }).second,
              "digits must be 6 to 8");
    EXPECT_EQ(totpFailureOf([&] { encryptTotpPayload(linkOf(kSeed20, TotpAlgorithm::sha1, 6, 301), key); }).second,
              "period must be 10 to 300 seconds");

    // Sealed with a live key, so the later failure to open comes from the wiped key and not from
    // the envelope.
    const std::string sealed = encryptTotpPayload(linkOf(kSeed20, TotpAlgorithm::sha1, 6, 30), key);
    // Has the same id as key and the same default version, so no context mismatch can be reported
    // in place of the wiped key.
    SymmetricKey wiped = SymmetricKey::generate("i9");
    wiped.wipeKey();
    const Failure keyWiped{"key_wiped", "This key was wiped when the vault locked"};
    EXPECT_EQ(totpFailureOf([&] { encryptTotpPayload(linkOf(kSeed20, TotpAlgorithm::sha1, 6, 30), wiped); }), keyWiped);
    EXPECT_EQ(totpFailureOf([&] { encryptIssuedTotpPayload(wiped); }), keyWiped);
    EXPECT_EQ(totpFailureOf([&] { TotpSeed::open(sealed, wiped); }), keyWiped);
    // The envelope is read before the key is looked at.
    EXPECT_EQ(totpFailureOf([&] { TotpSeed::open("znv2.x.y", wiped); }).second, "Unknown envelope prefix");
}

TEST(TotpPayload, ADroppedSeedIsZeroedAndGivesNoCode) {
    const SymmetricKey key = SymmetricKey::generate("i1");
    TotpSeed seed = TotpSeed::open(encryptTotpPayload(linkOf(kSeed20, TotpAlgorithm::sha1, 6, 30), key), key);
    // A view into the seed's own buffer and not a copy, taken before the wipe; only so can the
    // test see what becomes of the old bytes.
    const ByteView before = *seed.seed();
    // Step 1 again: these are the last six digits of 94287082.
    EXPECT_EQ(seed.code(atSecond(59)).toStdString(), "287082");
    seed.wipeSeed();
    EXPECT_TRUE(seed.isDropped());
    // From now on seed() is empty rather than a run of zeros, so a caller cannot take the wiped
    // buffer for a seed.
    EXPECT_FALSE(seed.seed());
    // The guarded buffer lives as long as the seed object; its old bytes now read as zeros.
    EXPECT_TRUE(equalBytes(before, Bytes(20, 0)));
    const std::pair<std::string, std::string> dropped{"lease_expired", "The TOTP seed was dropped"};
    EXPECT_EQ(totpFailureOf([&] { seed.code(atSecond(59)); }), dropped);
    seed.wipeSeed(); // again: nothing happens
    EXPECT_EQ(totpFailureOf([&] { seed.code(atSecond(59)); }), dropped);

    // A moved seed leaves nothing usable behind.
    TotpSeed other = TotpSeed::open(encryptTotpPayload(linkOf(kSeed20, TotpAlgorithm::sha1, 6, 30), key), key);
    TotpSeed moved = std::move(other);
    // The seed must survive the move and still give the code of step 1.
    EXPECT_EQ(moved.code(atSecond(59)).toStdString(), "287082");
}

} // namespace
