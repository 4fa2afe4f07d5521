// The key-maintenance run on the demo server: a removed key holder's groups get new keys after the next refresh,
// a lock stops the run and the next one resumes from the checkpoint, runs are released at most once per 120
// seconds unless something changed, and what fails is reported to the server in at most 480 UTF-16 units.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/app_state/group_key_rotation.h"
#include "core/app_state/item_lease.h"
#include "core/app_state/item_save.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/organization_recovery.h"
#include "key_maintenance_fixture.h"

namespace zelvon {
namespace {

using test::runTask;

// Tells whether a list of outcomes names the given task, so a test can assert this before it reads
// the entry.
bool keysHasOutcome(const std::vector<MaintenanceOutcome>& outcomes, const QString& taskId) {
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [&](const MaintenanceOutcome& outcome) { return outcome.taskId == taskId; });
}

class KeyMaintenanceRunTest : public test::KeyMaintenanceFixture {};

// Runs a whole rotation after the server removes a key holder, then checks the task, the report,
// the grants, the keyring, the items and the open leases against the new key.
TEST_F(KeyMaintenanceRunTest, RemovingAKeyHolderEndsInACompletedRotationWhoseItemsOpenUnderTheNewKey) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    // Taken before the rotation replaces the key in the state. It is needed at the end to show
    // that the old key no longer opens the item.
    const SymmetricKey before = GroupKeyRotation::_copyKey(state._vaultKeys.at(ops.vaultId));
    // Dan was put into the group by the server without a key: this device never recorded him as a holder, so the
    // rotation leaves him to a manager and names him when the task completes.
    const QString dan = admitColleagues(state, teamId, {QStringLiteral("Dan")}).front()->id;
    for (Group& group : serverOrg(teamId).groups) {
        if (group.id == ops.id)
            group.memberIds.push_back(dan);
    }
    // An item in another vault serves as a control: rotating the group's key must leave its lease
    // alone.
    const QString personal = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Mail"));
    refresh(state);
    runTask(state.part<ItemSave>().reveal(router));
    runTask(state.part<ItemSave>().reveal(personal));
    const std::shared_ptr<ItemLease> opened = state._leases.at(router);

    // The removal happens on the server itself, so the device learns of it, and of the rotation it
    // caused, through the next refresh.
    core().removeMember(teamId, bea->id);
    refreshAndMaintain(state);

    const MockTask& task = serverTask(QString::fromLatin1(MaintenanceTaskType::rotateGroupKey), ops.vaultId);
    EXPECT_EQ(task.status, QStringLiteral("done"));
    const KeyMaintenanceState& record = maintenance(state).keyMaintenance();
    ASSERT_TRUE(record.lastReport);
    const auto done = std::find_if(record.lastReport->done.begin(), record.lastReport->done.end(),
                                   [&](const MaintenanceOutcome& outcome) { return outcome.taskId == task.id; });
    ASSERT_NE(done, record.lastReport->done.end());
    // The counts follow from the members: Bea is gone, so the one grant is the user's own, Dan is
    // the one left to grant, and "Router" is the one item in the vault.
    EXPECT_EQ(done->detail, QStringLiteral("key v2, 1 grant, 1 left for you to grant, 1 item re-wrapped"));
    // The completion must name Dan to the server. The device's own entry for the task is gone by
    // then, as the next line checks.
    EXPECT_EQ(keysApi->completedAwaiting[task.id], std::vector<QString>{dan});
    EXPECT_FALSE(state.part<GroupKeyRotation>().awaitingGrant.contains(task.id));
    EXPECT_FALSE(server().vaults.find(ops.vaultId)->grants.contains(dan));
    EXPECT_FALSE(record.running);
    EXPECT_FALSE(record.lastInterrupted);

