// The demo server's organizations: members, groups, the rule that an organization keeps an active owner, the key
// maintenance and revocations that the end of access leaves behind, and the seeded organizations.
#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/demo/mock_zelvon_api.h"
#include "core/records/vault_item.h"
#include "crypto/key_wrap.h"
#include "crypto/org_identity.h"
#include "mock_api_fixture.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::startTask;

// The refusal a task ends with; a failure of the test when it ends without one.
template <typename T> ApiException refusalOf(QCoro::Task<T>&& task) {
    // Only an ApiException counts as a refusal. Any other exception type passes through and fails
    // the test by itself, so a crash inside the task is not mistaken for a refusal.
    try {
        runTask(std::move(task));
    } catch (const ApiException& refusal) {
        return refusal;
    }
    // ADD_FAILURE records the failure without leaving the function, because FAIL() would need a
    // void return type. The caller therefore goes on with an exception that has an empty message,
    // and its checks of the message fail as well.
    ADD_FAILURE() << "the operation was not refused";
    return ApiException(QString());
}

// The keys come in the iteration order of the map. Comparing the result with a vector therefore
// checks the order of the holders as well as who they are.
std::vector<QString> keysOf(const InsertionMap<QString, QString>& map) {
    std::vector<QString> keys;
    for (const auto& [key, value] : map)
        keys.push_back(key);
    return keys;
}

// Lets expected ids be written as plain literals. The demo user's id is "u1", so ids({"u1"}) and a
// vector holding demoUserId compare equal, and the tests use both forms.
std::vector<QString> ids(std::initializer_list<const char*> texts) {
    std::vector<QString> out;
    for (const char* text : texts)
        out.push_back(QString::fromUtf8(text));
    return out;
}

// GoogleTest builds a new fixture for each test, so clock, server state and colleague list start
// fresh there. Tests that loop over cases share one fixture and must reset both the server state
// and colleague at the top of every round.
class MockApiOrgs : public ::testing::Test {
protected:
    // This is the live state of the server, not a copy. Tests use it to prepare situations without
    // a request and to look at what a request left behind.
    MockServerState& state() { return api.core().state(); }

    // A new organization of the user (an owner) with colleagues of the given roles; answers its id.
    QString organizationWith(const std::vector<OrgRole>& colleagues) {
        // On a fresh state the organization, its first group and that group's vault take the
        // numbers 100, 101 and 102, so the first colleague becomes u103.
        const QString organizationId = runTask(api.createOrganization(QStringLiteral("Acme"))).id;
        for (std::size_t i = 0; i < colleagues.size(); ++i) {
            const QString n = QString::number(i + 1);
            colleague.push_back(api.addDemoMember(organizationId, QStringLiteral("Colleague ") + n,
                                                  QStringLiteral("c") + n + QStringLiteral("@acme.example"),
                                                  colleagues[i]));
        }
        return organizationId;
    }

    // A reference into the live list, which shows later changes and can dangle once the list
    // changes. Tests that need a group's ids after a removal copy the Group first.
    const Organization& stored(const QString& organizationId) {
        return state().organizations[api.core().organizationIndex(organizationId)];
    }
    // Relies on createOrganization putting the Everyone group first; groups added later follow it,
    // so the first extra group is groups[1].
    const Group& everyone(const QString& organizationId) { return stored(organizationId).groups.front(); }
    // The vault must exist, since the result of find is dereferenced unchecked. This also works
    // with a copied Group after the user has left its organization, because the vaults stay in the
    // state.
    MockVault& vaultOf(const Group& group) { return *state().vaults.find(group.vaultId); }

    // Gives each listed user a copy of the group's vault key.
    void grant(const Group& group, const std::vector<QString>& holders) {
        // Writes into the vault directly, without a request. The users count as key holders from
        // then on, while the id counter and the maintenance tasks stay as they are. Holders
        // already present keep their entries, so a later call can add one more.
        for (const QString& holder : holders)
            vaultOf(group).grants.set(holder, QStringLiteral("wrapped-for-") + holder);
    }

    // Returns null when the user has no entry, which is how the tests recognise a removed member.
    // The pointer leads into the live record, so it should be read before the next change of the
    // member list.
    const Member* member(const QString& organizationId, const QString& userId) {
        for (const Member& entry : stored(organizationId).members) {
            if (entry.id == userId)
                return &entry;
        }
        return nullptr;
    }

    // The pointers lead into the live task list, and a request that appends a task may move its
    // elements. Tests call this again after each removal instead of keeping an earlier result.
    std::vector<const MockTask*> tasksOfKind(const QString& kind) {
        std::vector<const MockTask*> out;
        for (const MockTask& task : state().maintenanceTasks) {
            if (task.kind == kind)
                out.push_back(&task);
        }
        return out;
    }

    // What a refused operation must leave as it was.
    Json snapshot() {
        // Compared before and after a refused call. It covers ids, roles, active flags, emails,
        // group members, the holders of keys, and the number of tasks, targets and revocations. It
        // does not cover key versions, the text of a grant or the status of a task, so a test that
        // cares about those has to check them itself.
        Json out = Json::object();
        // Including the counter means that a refused operation must not use up an id either, even
        // when nothing else of it remains.
        out["counter"] = state().idCounter;
        Json organizations = Json::array();
        for (const Organization& organization : state().organizations) {
            Json members = Json::array();
            for (const Member& entry : organization.members)
                members.push_back(
                    {entry.id.toStdString(), static_cast<int>(entry.role), entry.active, entry.email.toStdString()});
            Json groups = Json::array();
            for (const Group& group : organization.groups) {
                Json memberIds = Json::array();
                for (const QString& id : group.memberIds)
                    memberIds.push_back(id.toStdString());
                // memberCount is stored beside the id list, so it is recorded separately; a change
                // to only one of the two makes the snapshots differ.
                groups.push_back({group.id.toStdString(), memberIds, group.memberCount});
            }
            organizations.push_back({organization.id.toStdString(), members, groups});
        }
        out["organizations"] = organizations;
        Json vaults = Json::object();
        for (const auto& [id, vault] : state().vaults) {
            Json grants = Json::array();
            // Only the holders are recorded. Replacing one holder's wrapped key with another text
            // leaves the snapshot equal.
            for (const QString& holder : keysOf(vault.grants))
                grants.push_back(holder.toStdString());
            vaults[id.toStdString()] = grants;
        }
        out["vaults"] = vaults;
        Json trust = Json::object();
        for (const auto& [id, record] : state().trust) {
            Json certificates = Json::array();
            for (const QString& holder : keysOf(record.certificates))
                certificates.push_back(holder.toStdString());
            Json wraps = Json::array();
            for (const QString& holder : keysOf(record.identityWraps))
                wraps.push_back(holder.toStdString());
            trust[id.toStdString()] = {certificates, wraps};
        }
        out["trust"] = trust;
        out["tasks"] = state().maintenanceTasks.size();
        out["targets"] = state().rotationTargets.size();
        out["revocations"] = state().revocationFeed.size();
        return out;
    }

