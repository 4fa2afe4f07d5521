/*
 * Checks how item and vault keys, metadata, payloads and targets are sealed, opened and bound to
 * their context. A fixture supplies fixed keys, and each test builds envelopes with the sealing
 * functions, with aeadSeal or boxSeal directly, or takes stored vectors made elsewhere, then opens
 * them with matching or deliberately wrong arguments. Success is judged by the plaintext or key
 * bytes that come back. Refusal is judged through failureOf, which turns a failing call into a
 * code and message, so the tests also pin which check answers first: wiped key, target id shape,
 * header mismatch, signature, decryption or content.
 */
#include <gtest/gtest.h>

#include "crypto/envelope.h"
#include "crypto/key_wrap.h"
#include "support/crypto_test_support.h"

using namespace zelvon;

namespace {

using test::Failure;
using test::failureOf;

// Expected when the header matches the key in use but a value bound only through the sealed
// context does not, such as the item id, the target id or the version of a wrapped item key. The
// result does not tell which of these values differed.
const Failure kKeyWrapDecryptionFailed{"decrypt_failed", "Decryption failed"};
// This failure and the next two share the code context_mismatch, so only the message shows whether
// version, key id or purpose was refused. All three concern values carried in the envelope header.
const Failure kOtherVersion{"context_mismatch", "Envelope is for a different key version"};
const Failure kOtherKey{"context_mismatch", "Envelope is for a different key"};
const Failure kOtherPurpose{"context_mismatch", "Envelope is for a different purpose"};
// Wins over the other failures in the wiped-key test, even where the remaining arguments are wrong
// as well.
const Failure kKeyWrapWiped{"key_wiped", "This key was wiped when the vault locked"};
const Failure kTargetId{"invalid_argument", "targetId must be 8-64 characters of [A-Za-z0-9_-]"};
// Expected when the caller names a signer other than the one that made the envelope. Compare
// kSignatureFails, where the signer is right but the item, vault or user is not.
const Failure kNotSignedByExpected{"signature_invalid", "Envelope is not signed by the expected key"};
// The signature covers the context, so a signed grant opened for another item, vault or user fails there.
const Failure kSignatureFails{"signature_invalid", "Envelope signature does not verify"};

// Gives each byte a different, predictable value, so reordered or truncated key bytes show up in a
// comparison. With from = 0x40 and the default size the bytes run from 40 to 5f. Values past 255
// would wrap to 0 through the cast, and size 0 gives an empty buffer.
Bytes sequence(std::uint8_t from, std::size_t size = 32) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(from + i);
    return out;
}

// The same key bytes under another id or version.
SymmetricKey keyLike(const SymmetricKey& key, std::string id, int version) {
    // The bytes are copied into a new buffer, so wiping the returned key leaves the source key
    // usable. Because the bytes are equal, a refusal of such a key can only come from its id or
    // version, not from a wrong secret.
    const auto bytes = key.bytes();
    return SymmetricKey(std::move(id), version, Bytes(bytes.begin(), bytes.end()));
}

// ---- Envelopes sealed by an independent implementation (PyNaCl, hashlib, json) ----
// vault key = bytes 00..1f (id "vault-1", version 3); item key = bytes 40..5f (id "item-42", version 2);
// recipient: X25519 private key 22 x 32; signer: Ed25519 seed 33 x 32; recipient user "u7".

constexpr const char* kMetadataVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4YzIwcCIsInAiOiJpdGVtLW1ldGFkYXRhIiwia2lkIjoidmF1bHQtMSIsImt2IjozLCJuIjoiQndjSEJ3Y0hCd2NI"
    "QndjSEJ3Y0hCd2NIQndjSEJ3Y0gifQ.nZ01uTMM5q5e3w1GLVcVRbrv5EQZhLFRWlAANRAK6SSL4IjGYZR0MXltomCG0xSZK45V";