    const SymmetricKey& after = state._vaultKeys.at(ops.vaultId);
    EXPECT_EQ(after.version(), 2);
    EXPECT_EQ(server().vaults.find(ops.vaultId)->keyVersion, 2);
    EXPECT_FALSE(server().vaults.find(ops.vaultId)->grants.contains(bea->id));
    // The keyring has to move with the state's key: it records version 2 and no longer keeps an
    // old key for this vault, since no item is left under it.
    EXPECT_EQ(state.keyringData->vaultVersions.at(ops.vaultId), 2);
    EXPECT_FALSE(state.keyringData->oldVaultKeys.contains(ops.vaultId));
    // openRouter takes just the vault key, so it reads the item without the state or its leases.
    // The same call with the old key has to throw.
    EXPECT_EQ(openRouter(after), std::make_pair(std::string("Router"), std::string("secret")));
    // The removed member's key no longer opens the item.
    EXPECT_THROW(openRouter(before), CryptoError);
    // The refresh lists the item again under the new key.
    EXPECT_TRUE(
        std::any_of(state.items.begin(), state.items.end(), [&](const VaultItem& item) { return item.id == router; }));
    // Secrets opened under the old key are dropped; those of another vault stay open.
    EXPECT_TRUE(opened->dropped());
    EXPECT_FALSE(state._leases.contains(router));
    EXPECT_TRUE(state._leases.contains(personal));
}

// Locks the device right after the server accepted a grant batch. The first run must stop without
// a verdict on the task, and the run after unlocking must finish with the same new key instead of
// making another.
TEST_F(KeyMaintenanceRunTest, ALockDuringTheRotationInterruptsTheRunAndTheNextRunResumesFromTheCheckpoint) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    core().removeMember(teamId, bea->id);
    // The hook is called after later batches too. This flag limits it to one lock, so a batch sent
    // by the resumed run cannot lock the device again.
    bool locked = false;
    keysApi->afterGrantBatch = [&](const QString& vaultId) {
        if (vaultId != ops.vaultId || locked)
            return;
        locked = true;
        state.part<UnlockLock>().lockNow();
    };

    refresh(state);

    const MockTask& task = serverTask(QString::fromLatin1(MaintenanceTaskType::rotateGroupKey), ops.vaultId);
    // A reference, not a copy: the checks after unlocking read the same record with its new
    // contents. The task above is held the same way.
    const KeyMaintenanceState& record = maintenance(state).keyMaintenance();
    ASSERT_TRUE(record.lastReport);
    EXPECT_TRUE(record.lastReport->interrupted);
    EXPECT_TRUE(record.lastInterrupted);
    EXPECT_FALSE(record.running);
    // Neither completed nor reported failed: the claim and the checkpoint stay with the server.
    EXPECT_EQ(task.status, QStringLiteral("claimed"));
    EXPECT_FALSE(task.lastError);
    ASSERT_TRUE(task.checkpoint);
    // The checkpoint is parsed with the app's own reader, so this also shows that a later run can
    // use it. Version 2 is the key that was being handed out when the lock came.
    const std::optional<GroupKeyCheckpoint> checkpoint = GroupKeyCheckpoint::parse(task.checkpoint);
    ASSERT_TRUE(checkpoint);
    EXPECT_EQ(checkpoint->version, 2);
    // The lock took the keyring's data out of memory; the old key stays in the stored keyring, which the resumed
    // run below needs to re-wrap the items that are still under it.
    EXPECT_FALSE(state.keyringData.has_value());
    // Copied as text before the run resumes, so it remains the grant from before the lock even if
    // the server's entry is written again.
    const QString grantBeforeLock = *server().vaults.find(ops.vaultId)->grants.find(demoUserId);

    // Unlocking refreshes; the interrupted run forces a new one at once.
    clock.advance(std::chrono::seconds(5));
    runTask(state.part<UnlockLock>().unlockWithPassword(test::kLocalPassword));

    EXPECT_EQ(task.status, QStringLiteral("done"));
    ASSERT_TRUE(record.lastReport);
    EXPECT_FALSE(record.lastInterrupted);
    ASSERT_TRUE(keysHasOutcome(record.lastReport->done, task.id));
    const auto done = std::find_if(record.lastReport->done.begin(), record.lastReport->done.end(),
                                   [&](const MaintenanceOutcome& outcome) { return outcome.taskId == task.id; });
    EXPECT_TRUE(done->detail.contains(QStringLiteral("resumed from checkpoint"))) << done->detail.toStdString();
    // The same new key: the grant given before the lock opens to the key the device now holds.
    // (Locking wiped the fixture's copy of the account keys; the unlocked keyring holds them again.)
    const KeySet& keys = *state.keyringData->account;
    // Opens the earlier grant as the user would, with the account's box key, and expects version
    // 2. If the resumed run had made a fresh key, its bytes would differ from this one.
    SymmetricKey granted = unwrapVaultKey(grantBeforeLock.toStdString(), keys.box, demoUserId.toStdString(),
                                          ops.vaultId.toStdString(), PublicKey(keys.sign), 2);
    const SymmetricKey& held = state._vaultKeys.at(ops.vaultId);
    EXPECT_TRUE(std::equal(granted.bytes().begin(), granted.bytes().end(), held.bytes().begin(), held.bytes().end()));
    granted.wipeKey();
    EXPECT_EQ(openRouter(held), std::make_pair(std::string("Router"), std::string("secret")));
    // The old key was needed until the items had moved. Once the resumed run is done, the keyring
    // drops it.
    EXPECT_FALSE(state.keyringData->oldVaultKeys.contains(ops.vaultId));
}