    // Must stand before api: members are constructed in the order of declaration and destroyed in
    // reverse, and the server takes this clock in its constructor.
    ManualClock clock;
    // With zero latency a request finishes inside runTask without anybody moving the manual clock.
    // The latency test builds its own server to see the default wait.
    MockZelvonApi api{clock, Microseconds::zero()};
    // Ids of the added colleagues in the order of their roles, filled by organizationWith.
    std::vector<QString> colleague;
};

TEST_F(MockApiOrgs, CreatesOrganizationsAndGroupsWithKeylessGroupVaults) {
    EXPECT_TRUE(runTask(api.organizations(true)).empty());

    const Organization created = runTask(api.createOrganization(QStringLiteral("  Acme ")));
    // One counter serves every kind of id and only the prefix differs: organization o100, then its
    // group g101, then the group's vault v102. Creating these in another order would change the
    // ids expected here.
    EXPECT_EQ(created.id, QStringLiteral("o100"));
    // The name is kept exactly as given, with its surrounding spaces.
    EXPECT_EQ(created.name, QStringLiteral("  Acme "));
    EXPECT_EQ(created.role, OrgRole::owner);
    ASSERT_EQ(created.members.size(), 1u);
    EXPECT_EQ(created.members[0].id, demoUserId);
    EXPECT_EQ(created.members[0].role, OrgRole::owner);
    EXPECT_TRUE(created.members[0].active);
    // An empty trust record: the organization answers without trust until the application publishes it.
    EXPECT_TRUE(state().trust.contains(created.id));
    EXPECT_FALSE(created.trust.has_value());
    EXPECT_FALSE(created.invited || created.awaitingDeviceClearance || created.hasRecoveryKey);
    ASSERT_EQ(created.groups.size(), 1u);
    const Group& all = created.groups[0];
    EXPECT_EQ(all.id, QStringLiteral("g101"));
    EXPECT_EQ(all.vaultId, QStringLiteral("v102"));
    EXPECT_EQ(all.name, QStringLiteral("Everyone"));
    EXPECT_TRUE(all.everyone);
    EXPECT_EQ(all.memberIds, ids({"u1"}));
    // A member is ungranted when the group's vault holds no key copy for them. The new vault has
    // no grants at all, so even the creator is listed.
    EXPECT_EQ(all.ungrantedMemberIds, ids({"u1"}));
    const MockVault* allVault = state().vaults.find(all.vaultId);
    ASSERT_NE(allVault, nullptr);
    EXPECT_EQ(allVault->type, VaultType::group);
    EXPECT_EQ(allVault->groupId, all.id);
    EXPECT_EQ(allVault->orgId, created.id);
    // The version starts at 1 although no key has been uploaded. The first rotation of such a
    // vault therefore aims at version 2.
    EXPECT_EQ(allVault->keyVersion, 1);

    const Organization withGroup = runTask(api.createGroup(created.id, QStringLiteral("Infrastructure")));
    ASSERT_EQ(withGroup.groups.size(), 2u);
    const Group& infrastructure = withGroup.groups[1];
    EXPECT_EQ(infrastructure.name, QStringLiteral("Infrastructure"));
    EXPECT_FALSE(infrastructure.everyone);
    EXPECT_EQ(infrastructure.memberIds, ids({"u1"}));
    EXPECT_EQ(infrastructure.memberCount, 1);
    // No key until the application uploads one.
    EXPECT_EQ(infrastructure.ungrantedMemberIds, ids({"u1"}));
    EXPECT_TRUE(state().vaults.find(infrastructure.vaultId)->grants.empty());

    // The group is found by its own id alone: a foreign organization id still gives the members.
    // An unknown group gives an empty list and no refusal, unlike setGroupMembers, which answers
    // 404.
    EXPECT_EQ(runTask(api.groupMemberIds(QStringLiteral("o-other"), infrastructure.id)), ids({"u1"}));
    EXPECT_TRUE(runTask(api.groupMemberIds(created.id, QStringLiteral("g-unknown"))).empty());
    const std::vector<Organization> listed = runTask(api.organizations(false));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].groups.size(), 2u);

    const ApiException unknown = refusalOf(api.createGroup(QStringLiteral("o-unknown"), QStringLiteral("X")));
    EXPECT_EQ(unknown.message(), QStringLiteral("Organization not found."));
    EXPECT_EQ(unknown.status(), 404);
    // Some refusals carry only a message and a status. The machine-readable code is optional and
    // is absent here, while the last-owner rule sets one.
    EXPECT_FALSE(unknown.code().has_value());
}

TEST_F(MockApiOrgs, OperationsWaitForTheLatency) {
    // Built without a latency argument, so the default applies. The two steps below place it at
    // 220 ms for this call: still waiting after 219, answered after 1 more.
    MockZelvonApi slow(clock);
    auto created = startTask(slow.createOrganization(QStringLiteral("Acme")));
    clock.advance(219ms);
    EXPECT_FALSE(created->done);
    // The wait comes before the change: until the latency has passed, the server state shows
    // nothing of the request.
    EXPECT_TRUE(slow.core().state().organizations.empty());
    clock.advance(1ms);
    ASSERT_TRUE(created->done);
    EXPECT_EQ(created->get().id, QStringLiteral("o100"));
    // The seeding operations answer at once.
    EXPECT_EQ(slow.addDemoMember(QStringLiteral("o100"), QStringLiteral("Ann"), QStringLiteral("ann@acme.example"),
                                 OrgRole::member),
              QStringLiteral("u103"));
}

