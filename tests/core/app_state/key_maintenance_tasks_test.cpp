// The item-key, organization-key, recovery and member-list tasks on the demo server, each run the way the key
// maintenance run carries it out and checked by what another holder of the keys would see.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/app_state/key_maintenance_tasks.h"
#include "core/app_state/organization_recovery.h"
#include "crypto/org_recovery.h"
#include "key_maintenance_fixture.h"

namespace zelvon {
namespace {

using test::GroupsColleague;
using test::runTask;

// Sets a demo server and an owner's client side by side and checks the maintenance tasks from both
// ends. Some tests put a task on the server with queue(), let refreshAndMaintain carry it out, and
// pass the task id to doneMessage(), which reads the server's record and the client's report
// together. Others call a task method directly through runTask, so that a thrown MaintenanceError
// or a repeated run can be looked at on its own. The tests call openOwner and keysTeam before they
// touch ops, router or bea.
class KeyMaintenanceTasksTest : public test::KeyMaintenanceFixture {
protected:
    KeyMaintenanceTasks& tasks(AppState& state) { return state.part<KeyMaintenanceTasks>(); }

    // The baseline names the key version the task was raised against, such as item_key_version 1,
    // so a task can tell whether that version has already been replaced. The item id is passed for
    // item tasks only; identity and recovery tasks concern the whole organization.
    QString queue(const QString& organizationId, const char* kind, const Json& baseline,
                  const std::optional<QString>& itemId = std::nullopt) {
        return core()
            .queueTask(organizationId, QString::fromLatin1(kind), std::nullopt, std::nullopt,
                       MockTaskQueueing{.baseline = baseline, .itemId = itemId})
            .id;
    }

    // The run's message for the task, after checking the server closed it.
    QString doneMessage(AppState& state, const QString& taskId) {
        const auto task = std::find_if(server().maintenanceTasks.begin(), server().maintenanceTasks.end(),
                                       [&](const MockTask& t) { return t.id == taskId; });
        // A fatal ASSERT cannot be used in a function that returns a value, so the lookup is
        // checked here and guarded again by the if below, which keeps the end iterator from being
        // dereferenced.
        EXPECT_NE(task, server().maintenanceTasks.end());
        if (task != server().maintenanceTasks.end()) {
            // On a mismatch the task's last error is printed too, so a failed task shows its
            // reason in the test output.
            EXPECT_EQ(task->status, QStringLiteral("done")) << task->lastError.value_or(QString()).toStdString();
        }
        const std::optional<MaintenanceReport>& report = maintenance(state).keyMaintenance().lastReport;
        // With no report, or a report that does not list the task as done, the answer is an empty
        // string, which then fails the caller's comparison with the expected sentence.
        if (!report)
            return QString();
        for (const MaintenanceOutcome& outcome : report->done) {
            if (outcome.taskId == taskId)
                return outcome.detail;
        }
        return QString();
    }
};

TEST_F(KeyMaintenanceTasksTest, AnExposedItemGetsANewItemKeyAndStillOpens) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    // Copied before the run, because the server's record is the thing the run changes.
    const QString metadataBefore = server().items.find(router)->encryptedMetadata;
    const QString taskId = queue(teamId, MaintenanceTaskType::rotateItemKey, Json{{"item_key_version", 1}}, router);

    refreshAndMaintain(state);

    EXPECT_EQ(doneMessage(state, taskId), QStringLiteral("item key v2"));
    const MockItem& stored = *server().items.find(router);
    EXPECT_EQ(stored.itemKeyVersion, 2);
    // The metadata travels unchanged; the payload opens under the new item key only.
    EXPECT_EQ(stored.encryptedMetadata, metadataBefore);
    // openRouter starts from the vault key this device holds, so this shows that the new item key
    // is wrapped for that vault key and that the content survived the change.
    EXPECT_EQ(openRouter(state._vaultKeys.at(ops.vaultId)),
              std::make_pair(std::string("Router"), std::string("secret")));
    const auto listed =
        std::find_if(state.items.begin(), state.items.end(), [&](const VaultItem& item) { return item.id == router; });
    ASSERT_NE(listed, state.items.end());
    // The client's own list has to follow to version 2, not only the server's record.
    EXPECT_EQ(listed->itemKeyVersion, 2);

