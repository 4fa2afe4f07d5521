// A group vault's approval rule and the conversion of the items it covers, on the demo server with a manual clock:
// the rule change and its refusals, the paced conversion, the retry of a failed item, a lock in the middle of a
// run, and taking approval off items again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "core/app_state/approval_conversion.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/key_maintenance_tasks.h"
#include "core/app_state/unlock_lock.h"
#include "requests_fixture.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;
using test::kLocalPassword;
using test::processEvents;
using test::processEventsUntil;
using test::RequestsFixture;
using test::runTask;
using test::startTask;

class ApprovalConversionTest : public RequestsFixture {
protected:
    ApprovalPolicy& rules(AppState& state) { return state.part<ApprovalPolicy>(); }
    ApprovalConversion& conversion(AppState& state) { return state.part<ApprovalConversion>(); }

    const Organization& team(AppState& state) { return state.part<Organizations>()._org(teamId); }
    const Group& teamGroup(AppState& state) {
        const Organization& organization = team(state);
        return *std::find_if(organization.groups.begin(), organization.groups.end(),
                             [&](const Group& group) { return group.vaultId == groupVault; });
    }

    // Logins saved in the team vault before any rule; answers their ids in the order saved.
    std::vector<QString> rulesSaveLogins(AppState& state, int count) {
        std::vector<QString> ids;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("Login %1").arg(i);
            ids.push_back(runTask(saving(state).saveItem(login(name, QStringLiteral("pw-%1").arg(i)), groupVault)).id);
        }
        return ids;
    }

    void rulesSetLogins(AppState& state) {
        runTask(conversion(state).setApprovalRules(team(state), teamGroup(state), kLocalPassword, 1,
                                                   ApprovalRules{.login = true}));
    }

    const VaultItem& rulesItem(AppState& state, const QString& id) {
        const VaultItem* item = queries(state).itemById(id);
        if (!item)
            throw std::runtime_error("item not listed: " + id.toStdString());
        return *item;
    }

    // Replaces the item's stored payload by one sealed under an unknown key, so that it no longer opens; answers
    // the payload it had.
    QString rulesBreakPayload(const QString& id) {
        MockItem& stored = *server().items.find(id);
        SymmetricKey stranger = SymmetricKey::generate(id.toStdString(), static_cast<int>(stored.itemKeyVersion));
        const QString before = stored.encryptedPayload;
        stored.encryptedPayload = QString::fromStdString(encryptItemPayload(Json{{"password", "x"}}, stranger));
        stranger.wipeKey();
        return before;
    }

    // Moves the clock in steps of the pace until the conversion is no longer running.
    void rulesFinishConversion(AppState& state) {
        for (int i = 0; i < 50 && conversion(state).approvalConversion().running; ++i) {
            clock.advance(kPacedRunPace);
            processEvents();
        }
        ASSERT_FALSE(conversion(state).approvalConversion().running);
    }

    static std::vector<int> rulesKeyVersions(AppState& state, const std::vector<QString>& ids) {
        std::vector<int> versions;
        for (const QString& id : ids)
            versions.push_back(static_cast<int>(state.part<ItemQueries>().itemById(id)->itemKeyVersion));
        return versions;
    }
};

TEST_F(ApprovalConversionTest, ManagerCountsDecideWhichMinimumsAreAllowed) {
    AppState& state = openItems();
    const auto organizationWith = [](int managers) {
        Organization organization;
        organization.name = QStringLiteral("Acme");
        for (int i = 0; i < managers; ++i)
            organization.members.push_back(Member{
                .id = QStringLiteral("m%1").arg(i), .role = i == 0 ? OrgRole::owner : OrgRole::admin, .active = true});
        // Neither a plain member, nor an inactive or merely invited admin counts.
        organization.members.push_back(Member{.id = QStringLiteral("p"), .role = OrgRole::member, .active = true});
        organization.members.push_back(Member{.id = QStringLiteral("i"), .role = OrgRole::admin, .active = false});
        organization.members.push_back(
            Member{.id = QStringLiteral("v"), .role = OrgRole::admin, .active = true, .invited = true});
        return organization;
    };
    struct Case {
        int managers;
        int maximum;
        std::vector<int> allowed;
        std::vector<int> refused;
    };
    const Case cases[] = {
        {1, 1, {1}, {0, 2, 11}},
        {3, 2, {1, 2}, {0, 3, 11}},
        {20, 10, {1, 2, 10}, {0, 11}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.managers);
        const Organization organization = organizationWith(c.managers);
        EXPECT_EQ(rules(state).approvalManagerCount(organization), c.managers);
        EXPECT_EQ(rules(state).approvalMaximum(organization), c.maximum);
        for (int n : c.allowed)
            EXPECT_TRUE(rules(state).approvalMinimumAllowed(organization, n)) << n;
        for (int n : c.refused)
            EXPECT_FALSE(rules(state).approvalMinimumAllowed(organization, n)) << n;
    }
}

