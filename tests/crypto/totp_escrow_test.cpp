/*
 * Checks how an organization vouches for the key that TOTP seeds are escrowed to.
 * signEscrowKeyStatement signs the key id and public key with the identity's private key.
 * verifyEscrowKey turns them into an EscrowKey only if the statement matches the organization, key
 * id, key and identity version asked for. sealSeedForEscrow needs such an EscrowKey, and the
 * matching private key opens what it seals. The fixture makes random keys for each test but fixes
 * the time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/clock.h"
#include "crypto/envelope.h"
#include "crypto/statements.h"
#include "crypto/totp_escrow.h"
#include "support/crypto_test_support.h"

using namespace zelvon;

namespace {

using test::Failure;
using test::failureOf;

const Failure kMismatch{"key_mismatch", "The escrow key does not match the organisation statement"};

// An organization identity and its escrow key pair, with the statement issued at a fixed time.
struct TotpEscrow : ::testing::Test {
    // Members are initialised in the order they stand here: identity needs seed, and keyId and
    // keyText need escrowPair. The fixed time is the iat that a signed statement must carry.
    ManualClock clock{TimePoint(std::chrono::seconds(1'750'000'000))};
    Bytes seed = randomBytes(32);
    OrgIdentity identity = OrgIdentity::fromSeed("org-1", 1, seed);
    BoxKeyPair escrowPair = BoxKeyPair::fromPrivate(randomBytes(32));
    std::string keyId = escrowPair.id();
    std::string keyText = escrowPair.encoded();

    void SetUp() override { Clock::setDefault(&clock); }
    void TearDown() override {
        Clock::setDefault(nullptr);
        wipe(seed);
    }
    // Imports only the public key, as a verifier holds it. The version can differ from the one the
    // identity was made with.
    OrgIdentity publicIdentity(int version = 1) const {
        return OrgIdentity::import(identity.id(), "org-1", Json(identity.encoded()), version);
    }
};

TEST_F(TotpEscrow, AVouchedKeyVerifiesAgainstTheTrustedIdentity) {
    const std::string statement = signEscrowKeyStatement(identity, keyId, keyText);
    const ParsedStatement parsed = parseStatement(statement, std::string_view("totp-escrow-key"));
    EXPECT_EQ(parsed.string("org"), "org-1");
    EXPECT_EQ(parsed.string("kid"), keyId);
    EXPECT_EQ(parsed.string("pk"), keyText);
    EXPECT_EQ(parsed.integer("iv"), 1);
    EXPECT_EQ(parsed.integer("iat"), 1'750'000'000);
    EXPECT_EQ(parsed.signerId(), identity.id());

    // The key id and key text are passed besides the statement, because verification compares the
    // two sides.
    const EscrowKey key = verifyEscrowKey(publicIdentity(), keyId, "org-1", keyText, statement);
    EXPECT_EQ(key.keyId, keyId);
    EXPECT_EQ(key.publicKey.id(), keyId);
    EXPECT_EQ(key.publicKey.bytes(), escrowPair.bytes());
}

TEST_F(TotpEscrow, RefusesMissingForeignAndMismatchedStatements) {
    const std::string statement = signEscrowKeyStatement(identity, keyId, keyText);
    const Failure untrusted{"untrusted",
                            "The escrow key has no organisation statement yet; an owner or admin must vouch for it"};
    // An absent statement and an empty one get the same answer, which is kept apart from that for
    // a statement contradicting the key.
    EXPECT_EQ(failureOf([&] { verifyEscrowKey(publicIdentity(), keyId, "org-1", keyText, std::nullopt); }), untrusted);
    EXPECT_EQ(failureOf([&] { verifyEscrowKey(publicIdentity(), keyId, "org-1", keyText, std::string()); }), untrusted);

    // The next three calls each change one argument against a valid statement: the organization,
    // the key id, then the key.
    const BoxKeyPair other = BoxKeyPair::fromPrivate(randomBytes(32));
    EXPECT_EQ(failureOf([&] { verifyEscrowKey(publicIdentity(), keyId, "org-2", keyText, statement); }), kMismatch);
    EXPECT_EQ(failureOf([&] { verifyEscrowKey(publicIdentity(), other.id(), "org-1", keyText, statement); }),
              kMismatch);
    EXPECT_EQ(failureOf([&] { verifyEscrowKey(publicIdentity(), keyId, "org-1", other.encoded(), statement); }),
              kMismatch);
    // The same identity key at another version: the statement names version 1.
    EXPECT_EQ(failureOf([&] { verifyEscrowKey(publicIdentity(2), keyId, "org-1", keyText, statement); }), kMismatch);
    // Signed by identity version 1, checked against the rotated identity version 2.
    const OrgIdentity rotated = OrgIdentity::generate("org-1", 2);
    EXPECT_EQ(failureOf([&] { verifyEscrowKey(rotated, keyId, "org-1", keyText, statement); }),
              (Failure{"signature_invalid", "Statement is not signed by the expected key"}));

    // A statement whose key id is not the fingerprint of its key, though correctly signed.
    Json body = Json::object();
    body["org"] = "org-1";
    // The id is that of another key while pk stays keyText. signStatement is called directly below
    // because signEscrowKeyStatement refuses such a pair.
    body["kid"] = other.id();
    body["pk"] = keyText;
    body["iv"] = 1;
    body["iat"] = 1;
    const std::string forged = signStatement("totp-escrow-key", body, *identity.keyPair());
    // The arguments agree with the statement and the signature is good, so only comparing the id
    // with the key's fingerprint can refuse it.
    EXPECT_EQ(failureOf([&] { verifyEscrowKey(publicIdentity(), other.id(), "org-1", keyText, forged); }), kMismatch);
    // A statement of another type, or tampered with.
    EXPECT_EQ(failureOf([&] { verifyEscrowKey(publicIdentity(), keyId, "org-1", keyText, std::string("x")); }).first,
              "unsupported");
    std::string tampered = statement;
    // The last but one character carries six full bits of the signature, so the text still decodes
    // and the signature check must refuse it. The last character has four spare bits and could
    // fail as non-canonical base64url instead. B is used where the character is already A, so that
    // the text does change.
    tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
    EXPECT_EQ(failureOf([&] { verifyEscrowKey(publicIdentity(), keyId, "org-1", keyText, tampered); }).first,
              "signature_invalid");
}

TEST_F(TotpEscrow, SigningNeedsThePrivateKeyAndAMatchingKeyId) {
    EXPECT_EQ(failureOf([&] { signEscrowKeyStatement(publicIdentity(), keyId, keyText); }),
              (Failure{"invalid_argument", "The identity private key is needed"}));
    const Failure notFingerprint{"key_mismatch", "The escrow key id is not the fingerprint of its public key"};
    EXPECT_EQ(failureOf([&] { signEscrowKeyStatement(identity, "AAAAAAAAAAAAAAAAAAAAAA", keyText); }), notFingerprint);
    // 31 bytes with their true fingerprint: the id is right, and the key is refused all the same.
    const Bytes shortKey = randomBytes(31);
    EXPECT_EQ(failureOf([&] { signEscrowKeyStatement(identity, fingerprint(shortKey), toBase64Url(shortKey)); }),
              notFingerprint);
    // The padding sign makes the key text unreadable, which is reported as malformed and not as a
    // mismatch.
    EXPECT_EQ(failureOf([&] { signEscrowKeyStatement(identity, keyId, keyText + "="); }),
              (Failure{"malformed", "Invalid base64url string"}));
}

TEST_F(TotpEscrow, SealsTheSeedRecordToTheEscrowKey) {
    OtpauthLink link;
    link.secret =
        Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
    link.algorithm = TotpAlgorithm::sha256;
    link.digits = 8;
    link.period = 60;
    const EscrowKey key =
        verifyEscrowKey(publicIdentity(), keyId, "org-1", keyText, signEscrowKeyStatement(identity, keyId, keyText));
    const std::string sealed = sealSeedForEscrow(link, key, "i100", "org-1");
    const ParsedEnvelope parsed = parseEnvelope(sealed);
    EXPECT_EQ(parsed.header().alg(), "x25519-seal");
    EXPECT_EQ(parsed.header().purpose(), "totp-escrow");
    EXPECT_EQ(parsed.header().keyId(), keyId);
    EXPECT_FALSE(parsed.header().keyVersion());
    EXPECT_FALSE(parsed.signature());

    // Opening must name the same item, organization and key id as sealing did.
    const EnvelopeContext context{{"item", "i100"}, {"org", "org-1"}, {"tek", keyId}};
    Bytes plain = boxOpen(parsed, context, escrowPair, purposes::totpEscrow);
    // The secret is written as unpadded base64url, so its 20 bytes take 27 characters.
    EXPECT_EQ(utf8String(plain),
              R"({"v":1,"secret":"MTIzNDU2Nzg5MDEyMzQ1Njc4OTA","algorithm":"SHA256","digits":8,"period":60})");
    wipe(plain);
    // Bound to its item and organization.
    const EnvelopeContext otherItem{{"item", "i101"}, {"org", "org-1"}, {"tek", keyId}};
    EXPECT_EQ(failureOf([&] { boxOpen(parsed, otherItem, escrowPair, purposes::totpEscrow); }).second,
              "Decryption failed");

    link.period = 0;
    EXPECT_EQ(failureOf([&] { sealSeedForEscrow(link, key, "i100", "org-1"); }).second,
              "period must be 10 to 300 seconds");
    // The period is still 0, so the link now has two faults; the secret's length is reported
    // first.
    link.secret.resize(9);
    EXPECT_EQ(failureOf([&] { sealSeedForEscrow(link, key, "i100", "org-1"); }).second,
              "The TOTP secret must be 10 to 128 bytes");
}

} // namespace
