// The demo server's trust uploads, recovery answers, vault-key rotation, group key grants and key-maintenance
// task queue.
#include <functional>

#include <gtest/gtest.h>

#include "core/demo/mock_zelvon_api.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "crypto/statements.h"
#include "mock_api_fixture.h"
#include "support/run_task.h"

namespace zelvon::test {
namespace {

using namespace std::chrono_literals;

// All three are active members of the group. Only trustU2 starts with a grant; trustU3 is the one
// whose access ends in the task tests, and trustU4 is the member who has no key yet.
const QString trustU2 = QStringLiteral("u2");
const QString trustU3 = QStringLiteral("u3");
const QString trustU4 = QStringLiteral("u4");
// The helpers below write "o1" and "v-g1" out as plain text, so a change to these ids has to be
// made there as well.
const QString orgId = QStringLiteral("o1");
const QString groupId = QStringLiteral("g1");
const QString groupVaultId = QStringLiteral("v-g1");

// An envelope under a throw-away key whose header names the key version.
QString sealedAt(std::optional<std::int64_t> keyVersion) {
    // Nothing in these tests opens the envelope. What counts is the key version in its header, by
    // which the server tells current grants and item keys from outdated ones.
    const Bytes key(32, 9);
    const Bytes plain{1, 2, 3};
    return QString::fromStdString(
        aeadSeal({{"vault", "v-g1"}}, key, "v-g1", plain, purposes::vaultKey, {.keyVersion = keyVersion}));
}

// A roster statement of the given version listing the users, signed by a throw-away key (the demo verifies none).
QString rosterOf(std::int64_t version, const std::vector<std::string>& users) {
    // Of each entry the tests depend on "u", which rosterMembers returns, and of the body on "v",
    // which rosterVersion returns.
    Json members = Json::array();
    for (const std::string& user : users)
        members.push_back(Json{{"h", "hash"}, {"s", 1}, {"u", user}});
    const Json body{{"iat", 1},   {"iv", 1},  {"members", members}, {"org", "o1"},
                    {"prev", ""}, {"rk", ""}, {"v", version}};
    // A fixed seed gives the same signing key on each run, so the roster does not depend on random
    // keys.
    const SignKeyPair signer = SignKeyPair::fromSeed(Bytes(32, 5));
    return QString::fromStdString(signStatement(statement_type::roster, body, signer));
}

// An empty status or code means that the exception must have none, not that any value will do.
struct Refusal {
    std::optional<int> status;
    std::optional<std::string> code;
    QString message;
};

// The received message is added to a failed status or code check, since it tells which other
// refusal came instead.
void trustExpectRefusal(const std::function<void()>& call, const Refusal& expected) {
    const ApiException refusal = refusalOf(call);
    EXPECT_EQ(refusal.status(), expected.status) << refusal.message().toStdString();
    EXPECT_EQ(refusal.code(), expected.code) << refusal.message().toStdString();
    EXPECT_EQ(refusal.message(), expected.message);
}

// A demo server without latency on a manual clock, holding organization "o1" (the user, trustU2, trustU3 and trustU4)
// with one group "g1" of them all and its vault "v-g1" at key version 1, whose key the user and trustU2 hold.
class MockTrustTest : public ::testing::Test {
protected:
    // trustU3 and trustU4 belong to the group but get no grant, so the fixture starts with members
    // who still wait for the vault key. The tests change this state directly to set up situations
    // that would take several calls to reach.
    MockTrustTest() {
        Organization organization;
        organization.id = orgId;
        organization.name = QStringLiteral("Team");
        organization.role = OrgRole::owner;
        organization.members = {demoMember(demoUserId, OrgRole::owner), demoMember(trustU2, OrgRole::admin),
                                demoMember(trustU3, OrgRole::member), demoMember(trustU4, OrgRole::member)};
        Group group;
        group.id = groupId;
        group.name = QStringLiteral("Everyone");
        group.vaultId = groupVaultId;
        group.memberIds = {demoUserId, trustU2, trustU3, trustU4};
        organization.groups.push_back(group);
        state().organizations.push_back(organization);

        MockVault vault;
        vault.id = groupVaultId;
        vault.type = VaultType::group;
        vault.groupId = groupId;
        vault.orgId = orgId;
        // The grants are sealed at version 1 to match the vault's initial key version; with any
        // other number they would not count as current.
        vault.grants.set(demoUserId, sealedAt(1));
        vault.grants.set(trustU2, sealedAt(1));
        state().vaults.set(vault.id, vault);
    }

    MockServerState& state() { return core.state(); }
    // Dereferences the result of find, so the vault must exist. It returns the stored vault, and
    // changes made through it reach the server.
    MockVault& groupVault() { return *state().vaults.find(groupVaultId); }

    // A stored item of the vault whose wrapped key is sealed at the vault-key version.
    MockItem& addItem(const QString& vaultId, std::int64_t vaultKeyVersion) {
        MockItem item;
        item.id = core.newId(QStringLiteral("i"));
        item.vaultId = vaultId;
        item.encryptedMetadata = QStringLiteral("meta-") + item.id;
        // The version in this envelope is what makes an item outdated later: after a rotation to
        // version 2, an item still sealed at 1 counts as work left.
        item.wrappedItemKey = sealedAt(vaultKeyVersion);
        item.updatedAt = clock.now();
        // Copied first because item is moved in the same call that needs the id. The reference
        // returned is to the stored item, so tests can go on editing it.
        const QString id = item.id;
        return state().items.set(id, std::move(item));
    }

    // The group-key task that the end of trustU3's access queues: the vault must reach key version 2.
    MockTask& queueGroupKeyTask() {
        // Target 2 is one more than the vault's current version 1, so exactly one rotation is
        // asked for. Queueing the same task again while it is open returns the existing one.
        return core.queueTask(orgId, QString::fromLatin1(MaintenanceTaskType::rotateGroupKey),
                              QStringLiteral("removed_from_organization"), trustU3,
                              MockTaskQueueing{.groupId = groupId, .target = 2, .vaultId = groupVaultId});
    }