    // The same exposure reported again is already dealt with; nothing reaches the server.
    MaintenanceTask again;
    again.type = QString::fromLatin1(MaintenanceTaskType::rotateItemKey);
    again.itemId = router;
    // Baseline 1 meets an item already at version 2: the reported key is out of use, so the task
    // ends with a message and makes no version 3.
    again.baseline = Json{{"item_key_version", 1}};
    EXPECT_EQ(runTask(tasks(state)._rotateItemKeyTask(again)), QStringLiteral("item key already replaced"));
    EXPECT_EQ(server().items.find(router)->itemKeyVersion, 2);
}

// Each case breaks one precondition, either in the task or in the client's lists, and names the
// error code expected for it. The task is run directly so that the MaintenanceError reaches the
// test.
TEST_F(KeyMaintenanceTasksTest, ItemsThatCannotBeReKeyedHereFailWithTheirReason) {
    AppState& state = openOwner();
    keysTeam(state);
    struct Case {
        const char* what;
        // Receives the task for its own edits; the cases that need a different client state reach
        // it through their captures.
        std::function<void(MaintenanceTask&)> prepare;
        QString code;
    };
    const std::vector<Case> cases = {
        {"no such item", [](MaintenanceTask& task) { task.itemId = QStringLiteral("i-gone"); },
         QStringLiteral("item_unavailable")},
        {"an item that opens on request",
         [&](MaintenanceTask&) {
             for (VaultItem& item : state.items) {
                 if (item.id == router)
                     item.onRequest = true;
             }
         },
         QStringLiteral("unsupported")},
        {"a vault whose listed key is newer than the one held",
         [&](MaintenanceTask&) {
             for (Vault& vault : state.vaults) {
                 // The list now says version 2 while the held key stays as it was, so the task has
                 // no current vault key to wrap a new item key with.
                 if (vault.id == ops.vaultId)
                     vault.keyVersion = 2;
             }
         },
         QStringLiteral("key_unavailable")},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        // Fetching the lists again comes before prepare, so that an edit made by the case before,
        // such as the onRequest flag, does not decide this one.
        refresh(state);
        MaintenanceTask task;
        task.type = QString::fromLatin1(MaintenanceTaskType::rotateItemKey);
        task.itemId = router;
        task.baseline = Json{{"item_key_version", 1}};
        entry.prepare(task);
        try {
            runTask(tasks(state)._rotateItemKeyTask(task));
            // This records a failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "the task ran";
        } catch (const MaintenanceError& failure) {
            EXPECT_EQ(failure.code(), entry.code);
        }
        // A refused task must leave the server's item key at version 1.
        EXPECT_EQ(server().items.find(router)->itemKeyVersion, 1);
    }
}

TEST_F(KeyMaintenanceTasksTest, RemovingAMemberEndsInARosterWithoutThemAndAnAdminsKeyInANewIdentity) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    // Cyd joins as an admin so that somebody besides the owner has to receive the new identity
    // key.
    GroupsColleague& cyd =
        inviteAndAccept(state, teamId, QStringLiteral("Cyd"), QStringLiteral("cyd@example.com"), true, OrgRole::admin);
    // The acceptance happened on the server; the refresh brings Cyd into the local list from which
    // the member to admit is taken.
    refresh(state);
    runTask(invites(state).admitMember(listed(state, teamId), listedMember(state, teamId, cyd.id)));
    // Read after the admission, so that the step of one checked below counts only what maintenance
    // signs.
    const std::int64_t rosterBefore = state.trusts.at(teamId).roster().version;
    // Bea has to be in the signed list at the start, or her absence at the end would prove
    // nothing.
    ASSERT_TRUE(state.trusts.at(teamId).roster().members.contains(bea->id.toStdString()));

