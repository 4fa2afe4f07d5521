/*
 * Checks how a client decides which organization identity and roster to accept, from the material
 * a server presents. The fixture issues certificates, signs a roster over them and pins that
 * roster with a user's own signing key; each step uses the result of the one before, so the order
 * matters. Most tests then change the fixture's certificates, roster or rotations and call open,
 * which hands their current values to openOrganizationTrust. A failure is compared as a pair of
 * code and message, so both texts are part of what is tested.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json.h"
#include "crypto/envelope.h"
#include "crypto/org_trust.h"
#include "support/crypto_test_support.h"

using namespace zelvon;

namespace {

using test::Failure;
using test::failureOf;
const Failure kTrustAccepted = test::noFailure;

// The encryption key comes first and the signing key second, the order AccountPublicKeys is filled
// in throughout these tests.
AccountPublicKeys trustPublicKeys(const KeySet& keys) {
    return AccountPublicKeys{keys.box, keys.sign};
}

// Rebuilds the identity from its id, organization, encoded form and version, without passing a key
// pair along. This is the form open presents as coming from the server, and it still verifies
// rosters after the source identity's key has been wiped.
OrgIdentity publicPart(const OrgIdentity& identity) {
    return OrgIdentity::import(identity.id(), identity.organizationId(), Json(identity.encoded()), identity.version());
}

// A std::map iterates in key order, so the certificates reach createRoster sorted by user id.
std::vector<std::string> values(const std::map<std::string, std::string>& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map)
        out.push_back(value);
    return out;
}

// Organization "o1": u1 owner, u2 admin, u3 member, certified on roster version 1 of identity version 1.
class OrgTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock goes in before the first certificate or roster is made, because
        // statements depend on the time: OrgTrustHistory gets two different rosters from equal
        // input just by advancing it.
        Clock::setDefault(&clock);
        certificates = certify(identity, 1);
        roster = createRoster(identity, values(certificates), 1);
    }
    void TearDown() override {
        // The clock is a member of the fixture, so the default has to stop pointing at it before
        // the fixture is destroyed.
        Clock::setDefault(nullptr);
        identity.wipeKey();
    }

    // Every id other than u1 and u2 gets the member's keys, including ids that belong to nobody. A
    // test with a further user, such as u4, must carry its own KeySet.
    const KeySet& keysOf(const std::string& user) { return user == "u1" ? owner : user == "u2" ? admin : member; }

    // Issues all three certificates with one serial. The serial must not exceed the version of the
    // roster that lists them: serial 2 fits rosters 2 and 3, while serial 5 on roster 1 is refused
    // when the trust is opened.
    std::map<std::string, std::string> certify(const OrgIdentity& by, std::int64_t serial) {
        return {{"u1", issueMemberCertificate(by, trustPublicKeys(owner), "owner", serial, "u1")},
                {"u2", issueMemberCertificate(by, trustPublicKeys(admin), "admin", serial, "u2")},
                {"u3", issueMemberCertificate(by, trustPublicKeys(member), "member", serial, "u3")}};
    }

    // The roster is verified first because the pin records its hash and version, and both are
    // taken from the verified result. The identity given must therefore be the one that signed
    // this roster, and the pin is signed with the user's own key.
    std::string pinOf(const std::string& user, const OrgIdentity& by, const std::string& rosterText) {
        const Roster verified = verifyRoster(rosterText, by);
        return createOrganizationPin(keysOf(user).sign, by, verified.hash, verified.version, user);
    }

    // Reads certificates, roster and rotations at the moment of the call. A test changes what the
    // server presents by assigning those members and opening again; the organization id stays
    // "o1".
    OrganizationTrust open(const std::string& user, const std::vector<std::optional<std::string>>& pins,
                           bool acceptFirstUse = false) {
        return openOrganizationTrust(acceptFirstUse, certificates, publicPart(identity), "o1", pins, roster, rotations,
                                     keysOf(user), user);
    }

    ManualClock clock;
    OrgIdentity identity = OrgIdentity::generate("o1");
    KeySet owner = KeySet::generate();
    KeySet admin = KeySet::generate();
    KeySet member = KeySet::generate();
    std::map<std::string, std::string> certificates;
    std::string roster;
    // Empty unless a test or a derived fixture adds a rotation, so by default a pin on an older
    // identity has nothing that leads to a newer one.
    std::vector<std::string> rotations;
};

TEST_F(OrgTrustTest, OpensFromThePinAndCertifiesMembersOnDemand) {
    // The pin covers exactly the identity and roster that open presents, which is why no newer pin
    // is offered below.
    const std::string pin = pinOf("u1", identity, roster);
    const OrganizationTrust trust = open("u1", {pin});
    EXPECT_EQ(trust.organizationId(), "o1");
    EXPECT_EQ(trust.userId(), "u1");
    EXPECT_EQ(trust.role(), "owner");
    EXPECT_TRUE(trust.isManager());
    EXPECT_TRUE(trust.identity().sameKeyAs(identity));
    EXPECT_EQ(trust.roster().version, 1);
    ASSERT_TRUE(trust.pin());
    EXPECT_EQ(trust.pin()->token, pin);
    EXPECT_FALSE(trust.nextPin()) << "the pin is current";

    // Opening checks the user's own certificate; those of other members are looked up and checked
    // when they are asked for.
    const MemberCertificate admin2 = trust.member("u2");
    EXPECT_EQ(admin2.role, "admin");
    EXPECT_EQ(admin2.signing.id(), admin.sign.id());
    EXPECT_EQ(trust.member("u2").token, admin2.token);
    EXPECT_EQ(trust.recipient("u3").bytes(), member.box.bytes());
    EXPECT_TRUE(trust.isMember("u3"));
    // For the same unknown user, isMember answers false where member throws.
    EXPECT_FALSE(trust.isMember("u9"));
    EXPECT_EQ(failureOf([&] { trust.member("u9"); }),
              Failure("untrusted", "User u9 is not on the organisation roster"));

    const OrganizationTrust plain = open("u3", {pinOf("u3", identity, roster)});
    EXPECT_EQ(plain.role(), "member");
    EXPECT_FALSE(plain.isManager());
    EXPECT_TRUE(plain.isMember("u1"));
}

// Without a usable pin, opening depends on acceptFirstUse alone. An empty list and a list of
// unusable candidates give the same failure, and with first use accepted both open without a pin
// and leave it to nextPin to supply the one to store.
TEST_F(OrgTrustTest, FirstUseMustBeAccepted) {
    const Failure notPinned{"untrusted", "No pinned organisation key; first use has not been accepted"};
    EXPECT_EQ(failureOf([&] { open("u1", {}); }), notPinned);
    // Candidates that do not verify are ignored: another member's pin, a pin for another organisation or user,
    // text that is no pin at all, and absent entries.
    const OrgIdentity otherOrg = OrgIdentity::generate("o2");
    const Roster verified = verifyRoster(roster, identity);
    // The third and fourth entries carry the owner's real signature, so it is the organization and
    // the user they name that rule them out. The last is a properly signed statement, but of
    // another kind.
    const std::vector<std::optional<std::string>> unusable{
        std::nullopt,
        pinOf("u2", identity, roster),
        createOrganizationPin(owner.sign, otherOrg, verified.hash, 1, "u1"),
        createOrganizationPin(owner.sign, identity, verified.hash, 1, "u2"),
        "znt1.org-pin",
        roster,
    };
    EXPECT_EQ(failureOf([&] { open("u1", unusable); }), notPinned);

    const OrganizationTrust trust = open("u1", unusable, /*acceptFirstUse=*/true);
    EXPECT_FALSE(trust.pin());
    const std::optional<std::string> next = trust.nextPin();
    ASSERT_TRUE(next);
    // Verifying with the owner's signing key shows that the offered pin was signed by the user who
    // opened the trust, not by the organization.
    const OrgPin stored = verifyOrganizationPin(*next, owner.sign, "o1", "u1");
    EXPECT_TRUE(stored.identity.sameKeyAs(identity));
    EXPECT_EQ(stored.rosterVersion, 1);
    EXPECT_EQ(stored.rosterHash, verified.hash);
    // Round trip: the offered pin is enough to open again with first use no longer accepted.
    EXPECT_TRUE(open("u1", {*next}).pin());
}

