// The paced import run on a manual clock: the pace between items, the one retry after HTTP 429, three failures in a
// row, skips, stops by the user and by a closed vault, and authenticators that cannot be added.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "core/api/api_exception.h"
#include "core/import/import_run.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;

using namespace std::chrono_literals;
using test::startTask;

// What the run's operations do, answer by answer, and when they were called.
struct RunScript {
    // Must be set before the first save, which reads the time from it. It should be the clock the
    // runner uses, so that latency and pauses advance together.
    ManualClock* clock = nullptr;
    // Time each save waits before it answers, as a server would.
    Microseconds latency{0};
    // One behaviour per save call in order; a call beyond the list saves.
    std::deque<std::function<void()>> saves{};
    // Used up like saves, one entry per call; once the list is empty, adding an authenticator
    // succeeds.
    std::deque<std::function<void()>> authenticators{};
    // Holds one entry per attempt, retries and failures included, whereas savedNames grows just
    // when a save succeeds.
    std::vector<TimePoint> saveCalls{};
    std::vector<QString> savedNames{};
    // The run asks for this through canContinue, so a test can close the vault while a save is
    // waiting by setting it to false.
    bool open = true;
};

// The script is passed as a pointer that the coroutine keeps across its wait, so it must outlive
// the task. The item is taken by value and lives in the coroutine's own frame.
QCoro::Task<VaultItem> runTestSave(RunScript* script, VaultItem item) {
    // The time is noted before the latency and before a possible failure, so the intervals between
    // entries are measured from call to call.
    script->saveCalls.push_back(script->clock->now());
    if (script->latency > 0us) {
        co_await script->clock->sleep(script->latency);
    }
    if (!script->saves.empty()) {
        // The behaviour is taken off the list before it is called, because it may throw. Left in
        // place, it would answer the retry as well, and a single 429 would never end.
        auto behaviour = std::move(script->saves.front());
        script->saves.pop_front();
        behaviour();
    }
    // The number is the count of earlier successes, so the first saved item gets i-0 and failed
    // attempts leave no gap.
    item.id = QStringLiteral("i-%1").arg(script->savedNames.size());
    script->savedNames.push_back(item.name);
    co_return item;
}

QCoro::Task<> runTestAuthenticator(RunScript* script) {
    if (!script->authenticators.empty()) {
        auto behaviour = std::move(script->authenticators.front());
        script->authenticators.pop_front();
        behaviour();
    }
    co_return;
}

// Save and update share one script, so both use up the same answers and appear in saveCalls. The
// operations hold a pointer to the script, which must therefore outlive the runner.
ImportOperations runTestOperations(RunScript& script) {
    ImportOperations operations;
    RunScript* s = &script;
    operations.save = [s](VaultItem item) { return runTestSave(s, std::move(item)); };
    operations.update = [s](QString, VaultItem item) { return runTestSave(s, std::move(item)); };
    operations.addAuthenticator = [s](VaultItem, QString) { return runTestAuthenticator(s); };
    operations.canContinue = [s] { return s->open; };
    return operations;
}

// The numbers in withKey are item positions from 0, while the row labels start at 2: Item 0 is Row
// 2, and the third item is Row 4.
ImportPlan runTestPlan(int count, std::initializer_list<int> withKey = {}) {
    ImportPlan plan;
    for (int k = 0; k < count; ++k) {
        PlannedItem planned;
        planned.where = QStringLiteral("Row %1").arg(k + 2);
        planned.item.name = QStringLiteral("Item %1").arg(k);
        if (std::find(withKey.begin(), withKey.end(), k) != withKey.end())
            planned.totp = QStringLiteral("JBSWY3DPEHPK3PXP");
        plan.items.push_back(planned);
    }
    return plan;
}

// The exception is built when the closure is called, inside the save, so it reaches the runner the
// way a server's answer would.
auto runTestThrow429(std::optional<std::int64_t> retryAfter) {
    return [retryAfter] {
        throw ApiException(QStringLiteral("Too many requests."), {.status = 429, .retryAfter = retryAfter});
    };
}

auto runTestThrowServer(const QString& message) {
    return [message] { throw ApiException(message, {.status = 500}); };
}

class ImportRunTest : public ::testing::Test {
protected:
    // The order of these members matters: the script takes the address of the clock, and the
    // runner takes both. They are initialised in declaration order and destroyed in reverse, so
    // the runner goes first.
    ManualClock clock;
    RunScript script{.clock = &clock};
    ImportRunner runner{runTestOperations(script), clock};