TEST_F(ApprovalConversionTest, ARuleChangeIsRefusedToMembersAndForTooManyApprovalsBeforeTheServerIsAsked) {
    AppState& state = openItems();
    addTeamVault(state);

    // Not managed by the user: refused before the (wrong) password is even checked.
    Organization foreign = team(state);
    foreign.id = QStringLiteral("org-elsewhere");
    foreign.name = QStringLiteral("Acme");
    try {
        runTask(conversion(state).setApprovalRules(foreign, teamGroup(state), QStringLiteral("wrong"), 1,
                                                   ApprovalRules{.login = true}));
        ADD_FAILURE() << "a member changed the rule";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QStringLiteral("Only owners and admins of Acme can change approval rules."));
    }

    // The user is the one manager, so two approvals cannot be required.
    try {
        runTask(conversion(state).setApprovalRules(team(state), teamGroup(state), QStringLiteral("wrong"), 2,
                                                   ApprovalRules{.login = true}));
        ADD_FAILURE() << "two approvals were allowed with one manager";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.code(), std::optional<std::string>("not_enough_approvers"));
        EXPECT_EQ(refusal.message(),
                  QStringLiteral("Not enough owners and admins for that many approvals. The organization has 1, so "
                                 "the most this vault can require is 1: a minimum of N needs more than N owners and "
                                 "admins."));
    }

    // A wrong local password fails as the keyring says and leaves the server's rule alone.
    EXPECT_THROW(runTask(conversion(state).setApprovalRules(team(state), teamGroup(state), QStringLiteral("wrong"), 1,
                                                            ApprovalRules{.login = true})),
                 WrongPassword);
    EXPECT_FALSE(rules(state).groupApprovalRules(teamGroup(state)).any());
    EXPECT_FALSE(core().rulesFor(teamGroup(state).id).any());
}