    // An identity-key task; the user holds a wrap of the identity key at version 1.
    QString queueIdentityTask() {
        // The trust record has to be there before the task is claimed: without an identity wrap
        // the user is not eligible. Setting it replaces the organization's whole record, pins and
        // roster included.
        MockTrust trust;
        trust.identity = Json{{"version", 1}, {"key_id", "kid"}, {"public_key", "pk"}};
        trust.identityWraps.set(demoUserId, QStringLiteral("wrap"));
        state().trust.set(orgId, trust);
        // The baseline notes the identity version at the time of queueing. The task is finished
        // once the current version is higher, so going from 1 to 2 is enough.
        return core
            .queueTask(orgId, QString::fromLatin1(MaintenanceTaskType::rotateIdentityKey), QStringLiteral("suspended"),
                       trustU3, MockTaskQueueing{.baseline = Json{{"identity_version", 1}}})
            .id;
    }

    // Changes the version in the state directly, as if the rotation had happened without the task
    // being completed. It needs the record that queueIdentityTask creates.
    void rotateIdentity() { state().trust.find(orgId)->identity = Json{{"version", 2}}; }

    // Returns the stored task, so tests can set claims and checkpoints of other managers on it. An
    // unknown id throws, which ends the test at the mistake.
    MockTask& task(const QString& id) {
        for (MockTask& task : state().maintenanceTasks) {
            if (task.id == id)
                return task;
        }
        throw std::logic_error("no such task");
    }

    // The order is needed: api is built on clock, and core refers into api. The latency of zero
    // lets calls through api finish as soon as they are started, without advancing the clock.
    ManualClock clock;
    MockZelvonApi api{clock, Microseconds::zero()};
    MockServerCore& core = api.core();
};

// ---- Trust ----

TEST_F(MockTrustTest, TrustUploadsAreStoredAsTheyComeAndMerged) {
    // A refused upload must not leave a trust record behind, in contrast to a pin, which creates
    // one for an organization the server does not know.
    trustExpectRefusal([&] { core.putOrganizationTrust(QStringLiteral("o9"), QStringLiteral("r"), {}, {}, {}, {}); },
                       {404, std::nullopt, QStringLiteral("Organization not found.")});
    EXPECT_FALSE(state().trust.contains(QStringLiteral("o9")));

    TrustUpload first;
    first.certificates = {{demoUserId, QStringLiteral("cert-u1")}, {trustU2, QStringLiteral("cert-u2")}};
    first.identity = Json{{"version", 1}, {"key_id", "kid1"}, {"public_key", "pk1"}};
    first.identityWraps = {{demoUserId, QStringLiteral("wrap-u1")}};
    auto published = startTask(api.putOrganizationTrust(orgId, QStringLiteral("roster-1"), first));
    ASSERT_TRUE(published->done);
    const Organization afterFirst = published->get();
    ASSERT_TRUE(afterFirst.trust.has_value());
    EXPECT_EQ(afterFirst.trust->rosterToken, QStringLiteral("roster-1"));
    EXPECT_EQ(afterFirst.trust->myIdentityWrap, QStringLiteral("wrap-u1"));

    // Sends a changed certificate, a new one, a new identity and a rotation, but no wraps. So one
    // upload shows replacing (trustU2), adding (trustU3) and keeping what was left out (the user's
    // certificate and wrap).
    TrustUpload second;
    second.certificates = {{trustU2, QStringLiteral("cert-u2-new")}, {trustU3, QStringLiteral("cert-u3")}};
    second.identity = Json{{"version", 2}, {"key_id", "kid2"}, {"public_key", "pk2"}};
    second.rotation = QStringLiteral("rotation-1-2");
    auto next = startTask(api.putOrganizationTrust(orgId, QStringLiteral("roster-2"), second));
    const Organization afterSecond = next->get();
    ASSERT_TRUE(afterSecond.trust.has_value());
    const OrgTrustData& trust = *afterSecond.trust;
    // The version is that of the identity key, taken from the uploaded JSON. The roster token here
    // is plain text and has no part in it.
    EXPECT_EQ(trust.version, 2);
    EXPECT_EQ(trust.publicKey, QStringLiteral("pk2"));
    EXPECT_EQ(trust.keyId, QStringLiteral("kid2"));
    EXPECT_EQ(trust.rosterToken, QStringLiteral("roster-2"));
    // Rotations are collected rather than replaced. The first upload had none, so the list holds
    // just this one.
    EXPECT_EQ(trust.rotations, std::vector<QString>{QStringLiteral("rotation-1-2")});
    const std::map<QString, QString> certificates{{demoUserId, QStringLiteral("cert-u1")},
                                                  {trustU2, QStringLiteral("cert-u2-new")},
                                                  {trustU3, QStringLiteral("cert-u3")}};
    EXPECT_EQ(trust.certificates, certificates);
    // Wraps not sent again stay.
    EXPECT_EQ(trust.myIdentityWrap, QStringLiteral("wrap-u1"));
}

TEST_F(MockTrustTest, APinForAnUnknownOrganizationCreatesItsTrustRecord) {
    auto pinned = startTask(api.putOrganizationPin(QStringLiteral("o9"), QStringLiteral("pin-o9")));
    ASSERT_TRUE(pinned->done);
    pinned->get();
    const MockTrust* created = state().trust.find(QStringLiteral("o9"));
    ASSERT_NE(created, nullptr);
    // The new record holds the pin and nothing else. Identity and roster stay unset, so later code
    // must not take an existing record as a sign that trust was published.
    EXPECT_FALSE(created->identity.has_value());
    EXPECT_FALSE(created->roster.has_value());
    ASSERT_NE(created->pins.find(demoUserId), nullptr);
    EXPECT_EQ(*created->pins.find(demoUserId), QStringLiteral("pin-o9"));

    // Here the pin comes before any trust upload. The upload that follows has to merge into the
    // record the pin created, or the pin would be lost.
    core.putOrganizationPin(orgId, QStringLiteral("pin-o1"));
    const Organization organization =
        core.putOrganizationTrust(orgId, QStringLiteral("roster"), {}, Json{{"version", 1}}, {}, std::nullopt);
    ASSERT_TRUE(organization.trust.has_value());
    EXPECT_EQ(organization.trust->myPin, QStringLiteral("pin-o1"));
}

TEST_F(MockTrustTest, RosterMembersAndVersionAreReadWithoutVerifying) {
    // With no trust record at all the three readers answer empty or 0 and do not refuse, so
    // callers can compare versions without checking first.
    EXPECT_TRUE(core.rosterMembers(orgId).empty());
    EXPECT_EQ(core.rosterVersion(orgId), 0);
    EXPECT_EQ(core.identityVersion(orgId), 0);

    // Roster version 4 and identity version 3 differ on purpose, so mixing up the two counters
    // would show.
    core.putOrganizationTrust(orgId, rosterOf(4, {"u1", "u3"}), {}, Json{{"version", 3}}, {}, std::nullopt);
    EXPECT_EQ(core.rosterMembers(orgId), (std::vector<QString>{demoUserId, trustU3}));
    EXPECT_EQ(core.rosterVersion(orgId), 4);
    EXPECT_EQ(core.identityVersion(orgId), 3);

    // A roster that does not parse still counts as a roster, without members.
    core.putOrganizationTrust(orgId, QStringLiteral("garbled"), {}, std::nullopt, {}, std::nullopt);
    EXPECT_TRUE(core.rosterMembers(orgId).empty());
    // An unreadable roster counts as version 1, which keeps it apart from 0, the answer for no
    // roster. Its members are unknown and so come back as an empty list.
    EXPECT_EQ(core.rosterVersion(orgId), 1);
}

// ---- Recovery ----

TEST(MockTrustRecovery, RecoveryAnswersAtOnceWhileNothingIsSetUp) {
    ManualClock clock;
    // Built with the default latency, and the clock is never advanced. That both tasks are done
    // straight away therefore shows that these calls skip the latency.
    MockZelvonApi api(clock);

    auto status = startTask(api.recoveryStatus(orgId));
    auto sessions = startTask(api.recoverySessions(orgId));
    ASSERT_TRUE(status->done && sessions->done);
    const RecoveryStatus answer = status->get();
    EXPECT_FALSE(answer.configured);
    EXPECT_EQ(answer.keyVersion, 0);
    EXPECT_EQ(answer.threshold, 0);
    EXPECT_TRUE(answer.holders.empty());
    EXPECT_FALSE(answer.iHoldAShare);
    EXPECT_FALSE(answer.rotationPending);
    EXPECT_FALSE(answer.rosterRecoveryKeyStale);
    EXPECT_FALSE(answer.recoveryPublicKey.has_value());
    EXPECT_TRUE(answer.uncovered.empty());
    EXPECT_TRUE(sessions->get().empty());
}

// Follows one session from start to end: refused before a split exists, collecting approvals, open
// at the threshold, keys handed out and put back, then closed. Each stage depends on the one
// before, so the order of the calls cannot be changed.
TEST_F(MockTrustTest, ARecoverySessionReleasesItsCopiesOnlyOnceEnoughHoldersApproved) {
    auto early = startTask(api.openRecoverySession(orgId, QStringLiteral("lost"), groupId, std::nullopt));
    ASSERT_TRUE(early->done);
    trustExpectRefusal([&] { early->get(); }, {409, "recovery_not_configured",
                                               QStringLiteral("Recovery is not set up for this organization.")});

    // Two holders and a threshold of 2, so the user's approval alone is not enough and both must
    // agree.
    startTask(api.putRecoverySplit(orgId, QStringLiteral("pk"),
                                   {{demoUserId, QStringLiteral("s1")}, {trustU2, QStringLiteral("s2")}}, 2))
        ->get();
    startTask(api.putRecoveryCopies(orgId, {RecoveryVaultCopy{groupVaultId, 1, sealedAt(1)}}))->get();
    auto opened = startTask(api.openRecoverySession(orgId, QStringLiteral("  lost laptop "), groupId, trustU3));
    ASSERT_TRUE(opened->done);
    const RecoverySession session = opened->get();
    EXPECT_EQ(session.status, QStringLiteral("collecting"));
    // The blanks around the reason are removed before it is stored.
    EXPECT_EQ(session.reason, QStringLiteral("lost laptop"));
    EXPECT_EQ(session.threshold, 2);
    // The user holds a share and has not approved yet, so approving is offered. Fetching the share
    // is not, until the session is open.
    EXPECT_TRUE(session.canApprove);
    EXPECT_FALSE(session.canFetchShare);

    // Nothing is released before the threshold of holders approved.
    auto shareEarly = startTask(api.recoveryShare(orgId, session.id));
    auto keysEarly = startTask(api.recoverySessionKeys(orgId, session.id));
    for (const auto& get : std::vector<std::function<void()>>{[&] { shareEarly->get(); }, [&] { keysEarly->get(); }})
        trustExpectRefusal(get, {409, "recovery_not_approved", QStringLiteral("This recovery has not been approved.")});

    const RecoverySession mine =
        startTask(api.actOnRecoverySession(orgId, session.id, QStringLiteral("approve")))->get();
    // One of two approvals: the session goes on collecting, and the same holder is not offered to
    // approve again.
    EXPECT_EQ(mine.approvals, 1);
    EXPECT_EQ(mine.status, QStringLiteral("collecting"));
    EXPECT_FALSE(mine.canApprove);
    api.approveRecoveryAs(session.id, trustU3); // holds no share: ignored
    // The second holder brings the count to 2, the threshold, and the session opens. The count is
    // exactly 2 below, so the attempt by trustU3 added nothing.
    api.approveRecoveryAs(session.id, trustU2);
    const std::vector<RecoverySession> listed = startTask(api.recoverySessions(orgId))->get();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].status, QStringLiteral("open"));
    EXPECT_EQ(listed[0].approvals, 2);
    EXPECT_TRUE(listed[0].canFetchShare);

