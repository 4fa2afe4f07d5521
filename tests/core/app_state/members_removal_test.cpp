// Removing, suspending, reinstating and demoting members and leaving an organization, on the demo server: the
// removed member's device cannot open what the group stores after key maintenance, a demoted admin is certified
// as a member on the next member list, and leaving forgets the organization's keys on this device.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "core/app_state/item_save.h"
#include "core/app_state/member_removal_actions.h"
#include "key_maintenance_fixture.h"

namespace zelvon {
namespace {

using test::runTask;

// Carries out membership actions as the signed-in user and compares three views afterwards: the
// server's records, the client's own state, and what a colleague's keys can still open. The
// actions take the local password and, except for leaving, an organization and member read from
// the client's current list. Key maintenance goes on after an action has returned, so tests that
// look at rotated keys call waitForMaintenance first. colleagueKey plays the other person's
// device, and saveOpsLogin stores something new under whichever key is then current.
class MembersRemovalTest : public test::KeyMaintenanceFixture {
protected:
    MemberRemovalActions& removal(AppState& state) { return state.part<MemberRemovalActions>(); }

    // The Ops key as the colleague's own device opens it from the grant the server holds for them.
    SymmetricKey colleagueKey(const test::GroupsColleague& colleague, std::int64_t version = 1) {
        const QString* grant = server().vaults.find(ops.vaultId)->grants.find(colleague.id);
        // A null pointer means that the server holds no grant for this person. Throwing ends the
        // test with a clear reason, where an ASSERT could not be used because the function returns
        // a key.
        if (grant == nullptr)
            throw std::logic_error("the server holds no grant for the colleague");
        // The grant is opened with the colleague's box key and checked against the owner's signing
        // key. The version is the one the grant is expected to carry: 1 before any rotation,
        // otherwise the caller passes the server's current one. The caller wipes the returned key.
        return unwrapVaultKey(grant->toStdString(), colleague.keys.box, colleague.id.toStdString(),
                              ops.vaultId.toStdString(), PublicKey(account.sign), static_cast<int>(version));
    }

    void waitForMaintenance(AppState& state) {
        // This relies on the action having started the maintenance before it returned, since a run
        // that had not begun would look finished. On a timeout the ASSERT records the failure and
        // leaves this helper only, so the test body goes on.
        ASSERT_TRUE(test::processEventsUntil([&] { return !maintenance(state).keyMaintenance().running; }));
    }

    // A login saved through the state into the Ops vault; answers its id.
    QString saveOpsLogin(AppState& state, const QString& name) {
        VaultItem login;
        login.type = VaultItemType::login;
        login.name = name;
        login.password = SecretText(QStringLiteral("after-the-change"));
        // The login is built without an id; the one to look it up by on the server comes from the
        // saved result.
        return runTask(state.part<ItemSave>().saveItem(login, ops.vaultId)).id;
    }

    // Looks at the id alone, so a suspended member still counts as present.
    static bool hasMember(const Organization& organization, const QString& userId) {
        return std::any_of(organization.members.begin(), organization.members.end(),
                           [&](const Member& member) { return member.id == userId; });
    }
};

TEST_F(MembersRemovalTest, ARemovedMemberCannotOpenWhatTheGroupStoresAfterMaintenance) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    // Fetched before the removal, because the grant is gone afterwards. It stands for a key that
    // the removed member kept on their device.
    SymmetricKey beaKey = colleagueKey(*bea);
    const Member beaListed = listedMember(state, teamId, bea->id);

    // The wrong local password ends the action before the server hears of it.
    EXPECT_THROW(
        runTask(removal(state).removeOrganizationMember(listed(state, teamId), beaListed, QStringLiteral("not it"))),
        WrongPassword);
    // The failed attempt must leave Bea in place on the server, not merely report an error.
    EXPECT_TRUE(hasMember(serverOrg(teamId), bea->id));