TEST_F(MockApiOrgs, DemoMembersHaveVerifiableKeysAndWaitForTheGroupKey) {
    const QString organizationId = organizationWith({OrgRole::admin});
    const Member* added = member(organizationId, colleague[0]);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->name, QStringLiteral("Colleague 1"));
    EXPECT_EQ(added->email, QStringLiteral("c1@acme.example"));
    EXPECT_EQ(added->role, OrgRole::admin);
    EXPECT_TRUE(added->active);
    EXPECT_FALSE(added->invited);
    ASSERT_TRUE(added->accountKeyStatement.has_value());
    // The statement is checked against the colleague's own id, so it has to be made for exactly
    // this member. A person added by inviteMember has no statement at all.
    EXPECT_NO_THROW(verifyAccountKeyStatement(added->accountKeyStatement->toStdString(), colleague[0].toStdString()));

    // The view adds what the stored record lacks, among it the ungranted members, worked out from
    // the vault's grants. Nobody has been given a copy yet, so both the user and the colleague are
    // waiting.
    const Organization view = api.core().view(stored(organizationId));
    EXPECT_EQ(view.groups[0].memberIds, (std::vector<QString>{demoUserId, colleague[0]}));
    EXPECT_EQ(view.groups[0].memberCount, 2);
    EXPECT_EQ(view.groups[0].ungrantedMemberIds, (std::vector<QString>{demoUserId, colleague[0]}));

    // The organization has to be looked up before an id is drawn; otherwise the refused call would
    // leave a gap in the numbering.
    const std::int64_t counter = state().idCounter;
    EXPECT_EQ(test::refusalOf([&] {
                  api.addDemoMember(QStringLiteral("o-unknown"), QStringLiteral("X"), QStringLiteral("x@y"),
                                    OrgRole::member);
              }).status(),
              404);
    EXPECT_EQ(state().idCounter, counter);
}

TEST_F(MockApiOrgs, InvitingAddsTheMemberAtOnceAndRefusesAnExactDuplicate) {
    const QString organizationId = organizationWith({});
    const QString infrastructure = runTask(api.createGroup(organizationId, QStringLiteral("Infra"))).groups[1].id;

    const Organization invited =
        runTask(api.inviteMember(organizationId, QStringLiteral("Jo.Park@acme.example"), OrgRole::admin));
    ASSERT_EQ(invited.members.size(), 2u);
    const Member& jo = invited.members[1];
    EXPECT_TRUE(jo.id.startsWith(QLatin1Char('u')));
    EXPECT_EQ(jo.name, QStringLiteral("Jo.Park"));
    EXPECT_EQ(jo.role, OrgRole::admin);
    EXPECT_FALSE(jo.accountKeyStatement.has_value());
    EXPECT_TRUE(jo.active);
    EXPECT_FALSE(jo.invited);
    // The everyone group takes the new member, other groups do not.
    EXPECT_EQ(invited.groups[0].memberIds, (std::vector<QString>{demoUserId, jo.id}));
    EXPECT_EQ(invited.groups[1].id, infrastructure);
    EXPECT_EQ(invited.groups[1].memberIds, ids({"u1"}));

    // The second invitation asks for another role. The address alone decides that it is a
    // duplicate, and the existing member keeps the admin role, which the snapshot confirms.
    const Json before = snapshot();
    const ApiException duplicate =
        refusalOf(api.inviteMember(organizationId, QStringLiteral("Jo.Park@acme.example"), OrgRole::member));
    EXPECT_EQ(duplicate.message(), QStringLiteral("Already a member."));
    EXPECT_EQ(duplicate.status(), 422);
    EXPECT_FALSE(duplicate.code().has_value());
    // The field error names the address and the organization, so a form can show it beside the
    // email field, while the general message stays short.
    EXPECT_EQ(duplicate.fieldErrors().at(QStringLiteral("email")),
              QStringLiteral("Jo.Park@acme.example is already in Acme."));
    EXPECT_EQ(snapshot(), before);

    // The comparison is exact: another letter case is another person.
    const Organization again =
        runTask(api.inviteMember(organizationId, QStringLiteral("jo.park@acme.example"), OrgRole::member));
    EXPECT_EQ(again.members.size(), 3u);
    // Without an at sign the whole address is the name.
    const Organization bare = runTask(api.inviteMember(organizationId, QStringLiteral("jo"), OrgRole::member));
    EXPECT_EQ(bare.members.back().name, QStringLiteral("jo"));

    // The demo keeps no invitations: withdrawing answers the stored record, without the member view.
    grant(everyone(organizationId), {demoUserId});
    // Four members are in the Everyone group and only the user has a key copy. The member view
    // would list the other three as ungranted, so the empty list below shows that the stored
    // record was answered.
    const Organization withdrawn = runTask(api.withdrawInvitation(organizationId, QStringLiteral("inv-1")));
    EXPECT_EQ(withdrawn.members.size(), 4u);
    EXPECT_TRUE(withdrawn.groups[0].ungrantedMemberIds.empty());
    EXPECT_NO_THROW(runTask(api.acceptInvitation(organizationId, std::nullopt)));
    EXPECT_NO_THROW(runTask(api.declineInvitation(organizationId)));
    EXPECT_NO_THROW(runTask(api.approveOrganizationDevice(organizationId, QStringLiteral("d1"))));
    EXPECT_EQ(runTask(api.organizations(false)).size(), 1u);
}

