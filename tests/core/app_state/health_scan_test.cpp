// The health scan over an account on the demo server: its pace and its one back-off on the clock, what it finds,
// the breach look-ups against a range server on 127.0.0.1, and the stored report across lock and unlock.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/app_state/health_scan.h"
#include "core/app_state/unlock_lock.h"
#include "core/items/password_tools.h"
#include "health_range_server.h"
#include "items_fixture.h"

namespace zelvon::test {
namespace {

// The demo server, with a log of the releases it was asked for and refusals of the request limit on demand.
class HealthScanApi : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;

    // With true the breach answers come from the demo's table and need no switch; with false the
    // switch decides and look-ups go to the range server.
    bool isDemo() const override { return demo; }

    QCoro::Task<ItemRelease> releaseItem(QString itemId) override {
        // Noted before the refusal below, so the log holds refused attempts too and the gap
        // between an attempt and its repeat can be measured.
        releases.push_back(clockRef->now());
        if (refuseNext > 0) {
            --refuseNext;
            // Thrown before the demo server is asked, so a refused call opens nothing. Status 429
            // is the one the scan answers with a pause and one more try.
            throw ApiException(QStringLiteral("Too many requests. Try again in a moment."), ApiFailure{.status = 429});
        }
        auto release = MockZelvonApi::releaseItem(itemId);
        ItemRelease answered = co_await release;
        co_return answered;
    }

    // Must be set before the first release, which reads the time through it without a check. It
    // points at the fixture's clock and does not own it.
    Clock* clockRef = nullptr;
    bool demo = false;
    // How many of the next releases are refused; each refusal takes one off, after which releases
    // work again.
    int refuseNext = 0;
    std::vector<TimePoint> releases;
};

class HealthScanTest : public ItemsFixture {
protected:
    // The same object as the fixture's api, kept under its own type so that tests can reach the
    // log and the refusals.
    std::shared_ptr<HealthScanApi> scanApi;
    HealthRangeServer rangeServer;

    HealthScanTest() {
        scanApi = std::make_shared<HealthScanApi>(clock, Microseconds::zero());
        scanApi->clockRef = &clock;
        // Put in place in the constructor, before a test body can open an account, so that the
        // openings of a scan land in the log.
        api = scanApi;
    }

    AppState& openHealth() {
        AppState& state = openItems();
        // The settings store opens at boot; the open vault stays as the fixture made it.
        runTask(state.boot());
        // Set after boot so that the scan finds the app open; a locked one refuses to start.
        state.stage = AppStage::ready;
        state.part<HealthScan>().breachRangeUrl = rangeServer.url();
        return state;
    }

    HealthScan& health(AppState& state) { return state.part<HealthScan>(); }

    QString save(AppState& state, const QString& name, const QString& password) {
        return runTask(saving(state).saveItem(login(name, password))).id;
    }

    // Runs a scan to its end while the clock moves on.
    std::optional<HealthReport> scan(AppState& state, bool includeTeams = false) {
        // Started and not awaited, because the scan sleeps on the test clock and would not end
        // unless something moved it.
        auto outcome = startTask(health(state).startHealthScan(includeTeams));
        // The condition itself moves the clock by 250 ms each time it finds the scan unfinished,
        // so a pause of 1.5 seconds takes six turns and the thirty seconds of back-off take 120.
        EXPECT_TRUE(processEventsUntil([&] {
            if (!outcome->done)
                clock.advance(std::chrono::milliseconds(250));
            return outcome->done;
        }));
        // Empty when the scan was cancelled or cut off by a lock.
        return outcome->get();
    }