    // The share returned is the user's own, "s1", not that of the other holder.
    EXPECT_EQ(startTask(api.recoveryShare(orgId, session.id))->get(), QStringLiteral("s1"));
    const std::vector<RecoveryVaultCopy> copies = startTask(api.recoverySessionKeys(orgId, session.id))->get();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].vaultId, groupVaultId);
    EXPECT_EQ(copies[0].keyVersion, 1);
    // Two keys are put back, one for the vault's current version 1 and one for version 5. The
    // second is skipped without a refusal, because a key of another version would leave trustU4
    // with a grant that does not fit the vault.
    startTask(api.putRecoveredKeys(orgId, session.id,
                                   {RecoveredKey{groupVaultId, 1, trustU3, QStringLiteral("for-u3")},
                                    RecoveredKey{groupVaultId, 5, trustU4, QStringLiteral("stale version")}}))
        ->get();
    EXPECT_EQ(*groupVault().grants.find(trustU3), QStringLiteral("for-u3"));
    EXPECT_FALSE(groupVault().grants.contains(trustU4));

    // Closing ends the session for good: the later attempt to cancel it is a conflict and does not
    // change the status.
    EXPECT_EQ(startTask(api.actOnRecoverySession(orgId, session.id, QStringLiteral("close")))->get().status,
              QStringLiteral("closed"));
    auto cancel = startTask(api.actOnRecoverySession(orgId, session.id, QStringLiteral("cancel")));
    trustExpectRefusal([&] { cancel->get(); },
                       {409, "recovery_ended", QStringLiteral("This recovery has already ended.")});
}

