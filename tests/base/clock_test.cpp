/*
 * Checks timers and coroutine sleeps on a clock moved by hand and on one that runs with real time.
 * With the manual clock nothing fires until advance() is called, which steps through the due times
 * so that each callback sees its own time as now. A scheduled timer lives only as long as its
 * handle, so the tests keep handles in scope for as long as the timer should count.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/run_task.h"

using namespace zelvon;
using namespace std::chrono_literals;

namespace {

// The clock and the log are held by reference across the suspension, so both must outlive the
// task; the name is copied into the coroutine.
QCoro::Task<int> sleepThenAnswer(Clock& clock, std::vector<std::string>& log, std::string name, Microseconds delay) {
    log.push_back(name + " sleeps");
    co_await clock.sleep(delay);
    log.push_back(name + " wakes");
    co_return 7;
}

TEST(ManualClock, RunsTimersInDueOrderAtTheirDueTime) {
    ManualClock clock;
    const TimePoint start = clock.now();
    std::vector<std::pair<std::string, Microseconds>> fired;
    // The name is captured by copy because the parameter is gone once record returns, long before
    // the timer fires.
    auto record = [&](std::string name) { return [&, name] { fired.emplace_back(name, clock.now() - start); }; };
    TimerHandle a = clock.schedule(3s, record("a"));
    TimerHandle b = clock.schedule(1s, record("b"));
    TimerHandle c = clock.schedule(2s, record("c"));
    TimerHandle d = clock.schedule(2s, record("d")); // same due time: scheduling order
    c.cancel();
    EXPECT_EQ(clock.pendingTimers(), 3u);
    // Passes b at 1s and d at 2s but stops short of a at 3s. The recorded times are the due times,
    // not the 2500ms the clock ends at.
    clock.advance(2500ms);
    EXPECT_EQ(fired, (std::vector<std::pair<std::string, Microseconds>>{{"b", 1s}, {"d", 2s}}));
    EXPECT_EQ(clock.now() - start, 2500ms);
    {
        TimerHandle dropped = std::move(a); // dropping the handle cancels
    }
    clock.advance(10s);
    EXPECT_EQ(fired.size(), 2u);
    EXPECT_FALSE(b.isActive());
}

TEST(ManualClock, TimersScheduledWhileFiringRunWhenDue) {
    ManualClock clock;
    int runs = 0;
    // Declared outside the callback: a handle local to it would be dropped on return and cancel
    // the inner timer, leaving runs at 1.
    TimerHandle inner;
    TimerHandle outer = clock.schedule(1s, [&] {
        ++runs;
        inner = clock.schedule(1s, [&] { ++runs; });
    });
    clock.advance(5s);
    EXPECT_EQ(runs, 2);
}

TEST(ManualClock, DrivesCoroutineSleepsWithoutRealTime) {
    ManualClock clock;
    std::vector<std::string> log;
    auto out = test::startTask(sleepThenAnswer(clock, log, "x", 220ms));
    EXPECT_FALSE(out->done);
    clock.advance(219ms);
    EXPECT_FALSE(out->done);
    clock.advance(1ms);
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->get(), 7);
    // A zero delay does not suspend.
    auto immediate = test::startTask(sleepThenAnswer(clock, log, "y", 0ms));
    EXPECT_TRUE(immediate->done);
}

TEST(SystemClock, SleepsOnTheEventLoop) {
    SystemClock clock;
    std::vector<std::string> log;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(test::runTask(sleepThenAnswer(clock, log, "z", 5ms)), 7);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 5ms);
    EXPECT_EQ(log, (std::vector<std::string>{"z sleeps", "z wakes"}));
    bool fired = false;
    {
        TimerHandle cancelled = clock.schedule(1ms, [&] { fired = true; });
    }
    // The condition is never true, so this waits the full 20ms, well past the 1ms at which the
    // dropped timer would have fired.
    test::processEventsUntil([] { return false; }, 20ms);
    EXPECT_FALSE(fired);
}

} // namespace