// Uses a task that fails in every run and counts claims on the server. Each release claims all
// open tasks again, so the count shows both whether a run took place and how many tasks it saw.
TEST_F(KeyMaintenanceRunTest, RunsAreReleasedOncePer120SecondsUnlessThePendingCountsChange) {
    AppState& state = openOwner();
    const Organization team = runTask(orgs(state).createOrganization(QStringLiteral("Team")));
    refresh(state);
    const QString stuck = keysStuckTask(team.id);

    refresh(state);
    EXPECT_EQ(keysApi->claims, 1);
    const KeyMaintenanceState& record = maintenance(state).keyMaintenance();
    ASSERT_TRUE(record.lastReport);
    ASSERT_EQ(record.lastReport->failed.size(), 1u);
    const MockTask& failed = serverTask(QString::fromLatin1(MaintenanceTaskType::rotateItemKey));
    EXPECT_EQ(failed.id, stuck);
    EXPECT_EQ(failed.status, QStringLiteral("failed"));
    // The server holds the same text as the report.
    EXPECT_EQ(failed.lastError, record.lastReport->failed.front().detail);
    // A failed task still counts as open, which is why later runs claim it again.
    EXPECT_EQ(record.openTasks(team.id).size(), 1u);

    struct Step {
        const char* what;
        std::function<void()> before;
        int claimsAfter;
    };
    // Two added tasks make three, and although just 30 seconds have passed the changed counts
    // release a run: 1 + 3 = 4 claims. Ten seconds later nothing runs. Another 120 seconds on, all
    // three are claimed again: 4 + 3 = 7.
    const std::vector<Step> steps = {
        {"30 seconds later with the same counts", [&] { clock.advance(std::chrono::seconds(30)); }, 1},
        {"two more pending tasks change the counts",
         [&] {
             keysStuckTask(team.id);
             keysStuckTask(team.id);
         },
         4},
        {"10 seconds later with the same counts again", [&] { clock.advance(std::chrono::seconds(10)); }, 4},
        {"120 seconds after the last release", [&] { clock.advance(std::chrono::seconds(120)); }, 7},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        refresh(state);
        EXPECT_EQ(keysApi->claims, step.claimsAfter);
    }
}