    std::size_t releasesSinceStart() const { return scanApi->releases.size(); }
};

TEST_F(HealthScanTest, OpeningsArePacedAndALimitedOpeningWaitsThirtySecondsOnce) {
    AppState& state = openHealth();
    save(state, QStringLiteral("One"), QStringLiteral("first-Password-91"));
    save(state, QStringLiteral("Two"), QStringLiteral("second-Password-92"));
    save(state, QStringLiteral("Three"), QStringLiteral("third-Password-93"));
    // Read after the saves, so the times below count from the start of the scan.
    const TimePoint start = clock.now();

    auto outcome = startTask(health(state).startHealthScan(false));
    processEvents();
    // The first opening happens at once, without the clock moving; only the ones after it are
    // paced.
    ASSERT_EQ(scanApi->releases.size(), 1u);
    EXPECT_EQ(scanApi->releases[0], start);
    EXPECT_EQ(health(state).vaultHealth().scanner->total(), 3);
    EXPECT_EQ(health(state).vaultHealth().scanner->done(), 1);

    clock.advance(std::chrono::milliseconds(1499));
    processEvents();
    EXPECT_EQ(scanApi->releases.size(), 1u);
    // Set one millisecond before the second opening is due at 1,500 ms, so the refusal hits that
    // one and not the first.
    scanApi->refuseNext = 1;
    clock.advance(std::chrono::milliseconds(1));
    processEvents();
    // The second opening was refused for the request limit: one more try thirty seconds later.
    ASSERT_EQ(scanApi->releases.size(), 2u);
    EXPECT_EQ(scanApi->releases[1], start + std::chrono::milliseconds(1500));
    clock.advance(std::chrono::milliseconds(29'999));
    processEvents();
    EXPECT_EQ(scanApi->releases.size(), 2u);
    clock.advance(std::chrono::milliseconds(1));
    processEvents();
    // Tried again at 1,500 + 30,000 = 31,500 ms; one millisecond earlier nothing had happened.
    ASSERT_EQ(scanApi->releases.size(), 3u);
    clock.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    // The pace starts again from the repeated opening: 1,500 + 30,000 + 1,500 = 33,000 ms for the
    // third item, the fourth call in the log.
    EXPECT_EQ(scanApi->releases.back(), start + std::chrono::milliseconds(33'000));

    const std::optional<HealthReport> report = outcome->get();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->entries.size(), 3u);
    // An item refused once and then opened is not counted as skipped.
    EXPECT_EQ(report->notCheckedTotal(), 0);
    EXPECT_EQ(health(state).vaultHealth().scanner->status(), HealthScanStatus::done);

    // Refused twice, the item counts as not opened and the scan goes on.
    scanApi->releases.clear();
    // Both refusals fall on the first item: its first try and the only repeat it gets.
    scanApi->refuseNext = 2;
    const std::optional<HealthReport> again = scan(state);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->skippedCount(HealthSkip::couldNotOpen), 1);
    // The other two of the three items are still reported.
    EXPECT_EQ(again->entries.size(), 2u);
    ASSERT_GE(scanApi->releases.size(), 2u);
    // The difference is exact because thirty seconds is a multiple of the 250 ms steps by which
    // the helper moves the clock.
    EXPECT_EQ(scanApi->releases[1] - scanApi->releases[0], std::chrono::seconds(30));
}

TEST_F(HealthScanTest, CancellingDuringTheBackOffEndsTheScanAtOnce) {
    AppState& state = openHealth();
    save(state, QStringLiteral("One"), QStringLiteral("first-Password-91"));
    // The only item is refused on its first try, so after the events have run the scan is inside
    // its thirty-second pause.
    scanApi->refuseNext = 1;
    auto outcome = startTask(health(state).startHealthScan(false));
    processEvents();
    ASSERT_FALSE(outcome->done);
    health(state).cancelHealthScan();
    // The clock is not moved here, so the scan can end only if the cancel breaks the pause.
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->get());
    EXPECT_EQ(health(state).vaultHealth().scanner->status(), HealthScanStatus::cancelled);
    // A cancelled scan leaves neither a partial report nor an error, and the single release below
    // shows that the second try never took place.
    EXPECT_FALSE(health(state).vaultHealth().report);
    EXPECT_FALSE(health(state).vaultHealth().error);
    EXPECT_EQ(scanApi->releases.size(), 1u);
}

TEST_F(HealthScanTest, WeakReusedOldAndBreachedPasswordsAreReported) {
    // Set before the scan starts: the passwords are then looked up in the demo's table although
    // the switch was never turned on.
    scanApi->demo = true;
    AppState& state = openHealth();
    // 400 days, past the limit of 365, so this is the one item that counts as old.
    const QString oldId = putItem(demoPersonalVaultId, personalKey, QStringLiteral("Ancient forum"),
                                  clock.now() - std::chrono::hours(24 * 400));
    // The item was put there without going through the state, which has to read the vault again to
    // know of it.
    refresh(state);
    std::vector<QString> common;
    for (const char* name : {"Forum", "Shop", "Mail"})
        common.push_back(save(state, QString::fromLatin1(name), QStringLiteral("password123")));
    const QString shared1 = save(state, QStringLiteral("Bank"), QStringLiteral("t4L!k-Orbit-Glass-Quince"));
    const QString shared2 = save(state, QStringLiteral("Broker"), QStringLiteral("t4L!k-Orbit-Glass-Quince"));
    const QString unique = save(state, QStringLiteral("Unique"), QStringLiteral("Zq8#mR2!vL9$wX4^"));
    // An empty password cannot be judged; the item is counted under noPassword and gets no entry.
    save(state, QStringLiteral("Empty"), QString());
    VaultItem note;
    note.type = VaultItemType::note;
    note.name = QStringLiteral("Wifi");
    note.notes = SecretText(QStringLiteral("on the fridge"));
    runTask(saving(state).saveItem(note));

    const std::optional<HealthReport> report = scan(state);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->breach);
    EXPECT_TRUE(report->simulated);
    EXPECT_FALSE(report->teams);
    // Nine items in all: one old login, three with the common password, two sharing another and
    // one unique make 7 entries, while the empty login and the note are skipped.
    EXPECT_EQ(report->entries.size(), 7u);
    EXPECT_EQ(report->skippedCount(HealthSkip::notAPassword), 1);
    EXPECT_EQ(report->skippedCount(HealthSkip::noPassword), 1);

    const auto ids = [](const std::vector<ItemHealth>& entries) {
        std::vector<QString> out;
        for (const ItemHealth& entry : entries)
            out.push_back(entry.itemId);
        // Sorted because these checks are about which items are listed, not in which order the
        // scan met them.
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<QString> expectedCommon = common;
    std::sort(expectedCommon.begin(), expectedCommon.end());
    EXPECT_EQ(ids(report->breached()), expectedCommon);
    for (const ItemHealth& entry : report->breached())
        EXPECT_EQ(entry.breachCount, 2'470'124);
    const auto groups = report->reused();
    // The larger group comes first: three logins with the common password, then the two that share
    // the other one. Together they are the 5 reused items.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(ids(groups[0]), expectedCommon);
    std::vector<QString> expectedShared = {shared1, shared2};
    std::sort(expectedShared.begin(), expectedShared.end());
    EXPECT_EQ(ids(groups[1]), expectedShared);
    EXPECT_EQ(report->reusedItems(), 5);
    std::vector<QString> expectedWeak = expectedCommon;
    expectedWeak.push_back(oldId); // its password is "secret"
    std::sort(expectedWeak.begin(), expectedWeak.end());
    EXPECT_EQ(ids(report->weak()), expectedWeak);
    EXPECT_EQ(ids(report->old(clock.now())), std::vector<QString>{oldId});
    for (const ItemHealth& entry : report->entries) {
        EXPECT_EQ(entry.vaultId, demoPersonalVaultId);
        if (entry.itemId == unique) {
            EXPECT_EQ(entry.strength, passwordStrength(QStringLiteral("Zq8#mR2!vL9$wX4^")));
        }
        if (entry.itemId == common[0]) {
            EXPECT_EQ(entry.strength, passwordStrength(QStringLiteral("password123")));
        }
    }
    // The report keeps no password and no fingerprint of one.
    const std::string stored = report->toJson().dump();
    EXPECT_EQ(stored.find("password123"), std::string::npos);
    EXPECT_EQ(stored.find(sha1Hex(QStringLiteral("password123")).toStdString()), std::string::npos);
    // Nothing was left leased.
    EXPECT_TRUE(state._leases.empty());
}

TEST_F(HealthScanTest, EachPasswordIsLookedUpOnceAndThreeFailuresInARowStopTheLookUps) {
    AppState& state = openHealth();
    // This server does not count as the demo, so without the switch no look-up would be made.
    runTask(health(state).setBreachCheckEnabled(true));
    // Answers in order: two failures, a success, then failures only.
    rangeServer.answer = [&](const QByteArray& path) -> std::optional<QByteArray> {
        // The server notes a request before it asks for the answer, so the size already counts the
        // present one: it is 3 during the third request, the only one that succeeds.
        if (rangeServer.requests.size() == 3)
            return rangeServer.rangeAnswer(path);
        return HealthRangeServer::status(503);
    };
    // The scan meets the newest item first: saved in reverse, the logins are met as numbered, the twin last. The
    // twin has the third login's password and is answered from the scan's cache.
    std::vector<QString> ids(8);
    // Saved first and so the oldest, which puts it last in the scan, after the look-up of the
    // third login has succeeded.
    ids[7] = save(state, QStringLiteral("Twin"), QStringLiteral("distinct-Secret-3-x9"));
    for (int i = 7; i >= 1; --i) {
        // A second between the saves gives each login its own update time, on which the order of
        // the scan depends.
        clock.advance(std::chrono::seconds(1));
        ids[i - 1] = save(state, QStringLiteral("Login %1").arg(i), QStringLiteral("distinct-Secret-%1-x9").arg(i));
    }

    const std::optional<HealthReport> report = scan(state);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->breach);
    EXPECT_FALSE(report->simulated);
    // Two failures, then a success that starts the count afresh, then three failures in a row: 2 +
    // 1 + 3 = 6. The seventh login is not asked about, and the twin needs no request.
    EXPECT_EQ(rangeServer.requests.size(), 6u);
    std::map<QString, BreachStatus> byId;
    for (const ItemHealth& entry : report->entries)
        byId[entry.itemId] = entry.breach;
    // By login number, with the twin last. The seventh is unavailable without having been asked
    // about, while the twin is still answered after the stop, because its result was already
    // known.
    const BreachStatus expected[] = {BreachStatus::unavailable, BreachStatus::unavailable, BreachStatus::notFound,
                                     BreachStatus::unavailable, BreachStatus::unavailable, BreachStatus::unavailable,
                                     BreachStatus::unavailable, BreachStatus::notFound};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(byId[ids[i]], expected[i]);
    }
    EXPECT_EQ(report->breachUnavailable().size(), 6u);
    EXPECT_EQ(report->entries.front().itemId, ids[0]);
}

