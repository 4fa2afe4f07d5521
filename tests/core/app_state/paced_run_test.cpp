// The paced runner on a manual clock: steps one after another with the pace between items and none before the
// first or after the last, failures reported and counted without ending the run, one retry 30 seconds after a
// 429, and the ways a run stops (cancel in a pause, cancel or a false keep-going test during a step, a runner
// cancelled before it ran).
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/api/api_exception.h"
#include "core/app_state/paced_run.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;
using test::processEvents;
using test::startTask;

// What the steps of one run did, and how each attempt of an item ends.
struct PacedScript {
    explicit PacedScript(ManualClock& on, Microseconds takes = Microseconds::zero())
        : clock(&on)
        , stepTakes(takes)
        , origin(on.now()) {}

    ManualClock* clock = nullptr;
    // How long each step takes on the clock.
    Microseconds stepTakes = Microseconds::zero();
    // Per item, the outcome of each attempt in turn: 0 succeeds, any other number fails with that HTTP status
    // (-1 fails with an error that is not a server refusal). Attempts beyond the list succeed.
    std::map<QString, std::deque<int>> outcomes;
    // Item and the clock's offset from the start when its step began.
    std::vector<std::pair<QString, Microseconds>> started;
    std::vector<QString> finished;
    std::vector<std::pair<QString, QString>> reported;
    std::vector<std::pair<int, int>> progress;
    TimePoint origin{};
    // Run as a step begins (a test stops the run from inside a step with it).
    std::function<void(const QString&)> onStepStart;
};

QCoro::Task<> pacedScriptStep(PacedScript* script, QString item) {
    script->started.emplace_back(item, script->clock->now() - script->origin);
    if (script->onStepStart)
        script->onStepStart(item);
    co_await script->clock->sleep(script->stepTakes);
    script->finished.push_back(item);
    int outcome = 0;
    auto& queue = script->outcomes[item];
    if (!queue.empty()) {
        outcome = queue.front();
        queue.pop_front();
    }
    if (outcome == -1)
        throw std::runtime_error("disk gone");
    if (outcome != 0)
        throw ApiException(QStringLiteral("refused %1").arg(outcome), ApiFailure{.status = outcome});
}

QString pacedFailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& refusal) {
        return refusal.message();
    } catch (const std::exception& other) {
        return QString::fromUtf8(other.what());
    }
}

class PacedRunTest : public ::testing::Test {
protected:
    ManualClock clock;
    PacedScript script{clock};
    bool keepGoing = true;
    PacedRun<QString> runner{[this] { return keepGoing; }, clock};

    PacedRunTest() {
        runner.onProgress = [this] { script.progress.emplace_back(runner.done(), runner.total()); };
    }

    std::shared_ptr<test::TaskOutcome<bool>> start(std::vector<QString> items) {
        PacedScript* s = &script;
        return startTask(runner.run(
            std::move(items), [s](const QString& item) { return pacedScriptStep(s, item); },
            [s](const QString& item, std::exception_ptr failure) {
                s->reported.emplace_back(item, pacedFailureText(failure));
            }));
    }

    // Moves the clock and lets queued resumptions run.
    void advance(Microseconds by) {
        clock.advance(by);
        processEvents();
    }
};