// Opened with the item key alone: no item id is passed, since the key's own id stands for the
// item.
constexpr const char* kPayloadVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4YzIwcCIsInAiOiJpdGVtLXBheWxvYWQiLCJraWQiOiJpdGVtLTQyIiwia3YiOjIsIm4iOiJCd2NIQndjSEJ3Y0hC"
    "d2NIQndjSEJ3Y0hCd2NIQndjSCJ9.yV3e5k2DPCDNS3LY7uRtHU8RpfxQFoFBy9O-6sLA9efAtKDuWYg";
// Two versions are in play here: 3 belongs to the vault key that wraps, 2 to the item key inside.
// The opener takes the first from the vault key and must be given the second by the caller.
constexpr const char* kItemKeyVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4YzIwcCIsInAiOiJpdGVtLWtleSIsImtpZCI6InZhdWx0LTEiLCJrdiI6MywibiI6IkJ3Y0hCd2NIQndjSEJ3Y0hC"
    "d2NIQndjSEJ3Y0hCd2NIIn0.pv4ZmxosgtM00z9sDGo3b8iSlGI-tJVoY2Q_THZ11hWhZ4NNBqmojvJwq8PKYnT_";
// Bound to the item and also to kTargetVectorId, so these two constants must change together.
constexpr const char* kTargetVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4YzIwcCIsInAiOiJpdGVtLXRhcmdldCIsImtpZCI6InZhdWx0LTEiLCJrdiI6MywibiI6IkJ3Y0hCd2NIQndjSEJ3"
    "Y0hCd2NIQndjSEJ3Y0hCd2NIIn0.nZ02uSoKrMsI4wVCYh1bSPewshNGw7VeV0gANRAK7TKEr4U4R94Ec6Z9upsBgWpk0fG6ez5F66pykYs";
// 22 characters, within the allowed 8 to 64, and it includes both permitted punctuation marks, -
// and _.
constexpr const char* kTargetVectorId = "AAAAbbbbCCCCdddd0000-_";
// Sealed to the recipient's public key and signed, so it has one more dot-separated part than the
// symmetric envelopes above. The adjacent literals join into one string, so a stray space or dot
// at a seam would break the envelope.
constexpr const char* kGrantVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4MjU1MTktc2VhbCIsInAiOiJpdGVtLWtleS1ncmFudCIsImtpZCI6IkkyQ1FyUmxlU3N4dkVPNG9ZUjBGUXciLCJr"
    "diI6Miwic2lnIjoibUxqVTRLdUhwMXl3MGlDcXpra2RLZyJ9.KhNHu7b7r8n-rEJ5Ary5iJt9Qc0-OCtr7nVo3_JffH80USNHPzC48YCovA0Om-7P"
    "vmsuyyNKgw6HxaHJ0zcH5IaEqdPAl12b86Zg4crlGQr4RAwMNlVoytscb2E8tW8-Io53BCuYCs_nXgg68_ftKQ.y_BkRViP4WLLXbTawpi1CfphUC"
    "f-CclBpW7j7FbYwHq5LVbA4wcrqeXUXUC5sb-su3Y1KT4_GBN7VPJzrleBDw";
// Opening this needs the recipient's private key, the signer's identity, user u7, vault-1 and
// version 3 to agree with what was sealed.
constexpr const char* kVaultKeyVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4MjU1MTktc2VhbCIsInAiOiJ2YXVsdC1rZXkiLCJraWQiOiJJMkNRclJsZVNzeHZFTzRvWVIwRlF3Iiwia3YiOjMs"
    "InNpZyI6Im1MalU0S3VIcDF5dzBpQ3F6a2tkS2cifQ.dKDJYD2ifrvpF3_X9Z_fjthHk1HdaBNYAj620TdZG0YsFERaaV1lCxRR2V0lL3-Od6o4Sx"
    "l0mC2nBwQKy0Nt-ueKJsWvIWEW17QkHmCDFqR5Ncoz7__4iOY9EWbFobbeZjLrBRoadT8NOutyifWuEQ.SL2gZA_IWXcr6u0x0YVLWlkchiK0mXsvU"
    "9ZpQr38uXZtg9Dbjy8iT4ID5Yg6JMRFcMV5aKkdNw8WrVFqiN8kBQ";