TEST_F(MockTrustTest, ARecoverySplitIsKeptAndANewOneAsksForNewCopies) {
    auto split = startTask(api.putRecoverySplit(
        orgId, QStringLiteral("pk"), {{demoUserId, QStringLiteral("s1")}, {trustU2, QStringLiteral("s2")}}, 2));
    ASSERT_TRUE(split->done);
    split->get();
    auto status = startTask(api.recoveryStatus(orgId));
    ASSERT_TRUE(status->done);
    RecoveryStatus answer = status->get();
    EXPECT_TRUE(answer.configured);
    EXPECT_EQ(answer.keyVersion, 1);
    EXPECT_EQ(answer.threshold, 2);
    EXPECT_EQ(answer.holders, (std::vector<QString>{demoUserId, trustU2}));
    EXPECT_TRUE(answer.iHoldAShare);
    EXPECT_EQ(answer.recoveryPublicKey, QStringLiteral("pk"));
    // A split alone covers nothing. The group vault stays on the uncovered list until a copy of
    // its key is stored for the recovery key.
    ASSERT_EQ(answer.uncovered.size(), 1u);
    EXPECT_EQ(answer.uncovered[0].vaultId, groupVaultId);

    // A copy of the current key version covers the vault until the key is split again.
    auto copies = startTask(api.putRecoveryCopies(orgId, {RecoveryVaultCopy{groupVaultId, 1, sealedAt(1)}}));
    ASSERT_TRUE(copies->done);
    copies->get();
    auto covered = startTask(api.recoveryStatus(orgId));
    ASSERT_TRUE(covered->done);
    EXPECT_TRUE(covered->get().uncovered.empty());
    // The new split raises the recovery key version from 1 to 2. The copy stored above was made
    // for the former key, so the vault is uncovered again although its own key has not changed.
    auto again = startTask(api.putRecoverySplit(orgId, QStringLiteral("pk2"), {{demoUserId, QStringLiteral("s3")}}, 1));
    ASSERT_TRUE(again->done);
    again->get();
    auto after = startTask(api.recoveryStatus(orgId));
    ASSERT_TRUE(after->done);
    answer = after->get();
    EXPECT_EQ(answer.keyVersion, 2);
    EXPECT_EQ(answer.uncovered.size(), 1u);
}

TEST(MockTrustRecovery, AGroupRecoveryCopyGoesToEveryVaultOfTheGroup) {
    ManualClock slowClock;
    MockZelvonApi slow(slowClock);
    MockVault vault;
    vault.id = groupVaultId;
    vault.type = VaultType::group;
    vault.groupId = groupId;
    slow.core().state().vaults.set(vault.id, vault);
    // A vault of another group serves as the counter-check: the copy must reach the vaults of g1
    // and leave this one without.
    MockVault other;
    other.id = QStringLiteral("v-g2");
    other.type = VaultType::group;
    other.groupId = QStringLiteral("g2");
    slow.core().state().vaults.set(other.id, other);

    auto copied = startTask(slow.putGroupRecoveryCopy(groupId, 7, QStringLiteral("recovery-copy")));
    // Other than the recovery calls above, this one takes the latency: it is not done when started
    // and finishes after 220 ms.
    EXPECT_FALSE(copied->done);
    slowClock.advance(220ms);
    ASSERT_TRUE(copied->done);
    copied->get();
    EXPECT_EQ(slow.core().state().vaults.find(groupVaultId)->recoveryCopy, QStringLiteral("recovery-copy"));
    // The call names version 7, but only the copy is stored. The vault's own key version must stay
    // 1, or its grants would look outdated.
    EXPECT_EQ(slow.core().state().vaults.find(groupVaultId)->keyVersion, 1);
    EXPECT_FALSE(slow.core().state().vaults.find(other.id)->recoveryCopy.has_value());
}

// ---- Vault rotation ----

TEST_F(MockTrustTest, RotationMaterialListsStoredItemsOfTheVaultOnly) {
    // The material must hold what a new vault key has to rewrap: stored items of this vault, in
    // the order they were added. A draft and an item of another vault are added in between to show
    // that both are left out.
    const QString first = addItem(groupVaultId, 1).id;
    core.createItem(groupVaultId, VaultItemType::note, std::nullopt); // a draft
    addItem(demoPersonalVaultId, 1);
    MockItem& second = addItem(groupVaultId, 1);
    // Edited through the reference after storing, so the material has to be read from the current
    // state of the item.
    second.itemKeyVersion = 3;
    second.targets = {ItemTarget{}};

    const std::vector<RotationItem> material = core.vaultRotationMaterial(groupVaultId);
    ASSERT_EQ(material.size(), 2u);
    EXPECT_EQ(material[0].id, first);
    EXPECT_EQ(material[1].id, second.id);
    EXPECT_EQ(material[1].itemKeyVersion, 3);
    EXPECT_EQ(material[1].wrappedItemKey, second.wrappedItemKey);
    EXPECT_EQ(material[1].encryptedMetadata, second.encryptedMetadata);
    EXPECT_EQ(material[1].targets.size(), 1u);
    // An unknown vault gives an empty list, whereas rotateVault refuses it with 404.
    EXPECT_TRUE(core.vaultRotationMaterial(QStringLiteral("v9")).empty());
}