    // Bea leaves the member list; the organization key is replaced as if an admin who held it had left.
    core().removeMember(teamId, bea->id);
    // Only the identity rotation is queued by hand. The roster task looked up after the run was
    // queued by the server when Bea was removed.
    const QString identityTask = queue(teamId, MaintenanceTaskType::rotateIdentityKey, Json{{"identity_version", 1}});
    refreshAndMaintain(state);

    const QString rosterTask = serverTask(QString::fromLatin1(MaintenanceTaskType::publishRoster)).id;
    EXPECT_EQ(doneMessage(state, identityTask), QStringLiteral("identity key v2"));
    const OrganizationTrust& trust = state.trusts.at(teamId);
    EXPECT_EQ(trust.identity().version(), 2);
    // The identity task runs first and signs the live members only; the roster task then finds it current.
    EXPECT_EQ(doneMessage(state, rosterTask), QStringLiteral("roster already current"));
    // Two tasks ran but one list was signed; had the roster task signed as well, the version would
    // have gone up by 2.
    EXPECT_EQ(trust.roster().version, rosterBefore + 1);
    EXPECT_FALSE(trust.roster().members.contains(bea->id.toStdString()));
    // The admin stays certified under the new key and received it.
    EXPECT_TRUE(trust.isMember(cyd.id.toStdString()));
    EXPECT_EQ(trust.member(cyd.id.toStdString()).role, "admin");
    const std::string wrap = server().trust.find(teamId)->identityWraps.find(cyd.id)->toStdString();
    // Opened as Cyd's device would do it, with Cyd's own box key and user id, and with the signer
    // that the trust gives for this wrap.
    OrgIdentity opened = unwrapOrganizationIdentityKey(wrap, cyd.keys.box, trust.identity(), cyd.id.toStdString(),
                                                       trust.verifierForGrant(wrap));
    EXPECT_TRUE(opened.sameKeyAs(trust.identity()));
    opened.wipeKey();
}

// With no identity rotation queued, the roster task has to sign the new list itself, and its
// message names the new version: from version 3 it would read "roster v4".
TEST_F(KeyMaintenanceTasksTest, ARosterNamingSomeoneWhoLeftIsSignedAgainWithoutThem) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    const std::int64_t rosterBefore = state.trusts.at(teamId).roster().version;

    core().removeMember(teamId, bea->id);
    refreshAndMaintain(state);

    const QString rosterTask = serverTask(QString::fromLatin1(MaintenanceTaskType::publishRoster)).id;
    EXPECT_EQ(doneMessage(state, rosterTask), QStringLiteral("roster v") + QString::number(rosterBefore + 1));
    const OrganizationTrust& trust = state.trusts.at(teamId);
    EXPECT_EQ(trust.roster().version, rosterBefore + 1);
    EXPECT_FALSE(trust.roster().members.contains(bea->id.toStdString()));
    EXPECT_TRUE(trust.roster().members.contains(demoUserId.toStdString()));
    // The check that calls for a new list must be satisfied by the one just signed, or each run
    // would see work again.
    EXPECT_FALSE(tasks(state)._rosterOutdated(listed(state, teamId), trust));
}

TEST_F(KeyMaintenanceTasksTest, AMemberWhoseRoleChangedMustBeAdmittedAgainBeforeTheListIsSigned) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    // The role changes on the server alone, while the signed list still certifies Bea in the old
    // one.
    serverMember(teamId, bea->id).role = OrgRole::admin;
    refresh(state);
    const Organization organization = listed(state, teamId);
    const OrganizationTrust& trust = state.trusts.at(teamId);

    // The same people are in both lists; a differing role is enough to make the signed one
    // outdated.
    EXPECT_TRUE(tasks(state)._rosterOutdated(organization, trust));
    try {
        // Signing the raised role on the server's word would certify an admin whose safety number
        // nobody compared, so collecting the members stops with an error instead.
        tasks(state)._liveMembers(organization, trust);
        ADD_FAILURE() << "the member list was accepted";
    } catch (const MaintenanceError& failure) {
        EXPECT_EQ(failure.code(), QStringLiteral("admission_required"));
        EXPECT_EQ(failure.message(), QStringLiteral("Bea must be admitted (again) before the member list can be "
                                                    "signed: compare their safety number under Teams."));
    }
}

