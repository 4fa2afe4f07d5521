/*
 * Checks what a start of the program does when another instance may already run: which role it
 * takes, which arguments it passes on, and how it hands over to the running instance. The role and
 * argument checks are tables of direct calls. The handover checks run a task against a fake
 * instance and a clock moved by hand, so two seconds of retries pass without real waiting.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/single_instance.h"
#include "runner/runner_startup.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

// The marker matters only when another instance runs: it then turns a handover into an immediate
// end. It is matched as a case-sensitive part of a single argument, and the program path counts as
// one here.
TEST(RunnerStartup, ChoosesItsRoleFromTheClaimAndTheMarker) {
    struct Case {
        const char* name;
        bool anotherRuns;
        std::vector<std::string> commandLine;
        StartRole role;
    };
    const std::vector<Case> cases = {
        {"first start", false, {"zelvon"}, StartRole::firstInstance},
        {"first start with the marker", false, {"zelvon", "-PluginActivated"}, StartRole::firstInstance},
        {"second start", true, {"zelvon", "--open"}, StartRole::handOff},
        {"second start with the marker", true, {"zelvon", "-PluginActivated"}, StartRole::endAtOnce},
        {"marker inside a longer argument", true, {"zelvon", "/x:-PluginActivatedNow"}, StartRole::endAtOnce},
        {"marker in the program path", true, {"/opt/-PluginActivated/zelvon"}, StartRole::endAtOnce},
        {"marker in another case", true, {"zelvon", "-pluginactivated"}, StartRole::handOff},
        {"marker split over two arguments", true, {"zelvon", "-Plugin", "Activated"}, StartRole::handOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decideStartRole(c.anotherRuns, c.commandLine), c.role);
    }
}

// The limit is 32767 UTF-16 units. Text that is not valid UTF-8 gives an empty string, not a
// repaired one. With 32766 letters and the emoji there are 32768 units, so the cut would split the
// surrogate pair and the whole argument becomes empty; with 32765 letters it fits exactly.
TEST(RunnerStartup, HandsTheModuleItsArgumentsAsStrictTextOfLimitedLength) {
    const std::string emoji = "\xf0\x9f\x94\x91"; // one character, two UTF-16 units
    struct Case {
        const char* name;
        std::string raw;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain", "--open", "--open"},
        {"non-ASCII", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"not UTF-8", "a\xff", ""},
        {"overlong encoding", "\xc0\xaf", ""},
        {"at the limit", std::string(32767, 'a'), std::string(32767, 'a')},
        {"over the limit", std::string(32770, 'b'), std::string(32767, 'b')},
        {"two-unit character ending at the limit", std::string(32765, 'a') + emoji, std::string(32765, 'a') + emoji},
        {"cut through a two-unit character", std::string(32766, 'a') + emoji, ""},
        {"limit counts units, not bytes", std::string(32767, 'x').replace(0, 1, "\xc3\xa9"),
         std::string(32767, 'x').replace(0, 1, "\xc3\xa9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toEntryArgument(c.raw), c.expected);
    }
    // The program name is dropped, and an argument that cannot be decoded keeps its place as an
    // empty string.
    EXPECT_EQ(commandLineArguments({"zelvon", "-PluginActivated", "\xff"}),
              (std::vector<std::string>{"-PluginActivated", ""}));
    EXPECT_TRUE(commandLineArguments({"zelvon"}).empty());
}

// A running instance whose window appears after a number of attempts (never, when negative).
class FakeInstance final : public SingleInstance {
public:
    // Compared with the attempt number, which starts at 1, so -1 never matches and a match holds
    // for that one attempt alone.
    int foundOnAttempt = -1;
    bool canPost = true;
    int attempts = 0;
    bool foregroundAllowed = false;
    // Counts only posts that succeeded; a refused one leaves both this and requests unchanged.
    int posted = 0;
    int shownDirectly = 0;
    std::vector<InstanceRequest> requests;

    Claim claim() override { return Claim::alreadyRunning; }
    bool findRunningWindow() override { return ++attempts == foundOnAttempt; }
    void allowForeground() override { foregroundAllowed = true; }
    bool postRequest(InstanceRequest request) override {
        posted += canPost ? 1 : 0;
        if (canPost)
            requests.push_back(request);
        return canPost;
    }
    void showRunningWindow() override { ++shownDirectly; }
    bool listen(std::function<void(InstanceRequest)>) override { return false; }
};

TEST(RunnerStartup, GivesUpAfterTwentyAttemptsAHundredMillisecondsApart) {
    ManualClock clock;
    const TimePoint start = clock.now();
    FakeInstance instance;
    auto outcome = test::startTask(handOffToRunningInstance(instance, clock));
    // The first search happens as the task starts, before any time passes.
    EXPECT_EQ(instance.attempts, 1);
    clock.advance(std::chrono::milliseconds(99));
    EXPECT_EQ(instance.attempts, 1);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(instance.attempts, 2);
    // One large step must run the remaining timers in turn: attempts 3 to 20 and the wait after
    // the last.
    clock.advance(std::chrono::seconds(10));
    ASSERT_TRUE(outcome->done);
    // Giving up answers 0, the same as a successful handover.
    EXPECT_EQ(outcome->get(), 0);
    EXPECT_EQ(instance.attempts, 20);
    EXPECT_EQ(clock.now() - start, std::chrono::seconds(10) + std::chrono::milliseconds(100));
    EXPECT_EQ(clock.pendingTimers(), 0u);
    EXPECT_EQ(instance.posted, 0);
    EXPECT_EQ(instance.shownDirectly, 0);
    EXPECT_FALSE(instance.foregroundAllowed);
}

TEST(RunnerStartup, LastSearchEndsAfterTwoSeconds) {
    ManualClock clock;
    FakeInstance instance;
    auto outcome = test::startTask(handOffToRunningInstance(instance, clock));
    // Attempt 20 comes at 19 x 100 = 1900 ms, but the task still waits out a last 100 ms, so it
    // ends at 2000 ms.
    clock.advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(outcome->done);
    EXPECT_EQ(instance.attempts, 20);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(outcome->done);
}

TEST(RunnerStartup, SignalsTheWindowOnceFoundAndShowsItWhenTheMessageFails) {
    for (const bool canPost : {true, false}) {
        SCOPED_TRACE(canPost);
        ManualClock clock;
        FakeInstance instance;
        instance.foundOnAttempt = 3;
        instance.canPost = canPost;
        auto outcome = test::startTask(handOffToRunningInstance(instance, clock));
        // Attempts fall at 0, 100 and 200 ms, so the third one finds the window.
        clock.advance(std::chrono::milliseconds(200));
        ASSERT_TRUE(outcome->done);
        EXPECT_EQ(outcome->get(), 0);
        EXPECT_EQ(instance.attempts, 3);
        EXPECT_TRUE(instance.foregroundAllowed);
        EXPECT_EQ(instance.posted, canPost ? 1 : 0);
        // Showing the window directly is the fallback for a refused post, so exactly one of the
        // two happens.
        EXPECT_EQ(instance.shownDirectly, canPost ? 0 : 1);
    }
}

// The switch counts only as a whole argument in exact case, unlike the marker, which also matches
// inside a longer one.
TEST(RunnerStartup, ALaterStartWithTheQuickSearchSwitchAsksForQuickSearch) {
    struct Case {
        const char* name;
        std::vector<std::string> commandLine;
        InstanceRequest request;
    };
    const std::vector<Case> cases = {
        {"plain", {"zelvon"}, InstanceRequest::reopen},
        {"the switch", {"zelvon", "--quick-search"}, InstanceRequest::quickSearch},
        {"the switch after others", {"/usr/bin/zelvon", "--x", "--quick-search"}, InstanceRequest::quickSearch},
        {"part of a longer argument", {"zelvon", "--quick-search=1"}, InstanceRequest::reopen},
        {"another case", {"zelvon", "--Quick-Search"}, InstanceRequest::reopen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(requestOfLaterStart(c.commandLine), c.request);
        // The switch does not change who runs: a later start still hands over.
        EXPECT_EQ(decideStartRole(true, c.commandLine), StartRole::handOff);
    }

    ManualClock clock;
    FakeInstance instance;
    // Found at once, so the task finishes without moving the clock.
    instance.foundOnAttempt = 1;
    auto outcome = test::startTask(handOffToRunningInstance(instance, clock, InstanceRequest::quickSearch));
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(instance.requests, std::vector<InstanceRequest>{InstanceRequest::quickSearch});
}

} // namespace
} // namespace zelvon