// Identity 1 with roster 1, rotated to identity 2 with rosters 2 and 3.
class OrgTrustHistory : public OrgTrustTest {
protected:
    void SetUp() override {
        OrgTrustTest::SetUp();
        roster1 = roster;
        RotatedIdentity rotated = rotateOrganizationIdentity(identity);
        // The public part is saved before the key is wiped and the member overwritten, since the
        // tests still need identity 1 to verify roster 1 and to present it again.
        identity1 = publicPart(identity);
        identity.wipeKey();
        identity = rotated.identity;
        rotations = {rotated.rotation};
        // Certificates are bound to the identity that signed them, so all three are issued again
        // under identity 2. Serial 2 matches the first roster that will list them.
        certificates = certify(identity, 2);
        // Each roster is created with its predecessor's text, giving the chain 1, 2, 3 that runs
        // across the change of identity.
        roster2 = createRoster(identity, values(certificates), 2, roster1);
        roster3 = createRoster(identity, values(certificates), 3, roster2);
        // Roster 3 and its fork have the same version, certificates and predecessor. Only the five
        // seconds between them make their content, and so their hash, differ.
        clock.advance(std::chrono::seconds(5));
        roster3fork = createRoster(identity, values(certificates), 3, roster2);
        roster = roster3;
    }