    // Measured from the first save call, so at least one must have been recorded; at() throws for
    // a call that never happened.
    Microseconds sinceStart(std::size_t call) const { return script.saveCalls.at(call) - script.saveCalls.front(); }
};

TEST_F(ImportRunTest, ItemsArePacedByTheRequestsTheyTake) {
    // The task runs up to its first wait as soon as it is started, so the first save is recorded
    // before the clock has moved.
    auto run = startTask(runner.run(runTestPlan(4, {1}), DuplicateMode::skip));
    // The first item goes at once; 800 ms follow a plain item, 2 s an item with an authenticator key.
    ASSERT_EQ(script.saveCalls.size(), 1u);
    // Each pause is checked from both sides: 1 ms short of it no new save has happened, and the
    // last millisecond brings it.
    clock.advance(799ms);
    EXPECT_EQ(script.saveCalls.size(), 1u);
    clock.advance(1ms);
    ASSERT_EQ(script.saveCalls.size(), 2u);
    clock.advance(1999ms);
    EXPECT_EQ(script.saveCalls.size(), 2u);
    clock.advance(1ms);
    EXPECT_EQ(script.saveCalls.size(), 3u);
    clock.advance(800ms);
    ASSERT_TRUE(run->done);
    const ImportOutcome outcome = run->get();
    // The pauses add up to 800 + 2000 + 800 = 3600 ms, the long one following item 1 with its key.
    // No pause follows the fourth item, as the run is done at once.
    EXPECT_EQ(sinceStart(3), 3600ms);
    EXPECT_EQ(outcome.status, ImportRunStatus::done);
    EXPECT_EQ(outcome.added, 4);
    EXPECT_EQ(outcome.authenticators, 1);
    EXPECT_EQ(runner.processed(), 4);
    EXPECT_EQ(outcome.notReached(), 0);

    // A runner serves one run. The statement covers both the start and the result, so the
    // exception may surface in either, and the refused run leaves the progress of the first
    // untouched.
    EXPECT_THROW(run = startTask(runner.run(runTestPlan(1), DuplicateMode::skip)); run->get(), std::logic_error);
    EXPECT_EQ(runner.processed(), 4);
}

TEST_F(ImportRunTest, AnEmptySelectionEndsAtOnce) {
    // The clock is never advanced here, so the run has to finish without waiting for a pause.
    const ImportOutcome outcome = test::runTask(runner.run(ImportPlan{}, DuplicateMode::skip));
    EXPECT_EQ(outcome.status, ImportRunStatus::done);
    EXPECT_EQ(outcome.total, 0);
    EXPECT_EQ(outcome.added + outcome.updated + outcome.notReached(), 0);
}

TEST_F(ImportRunTest, A429IsRetriedOnceAfterTheServersWaitWithinBounds) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> retryAfter;
        Microseconds wait;
    };
    // The wait is held between 1 s and 120 s, so 500 becomes 120 s and 0 becomes 1 s. The large
    // last value is read as a moment on the clock and not as a duration: it gives the 45 s left
    // until then, where a duration would have been cut to 120 s.
    const Case cases[] = {
        {"long wait is cut to 120 s", 500, 120s}, {"zero is raised to 1 s", 0, 1s},
        {"none means 30 s", std::nullopt, 30s},   {"within bounds", 7, 7s},
        {"a point in time", 1'800'000'045, 45s},
    };
    for (const Case& c : cases) {
        ManualClock caseClock;
        RunScript caseScript{.clock = &caseClock};
        caseScript.saves.push_back(runTestThrow429(c.retryAfter));
        ImportRunner caseRunner(runTestOperations(caseScript), caseClock);
        auto run = startTask(caseRunner.run(runTestPlan(1), DuplicateMode::skip));
        // One millisecond before the end of the wait there is still a single call. The next one
        // triggers the retry, which finds the list empty and saves.
        caseClock.advance(c.wait - 1ms);
        EXPECT_EQ(caseScript.saveCalls.size(), 1u) << c.name;
        caseClock.advance(1ms);
        ASSERT_TRUE(run->done) << c.name;
        EXPECT_EQ(run->get().added, 1) << c.name;
        EXPECT_EQ(caseScript.saveCalls.back() - caseScript.saveCalls.front(), c.wait) << c.name;
    }

    // A second 429 for the same item is a failure with the server's words; the next item is tried.
    script.saves = {runTestThrow429(2), runTestThrow429(2)};
    auto run = startTask(runner.run(runTestPlan(2), DuplicateMode::skip));
    // The first item is called at 0 and again at 2 s, where it fails for good. The usual 800 ms
    // follow, and the second item is saved at 2.8 s, which makes three calls for two items.
    clock.advance(2s + 800ms);
    ASSERT_TRUE(run->done);
    const ImportOutcome outcome = run->get();
    EXPECT_EQ(outcome.failures, (std::vector<ImportFailure>{{u"Row 2"_s, u"Too many requests."_s}}));
    EXPECT_EQ(outcome.added, 1);
    EXPECT_EQ(script.saveCalls.size(), 3u);
}