// rotateVault has two modes, told apart by the version. The current version with no grants is a
// batch that rewrites items only; the current version plus one is the rotation itself, which also
// replaces the grants and the recovery copy. Anything else is refused.
TEST_F(MockTrustTest, RotateVault) {
    MockItem& item = addItem(groupVaultId, 1);
    const QString itemId = item.id;
    const QString personalItemId = addItem(demoPersonalVaultId, 1).id;
    // Kept for comparison: a batch for the group vault that names this item must leave its key as
    // it was.
    const QString personalKey = state().items.find(personalItemId)->wrappedItemKey;
    groupVault().recoveryCopy = QStringLiteral("old-recovery");
    const auto rewrite = [&](const QString& id, const char* tag) {
        return RotationItem{id,
                            1,
                            QStringLiteral("wik-") + QString::fromLatin1(tag),
                            QStringLiteral("meta-") + QString::fromLatin1(tag),
                            {}};
    };
    // Only the user is listed, at version 2. A rotation takes the list as the complete set of
    // grants, so trustU2 loses access by being left out.
    const std::vector<MemberKey> grants{{demoUserId, sealedAt(2)}};

    trustExpectRefusal([&] { core.rotateVault(QStringLiteral("v9"), {}, 2, grants, std::nullopt); },
                       {404, std::nullopt, QStringLiteral("Vault not found.")});
    // The vault is at version 1, so 3 skips a version and 0 goes back. A skipped version would
    // leave a gap that no grant covers.
    for (const std::int64_t version : {std::int64_t{3}, std::int64_t{0}}) {
        trustExpectRefusal(
            [&] { core.rotateVault(groupVaultId, {rewrite(itemId, "x")}, version, grants, std::nullopt); },
            {409, std::nullopt, QStringLiteral("Key version must advance by one.")});
    }
    // Grants at the current version are no batch.
    trustExpectRefusal([&] { core.rotateVault(groupVaultId, {}, 1, grants, std::nullopt); },
                       {409, std::nullopt, QStringLiteral("Key version must advance by one.")});
    // The refused calls carried a rewrite of the item too. Its metadata is unchanged, so the
    // version is checked before anything is written.
    EXPECT_EQ(groupVault().keyVersion, 1);
    EXPECT_EQ(state().items.find(itemId)->encryptedMetadata, QStringLiteral("meta-") + itemId);

    // A batch at the current version rewrites items only; unknown ids and items of other vaults are skipped.
    core.rotateVault(groupVaultId,
                     {rewrite(itemId, "batch"), rewrite(QStringLiteral("i999"), "none"), rewrite(personalItemId, "p")},
                     1, {}, std::nullopt);
    EXPECT_EQ(groupVault().keyVersion, 1);
    // Both original grants survive a batch. An empty grant list at the current version means
    // "leave them", not "remove all".
    EXPECT_EQ(groupVault().grants.size(), 2u);
    EXPECT_EQ(groupVault().recoveryCopy, QStringLiteral("old-recovery"));
    EXPECT_EQ(state().items.find(itemId)->wrappedItemKey, QStringLiteral("wik-batch"));
    EXPECT_EQ(state().items.find(itemId)->encryptedMetadata, QStringLiteral("meta-batch"));
    EXPECT_EQ(state().items.find(personalItemId)->wrappedItemKey, personalKey);
    // Skipping an unknown id must not create an item under it.
    EXPECT_FALSE(state().items.contains(QStringLiteral("i999")));

    // Version + 1 without a recovery key: new grants, recovery copy cleared, items rewritten; the target stays.
    state().rotationTargets.set(groupVaultId, 3);
    // Rotates from 1 to 2 while the pending target is 3. The target is not reached yet, so it has
    // to remain and go on asking for another rotation.
    auto rotated = startTask(api.rotateVault(groupVaultId, {rewrite(itemId, "v2")}, 2, grants));
    ASSERT_TRUE(rotated->done);
    rotated->get();
    EXPECT_EQ(groupVault().keyVersion, 2);
    // The old copy holds the former key and would be of no use for recovery, so it is cleared when
    // the rotation brings no new one.
    EXPECT_FALSE(groupVault().recoveryCopy.has_value());
    ASSERT_EQ(groupVault().grants.size(), 1u);
    EXPECT_EQ(*groupVault().grants.find(demoUserId), grants[0].wrappedKey);
    EXPECT_EQ(state().items.find(itemId)->wrappedItemKey, QStringLiteral("wik-v2"));
    EXPECT_EQ(*state().rotationTargets.find(groupVaultId), 3);

    // The next step, from 2 to 3, brings a recovery copy, which is stored together with the new
    // version.
    core.rotateVault(groupVaultId, {}, 3, grants, QStringLiteral("new-recovery"));
    EXPECT_EQ(groupVault().recoveryCopy, QStringLiteral("new-recovery"));
}

// ---- Group key grants ----

TEST_F(MockTrustTest, GroupKeyGrantsListEligibleMembersWithoutTheTargetKey) {
    trustExpectRefusal([&] { core.groupKeyGrants(QStringLiteral("g9")); },
                       {404, std::nullopt, QStringLiteral("Group not found.")});

    // The user without a statement, trustU2 holding the current key, trustU3 suspended, trustU4 without a grant.
    std::vector<Member> members{demoMember(demoUserId, OrgRole::owner, true, false),
                                demoMember(trustU2, OrgRole::admin), demoMember(trustU3, OrgRole::member, false),
                                demoMember(trustU4, OrgRole::member)};
    state().organizations[0].members = members;
    // Without a grant the user becomes pending like trustU4. The user is listed even without a key
    // statement, which is not so for other members.
    groupVault().grants.take(demoUserId);
    GroupKeyGrants grants = core.groupKeyGrants(groupId);
    EXPECT_EQ(grants.vaultId, groupVaultId);
    EXPECT_EQ(grants.keyVersion, 1);
    EXPECT_EQ(grants.pendingUserIds, (std::vector<QString>{demoUserId, trustU4}));
    EXPECT_FALSE(grants.recoveryRequired);
    EXPECT_FALSE(grants.recoveryCovered.has_value());

    // Another member without a statement is never listed; the user is listed only while active.
    members[3] = demoMember(trustU4, OrgRole::member, true, false);
    // Now nobody is left: the user and trustU3 are inactive, trustU2 holds the key and trustU4 has
    // no statement.
    members[0].active = false;
    // organizations holds its own copy of the members, so each change to the local list has to be
    // assigned again to take effect.
    state().organizations[0].members = members;
    EXPECT_TRUE(core.groupKeyGrants(groupId).pendingUserIds.empty());

    // A pending rotation raises the target: trustU2's grant at version 1 no longer counts, one without a version does.
    members[0].active = true;
    members[3] = demoMember(trustU4, OrgRole::member);
    state().organizations[0].members = members;
    state().rotationTargets.set(groupVaultId, 2);
    // With the target at 2, the user's grant is current and trustU2's grant at version 1 is not.
    // The grant of trustU4 has no readable version and counts as held, so trustU2 alone is
    // pending.
    groupVault().grants.set(demoUserId, sealedAt(2));
    groupVault().grants.set(trustU4, QStringLiteral("not an envelope"));
    auto answered = startTask(api.groupKeyGrants(groupId));
    ASSERT_TRUE(answered->done);
    grants = answered->get();
    // The answer gives the version the members need, the target 2, although the vault itself is
    // still at 1.
    EXPECT_EQ(grants.keyVersion, 2);
    EXPECT_EQ(grants.pendingUserIds, std::vector<QString>{trustU2});
}

