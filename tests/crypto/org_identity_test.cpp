/*
 * Tests the signed statements that tie accounts, members and rosters to an organization identity,
 * along with wrapped identity keys, invite proofs and fingerprints. Builders are compared with
 * fixed texts, which works because the fixture fixes the keys and the clock. Verifiers then get
 * good, foreign and malformed input, where malformed bodies are signed directly with the right key
 * so that the field checks are reached. The data forms a chain: certificates go into a roster, a
 * roster's hash goes into the next roster, and a rotation leads from one identity version to the
 * next. Refusals are compared by code and message, which in places also fixes the order of checks.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "crypto/envelope.h"
#include "crypto/org_identity.h"
#include "support/crypto_test_support.h"

using namespace zelvon;

namespace {

using test::Failure;
using test::failureOf;
// Lets an accepted input stand in the same table as refused ones.
const Failure kIdentityAccepted = test::noFailure;

// Gives count consecutive byte values, so counting(64, 32) is 0x40 to 0x5f. The cast keeps the low
// 8 bits, so values past 255 start again at 0, and a count of zero or less gives an empty result.
Bytes counting(int from, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<std::uint8_t>(from + i));
    return out;
}

// Fixed account keys: X25519 private key 00..1f, Ed25519 seed 20..3f; identity seed 40..5f.
KeySet identityFixedKeys() {
    // The leading 1 is the key set format byte; with the 64 counted bytes this makes the 65 that
    // deserialize requires.
    Bytes serialized = concatBytes({Bytes{1}, counting(0, 64)});
    return KeySet::deserialize(serialized);
}

// The encryption key comes first and the signing key second. Both places take a plain public key,
// so a swapped pair still compiles; the fingerprint test shows that it gives a different number.
AccountPublicKeys identityPublicKeys(const KeySet& keys) {
    return AccountPublicKeys{keys.box, keys.sign};
}

// Vectors computed independently (Python hashlib and PyNaCl) for identityFixedKeys(), user "u1", organization "o1",
// the identity of seed 40..5f and issue time 1800000000.
const std::string kAccountKeys =
    "znt1.account-keys."
    "eyJha3YiOjEsImJ5IjoiNVo2ZHdpMkJWdER5M0tzdXFSSmN6dyIsImVrIjoiTlhfUlgtSzJvMG5JZlVyT2p6RHo4ZyIsImVwayI6ImowREZyYmFQ"
    "SldKSzViSVU2blo2YnNsTmdwMDllMTRhMGJwdlBpRTRLRjgiLCJpYXQiOjE4MDAwMDAwMDAsInNrIjoiNVo2ZHdpMkJWdER5M0tzdXFSSmN6dyIs"
    "InNwayI6IktheTY0VUc4eXZDeUxocVUwMDBMeHpZZVVtMExfaExJbDVTOGt5S1diZGMiLCJ0IjoiYWNjb3VudC1rZXlzIiwidXNlciI6InUxIn0."
    "jNY_Pib7CZ82ioGUWUZnx8E3yrTB2ODTDI4zkhG3M03sCgQ2s4U-36yWvdOqRuBLEJQF5v1Sa25jOHUAsxlkDA";
// The owner certificate with serial 1 for the fixed account. Adjacent literals join into one
// string, so the line breaks mean nothing; the dots separate the leading tag, the statement type,
// the body and the signature.
const std::string kOwnerCertificate =
    "znt1.member-cert."
    "eyJha3YiOjEsImJ5IjoiRHBOT0FoZ19sLUROZzYwUTFzUy1XZyIsImVrIjoiTlhfUlgtSzJvMG5JZlVyT2p6RHo4ZyIsImVwayI6ImowREZyYmFQ"
    "SldKSzViSVU2blo2YnNsTmdwMDllMTRhMGJwdlBpRTRLRjgiLCJpYXQiOjE4MDAwMDAwMDAsIml2IjoxLCJvcmciOiJvMSIsInJvbGUiOiJvd25l"
    "ciIsInNlcmlhbCI6MSwic2siOiI1WjZkd2kyQlZ0RHkzS3N1cVJKY3p3Iiwic3BrIjoiS2F5NjRVRzh5dkN5TGhxVTAwMEx4elllVW0wTF9oTEls"
    "NVM4a3lLV2JkYyIsInQiOiJtZW1iZXItY2VydCIsInVzZXIiOiJ1MSJ9."
    "SUKJq4TuNfByXokz2DOHzYeO4BSa6bG_3z15NVpfSr5cOtgbIHE6eovqimGgSMh84Z2Jm_HA-v2sIvEXrEIjAw";
// Version 1 with the owner certificate as its single entry. The entry stores the hash of that
// certificate, so a change to kOwnerCertificate changes this text too.
const std::string kRoster =
    "znt1.roster."
    "eyJieSI6IkRwTk9BaGdfbC1ETmc2MFExc1MtV2ciLCJpYXQiOjE4MDAwMDAwMDAsIml2IjoxLCJtZW1iZXJzIjpbeyJoIjoiQ21lWjFfNTJtc1ZN"
    "aTBiUWk3bVEtTzcwSkh5MnhZeC1lYW5LeXMxRjRabyIsInMiOjEsInUiOiJ1MSJ9XSwib3JnIjoibzEiLCJwcmV2IjoiIiwicmsiOiIiLCJ0Ijoi"
    "cm9zdGVyIiwidiI6MX0."
    "TmW6uAYX8vAa2bUZtFbkiOncWroSdTl6fuL8wTdJlzraCXUKvbzy74wvCIe6cfkhXmKdVf_hJRgKfdF0Zx_aAQ";

// googletest builds a new fixture object for each test, so a clock advanced or a key wiped in one
// test does not carry over to the next.
class OrgIdentityTest : public ::testing::Test {
protected:
    // The default clock is a pointer to a member of this fixture, so TearDown has to withdraw it
    // before the member is destroyed.
    void SetUp() override { Clock::setDefault(&clock); }
    void TearDown() override { Clock::setDefault(nullptr); }

    // A member-cert of the fixed identity with any body, for bodies the issuer would never write.
    std::string forgedCertificate(const Json& changes) {
        Json body{{"org", "o1"},
                  {"user", "u1"},
                  {"role", "member"},
                  {"ek", keys.box.id()},
                  {"epk", keys.box.encoded()},
                  {"sk", keys.sign.id()},
                  {"spk", keys.sign.encoded()},
                  {"akv", 1},
                  {"serial", 1},
                  {"iv", 1},
                  {"iat", 1}};
        // Replaces the named fields and leaves the others valid: {"serial", 0} gives a certificate
        // whose only fault is its serial.
        body.update(changes);
        // signStatement is given the type and the key pair, so the body needs no type or signer
        // field. The dereference relies on the identity being made from a seed and therefore
        // having its private half.
        return signStatement("member-cert", body, *identity.keyPair());
    }

    // The counterpart of forgedCertificate for rosters. A "members" entry in changes replaces the
    // whole list, as the merge works on top-level fields. The entry hash "x" is not a real hash,
    // which is enough here because verifyRoster does not see the certificates themselves.
    std::string forgedRoster(const Json& changes) {
        Json body{{"org", "o1"}, {"v", 1},   {"iv", 1},
                  {"prev", ""},  {"rk", ""}, {"members", Json::array({Json{{"u", "u1"}, {"s", 1}, {"h", "x"}}})},
                  {"iat", 1}};
        body.update(changes);
        return signStatement("roster", body, *identity.keyPair());
    }

    // Stands at 1800000000 seconds, the issue time in the fixed vectors, until a test advances it.
    ManualClock clock;
    KeySet keys = identityFixedKeys();
    // 64 is 0x40, so the seed is the 40..5f behind the fixed vectors.
    OrgIdentity identity = OrgIdentity::fromSeed("o1", 1, counting(64, 32));
};

// Whole texts can be compared because Ed25519 signatures are deterministic: the same key, body and
// time give the same bytes. A change in field names, field order or encoding therefore fails here,
// even if builders and verifiers still agree with one another.
TEST_F(OrgIdentityTest, BuildersWriteTheFixedVectors) {
    EXPECT_EQ(createAccountKeyStatement(keys, "u1"), kAccountKeys);
    const std::string certificate = issueMemberCertificate(identity, identityPublicKeys(keys), "owner", 1, "u1");
    EXPECT_EQ(certificate, kOwnerCertificate);
    const std::string roster = createRoster(identity, {certificate}, 1);
    EXPECT_EQ(roster, kRoster);
    // This hash is what a following roster stores as "prev", so a change in how it is computed
    // breaks the link to rosters already issued.
    EXPECT_EQ(statementHash(roster), "BhE_HR6m5ftZCtzgfCh5RNXIqPhe7K1W3X29W8qTI3s");
}

TEST_F(OrgIdentityTest, AccountKeyStatementsProveTheSigningKey) {
    const AccountPublicKeys announced = verifyAccountKeyStatement(kAccountKeys, "u1");
    EXPECT_EQ(announced.encryption.bytes(), keys.box.bytes());
    EXPECT_EQ(announced.signing.bytes(), keys.sign.bytes());

    // The user is compared before the signature is looked at.
    std::string broken = kAccountKeys;
    // The last character of a 64-byte signature carries only 2 data bits, and its other 4 bits
    // must be zero. A is 000000 and Q is 010000, so either one still decodes, and the damage shows
    // up as a wrong signature instead of bad base64url. The fixed text ends in A, so it becomes Q.
    broken.back() = broken.back() == 'A' ? 'Q' : 'A';
    EXPECT_EQ(failureOf([&] { verifyAccountKeyStatement(broken, "u2"); }),
              Failure("context_mismatch", "Statement is for another user"));
    EXPECT_EQ(failureOf([&] { verifyAccountKeyStatement(broken, "u1"); }),
              Failure("signature_invalid", "Statement signature does not verify"));

    // Signed by another key than the one it announces.
    const KeySet other = KeySet::generate();
    const Json body{{"user", "u1"},
                    {"ek", keys.box.id()},
                    {"epk", keys.box.encoded()},
                    {"sk", keys.sign.id()},
                    {"spk", keys.sign.encoded()},
                    {"akv", 1},
                    {"iat", 1}};
    // The signature is genuine, but it belongs to other.sign and not to the key in "spk". That
    // gives a different message from the damaged signature above.
    EXPECT_EQ(failureOf([&] { verifyAccountKeyStatement(signStatement("account-keys", body, other.sign), "u1"); }),
              Failure("signature_invalid", "Statement is not signed by the expected key"));

    struct Case {
        const char* name;
        Json changes;
        Failure failure;
    };
    // Each row changes one field of a valid body, which is then signed with the announced key, so
    // the signature cannot be the cause of the refusal. "a.b" fails as text because a dot is not a
    // base64url character, while the 31-byte key decodes and fails on its length.
    const std::vector<Case> cases{
        {"ek of another key", Json{{"ek", other.box.id()}}, {"key_mismatch", "Key id does not match key"}},
        {"sk of another key", Json{{"sk", other.sign.id()}}, {"key_mismatch", "Key id does not match key"}},
        {"epk not base64url", Json{{"epk", "a.b"}}, {"malformed", "epk is not base64url"}},
        {"spk of 31 bytes", Json{{"spk", toBase64Url(Bytes(31, 1))}}, {"malformed", "spk must be 32 bytes"}},
        {"akv 0", Json{{"akv", 0}}, {"malformed", "Statement field \"akv\" must be an integer >= 1"}},
        {"numeric user", Json{{"user", 5}}, {"malformed", "Statement field \"user\" must be a string"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each row keeps the changes of one case out of the next.
        Json changed = body;
        changed.update(c.changes);
        EXPECT_EQ(
            failureOf([&] { verifyAccountKeyStatement(signStatement("account-keys", changed, keys.sign), "u1"); }),
            c.failure);
    }
}

TEST_F(OrgIdentityTest, DeviceProofIsSignedByTheAccountKey) {
    const ParsedStatement proof =
        verifyStatement(parseStatement(createDeviceProof(keys, "d7", "fp-1", "u1"), "device-proof"), keys.sign);
    EXPECT_EQ(proof.string("user"), "u1");
    EXPECT_EQ(proof.string("device"), "d7");
    EXPECT_EQ(proof.string("fp"), "fp-1");
    EXPECT_EQ(proof.integer("iat"), 1800000000);
}

TEST_F(OrgIdentityTest, MemberCertificatesAreBoundToOrganizationVersionAndUser) {
    // The final argument is the account key version, read back below as "akv"; 4 is the serial.
    const std::string text = issueMemberCertificate(identity, identityPublicKeys(keys), "admin", 4, "u1", 2);
    const MemberCertificate certificate = verifyMemberCertificate(text, identity, "u1");
    EXPECT_EQ(certificate.userId, "u1");
    EXPECT_EQ(certificate.role, "admin");
    EXPECT_EQ(certificate.serial, 4);
    EXPECT_EQ(certificate.hash, statementHash(text));
    EXPECT_EQ(certificate.token, text);
    EXPECT_EQ(certificate.signing.id(), keys.sign.id());
    EXPECT_EQ(certificate.encryption.id(), keys.box.id());
    EXPECT_EQ(parseStatement(text).integer("akv"), 2);

    // These two identities have the same seed as the issuer, so the certificate's signature fits
    // their key. The organization or the version is the only difference, and each must be refused
    // for that reason alone.
    const OrgIdentity sameKeyOtherOrg = OrgIdentity::fromSeed("o2", 1, counting(64, 32));
    const OrgIdentity sameKeyOtherVersion = OrgIdentity::fromSeed("o1", 2, counting(64, 32));
    // The reverse case: organization and version match and only the key differs, so the signer
    // check has to refuse it.
    const OrgIdentity otherKey = OrgIdentity::generate("o1");
    EXPECT_EQ(failureOf([&] { verifyMemberCertificate(text, sameKeyOtherOrg, "u1"); }),
              Failure("context_mismatch", "Certificate is for another organisation"));
    EXPECT_EQ(failureOf([&] { verifyMemberCertificate(text, sameKeyOtherVersion, "u1"); }),
              Failure("context_mismatch", "Certificate is for another identity key version"));
    EXPECT_EQ(failureOf([&] { verifyMemberCertificate(text, identity, "u2"); }),
              Failure("context_mismatch", "Certificate is for another user"));
    EXPECT_EQ(failureOf([&] { verifyMemberCertificate(text, otherKey, "u1"); }),
              Failure("signature_invalid", "Statement is not signed by the expected key"));
    // A well-formed statement of another type is refused for its type, so an account key statement
    // cannot stand in for a certificate.
    EXPECT_EQ(failureOf([&] { verifyMemberCertificate(kAccountKeys, identity, "u1"); }),
              Failure("context_mismatch", "Expected a member-cert statement"));

    // From here the bodies carry a valid signature of the identity, so the verifier must check the
    // fields even when the signer is the right one.
    EXPECT_EQ(failureOf([&] {
                  verifyMemberCertificate(forgedCertificate({{"role", "boss"}}), identity, "u1");
              }),
              Failure("malformed", "Unknown role"));
    EXPECT_EQ(failureOf([&] {
                  verifyMemberCertificate(forgedCertificate({{"serial", 0}}), identity, "u1");
              }),
              Failure("malformed", "Statement field \"serial\" must be an integer >= 1"));
    // "x" is not the id of the key in "epk"; the id is checked against the key bytes and not taken
    // from the statement.
    EXPECT_EQ(failureOf([&] {
                  verifyMemberCertificate(forgedCertificate({{"ek", "x"}}), identity, "u1");
              }),
              Failure("key_mismatch", "Key id does not match key"));

    // The same unknown role is invalid_argument when issuing and malformed when verifying: the
    // first is a caller's mistake, the second bad input.
    EXPECT_EQ(failureOf([&] { issueMemberCertificate(identity, identityPublicKeys(keys), "boss", 1, "u1"); }),
              Failure("invalid_argument", "Unknown role"));
    EXPECT_EQ(failureOf([&] { issueMemberCertificate(identity, identityPublicKeys(keys), "member", 0, "u1"); }),
              Failure("invalid_argument", "serial must be positive"));
    // An imported identity has only the public half, so it can verify certificates but not issue
    // them.
    const OrgIdentity publicOnly = OrgIdentity::import(identity.id(), "o1", Json(identity.encoded()), 1);
    EXPECT_EQ(failureOf([&] { issueMemberCertificate(publicOnly, identityPublicKeys(keys), "member", 1, "u1"); }),
              Failure("invalid_argument", "The identity private key is required"));
}

TEST_F(OrgIdentityTest, RostersAreWrittenSortedAndReadStrictly) {
    const KeySet a = KeySet::generate(), b = KeySet::generate(), c = KeySet::generate();
    const std::string certC = issueMemberCertificate(identity, identityPublicKeys(c), "member", 1, "c");
    const std::string certA = issueMemberCertificate(identity, identityPublicKeys(a), "owner", 1, "a");
    const std::string certB = issueMemberCertificate(identity, identityPublicKeys(b), "member", 1, "b");
    // The certificates go in as c, a, b, so the sorted order read back below has to come from
    // createRoster.
    const std::string text = createRoster(identity, {certC, certA, certB}, 1);
    const ParsedStatement body = parseStatement(text);
    // Stops the test before the indexing below if the list has another size.
    ASSERT_EQ(body.body["members"].size(), 3u);
    EXPECT_EQ(body.body["members"][0]["u"], "a");
    EXPECT_EQ(body.body["members"][1]["u"], "b");
    EXPECT_EQ(body.body["members"][2]["u"], "c");
    // A first roster writes empty strings for a missing predecessor and recovery key. The fields
    // stay present, and verifyRoster refuses values that are not strings.
    EXPECT_EQ(body.string("prev"), "");
    EXPECT_EQ(body.string("rk"), "");

    const Roster roster = verifyRoster(text, identity);
    EXPECT_EQ(roster.version, 1);
    EXPECT_FALSE(roster.recoveryKey);
    EXPECT_EQ(roster.hash, statementHash(text));
    EXPECT_EQ(roster.token, text);
    std::vector<std::string> users;
    for (const auto& [user, entry] : roster.members)
        users.push_back(user);
    EXPECT_EQ(users, (std::vector<std::string>{"a", "b", "c"}));
    // The entry keeps the hash of the exact certificate text, so a certificate can be matched to
    // the roster by more than its user and serial.
    EXPECT_EQ(roster.entry("b")->hash, statementHash(certB));
    EXPECT_EQ(roster.entry("b")->serial, 1);
    // An unknown user gives a null pointer, so callers have to test the result before they use it.
    EXPECT_EQ(roster.entry("d"), nullptr);

    // The next version names its predecessor and carries the recovery key.
    const PublicKey recovery(counting(7, 32));
    const Roster next = verifyRoster(createRoster(identity, {certA}, 2, text, recovery), identity);
    EXPECT_EQ(parseStatement(next.token).string("prev"), statementHash(text));
    ASSERT_TRUE(next.recoveryKey);
    EXPECT_EQ(next.recoveryKey->bytes(), recovery.bytes());

    const OrgIdentity otherOrg = OrgIdentity::generate("o2");
    // Signed by the identity of o2 for user x, who appears in no other certificate, so the
    // organization is the only reason to refuse it.
    const std::string foreign = issueMemberCertificate(otherOrg, identityPublicKeys(a), "member", 1, "x");
    // This and the next one are signed by the right identity but have a faulty body: serial 0
    // here, no "org" field there. createRoster has to read the certificates it is given and not
    // just hash them.
    const std::string serialZero = forgedCertificate({{"user", "z"}, {"serial", 0}});
    const std::string noOrg = signStatement("member-cert", Json{{"user", "q"}, {"serial", 1}}, *identity.keyPair());
    struct Case {
        const char* name;
        std::function<void()> create;
        Failure failure;
    };
    // The lambdas run only in the loop below, so the certificates they capture by reference must
    // outlive it. Caller mistakes are expected as invalid_argument, and certificates that cannot
    // be read as malformed or context_mismatch.
    const std::vector<Case> refusals{
        {"version 0", [&] { createRoster(identity, {certA}, 0); }, {"invalid_argument", "version must be positive"}},
        {"version 2 without previous",
         [&] { createRoster(identity, {certA}, 2); },
         {"invalid_argument", "previous roster is required after version 1"}},
        {"no certificates",
         [&] { createRoster(identity, {}, 1); },
         {"invalid_argument", "A roster lists at least one certificate"}},
        {"other organisation",
         [&] {
             // One foreign certificate refuses the whole roster; it is not left out while the rest
             // is kept.
             createRoster(identity, {certA, foreign}, 1);
         },
         {"invalid_argument", "Certificate is for another organisation"}},
        {"two for one user",
         [&] {
             // The two copies of certA are not next to each other, so a check of neighbours in the
             // given order would miss them.
             createRoster(identity, {certA, certB, certA}, 1);
         },
         {"invalid_argument", "Two certificates for user a"}},
        {"serial 0",
         [&] { createRoster(identity, {serialZero}, 1); },
         {"malformed", "Statement field \"serial\" must be an integer >= 1"}},
        {"no org",
         [&] { createRoster(identity, {noOrg}, 1); },
         {"malformed", "Statement field \"org\" must be a string"}},
        {"not a certificate",
         [&] { createRoster(identity, {text}, 1); },
         {"context_mismatch", "Expected a member-cert statement"}},
        {"public identity",
         [&] { createRoster(OrgIdentity::import({}, "o1", Json(identity.encoded()), 1), {certA}, 1); },
         {"invalid_argument", "The identity private key is required"}},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.create), c.failure);
    }
}

TEST_F(OrgIdentityTest, RosterVerificationRefusesStaleForkedAndMalformedRosters) {
    // One certificate serves for the whole chain, so the rosters differ only in version,
    // predecessor and issue time.
    const std::string cert = issueMemberCertificate(identity, identityPublicKeys(keys), "owner", 1, "u1");
    const std::string v1 = createRoster(identity, {cert}, 1);
    const std::string v2 = createRoster(identity, {cert}, 2, v1);
    const std::string v3 = createRoster(identity, {cert}, 3, v2);
    // Moves the issue time so that v3fork differs from v3. Both have version 3 and the predecessor
    // v2, and with the same time they would be identical texts with the same hash.
    clock.advance(std::chrono::seconds(1));
    const std::string v3fork = createRoster(identity, {cert}, 3, v2);
    const std::string v4 = createRoster(identity, {cert}, 4, v3);
    const std::string h3 = statementHash(v3);

    // The third argument is the lowest version accepted. v2 is correctly signed and well formed,
    // so only its age refuses it.
    EXPECT_EQ(failureOf([&] { verifyRoster(v2, identity, 3); }),
              Failure("stale", "Roster version 2 is older than the pinned version 3"));
    // The last two arguments pin a version together with its hash. The same version with the same
    // hash passes, so an unchanged roster can be read again.
    EXPECT_EQ(verifyRoster(v3, identity, 3, 3, h3).version, 3);
    // Same version, other hash: two signed rosters claim to be version 3, which is reported as a
    // fork and not as stale.
    EXPECT_EQ(failureOf([&] { verifyRoster(v3fork, identity, 3, 3, h3); }),
              Failure("key_mismatch", "A different roster exists for the pinned version (fork)"));
    // Version 4 is newer than the pin, so its hash is not compared with h3; a later roster has a
    // different hash by nature.
    EXPECT_EQ(verifyRoster(v4, identity, 3, 3, h3).version, 4);
    // Without a pin any version is accepted and nothing is compared.
    EXPECT_EQ(verifyRoster(v3fork, identity).version, 3);

    // A single valid member entry. Used bare it is an object where a list is expected; set in
    // brackets it is the accepted list of the last row.
    const std::string ok = R"({"u":"a","s":1,"h":"x"})";
    struct Case {
        const char* name;
        Json changes;
        Failure failure;
    };
    // Members must be strictly ascending by user, so one rule covers wrong order and duplicates:
    // b, a fails, and so does a, a even with serials 1 and 2. The last row is accepted, which
    // shows that the shared body has no fault of its own to explain the refusals.
    const std::vector<Case> cases{
        {"members b, a",
         {{"members", Json::parse(R"([{"u":"b","s":1,"h":"x"},{"u":"a","s":1,"h":"x"}])")}},
         {"malformed", "Roster members are not sorted and unique"}},
        {"members a, a",
         {{"members", Json::parse(R"([{"u":"a","s":1,"h":"x"},{"u":"a","s":2,"h":"y"}])")}},
         {"malformed", "Roster members are not sorted and unique"}},
        {"serial 0", {{"members", Json::parse(R"([{"u":"a","s":0,"h":"x"}])")}}, {"malformed", "Invalid roster entry"}},
        {"no hash", {{"members", Json::parse(R"([{"u":"a","s":1}])")}}, {"malformed", "Invalid roster entry"}},
        {"numeric user",
         {{"members", Json::parse(R"([{"u":5,"s":1,"h":"x"}])")}},
         {"malformed", "Invalid roster entry"}},
        {"text entry", {{"members", Json::parse(R"(["a"])")}}, {"malformed", "Invalid roster entry"}},
        {"empty members", {{"members", Json::array()}}, {"malformed", "Roster has no members"}},
        {"members not a list", {{"members", Json::parse(ok)}}, {"malformed", "Roster has no members"}},
        {"other organisation", {{"org", "o2"}}, {"context_mismatch", "Roster is for another organisation"}},
        {"other identity version", {{"iv", 2}}, {"context_mismatch", "Roster is for another identity key version"}},
        {"version 0", {{"v", 0}}, {"malformed", "Statement field \"v\" must be an integer >= 1"}},
        {"prev not text", {{"prev", 1}}, {"malformed", "Statement field \"prev\" must be a string"}},
        {"rk not text", {{"rk", 1}}, {"malformed", "Statement field \"rk\" must be a string"}},
        {"rk too short", {{"rk", toBase64Url(Bytes(16, 1))}}, {"malformed", "rk must be 32 bytes"}},
        {"fine", {{"members", Json::parse("[" + ok + "]")}}, kIdentityAccepted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // forgedRoster signs with the fixture's identity, so the signature is valid and the
        // changed field decides the result.
        EXPECT_EQ(failureOf([&] { verifyRoster(forgedRoster(c.changes), identity); }), c.failure);
    }
    // The new identity has the same organization and version as the fixture's, so nothing but the
    // key can cause this refusal.
    EXPECT_EQ(failureOf([&] { verifyRoster(v1, OrgIdentity::generate("o1")); }),
              Failure("signature_invalid", "Statement is not signed by the expected key"));
}

TEST_F(OrgIdentityTest, PinsRecordTheAcceptedIdentityAndRoster) {
    // A pin is signed by the member's own account key and not by the organization. The roster hash
    // is stored as given, which is why plain text will do here.
    const std::string text = createOrganizationPin(keys.sign, identity, "roster-hash", 5, "u1");
    const OrgPin pin = verifyOrganizationPin(text, keys.sign, "o1", "u1");
    EXPECT_TRUE(pin.identity.sameKeyAs(identity));
    EXPECT_EQ(pin.identity.organizationId(), "o1");
    EXPECT_EQ(pin.identity.version(), 1);
    // The pin records only the public half; accepting an identity gives no access to its private
    // key.
    EXPECT_FALSE(pin.identity.keyPair());
    EXPECT_EQ(pin.rosterVersion, 5);
    EXPECT_EQ(pin.rosterHash, "roster-hash");
    EXPECT_EQ(pin.token, text);

    // Shared by both cases because the message does not say whether the organization or the user
    // differs.
    const Failure otherPin{"context_mismatch", "Pin is for another organisation or user"};
    EXPECT_EQ(failureOf([&] { verifyOrganizationPin(text, keys.sign, "o2", "u1"); }), otherPin);
    EXPECT_EQ(failureOf([&] { verifyOrganizationPin(text, keys.sign, "o1", "u2"); }), otherPin);
    const KeySet other = KeySet::generate();
    // A member's pin counts only under that member's signing key, even if the organization and
    // user in it match.
    EXPECT_EQ(failureOf([&] { verifyOrganizationPin(text, other.sign, "o1", "u1"); }),
              Failure("signature_invalid", "Statement is not signed by the expected key"));

    // A valid pin body, from which the cases below change one field at a time.
    Json body{{"org", "o1"}, {"user", "u1"}, {"iv", 1}, {"ikid", identity.id()}, {"ipk", identity.encoded()},
              {"rv", 5},     {"rh", "h"},    {"iat", 1}};
    const auto forged = [&](const Json& changes) {
        Json changed = body;
        changed.update(changes);
        return signStatement("org-pin", changed, keys.sign);
    };
    // The id and the key are separate fields of the pin, so they must be checked against each
    // other. Here the id belongs to an unrelated key.
    EXPECT_EQ(failureOf([&] {
                  verifyOrganizationPin(forged({{"ikid", other.sign.id()}}), keys.sign, "o1", "u1");
              }),
              Failure("key_mismatch", "Pinned key id does not match key"));
    EXPECT_EQ(failureOf([&] {
                  // "AB" uses only base64url characters but has non-zero spare bits, so it fails
                  // as text before its length matters.
                  verifyOrganizationPin(forged({{"ipk", "AB"}}), keys.sign, "o1", "u1");
              }),
              Failure("malformed", "ipk is not base64url"));
    EXPECT_EQ(failureOf([&] {
                  verifyOrganizationPin(forged({{"iv", 0}}), keys.sign, "o1", "u1");
              }),
              Failure("malformed", "Statement field \"iv\" must be an integer >= 1"));
    EXPECT_EQ(failureOf([&] {
                  verifyOrganizationPin(forged({{"rv", 0}}), keys.sign, "o1", "u1");
              }),
              Failure("malformed", "Statement field \"rv\" must be an integer >= 1"));
}

TEST_F(OrgIdentityTest, RotationsChainFromThePinnedKey) {
    // A rotation returns the new identity, private half included, and a statement signed by the
    // outgoing key. The second rotation must start from second.identity, whose private key signs
    // the next step, giving versions 1, 2 and 3.
    RotatedIdentity second = rotateOrganizationIdentity(identity);
    RotatedIdentity third = rotateOrganizationIdentity(second.identity);
    EXPECT_EQ(second.identity.version(), 2);
    EXPECT_EQ(second.identity.organizationId(), "o1");
    ASSERT_TRUE(second.identity.keyPair());
    EXPECT_FALSE(second.identity.sameKeyAs(identity));
    const ParsedStatement rotation = parseStatement(second.rotation, "org-rotation");
    // The outgoing key signs, so whoever trusts version 1 can check version 2 without any other
    // source.
    EXPECT_EQ(rotation.signerId(), identity.id());
    EXPECT_EQ(rotation.integer("ov"), 1);
    EXPECT_EQ(rotation.integer("nv"), 2);
    EXPECT_EQ(rotation.string("nkid"), second.identity.id());

    // The successor is built from the statement alone, so it has the new public key and version
    // but no private half.
    const OrgIdentity successor = verifyIdentityRotation(second.rotation, identity);
    EXPECT_TRUE(successor.sameKeyAs(second.identity));
    EXPECT_EQ(successor.version(), 2);
    EXPECT_FALSE(successor.keyPair());

    const OrgIdentity current = OrgIdentity::import({}, "o1", Json(third.identity.encoded()), 3);
    // The rotations are passed newest first. The walk finds the next step by the version it starts
    // from, 1 to 2 and then 2 to 3, so callers need not sort them.
    EXPECT_TRUE(followIdentityRotations(identity, {third.rotation, second.rotation}, current).sameKeyAs(current));
    // With only the step from 2 to 3 there is nothing that leaves version 1, so the chain cannot
    // begin.
    EXPECT_EQ(failureOf([&] { followIdentityRotations(identity, {third.rotation}, current); }),
              Failure("key_mismatch", "No cross-signed rotation from identity version 1"));
    // The pinned identity is the first argument and the offered one the last. Going from version 3
    // back to 1 is refused as stale.
    EXPECT_EQ(failureOf([&] { followIdentityRotations(current, {}, identity); }),
              Failure("stale", "The organisation key is older than the pinned key"));
    // Same version: nothing is followed, but every rotation text must still parse.
    EXPECT_TRUE(followIdentityRotations(identity, {second.rotation}, identity).sameKeyAs(identity));
    // This text has two dot-separated segments where a complete statement has four.
    EXPECT_EQ(failureOf([&] { followIdentityRotations(identity, {"znt1.roster"}, identity); }),
              Failure("malformed", "Wrong number of statement segments"));
    // Same organization and version but another key: with no step to follow, the offered key must
    // be the pinned one.
    const OrgIdentity impostor = OrgIdentity::generate("o1");
    EXPECT_EQ(failureOf([&] { followIdentityRotations(identity, {}, impostor); }),
              Failure("key_mismatch", "The organisation key is not the pinned key or a cross-signed successor"));
    // The rotations are genuine and lead to version 3, but to a different key. A matching version
    // number is not enough; the end of the chain must be the offered key.
    const OrgIdentity impostor3 = OrgIdentity::generate("o1", 3);
    EXPECT_EQ(failureOf([&] {
                  followIdentityRotations(identity, {second.rotation, third.rotation}, impostor3);
              }),
              Failure("key_mismatch", "The organisation key is not the pinned key or a cross-signed successor"));

    // A rotation signed by the new key instead of the outgoing one.
    Json body = parseStatement(second.rotation).body;
    // The parsed body includes the type and the signer, which signStatement supplies itself, so
    // both are removed before the body is signed again.
    body.erase("t");
    body.erase("by");
    const std::string selfSigned = signStatement("org-rotation", body, *second.identity.keyPair());
    EXPECT_EQ(failureOf([&] { verifyIdentityRotation(selfSigned, identity); }),
              Failure("signature_invalid", "Statement is not signed by the expected key"));
    const auto forged = [&](const Json& changes) {
        Json changed = body;
        changed.update(changes);
        return signStatement("org-rotation", changed, *identity.keyPair());
    };
    // Signed by the outgoing key, so only the numbers are wrong: version 1 must be followed by 2,
    // and 3 would skip a step.
    EXPECT_EQ(failureOf([&] {
                  verifyIdentityRotation(forged({{"nv", 3}}), identity);
              }),
              Failure("malformed", "Rotation must advance the version by one"));
    EXPECT_EQ(failureOf([&] {
                  verifyIdentityRotation(forged({{"nkid", identity.id()}}), identity);
              }),
              Failure("key_mismatch", "Rotation key id does not match key"));
    EXPECT_EQ(failureOf([&] {
                  verifyIdentityRotation(forged({{"org", "o2"}}), identity);
              }),
              Failure("context_mismatch", "Rotation is for another organisation"));
    // The statement leaves version 1, while the trusted identity is already version 2. The next
    // case has the right version with another key, and both give the same refusal.
    EXPECT_EQ(failureOf([&] { verifyIdentityRotation(second.rotation, second.identity); }),
              Failure("context_mismatch", "Rotation does not start from the trusted key"));
    EXPECT_EQ(failureOf([&] { verifyIdentityRotation(second.rotation, OrgIdentity::generate("o1")); }),
              Failure("context_mismatch", "Rotation does not start from the trusted key"));
    EXPECT_EQ(failureOf([&] { rotateOrganizationIdentity(current); }),
              Failure("invalid_argument", "The identity private key is required"));
    // These two identities hold private keys created in this test, so they are wiped after their
    // last use.
    second.identity.wipeKey();
    third.identity.wipeKey();
}

TEST_F(OrgIdentityTest, IdentityKeyWrapsOpenOnlyForTheirMember) {
    const KeySet recipient = KeySet::generate();
    // Stands for what a member knows before opening the wrap: the public identity, without its
    // private key.
    const OrgIdentity trusted = OrgIdentity::import(identity.id(), "o1", Json(identity.encoded()), 1);
    // Sealed to the recipient's encryption key and signed by the sender's account key, so opening
    // it needs the matching key pair and the sender's public key.
    const std::string wrap = wrapOrganizationIdentityKey(identity, recipient.box, keys.sign, "u2");
    const ParsedEnvelope parsed = parseEnvelope(wrap);
    EXPECT_EQ(parsed.header().purpose(), "org-identity-key");
    EXPECT_EQ(parsed.header().alg(), "x25519-seal");
    EXPECT_EQ(parsed.header().keyId(), recipient.box.id());
    // The identity's version, not an account key version, is recorded here. An identity of version
    // 2 is therefore refused below, although it has the same key.
    EXPECT_EQ(parsed.header().keyVersion(), std::optional<std::int64_t>(1));
    EXPECT_EQ(parsed.header().signer(), std::optional<std::string>(keys.sign.id()));

    OrgIdentity opened = unwrapOrganizationIdentityKey(wrap, recipient.box, trusted, "u2", keys.sign);
    ASSERT_TRUE(opened.keyPair());
    EXPECT_TRUE(opened.sameKeyAs(identity));
    EXPECT_EQ(opened.organizationId(), "o1");
    EXPECT_EQ(opened.version(), 1);
    // Matching public keys would not show that the private half came through, so the secret itself
    // is compared.
    EXPECT_TRUE(equalBytes(opened.keyPair()->privateKey(), identity.keyPair()->privateKey()));
    opened.wipeKey();

    const KeySet other = KeySet::generate();
    struct Case {
        const char* name;
        std::function<void()> open;
        Failure failure;
    };
    const std::vector<Case> refusals{
        // The same key pair, but the context names another user; the signature covers the context, so it fails first.
        {"opened as another user",
         [&] { unwrapOrganizationIdentityKey(wrap, recipient.box, trusted, "u3", keys.sign); },
         {"signature_invalid", "Envelope signature does not verify"}},
        {"opened with another member's keys",
         [&] { unwrapOrganizationIdentityKey(wrap, other.box, trusted, "u2", keys.sign); },
         {"context_mismatch", "Envelope is for a different key"}},
        {"another verifier",
         [&] { unwrapOrganizationIdentityKey(wrap, recipient.box, trusted, "u2", other.sign); },
         {"signature_invalid", "Envelope is not signed by the expected key"}},
        {"another identity version",
         [&] {
             // Same organization and seed but version 2, so the version in the envelope is the
             // only mismatch.
             unwrapOrganizationIdentityKey(wrap, recipient.box, OrgIdentity::fromSeed("o1", 2, counting(64, 32)), "u2",
                                           keys.sign);
         },
         {"context_mismatch", "Envelope is for a different key version"}},
        {"the seed of another key",
         [&] {
             // This wrap is well formed, addressed to the right member and signed by the expected
             // sender. It is refused only because the key derived from the unwrapped seed is not
             // the trusted one; without that comparison the member would accept another key for
             // o1.
             const OrgIdentity impostor = OrgIdentity::generate("o1");
             const std::string forged = wrapOrganizationIdentityKey(impostor, recipient.box, keys.sign, "u2");
             unwrapOrganizationIdentityKey(forged, recipient.box, trusted, "u2", keys.sign);
         },
         {"key_mismatch", "Unwrapped identity key is not the trusted organisation key"}},
        {"a plaintext of 31 bytes",
         [&] {
             // Uses boxSeal directly because the wrapping function takes an identity and cannot
             // produce a 31-byte plaintext. The context must match the one used for opening, or
             // the signature would fail before the length is looked at.
             const std::string forged =
                 boxSeal(EnvelopeContext{{"kv", std::int64_t{1}}, {"org", "o1"}, {"user", "u2"}}, Bytes(31, 5),
                         purposes::orgIdentityKey, recipient.box, BoxSealOptions{1, keys.sign});
             unwrapOrganizationIdentityKey(forged, recipient.box, trusted, "u2", keys.sign);
         },
         {"malformed", "Unwrapped identity key has the wrong length"}},
        {"wrapping without the private key",
         [&] { wrapOrganizationIdentityKey(trusted, recipient.box, keys.sign, "u2"); },
         {"invalid_argument", "The identity private key is required"}},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.open), c.failure);
    }
}

TEST_F(OrgIdentityTest, InviteProofsBindCodeOrganizationAndStatement) {
    const std::string code = "ZGVmZ2hpamtsbW5vcHFycw"; // bytes 0x64..0x73
    const std::string expected = "OYIzdRQMkVAQvKjDTUEFXdFLhFFMLrTNgrq9R9og33c";
    EXPECT_EQ(createInviteProof(code, kAccountKeys, "o1"), expected);
    // Spaces and line breaks around the code are ignored, both here and when verifying, so a
    // pasted code gives the same proof.
    EXPECT_EQ(createInviteProof("  " + code + "\n", kAccountKeys, "o1"), expected);
    EXPECT_TRUE(verifyInviteProof(expected, " " + code + " ", kAccountKeys, "o1"));

    // The proof covers the exact statement text and the organization, so one added character or
    // another organization makes it fail.
    EXPECT_FALSE(verifyInviteProof(expected, code, kAccountKeys + "x", "o1"));
    EXPECT_FALSE(verifyInviteProof(expected, code, kAccountKeys, "o2"));
    Bytes shortProof = fromBase64Url(expected);
    // Removing one byte leaves 31 of 32. The result is encoded again as valid text, so the refusal
    // comes from the proof's length or content and not from decoding.
    shortProof.pop_back();
    EXPECT_FALSE(verifyInviteProof(toBase64Url(shortProof), code, kAccountKeys, "o1"));
    // An unreadable or empty proof gives false and does not throw, since it comes from the other
    // side. A bad invite code throws even when verifying, as shown below.
    EXPECT_FALSE(verifyInviteProof("not base64url!", code, kAccountKeys, "o1"));
    EXPECT_FALSE(verifyInviteProof("", code, kAccountKeys, "o1"));

    const Failure invalidCode{"invalid_argument", "Invalid invite code"};
    // A code must decode to exactly 16 bytes; 15 and 17 test both sides of that limit.
    EXPECT_EQ(failureOf([&] { createInviteProof(toBase64Url(Bytes(15, 1)), kAccountKeys, "o1"); }), invalidCode);
    EXPECT_EQ(failureOf([&] { createInviteProof(toBase64Url(Bytes(17, 1)), kAccountKeys, "o1"); }), invalidCode);
    EXPECT_EQ(failureOf([&] { verifyInviteProof(expected, toBase64Url(Bytes(15, 1)), kAccountKeys, "o1"); }),
              invalidCode);
    // Decoding comes before the length check, so this short text is reported for its spare bits
    // and not as an invalid invite code.
    EXPECT_EQ(failureOf([&] { createInviteProof("AB", kAccountKeys, "o1"); }),
              Failure("malformed", "Non-canonical base64url string"));

    const std::string fresh = createInviteCode();
    // 16 random bytes make 22 characters without padding.
    EXPECT_EQ(fresh.size(), 22u);
    EXPECT_EQ(fromBase64Url(fresh).size(), 16u);
    EXPECT_NE(fresh, createInviteCode());
    EXPECT_TRUE(verifyInviteProof(createInviteProof(fresh, kAccountKeys, "o1"), fresh, kAccountKeys, "o1"));
}

TEST_F(OrgIdentityTest, SafetyNumbersMatchTheFixedVectors) {
    // Computed independently with Python hashlib.blake2b.
    const AccountPublicKeys account = identityPublicKeys(keys);
    EXPECT_EQ(accountFingerprint("u1", account), "73056 59112 86432 47242 02574 00317 11420 95121");
    // The two keys change places, which gives another number, so the fingerprint depends on which
    // key is for encryption and which for signing.
    EXPECT_EQ(accountFingerprint("u1", AccountPublicKeys{keys.sign, keys.box}),
              "80355 32724 39458 04479 08530 07036 13370 07972");
    EXPECT_EQ(organizationFingerprint("o1", identity), "92606 91764 49700 05908 38234 82809 32385 71056");
    EXPECT_EQ(accountFingerprint("u1", account), accountFingerprint("u1", account));
    // The user id goes into the number as well, so two users with the same keys do not share a
    // fingerprint.
    EXPECT_NE(accountFingerprint("u2", account), accountFingerprint("u1", account));

    for (int i = 0; i < 20; ++i) {
        const std::string number = organizationFingerprint("o" + std::to_string(i), OrgIdentity::generate("o"));
        // Eight groups of five digits and seven spaces: 40 + 7 = 47. Leading zeros must be kept,
        // as in the group 02574, or the length would vary.
        ASSERT_EQ(number.size(), 47u) << number;
        // Groups and their space repeat every 6 characters, so the spaces fall at 5, 11 and so on
        // up to 41. The cast is needed because isdigit is undefined for negative char values.
        for (std::size_t j = 0; j < number.size(); ++j)
            EXPECT_TRUE(j % 6 == 5 ? number[j] == ' ' : std::isdigit(static_cast<unsigned char>(number[j]))) << number;
    }
}

} // namespace