TEST_F(ImportRunTest, ThreeFailuresInARowEndTheRun) {
    struct Case {
        const char* name;
        std::vector<char> answers; // f fail, s skip, o other failure, k saved
        ImportRunStatus status;
        int processed;
    };
    // In the first case f, f and o count to three, so the saved answer is never used. In the
    // second the count goes 1, 0, 1, 2 and ends at 0 with the save. In the third it goes 1, 2, 0,
    // 1, 2, so four failures in total still let the run finish.
    const Case cases[] = {
        {"three in a row", {'f', 'f', 'o', 'k'}, ImportRunStatus::failed, 3},
        {"a skip starts the count again", {'f', 's', 'f', 'f', 'k'}, ImportRunStatus::done, 5},
        {"a save starts the count again", {'f', 'f', 'k', 'f', 'f'}, ImportRunStatus::done, 5},
    };
    for (const Case& c : cases) {
        ManualClock caseClock;
        RunScript caseScript{.clock = &caseClock};
        for (char answer : c.answers) {
            if (answer == 'f')
                caseScript.saves.push_back(runTestThrowServer(QStringLiteral("The server failed.")));
            else if (answer == 's')
                caseScript.saves.push_back([] { throw ImportSkip(QStringLiteral("Declined.")); });
            else if (answer == 'o')
                caseScript.saves.push_back([] { throw std::runtime_error("sealing broke"); });
            else
                caseScript.saves.push_back([] {});
        }
        ImportRunner caseRunner(runTestOperations(caseScript), caseClock);
        int changes = 0;
        caseRunner.onChange = [&changes] { ++changes; };
        auto run = startTask(caseRunner.run(runTestPlan(static_cast<int>(c.answers.size())), DuplicateMode::skip));
        // Five plain items need four pauses, 3.2 s in all, so 10 s is enough for each case.
        caseClock.advance(10s);
        ASSERT_TRUE(run->done) << c.name;
        const ImportOutcome outcome = run->get();
        EXPECT_EQ(outcome.status, c.status) << c.name;
        EXPECT_EQ(caseRunner.processed(), c.processed) << c.name;
        // One save call per processed item also shows that a server error with status 500 is not
        // retried, unlike a 429.
        EXPECT_EQ(caseScript.saveCalls.size(), static_cast<std::size_t>(c.processed)) << c.name;
        // One notification when the run starts, one per handled item, one when it is done.
        EXPECT_EQ(changes, 1 + c.processed + (c.status == ImportRunStatus::done ? 1 : 0)) << c.name;
        if (c.status == ImportRunStatus::failed) {
            // An exception that is neither a server answer nor a skip is reported with a fixed
            // sentence, so its internal text "sealing broke" does not reach the user.
            EXPECT_EQ(outcome.failures.back(), (ImportFailure{u"Row 4"_s, u"Could not be encrypted or saved."_s}));
            EXPECT_EQ(outcome.notReached(), 1);
        }
    }
}

TEST_F(ImportRunTest, CancelDuringAPauseEndsTheRunAtOnce) {
    auto run = startTask(runner.run(runTestPlan(3), DuplicateMode::skip));
    clock.advance(300ms);
    // 300 ms into the 800 ms pause, cancelling wakes the run without the clock moving. The timer
    // of that pause must go too, which the count of pending timers checks.
    runner.cancel();
    ASSERT_TRUE(run->done);
    const ImportOutcome outcome = run->get();
    EXPECT_EQ(outcome.status, ImportRunStatus::cancelled);
    EXPECT_EQ(outcome.added, 1);
    EXPECT_EQ(outcome.notReached(), 2);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(ImportRunTest, AStopNeverLosesTheItemInFlight) {
    // Cancelled while an item is being saved: the save is recorded, the run ends as cancelled.
    script.latency = 300ms;
    auto run = startTask(runner.run(runTestPlan(3), DuplicateMode::skip));
    // The first save is still waiting out its latency. Cancelling does not interrupt it, since the
    // server may store the item anyway and the outcome would then be wrong.
    runner.cancel();
    clock.advance(300ms);
    ASSERT_TRUE(run->done);
    EXPECT_EQ(run->get().status, ImportRunStatus::cancelled);
    EXPECT_EQ(run->get().added, 1);

    // The vault closes while an item is being saved and its save fails: not a failure, the run ends locked.
    ManualClock lockClock;
    RunScript locking{.clock = &lockClock, .latency = 300ms};
    locking.saves = {[] {}, runTestThrowServer(QStringLiteral("The vault is locked."))};
    ImportRunner lockRunner(runTestOperations(locking), lockClock);
    auto locked = startTask(lockRunner.run(runTestPlan(3), DuplicateMode::skip));
    // The first save answers at 300 ms and the second is called at 1100 ms. The vault is then
    // closed while that second save is waiting.
    lockClock.advance(300ms + 800ms);
    ASSERT_EQ(locking.saveCalls.size(), 2u);
    locking.open = false;
    lockClock.advance(300ms);
    ASSERT_TRUE(locked->done);
    const ImportOutcome outcome = locked->get();
    EXPECT_EQ(outcome.status, ImportRunStatus::locked);
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.added, 1);
    // The item whose save failed at closing counts as not reached, together with the third: 3 in
    // total minus 1 added.
    EXPECT_EQ(outcome.notReached(), 2);
}