    // SetUp replaces this initial value with the public part of identity version 1.
    OrgIdentity identity1 = OrgIdentity::generate("o1");
    std::string roster1, roster2, roster3, roster3fork;
};

// Written as identity version and roster version, pin a stands at (1, 1), b at (2, 2) and c at (2,
// 3). For {a, c, b} the choice is therefore c, wherever it is in the list.
TEST_F(OrgTrustHistory, ChoosesTheFurthestValidPin) {
    const std::string a = pinOf("u1", identity1, roster1);
    const std::string b = pinOf("u1", identity, roster2);
    const std::string c = pinOf("u1", identity, roster3);
    // c2 pins the same identity and roster as c, but a second later, so the two texts differ and
    // the test can tell which of two equal pins was kept.
    clock.advance(std::chrono::seconds(1));
    const std::string c2 = pinOf("u1", identity, roster3);
    ASSERT_NE(c, c2);
    // Stands at (2, 3) like c but belongs to u2. In the last case it must lose to a, which is
    // further behind but is u1's own.
    const std::string foreign = pinOf("u2", identity, roster3);
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> pins;
        std::string chosen;
    };
    const std::vector<Case> cases{
        {"higher identity version wins", {a, b}, b},
        {"higher roster version wins", {a, c, b}, c},
        {"order does not matter", {c, b, a}, c},
        {"equal pins keep the first", {c, c2}, c},
        {"equal pins keep the first, reversed", {c2, c}, c2},
        {"unusable candidates are skipped", {std::nullopt, foreign, a, "garbage"}, a},
    };
    // Whichever pin is chosen, the result is what the server presents, identity 2 with roster 3.
    // Starting from pin a this also needs the rotation set up by the fixture.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const OrganizationTrust trust = open("u1", k.pins);
        ASSERT_TRUE(trust.pin());
        EXPECT_EQ(trust.pin()->token, k.chosen);
        EXPECT_EQ(trust.roster().version, 3);
        EXPECT_EQ(trust.identity().version(), 2);
    }
}