// Suspending, removing or letting go the last active owner is refused and changes nothing.
TEST_F(MockApiOrgs, AnOrganizationKeepsAnActiveOwner) {
    enum class Act { leave, removeUser, suspendUser, removeColleague, suspendColleague };
    struct Case {
        const char* name;
        std::vector<OrgRole> colleagues;
        // The suspension runs before the snapshot is taken, so it belongs to the starting
        // situation and is not counted as an effect of the tested act.
        bool suspendColleagueFirst;
        Act act;
        bool refused;
    };
    // What counts is the number of active owners left after the act. With one owner and an admin,
    // leaving gives 0 and is refused. With two owners, one of them suspended, it also gives 0.
    // With two active owners 1 remains and the act is allowed. Every case needs exactly one
    // colleague, since the loop uses colleague[0].
    const Case cases[] = {
        {"only owner leaves", {OrgRole::member}, false, Act::leave, true},
        {"only owner removes themselves", {OrgRole::member}, false, Act::removeUser, true},
        {"only owner suspended", {OrgRole::member}, false, Act::suspendUser, true},
        {"an admin is no owner", {OrgRole::admin}, false, Act::leave, true},
        {"a suspended second owner does not count", {OrgRole::owner}, true, Act::leave, true},
        {"leaving beside a second active owner", {OrgRole::owner}, false, Act::leave, false},
        {"removing oneself beside a second active owner", {OrgRole::owner}, false, Act::removeUser, false},
        {"suspending oneself beside a second active owner", {OrgRole::owner}, false, Act::suspendUser, false},
        {"removing the second owner", {OrgRole::owner}, false, Act::removeColleague, false},
        {"suspending a plain member", {OrgRole::member}, false, Act::suspendColleague, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new state also restarts the id counter, so every case begins with the same ids and no
        // case sees the organizations of the one before.
        api.core().state() = MockServerState{};
        colleague.clear();
        const QString organizationId = organizationWith(c.colleagues);
        grant(everyone(organizationId), {demoUserId, colleague[0]});
        if (c.suspendColleagueFirst)
            runTask(api.updateMemberStatus(organizationId, colleague[0], QStringLiteral("suspended")));
        const Json before = snapshot();

        // The lambdas capture the ids of this round by reference and are called before the round
        // ends, so the captured variables are still alive.
        std::function<void()> act;
        switch (c.act) {
        case Act::leave:
            act = [&] { runTask(api.leaveOrganization(organizationId)); };
            break;
        case Act::removeUser:
            act = [&] { runTask(api.removeMember(organizationId, demoUserId)); };
            break;
        case Act::suspendUser:
            act = [&] { runTask(api.updateMemberStatus(organizationId, demoUserId, QStringLiteral("suspended"))); };
            break;
        case Act::removeColleague:
            act = [&] { runTask(api.removeMember(organizationId, colleague[0])); };
            break;
        case Act::suspendColleague:
            act = [&] { runTask(api.updateMemberStatus(organizationId, colleague[0], QStringLiteral("suspended"))); };
            break;
        }
        if (c.refused) {
            // The qualified name picks the helper that takes a callable. The function at the top
            // of this file takes a task instead and could not run these wrapped acts.
            const ApiException refusal = test::refusalOf(act);
            EXPECT_EQ(refusal.message(), QStringLiteral("The organization must keep an active owner."));
            EXPECT_EQ(refusal.status(), 409);
            EXPECT_EQ(refusal.code(), std::optional<std::string>("last_owner"));
            EXPECT_EQ(snapshot(), before);
        } else {
            EXPECT_NO_THROW(act());
            // An allowed act must leave a trace in the snapshot: a suspension flips the active
            // flag, a removal drops the member, and leaving drops the whole organization. This
            // catches an act that is accepted but does nothing.
            EXPECT_NE(snapshot(), before);
        }
    }
}

TEST_F(MockApiOrgs, RemovingAKeyHolderQueuesOneGroupKeyRotationPerVault) {
    const QString organizationId = organizationWith({OrgRole::member, OrgRole::member});
    const QString a = colleague[0];
    const QString b = colleague[1];
    // A copy on purpose: the ids of the group and its vault are needed after the removals have
    // changed the live record.
    const Group all = everyone(organizationId);
    grant(all, {demoUserId, a, b});
    // A version other than the initial 1 makes the expected target 3 + 1 = 4, which a fixed target
    // of 2 would miss.
    vaultOf(all).keyVersion = 3;
    // A second group whose only key holder is the member who goes: no rotation there.
    const Group lonely = runTask(api.createGroup(organizationId, QStringLiteral("Lonely"))).groups[1];
    // The user belongs to this group but gets no key copy. After the removal the vault has a
    // member and no holder, so the missing rotation shows that holders decide, not membership.
    runTask(api.setGroupMembers(organizationId, lonely.id, {demoUserId, a},
                                {MemberKey{a, QStringLiteral("wrapped-for-a")}}));

    runTask(api.removeMember(organizationId, a));
    auto rotations = tasksOfKind(QStringLiteral("rotate_group_key"));
    ASSERT_EQ(rotations.size(), 1u);
    EXPECT_EQ(rotations[0]->organizationId, organizationId);
    EXPECT_EQ(rotations[0]->vaultId, all.vaultId);
    EXPECT_EQ(rotations[0]->groupId, all.id);
    EXPECT_EQ(rotations[0]->targetVersion, 4);
    EXPECT_EQ(rotations[0]->subjectUserId, a);
    EXPECT_EQ(rotations[0]->reason, QStringLiteral("removed_from_organization"));
    EXPECT_EQ(rotations[0]->status, QStringLiteral("pending"));
    EXPECT_EQ(*state().rotationTargets.find(all.vaultId), 4);
    EXPECT_FALSE(state().rotationTargets.contains(lonely.vaultId));
    EXPECT_TRUE(vaultOf(lonely).grants.empty());
    EXPECT_EQ(keysOf(vaultOf(all).grants), (std::vector<QString>{demoUserId, b}));
    // The member is gone from the list and from every group.
    EXPECT_EQ(member(organizationId, a), nullptr);
    for (const Group& group : stored(organizationId).groups) {
        EXPECT_EQ(std::count(group.memberIds.begin(), group.memberIds.end(), a), 0);
        // The stored count has to be lowered together with the list, because nothing in the record
        // derives one from the other.
        EXPECT_EQ(group.memberCount, static_cast<std::int64_t>(group.memberIds.size()));
    }
    // The application hears of it through the sync notices.
    EXPECT_EQ(api.syncNotices().maintenance.count(organizationId), 1u);

    // A second removal while the rotation is open adds nothing and keeps the target.
    runTask(api.removeMember(organizationId, b));
    rotations = tasksOfKind(QStringLiteral("rotate_group_key"));
    ASSERT_EQ(rotations.size(), 1u);
    EXPECT_EQ(rotations[0]->targetVersion, 4);
    EXPECT_EQ(*state().rotationTargets.find(all.vaultId), 4);

    // Once that rotation is done, the next removal aims one past the rotated key.
    state().maintenanceTasks.front().status = QStringLiteral("done");
    vaultOf(all).keyVersion = 4;
    const QString c =
        api.addDemoMember(organizationId, QStringLiteral("C"), QStringLiteral("c@acme.example"), OrgRole::member);
    // A new member joins the Everyone group without a key copy, so the grant is what makes this
    // person a holder like the two before.
    grant(all, {c});
    runTask(api.removeMember(organizationId, c));
    rotations = tasksOfKind(QStringLiteral("rotate_group_key"));
    // The finished task stays in the list, so the new one is the second entry. Its target is 4 + 1
    // = 5, and the recorded target of the vault moves along with it.
    ASSERT_EQ(rotations.size(), 2u);
    EXPECT_EQ(rotations[1]->targetVersion, 5);
    EXPECT_EQ(*state().rotationTargets.find(all.vaultId), 5);

    const ApiException unknown = refusalOf(api.removeMember(organizationId, QStringLiteral("u-unknown")));
    EXPECT_EQ(unknown.message(), QStringLiteral("Member not found."));
    EXPECT_EQ(unknown.status(), 404);
}

TEST_F(MockApiOrgs, EndOfAccessQueuesRosterAndIdentityWorkForWhatTheMemberHeld) {
    struct Case {
        const char* name;
        bool onRoster;
        bool heldIdentityWrap;
        std::vector<QString> kinds;
    };
    // The kinds are compared in order, roster work before identity work. No key copies are granted
    // in this test, so no group key rotation mixes into the lists.
    const Case cases[] = {
        {"certified member with the identity key", true, true, ids({"publish_roster", "rotate_identity_key"})},
        {"certified member without the identity key", true, false, ids({"publish_roster"})},
        {"member not on the roster", false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        api.core().state() = MockServerState{};
        colleague.clear();
        const QString organizationId = organizationWith({OrgRole::admin});
        const QString admin = colleague[0];

        // The trust that the application publishes: a real roster of version 2.
        OrgIdentity identity = OrgIdentity::generate(organizationId.toStdString(), 3);
        KeySet ownKeys = KeySet::generate();
        KeySet adminKeys = KeySet::generate();
        std::vector<std::string> certificates{issueMemberCertificate(
            identity, {PublicKey(ownKeys.box.bytes()), PublicKey(ownKeys.sign.bytes())}, "owner", 1, "u1")};
        // Only the roster itself tells the cases apart here. The certificate map gets an entry for
        // the admin in every case, so the third case shows that this entry alone queues no roster
        // work.
        if (c.onRoster) {
            certificates.push_back(
                issueMemberCertificate(identity, {PublicKey(adminKeys.box.bytes()), PublicKey(adminKeys.sign.bytes())},
                                       "admin", 1, admin.toStdString()));
        }
        // Version 2 is made with the version 1 token as its predecessor, so the first roster has
        // to exist before the one that is stored.
        const std::string first = createRoster(identity, certificates, 1);
        MockTrust& trust = *state().trust.find(organizationId);
        // The record holds the public side of the identity: version, key id and encoded public
        // key. The version here is what the baseline of an identity rotation reports.
        trust.identity = Json{{"version", 3}, {"key_id", identity.id()}, {"public_key", identity.encoded()}};
        trust.roster = QString::fromStdString(createRoster(identity, certificates, 2, first));
        trust.certificates.set(demoUserId, QString::fromStdString(certificates[0]));
        trust.certificates.set(admin, QStringLiteral("certificate-of-admin"));
        trust.identityWraps.set(demoUserId, QStringLiteral("wrap-of-u1"));
        // Holding a wrapped identity key is what makes a rotation of that key necessary. A member
        // who never had it cannot have kept it, so the second case expects the roster work alone.
        if (c.heldIdentityWrap)
            trust.identityWraps.set(admin, QStringLiteral("wrap-of-admin"));

        runTask(api.updateMemberStatus(organizationId, admin, QStringLiteral("suspended")));
        std::vector<QString> kinds;
        for (const MockTask& task : state().maintenanceTasks) {
            kinds.push_back(task.kind);
            EXPECT_EQ(task.subjectUserId, admin);
            EXPECT_EQ(task.reason, QStringLiteral("suspended"));
            // The baseline records the version in force when access ended: roster version 2 for
            // this kind, identity version 3 for the other.
            if (task.kind == QStringLiteral("publish_roster")) {
                EXPECT_EQ(task.baseline, (Json{{"roster_version", 2}}));
            }
            if (task.kind == QStringLiteral("rotate_identity_key")) {
                EXPECT_EQ(task.baseline, (Json{{"identity_version", 3}}));
            }
        }
        EXPECT_EQ(kinds, c.kinds);
        // The certificate goes in every case; the user's own trust material stays.
        const MockTrust& after = *state().trust.find(organizationId);
        EXPECT_EQ(keysOf(after.certificates), ids({"u1"}));
        EXPECT_EQ(keysOf(after.identityWraps), ids({"u1"}));
        identity.wipeKey();
        ownKeys.wipeKeys();
        adminKeys.wipeKeys();
    }
}

TEST_F(MockApiOrgs, SuspensionKeepsGroupsButTakesTheKeysAndReinstatingGivesNoneBack) {
    const QString organizationId = organizationWith({OrgRole::member, OrgRole::member});
    const QString a = colleague[0];
    const Group all = everyone(organizationId);
    grant(all, {demoUserId, a, colleague[1]});

    // Suspending takes the key copy and leaves the membership, so the same person is still in
    // memberIds and now also among the ungranted. The removed copy starts a rotation from version
    // 1 to 2.
    const Organization suspended = runTask(api.updateMemberStatus(organizationId, a, QStringLiteral("suspended")));
    EXPECT_FALSE(member(organizationId, a)->active);
    EXPECT_EQ(suspended.groups[0].memberIds, (std::vector<QString>{demoUserId, a, colleague[1]}));
    EXPECT_EQ(suspended.groups[0].ungrantedMemberIds, std::vector<QString>{a});
    auto rotations = tasksOfKind(QStringLiteral("rotate_group_key"));
    ASSERT_EQ(rotations.size(), 1u);
    EXPECT_EQ(rotations[0]->reason, QStringLiteral("suspended"));
    EXPECT_EQ(rotations[0]->targetVersion, 2);

    // Becoming active again restores only the flag. The person stays ungranted until somebody
    // uploads a new copy, and the rotation already queued remains the only task.
    const Organization reinstated = runTask(api.updateMemberStatus(organizationId, a, QStringLiteral("active")));
    EXPECT_TRUE(member(organizationId, a)->active);
    EXPECT_EQ(reinstated.groups[0].ungrantedMemberIds, std::vector<QString>{a});
    EXPECT_EQ(state().maintenanceTasks.size(), 1u);

    runTask(api.updateMemberStatus(organizationId, a, QStringLiteral("suspended")));
    // A role change also reactivates a suspended member, while name and key statement are kept. It
    // restores no key either, so the person is still listed as ungranted.
    const Organization promoted = runTask(api.updateMemberRole(organizationId, a, OrgRole::admin));
    const Member* entry = member(organizationId, a);
    EXPECT_TRUE(entry->active);
    EXPECT_EQ(entry->role, OrgRole::admin);
    EXPECT_EQ(entry->name, QStringLiteral("Colleague 1"));
    EXPECT_TRUE(entry->accountKeyStatement.has_value());
    EXPECT_EQ(promoted.groups[0].ungrantedMemberIds, std::vector<QString>{a});

    // An unknown member: a role change changes nothing, a status change is refused.
    const Json before = snapshot();
    // This call returns normally for an unknown member, so the unchanged snapshot is the only sign
    // that nothing was done.
    runTask(api.updateMemberRole(organizationId, QStringLiteral("u-unknown"), OrgRole::owner));
    EXPECT_EQ(snapshot(), before);
    const ApiException unknown =
        refusalOf(api.updateMemberStatus(organizationId, QStringLiteral("u-unknown"), QStringLiteral("suspended")));
    EXPECT_EQ(unknown.message(), QStringLiteral("Member not found."));
    EXPECT_EQ(unknown.status(), 404);
    EXPECT_EQ(snapshot(), before);
}

// Leaving and removing oneself: the organization disappears and one revocation names the vaults whose key went.
TEST_F(MockApiOrgs, LeavingRevokesTheOrganizationWithTheVaultsTheUserHeld) {
    for (const bool byRemoval : {false, true}) {
        SCOPED_TRACE(byRemoval ? "removeMember of the user" : "leaveOrganization");
        api.core().state() = MockServerState{};
        colleague.clear();
        // The second organization proves that only the one being left disappears from the list.
        const QString other = runTask(api.createOrganization(QStringLiteral("Other"))).id;
        // The colleague has to be an owner; with a plain member the rule about the last active
        // owner would refuse both ways of leaving.
        const QString organizationId = organizationWith({OrgRole::owner});
        const Organization withGroups = runTask(api.createGroup(organizationId, QStringLiteral("Infra")));
        // This group gets no grant, so its vault must be missing from the revocation although the
        // user is a member of the group.
        const Organization withThird = runTask(api.createGroup(organizationId, QStringLiteral("Unkeyed")));
        const Group all = withGroups.groups[0];
        const Group infra = withGroups.groups[1];
        grant(all, {demoUserId, colleague[0]});
        grant(infra, {demoUserId});
        const QString trustBefore = QStringLiteral("roster");
        state().trust.find(organizationId)->roster = trustBefore;

        if (byRemoval)
            runTask(api.removeMember(organizationId, demoUserId));
        else
            runTask(api.leaveOrganization(organizationId));

        const std::vector<Organization> listed = runTask(api.organizations(true));
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].id, other);
        ASSERT_EQ(state().revocationFeed.size(), 1u);
        const RevocationEntry& entry = state().revocationFeed[0];
        EXPECT_EQ(entry.counter, 1);
        EXPECT_EQ(state().revocationCounter, 1);
        EXPECT_EQ(entry.scope, QStringLiteral("organization"));
        EXPECT_EQ(entry.organizationId, organizationId);
        // Two of the three vaults are named, in the order of the groups: those for which the user
        // had a key copy.
        EXPECT_EQ(entry.vaultIds, (std::vector<QString>{all.vaultId, infra.vaultId}));
        EXPECT_FALSE(entry.deviceId.has_value());
        const SyncNotices notices = api.syncNotices();
        ASSERT_EQ(notices.revocations->revoked.size(), 1u);
        EXPECT_EQ(notices.revocations->revoked[0].organizationId, organizationId);
        // The user's grants go; the vaults, the other members' grants and the trust record stay. No key work.
        EXPECT_EQ(keysOf(vaultOf(all).grants), std::vector<QString>{colleague[0]});
        EXPECT_TRUE(vaultOf(infra).grants.empty());
        EXPECT_TRUE(state().vaults.contains(withThird.groups[2].vaultId));
        EXPECT_EQ(state().trust.find(organizationId)->roster, trustBefore);
        // The colleague still holds a key of the Everyone vault, yet no rotation is queued.
        // Removing a colleague in the same position does queue one, so the user's own departure
        // takes a different path.
        EXPECT_TRUE(state().maintenanceTasks.empty());

        // A second attempt is refused because the organization is already gone, and it must not
        // add another entry to the feed.
        const ApiException gone = refusalOf(api.leaveOrganization(organizationId));
        EXPECT_EQ(gone.message(), QStringLiteral("Organization not found."));
        EXPECT_EQ(state().revocationFeed.size(), 1u);
    }
}

