/*
 * Exercises the in-memory mock server's approval rules through direct calls: who may set a group's
 * rule and minimum, how approvals are counted and completed, and how item writes, moves and
 * releases behave under an SSH rule. Tests build an organization and its items first, put the rule
 * in place, then call the core and compare the answer or the caught ApiException with the stored
 * state. The clock, core and state come from the shared fixture, so loops that need a clean start
 * either reset the state or build a separate core. Refusal tests also depend on the order of the
 * server's checks, because some inputs break two rules at once.
 */
#include <gtest/gtest.h>

#include "mock_api_fixture.h"

namespace zelvon::test {
namespace {

// Roles are assigned per test. rulesU2 is an admin in each organization that lists it; rulesU3 is
// a plain member except in the debug rule test, where it is an admin too.
const QString rulesU2 = QStringLiteral("u2");
const QString rulesU3 = QStringLiteral("u3");
const QString rulesU4 = QStringLiteral("u4");

// Sets just the ssh flag, so login items serve as the uncovered counterpart in the tests below.
ApprovalRules sshOnly() {
    ApprovalRules rules;
    rules.ssh = true;
    return rules;
}

using ApprovalRulesTest = MockServerFixture;

// ---- Group rule and minimum ----

struct MinimumCase {
    // Printed through SCOPED_TRACE, so a failing row can be told from the others.
    const char* name;
    OrgRole myRole;
    int managers; // active owners and admins, the user included when a manager
    // Stored before the call. It matters when it exceeds what the managers allow: with one manager
    // and a stored 2, asking for 2 again is accepted.
    std::int64_t currentMinimum;
    std::int64_t minimum;
    const char* code; // nullptr: accepted
    // Read for not_enough_approvers rows alone; the other rows leave it 0. Two managers give 1,
    // since one of them may be the requester, and a single manager also gives 1, not 0.
    std::int64_t maximum;
};

// Rows with two faults pin the order: role first, then the range 1 to 10, then the number of
// managers. A member asking for 0 gets forbidden, not validation_failed, and an owner alone asking
// for 0 gets validation_failed, not not_enough_approvers.
TEST_F(ApprovalRulesTest, MinimumApprovalsAreCheckedInOrder) {
    const MinimumCase cases[] = {
        {"two managers cannot require two", OrgRole::owner, 2, 1, 2, "not_enough_approvers", 1},
        {"two managers may require one", OrgRole::owner, 2, 1, 1, nullptr, 0},
        {"three managers may require two", OrgRole::owner, 3, 1, 2, nullptr, 0},
        {"the current minimum stays after a manager left", OrgRole::owner, 1, 2, 2, nullptr, 0},
        {"one manager cannot require three", OrgRole::admin, 1, 1, 3, "not_enough_approvers", 1},
        {"zero is out of range before managers count", OrgRole::owner, 1, 1, 0, "validation_failed", 0},
        {"eleven is out of range", OrgRole::owner, 5, 1, 11, "validation_failed", 0},
        {"a member is forbidden first", OrgRole::member, 3, 1, 0, "forbidden", 0},
    };
    for (const MinimumCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new core per row keeps a rule accepted in one row from being found by the "stores
        // nothing" check of a later one.
        MockServerCore fresh(clock);
        std::vector<Member> members{demoMember(demoUserId, c.myRole)};
        // The user counts as a manager unless the role is member. An owner with managers 3 gets
        // two extra admins; a member with managers 3 gets three.
        const int others = c.myRole == OrgRole::member ? c.managers : c.managers - 1;
        for (int i = 0; i < others; ++i)
            members.push_back(demoMember(QStringLiteral("m%1").arg(i), OrgRole::admin));
        // An inactive owner is present in each row and must not count. If it did, "two managers
        // cannot require two" would see three managers and be accepted.
        members.push_back(demoMember(QStringLiteral("suspended"), OrgRole::owner, false));
        Organization organization;
        organization.id = orgId;
        organization.members = members;
        Group group;
        group.id = groupId;
        group.vaultId = groupVaultId;
        organization.groups.push_back(group);
        // push_back copies the organization, so its members and group have to be filled in before
        // this point.
        fresh.state().organizations.push_back(organization);
        fresh.state().minimumApprovals.set(groupId, c.currentMinimum);

        if (c.code == nullptr) {
            const Group answered = fresh.setApprovalRules(orgId, groupId, sshOnly(), c.minimum);
            EXPECT_EQ(answered.minApprovals, c.minimum);
            EXPECT_EQ(answered.approvalRules, sshOnly());
            EXPECT_EQ(*fresh.state().minimumApprovals.find(groupId), c.minimum);
            continue;
        }
        const ApiException refusal = refusalOf([&] { fresh.setApprovalRules(orgId, groupId, sshOnly(), c.minimum); });
        EXPECT_EQ(refusal.code(), c.code);
        // The setup seeds minimumApprovals but no approvalRules entry, so an entry here could only
        // come from the refused call.
        EXPECT_FALSE(fresh.state().approvalRules.contains(groupId)) << "a refusal stores nothing";
        if (std::string(c.code) == "not_enough_approvers") {
            EXPECT_EQ(refusal.status(), 422);
            // The whole object is compared, so an additional detail key would fail the test as
            // well.
            EXPECT_EQ(refusal.details(),
                      (Json{{"field", "approval_min_approvals"}, {"managers", c.managers}, {"maximum", c.maximum}}));
        } else if (std::string(c.code) == "validation_failed") {
            EXPECT_EQ(refusal.message(), QStringLiteral("The minimum number of approvals is 1 to 10."));
            EXPECT_EQ(refusal.fieldErrors().at(QStringLiteral("approval_min_approvals")),
                      QStringLiteral("Between 1 and 10."));
        } else {
            EXPECT_EQ(refusal.status(), 403);
            EXPECT_EQ(refusal.message(), QStringLiteral("Only owners and admins can change this."));
        }
    }
}

// Each call has one unknown id and is otherwise valid for an owner, so the message shows which
// lookup failed.
TEST_F(ApprovalRulesTest, UnknownOrganizationAndGroupAreNotFound) {
    addOrganization({demoMember(demoUserId, OrgRole::owner)});
    EXPECT_EQ(refusalOf([&] { core.setApprovalRules(QStringLiteral("o9"), groupId, sshOnly(), 1); }).message(),
              QStringLiteral("Organization not found."));
    EXPECT_EQ(refusalOf([&] { core.setApprovalRules(orgId, QStringLiteral("g9"), sshOnly(), 1); }).message(),
              QStringLiteral("Group not found."));
}

// ---- Counting approvals ----

TEST_F(ApprovalRulesTest, ApprovalsRequiredForANewRequest) {
    addOrganization({demoMember(demoUserId, OrgRole::owner), demoMember(rulesU2, OrgRole::admin),
                     demoMember(rulesU3, OrgRole::member), demoMember(rulesU4, OrgRole::member)});
    setRule(sshOnly(), 2);
    const MockItem& self = addItem(groupVaultId, VaultItemType::sshKey, true, {rulesU2});
    const MockItem& three = addItem(groupVaultId, VaultItemType::sshKey, true, {demoUserId, rulesU3, rulesU4, rulesU2});
    const MockItem& personal = addItem(demoPersonalVaultId, VaultItemType::login, true, {rulesU2, rulesU3});

    EXPECT_EQ(core.approvalsRequiredFor(self, rulesU2), 1) << "the only approver is the requester";
    EXPECT_EQ(core.approvalsRequiredFor(three, rulesU2), 2) << "three other approvers, minimum 2";
    EXPECT_EQ(core.approvalsRequiredFor(personal, demoUserId), 1) << "no group: minimum 1";
}

TEST_F(ApprovalRulesTest, RemovedApproverStopsCountingAndAWriteCanComplete) {
    addOrganization({demoMember(demoUserId, OrgRole::owner), demoMember(rulesU2, OrgRole::admin),
                     demoMember(rulesU3, OrgRole::member), demoMember(rulesU4, OrgRole::member)});
    MockItem& item = addItem(groupVaultId, VaultItemType::sshKey, true, {rulesU2, rulesU3, rulesU4});
    MockRequest& request = addRequest(item.id, demoUserId, 2);
    request.approvals.set(rulesU2, QStringLiteral("Member u2"));
    request.grants.set(rulesU2, QStringLiteral("grant-u2"));
    request.approvals.set(rulesU3, QStringLiteral("Member u3"));
    request.grants.set(rulesU3, QStringLiteral("grant-u3"));
    request.proposedExpiry = clock.now() + std::chrono::hours(2);
    item.approverKeys.take(rulesU3);
    item.approverKeys.take(rulesU4);
    // u5 keeps the need at two: the approvers are now u2 and u5, both different from the
    // requester. With u2 alone the need would already fall to one here, before the store that is
    // meant to cause it.
    item.approverKeys.set(QStringLiteral("u5"), QStringLiteral("k"));
    EXPECT_EQ(core.countingApprovals(request), std::vector<QString>{rulesU2}) << "u3 is no longer an approver";
    EXPECT_EQ(core.approvalCounts(request), (std::pair<std::int64_t, std::int64_t>{1, 2}));

    // A store that leaves only rulesU2 drops the need to one, and completes the request.
    const QString requestId = request.id;
    store(item, {rulesU2}, true);
    const MockRequest& after = state().requests.back();
    ASSERT_EQ(after.id, requestId);
    // The proposed expiry is two hours ahead and the clock isn't moved, so the expired status
    // can't come from time running out.
    EXPECT_EQ(after.status, AccessRequestStatus::expired) << "completed, then expired by the store itself";
    EXPECT_EQ(after.grantedKey, QStringLiteral("grant-u2"));
    // The closed request shows 2 of 2 although u3 is no longer an approver: both recorded
    // approvals count again, against the two it was created with.
    EXPECT_EQ(core.approvalCounts(after), (std::pair<std::int64_t, std::int64_t>{2, 2}));
}

TEST_F(ApprovalRulesTest, ApproveAndDenyRefusals) {
    addOrganization({demoMember(demoUserId, OrgRole::owner), demoMember(rulesU2, OrgRole::admin),
                     demoMember(rulesU3, OrgRole::member)});
    const MockItem& item = addItem(groupVaultId, VaultItemType::sshKey, true, {demoUserId, rulesU2, rulesU3});
    // Needs two approvals, so the user's first one leaves it pending. With a need of one it would
    // be completed, and the second attempt would not reach already_approved.
    MockRequest& twice = addRequest(item.id, rulesU3, 2);
    MockRequest& denied = addRequest(item.id, rulesU2);
    denied.status = AccessRequestStatus::denied;
    // The user is listed as an approver of this item, so the no_access refusals come from being
    // the requester.
    MockRequest& own = addRequest(item.id, demoUserId);

    const TimePoint expiry = clock.now() + std::chrono::hours(1);
    // Has to run before the table, whose first row expects this approval to be recorded.
    core.approve(twice, QStringLiteral("grant"), expiry);
    const struct {
        const char* name;
        MockRequest* request;
        int status;
        const char* code;
        Json details;
    } cases[] = {
        {"approving twice", &twice, 409, "already_approved", Json::object()},
        {"approving a denied request", &denied, 409, "invalid_state", Json{{"status", "denied"}}},
        {"approving one's own request", &own, 403, "no_access", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ApiException refusal = refusalOf([&] { core.approve(*c.request, QStringLiteral("g"), expiry); });
        EXPECT_EQ(refusal.status(), c.status);
        EXPECT_EQ(refusal.code(), c.code);
        EXPECT_EQ(refusal.details(), c.details);
    }
    EXPECT_EQ(refusalOf([&] { core.deny(own); }).code(), "no_access");
    EXPECT_EQ(refusalOf([&] { core.deny(denied); }).code(), "invalid_state");
    // Comes last because it closes the request. It also shows that a user who has approved may
    // still deny, and that one denial ends a request that needs two approvals.
    EXPECT_EQ(core.deny(twice).status, AccessRequestStatus::denied);
    EXPECT_EQ(twice.decidedByName, demoUserName);
}

// rulesU2's approval is seeded directly, since the core acts as the demo user; the user's own
// approval is then the second of two and completes the request.
TEST_F(ApprovalRulesTest, CompletedRequestTakesFirstGrantAndLastExpiry) {
    addOrganization({demoMember(demoUserId, OrgRole::owner), demoMember(rulesU2, OrgRole::admin),
                     demoMember(rulesU3, OrgRole::member)});
    const MockItem& item = addItem(groupVaultId, VaultItemType::sshKey, true, {demoUserId, rulesU2, rulesU3});
    MockRequest& request = addRequest(item.id, rulesU3, 2);
    request.approvals.set(rulesU2, QStringLiteral("Member u2"));
    request.grants.set(rulesU2, QStringLiteral("grant-u2"));
    request.proposedExpiry = clock.now() + std::chrono::hours(8);

    const TimePoint mine = clock.now() + std::chrono::minutes(30);
    const AccessRequest answer = core.approve(request, QStringLiteral("grant-u1"), mine);
    EXPECT_EQ(answer.status, AccessRequestStatus::approved);
    // The key comes from the first approver, while the expiry comes from the last: 30 minutes from
    // now, not the 8 hours proposed earlier.
    EXPECT_EQ(request.grantedKey, QStringLiteral("grant-u2"));
    EXPECT_EQ(request.expiresAt, mine);
    EXPECT_EQ(request.decidedByName, demoUserName);
    // Approvals keep the order in which they were given; sorting by id would put the demo user
    // first.
    EXPECT_EQ(answer.approvedBy, (std::vector<QString>{rulesU2, demoUserId}));
    EXPECT_EQ(answer.approvedByMe, true);
    EXPECT_EQ(answer.approvals, 2);
    EXPECT_EQ(answer.approvalsRequired, 2);
}

// ---- Item writes, moves and releases ----

struct WriteCase {
    const char* name;
    OrgRole myRole;
    bool stored;       // the item was stored before
    bool wasOnRequest; // before the write
    bool wasExempt;    // before the write
    bool onRequest;    // the write
    bool exempt;       // the write
    std::vector<QString> approvers;
    const char* code; // nullptr: accepted
};

// "Unconverted" means covered by the rule but neither on request nor exempt. Members may create a
// covered item on request or save one with its approval settings unchanged; changing those
// settings on a stored item takes a manager. Managers are still held to the rules on approvers:
// each belongs to the group, and at least one is a manager.
TEST_F(ApprovalRulesTest, FullItemWritesInAGroupVault) {
    const WriteCase cases[] = {
        {"exempt and on request, even for a manager",
         OrgRole::owner,
         true,
         false,
         false,
         true,
         true,
         {rulesU2},
         "invalid_state"},
        {"member creates covered item on request",
         OrgRole::member,
         false,
         false,
         false,
         true,
         false,
         {rulesU2},
         nullptr},
        {"member creates covered item without approval",
         OrgRole::member,
         false,
         false,
         false,
         false,
         false,
         {},
         "approval_required_by_rule"},
        {"member turns approval on for an unconverted item",
         OrgRole::member,
         true,
         false,
         false,
         true,
         false,
         {rulesU2},
         "approval_managers_only"},
        {"member saves an unconverted item as it is",
         OrgRole::member,
         true,
         false,
         false,
         false,
         false,
         {},
         "approval_required_by_rule"},
        {"member changes the approvers",
         OrgRole::member,
         true,
         true,
         false,
         true,
         false,
         {rulesU2, rulesU3},
         "approval_managers_only"},
        {"member keeps the approvers", OrgRole::member, true, true, false, true, false, {rulesU2}, nullptr},
        {"member clears the exempt flag",
         OrgRole::member,
         true,
         false,
         true,
         false,
         false,
         {},
         "approval_managers_only"},
        {"manager makes an item exempt", OrgRole::admin, true, false, false, false, true, {}, nullptr},
        {"manager converts it", OrgRole::admin, true, false, false, true, false, {rulesU2}, nullptr},
        {"approver outside the group",
         OrgRole::owner,
         true,
         false,
         false,
         true,
         false,
         {rulesU2, QStringLiteral("u9")},
         "not_a_member"},
        {"no manager among the approvers",
         OrgRole::owner,
         true,
         false,
         false,
         true,
         false,
         {rulesU3},
         "approver_required"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset, organizations, rules and items of earlier rows would pile up.
        state() = MockServerState{};
        addOrganization({demoMember(demoUserId, c.myRole), demoMember(rulesU2, OrgRole::admin),
                         demoMember(rulesU3, OrgRole::member)});
        setRule(sshOnly());
        MockItem& item = addItem(groupVaultId, VaultItemType::sshKey, c.wasOnRequest,
                                 c.wasOnRequest ? std::vector<QString>{rulesU2} : std::vector<QString>{});
        item.approvalExempt = c.wasExempt;
        // Empty metadata is how a row stands for an item not stored yet, which makes the write a
        // creation.
        if (!c.stored)
            item.encryptedMetadata.clear();
        // A copy, because item refers to the live entry that the write could change.
        const MockItem before = item;

        if (c.code == nullptr) {
            const EncryptedItem answer = store(item, c.approvers, c.onRequest, c.exempt);
            EXPECT_EQ(answer.onRequest, c.onRequest);
            EXPECT_EQ(answer.approvalExempt, c.exempt);
            // The item is an SSH key under an SSH rule, so the exempt flag is the one thing that
            // lifts the rule from it.
            EXPECT_EQ(answer.approvalByRule, !c.exempt);
            continue;
        }
        const ApiException refusal = refusalOf([&] { store(item, c.approvers, c.onRequest, c.exempt); });
        EXPECT_EQ(refusal.code(), c.code);
        EXPECT_EQ(state().items.find(before.id)->encryptedMetadata, before.encryptedMetadata) << "left unchanged";
        // As a std::string, the comparisons below compare text and not pointers.
        const std::string code = c.code;
        if (code == "approval_required_by_rule") {
            EXPECT_EQ(refusal.details(), (Json{{"type", "ssh"}}));
        }
        if (code == "invalid_state") {
            EXPECT_EQ(refusal.details(), (Json{{"field", "approval_exempt"}}));
        }
        if (code == "not_a_member") {
            EXPECT_EQ(refusal.details(), (Json{{"user_id", "u9"}}));
        }
        if (code == "approver_required") {
            // Names the managers who could be added: the demo user and u2. u3 is left out as a
            // plain member.
            EXPECT_EQ(refusal.details(), (Json{{"managers", Json::array({"u1", "u2"})}}));
        }
    }
}

// The same pair of flags is refused with invalid_state in a group vault. Here the write is
// accepted, approval wins and the exempt flag is dropped.
TEST_F(ApprovalRulesTest, ExemptAndOnRequestPassInThePersonalVault) {
    const MockItem& item = addItem(demoPersonalVaultId, VaultItemType::sshKey);
    const EncryptedItem answer = store(item, {}, true, true);
    EXPECT_TRUE(answer.onRequest);
    EXPECT_FALSE(answer.approvalExempt) << "exempt holds only without approval";
}

// The user is an owner, so these refusals show that managers too can't write metadata to an
// unconverted SSH item or move one in. The login item passes because the rule doesn't cover its
// type.
TEST_F(ApprovalRulesTest, MetadataWriteAndMoveUnderTheRule) {
    addOrganization({demoMember(demoUserId, OrgRole::owner)});
    setRule(sshOnly());
    const MockItem& unconverted = addItem(groupVaultId, VaultItemType::sshKey);
    const MockItem& login = addItem(groupVaultId, VaultItemType::login);
    const MockItem& personalKey = addItem(demoPersonalVaultId, VaultItemType::sshKey);

    EXPECT_EQ(refusalOf([&] { core.updateItemMetadata(unconverted.id, QStringLiteral("m")); }).code(),
              "approval_required_by_rule");
    EXPECT_EQ(core.updateItemMetadata(login.id, QStringLiteral("m2")).encryptedMetadata, QStringLiteral("m2"));

    // The key isn't covered where it lies; the rule of the destination vault decides. After the
    // refusal it must still be in the personal vault.
    const ApiException moved = refusalOf([&] {
        core.moveItem(personalKey.id, QStringLiteral("m"), 1, {}, groupVaultId, QStringLiteral("w"),
                      QStringLiteral("p"));
    });
    EXPECT_EQ(moved.code(), "approval_required_by_rule");
    EXPECT_EQ(moved.details(), (Json{{"type", "ssh"}}));
    EXPECT_EQ(state().items.find(personalKey.id)->vaultId, demoPersonalVaultId);
}

// The same item and rule give different results by role: a member is refused until the item is
// converted, a manager gets the payload at once.
TEST_F(ApprovalRulesTest, ReleaseOfAnUnconvertedItem) {
    for (const OrgRole role : {OrgRole::member, OrgRole::owner}) {
        state() = MockServerState{};
        addOrganization({demoMember(demoUserId, role)});
        setRule(sshOnly());
        const MockItem& item = addItem(groupVaultId, VaultItemType::sshKey);
        if (role == OrgRole::owner) {
            EXPECT_EQ(core.releaseItem(item.id).encryptedPayload, item.encryptedPayload) << "a manager receives it";
            continue;
        }
        const ApiException refusal = refusalOf([&] { core.releaseItem(item.id); });
        EXPECT_EQ(refusal.status(), 403);
        EXPECT_EQ(refusal.code(), "approval_required");
        EXPECT_EQ(refusal.details()["pending_conversion"], true);
        EXPECT_EQ(refusal.details()["item_id"], item.id.toStdString());
        // The expected text is built from the refusal's own details, so the server's message has
        // to match what the shared helper gives for this code.
        EXPECT_EQ(refusal.message(), approvalErrorMessage("approval_required", refusal.details()).value());
    }
}

// Three active managers are present, the number for which a minimum of two is accepted above. The
// key has three approvers besides the requester, so the minimum of 2 applies uncapped.
TEST_F(ApprovalRulesTest, DebugRuleMakesSshKeysNeedTwoApprovals) {
    addOrganization({demoMember(demoUserId, OrgRole::owner), demoMember(rulesU2, OrgRole::admin),
                     demoMember(rulesU3, OrgRole::admin), demoMember(rulesU4, OrgRole::member)});
    core.debugSetApprovalRules(groupId);
    const MockItem& key = addItem(groupVaultId, VaultItemType::sshKey, true, {rulesU2, rulesU3, rulesU4});
    const MockItem& login = addItem(groupVaultId, VaultItemType::login);
    EXPECT_EQ(core.approvalsRequiredFor(key, demoUserId), 2);
    EXPECT_TRUE(core.wire(key).approvalByRule);
    EXPECT_FALSE(core.wire(login).approvalByRule);
    // Relies on the group vault being the last one listed; the vault carries its group's rule and
    // minimum.
    const Vault vault = core.vaults().back();
    EXPECT_EQ(vault.minApprovals, 2);
    EXPECT_TRUE(vault.approvalRules.ssh);
}

} // namespace
} // namespace zelvon::test