// Queues one task the user may take, one held by somebody else and one with somebody else's
// checkpoint, and checks that the run claims just the first. It also covers a nested call, an
// unknown kind and an organization where the user is no manager.
TEST_F(KeyMaintenanceRunTest, ARunTakesOnlyItsOwnTasksInRankOrderAndASecondRunDuringItStartsNothing) {
    AppState& state = openOwner();
    const Organization team = runTask(orgs(state).createOrganization(QStringLiteral("Team")));
    refresh(state);
    const QString later = keysStuckTask(team.id);
    const QString other = keysStuckTask(team.id);
    // The last entry is the task queued just above. Its claim is set to run for five more minutes,
    // so it is still held when the run looks at it.
    MockTask& held = server().maintenanceTasks.back();
    held.claimedBy = QStringLiteral("u-someone-else");
    held.heldUntil = clock.now() + std::chrono::minutes(5);
    const QString foreign = keysStuckTask(team.id);
    MockTask& checkpointed = server().maintenanceTasks.back();
    checkpointed.checkpoint = QStringLiteral("{}");
    checkpointed.checkpointOwner = QStringLiteral("u-someone-else");

    // A second call while the run lists the tasks answers at once and claims nothing.
    std::optional<MaintenanceReport> inner;
    // The hook calls runKeyMaintenance while the outer run is waiting for its listing. The demo
    // server clears the hook before calling it, so it cannot call itself again.
    keysApi->beforeListing = [&] { inner = runTask(maintenance(state).runKeyMaintenance({team.id})); };
    // The second id belongs to no organization of this account. It adds nothing to the report: the
    // outcomes below are the three tasks of the team.
    const MaintenanceReport report = runTask(maintenance(state).runKeyMaintenance({team.id, QStringLiteral("o-x")}));

    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->done.empty() && inner->failed.empty() && inner->skipped.empty());
    // A single claim for three tasks: the two skipped ones were passed over before anything was
    // claimed.
    EXPECT_EQ(keysApi->claims, 1);
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed.front().taskId, later);
    ASSERT_EQ(report.skipped.size(), 2u);
    EXPECT_EQ(report.skipped[0].taskId, other);
    EXPECT_EQ(report.skipped[0].detail, QString::fromLatin1(kClaimedByAnotherManager));
    EXPECT_EQ(report.skipped[1].taskId, foreign);
    EXPECT_EQ(report.skipped[1].detail, QString::fromLatin1(kCheckpointOwnedByAnotherManager));

    // A kind this app does not know fails as unsupported.
    MaintenanceTask widget;
    widget.organizationId = team.id;
    widget.type = QStringLiteral("rotate_widget");
    try {
        // Calls the step for one task directly, since the point is the error it throws and not how
        // a run reports it.
        runTask(maintenance(state)._runMaintenanceTask(widget));
        ADD_FAILURE() << "an unknown kind ran";
    } catch (const MaintenanceError& failure) {
        EXPECT_EQ(failure.code(), QStringLiteral("unsupported"));
        EXPECT_EQ(failure.message(), QStringLiteral("This app does not know the task type rotate_widget."));
    }

    // An organization where the user is a plain member is never processed, even when named.
    const QString memberOrg = core().addForeignOrganization();
    refresh(state);
    runTask(orgs(state).acceptOrganization(memberOrg));
    // Asserted before the lookup below, because at() would throw on a missing entry and hide the
    // reason.
    ASSERT_TRUE(state.trusts.contains(memberOrg));
    ASSERT_EQ(state.trusts.at(memberOrg).role(), "member");
    const int claimsBefore = keysApi->claims;
    // There has to be work waiting in this organization. Otherwise an unchanged claim count would
    // prove nothing.
    keysStuckTask(memberOrg);
    const MaintenanceReport asMember = runTask(maintenance(state).runKeyMaintenance({memberOrg}));
    EXPECT_EQ(keysApi->claims, claimsBefore);
    EXPECT_TRUE(asMember.failed.empty() && asMember.skipped.empty() && asMember.done.empty());
}

// Makes a group of 1,200 holders and checks how the grants of one rotation are split. The setup
// goes partly through the app and partly straight into the server, so that a single queued task
// does all the work under test.
TEST_F(KeyMaintenanceRunTest, ARotationFor1200MembersSendsThreeBatchesAndTheRecoveryCopyWithTheFirst) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    // Recovery is set up before the rotation, so that there is a recovery copy to send with the
    // new key.
    runTask(state.part<OrganizationRecovery>().setUpRecovery(teamId, {demoUserId}, 1));
    std::vector<QString> joined;
    // 1,198 new members plus the user and Bea make 1,200.
    for (int i = 0; i < 1198; ++i) {
        joined.push_back(core().addDemoMember(teamId, QStringLiteral("Member %1").arg(i),
                                              QStringLiteral("m%1@example.com").arg(i), OrgRole::member));
    }
    refresh(state);
    std::vector<Member> members;
    // Picks the joined members out of the refreshed list, because admitMembers takes the full
    // member entries and the loop above kept just the ids.
    for (const Member& member : listed(state, teamId).members) {
        if (std::find(joined.begin(), joined.end(), member.id) != joined.end())
            members.push_back(member);
    }
    runTask(invites(state).admitMembers(listed(state, teamId), members));
    // The server put them into the group and this device recorded them as holders of its key.
    for (Group& group : serverOrg(teamId).groups) {
        if (group.id == ops.id)
            group.memberIds.insert(group.memberIds.end(), joined.begin(), joined.end());
    }
    // The rotation grants the new key to recorded holders. Without this entry the joined members
    // would be left waiting for a key, as Dan is in the first test.
    std::vector<QString>& holders = state.keyringData->vaultRecipients[ops.vaultId];
    holders.insert(holders.end(), joined.begin(), joined.end());
    MockTask& queued = core().queueTask(teamId, QString::fromLatin1(MaintenanceTaskType::rotateGroupKey),
                                        QStringLiteral("removed_from_group"), std::nullopt,
                                        MockTaskQueueing{.groupId = ops.id, .target = 2, .vaultId = ops.vaultId});
    queued.targetVersion = 2;
    const QString taskId = queued.id;
    server().rotationTargets.set(ops.vaultId, 2);
    // Creating the group and admitting members may already have sent grants, so both lists are
    // emptied to record the rotation alone.
    keysApi->grantBatches.clear();
    keysApi->recoveryCopies.clear();

    refreshAndMaintain(state);

    // The user, Bea and the 1,198 who joined.
    EXPECT_EQ(keysApi->grantBatches, (std::vector<std::size_t>{500, 500, 200}));
    EXPECT_EQ(keysApi->recoveryCopies, (std::vector<bool>{true, false, false}));
    // The finished task is the one queued above, so the run did not work on a second rotation of
    // the same vault.
    EXPECT_EQ(serverTask(QString::fromLatin1(MaintenanceTaskType::rotateGroupKey), ops.vaultId).id, taskId);
    EXPECT_EQ(serverTask(QString::fromLatin1(MaintenanceTaskType::rotateGroupKey), ops.vaultId).status,
              QStringLiteral("done"));
    const MockVault& vault = *server().vaults.find(ops.vaultId);
    // All 1,200 grants are stored at the end, which shows that later batches add to the first one
    // and do not replace it.
    EXPECT_EQ(vault.grants.size(), 1200u);
    ASSERT_TRUE(vault.recoveryCopy);
    EXPECT_EQ(MockServerCore::keyVersionOf(*vault.recoveryCopy), 2);
}