TEST_F(ApprovalConversionTest, ARuleConvertsTheVaultsItemsOneEveryPaceAndTheyOpenUnderTheRule) {
    AppState& state = openItems();
    addTeamVault(state);
    const std::vector<QString> ids = rulesSaveLogins(state, 4);
    VaultItem note = login(QStringLiteral("Notes"), QString());
    note.type = VaultItemType::note;
    const QString noteId = runTask(saving(state).saveItem(note, groupVault)).id;
    const std::vector<int> versionsBefore = rulesKeyVersions(state, ids);

    std::vector<int> doneSeen;
    QObject context;
    QObject::connect(&state, &AppState::changed, &context, [&] {
        const ApprovalConversionState& record = conversion(state).approvalConversion();
        if (record.running && (doneSeen.empty() || doneSeen.back() != record.done))
            doneSeen.push_back(record.done);
    });

    rulesSetLogins(state);
    const ApprovalConversionState& record = conversion(state).approvalConversion();
    EXPECT_EQ(core().rulesFor(teamGroup(state).id), ApprovalRules{.login = true});
    EXPECT_EQ(rules(state).groupApprovalRules(teamGroup(state)), ApprovalRules{.login = true});
    // Every login is marked at once; the refresh started the conversion, whose first item needs no wait.
    for (const QString& id : ids)
        EXPECT_TRUE(rulesItem(state, id).approvalByRule);
    EXPECT_FALSE(rulesItem(state, noteId).approvalByRule);
    ASSERT_TRUE(record.running);
    EXPECT_EQ(record.total, 4);
    EXPECT_EQ(record.converted, 1);
    EXPECT_EQ(rules(state).approvalUnconverted(groupVault), 3);
    // One conversion at a time: a second call answers the record as it stands and leaves the run alone.
    const ApprovalConversionState second = runTask(conversion(state).runApprovalConversion());
    EXPECT_TRUE(second.running);
    EXPECT_EQ(second.total, 4);
    EXPECT_EQ(second.converted, 1);
    EXPECT_EQ(record.total, 4);

    // The clock alone moves the conversion on, one item per pace.
    for (int converted = 2; converted <= 4; ++converted) {
        clock.advance(kPacedRunPace - 1ms);
        processEvents();
        EXPECT_EQ(record.converted, converted - 1);
        clock.advance(1ms);
        processEvents();
        EXPECT_EQ(record.converted, converted);
        EXPECT_EQ(rules(state).approvalUnconverted(groupVault), 4 - converted);
    }
    EXPECT_FALSE(record.running);
    EXPECT_EQ(record.done, 4);
    EXPECT_TRUE(record.skips.empty());
    EXPECT_EQ(doneSeen, (std::vector<int>{0, 1, 2, 3, 4}));

    // Each converted login opens, is gated by the rule with a fresh item key sealed to its approver (the owner),
    // and nothing is left for the conversion.
    const std::vector<int> versionsAfter = rulesKeyVersions(state, ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        const VaultItem& converted = rulesItem(state, ids[i]);
        EXPECT_TRUE(converted.onRequest);
        EXPECT_TRUE(converted.approvalByRule);
        EXPECT_EQ(rules(state).approvalMarker(converted), QStringLiteral("By vault rule"));
        EXPECT_EQ(versionsAfter[i], versionsBefore[i] + 1);
        const MockItem& stored = *server().items.find(ids[i]);
        EXPECT_TRUE(stored.onRequest);
        EXPECT_TRUE(stored.wrappedItemKey.isEmpty());
        EXPECT_NE(stored.approverKeys.find(demoUserId), nullptr);
        saving(state).forgetRelease(ids[i]);
        EXPECT_EQ(runTask(saving(state).reveal(ids[i])).password, QStringLiteral("pw-%1").arg(i));
    }
    EXPECT_FALSE(rulesItem(state, noteId).onRequest);
    const ApprovalCoverage coverage = rules(state).approvalCoverage(groupVault, VaultItemType::login);
    EXPECT_EQ(coverage.all, 4);
    EXPECT_EQ(coverage.onRequest, 4);
    EXPECT_EQ(coverage.exempt, 0);
    EXPECT_EQ(rules(state).gatedItemsOf(groupVault, VaultItemType::login).size(), 4u);
    EXPECT_TRUE(conversion(state)._conversionCandidates(std::nullopt).empty());
}

TEST_F(ApprovalConversionTest, AFailedItemIsRetriedByTheFirstRefreshAtLeastTwoMinutesLater) {
    AppState& state = openItems();
    addTeamVault(state);
    const std::vector<QString> ids = rulesSaveLogins(state, 3);
    // Items are listed newest first, so the first saved is converted last.
    const QString failing = ids[1];
    const QString payload = rulesBreakPayload(failing);
    // An item this device may not change is skipped at once; it must not make every refresh start a run.
    const QString blocked = ids[0];
    server().items.find(blocked)->canUpdate = false;

    rulesSetLogins(state);
    rulesFinishConversion(state);
    const ApprovalConversionState& record = conversion(state).approvalConversion();
    EXPECT_EQ(record.total, 2);
    EXPECT_EQ(record.converted, 1);
    ASSERT_EQ(record.skippedIn(groupVault).size(), 2u);
    EXPECT_EQ(record.skips[0].reason, QStringLiteral("This device may not open or change this item."));
    EXPECT_EQ(record.skips[0].name, QStringLiteral("Login 0"));
    EXPECT_EQ(record.skips[1].reason, QString::fromLatin1(kItemUndecryptableSentence));
    EXPECT_EQ(record.skips[1].name, QStringLiteral("Login 1"));
    ASSERT_TRUE(record.attempts.contains(failing));
    EXPECT_FALSE(record.attempts.contains(blocked));
    const TimePoint failedAt = record.attempts.at(failing);

    // The server's copy is whole again, but a refresh within two minutes leaves the item alone.
    server().items.find(failing)->encryptedPayload = payload;
    clock.set(failedAt + kApprovalRetryAfter - 1s);
    refresh(state);
    EXPECT_FALSE(rulesItem(state, failing).onRequest);
    EXPECT_FALSE(record.running);
    EXPECT_EQ(record.skips.size(), 2u);

    clock.set(failedAt + kApprovalRetryAfter);
    refresh(state);
    rulesFinishConversion(state);
    EXPECT_TRUE(rulesItem(state, failing).onRequest);
    EXPECT_FALSE(record.attempts.contains(failing));
    EXPECT_EQ(record.converted, 1);
    ASSERT_EQ(record.skips.size(), 1u);
    EXPECT_EQ(record.skips[0].name, QStringLiteral("Login 0"));
    EXPECT_FALSE(rulesItem(state, blocked).onRequest);
}