    runTask(removal(state).removeOrganizationMember(listed(state, teamId), beaListed, test::kLocalPassword));
    // The server queued the rotation of the group key Bea held; the maintenance started by the removal carries
    // it out.
    const MockTask& task = serverTask(QString::fromLatin1(MaintenanceTaskType::rotateGroupKey), ops.vaultId);
    waitForMaintenance(state);
    // task refers to the server's own record, so this reads the status that the run left there.
    EXPECT_EQ(task.status, QStringLiteral("done"));
    EXPECT_FALSE(hasMember(listed(state, teamId), bea->id));
    // The rotation moved the group vault from key version 1 to 2, and the next check shows that
    // Bea was left out when the new key was granted.
    EXPECT_EQ(state._vaultKeys.at(ops.vaultId).version(), 2);
    EXPECT_FALSE(server().vaults.find(ops.vaultId)->grants.contains(bea->id));

    // Saved only after the wait: an item stored under version 1 would still open with the key Bea
    // kept.
    const QString saved = saveOpsLogin(state, QStringLiteral("New router"));
    const MockItem& stored = *server().items.find(saved);
    // The metadata and the wrapped item key each depend on the vault key, so each is tried with
    // the old one; either of them opening would give something away.
    EXPECT_THROW(decryptItemMetadata(stored.encryptedMetadata.toStdString(), beaKey, saved.toStdString()), CryptoError);
    EXPECT_THROW(unwrapItemKey(stored.wrappedItemKey.toStdString(), beaKey, saved.toStdString(),
                               static_cast<int>(stored.itemKeyVersion)),
                 CryptoError);
    // The earlier item moved to the new key too.
    EXPECT_THROW(openRouter(beaKey), CryptoError);
    beaKey.wipeKey();
}

TEST_F(MembersRemovalTest, ASuspendedMemberLosesTheGroupKeyAndIsReinstatedWithoutANewRotation) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);

    runTask(removal(state).suspendMember(listed(state, teamId), listedMember(state, teamId, bea->id),
                                         test::kLocalPassword));
    waitForMaintenance(state);
    // Unlike a removed member, a suspended one stays in the list and is only marked inactive.
    EXPECT_FALSE(listedMember(state, teamId, bea->id).active);
    EXPECT_EQ(serverTask(QString::fromLatin1(MaintenanceTaskType::rotateGroupKey), ops.vaultId).status,
              QStringLiteral("done"));
    EXPECT_EQ(server().vaults.find(ops.vaultId)->keyVersion, 2);
    EXPECT_FALSE(server().vaults.find(ops.vaultId)->grants.contains(bea->id));

    // Finished tasks stay in this list, so an unchanged size after the reinstatement means that
    // nothing was queued, not that something was queued and already done.
    const std::size_t tasksBefore = server().maintenanceTasks.size();
    runTask(removal(state).reinstateMember(listed(state, teamId), listedMember(state, teamId, bea->id),
                                           test::kLocalPassword));
    EXPECT_TRUE(listedMember(state, teamId, bea->id).active);
    EXPECT_EQ(server().maintenanceTasks.size(), tasksBefore);
    // Letting somebody back in exposes no key, so the vault stays at the version 2 that the
    // suspension led to.
    EXPECT_EQ(server().vaults.find(ops.vaultId)->keyVersion, 2);
}

TEST_F(MembersRemovalTest, ADemotedAdminIsCertifiedAsAMemberAndKeepsAGrantOfTheCurrentKey) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    test::GroupsColleague& cal =
        inviteAndAccept(state, teamId, QStringLiteral("Cal"), QStringLiteral("cal@example.com"), true, OrgRole::admin);
    refresh(state);
    runTask(invites(state).admitMember(listed(state, teamId), listedMember(state, teamId, cal.id)));
    // Cal joins the Ops group beside the owner and Bea, and so becomes a holder of the Ops key
    // whose grant can be followed through the demotion.
    runTask(groups(state).setGroupMembers(teamId, ops.id, {demoUserId, bea->id, cal.id}));
    refresh(state);
    // Cal must start out certified as an admin, or the member role found at the end would show no
    // change.
    ASSERT_EQ(state.trusts.at(teamId).member(cal.id.toStdString()).role, "admin");
    const std::int64_t rosterBefore = state.trusts.at(teamId).roster().version;
    // A stale grant: the demotion grants the current key to every known holder again.
    server().vaults.find(ops.vaultId)->grants.take(cal.id);

    runTask(
        removal(state).demoteAdmin(listed(state, teamId), listedMember(state, teamId, cal.id), test::kLocalPassword));
    waitForMaintenance(state);

    const OrganizationTrust& trust = state.trusts.at(teamId);
    // Only a rise is required, so the test does not depend on how many lists are signed on the
    // way.
    EXPECT_GT(trust.roster().version, rosterBefore);
    // The role is compared in three places that could drift apart: the signed member list here,
    // then the server's record and the client's own list.
    EXPECT_EQ(trust.member(cal.id.toStdString()).role, "member");
    EXPECT_EQ(serverMember(teamId, cal.id).role, OrgRole::member);
    EXPECT_EQ(listedMember(state, teamId, cal.id).role, OrgRole::member);
    // Read from the server and not assumed, so the check holds whether or not the demotion led to
    // a rotation.
    const std::int64_t version = server().vaults.find(ops.vaultId)->keyVersion;
    // The grant was taken away before the demotion, so if it had not been issued again,
    // colleagueKey would throw here.
    SymmetricKey calKey = colleagueKey(cal, version);
    EXPECT_EQ(openRouter(calKey), std::make_pair(std::string("Router"), std::string("secret")));
    calKey.wipeKey();
}