// One unreadable item must not hold back the rest. The task is reported as failed, but the device
// and the readable item are on the new key afterwards.
TEST_F(KeyMaintenanceRunTest, AnItemUnderAnUnknownKeyFailsTheRotationAfterTheDeviceMoved) {
    AppState& state = openOwner();
    const QString teamId = keysTeam(state);
    MockItem stray;
    stray.id = core().newId(QStringLiteral("i"));
    stray.vaultId = ops.vaultId;
    stray.type = VaultItemType::note;
    // Neither text is an envelope, so no key the device holds can open the item. The rotation
    // counts it as one under an unknown key version.
    stray.encryptedMetadata = QStringLiteral("not an envelope");
    stray.wrappedItemKey = QStringLiteral("not an envelope either");
    const QString strayId = stray.id;
    server().items.set(strayId, std::move(stray));

    core().removeMember(teamId, bea->id);
    refreshAndMaintain(state);

    const QString expected =
        QStringLiteral("old_key_unavailable: 1 item is under a key version this device does not hold.");
    const MockTask& task = serverTask(QString::fromLatin1(MaintenanceTaskType::rotateGroupKey), ops.vaultId);
    // The server and the report have to carry the same text, code included, so both are compared
    // with one expected string.
    EXPECT_EQ(task.lastError, expected);
    const std::optional<MaintenanceReport>& report = maintenance(state).keyMaintenance().lastReport;
    ASSERT_TRUE(report);
    ASSERT_EQ(report->failed.size(), 1u);
    EXPECT_EQ(report->failed.front().taskId, task.id);
    EXPECT_EQ(report->failed.front().detail, expected);
    // The readable item moved and the device holds the new key.
    EXPECT_EQ(state._vaultKeys.at(ops.vaultId).version(), 2);
    EXPECT_EQ(state.keyringData->vaultVersions.at(ops.vaultId), 2);
    EXPECT_EQ(openRouter(state._vaultKeys.at(ops.vaultId)),
              std::make_pair(std::string("Router"), std::string("secret")));
}