TEST_F(OrgTrustHistory, FollowsRotationsAndRefusesStaleOrForkedRosters) {
    const std::string pin1 = pinOf("u1", identity1, roster1);
    // Pinned on identity 1, the server presents identity 2 with the rotation filed under 1.
    const OrganizationTrust trust = open("u1", {pin1});
    EXPECT_EQ(trust.identity().version(), 2);
    // The renewed pin goes straight from identity 1 and roster 1 to identity 2 and roster 3;
    // roster 2 needs no pin of its own.
    const std::optional<std::string> renewed = trust.nextPin();
    ASSERT_TRUE(renewed) << "the pin lags behind the identity";
    const OrgPin next = verifyOrganizationPin(*renewed, owner.sign, "o1", "u1");
    EXPECT_EQ(next.identity.version(), 2);
    EXPECT_EQ(next.rosterVersion, 3);

    // Without the rotation statement nothing signed links the pinned key to the presented one, so
    // a higher identity version alone does not count.
    rotations.clear();
    EXPECT_EQ(failureOf([&] { open("u1", {pin1}); }),
              Failure("key_mismatch", "No cross-signed rotation from identity version 1"));
    // On first use nothing is followed.
    EXPECT_EQ(open("u1", {}, true).identity().version(), 2);

    const std::string pin3 = pinOf("u1", identity, roster3);
    // Same identity as the pin, but version 2 is lower than the pinned 3, so the roster is
    // reported as stale.
    roster = roster2;
    EXPECT_EQ(failureOf([&] { open("u1", {pin3}); }),
              Failure("stale", "Roster version 2 is older than the pinned version 3"));
    // The version now equals the pinned 3, so only the comparison of hashes can tell the two
    // rosters apart.
    roster = roster3fork;
    EXPECT_EQ(failureOf([&] { open("u1", {pin3}); }),
              Failure("key_mismatch", "A different roster exists for the pinned version (fork)"));
    // Without a pin the roster is accepted at any version and without a fork check.
    EXPECT_EQ(open("u1", {}, true).roster().version, 3);
    roster = roster2;
    EXPECT_EQ(open("u1", {}, true).roster().version, 2);

    // A pin on the older identity while the server presents the older identity again is fine; an older
    // identity than the pinned one is stale.
    EXPECT_EQ(failureOf([&] {
                  openOrganizationTrust(false, certificates, identity1, "o1", {pin3}, roster1, {}, owner, "u1");
              }),
              Failure("stale", "The organisation key is older than the pinned key"));
}

// Each part spoils the user's own certificate in another way and then makes a new roster from the
// changed map. With the old roster, the certificate would no longer be the one listed, and the
// intended check might not be the one that fails. First use is accepted so that the absent pin is
// not the cause.
TEST_F(OrgTrustTest, OwnCertificateMustCertifyTheUsersKeys) {
    const KeySet stranger = KeySet::generate();
    // Only the encryption key is foreign and the signing key is still the owner's, so a match on
    // one of the two keys is not enough.
    certificates["u1"] =
        issueMemberCertificate(identity, AccountPublicKeys{stranger.box, owner.sign}, "owner", 1, "u1");
    roster = createRoster(identity, values(certificates), 1);
    EXPECT_EQ(failureOf([&] { open("u1", {}, true); }),
              Failure("key_mismatch", "The organisation certifies different keys for this account"));

    // The keys are right again, but serial 5 is above roster version 1. createRoster accepts this;
    // the refusal comes on opening.
    certificates["u1"] = issueMemberCertificate(identity, trustPublicKeys(owner), "owner", 5, "u1");
    roster = createRoster(identity, values(certificates), 1);
    EXPECT_EQ(failureOf([&] { open("u1", {}, true); }),
              Failure("malformed", "Certificate serial is newer than the roster"));

    certificates.erase("u1");
    roster = createRoster(identity, values(certificates), 1);
    EXPECT_EQ(failureOf([&] { open("u1", {}, true); }),
              Failure("untrusted", "User u1 is not on the organisation roster"));
}