TEST_F(MembersRemovalTest, ActionsOnTheWrongPersonAreRefusedWithTheirSentence) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    // An organization the user does not manage is needed for the refusals that depend on the
    // user's own role; the refresh makes it available to listed().
    const QString foreignId = api->addForeignOrganization();
    refresh(state);
    const Member me = listedMember(state, teamId, demoUserId);
    const Member beaMember = listedMember(state, teamId, bea->id);
    const Member foreignOwner = listed(state, foreignId).members.front();

    struct Case {
        const char* name;
        // Kept as a function so that the action starts inside the loop's try block, and the
        // organization is read from the list at that moment.
        std::function<void()> act;
        const char* sentence;
    };
    MemberRemovalActions& actions = removal(state);
    // The right password is used throughout, so no refusal can come from the password check.
    const QString secret = test::kLocalPassword;
    const std::vector<Case> cases{
        {"remove oneself", [&] { runTask(actions.removeOrganizationMember(listed(state, teamId), me, secret)); },
         kUseLeaveSentence},
        {"suspend oneself", [&] { runTask(actions.suspendMember(listed(state, teamId), me, secret)); },
         kSuspendSelfSentence},
        {"demote oneself", [&] { runTask(actions.demoteAdmin(listed(state, teamId), me, secret)); },
         kDemoteSelfSentence},
        {"demote a member", [&] { runTask(actions.demoteAdmin(listed(state, teamId), beaMember, secret)); },
         kDemoteNonAdminSentence},
        {"remove as a plain member",
         [&] { runTask(actions.removeOrganizationMember(listed(state, foreignId), foreignOwner, secret)); },
         kOnlyManagersSentence},
        {"suspend as a plain member",
         [&] { runTask(actions.suspendMember(listed(state, foreignId), foreignOwner, secret)); },
         kOnlyManagersSentence},
        // The server refuses: the user is the only owner.
        {"leave as the last owner", [&] { runTask(actions.leaveOrganization(teamId, secret)); }, kLastOwnerSentence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.act();
            // Does not throw, so one action that goes through by mistake does not hide the results
            // of the others.
            ADD_FAILURE() << "not refused";
        } catch (const ApiException& refusal) {
            EXPECT_EQ(refusal.message(), QString::fromUtf8(c.sentence));
        }
    }
    // After all the refusals, Bea is still an active member and the user still belongs to the
    // organization, so none of the actions took effect halfway.
    EXPECT_TRUE(hasMember(serverOrg(teamId), bea->id));
    EXPECT_TRUE(serverMember(teamId, bea->id).active);
    EXPECT_TRUE(hasMember(serverOrg(teamId), demoUserId));
}