// Bea leaves the group "Ops" while the server has queued the rotation of its key, with the given checkpoint of
// this user; answers the refusal of the group change, if any, after checking the key was not rotated beside the
// task.
class KeyMaintenanceGroupChangeTest : public test::KeyMaintenanceFixture {
protected:
    // Runs the group change while a rotation is already queued. It returns the refusal's message,
    // or nothing if the change went through, and leaves the task's final state in the two fields
    // below for the calling test.
    std::optional<QString> removeBeaWithQueuedRotation(const std::optional<QString>& checkpoint) {
        AppState& state = openOwner();
        const QString teamId = keysTeam(state);
        MockTask& queued = core().queueTask(teamId, QString::fromLatin1(MaintenanceTaskType::rotateGroupKey),
                                            QStringLiteral("removed_from_group"), bea->id,
                                            MockTaskQueueing{.groupId = ops.id, .target = 2, .vaultId = ops.vaultId});
        queued.targetVersion = 2;
        queued.checkpoint = checkpoint;
        // The checkpoint is given to this user. One owned by somebody else would make the run skip
        // the task, and the cases here need it to be tried.
        if (checkpoint)
            queued.checkpointOwner = demoUserId;
        server().rotationTargets.set(ops.vaultId, 2);

        std::optional<QString> refusal;
        // A refusal is an expected result in one of the tests, so it is caught and returned. An
        // exception of another type still fails the test.
        try {
            runTask(groups(state).setGroupMembers(teamId, ops.id, {demoUserId}));
        } catch (const ApiException& failure) {
            refusal = failure.message();
        }
        // Bea's grant has to be gone in both cases, whether the rotation succeeded or failed.
        EXPECT_FALSE(server().vaults.find(ops.vaultId)->grants.contains(bea->id));
        const MockTask& after = serverTask(QString::fromLatin1(MaintenanceTaskType::rotateGroupKey), ops.vaultId);
        status = after.status;
        // A task without an error gives an empty string here, so the calling test needs no
        // optional.
        lastError = after.lastError.value_or(QString());
        return refusal;
    }

    // Filled by removeBeaWithQueuedRotation and empty until it has run.
    QString status;
    QString lastError;
};

// Without a checkpoint the queued rotation goes through and the group change is not refused.
// Version 2, and not 3, shows that the key was replaced once, by the task.
TEST_F(KeyMaintenanceGroupChangeTest, AQueuedRotationIsLeftToMaintenance) {
    EXPECT_EQ(removeBeaWithQueuedRotation(std::nullopt), std::nullopt);
    EXPECT_EQ(status, QStringLiteral("done"));
    EXPECT_EQ(server().vaults.find(ops.vaultId)->keyVersion, 2);
}

// The checkpoint reads as well formed but its envelope cannot be opened, so the resumed rotation
// fails. The group change then reports that failure to the caller, although the members were
// already updated.
TEST_F(KeyMaintenanceGroupChangeTest, AFailedQueuedRotationFailsTheGroupChangeWithItsText) {
    const std::optional<QString> refusal = removeBeaWithQueuedRotation(
        QStringLiteral(R"({"v":1,"vault_id":"x","new":{"version":2,"envelope":"not-an-envelope"},"old":null})"));
    ASSERT_TRUE(refusal);
    // The sentence carries the text the server was given for the failed task.
    EXPECT_TRUE(lastError.startsWith(QStringLiteral("unsupported: "))) << lastError.toStdString();
    EXPECT_EQ(*refusal, QStringLiteral("Members were updated, but the group key could not be replaced yet (") +
                            lastError +
                            QStringLiteral("). It is retried automatically; see Key maintenance under Teams."));
    EXPECT_EQ(status, QStringLiteral("failed"));
    // The group did not rotate the key itself.
    EXPECT_EQ(server().vaults.find(ops.vaultId)->keyVersion, 1);
}

// Reads checkpoints of different shapes. A text that does not fit gives nothing at all, and a
// valid one gives the version, the envelope and, if present, the old key.
TEST(KeyMaintenanceCheckpointTest, OnlyAWellFormedCheckpointIsResumed) {
    struct Case {
        const char* what;
        std::optional<QString> text;
        bool read;
        bool withOld;
    };
    // Nothing is repaired: a version given as text is rejected, and an old key without a version
    // rejects the whole checkpoint, not just that part. An old key of null is valid and means
    // there is none. The last case reads back what write produced.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, false, false},
        {"empty", QString(), false, false},
        {"not JSON", QStringLiteral("{new"), false, false},
        {"not an object", QStringLiteral("[1]"), false, false},
        {"a version that is text", QStringLiteral(R"({"new":{"version":"4","envelope":"e"}})"), false, false},
        {"no envelope", QStringLiteral(R"({"new":{"version":4}})"), false, false},
        {"an old key without a version",
         QStringLiteral(R"({"new":{"version":4,"envelope":"e"},"old":{"envelope":"o"}})"), false, false},
        {"no old key", QStringLiteral(R"({"new":{"version":4,"envelope":"e"},"old":null})"), true, false},
        {"both keys",
         GroupKeyCheckpoint::write(QStringLiteral("17"), 4, QStringLiteral("e"),
                                   std::make_pair(QStringLiteral("o"), std::int64_t{3})),
         true, true},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        const std::optional<GroupKeyCheckpoint> parsed = GroupKeyCheckpoint::parse(entry.text);
        // Asserted, because the lines below use the parsed value when the case expects one.
        ASSERT_EQ(parsed.has_value(), entry.read);
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->version, 4);
        EXPECT_EQ(parsed->envelope, QStringLiteral("e"));
        EXPECT_EQ(parsed->old.has_value(), entry.withOld);
        if (parsed->old) {
            EXPECT_EQ(*parsed->old, std::make_pair(QStringLiteral("o"), std::int64_t{3}));
        }
    }
    // An integer vault id is written as a number, any other as text.
    EXPECT_TRUE(Json::parse(GroupKeyCheckpoint::write(QStringLiteral("17"), 2, QStringLiteral("e"), std::nullopt)
                                .toStdString())["vault_id"]
                    .is_number());
    // The whole text is compared, so the order of the keys counts too: an object with sorted keys
    // would put "new" first.
    EXPECT_EQ(Json::parse(
                  GroupKeyCheckpoint::write(QStringLiteral("v17"), 2, QStringLiteral("e"), std::nullopt).toStdString())
                  .dump(),
              R"({"v":1,"vault_id":"v17","new":{"version":2,"envelope":"e"},"old":null})");
}