// The framework builds a new fixture for each test, so a test cannot spoil these keys for the next
// one. Ids, versions and bytes must stay equal to those used for the stored vectors, or the
// vectors stop opening.
class KeyWrap : public testing::Test {
protected:
    SymmetricKey vaultKey{"vault-1", 3, sequence(0x00)};
    SymmetricKey itemKey{"item-42", 2, sequence(0x40)};
    BoxKeyPair recipient = BoxKeyPair::fromPrivate(Bytes(32, 0x22));
    SignKeyPair signer = SignKeyPair::fromSeed(Bytes(32, 0x33));
    // A valid key pair whose seed differs from the signer's. It seals nothing here and serves only
    // as the wrong expected signer.
    SignKeyPair stranger = SignKeyPair::fromSeed(Bytes(32, 0x34));
};

// Round trips alone would still pass if sealing and opening changed in the same incompatible way.
// These fixed inputs catch that, because the sealing side is not the code under test.
TEST_F(KeyWrap, OpensEnvelopesSealedByAnotherImplementation) {
    EXPECT_EQ(decryptItemMetadata(kMetadataVector, vaultKey, "item-42"),
              Json::parse(R"({"name":"Example","username":"ann"})"));
    EXPECT_EQ(decryptItemPayload(kPayloadVector, itemKey), Json::parse(R"({"password":"hunter2"})"));
    EXPECT_EQ(decryptItemTarget(kTargetVector, vaultKey, "item-42", kTargetVectorId),
              Json::parse(R"({"match_type":"host","value":"example.com"})"));

    // The id and version of the result are what the caller asked for, and they are bound into the
    // envelope. Asking for version 3 instead of 2 would fail decryption rather than return a key
    // with a wrong label.
    const SymmetricKey unwrapped = unwrapItemKey(kItemKeyVector, vaultKey, "item-42", 2);
    EXPECT_EQ(unwrapped.id(), "item-42");
    EXPECT_EQ(unwrapped.version(), 2);
    EXPECT_TRUE(equalBytes(unwrapped.bytes(), itemKey.bytes()));

    // The user and the expected signer are supplied by the caller rather than taken from the
    // envelope.
    const SymmetricKey granted = openSealedItemKey(kGrantVector, recipient, "item-42", 2, "u7", signer);
    EXPECT_TRUE(equalBytes(granted.bytes(), itemKey.bytes()));
    EXPECT_EQ(granted.version(), 2);

    // The argument order differs from openSealedItemKey: the user comes before the vault id, and
    // the version follows the signer.
    const SymmetricKey vault = unwrapVaultKey(kVaultKeyVector, recipient, "u7", "vault-1", signer, 3);
    EXPECT_EQ(vault.id(), "vault-1");
    EXPECT_EQ(vault.version(), 3);
    EXPECT_TRUE(equalBytes(vault.bytes(), vaultKey.bytes()));
}