TEST_F(KeyMaintenanceTasksTest, TheRecoveryKeyIsSplitAgainAmongTheOwnersAndAdminsAndTheirSharesRebuildIt) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    GroupsColleague& cyd =
        inviteAndAccept(state, teamId, QStringLiteral("Cyd"), QStringLiteral("cyd@example.com"), true, OrgRole::admin);
    refresh(state);
    runTask(invites(state).admitMember(listed(state, teamId), listedMember(state, teamId, cyd.id)));
    // The first split has the owner as its single holder with a threshold of 1, so the later split
    // has to bring Cyd in.
    runTask(state.part<OrganizationRecovery>().setUpRecovery(teamId, {demoUserId}, 1));
    const QString firstKey = server().recovery.find(teamId)->publicKey;
    // A stored threshold below 1 counts as 2.
    server().recovery.find(teamId)->threshold = 0;

    const QString taskId = queue(teamId, MaintenanceTaskType::resplitRecoveryKey, Json{{"recovery_key_version", 1}});
    refreshAndMaintain(state);

    // The two holders are the owner and the admin Cyd; Bea, a plain member, gets no share. The
    // stored threshold of 0 is raised to 2, so both shares are needed.
    EXPECT_EQ(doneMessage(state, taskId), QStringLiteral("recovery key split among 2, 2 needed"));
    const MockRecovery& split = *server().recovery.find(teamId);
    // Splitting again makes a new key pair, so shares of the first key do not rebuild this one.
    EXPECT_NE(split.publicKey, firstKey);
    EXPECT_EQ(split.threshold, 2);
    const OrganizationTrust& trust = state.trusts.at(teamId);
    ASSERT_TRUE(trust.roster().recoveryKey);
    const PublicKey recoveryKey = PublicKey::decode(split.publicKey.toStdString());
    // The key the server publishes must be the one named in the signed roster, which is where
    // other members can check it.
    EXPECT_EQ(trust.roster().recoveryKey->id(), recoveryKey.id());

    // Each holder opens their own share; together they rebuild the published key.
    const KeySet& own = *state.keyringData->account;
    std::vector<OpenedShare> shares;
    shares.push_back(openRecoveryShare(split.shares.find(demoUserId)->toStdString(), own.box, teamId.toStdString(),
                                       recoveryKey.id(), demoUserId.toStdString(), PublicKey(own.sign)));
    // Cyd's share opens with Cyd's box key but is checked against the owner's signing key, because
    // the owner's client made the split.
    shares.push_back(openRecoveryShare(split.shares.find(cyd.id)->toStdString(), cyd.keys.box, teamId.toStdString(),
                                       recoveryKey.id(), cyd.id.toStdString(), PublicKey(own.sign)));
    BoxKeyPair rebuilt = reconstructRecoveryKey(shares, recoveryKey);
    EXPECT_EQ(rebuilt.id(), recoveryKey.id());
    // The group vault got a copy of its key for the new recovery key, which the rebuilt key opens.
    const MockVault& opsVault = *server().vaults.find(ops.vaultId);
    ASSERT_TRUE(opsVault.recoveryCopy);
    SymmetricKey recovered = unwrapVaultKeyWithRecovery(opsVault.recoveryCopy->toStdString(), rebuilt,
                                                        teamId.toStdString(), ops.vaultId.toStdString(),
                                                        PublicKey(own.sign), static_cast<int>(opsVault.keyVersion));
    const SymmetricKey& held = state._vaultKeys.at(ops.vaultId);
    // Both end iterators are given, so a difference in length counts as a mismatch too.
    EXPECT_TRUE(
        std::equal(recovered.bytes().begin(), recovered.bytes().end(), held.bytes().begin(), held.bytes().end()));
    // Only the copies made in this test are wiped; held refers to the key the state is still
    // using.
    recovered.wipeKey();
    rebuilt.wipeKey();
}

} // namespace
} // namespace zelvon