// Needs no fixture, since the translation is called on the class without a state or server.
TEST(MembersRefusals, ServerCodesBecomeSentencesThatKeepCodeAndStatus) {
    // The last row has a code without a sentence of its own, so the message that came in must pass
    // through unchanged.
    const std::vector<std::pair<std::string, const char*>> table{
        {"last_owner", kLastOwnerSentence},
        {"forbidden", kOwnerOnlySentence},
        {"role_not_assignable", kRoleNotAssignableSentence},
        {"member_not_found", kMemberNotFoundSentence},
        {"membership_not_active", kMembershipNotActiveSentence},
        {"rate_limited", "Too many requests."},
    };
    for (const auto& [code, sentence] : table) {
        SCOPED_TRACE(code);
        // The same message goes in for each row: for "last_owner" it must come out replaced, for
        // "rate_limited" it must stay. The status is 409 in each row, which shows that it is
        // carried over and not worked out from the code.
        const ApiException refused = MemberRemovalActions::_refused(
            ApiException(QStringLiteral("Too many requests."),
                         ApiFailure{.status = 409, .code = code, .details = Json{{"owners", 1}}}));
        EXPECT_EQ(refused.message(), QString::fromUtf8(sentence));
        EXPECT_EQ(refused.code(), code);
        EXPECT_EQ(refused.status(), 409);
        // The owners entry put in above must not come out again: code and status are kept, the
        // details are dropped.
        EXPECT_TRUE(refused.details().empty());
    }
}

TEST_F(MembersRemovalTest, LeavingAnOrganizationForgetsItsVaultsKeysAndTrustOnThisDevice) {
    AppState& state = openOwner();
    const QString foreignId = api->addForeignOrganization();
    refresh(state);
    // Accepting the organization is what puts its vault key, trust and items on this device. The
    // three assertions that follow make sure of it, since the later checks for absence would
    // otherwise pass on an empty state.
    runTask(orgs(state).acceptOrganization(foreignId));
    const QString everyone = groupVaultOf(foreignId);
    ASSERT_TRUE(state._vaultKeys.contains(everyone));
    ASSERT_TRUE(state.trusts.contains(foreignId));
    ASSERT_TRUE(std::any_of(state.items.begin(), state.items.end(),
                            [&](const VaultItem& item) { return item.vaultId == everyone; }));
    // What the keyring holds about the organization beside its pin: an invite code this user made there, and a
    // vault of it that the server no longer lists.
    SymmetricKey unlisted = SymmetricKey::generate("v-gone", 1);
    state._vaultKeys.insert_or_assign(QStringLiteral("v-gone"), unlisted);
    // This entry ties the unlisted vault to the organization; the server's vault list could not,
    // as the vault is not in it.
    state.keyringData->vaultOrgs[QStringLiteral("v-gone")] = foreignId;
    // Invite codes are filed under the organization id, a colon and the e-mail address, so those
    // of one organization can be found by the start of the key.
    state.keyringData->inviteCodes[foreignId + QStringLiteral(":x@example.com")] = QStringLiteral("code");
    // A copy shares its key material with the key in the state, so it can still be asked after the
    // map entry is gone whether the key was wiped. The same goes for unlisted.
    const SymmetricKey held = state._vaultKeys.at(everyone);

    runTask(removal(state).leaveOrganization(foreignId, test::kLocalPassword));

    // Dropping the map entries would not be enough: the key bytes themselves have to be cleared,
    // for the listed vault and for the unlisted one.
    EXPECT_TRUE(held.isWiped());
    EXPECT_TRUE(unlisted.isWiped());
    EXPECT_FALSE(state._vaultKeys.contains(everyone));
    EXPECT_FALSE(state._vaultKeys.contains(QStringLiteral("v-gone")));
    EXPECT_FALSE(state.trusts.contains(foreignId));
    EXPECT_FALSE(state.keyringData->orgPins.contains(foreignId));
    // The code added above is the only one in this test, so the whole map must be empty.
    EXPECT_TRUE(state.keyringData->inviteCodes.empty());
    EXPECT_TRUE(std::none_of(state.organizations.begin(), state.organizations.end(),
                             [&](const Organization& organization) { return organization.id == foreignId; }));
    EXPECT_TRUE(std::none_of(state.items.begin(), state.items.end(),
                             [&](const VaultItem& item) { return item.vaultId == everyone; }));
    // The refresh after leaving took in the server's notice of it.
    EXPECT_EQ(state.keyringData->revocationCounter, server().revocationCounter);
}

} // namespace
} // namespace zelvon
