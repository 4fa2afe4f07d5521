// What the parts above a part start in answer to its signal: the part waits for all of it and then learns of the
// first failure.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/app_state/follow_ups.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::startTask;

QCoro::Task<> followUpAfter(ManualClock* clock, std::chrono::seconds delay, std::vector<std::string>* journal,
                            std::string name, bool fails) {
    co_await clock->sleep(delay);
    journal->push_back(name);
    if (fails)
        throw std::runtime_error(name + " failed");
}

// What an emitting part does: it hands the listeners' tasks over, then waits.
QCoro::Task<> followUpEmitter(FollowUps* followUps, std::vector<std::string>* journal) {
    auto answered = followUps->finish();
    co_await answered;
    journal->push_back("emitter goes on");
}

TEST(FollowUps, TheEmitterWaitsForEveryListenerAndThenLearnsOfTheFirstFailure) {
    struct Case {
        const char* name;
        std::vector<bool> failing;
        std::vector<std::string> journal;
        const char* failure;
    };
    const std::vector<Case> cases = {
        {"none fails", {false, false}, {"b", "a", "emitter goes on"}, nullptr},
        {"the later one fails", {false, true}, {"b", "a"}, "b failed"},
        {"both fail", {true, true}, {"b", "a"}, "a failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        std::vector<std::string> journal;
        FollowUps followUps;
        // The first listener takes longer than the second; the tasks run from the moment they are added.
        followUps.add(followUpAfter(&clock, std::chrono::seconds(2), &journal, "a", c.failing[0]));
        followUps.add(followUpAfter(&clock, std::chrono::seconds(1), &journal, "b", c.failing[1]));
        auto emitted = startTask(followUpEmitter(&followUps, &journal));
        EXPECT_FALSE(emitted->done);

        clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(journal, std::vector<std::string>{"b"});
        EXPECT_FALSE(emitted->done);

        clock.advance(std::chrono::seconds(1));
        ASSERT_TRUE(test::processEventsUntil([&] { return emitted->done; }));
        EXPECT_EQ(journal, c.journal);
        if (c.failure) {
            try {
                emitted->get();
                ADD_FAILURE() << "the failure was lost";
            } catch (const std::runtime_error& failure) {
                EXPECT_EQ(std::string(failure.what()), c.failure);
            }
        } else {
            EXPECT_NO_THROW(emitted->get());
        }
    }
}

TEST(FollowUps, WithoutListenersTheEmitterGoesOnAtOnce) {
    std::vector<std::string> journal;
    FollowUps followUps;
    auto emitted = startTask(followUpEmitter(&followUps, &journal));
    ASSERT_TRUE(test::processEventsUntil([&] { return emitted->done; }));
    EXPECT_EQ(journal, std::vector<std::string>{"emitter goes on"});
}

} // namespace
} // namespace zelvon