TEST_F(HealthScanTest, TheStoredReportSurvivesLockAndUnlockButNotTheEditedItem) {
    AppState& state = openHealth();
    const QString edited = save(state, QStringLiteral("Shop"), QStringLiteral("password123"));
    save(state, QStringLiteral("Bank"), QStringLiteral("Zq8#mR2!vL9$wX4^"));
    const std::optional<HealthReport> report = scan(state);
    ASSERT_TRUE(report);
    // Not the demo and the switch was never turned on, so the scan made no look-ups and the report
    // says so.
    EXPECT_FALSE(report->breach);

    state.part<UnlockLock>().lockNow();
    // Locking drops the report from memory; the stored one remains and is read again below.
    EXPECT_FALSE(health(state).vaultHealth().report);
    EXPECT_FALSE(health(state).healthReport());
    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    ASSERT_EQ(state.stage, AppStage::ready);
    // Unlocking alone does not bring the report back. It appears only after loadHealthReport().
    EXPECT_FALSE(health(state).healthReport());
    runTask(health(state).loadHealthReport());
    ASSERT_TRUE(health(state).healthReport());
    // Compared as JSON because storing cuts the times to whole milliseconds, so the reports
    // themselves could differ by a fraction.
    EXPECT_EQ(health(state).healthReport()->toJson(), report->toJson());
    EXPECT_EQ(health(state).healthChangedSinceScan(), 0);

    // Update times are compared in whole milliseconds, so without moving the clock the edited item
    // could keep its old time and pass as unchanged.
    clock.advance(std::chrono::seconds(5));
    VaultItem changed = runTask(saving(state).reveal(edited));
    // Only the notes change. The entry is dropped all the same, as the update time is what is
    // compared, not the password.
    changed.notes = SecretText(QStringLiteral("a new note"));
    runTask(saving(state).saveItem(changed));
    ASSERT_EQ(health(state).healthReport()->entries.size(), 1u);
    EXPECT_NE(health(state).healthReport()->entries[0].itemId, edited);
    // The item that left the view is counted here, so 1 entry shown and 1 changed make up the 2
    // that were scanned.
    EXPECT_EQ(health(state).healthChangedSinceScan(), 1);
}