// Opening succeeds in each variant because u1's own certificate is left alone; the bad entry for
// u3 shows only when member or isMember asks for it. The changes are made to a copy of the map, so
// the first trust serves as the control at the end.
TEST_F(OrgTrustTest, MembersMustPresentTheCertificateOnTheRoster) {
    const std::string original = certificates["u3"];
    const OrganizationTrust trust = open("u1", {}, true);
    // The server swaps in a newer certificate without publishing a roster that lists it.
    std::map<std::string, std::string> swapped = certificates;
    // Keys, role and signer are all correct and only the serial differs. A valid signature is not
    // enough: the certificate must be the very one whose hash the roster lists.
    swapped["u3"] = issueMemberCertificate(identity, trustPublicKeys(member), "member", 2, "u3");
    const OrganizationTrust served =
        openOrganizationTrust(true, swapped, publicPart(identity), "o1", {}, roster, {}, owner, "u1");
    EXPECT_EQ(failureOf([&] { served.member("u3"); }),
              Failure("untrusted", "The certificate for user u3 is not the one on the roster"));
    EXPECT_FALSE(served.isMember("u3"));
    EXPECT_EQ(failureOf([&] { served.member("u3"); }).second,
              "The certificate for user u3 is not the one on the roster")
        << "failures are not cached";

    // The roster still lists u3, so the message differs from the one for a user who is not on the
    // roster at all.
    swapped.erase("u3");
    const OrganizationTrust missing =
        openOrganizationTrust(true, swapped, publicPart(identity), "o1", {}, roster, {}, owner, "u1");
    EXPECT_EQ(failureOf([&] { missing.member("u3"); }), Failure("untrusted", "No certificate for user u3"));

    // A certificate under another identity fails verification and passes that failure on.
    swapped["u3"] = issueMemberCertificate(OrgIdentity::generate("o1"), trustPublicKeys(member), "member", 1, "u3");
    // This certificate is not the listed one either, but the signature failure is what comes out,
    // so the signature is checked before the comparison with the roster.
    const OrganizationTrust foreign =
        openOrganizationTrust(true, swapped, publicPart(identity), "o1", {}, roster, {}, owner, "u1");
    EXPECT_EQ(failureOf([&] { foreign.member("u3"); }),
              Failure("signature_invalid", "Statement is not signed by the expected key"));

    EXPECT_EQ(trust.member("u3").token, original);
}

TEST_F(OrgTrustTest, NextPinFollowsNewRosters) {
    const OrganizationTrust current = open("u2", {pinOf("u2", identity, roster)});
    EXPECT_FALSE(current.nextPin());
    // Must be made before the next line replaces the roster, or it would pin version 2 and nothing
    // would be left to renew.
    const std::string pin1 = pinOf("u2", identity, roster);
    roster = createRoster(identity, values(certificates), 2, roster);
    const OrganizationTrust moved = open("u2", {pin1});
    const std::optional<std::string> next = moved.nextPin();
    ASSERT_TRUE(next);
    const OrgPin pin = verifyOrganizationPin(*next, admin.sign, "o1", "u2");
    EXPECT_EQ(pin.rosterVersion, 2);
    EXPECT_EQ(pin.rosterHash, moved.roster().hash);
    // With both pins stored, the one at roster version 2 is chosen over the older one, so the pin
    // is current again.
    EXPECT_FALSE(open("u2", {pin1, *next}).nextPin());
}