TEST_F(MockApiOrgs, LeavingAnOrganizationWithoutAnEntryForTheUserNeedsNoOwnerCheck) {
    const QString organizationId = organizationWith({});
    // stored() gives read-only access, so the record is copied, emptied of members and written
    // back at index 0, the only organization here. Counting owners in it would give 0 and refuse
    // the departure, but the user has no entry to lose, so it goes through and is still recorded
    // as a revocation.
    Organization record = stored(organizationId);
    record.members.clear();
    state().organizations[0] = record;
    runTask(api.leaveOrganization(organizationId));
    EXPECT_TRUE(state().organizations.empty());
    EXPECT_EQ(state().revocationFeed.size(), 1u);
}

TEST_F(MockApiOrgs, SettingGroupMembersReplacesTheirGrants) {
    const QString organizationId = organizationWith({OrgRole::member, OrgRole::member});
    const QString a = colleague[0];
    const QString b = colleague[1];
    const Group infra = runTask(api.createGroup(organizationId, QStringLiteral("Infra"))).groups[1];
    runTask(api.setGroupMembers(organizationId, infra.id, {demoUserId, a},
                                {MemberKey{demoUserId, QStringLiteral("k-u1")}, MemberKey{a, QStringLiteral("k-a")}}));

    // The new lists replace the old ones as a whole. The first colleague loses membership and key
    // copy, the second joins without a copy and is ungranted, and the user's old text "k-u1" gives
    // way to "k2-u1".
    const Organization changed = runTask(api.setGroupMembers(organizationId, infra.id, {demoUserId, b},
                                                             {MemberKey{demoUserId, QStringLiteral("k2-u1")}}));
    const Group& group = changed.groups[1];
    EXPECT_EQ(group.memberIds, (std::vector<QString>{demoUserId, b}));
    EXPECT_EQ(group.memberCount, 2);
    EXPECT_EQ(group.ungrantedMemberIds, std::vector<QString>{b});
    const MockVault& groupVault = vaultOf(infra);
    EXPECT_EQ(keysOf(groupVault.grants), std::vector<QString>{demoUserId});
    EXPECT_EQ(*groupVault.grants.find(demoUserId), QStringLiteral("k2-u1"));
    // Taking a member out of a group is no end of access: no key work is queued.
    EXPECT_TRUE(state().maintenanceTasks.empty());
    EXPECT_EQ(runTask(api.groupMemberIds(organizationId, infra.id)), (std::vector<QString>{demoUserId, b}));

    const Json before = snapshot();
    const ApiException unknown = refusalOf(api.setGroupMembers(organizationId, QStringLiteral("g-unknown"), {}, {}));
    EXPECT_EQ(unknown.message(), QStringLiteral("Group not found."));
    EXPECT_EQ(unknown.status(), 404);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MockApiOrgs, TheHookForTheNextOrganizationRunsOnceBeforeItsCreationAnswers) {
    std::vector<QString> seen;
    QString waiting;
    // The hook runs inside the creation, when the organization can already be found by its id.
    // addDemoMember answers at once, so it can be called from here without waiting for a task.
    api.onNextOrganization([&](const QString& organizationId) {
        seen.push_back(organizationId);
        waiting = api.addDemoMember(organizationId, QStringLiteral("Colleague"), QStringLiteral("c@acme.example"),
                                    OrgRole::member);
    });
    const QString first = runTask(api.createOrganization(QStringLiteral("Acme"))).id;
    ASSERT_EQ(seen, std::vector<QString>{first});
    // What the hook added comes back with the next answer about the organization.
    const Organization answered = runTask(api.putOrganizationTrust(first, QStringLiteral("roster-1"), {}));
    EXPECT_TRUE(std::any_of(answered.members.begin(), answered.members.end(),
                            [&](const Member& entry) { return entry.id == waiting; }));

    runTask(api.createOrganization(QStringLiteral("Second")));
    // The hook is used up by the first creation, so the second organization leaves the list of
    // seen ids at one entry.
    EXPECT_EQ(seen.size(), 1u);

    // An empty function drops a hook that never ran.
    api.onNextOrganization([&](const QString& organizationId) { seen.push_back(organizationId); });
    api.onNextOrganization({});
    runTask(api.createOrganization(QStringLiteral("Third")));
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(MockApiOrgs, TheForeignOrganizationIsReadableWithTheUsersOwnKeys) {
    // The foreign organization needs the user's public keys to certify and to wrap for. With no
    // key statement stored the call is refused with 409 before it draws an id or adds anything.
    EXPECT_EQ(test::refusalOf([&] { api.addForeignOrganization(); }).status(), 409);
    EXPECT_TRUE(state().organizations.empty());
    EXPECT_EQ(state().idCounter, demoFirstIdNumber);

    KeySet mine = KeySet::generate();
    // With a statement made from real keys, the test can later open with the private half what the
    // server wrapped for the public half.
    state().accountKeyStatement = QString::fromStdString(createAccountKeyStatement(mine, "u1"));
    clock.advance(std::chrono::hours(24 * 365));
    const QString organizationId = api.addForeignOrganization();
    // The owner is created first and takes u100, so the organization follows with o101.
    EXPECT_EQ(organizationId, QStringLiteral("o101"));

    const std::vector<Organization> listed = runTask(api.organizations(false));
    ASSERT_EQ(listed.size(), 1u);
    const Organization& family = listed[0];
    EXPECT_EQ(family.name, QStringLiteral("Family"));
    EXPECT_EQ(family.role, OrgRole::member);
    ASSERT_EQ(family.members.size(), 2u);
    const Member& owner = family.members[0];
    EXPECT_EQ(owner.id, QStringLiteral("u100"));
    EXPECT_EQ(owner.role, OrgRole::owner);
    EXPECT_TRUE(owner.active);
    EXPECT_FALSE(owner.name.isEmpty());
    EXPECT_TRUE(owner.email.contains(QLatin1Char('@')));
    EXPECT_EQ(family.members[1].id, demoUserId);
    EXPECT_EQ(family.members[1].role, OrgRole::member);
    EXPECT_EQ(family.members[1].accountKeyStatement, state().accountKeyStatement);
    // The owner's signing key comes from the owner's verified statement. It is needed twice below,
    // to check who wrapped the vault key and who sealed the item key.
    const AccountPublicKeys ownerKeys =
        verifyAccountKeyStatement(owner.accountKeyStatement->toStdString(), owner.id.toStdString());

    // Trust: identity version 1, a roster of both certified members, the owner's identity wrap only.
    ASSERT_TRUE(family.trust.has_value());
    EXPECT_EQ(family.trust->version, 1);
    // The checks build on each other: the identity is imported from the published public key, the
    // roster is verified against the identity, and then each certificate is. The id, the
    // organization and version 1 must match what the server used.
    const OrgIdentity identity = OrgIdentity::import(family.trust->keyId->toStdString(), organizationId.toStdString(),
                                                     family.trust->publicKey.toStdString(), 1);
    const Roster roster = verifyRoster(family.trust->rosterToken.toStdString(), identity);
    EXPECT_EQ(roster.version, 1);
    EXPECT_EQ(roster.members.size(), 2u);
    const MemberCertificate myCertificate =
        verifyMemberCertificate(family.trust->certificates.at(demoUserId).toStdString(), identity, "u1");
    EXPECT_EQ(myCertificate.role, "member");
    // The certificate has to carry the user's own encryption key; a certificate for another key
    // would verify and still be of no use to the user.
    EXPECT_EQ(myCertificate.encryption.bytes(), mine.box.bytes());
    EXPECT_EQ(
        verifyMemberCertificate(family.trust->certificates.at(owner.id).toStdString(), identity, owner.id.toStdString())
            .role,
        "owner");
    EXPECT_FALSE(family.trust->myIdentityWrap.has_value());
    EXPECT_FALSE(family.trust->myPin.has_value());
    // The user's trust shows no identity wrap because the server holds one for the owner alone,
    // which fits a plain member.
    EXPECT_EQ(keysOf(state().trust.find(organizationId)->identityWraps), std::vector<QString>{owner.id});

    // The group vault key, granted by the owner to both members.
    ASSERT_EQ(family.groups.size(), 1u);
    const Group& all = family.groups[0];
    EXPECT_EQ(all.name, QStringLiteral("Everyone"));
    EXPECT_TRUE(all.everyone);
    EXPECT_EQ(all.memberIds, (std::vector<QString>{owner.id, demoUserId}));
    EXPECT_TRUE(all.ungrantedMemberIds.empty());
    const MockVault& groupVault = vaultOf(all);
    // Opens the grant as the application would, with the user's private key, the vault id, key
    // version 1 and the owner's signing key. Unlike the texts that grant() writes, this has to be
    // a real wrapped key.
    SymmetricKey vaultKey = unwrapVaultKey(groupVault.grants.find(demoUserId)->toStdString(), mine.box, "u1",
                                           all.vaultId.toStdString(), ownerKeys.signing, 1);

    // The checks below rely on the iteration order of the items: the streaming login first, the
    // alarm code second.
    std::vector<const MockItem*> items;
    for (const auto& [id, stored] : state().items)
        items.push_back(&stored);
    ASSERT_EQ(items.size(), 2u);

    const MockItem& streaming = *items[0];
    EXPECT_EQ(streaming.type, VaultItemType::login);
    EXPECT_FALSE(streaming.canUpdate);
    EXPECT_FALSE(streaming.onRequest);
    // 5,184,000 seconds are 60 days of 86,400 seconds, counted back from the current time of the
    // manual clock.
    EXPECT_EQ(streaming.updatedAt, clock.now() - std::chrono::seconds(5'184'000));
    const Json streamingMeta =
        decryptItemMetadata(streaming.encryptedMetadata.toStdString(), vaultKey, streaming.id.toStdString());
    EXPECT_EQ(streamingMeta.at("name"), "Streaming");
    EXPECT_EQ(streamingMeta.at("username"), owner.email.toStdString());
    // Reading a login takes two steps after the vault key: the vault key opens the metadata and
    // the wrapped item key, and the item key then opens the payload.
    SymmetricKey streamingKey =
        unwrapItemKey(streaming.wrappedItemKey.toStdString(), vaultKey, streaming.id.toStdString(), 1);
    EXPECT_EQ(decryptItemPayload(streaming.encryptedPayload.toStdString(), streamingKey).at("password"),
              "smpl-Cedar-Lake-15");

    // The alarm code: on request, no wrapped key, the owner alone holds it and approves by themselves.
    const MockItem& alarm = *items[1];
    EXPECT_EQ(alarm.type, VaultItemType::apiKey);
    EXPECT_TRUE(alarm.onRequest);
    EXPECT_FALSE(alarm.canUpdate);
    // With no wrapped item key, a holder of the vault key can read the metadata of this item but
    // not its payload. That key has to come from the approver.
    EXPECT_TRUE(alarm.wrappedItemKey.isEmpty());
    // 1,728,000 seconds are 20 days, so this item is the more recent of the two.
    EXPECT_EQ(alarm.updatedAt, clock.now() - std::chrono::seconds(1'728'000));
    const Json alarmMeta = decryptItemMetadata(alarm.encryptedMetadata.toStdString(), vaultKey, alarm.id.toStdString());
    EXPECT_EQ(alarmMeta.at("name"), "Home alarm code");
    EXPECT_EQ(alarmMeta.at("on_request"), 1);
    EXPECT_EQ(keysOf(alarm.approverKeys), std::vector<QString>{owner.id});
    // The server keeps the owner's private keys and the opened item key here, which lets it play
    // the owner and approve a request without a second person.
    const CastApprover* approver = state().castApprovers.find(alarm.id);
    ASSERT_NE(approver, nullptr);
    EXPECT_EQ(approver->userId, owner.id);
    EXPECT_EQ(approver->name, owner.name);
    ASSERT_TRUE(approver->keys.has_value());
    ASSERT_TRUE(approver->itemKey.has_value());
    // The sealed key is opened with the owner's private key and checked with the owner's signing
    // key, since the owner is both the one who sealed it and the one it is sealed for.
    SymmetricKey sealed = openSealedItemKey(alarm.approverKeys.find(owner.id)->toStdString(), approver->keys->box,
                                            alarm.id.toStdString(), 1, owner.id.toStdString(), ownerKeys.signing);
    EXPECT_EQ(decryptItemPayload(alarm.encryptedPayload.toStdString(), sealed).at("password"), "test-7-2-9-6");
    // The same payload is opened again with the key kept for the approver, so both ways must lead
    // to the same item key. If they differed, an approval would hand out a key that opens nothing.
    EXPECT_EQ(decryptItemPayload(alarm.encryptedPayload.toStdString(), *approver->itemKey).at("password"),
              "test-7-2-9-6");

    vaultKey.wipeKey();
    streamingKey.wipeKey();
    sealed.wipeKey();
    mine.wipeKeys();
}

} // namespace
} // namespace zelvon