// Checks the length limit in two places: on plain texts given to cutMaintenanceText, and on texts
// built from exceptions by _maintenanceErrorText.
TEST(KeyMaintenanceTextTest, FailureTextsAreCutAt480UnitsWithoutSplittingASurrogatePair) {
    // One character outside the basic plane: four bytes in UTF-8, but two units in a QString.
    const QString face = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case {
        const char* what;
        QString text;
        qsizetype length;
    };
    // With 479 letters the pair takes units 480 and 481, so a cut at 480 would leave its first
    // half, and the text ends at 479 instead. With 478 letters the pair takes units 479 and 480
    // and fits whole.
    const std::vector<Case> cases = {
        {"short", QStringLiteral("stale_task: old"), 15},
        {"exactly 480", QString(480, QLatin1Char('a')), 480},
        {"600 characters", QString(600, QLatin1Char('b')), 480},
        {"a pair across the cut", QString(479, QLatin1Char('c')) + face + QStringLiteral("tail"), 479},
        {"a pair ending at the cut", QString(478, QLatin1Char('d')) + face + QStringLiteral("tail"), 480},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        const QString cut = cutMaintenanceText(entry.text);
        EXPECT_EQ(cut.size(), entry.length);
        // The result must be a prefix of the input, so nothing such as an ellipsis may be added to
        // mark the cut.
        EXPECT_TRUE(entry.text.startsWith(cut));
        EXPECT_FALSE(!cut.isEmpty() && cut.back().isHighSurrogate());
    }

    const QString longMessage = QString(600, QLatin1Char('m'));
    struct Failure {
        const char* what;
        std::exception_ptr failure;
        QString start;
        qsizetype length;
    };
    // Texts have the form code, colon, message. The first would have 12 + 600 = 612 units and is
    // cut to 480. A refusal without a code gets "api_error", and an exception of another type
    // gives its type name: the "x" does not appear, since 7 + 18 = 25 units are all there is.
    const std::vector<Failure> failures = {
        {"a maintenance error", std::make_exception_ptr(MaintenanceError(QStringLiteral("stale_task"), longMessage)),
         QStringLiteral("stale_task: mmm"), 480},
        {"a refusal without a code", std::make_exception_ptr(ApiException(QStringLiteral("No."))),
         QStringLiteral("api_error: No."), 14},
        {"a crypto error", std::make_exception_ptr(CryptoError(CryptoErrorCode::decryptFailed, QStringLiteral("Bad"))),
         QStringLiteral("decrypt_failed: Bad"), 19},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")), QStringLiteral("error: std::runtime_error"),
         25},
    };
    for (const Failure& entry : failures) {
        SCOPED_TRACE(entry.what);
        const QString text = KeyMaintenance::_maintenanceErrorText(entry.failure);
        EXPECT_TRUE(text.startsWith(entry.start)) << text.left(40).toStdString();
        // The exact length is checked beside the beginning, so any text added after the expected
        // start would be noticed.
        EXPECT_EQ(text.size(), entry.length);
    }
}

} // namespace
} // namespace zelvon