// Two questions are kept apart here. signerOf only identifies the certified member behind a
// signature, whatever the role, while verifierForGrant also decides whether that signer may make
// the grant and returns the key to verify it with.
TEST_F(OrgTrustTest, GrantsAreSignedByTheUserOrACertifiedManager) {
    const OrganizationTrust asOwner = open("u1", {}, true);
    const OrganizationTrust asMember = open("u3", {}, true);
    const KeySet stranger = KeySet::generate();
    // The context names u3 whoever the recipient is. The accepted and refused grants below thus
    // differ in signer, recipient key and whose trust is asked, not in context.
    const auto grant = [](const KeySet& by, const PublicKey& to) {
        return boxSeal(EnvelopeContext{{"kv", std::int64_t{1}}, {"user", "u3"}, {"vault", "v1"}}, Bytes(32, 9),
                       purposes::vaultKey, to, BoxSealOptions{1, by.sign});
    };
    const std::string unsignedGrant = boxSeal(EnvelopeContext{{"user", "u3"}}, Bytes(32, 9), purposes::vaultKey,
                                              member.box, BoxSealOptions{1, std::nullopt});

    // A grant a plain member made for itself is accepted; the same member's grant to someone else is not.
    const std::string selfGrant = grant(member, member.box);
    EXPECT_EQ(asMember.verifierForGrant(selfGrant).id(), member.sign.id());
    EXPECT_EQ(failureOf([&] { asOwner.verifierForGrant(grant(member, owner.box)); }),
              Failure("untrusted", "The signer's role (member) may not make this grant"));
    EXPECT_EQ(asMember.verifierForGrant(grant(admin, member.box)).id(), admin.sign.id());
    EXPECT_EQ(asMember.verifierForGrant(grant(owner, member.box)).id(), owner.sign.id());
    // The signature itself is genuine, but its key belongs to no certificate of this organization.
    EXPECT_EQ(failureOf([&] { asMember.verifierForGrant(grant(stranger, member.box)); }),
              Failure("untrusted", "The grant is not signed by a certified member of the organisation"));
    EXPECT_EQ(failureOf([&] { asMember.verifierForGrant(unsignedGrant); }),
              Failure("signature_invalid", "Grant is not signed"));

    // The verifier opens the grant.
    const std::string fromAdmin = grant(admin, member.box);
    const Bytes key =
        boxOpen(parseEnvelope(fromAdmin), EnvelopeContext{{"kv", std::int64_t{1}}, {"user", "u3"}, {"vault", "v1"}},
                member.box, purposes::vaultKey, BoxOpenOptions{1, asMember.verifierForGrant(fromAdmin)});
    EXPECT_EQ(key, Bytes(32, 9));

    // An absent signature or an unknown signer yields an empty result from signerOf, whereas
    // verifierForGrant throws for both. Text that is no known envelope still throws, as the last
    // check of this group shows.
    EXPECT_FALSE(asOwner.signerOf(unsignedGrant));
    ASSERT_TRUE(asOwner.signerOf(grant(admin, owner.box)));
    EXPECT_EQ(asOwner.signerOf(grant(admin, owner.box))->userId, "u2");
    EXPECT_EQ(asOwner.signerOf(grant(member, owner.box))->role, "member");
    EXPECT_FALSE(asOwner.signerOf(grant(stranger, owner.box)));
    EXPECT_EQ(failureOf([&] { asOwner.signerOf("znv2.x.y"); }), Failure("unsupported", "Unknown envelope prefix"));

    // A signer whose certificate does not match the roster counts as no certified member.
    std::map<std::string, std::string> swapped = certificates;
    // The final argument sets the account key version to 2. Keys, role and serial stay the same,
    // yet the statement differs from the listed one, so the admin's signatures stop counting.
    swapped["u2"] = issueMemberCertificate(identity, trustPublicKeys(admin), "admin", 1, "u2", 2);
    const OrganizationTrust served =
        openOrganizationTrust(true, swapped, publicPart(identity), "o1", {}, roster, {}, member, "u3");
    EXPECT_FALSE(served.signerOf(grant(admin, member.box)));
    EXPECT_EQ(failureOf([&] { served.verifierForGrant(grant(admin, member.box)); }),
              Failure("untrusted", "The grant is not signed by a certified member of the organisation"));
}