TEST_F(HealthScanTest, LockingDuringAScanLeavesNothingBehindAndKeepsTheStoredReport) {
    AppState& state = openHealth();
    save(state, QStringLiteral("One"), QStringLiteral("first-Password-91"));
    const std::optional<HealthReport> first = scan(state);
    ASSERT_TRUE(first);
    save(state, QStringLiteral("Two"), QStringLiteral("second-Password-92"));

    // Two logins, so after the first opening the scan is waiting out the pause before the second
    // when the lock comes.
    auto outcome = startTask(health(state).startHealthScan(false));
    processEvents();
    ASSERT_FALSE(outcome->done);
    state.part<UnlockLock>().lockNow();
    // As with a cancel, the scan ends without the clock being moved.
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    EXPECT_FALSE(outcome->get());
    EXPECT_FALSE(health(state).vaultHealth().report);
    EXPECT_FALSE(health(state).vaultHealth().error);
    // Unlike a cancel, which leaves a scanner with the status cancelled, a lock removes the
    // scanner too.
    EXPECT_FALSE(health(state).vaultHealth().scanner);

    runTask(state.part<UnlockLock>().unlockWithPassword(kLocalPassword));
    runTask(health(state).loadHealthReport());
    ASSERT_TRUE(health(state).vaultHealth().report);
    // The stored report is still the first one, with a single entry; the scan that was cut off did
    // not write over it.
    EXPECT_EQ(health(state).vaultHealth().report->toJson(), first->toJson());
}