TEST_F(ApprovalConversionTest, ALockStopsTheConversionAndTheNextUnlockResumesIt) {
    AppState& state = openItems();
    addTeamVault(state);
    const std::vector<QString> ids = rulesSaveLogins(state, 3);
    rulesSetLogins(state);
    const ApprovalConversionState& record = conversion(state).approvalConversion();
    ASSERT_TRUE(record.running);
    ASSERT_EQ(record.converted, 1);

    state.part<UnlockLock>().lockNow();
    clock.advance(kPacedRunPace * 4);
    processEvents();
    EXPECT_FALSE(record.running);
    EXPECT_EQ(record.done, 1);
    EXPECT_EQ(record.converted, 1);
    EXPECT_TRUE(record.skips.empty());
    EXPECT_TRUE(record.attempts.empty());
    int onServer = 0;
    for (const QString& id : ids)
        onServer += server().items.find(id)->onRequest ? 1 : 0;
    EXPECT_EQ(onServer, 1);

    // The refresh after unlocking takes up the two that are left.
    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    ASSERT_TRUE(record.running);
    EXPECT_EQ(record.total, 2);
    rulesFinishConversion(state);
    EXPECT_EQ(record.converted, 2);
    for (const QString& id : ids)
        EXPECT_TRUE(rulesItem(state, id).onRequest);
}

TEST_F(ApprovalConversionTest, AnotherUsersKeyringResetsTheRecordAndCancelsTheRun) {
    AppState& state = openItems();
    addTeamVault(state);
    const std::vector<QString> ids = rulesSaveLogins(state, 3);
    rulesSetLogins(state);
    ASSERT_TRUE(conversion(state).approvalConversion().running);

    state.keyringData->user.id = QStringLiteral("u-someone-else");
    const ApprovalConversionState& record = conversion(state).approvalConversion();
    EXPECT_EQ(record.userId, std::optional<QString>(QStringLiteral("u-someone-else")));
    EXPECT_FALSE(record.running);
    EXPECT_EQ(record.total, 0);
    EXPECT_EQ(record.converted, 0);
    EXPECT_EQ(record.run, nullptr);

    // The cancelled run gates nothing more and leaves the new user's record alone.
    clock.advance(kPacedRunPace * 4);
    processEventsUntil([] { return false; }, 50ms);
    int onServer = 0;
    for (const QString& id : ids)
        onServer += server().items.find(id)->onRequest ? 1 : 0;
    EXPECT_EQ(onServer, 1);
    EXPECT_EQ(record.done, 0);
    EXPECT_FALSE(record.running);
}