// Follows one rotation from the refused inputs through the new statements to a client that still
// holds a pin on the old identity. u2 is left out of the staying list, which is how a member is
// removed.
TEST_F(OrgTrustTest, RotationReCertifiesTheMembersWhoStay) {
    const KeySet fourth = KeySet::generate();
    // u3 gets account key version 2 so that the test can see the rotation carry it over instead of
    // falling back to 1.
    certificates["u3"] = issueMemberCertificate(identity, trustPublicKeys(member), "member", 1, "u3", 2);
    certificates["u4"] = issueMemberCertificate(identity, trustPublicKeys(fourth), "member", 1, "u4");
    roster = createRoster(identity, values(certificates), 1);
    const std::string pin1 = pinOf("u1", identity, roster);
    const OrganizationTrust before = open("u1", {pin1});

    const std::vector<MemberCertificate> staying{before.member("u1"), before.member("u3"), before.member("u4")};
    EXPECT_EQ(
        failureOf([&] { rotateOrganizationIdentityWithMembers(identity, {}, roster, std::nullopt, 2, owner.sign); }),
        Failure("invalid_argument", "A rotation re-certifies at least one member"));
    // These two are u3 and u4, both plain members. The new identity key is wrapped for managers
    // only, so at least one must be among those who stay.
    EXPECT_EQ(failureOf([&] {
                  rotateOrganizationIdentityWithMembers(identity, {staying[1], staying[2]}, roster, std::nullopt, 2,
                                                        owner.sign);
              }),
              Failure("invalid_argument", "Nobody would hold the new identity key"));

    const PublicKey recovery(Bytes(32, 3));
    IdentityRotation rotation =
        rotateOrganizationIdentityWithMembers(identity, staying, roster, recovery, 2, owner.sign);
    EXPECT_EQ(rotation.identity.version(), 2);
    ASSERT_TRUE(rotation.identity.keyPair());
    // The rotation statement is verified with the old identity, which is what lets a client pinned
    // there move on to the new one.
    EXPECT_EQ(verifyIdentityRotation(rotation.rotation, identity).id(), rotation.identity.id());
    ASSERT_EQ(rotation.certificates.size(), 3u);
    // Three certificates but a single wrap: u1 is the only manager left, since the admin does not
    // stay.
    ASSERT_EQ(rotation.identityWraps.size(), 1u);
    EXPECT_TRUE(rotation.identityWraps.contains("u1"));

    const Roster next = verifyRoster(rotation.roster, rotation.identity);
    EXPECT_EQ(next.version, 2);
    // The new roster names the hash of the last roster signed by the old identity, so the chain is
    // unbroken across the rotation.
    EXPECT_EQ(parseStatement(next.token).string("prev"), statementHash(roster));
    ASSERT_TRUE(next.recoveryKey);
    EXPECT_EQ(next.recoveryKey->bytes(), recovery.bytes());
    // Role, both keys and account key version must survive unchanged; only the serial moves to 2,
    // and the roster entry must carry the same serial and hash as the certificate.
    for (const auto& [user, text] : rotation.certificates) {
        SCOPED_TRACE(user);
        const MemberCertificate renewed = verifyMemberCertificate(text, rotation.identity, user);
        EXPECT_EQ(renewed.serial, 2);
        EXPECT_EQ(next.entry(user)->serial, 2);
        EXPECT_EQ(next.entry(user)->hash, renewed.hash);
        EXPECT_EQ(renewed.role, before.member(user).role);
        EXPECT_EQ(renewed.signing.id(), before.member(user).signing.id());
        EXPECT_EQ(renewed.encryption.id(), before.member(user).encryption.id());
        EXPECT_EQ(certificateAccountKeyVersion(renewed), user == "u3" ? 2 : 1);
    }

    // Members pinned on the old identity follow the rotation; the admin who left is no longer certified.
    OrgIdentity outgoing = identity;
    // All four members change together, because open reads them together and the new roster and
    // certificates verify only under the new identity.
    identity = rotation.identity;
    certificates = rotation.certificates;
    roster = rotation.roster;
    rotations = {rotation.rotation};
    const OrganizationTrust after = open("u1", {pin1});
    EXPECT_EQ(after.identity().version(), 2);
    EXPECT_EQ(after.role(), "owner");
    EXPECT_FALSE(after.isMember("u2"));
    EXPECT_TRUE(after.isMember("u4"));

    // The owner opens the new key from its wrap, which it signed itself.
    const std::string& wrap = rotation.identityWraps.at("u1");
    OrgIdentity opened =
        unwrapOrganizationIdentityKey(wrap, owner.box, after.identity(), "u1", after.verifierForGrant(wrap));
    EXPECT_TRUE(opened.sameKeyAs(rotation.identity));
    opened.wipeKey();
    // TearDown wipes only the identity the fixture holds at the end, so the replaced one and the
    // unwrapped one are wiped here.
    outgoing.wipeKey();
}

// The account key version is separate from the serial: u3 has serial 1 and key version 3. A
// certificate issued without the argument, like u2's, reads as version 1.
TEST_F(OrgTrustTest, CertificateAccountKeyVersionIsReadFromTheStatement) {
    certificates["u3"] = issueMemberCertificate(identity, trustPublicKeys(member), "member", 1, "u3", 3);
    roster = createRoster(identity, values(certificates), 1);
    const OrganizationTrust trust = open("u1", {}, true);
    EXPECT_EQ(certificateAccountKeyVersion(trust.member("u3")), 3);
    EXPECT_EQ(certificateAccountKeyVersion(trust.member("u2")), 1);
}

} // namespace