// Header values decide which key a reader looks up, so a change here would affect envelopes
// already stored. For symmetric envelopes the key id and version describe the key that encrypts.
// For sealed ones the id is the recipient's, while the version is that of the key carried inside.
TEST_F(KeyWrap, SealsWithTheDocumentedHeaders) {
    struct Case {
        const char* name;
        std::string envelope;
        std::string_view alg;
        std::string_view purpose;
        std::string keyId;
        std::optional<std::int64_t> keyVersion;
        // Empty for the symmetric envelopes, which carry no signer. The grant and both vault key
        // copies must name the signer's id.
        std::optional<std::string> signer;
    };
    const Json metadata = {{"name", "Example"}};
    // Compare the two ways an item key travels: wrapped under the vault key its header says
    // version 3, the vault key's, and as a grant it says 2, the item key's own. This is why a
    // wrong item key version fails decryption in the first case and the header check in the
    // second.
    const Case cases[] = {
        {"metadata", encryptItemMetadata(metadata, vaultKey, "item-42"), kAlgXc20p, purposes::itemMetadata, "vault-1",
         3, std::nullopt},
        {"payload", encryptItemPayload(metadata, itemKey), kAlgXc20p, purposes::itemPayload, "item-42", 2,
         std::nullopt},
        {"item key", wrapItemKey(itemKey, vaultKey), kAlgXc20p, purposes::itemKey, "vault-1", 3, std::nullopt},
        {"target", encryptItemTarget("example.com", vaultKey, "item-42", "abcdefgh"), kAlgXc20p, purposes::itemTarget,
         "vault-1", 3, std::nullopt},
        {"grant", sealItemKeyFor(itemKey, recipient, signer, "u7"), kAlgX25519Seal, purposes::itemKeyGrant,
         recipient.id(), 2, signer.id()},
        {"vault key", wrapVaultKeyForMember(vaultKey, recipient, signer, "u7"), kAlgX25519Seal, purposes::vaultKey,
         recipient.id(), 3, signer.id()},
        {"recovery copy", wrapVaultKeyForRecovery(vaultKey, recipient, "o5", signer), kAlgX25519Seal,
         purposes::vaultKeyRecovery, recipient.id(), 3, signer.id()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ParsedEnvelope parsed = parseEnvelope(c.envelope);
        EXPECT_EQ(parsed.header().alg(), c.alg);
        EXPECT_EQ(parsed.header().purpose(), c.purpose);
        EXPECT_EQ(parsed.header().keyId(), c.keyId);
        EXPECT_EQ(parsed.header().keyVersion(), c.keyVersion);
        EXPECT_EQ(parsed.header().signer(), c.signer);
    }
}

TEST_F(KeyWrap, RoundTripsEveryWrapping) {
    const Json metadata = {{"name", "Mail"}, {"username", "ann"}, {"url", "https://mail.example"}};
    const Json payload = {{"password", "s3cret"}, {"history", Json::array()}};
    // Uses an id and version different from the fixture's item key, so values fixed to item-42 or
    // version 2 would be noticed.
    SymmetricKey item = SymmetricKey::generate("i-17", 4);

    EXPECT_EQ(decryptItemMetadata(encryptItemMetadata(metadata, vaultKey, "i-17"), vaultKey, "i-17"), metadata);
    EXPECT_EQ(decryptItemPayload(encryptItemPayload(payload, item), item), payload);
    // Key order is kept as written.
    EXPECT_EQ(decryptItemMetadata(encryptItemMetadata(metadata, vaultKey, "i-17"), vaultKey, "i-17").dump(),
              metadata.dump());
    // Opened one after another into one buffer, each item's text follows the one before.
    const Json second = {{"name", "Bank"}};
    // The same buffer goes through both calls and is never cleared between them. The two ids have
    // 4 and 29 characters, so the calls also cover contexts of different length.
    Bytes texts;
    openItemMetadataAppend(encryptItemMetadata(metadata, vaultKey, "i-17"), vaultKey, "i-17", texts);
    openItemMetadataAppend(encryptItemMetadata(second, vaultKey, "i-18-longer-than-a-short-text"), vaultKey,
                           "i-18-longer-than-a-short-text", texts);
    EXPECT_EQ(std::string(texts.begin(), texts.end()), metadata.dump() + second.dump());

    const SymmetricKey unwrapped = unwrapItemKey(wrapItemKey(item, vaultKey), vaultKey, "i-17", 4);
    EXPECT_TRUE(equalBytes(unwrapped.bytes(), item.bytes()));

    // The grant is sealed for the recipient and opened with the same pair. The signer is passed
    // both times, first to sign and then as the identity that is expected.
    const std::string grant = sealItemKeyFor(item, recipient, signer, "u7");
    EXPECT_TRUE(equalBytes(openSealedItemKey(grant, recipient, "i-17", 4, "u7", signer).bytes(), item.bytes()));

    const std::string member = wrapVaultKeyForMember(vaultKey, recipient, signer, "u7");
    EXPECT_TRUE(equalBytes(unwrapVaultKey(member, recipient, "u7", "vault-1", signer, 3).bytes(), vaultKey.bytes()));

    // Targets of any JSON kind come back unchanged.
    for (const Json& value : {Json::parse(R"({"match_type":"host","value":"mail.example"})"), Json("mail.example"),
                              Json(42), Json::array({1, "two"}), Json(nullptr)}) {
        EXPECT_EQ(
            decryptItemTarget(encryptItemTarget(value, vaultKey, "i-17", "Target_01"), vaultKey, "i-17", "Target_01"),
            value);
    }
}

TEST_F(KeyWrap, RewrapMovesAnItemToTheRotatedVaultKey) {
    const Json metadata = {{"name", "Router"}};
    SymmetricKey item = SymmetricKey::generate("i-9", 5);
    const std::string payload = encryptItemPayload({{"password", "p"}}, item);
    const std::string sealedMetadata = encryptItemMetadata(metadata, vaultKey, "i-9");
    const std::string wrapped = wrapItemKey(item, vaultKey);
    // The id stays vault-1 and only the version rises from 3 to 4, as in a rotation. The old key
    // is therefore refused on its version, before its different bytes could matter.
    const SymmetricKey rotated = SymmetricKey::generate("vault-1", 4);

    // Takes the old key, the item id and the item key version, then the new key between the two
    // old envelopes. Metadata and wrapped key both come back sealed under the new key, while the
    // payload is not passed in because it depends only on the item key.
    const RewrapResult result = rewrapItem(vaultKey, "i-9", 5, sealedMetadata, rotated, wrapped);
    EXPECT_EQ(decryptItemMetadata(result.metadata, rotated, "i-9"), metadata);
    const SymmetricKey again = unwrapItemKey(result.wrappedItemKey, rotated, "i-9", 5);
    EXPECT_TRUE(equalBytes(again.bytes(), item.bytes()));
    // The item key is unchanged, so the payload still opens.
    EXPECT_EQ(decryptItemPayload(payload, again)["password"], "p");
    // The old vault key opens neither new envelope.
    EXPECT_EQ(failureOf([&] { decryptItemMetadata(result.metadata, vaultKey, "i-9"); }), kOtherVersion);
    // A wrapped key of another item version is refused as a whole.
    EXPECT_EQ(failureOf([&] { rewrapItem(vaultKey, "i-9", 6, sealedMetadata, rotated, wrapped); }),
              kKeyWrapDecryptionFailed);
}

// Each case changes one thing against an envelope that would otherwise open, so the expected
// failure points to a single check. Where the wrong value is in the header the answer is a context
// mismatch, and where it is only in the bound context the answer is a failed decryption or
// signature.
TEST_F(KeyWrap, RefusesAnotherItemKeyOrVersion) {
    // Sealed at vault key version 2 although the fixture key is version 3, with the same bytes.
    // The opening at version 3 is therefore refused because of the version number, since the bytes
    // would decrypt.
    const std::string metadata = encryptItemMetadata({{"name", "A"}}, keyLike(vaultKey, "vault-1", 2), "item-a");
    const std::string payload = encryptItemPayload({{"password", "p"}}, itemKey);
    const std::string wrapped = wrapItemKey(itemKey, vaultKey);
    const std::string grant = sealItemKeyFor(itemKey, recipient, signer, "u7");
    const std::string member = wrapVaultKeyForMember(vaultKey, recipient, signer, "u7");
    const SymmetricKey vaultV2 = keyLike(vaultKey, "vault-1", 2);

    struct Case {
        const char* name;
        // The lambdas hold references to the envelopes and keys above and run only in the loop
        // below, so those locals must outlive the table.
        std::function<void()> open;
        Failure failure;
    };
    const Case cases[] = {
        {"metadata of item A as item B", [&] { decryptItemMetadata(metadata, vaultV2, "item-b"); },
         kKeyWrapDecryptionFailed},
        {"metadata of item A as item B, opened into a buffer right after item A",
         [&] {
             // The first call matches the envelope and the second differs only in the item id. If
             // context from the first opening were reused for the second, item-b would wrongly be
             // accepted.
             Bytes texts;
             openItemMetadataAppend(metadata, vaultV2, "item-a", texts);
             openItemMetadataAppend(metadata, vaultV2, "item-b", texts);
         },
         kKeyWrapDecryptionFailed},
        {"metadata at vault key version 3",
         [&] { decryptItemMetadata(metadata, keyLike(vaultKey, "vault-1", 3), "item-a"); }, kOtherVersion},
        {"metadata under another vault's key",
         [&] { decryptItemMetadata(metadata, keyLike(vaultKey, "vault-2", 2), "item-a"); }, kOtherKey},
        {"metadata as a payload", [&] { decryptItemPayload(metadata, vaultV2); }, kOtherPurpose},
        {"payload at item key version 3", [&] { decryptItemPayload(payload, keyLike(itemKey, "item-42", 3)); },
         kOtherVersion},
        {"payload with another item's key", [&] { decryptItemPayload(payload, keyLike(itemKey, "item-43", 2)); },
         kOtherKey},
        {"item key of another item", [&] { unwrapItemKey(wrapped, vaultKey, "item-43", 2); }, kKeyWrapDecryptionFailed},
        {"item key at another item key version", [&] { unwrapItemKey(wrapped, vaultKey, "item-42", 3); },
         kKeyWrapDecryptionFailed},
        {"item key at another vault key version", [&] { unwrapItemKey(wrapped, vaultV2, "item-42", 2); },
         kOtherVersion},
        {"grant at another item key version", [&] { openSealedItemKey(grant, recipient, "item-42", 3, "u7", signer); },
         kOtherVersion},
        {"grant of another item", [&] { openSealedItemKey(grant, recipient, "item-43", 2, "u7", signer); },
         kSignatureFails},
        {"grant for another user", [&] { openSealedItemKey(grant, recipient, "item-42", 2, "u8", signer); },
         kSignatureFails},
        {"grant checked against another signer",
         [&] { openSealedItemKey(grant, recipient, "item-42", 2, "u7", stranger); }, kNotSignedByExpected},
        {"vault key at another version", [&] { unwrapVaultKey(member, recipient, "u7", "vault-1", signer, 4); },
         kOtherVersion},
        {"vault key of another vault", [&] { unwrapVaultKey(member, recipient, "u7", "vault-2", signer, 3); },
         kSignatureFails},
        {"vault key checked against another signer",
         [&] { unwrapVaultKey(member, recipient, "u7", "vault-1", stranger, 3); }, kNotSignedByExpected},
        {"grant opened as a vault key", [&] { unwrapVaultKey(grant, recipient, "u7", "vault-1", signer, 2); },
         kOtherPurpose},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The failing call happens inside failureOf, so one case that goes wrong does not stop the
        // remaining ones.
        EXPECT_EQ(failureOf(c.open), c.failure);
    }
}

// The shape check must run before decryption. The envelope opened below is valid for another id,
// so without that check a bad id would be reported as a failed decryption instead.
TEST_F(KeyWrap, TargetIdsOfTheWrongShapeAreRefusedOnSealAndOnOpen) {
    const std::string sealed = encryptItemTarget("example.com", vaultKey, "item-42", "abcdefgh");
    // 64 characters is the upper limit and must still work, while 65 is refused below. The id
    // abcdefgh covers the lower limit of 8.
    const std::string longest(64, 'z');
    EXPECT_EQ(decryptItemTarget(encryptItemTarget("x", vaultKey, "item-42", longest), vaultKey, "item-42", longest),
              "x");
    // The first two are one character too short and one too long. The others, apart from the empty
    // one, have an acceptable length and fail on a single character. Plus, slash and equals belong
    // to standard base64 but not to the URL-safe set allowed here.
    for (const std::string& bad : {std::string("abcdefg"), std::string(65, 'z'), std::string("abcd+efgh"),
                                   std::string("abcd/efgh"), std::string("abcd efgh"), std::string("abcdefgh="),
                                   std::string("abcd.efgh"), std::string(""), std::string("abcdéfgh")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(failureOf([&] { encryptItemTarget("example.com", vaultKey, "item-42", bad); }), kTargetId);
        EXPECT_EQ(failureOf([&] { decryptItemTarget(sealed, vaultKey, "item-42", bad); }), kTargetId);
    }
    // The target, the item and the vault key version are all bound.
    EXPECT_EQ(failureOf([&] { decryptItemTarget(sealed, vaultKey, "item-42", "abcdefgi"); }), kKeyWrapDecryptionFailed);
    // The target id is right this time and only the item differs, which shows that a target cannot
    // be moved to another item. The next check keeps both and changes only the vault key version,
    // so the header check answers instead.
    EXPECT_EQ(failureOf([&] { decryptItemTarget(sealed, vaultKey, "item-43", "abcdefgh"); }), kKeyWrapDecryptionFailed);
    EXPECT_EQ(failureOf([&] { decryptItemTarget(sealed, keyLike(vaultKey, "vault-1", 4), "item-42", "abcdefgh"); }),
              kOtherVersion);
}

TEST_F(KeyWrap, DecryptedDocumentsMustBeJsonObjects) {
    struct Case {
        const char* name;
        std::string plaintext;
        // Also expected for the payload, since both kinds of document must be objects and report
        // the same failures.
        Failure metadataFailure;
    };
    // The first two are valid JSON of the wrong kind. The third is cut off after the colon, and
    // the empty text is not JSON either. The last holds the bytes C0 80, an overlong form that
    // UTF-8 forbids, and is reported as an encoding error rather than as bad JSON.
    const Case cases[] = {
        {"array", "[1,2]", {"malformed", "Decrypted data is not an object"}},
        {"text", "\"name\"", {"malformed", "Decrypted data is not an object"}},
        {"not JSON", "{\"name\":", {"malformed", "Decrypted data is not JSON"}},
        {"empty", "", {"malformed", "Decrypted data is not JSON"}},
        {"invalid UTF-8", "{\"name\":\"\xC0\x80\"}", {"malformed", "Invalid UTF-8"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plaintext(c.plaintext.begin(), c.plaintext.end());
        // encryptItemMetadata takes a Json value and cannot be handed broken text, so the
        // plaintext is sealed one layer lower. Context, key id, purpose and version must match
        // what the opener rebuilds, or the test would see a failed decryption and never reach the
        // content check.
        const std::string metadata = aeadSeal({{"item", "item-42"}}, vaultKey.bytes(), "vault-1", plaintext,
                                              purposes::itemMetadata, {.keyVersion = 3});
        EXPECT_EQ(failureOf([&] { decryptItemMetadata(metadata, vaultKey, "item-42"); }), c.metadataFailure);
        // The same plaintext under the item key, whose id item-42 and version 2 replace the vault
        // key's in the header.
        const std::string payload = aeadSeal({{"item", "item-42"}}, itemKey.bytes(), "item-42", plaintext,
                                             purposes::itemPayload, {.keyVersion = 2});
        EXPECT_EQ(failureOf([&] { decryptItemPayload(payload, itemKey); }), c.metadataFailure);
    }
    // Targets take any JSON value, but still only JSON.
    const std::string notJson =
        aeadSeal({{"item", "item-42"}, {"kv", 3}, {"target", "abcdefgh"}, {"vault", "vault-1"}}, vaultKey.bytes(),
                 "vault-1", Bytes{'x'}, purposes::itemTarget, {.keyVersion = 3});
    EXPECT_EQ(failureOf([&] { decryptItemTarget(notJson, vaultKey, "item-42", "abcdefgh"); }),
              (Failure{"malformed", "Decrypted data is not JSON"}));
}

TEST_F(KeyWrap, UnwrappedKeysOfTheWrongLengthAreRefused) {
    // Covers an empty key, one byte either side of the required 32, and twice that length. A
    // longer key must be refused, not cut down to 32 bytes.
    for (std::size_t size : {0u, 31u, 33u, 64u}) {
        SCOPED_TRACE(size);
        const Bytes plaintext = sequence(1, size);
        // The envelope itself is authentic and its context matches, so decryption succeeds and
        // only the length check can refuse it. The item key version 2 goes into the context as
        // ikv, while the header has the vault key's 3.
        const std::string wrapped = aeadSeal({{"item", "item-42"}, {"ikv", 2}}, vaultKey.bytes(), "vault-1", plaintext,
                                             purposes::itemKey, {.keyVersion = 3});
        EXPECT_EQ(failureOf([&] { unwrapItemKey(wrapped, vaultKey, "item-42", 2); }),
                  (Failure{"malformed", "Key must be 32 bytes"}));
        // The grant adds the user to the context and a signature. Its header version is 2, the
        // item key's, because no vault key takes part.
        const std::string grant = boxSeal({{"item", "item-42"}, {"ikv", 2}, {"user", "u7"}}, plaintext,
                                          purposes::itemKeyGrant, recipient, {.keyVersion = 2, .signer = signer});
        EXPECT_EQ(failureOf([&] { openSealedItemKey(grant, recipient, "item-42", 2, "u7", signer); }),
                  (Failure{"malformed", "Key must be 32 bytes"}));
    }
}

// Envelopes are made first with live keys, so a wiped key is the only reason the matching calls
// can fail. Some calls have a second wrong argument on purpose, which shows that the wiped check
// comes first.
TEST_F(KeyWrap, WipedKeysAreRefusedBeforeAnythingIsSealedOrOpened) {
    const std::string metadata = encryptItemMetadata({{"name", "A"}}, vaultKey, "item-42");
    const std::string wrapped = wrapItemKey(itemKey, vaultKey);
    const std::string target = encryptItemTarget("x", vaultKey, "item-42", "abcdefgh");
    const std::string payload = encryptItemPayload({{"password", "p"}}, itemKey);
    // A wrapped key of another item: were it decrypted, it would fail to open.
    const std::string foreign = wrapItemKey(itemKey, keyLike(vaultKey, "vault-1", 3));

    // Wiping works on copies, since vaultKey and itemKey are still needed live as the other
    // argument in several calls below.
    SymmetricKey wipedVault = keyLike(vaultKey, "vault-1", 3);
    wipedVault.wipeKey();
    SymmetricKey wipedItem = keyLike(itemKey, "item-42", 2);
    wipedItem.wipeKey();

    // Where a call takes two symmetric keys, each is tried wiped in turn: the carried and the
    // wrapping key in wrapItemKey, the old and the new vault key in rewrapItem. The target id
    // "short" has only 5 characters and would be refused for its shape, yet the wiped key must be
    // reported.
    const std::function<void()> actions[] = {
        [&] {
            encryptItemMetadata({{"name", "A"}}, wipedVault, "item-42");
        },
        [&] { decryptItemMetadata(metadata, wipedVault, "item-42"); },
        [&] {
            Bytes texts;
            openItemMetadataAppend(metadata, wipedVault, "item-42", texts);
        },
        [&] {
            encryptItemPayload({{"password", "p"}}, wipedItem);
        },
        [&] { decryptItemPayload(payload, wipedItem); },
        [&] { wrapItemKey(itemKey, wipedVault); },
        [&] { wrapItemKey(wipedItem, vaultKey); },
        [&] { unwrapItemKey(wrapped, wipedVault, "item-42", 2); },
        [&] { unwrapItemKey(foreign, wipedVault, "item-99", 7); },
        [&] { sealItemKeyFor(wipedItem, recipient, signer, "u7"); },
        [&] { wrapVaultKeyForMember(wipedVault, recipient, signer, "u7"); },
        [&] { wrapVaultKeyForRecovery(wipedVault, recipient, "o5", signer); },
        [&] { encryptItemTarget("x", wipedVault, "item-42", "short"); },
        [&] { decryptItemTarget(target, wipedVault, "item-42", "abcdefgh"); },
        [&] { rewrapItem(wipedVault, "item-42", 2, metadata, vaultKey, wrapped); },
        [&] { rewrapItem(vaultKey, "item-42", 2, metadata, wipedVault, wrapped); },
    };
    // The actions have no names, so the index in the message is what identifies a failing entry,
    // counted from 0 in the order above.
    for (std::size_t i = 0; i < std::size(actions); ++i)
        EXPECT_EQ(failureOf(actions[i]), kKeyWrapWiped) << "action " << i;
}

} // namespace