TEST_F(PacedRunTest, StepsRunInOrderWithThePaceBetweenItemsAndFailuresAreCountedNotFatal) {
    script.stepTakes = 200ms;
    script.outcomes[QStringLiteral("b")] = {500};
    const auto out = start({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});

    // The first step starts at once; the next waits for the end of the step plus the pace.
    ASSERT_EQ(script.started.size(), 1u);
    advance(200ms + 1499ms);
    EXPECT_EQ(script.started.size(), 1u);
    advance(1ms);
    ASSERT_EQ(script.started.size(), 2u);
    advance(200ms + 1500ms);
    ASSERT_EQ(script.started.size(), 3u);
    advance(200ms);

    ASSERT_TRUE(out->done);
    EXPECT_TRUE(out->get());
    const std::vector<std::pair<QString, Microseconds>> expectedStarts{
        {QStringLiteral("a"), 0ms}, {QStringLiteral("b"), 1700ms}, {QStringLiteral("c"), 3400ms}};
    EXPECT_EQ(script.started, expectedStarts);
    // A 500 is not retried; it is reported and counted, and no pause follows the last item.
    const std::vector<std::pair<QString, QString>> expectedReports{
        {QStringLiteral("b"), QStringLiteral("refused 500")}};
    EXPECT_EQ(script.reported, expectedReports);
    const std::vector<std::pair<int, int>> expectedProgress{{0, 3}, {1, 3}, {2, 3}, {3, 3}};
    EXPECT_EQ(script.progress, expectedProgress);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(PacedRunTest, EmptyAndSingleItemListsNeverPause) {
    const auto empty = start({});
    ASSERT_TRUE(empty->done);
    EXPECT_TRUE(empty->get());
    EXPECT_EQ(script.progress, (std::vector<std::pair<int, int>>{{0, 0}}));

    // One item that fails: no pause at all, the failure reported, and the run still completes.
    PacedRun<QString> single([] { return true; }, clock);
    PacedScript* s = &script;
    script.outcomes[QStringLiteral("only")] = {-1};
    const auto one = startTask(single.run(
        {QStringLiteral("only")}, [s](const QString& item) { return pacedScriptStep(s, item); },
        [s](const QString& item, std::exception_ptr failure) {
            s->reported.emplace_back(item, pacedFailureText(failure));
        }));
    ASSERT_TRUE(one->done);
    EXPECT_TRUE(one->get());
    EXPECT_EQ(single.done(), 1);
    EXPECT_EQ(script.reported.size(), 1u);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(PacedRunTest, ARefusalForTooManyRequestsIsRetriedOnceAfterThirtySeconds) {
    struct Case {
        const char* name;
        std::deque<int> outcomes;
        bool reported;
    };
    const Case cases[] = {
        {"retry succeeds", {429}, false},
        {"retry refused again", {429, 429}, true},
        {"retry fails otherwise", {429, -1}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacedScript local(clock);
        local.outcomes[QStringLiteral("x")] = c.outcomes;
        PacedRun<QString> run([] { return true; }, clock);
        PacedScript* s = &local;
        const auto out = startTask(run.run(
            {QStringLiteral("x")}, [s](const QString& item) { return pacedScriptStep(s, item); },
            [s](const QString& item, std::exception_ptr failure) {
                s->reported.emplace_back(item, pacedFailureText(failure));
            }));
        advance(29'999ms);
        EXPECT_EQ(local.started.size(), 1u);
        advance(1ms);
        ASSERT_TRUE(out->done);
        EXPECT_TRUE(out->get());
        EXPECT_EQ(local.started.size(), 2u);
        EXPECT_EQ(local.reported.size(), c.reported ? 1u : 0u);
        EXPECT_EQ(run.done(), 1);
    }
}

TEST_F(PacedRunTest, CancelEndsAPauseAtOnceAndTheNextStepNeverStarts) {
    struct Case {
        const char* name;
        std::deque<int> firstOutcomes;
    };
    // The pace between items and the wait before a retry are both ended by cancel.
    const Case cases[] = {{"pace", {}}, {"retry wait", {429}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacedScript local(clock);
        local.outcomes[QStringLiteral("a")] = c.firstOutcomes;
        PacedRun<QString> run([] { return true; }, clock);
        PacedScript* s = &local;
        const auto out = startTask(run.run(
            {QStringLiteral("a"), QStringLiteral("b")}, [s](const QString& item) { return pacedScriptStep(s, item); },
            [s](const QString& item, std::exception_ptr failure) {
                s->reported.emplace_back(item, pacedFailureText(failure));
            }));
        advance(100ms);
        ASSERT_FALSE(out->done);
        run.cancel();
        run.cancel();
        processEvents();
        ASSERT_TRUE(out->done);
        EXPECT_FALSE(out->get());
        EXPECT_EQ(local.started.size(), 1u);
        EXPECT_TRUE(local.reported.empty());
        EXPECT_EQ(clock.pendingTimers(), 0u);
        // A cancelled runner stays cancelled: a new run resets the counters and answers false at once.
        local.progress.clear();
        run.onProgress = [&] { local.progress.emplace_back(run.done(), run.total()); };
        const auto again = startTask(
            run.run({QStringLiteral("c")}, [s](const QString& item) { return pacedScriptStep(s, item); }, {}));
        ASSERT_TRUE(again->done);
        EXPECT_FALSE(again->get());
        EXPECT_EQ(local.progress, (std::vector<std::pair<int, int>>{{0, 1}}));
        EXPECT_EQ(local.started.size(), 1u);
    }
}

TEST_F(PacedRunTest, AStopDuringAStepLetsItFinishUncountedAndUnreported) {
    struct Case {
        const char* name;
        bool byCancel;
        int outcome;
    };
    const Case cases[] = {
        {"cancel, step succeeds", true, 0},
        {"keep-going turns false, step succeeds", false, 0},
        {"keep-going turns false, step fails", false, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacedScript local(clock, 1s);
        local.outcomes[QStringLiteral("a")] = {c.outcome};
        bool goOn = true;
        PacedRun<QString> run([&goOn] { return goOn; }, clock);
        run.onProgress = [&] { local.progress.emplace_back(run.done(), run.total()); };
        local.onStepStart = [&](const QString&) {
            if (c.byCancel)
                run.cancel();
            else
                goOn = false;
        };
        PacedScript* s = &local;
        const auto out = startTask(run.run(
            {QStringLiteral("a"), QStringLiteral("b")}, [s](const QString& item) { return pacedScriptStep(s, item); },
            [s](const QString& item, std::exception_ptr failure) {
                s->reported.emplace_back(item, pacedFailureText(failure));
            }));
        EXPECT_FALSE(out->done);
        advance(1s);
        ASSERT_TRUE(out->done);
        EXPECT_FALSE(out->get());
        EXPECT_EQ(local.finished, std::vector<QString>{QStringLiteral("a")});
        EXPECT_EQ(run.done(), 0);
        EXPECT_EQ(local.progress, (std::vector<std::pair<int, int>>{{0, 2}}));
        EXPECT_TRUE(local.reported.empty());
    }
}

} // namespace
} // namespace zelvon