// ---- Maintenance tasks ----

TEST_F(MockTrustTest, AClaimLapsesAfterSixHundredSeconds) {
    // A claim holds for 600 seconds and then lapses by the clock alone, with no call to release
    // it. The test looks at the view, at further work on the task and at a new claim after that
    // moment.
    const QString taskId = queueIdentityTask();
    auto claimed = startTask(api.claimMaintenanceTask(orgId, taskId));
    ASSERT_TRUE(claimed->done);
    MaintenanceTask view = claimed->get();
    EXPECT_EQ(view.status, QStringLiteral("claimed"));
    EXPECT_EQ(view.claimedByUserId, demoUserId);
    EXPECT_TRUE(view.held);
    EXPECT_EQ(view.attempts, 1);

    // Still held at 599 seconds, no longer at 600: the hold ends at the exact second. From then on
    // the view also leaves out who had claimed the task.
    clock.advance(599s);
    EXPECT_TRUE(core.taskView(task(taskId)).held);
    clock.advance(1s);
    view = core.taskView(task(taskId));
    EXPECT_FALSE(view.held);
    EXPECT_FALSE(view.claimedByUserId.has_value());
    // A lapsed claim gives no right to write, even to the one who held it; the task has to be
    // claimed again.
    trustExpectRefusal([&] { core.checkpointMaintenanceTask(orgId, taskId, QStringLiteral("cp")); },
                       {409, "maintenance_task_not_claimed", QStringLiteral("Claim the task first.")});

    // Another manager's lapsed claim no longer blocks the user.
    task(taskId).claimedBy = trustU2;
    view = core.claimMaintenanceTask(orgId, taskId);
    // attempts counts the claims that were granted, so the second claim makes it 2 though nothing
    // was reported as failed.
    EXPECT_EQ(view.attempts, 2);
    EXPECT_EQ(view.claimedByUserId, demoUserId);

    // The work is done, but a held task is not settled by a listing until its claim lapses.
    rotateIdentity();
    // Settling a held task would take it away from the manager who is working on it, so the
    // listing leaves it claimed.
    EXPECT_EQ(core.maintenanceTasks(orgId).tasks.at(0).status, QStringLiteral("claimed"));
    clock.advance(600s);
    const MaintenanceTask settled = core.maintenanceTasks(orgId).tasks.at(0);
    EXPECT_EQ(settled.status, QStringLiteral("done"));
    EXPECT_FALSE(settled.held);
    EXPECT_FALSE(settled.claimedByUserId.has_value());
    // The time of completion is when the listing noticed that the work was done, not when the
    // identity was rotated 600 seconds earlier.
    EXPECT_EQ(task(taskId).completedAt, clock.now());
    trustExpectRefusal([&] { core.claimMaintenanceTask(orgId, taskId); },
                       {409, "maintenance_task_closed", QStringLiteral("This task is already closed.")});
}

TEST_F(MockTrustTest, CheckpointsExtendTheHoldAndOutliveAFailure) {
    const QString taskId = queueIdentityTask();
    core.claimMaintenanceTask(orgId, taskId);
    // The checkpoint at 500 seconds starts a new hold of 600, up to 1100. The check at 500 + 599 =
    // 1099 seconds would fail if the hold still ended at 600.
    clock.advance(500s);
    MaintenanceTask view = core.checkpointMaintenanceTask(orgId, taskId, QStringLiteral("step-3"));
    EXPECT_EQ(view.checkpoint, QStringLiteral("step-3"));
    EXPECT_TRUE(view.hasCheckpoint);
    EXPECT_TRUE(view.checkpointIsMine);
    clock.advance(599s);
    EXPECT_TRUE(core.taskView(task(taskId)).held);

    auto failed = startTask(api.failMaintenanceTask(orgId, taskId, QStringLiteral("The vault key is missing.")));
    view = failed->get();
    EXPECT_EQ(view.status, QStringLiteral("failed"));
    EXPECT_EQ(view.lastError, QStringLiteral("The vault key is missing."));
    EXPECT_FALSE(view.held);
    EXPECT_FALSE(view.claimedByUserId.has_value());
    EXPECT_TRUE(view.hasCheckpoint);
    // After the failure the view says that a checkpoint exists but withholds its text, as nobody
    // holds the task. Losing it here would mean starting over after each failure.
    EXPECT_FALSE(view.checkpoint.has_value());
    // Reporting a failure gives up the claim, so neither a second failure nor a completion is
    // accepted without claiming again.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { core.failMaintenanceTask(orgId, taskId, QStringLiteral("again")); },
             [&] { core.completeMaintenanceTask(orgId, taskId, {}); },
         }) {
        trustExpectRefusal(call, {409, "maintenance_task_not_claimed", QStringLiteral("Claim the task first.")});
    }

    // The same user claims again and finds the checkpoint; a listing shows that one exists, not its text.
    view = core.claimMaintenanceTask(orgId, taskId);
    EXPECT_EQ(view.checkpoint, QStringLiteral("step-3"));
    EXPECT_EQ(view.attempts, 2);
    const MaintenanceTask listed = core.maintenanceTasks(orgId).tasks.at(0);
    EXPECT_TRUE(listed.hasCheckpoint);
    EXPECT_FALSE(listed.checkpoint.has_value());

    // Checkpointing nothing clears it.
    view = core.checkpointMaintenanceTask(orgId, taskId, std::nullopt);
    EXPECT_FALSE(view.hasCheckpoint);

    // A checkpoint of another manager blocks the user even after that manager's claim lapsed.
    task(taskId).checkpoint = QStringLiteral("theirs");
    task(taskId).checkpointOwner = trustU2;
    task(taskId).claimedBy = trustU2;
    clock.advance(601s);
    // The claim has lapsed, so only the ownership of the checkpoint can be the reason to refuse.
    // It has no time limit here, unlike the claim.
    trustExpectRefusal([&] { core.claimMaintenanceTask(orgId, taskId); },
                       {409, "maintenance_checkpoint_owned",
                        QStringLiteral("Another manager started this task and holds its checkpoint.")});
    view = core.taskView(task(taskId), true);
    EXPECT_TRUE(view.hasCheckpoint);
    EXPECT_FALSE(view.checkpointIsMine);
    // Even in this view the text is withheld from the user, who learns only that a checkpoint
    // exists and belongs to someone else.
    EXPECT_FALSE(view.checkpoint.has_value());
}