TEST_F(HealthScanTest, AHeldLeaseIsKeptAndOnlyLoginsInScopeAreOpened) {
    AppState& state = openHealth();
    const QString held = save(state, QStringLiteral("Held"), QStringLiteral("first-Password-91"));
    const QString other = save(state, QStringLiteral("Other"), QStringLiteral("second-Password-92"));
    // Opening the item by hand leaves a lease on it, which the scan finds when it gets there.
    runTask(saving(state).reveal(held));
    ASSERT_TRUE(state._leases.contains(held));

    ASSERT_TRUE(scan(state));
    // The scan gives back only the leases it took itself. Ending this one would close an item that
    // was opened outside the scan.
    EXPECT_TRUE(state._leases.contains(held));
    EXPECT_FALSE(state._leases.contains(other));

    // A team vault's login is left out unless team vaults are included.
    addTeamVault(state);
    const QString team = runTask(saving(state).saveItem(
                                     login(QStringLiteral("Team wiki"), QStringLiteral("team-Secret-77")), groupVault))
                             .id;
    const std::optional<HealthReport> personal = scan(state);
    ASSERT_TRUE(personal);
    // The two personal logins; the one in the team vault is left out because the helper passes
    // false by default.
    EXPECT_EQ(personal->entries.size(), 2u);
    const std::optional<HealthReport> all = scan(state, true);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->teams);
    ASSERT_EQ(all->entries.size(), 3u);
    // The entry must also name the team vault, since the number of entries alone would not show
    // where the third came from.
    EXPECT_TRUE(std::any_of(all->entries.begin(), all->entries.end(), [&](const ItemHealth& entry) {
        return entry.itemId == team && entry.vaultId == groupVault;
    }));
}

TEST_F(HealthScanTest, AScanWithNothingToOpenAndTheRefusals) {
    AppState& state = openHealth();
    VaultItem note;
    note.type = VaultItemType::note;
    note.name = QStringLiteral("Wifi");
    runTask(saving(state).saveItem(note));
    const std::optional<HealthReport> report = scan(state);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->entries.empty());
    EXPECT_EQ(report->skipped, (std::vector<std::pair<HealthSkip, int>>{{HealthSkip::notAPassword, 1}}));
    // The total counts only the items the scan is going to open, so a vault with just a note gives
    // 0 and the scan ends with a report, not an error.
    EXPECT_EQ(health(state).vaultHealth().scanner->total(), 0);
    EXPECT_TRUE(scanApi->releases.empty());

    save(state, QStringLiteral("One"), QStringLiteral("first-Password-91"));
    save(state, QStringLiteral("Two"), QStringLiteral("second-Password-92"));
    // With two logins the scan is still in the pause after its first opening when the second start
    // is tried.
    auto running = startTask(health(state).startHealthScan(false));
    processEvents();
    try {
        runTask(health(state).startHealthScan(false));
        ADD_FAILURE() << "a second scan started";
    } catch (const HealthStateError& refused) {
        EXPECT_EQ(refused.message(), QStringLiteral("A scan is already running."));
    }
    health(state).cancelHealthScan();
    // The cancelled scan must have ended before the lock, so that the next refusal is due to the
    // lock and not to a running scan.
    ASSERT_TRUE(processEventsUntil([&] { return running->done; }));

    state.part<UnlockLock>().lockNow();
    // A locked vault is refused with an ApiException, whereas a scan already running gives a
    // HealthStateError, so a caller has to handle both types.
    try {
        runTask(health(state).startHealthScan(false));
        ADD_FAILURE() << "a scan started while locked";
    } catch (const ApiException& refused) {
        EXPECT_EQ(refused.message(), QStringLiteral("Unlock the vault first."));
    }
}

} // namespace
} // namespace zelvon::test