TEST_F(ImportRunTest, AuthenticatorsThatCannotBeAddedLeaveTheLoginSaved) {
    // The three answers give the three kinds of note. A skip and a server error pass on their own
    // message, while the unknown exception is replaced by a fixed sentence. None of them counts as
    // a failure of the item, so three in a row do not end the run.
    script.authenticators = {[] { throw ImportSkip(QStringLiteral("The login already has an authenticator.")); },
                             [] { throw std::runtime_error("broken"); },
                             [] { throw ApiException(QStringLiteral("Server busy."), {.status = 503}); }};
    auto run = startTask(runner.run(runTestPlan(3, {0, 1, 2}), DuplicateMode::skip));
    clock.advance(10s);
    ASSERT_TRUE(run->done);
    const ImportOutcome outcome = run->get();
    EXPECT_EQ(outcome.status, ImportRunStatus::done);
    EXPECT_EQ(outcome.added, 3);
    EXPECT_EQ(outcome.authenticators, 0);
    EXPECT_TRUE(outcome.failures.empty());
    EXPECT_EQ(outcome.authenticatorNotes, (std::vector<ImportFailure>{
                                              {u"Row 2"_s, u"The login already has an authenticator."_s},
                                              {u"Row 3"_s, u"The authenticator key could not be added."_s},
                                              {u"Row 4"_s, u"Server busy."_s},
                                          }));

    // The import stops after the login was saved, before its authenticator.
    ManualClock stopClock;
    RunScript stopping{.clock = &stopClock, .latency = 100ms};
    ImportRunner stopRunner(runTestOperations(stopping), stopClock);
    auto stopped = startTask(stopRunner.run(runTestPlan(2, {0}), DuplicateMode::skip));
    // The vault closes while the login is being saved. The save still completes at 100 ms, and the
    // run asks whether it may go on before it adds the authenticator, so the login is recorded as
    // added and its key is noted as missing.
    stopping.open = false;
    stopClock.advance(100ms);
    ASSERT_TRUE(stopped->done);
    EXPECT_EQ(stopped->get().status, ImportRunStatus::locked);
    EXPECT_EQ(stopped->get().added, 1);
    EXPECT_EQ(stopped->get().authenticatorNotes,
              (std::vector<ImportFailure>{{u"Row 2"_s, u"Authenticator not added: the import stopped."_s}}));
    EXPECT_EQ(stopRunner.processed(), 1);
}

TEST_F(ImportRunTest, UpdateModeOverwritesOnlyItemsWithAMatch) {
    ImportPlan plan = runTestPlan(3);
    // Just this item has an existing id, so it goes through update and counts as updated; the
    // other two are saved as new.
    plan.items[1].existingId = QStringLiteral("i-existing");
    auto run = startTask(runner.run(plan, DuplicateMode::update));
    clock.advance(10s);
    ASSERT_TRUE(run->done);
    EXPECT_EQ(run->get().added, 2);
    EXPECT_EQ(run->get().updated, 1);

    // A second runner is needed because the first has had its run. Here the matched item is left
    // out of the total and shows up in skippedDuplicates instead.
    ImportRunner skipping(runTestOperations(script), clock);
    auto skipRun = startTask(skipping.run(plan, DuplicateMode::skip));
    clock.advance(10s);
    EXPECT_EQ(skipRun->get().total, 2);
    EXPECT_EQ(skipRun->get().skippedDuplicates, 1);
}

} // namespace
} // namespace zelvon