TEST_F(ApprovalConversionTest, AnExposedItemUnderTheRuleGetsItsNewKeyByBeingGated) {
    AppState& state = openItems();
    addTeamVault(state);
    const std::vector<QString> ids = rulesSaveLogins(state, 2);
    // No conversion after this refresh, so that the items stay under the rule without being gated: while one
    // counts as running, the refresh starts none.
    server().approvalRules.set(teamGroup(state).id, ApprovalRules{.login = true});
    ApprovalConversionState& conversion = state.part<ApprovalConversion>().approvalConversion();
    conversion.running = true;
    refresh(state);
    conversion.running = false;
    const auto taskFor = [&](const QString& itemId) {
        MaintenanceTask task;
        task.organizationId = teamId;
        task.type = QStringLiteral("rotate_item_key");
        task.itemId = itemId;
        task.baseline = Json{{"item_key_version", rulesItem(state, itemId).itemKeyVersion}};
        return task;
    };
    KeyMaintenanceTasks& tasks = state.part<KeyMaintenanceTasks>();

    const std::int64_t before = rulesItem(state, ids[0]).itemKeyVersion;
    EXPECT_EQ(runTask(tasks._rotateItemKeyTask(taskFor(ids[0]))),
              QStringLiteral("item key replaced, gated by the vault's approval rule"));
    EXPECT_TRUE(rulesItem(state, ids[0]).onRequest);
    EXPECT_EQ(server().items.find(ids[0])->itemKeyVersion, before + 1);

    // The rule went away while the task ran: nothing was gated, so the task is not reported done.
    for (Vault& vault : state.vaults) {
        if (vault.id == groupVault)
            vault.approvalRules = ApprovalRules{};
    }
    const std::int64_t untouched = server().items.find(ids[1])->itemKeyVersion;
    try {
        runTask(tasks._rotateItemKeyTask(taskFor(ids[1])));
        ADD_FAILURE() << "an item left as it was counts as re-keyed";
    } catch (const MaintenanceError& failure) {
        EXPECT_EQ(failure.code(), QStringLiteral("rule_changed"));
    }
    EXPECT_EQ(server().items.find(ids[1])->itemKeyVersion, untouched);
}

TEST_F(ApprovalConversionTest, RemovingApprovalExemptsCoveredItemsAndFailsOnlyWhenNothingChanged) {
    AppState& state = openItems();
    addTeamVault(state);
    const std::vector<QString> ids = rulesSaveLogins(state, 3);
    VaultItem note = login(QStringLiteral("Runbook"), QString());
    note.type = VaultItemType::note;
    note.notes = SecretText(QStringLiteral("restart order"));
    note.onRequest = true;
    const QString noteId = runTask(saving(state).saveItem(note, groupVault)).id;
    rulesSetLogins(state);
    rulesFinishConversion(state);
    for (const QString& id : ids)
        ASSERT_TRUE(rulesItem(state, id).onRequest);

    const QString payload = rulesBreakPayload(ids[2]);
    const auto drive = [&](QCoro::Task<int> task) {
        auto outcome = startTask(std::move(task));
        for (int i = 0; i < 20 && !outcome->done; ++i) {
            processEventsUntil([&] { return outcome->done; }, 200ms);
            clock.advance(kPacedRunPace);
        }
        return outcome;
    };

    // Two logins under the rule and the gated note change; the broken login does not.
    auto partly = drive(conversion(state).removeApprovalFrom({ids[0], ids[1], ids[2], noteId}, kLocalPassword));
    ASSERT_TRUE(partly->done);
    EXPECT_EQ(partly->get(), 3);
    for (const QString& id : {ids[0], ids[1]}) {
        EXPECT_FALSE(rulesItem(state, id).onRequest);
        EXPECT_TRUE(rulesItem(state, id).approvalExempt);
        EXPECT_FALSE(server().items.find(id)->onRequest);
    }
    EXPECT_FALSE(rulesItem(state, noteId).onRequest);
    EXPECT_FALSE(rulesItem(state, noteId).approvalExempt);
    EXPECT_TRUE(rulesItem(state, ids[2]).onRequest);
    // A refresh settles the rule's flags: the exempt logins are no longer gated by it, the broken one still is.
    runTask(state.part<RefreshCycle>().refresh());
    for (const QString& id : {ids[0], ids[1]})
        EXPECT_FALSE(rulesItem(state, id).approvalByRule);
    EXPECT_TRUE(rulesItem(state, ids[2]).approvalByRule);

    // When every item fails, the first failure is the answer.
    auto failed = drive(conversion(state).removeApprovalFrom({ids[2]}, kLocalPassword));
    ASSERT_TRUE(failed->done);
    try {
        failed->get();
        ADD_FAILURE() << "nothing changed, yet no failure";
    } catch (const ApiException& refusal) {
        EXPECT_EQ(refusal.message(), QString::fromLatin1(kItemUndecryptableSentence));
    }
    server().items.find(ids[2])->encryptedPayload = payload;
}

} // namespace
} // namespace zelvon