TEST_F(MockTrustTest, ClaimRefusals) {
    const QString identityTask = queueIdentityTask();
    const QString groupTask = queueGroupKeyTask().id;
    struct Case {
        const char* name;
        // Run in the loop just before the claim, not when the table is built. The changes add up
        // from case to case, so the order of the cases matters.
        std::function<void()> arrange;
        QString organizationId;
        QString taskId;
        Refusal refusal;
    };
    const std::vector<Case> cases{
        {"unknown task", [] {}, orgId, QStringLiteral("t999"), {404, "not_found", QStringLiteral("No such task.")}},
        {"task of another organization",
         [] {},
         QStringLiteral("o9"),
         groupTask,
         {404, "not_found", QStringLiteral("No such task.")}},
        {"held by another manager",
         [&] {
             task(groupTask).claimedBy = trustU2;
             // The clock does not move in this test, so the hold of 10 seconds stays in force
             // until the next case removes the claim.
             task(groupTask).heldUntil = clock.now() + 10s;
         },
         orgId,
         groupTask,
         {409, "maintenance_task_claimed", QStringLiteral("Another manager is working on this task.")}},
        {"no grant in the task's vault",
         [&] {
             // Clears the claim set up by the case before, so that the missing grant is the only
             // reason left to refuse.
             task(groupTask).claimedBy.reset();
             groupVault().grants.take(demoUserId);
         },
         orgId,
         groupTask,
         {403, "maintenance_not_eligible", QStringLiteral("You cannot do this task.")}},
        {"no identity wrap",
         [&] { state().trust.find(orgId)->identityWraps.clear(); },
         orgId,
         identityTask,
         {403, "maintenance_not_eligible", QStringLiteral("You cannot do this task.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        trustExpectRefusal([&] { core.claimMaintenanceTask(c.organizationId, c.taskId); }, c.refusal);
        // A refused claim must leave no trace: it is not counted as an attempt, and the other task
        // stays pending.
        EXPECT_EQ(task(groupTask).attempts, 0);
        EXPECT_EQ(task(identityTask).status, QStringLiteral("pending"));
    }
    // These calls also need a claim, but for an unknown task the answer is 404 and not "not
    // claimed", so the task is looked up first.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { core.checkpointMaintenanceTask(orgId, QStringLiteral("t999"), std::nullopt); },
             [&] { core.completeMaintenanceTask(orgId, QStringLiteral("t999"), {}); },
             [&] { core.failMaintenanceTask(orgId, QStringLiteral("t999"), QStringLiteral("e")); },
         }) {
        trustExpectRefusal(call, {404, "not_found", QStringLiteral("No such task.")});
    }
}

// Takes the server's checks one at a time: after each refusal just the reported piece of work is
// done, and the next reason appears. The order seen is vault key, items, the removed member's
// grant, then the remaining members.
TEST_F(MockTrustTest, CompletingAGroupKeyTaskNeedsAllItsWorkDone) {
    const QString itemId = addItem(groupVaultId, 1).id;
    // Gives trustU3, whose removal queued the task, a grant to lose. Without it the check for a
    // removed member who still holds the key would have nothing to find.
    groupVault().grants.set(trustU3, sealedAt(1));
    const QString taskId = queueGroupKeyTask().id;
    core.claimMaintenanceTask(orgId, taskId);
    const auto expectWorkLeft = [&](const char* reason, const std::vector<QString>& awaiting = {}) {
        trustExpectRefusal(
            [&] { core.completeMaintenanceTask(orgId, taskId, awaiting); },
            {409, "maintenance_incomplete",
             QStringLiteral("The server still sees work left: ") + QString::fromLatin1(reason) + QStringLiteral(".")});
        // A refused completion keeps the claim, so the manager can finish the rest and try again.
        EXPECT_EQ(task(taskId).status, QStringLiteral("claimed"));
    };

    // The vault is at version 1 and the task's target is 2, so nothing else is looked at yet.
    expectWorkLeft("key_not_rotated");
    // The new key without trustU3, but the item and trustU2's grant are still under version 1.
    core.rotateVault(groupVaultId, {}, 2, {{demoUserId, sealedAt(2)}, {trustU2, sealedAt(1)}, {trustU3, sealedAt(2)}},
                     std::nullopt);
    expectWorkLeft("items_outdated");
    // A batch at the now current version 2: it rewrites the item under the new key and, with no
    // grants given, leaves those of the rotation alone.
    core.rotateVault(groupVaultId, {RotationItem{itemId, 1, sealedAt(2), QStringLiteral("meta"), {}}}, 2, {},
                     std::nullopt);
    expectWorkLeft("removed_member_holds_key");
    groupVault().grants.take(trustU3);
    expectWorkLeft("members_without_current_key");
    // Naming trustU4 does not help, because the outdated grant at version 1 is trustU2's. Members
    // still waiting for the key have to be named by the caller.
    expectWorkLeft("members_without_current_key", {trustU4});

    // With trustU2 named the task is done, although trustU4 has no grant at all. A member without
    // any grant does not hold up the completion; one with an old grant does, unless named.
    auto completed = startTask(api.completeMaintenanceTask(orgId, taskId, {trustU2}));
    ASSERT_TRUE(completed->done);
    const MaintenanceTask view = completed->get();
    EXPECT_EQ(view.status, QStringLiteral("done"));
    EXPECT_FALSE(view.held);
    EXPECT_FALSE(view.claimedByUserId.has_value());
    EXPECT_EQ(task(taskId).completedAt, clock.now());
    trustExpectRefusal([&] { core.completeMaintenanceTask(orgId, taskId, {trustU2}); },
                       {409, "maintenance_task_not_claimed", QStringLiteral("Claim the task first.")});

    // A done task is final: the next request of the same kind for the vault is a new task.
    EXPECT_NE(queueGroupKeyTask().id, taskId);
}

TEST_F(MockTrustTest, WorkLeftOfEachKind) {
    // The roster is at version 2 and still lists trustU3, and the identity is at version 1. The
    // table below is measured against these numbers.
    core.putOrganizationTrust(orgId, rosterOf(2, {"u1", "u3"}), {}, Json{{"version", 1}}, {}, std::nullopt);
    const QString itemId = addItem(groupVaultId, 1).id;
    // Makes tasks that are never put in the queue: unfinishedWork judges the task it is given
    // against the current state, so neither a claim nor an id is needed.
    const auto taskOf = [&](const char* kind, Json baseline, std::optional<QString> itemOrVault = std::nullopt) {
        MockTask made;
        made.organizationId = orgId;
        made.kind = QString::fromLatin1(kind);
        made.baseline = std::move(baseline);
        made.subjectUserId = trustU3;
        // One argument serves both kinds of subject, since a task here concerns either an item or
        // a vault. Putting the id in the wrong field would leave the check without its object.
        if (made.kind == QStringLiteral("rotate_item_key"))
            made.itemId = itemOrVault;
        else
            made.vaultId = itemOrVault;
        return made;
    };
    struct Case {
        const char* name;
        MockTask task;
        // Empty when no work is left. That is also the answer when the item or vault is gone, as
        // there is nothing left to rotate.
        std::optional<QString> reason;
    };
    const std::vector<Case> cases{
        {"subject on the roster", taskOf("publish_roster", Json{{"roster_version", 2}}),
         QStringLiteral("still_on_roster")},
        {"identity not rotated", taskOf("rotate_identity_key", Json{{"identity_version", 1}}),
         QStringLiteral("identity_not_rotated")},
        {"identity rotated since", taskOf("rotate_identity_key", Json::object()), std::nullopt},
        {"item key not rotated", taskOf("rotate_item_key", Json::object(), itemId),
         QStringLiteral("item_key_version_not_rotated")},
        {"item gone", taskOf("rotate_item_key", Json::object(), QStringLiteral("i999")), std::nullopt},
        {"vault gone", taskOf("rotate_group_key", Json::object(), QStringLiteral("v9")), std::nullopt},
        {"recovery resplit", taskOf("resplit_recovery_key", Json::object()), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core.unfinishedWork(c.task), c.reason);
    }

    // The same tasks are judged again after the state has changed. Item key version 2 is past the
    // initial 1, so the item task at index 3 has nothing left to do.
    state().items.find(itemId)->itemKeyVersion = 2;
    EXPECT_FALSE(core.unfinishedWork(cases[3].task).has_value());
    // A newer roster, version 3 against the baseline of 2, that no longer lists trustU3 settles
    // the roster task at index 0.
    core.putOrganizationTrust(orgId, rosterOf(3, {"u1"}), {}, std::nullopt, {}, std::nullopt);
    EXPECT_FALSE(core.unfinishedWork(cases[0].task).has_value());
}

// Queues the tasks in the order group key, roster, identity key and expects them listed the other
// way round, so the order comes from the kind of task and not from the time of queueing.
TEST_F(MockTrustTest, AListingShowsDoneTasksTooInRankOrder) {
    MockTrust trust;
    trust.identity = Json{{"version", 2}};
    trust.identityWraps.set(demoUserId, QStringLiteral("wrap"));
    // Still lists trustU3 at the same version as the roster task's baseline, which keeps that task
    // pending when the listing checks for finished work.
    trust.roster = rosterOf(2, {"u1", "u3"});
    state().trust.set(orgId, trust);
    const QString groupTask = queueGroupKeyTask().id;
    const QString rosterTask = core.queueTask(orgId, QString::fromLatin1(MaintenanceTaskType::publishRoster),
                                              QStringLiteral("removed_from_organization"), trustU3,
                                              MockTaskQueueing{.baseline = Json{{"roster_version", 2}}})
                                   .id;
    // Queued once more: the open task is found, not doubled.
    EXPECT_EQ(queueGroupKeyTask().id, groupTask);
    // Already rotated since its baseline: settled by the listing.
    const QString identityTask = core.queueTask(orgId, QString::fromLatin1(MaintenanceTaskType::rotateIdentityKey),
                                                QStringLiteral("removed_from_organization"), trustU3,
                                                MockTaskQueueing{.baseline = Json{{"identity_version", 1}}})
                                     .id;
    // A task of another organization, of the same kind as the one the listing settles. It must be
    // neither listed nor changed, which its status at the end confirms.
    MockTask other;
    other.id = QStringLiteral("t900");
    other.organizationId = QStringLiteral("o2");
    other.kind = QString::fromLatin1(MaintenanceTaskType::rotateIdentityKey);
    state().maintenanceTasks.push_back(other);

    auto listed = startTask(api.maintenanceTasks(orgId));
    ASSERT_TRUE(listed->done);
    const MaintenanceListing listing = listed->get();
    ASSERT_EQ(listing.tasks.size(), 3u);
    EXPECT_EQ(listing.tasks[0].id, identityTask);
    // The identity is at version 2 and the baseline at 1, so the listing itself closes this task;
    // nobody claimed or completed it.
    EXPECT_EQ(listing.tasks[0].status, QStringLiteral("done"));
    EXPECT_EQ(listing.tasks[1].id, rosterTask);
    EXPECT_EQ(listing.tasks[1].status, QStringLiteral("pending"));
    EXPECT_EQ(listing.tasks[2].id, groupTask);
    EXPECT_EQ(listing.tasks[2].status, QStringLiteral("pending"));
    EXPECT_EQ(listing.tasks[2].type, QStringLiteral("rotate_group_key"));
    EXPECT_EQ(listing.tasks[2].vaultId, groupVaultId);
    EXPECT_EQ(listing.tasks[2].subjectUserId, trustU3);
    EXPECT_EQ(listing.tasks[2].reason, QStringLiteral("removed_from_organization"));

    // The done task stays listed, first; a second listing changes nothing.
    const MaintenanceListing again = core.maintenanceTasks(orgId);
    ASSERT_EQ(again.tasks.size(), 3u);
    EXPECT_EQ(again.tasks[0].id, identityTask);
    EXPECT_EQ(again.tasks[0].status, QStringLiteral("done"));
    EXPECT_EQ(task(QStringLiteral("t900")).status, QStringLiteral("pending"));

    // The sync notices count the open ones.
    const SyncNotices notices = core.syncNotices();
    ASSERT_EQ(notices.maintenance.count(orgId), 1u);
    // Two of the three listed tasks are open, the roster and the group key. The settled identity
    // task is no longer counted, and the task of "o2" does not belong to this entry.
    EXPECT_EQ(notices.maintenance.at(orgId).open, 2);
}

} // namespace
} // namespace zelvon::test
