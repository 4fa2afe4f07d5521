/*
 * Checks the copies of an account key that are sealed under a password, a recovery code or a
 * device key, together with the code format and the key derivation beneath them. The tests follow
 * the path of the data: text is normalised, a key is derived from it with Argon2id, and a key set
 * is wrapped into an envelope and unwrapped again. Fixed vectors tie the format to an outside
 * implementation, while round trips cover freshly generated keys. Refusals are compared by error
 * code and mostly by sentence too, so the expected values also depend on which check the library
 * makes first.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSet>

#include "crypto/account_keys.h"
#include "crypto/envelope.h"
#include "crypto/recovery_code.h"
#include "support/crypto_test_support.h"
#include "support/run_task.h"

using namespace zelvon;

namespace {

using test::Failure;
using test::failureOf;

// A Failure holds the error code first and the full sentence second, and comparing two of them
// compares both. Rewording a message in the library therefore breaks these tests; where a test
// looks only at first, the sentence is free to change.
const Failure kAccountKeysDecryptionFailed{"decrypt_failed", "Decryption failed"};
const Failure kNotARecoveryCode{"malformed", "Not a valid recovery code"};
// The same bad numbers lead to two codes: malformed when they were read from a stored envelope,
// invalid_argument when the caller passed them in.
const Failure kStoredOutOfRange{"malformed", "Envelope KDF parameters out of range"};
const Failure kOutOfRange{"invalid_argument", "Argon2id parameters out of range"};
const Failure kKeyMismatch{"key_mismatch", "Unwrapped account key does not match the expected account public key"};

// The cheapest derivation that the checks accept; tests never pay the documented cost.
KdfParams cheapKdf() {
    // The salt is drawn anew on each call, so two calls lead to different keys for the same
    // password. A test that must derive one key twice has to keep a single KdfParams.
    return KdfParams{kKdfMinOps, kKdfMinMem, randomBytes(kKdfSaltBytes)};
}

// The account key set of the fixed vectors: X25519 private key 44 x 32, Ed25519 seed 55 x 32.
KeySet vectorKeys() {
    // The serialized form is 1 + 32 + 32 = 65 bytes: byte 0 holds 1, bytes 1 to 32 the X25519
    // private key and bytes 33 to 64 the Ed25519 seed.
    Bytes serialized(65);
    serialized[0] = 1;
    std::fill(serialized.begin() + 1, serialized.begin() + 33, 0x44);
    std::fill(serialized.begin() + 33, serialized.end(), 0x55);
    return KeySet::deserialize(serialized);
}

// Sealed by an independent implementation (PyNaCl, unicodedata): the key set above for user "u7", Argon2id ops 1,
// mem 8192, salt 11 x 16; the password is NFKC("café Straße") with the precomposed é; the recovery code is the
// alphabet itself. The device copy is sealed to the X25519 key 22 x 32 with context device "d9" and signed by the
// Ed25519 seed 33 x 32.
constexpr const char* kPasswordVector =
    "znv1.eyJ2IjoxLCJhbGciOiJhcmdvbjJpZC14YzIwcCIsInAiOiJhY2NvdW50LWtleS1wYXNzd29yZCIsImtpZCI6InB3IiwibiI6IkJ3Y0hCd2NI"
    "QndjSEJ3Y0hCd2NIQndjSEJ3Y0hCd2NIIiwia2RmIjp7ImFsZyI6ImFyZ29uMmlkMTMiLCJvcHMiOjEsIm1lbSI6ODE5Miwic2FsdCI6IkVSRVJF"
    "UkVSRVJFUkVSRVJFUkVSRVEifX0.xwvq82d_gxmy1mlMVxr7emIZ7BB3MaBsfGLQzpYvoNU5WjpDAE9_aohqnFxYtwm3MaJsurZVQXRQ41oNg3k-"
    "sKsH9OVqfMlFf9ZqfZG3TcQU";
constexpr const char* kRecoveryCodeVector =
    "znv1.eyJ2IjoxLCJhbGciOiJhcmdvbjJpZC14YzIwcCIsInAiOiJhY2NvdW50LWtleS1yZWNvdmVyeS1jb2RlIiwia2lkIjoicmMiLCJuIjoiQndj"
    "SEJ3Y0hCd2NIQndjSEJ3Y0hCd2NIQndjSEJ3Y0giLCJrZGYiOnsiYWxnIjoiYXJnb24yaWQxMyIsIm9wcyI6MSwibWVtIjo4MTkyLCJzYWx0Ijoi"
    "RVJFUkVSRVJFUkVSRVJFUkVSRVJFUSJ9fQ.jj9DVPkk-4mMVgEPQewFP4HY1VRMoXxB8JAFbSyYhEUwn93BDgZOcKke5kFC_J4CBa8RCmhxWS9Luc"
    "PzQiRCDkzRss-26Eg_6tFek49kbgwv";
constexpr const char* kDeviceVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4MjU1MTktc2VhbCIsInAiOiJhY2NvdW50LWtleSIsImtpZCI6IkkyQ1FyUmxlU3N4dkVPNG9ZUjBGUXciLCJzaWci"
    "OiJtTGpVNEt1SHAxeXcwaUNxemtrZEtnIn0.oN0X0V345MceNXfxbYQAFTr7HR2xp6Zxui8NZrUnNH-rPFkXBiJblRi-ygCNod6T8x4p5_bo1_P1A"
    "oTUNKGEBdJMENkLunzw8tFuvMbKdKQK0cGjRwBoXRw4iez2AVUQUrOsoD7nQkY7agdqMYv3ysDSGHHrLdgmEABkqbY3wBYlN7hmd8muzmGz_WUWRE"
    "VmvA.cCgH6XMGXV0f646BS6CjVFMR_FE9Av4L0-5nDA2LzAkrGRlWKDvMxwZpMjDDuVgDz2Zt1Mo8amDZWFZ7L7fdDw";
constexpr const char* kVectorAccountKeyId = "sZfoFiXptBnepBOICUv4Ow";
// Holds the 32 code characters once each and in order, so normalising it must give the alphabet
// itself. The letters I, L, O and U are not part of it.
constexpr const char* kAlphabetCode = "0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ";

// Key sets count as equal when the ids of both halves agree and the box private keys hold the same
// bytes; the signing half is judged by its id.
bool sameKeys(const KeySet& a, const KeySet& b) {
    return a.box.id() == b.box.id() && a.sign.id() == b.sign.id() && equalBytes(a.box.privateKey(), b.box.privateKey());
}

// ---- Recovery codes ----

TEST(RecoveryCode, GeneratedCodesAreEightGroupsOfFourFromTheAlphabet) {
    // The character class has 10 digits and 22 letters, 32 in total, leaving out I, L, O and U.
    // The pattern is anchored, so extra text before or after the eight groups fails the match.
    const QRegularExpression shape(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9A-HJKMNP-TV-Z]{4}(-[0-9A-HJKMNP-TV-Z]{4}){7}")));
    // One set per position rather than one for the whole code: a fault in a single position would
    // be hidden if the characters of the other positions were counted with it.
    QSet<QChar> seen[kRecoveryCodeLength];
    QSet<QString> codes;
    for (int i = 0; i < 300; ++i) {
        const QString code = generateRecoveryCode();
        // Eight groups of 4 and seven dashes make 39 characters. Stopping here on a wrong size
        // also keeps the loop below from indexing past the end of the normalised code.
        ASSERT_EQ(code.size(), 39);
        ASSERT_TRUE(shape.match(code).hasMatch()) << code.toStdString();
        const QString normalized = normalizeRecoveryCode(code);
        EXPECT_EQ(normalized, QString(code).remove(QLatin1Char('-')));
        for (int p = 0; p < kRecoveryCodeLength; ++p)
            seen[p].insert(normalized[p]);
        codes.insert(normalized);
    }
    // A code carries 32 x 5 = 160 bits, so a repeat among 300 codes points to broken randomness
    // and not to chance. The limit of 28 below is just as far from chance: 300 even draws leave
    // about 0.002 of the 32 characters unseen per position, while one stuck bit would leave at
    // most 16 to be seen.
    EXPECT_EQ(codes.size(), 300);
    // Every position draws from all 32 characters: five whole bits each, none stuck or lost.
    for (int p = 0; p < kRecoveryCodeLength; ++p)
        EXPECT_GE(seen[p].size(), 28) << "position " << p;
}

TEST(RecoveryCode, NormalisationToleratesCaseSpacesDashesAndLookAlikes) {
    const QString canonical = QStringLiteral("0123456789ABCDEFGHJKMNPQRSTVWXYZ");
    struct Case {
        const char* name;
        QString text;
    };
    const Case accepted[] = {
        {"grouped", QString::fromLatin1(kAlphabetCode)},
        {"plain", canonical},
        {"lower case with spaces", QStringLiteral("0123 4567 89ab cdef ghjk mnpq rstv wxyz")},
        {"o and i for 0 and 1", QStringLiteral("oi23-4567-89ab-cdef-ghjk-mnpq-rstv-wxyz")},
        {"upper-case O, I and L", QStringLiteral("OL23-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ")},
        {"upper-case I", QStringLiteral("0I23456789ABCDEFGHJKMNPQRSTVWXYZ")},
        {"lower-case l", QStringLiteral("0l23456789abcdefghjkmnpqrstvwxyz")},
        {"no-break spaces", QStringLiteral("0123\u00A04567\u00A089AB\u202FCDEF GHJK-MNPQ-RSTV-WXYZ")},
        {"tabs, line breaks and wide spaces",
         QStringLiteral("\t0123\n4567\r\n89AB\u3000CDEF\u2003GHJK\uFEFFMNPQRSTVWXYZ ")},
        {"dashes anywhere", QStringLiteral("--01-23456789ABCDEFGHJKMNPQRSTVWXYZ-")},
    };
    for (const Case& c : accepted) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalizeRecoveryCode(c.text), canonical);
    }
    // What is left after removing spaces and dashes must be exactly 32 characters of the alphabet.
    // U is not in the alphabet either but has no look-alike digit, so it is refused and not
    // replaced. Fullwidth digits are refused as well: codes do not get the NFKC folding that
    // passwords get.
    const Case refused[] = {
        {"31 characters", QStringLiteral("0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXY")},
        {"33 characters", QStringLiteral("0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ0")},
        {"U", QStringLiteral("0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYU")},
        {"lower-case u", QStringLiteral("0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYu")},
        {"underscore", QStringLiteral("0123_4567_89AB_CDEF_GHJK_MNPQ_RSTV_WXYZ")},
        {"fullwidth digit", QStringLiteral("\uFF10123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ")},
        {"accented letter", QStringLiteral("0123-4567-89AB-CDÉF-GHJK-MNPQ-RSTV-WXYZ")},
        {"empty", QString()},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { normalizeRecoveryCode(c.text); }), kNotARecoveryCode);
    }
}

// ---- Password bytes ----

TEST(PasswordBytes, AreTheUtf8OfTheNfkcForm) {
    struct Case {
        const char* name;
        QString password;
        std::string bytes;
    };
    // NFKC joins an e and a combining accent into one é and turns fullwidth letters and ligatures
    // into plain ones, but leaves the sharp s alone. The expected text for that case is split in
    // two because a hex escape takes in the hex digits that follow it, and the e after \x9F is
    // one.
    const Case cases[] = {
        {"precomposed é", QStringLiteral("caf\u00E9"), "caf\xC3\xA9"},
        {"e with a combining accent", QStringLiteral("cafe\u0301"), "caf\xC3\xA9"},
        {"fullwidth letters", QStringLiteral("\uFF28\uFF55\uFF4E\uFF54\uFF45\uFF52\uFF12"), "Hunter2"},
        {"ligature", QStringLiteral("\uFB01sh"), "fish"},
        {"sharp s is kept", QStringLiteral("Stra\u00DFe"),
         "Stra\xC3\x9F"
         "e"},
        {"ASCII unchanged", QStringLiteral("correct horse"), "correct horse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passwordBytes(c.password), Bytes(c.bytes.begin(), c.bytes.end()));
    }
}

// ---- Key derivation ----

TEST(AccountKeyDerivation, AsynchronousDerivationGivesTheSameKey) {
    // Both derivations have to share these parameters, since a second salt would give a second key
    // and the comparison would mean nothing.
    const KdfParams params = cheapKdf();
    const Bytes secret = passwordBytes(QStringLiteral("correct horse"));
    Bytes expected = deriveKey(secret, params);
    Bytes derived = test::runTask(deriveKeyAsync(secret, params));
    EXPECT_EQ(derived, expected);
    EXPECT_EQ(derived.size(), 32u);
    // Failures come back as they are, not wrapped.
    EXPECT_EQ(failureOf([&] {
                  // Only the ops value is out of range here; memory and salt are those that worked
                  // above, so the failure can come from nothing else.
                  test::runTask(deriveKeyAsync(secret, KdfParams{21, kKdfMinMem, params.salt}));
              }),
              kOutOfRange);
    EXPECT_EQ(failureOf([&] { test::runTask(deriveKeyAsync(Bytes{}, params)); }),
              (Failure{"invalid_argument", "Password must not be empty"}));
    // Both buffers hold the derived key, so both are overwritten once the comparisons are done.
    wipe({&expected, &derived});
}

// Sends the same unusable parameters through direct derivation, wrapping and unwrapping, in
// blocking and asynchronous form, and expects the refusal to name the right culprit: the caller or
// the stored envelope.
TEST(AccountKeyDerivation, OutOfRangeParametersAreRefusedAtEachLayer) {
    const KeySet keys = KeySet::generate();
    const QString password = QStringLiteral("pw");
    const Bytes salt = randomBytes(kKdfSaltBytes);
    // Seals the stored envelopes below in place of a derived key. No password leads to it, so an
    // unwrap that skipped the range check and went on to decrypt would fail with decrypt_failed
    // and not with the expected sentence.
    const Bytes anyKey = randomBytes(32);
    struct Case {
        std::int64_t ops;
        std::int64_t mem;
    };
    // Besides values next to the limits, the table has values that change when narrowed:
    // 4294967296 is 2^32 and becomes 0 in 32 bits, 2147483648 is one more than a signed 32-bit
    // integer holds, and -1 turns into a huge number when made unsigned. The check therefore has
    // to see the full 64-bit value.
    const Case cases[] = {{0, kKdfMinMem},     {21, kKdfMinMem},           {kKdfMinOps, kKdfMinMem - 1},
                          {1, 2'147'483'648},  {1, kKdfMaxMem + 1},        {-1, -1},
                          {1'000, kKdfMinMem}, {kKdfMinOps, 4'294'967'296}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ops " << c.ops << ", mem " << c.mem);
        const KdfParams params{c.ops, c.mem, salt};
        // Deriving directly: the caller passed an unusable value.
        EXPECT_EQ(failureOf([&] { deriveKey(passwordBytes(password), params); }), kOutOfRange);
        EXPECT_EQ(failureOf([&] { test::runTask(deriveKeyAsync(passwordBytes(password), params)); }), kOutOfRange);
        // Wrapping with such parameters is refused the same way.
        EXPECT_EQ(failureOf([&] { detail::wrapAccountKeyWithPassword(params, keys, password, "u1"); }), kOutOfRange);
        // A stored envelope that asks for them is malformed, and nothing is decrypted.
        const std::string stored =
            aeadSeal({{"user", "u1"}}, anyKey, "pw", keys.serialize(), purposes::accountKeyPassword, {.kdf = params});
        EXPECT_EQ(failureOf([&] { unwrapAccountKeyWithPassword(stored, password, std::nullopt, "u1"); }),
                  kStoredOutOfRange);
        const std::string storedCode = aeadSeal({{"user", "u1"}}, anyKey, "rc", keys.serialize(),
                                                purposes::accountKeyRecoveryCode, {.kdf = params});
        // The code passed in is well formed on purpose. Codes are checked before the envelope is
        // read, so a bad one would end in the recovery code failure and the parameters would not
        // be reached.
        EXPECT_EQ(failureOf([&] {
                      unwrapAccountKeyWithRecoveryCode(storedCode, QString::fromLatin1(kAlphabetCode), std::nullopt,
                                                       "u1");
                  }),
                  kStoredOutOfRange);
        EXPECT_EQ(
            failureOf([&] { test::runTask(unwrapAccountKeyWithPasswordAsync(stored, password, std::nullopt, "u1")); }),
            kStoredOutOfRange);
    }
    // The limits themselves are accepted (the upper ones only as far as the check goes: they are not run here).
    const std::string lowest = detail::wrapAccountKeyWithPassword({kKdfMinOps, kKdfMinMem, salt}, keys, password, "u1");
    EXPECT_TRUE(sameKeys(unwrapAccountKeyWithPassword(lowest, password, std::nullopt, "u1"), keys));
    // A header whose parameters are not integers never reaches the derivation.
    const std::string header = R"({"v":1,"alg":"argon2id-xc20p","p":"account-key-password","kid":"pw",)"
                               R"("n":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","kdf":{"alg":"argon2id13","ops":"3",)"
                               R"("mem":8192,"salt":"AAAAAAAAAAAAAAAAAAAAAA"}})";
    // Puts the envelope together by hand because KdfParams holds integers and cannot express the
    // quoted ops value. The rest of the header has its usual shape, with 32 characters for a
    // 24-byte nonce and 22 for a 16-byte salt, so the type of ops is what gets refused.
    const std::string bad = "znv1." + toBase64Url(asBytes(header)) + ".AAAA";
    EXPECT_EQ(failureOf([&] { unwrapAccountKeyWithPassword(bad, password, std::nullopt, "u1"); }),
              (Failure{"malformed", "Invalid KDF parameters"}));
}

// ---- Account-key copies ----

TEST(AccountKeyCopies, OpenCopiesSealedByAnotherImplementation) {
    const KeySet expected = vectorKeys();
    // Stops the test if the key set built here is not the one in the vectors, since the unwraps
    // below pass this id as the expected one and would then fail for a misleading reason.
    ASSERT_EQ(expected.box.id(), kVectorAccountKeyId);

    // The copy was made with the precomposed é; the same password with a combining accent opens it.
    for (const QString& password :
         {QStringLiteral("caf\u00E9 Stra\u00DFe"), QStringLiteral("cafe\u0301 Stra\u00DFe")}) {
        const KeySet keys = unwrapAccountKeyWithPassword(kPasswordVector, password, kVectorAccountKeyId, "u7");
        EXPECT_TRUE(sameKeys(keys, expected));
    }
    // Normalising does not strip accents: a plain e makes a different password, so another key is
    // derived and the copy does not open.
    EXPECT_EQ(failureOf([&] {
                  unwrapAccountKeyWithPassword(kPasswordVector, QStringLiteral("cafe Stra\u00DFe"), std::nullopt, "u7");
              }),
              kAccountKeysDecryptionFailed);

    // The recovery code in any tolerated spelling.
    for (const char* code : {kAlphabetCode, "o123 4567 89ab cdef ghjk mnpq rstv wxyz"}) {
        const KeySet keys =
            unwrapAccountKeyWithRecoveryCode(kRecoveryCodeVector, QString::fromLatin1(code), std::nullopt, "u7");
        EXPECT_TRUE(sameKeys(keys, expected));
    }

    // The device opens the copy with its X25519 key, while the signing pair is the one expected to
    // have made the signature. Here they are independent keys, which shows that the maker of a
    // copy need not be the device that reads it.
    const BoxKeyPair device = BoxKeyPair::fromPrivate(Bytes(32, 0x22));
    const SignKeyPair maker = SignKeyPair::fromSeed(Bytes(32, 0x33));
    EXPECT_TRUE(
        sameKeys(unwrapAccountKeyWithDevice(kDeviceVector, device, "d9", kVectorAccountKeyId, "u7", maker), expected));
}

TEST(AccountKeyCopies, RoundTripEveryCopy) {
    const KeySet keys = KeySet::generate();
    const std::string expectedId = keys.box.id();
    const KdfParams params = cheapKdf();

    // Wrapped with a fullwidth H and opened with a plain one, so the round trip works only if
    // wrapping and unwrapping both normalise the password.
    const std::string byPassword =
        detail::wrapAccountKeyWithPassword(params, keys, QStringLiteral("\uFF28unter2"), "u1");
    EXPECT_TRUE(sameKeys(unwrapAccountKeyWithPassword(byPassword, QStringLiteral("Hunter2"), expectedId, "u1"), keys));
    const ParsedEnvelope parsed = parseEnvelope(byPassword);
    // Password and code copies use the fixed key ids pw and rc, whereas a device copy carries the
    // id of the device's box key. The salt has to travel in the header too, or the key could not
    // be derived again from the password.
    EXPECT_EQ(parsed.header().keyId(), "pw");
    EXPECT_FALSE(parsed.header().keyVersion());
    EXPECT_EQ(kdfOf(parsed).salt, params.salt);

    const QString code = generateRecoveryCode();
    // The code goes in as lower case with dashes and comes back as generated, so both directions
    // must normalise it before deriving the key.
    const std::string byCode = detail::wrapAccountKeyWithRecoveryCode(params, keys, code.toLower(), "u1");
    EXPECT_TRUE(sameKeys(unwrapAccountKeyWithRecoveryCode(byCode, code, expectedId, "u1"), keys));
    EXPECT_EQ(parseEnvelope(byCode).header().keyId(), "rc");

    // A whole key set stands in for the device: its box half receives the copy and its sign half
    // signs it.
    const KeySet device = KeySet::generate();
    const std::string byDevice = wrapAccountKeyForDevice(keys, device.box, "d1", device.sign, "u1");
    EXPECT_EQ(parseEnvelope(byDevice).header().keyId(), device.box.id());
    EXPECT_EQ(parseEnvelope(byDevice).header().signer(), device.sign.id());
    EXPECT_TRUE(sameKeys(unwrapAccountKeyWithDevice(byDevice, device.box, "d1", expectedId, "u1", device.sign), keys));
}

TEST(AccountKeyCopies, RefuseTheWrongSecretUserPurposeOrKey) {
    const KeySet keys = KeySet::generate();
    const KeySet other = KeySet::generate();
    const KdfParams params = cheapKdf();
    const QString code = generateRecoveryCode();
    const std::string byPassword = detail::wrapAccountKeyWithPassword(params, keys, QStringLiteral("pw"), "u1");
    const std::string byCode = detail::wrapAccountKeyWithRecoveryCode(params, keys, code, "u1");
    const KeySet device = KeySet::generate();
    const std::string byDevice = wrapAccountKeyForDevice(keys, device.box, "d1", device.sign, "u1");
    // A password copy whose header names kid "rc", sealed under the right derived key.
    Bytes derived = deriveKey(passwordBytes(QStringLiteral("pw")), params);
    // Because the key fits, decryption alone would accept this envelope. The expected
    // context_mismatch can only come from comparing the key id with the purpose.
    const std::string wrongKid =
        aeadSeal({{"user", "u1"}}, derived, "rc", keys.serialize(), purposes::accountKeyPassword, {.kdf = params});
    wipe(derived);
    // No KDF parameters are given, so the header names plain AEAD encryption and there is nothing
    // from which a password key could be derived.
    const std::string plainAead =
        aeadSeal({{"user", "u1"}}, randomBytes(32), "pw", keys.serialize(), purposes::accountKeyPassword);
    // Builds the action for one table row. The inner lambda copies its captures, but a copied
    // string_view still points at the characters of the caller, so the envelopes above must be
    // named variables that outlive the table; a temporary string would dangle by the time the row
    // runs.
    const auto password = [](std::string_view envelope, const char* pw, std::string_view user) {
        return [=] { unwrapAccountKeyWithPassword(envelope, QString::fromUtf8(pw), std::nullopt, user); };
    };

    struct Case {
        const char* name;
        std::function<void()> open;
        Failure failure;
    };
    // Rows that pass std::nullopt skip the comparison with an expected account key. The
    // kKeyMismatch rows use the right secret and so get as far as a decrypted key, which then
    // turns out not to be the expected one. Among the device rows, a signer other than the
    // expected one and a signature that does not verify are told apart; the device id is covered
    // by the signature, so d2 in place of d1 ends in the second.
    const Case cases[] = {
        {"wrong password", password(byPassword, "pW", "u1"), kAccountKeysDecryptionFailed},
        {"another user's copy", password(byPassword, "pw", "u2"), kAccountKeysDecryptionFailed},
        {"empty password", password(byPassword, "", "u1"), kStoredOutOfRange},
        {"password on the code copy",
         password(byCode, "pw", "u1"),
         {"context_mismatch", "Envelope is for a different purpose"}},
        {"kid rc under the password purpose",
         password(wrongKid, "pw", "u1"),
         {"context_mismatch", "Envelope is for a different purpose"}},
        {"an xc20p envelope", password(plainAead, "pw", "u1"), {"context_mismatch", "Not a password envelope"}},
        {"a device copy", password(byDevice, "pw", "u1"), {"context_mismatch", "Not a password envelope"}},
        {"code copy opened as a password copy",
         password(byCode, "pw", "u1"),
         {"context_mismatch", "Envelope is for a different purpose"}},
        {"wrong recovery code",
         [&] { unwrapAccountKeyWithRecoveryCode(byCode, QString::fromLatin1(kAlphabetCode), std::nullopt, "u1"); },
         kAccountKeysDecryptionFailed},
        {"badly formed code before the envelope is read",
         [&] { unwrapAccountKeyWithRecoveryCode("not an envelope", QStringLiteral("UUUU"), std::nullopt, "u1"); },
         kNotARecoveryCode},
        {"password copy opened as a code copy",
         [&] { unwrapAccountKeyWithRecoveryCode(byPassword, code, std::nullopt, "u1"); },
         {"context_mismatch", "Envelope is for a different purpose"}},
        {"password copy for another account key",
         [&] { unwrapAccountKeyWithPassword(byPassword, QStringLiteral("pw"), other.box.id(), "u1"); }, kKeyMismatch},
        {"code copy for another account key",
         [&] { unwrapAccountKeyWithRecoveryCode(byCode, code, other.box.id(), "u1"); }, kKeyMismatch},
        {"device copy for another account key",
         [&] { unwrapAccountKeyWithDevice(byDevice, device.box, "d1", other.box.id(), "u1", device.sign); },
         kKeyMismatch},
        {"device copy signed by another device",
         [&] { unwrapAccountKeyWithDevice(byDevice, device.box, "d1", std::nullopt, "u1", other.sign); },
         {"signature_invalid", "Envelope is not signed by the expected key"}},
        {"device copy for another device id",
         [&] { unwrapAccountKeyWithDevice(byDevice, device.box, "d2", std::nullopt, "u1", device.sign); },
         {"signature_invalid", "Envelope signature does not verify"}},
        {"device copy opened by another device",
         [&] { unwrapAccountKeyWithDevice(byDevice, other.box, "d1", std::nullopt, "u1", device.sign); },
         {"context_mismatch", "Envelope is for a different key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.open), c.failure);
    }

    EXPECT_EQ(failureOf([&] { detail::wrapAccountKeyWithPassword(params, keys, QString(), "u1"); }),
              (Failure{"invalid_argument", "Password must not be empty"}));
    EXPECT_EQ(failureOf([&] { detail::wrapAccountKeyWithRecoveryCode(params, keys, QStringLiteral("ABC"), "u1"); }),
              kNotARecoveryCode);
    // Wiping works on a separate copy made through serialize, because keys itself must stay usable
    // for the envelopes of this test.
    KeySet wiped = KeySet::deserialize(keys.serialize());
    wiped.wipeKeys();
    EXPECT_EQ(failureOf([&] { detail::wrapAccountKeyWithPassword(params, wiped, QStringLiteral("pw"), "u1"); }).first,
              "key_wiped");
    EXPECT_EQ(failureOf([&] { wrapAccountKeyForDevice(wiped, device.box, "d1", device.sign, "u1"); }).first,
              "key_wiped");
}

TEST(AccountKeyCopies, AsynchronousFormsGiveTheSameResults) {
    const KeySet keys = KeySet::generate();
    const KdfParams params = cheapKdf();
    const QString code = generateRecoveryCode();

    // The combining accent goes in here and the precomposed letter is used to open, so the
    // asynchronous path has to normalise as well. Opening this copy with both the blocking and the
    // asynchronous function shows that the two forms can be mixed.
    const std::string byPassword =
        test::runTask(detail::wrapAccountKeyWithPasswordAsync(params, keys, QStringLiteral("cafe\u0301"), "u1"));
    EXPECT_TRUE(
        sameKeys(unwrapAccountKeyWithPassword(byPassword, QStringLiteral("caf\u00E9"), keys.box.id(), "u1"), keys));
    EXPECT_TRUE(sameKeys(
        test::runTask(unwrapAccountKeyWithPasswordAsync(byPassword, QStringLiteral("caf\u00E9"), keys.box.id(), "u1")),
        keys));

    const std::string byCode = test::runTask(detail::wrapAccountKeyWithRecoveryCodeAsync(params, keys, code, "u1"));
    EXPECT_TRUE(sameKeys(test::runTask(unwrapAccountKeyWithRecoveryCodeAsync(byCode, code, std::nullopt, "u1")), keys));

    // Failures arrive with their own code and sentence.
    EXPECT_EQ(failureOf([&] {
                  test::runTask(unwrapAccountKeyWithPasswordAsync(byPassword, QStringLiteral("x"), std::nullopt, "u1"));
              }),
              kAccountKeysDecryptionFailed);
    EXPECT_EQ(failureOf([&] {
                  // The id belongs to a key set that is a temporary. It lives until the end of the
                  // full expression, and runTask returns within that expression, so the task can
                  // still read it.
                  test::runTask(unwrapAccountKeyWithPasswordAsync(byPassword, QStringLiteral("caf\u00E9"),
                                                                  KeySet::generate().box.id(), "u1"));
              }),
              kKeyMismatch);
    EXPECT_EQ(failureOf([&] {
                  // A badly formed code also has to surface through the task, with the same
                  // failure as in the blocking form.
                  test::runTask(unwrapAccountKeyWithRecoveryCodeAsync(byCode, QStringLiteral("U"), std::nullopt, "u1"));
              }),
              kNotARecoveryCode);
}

} // namespace
