/*
 * Drives the application module through its C entry point as a runner would, and checks start-up,
 * frame callbacks, channel calls, the version check and release. RunnerSide holds the messenger
 * and the engine table that the entry point fills; the tests then call through that table and turn
 * the event loop until the expected effect shows. A test that releases the engine by hand must
 * reset the table, or the destructor would release it a second time.
 */
#include <algorithm>
#include <optional>

#include <QProgressBar>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include "platform/channel_abi.h"
#include "platform/channel_messenger.h"
#include "platform/method_channel.h"
#include "support/run_task.h"
#include "widgets/splash.h"

extern "C" int zelvon_app_entry(const ZelvonEngineStart* start, ZelvonEngine* engine);

namespace zelvon {
namespace {

using test::processEventsUntil;

// The runner's side of the module interface, without loading the library: the same C calls.
struct RunnerSide {
    ChannelMessenger messenger;
    ZelvonEngine engine{};
    std::vector<const char*> arguments{"--x", "-PluginActivated"};

    // The static folder is made once and shared by every RunnerSide in the process; both variables
    // are in place before start() can reach the entry point.
    RunnerSide() {
        // The application's settings and secret-store entries of a profile of the tests' own.
        static QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        qputenv("ZELVON_SECRET_SERVICE", "ZelvonModuleTest");
    }

    // The messenger's port goes in with the start data, but the module's port is connected only
    // after a result of 0, so a refused start leaves the messenger without a peer.
    int start(std::uint32_t version = ZELVON_MODULE_ABI_VERSION) {
        ZelvonEngineStart start{};
        start.abiVersion = version;
        start.argumentCount = static_cast<int>(arguments.size());
        start.arguments = arguments.data();
        start.viewWidth = 1280;
        start.viewHeight = 720;
        start.runner = messenger.port();
        const int result = zelvon_app_entry(&start, &engine);
        if (result == 0)
            messenger.connectPeer(engine.module);
        return result;
    }
    // Runs before the members are destroyed, so the messenger still exists while the engine is
    // released. An engine that never started has no release function and is skipped.
    ~RunnerSide() {
        if (engine.release)
            engine.release(engine.engine);
    }
};

TEST(AppModule, StartsWithTheSplashAndDrawsAFrame) {
    RunnerSide runner;
    ASSERT_EQ(runner.start(), 0);
    ASSERT_NE(runner.engine.view, nullptr);
    auto* view = static_cast<QWidget*>(runner.engine.view);
    EXPECT_EQ(view->size(), QSize(1280, 720));
    EXPECT_EQ(view->parentWidget(), nullptr);
    auto* splash = view->findChild<Splash*>();
    ASSERT_NE(splash, nullptr);
    auto* progress = splash->findChild<QProgressBar*>();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->maximum(), 0); // runs without an end

    int frames = 0;
    // A lambda without captures converts to the plain function pointer the C interface takes; the
    // counter travels through the context pointer.
    runner.engine.onNextFrame(
        runner.engine.engine, [](void* context) { ++*static_cast<int*>(context); }, &frames);
    runner.engine.forceRedraw(runner.engine.engine);
    // The redraw does not call back from within the call; the callback arrives once events are
    // processed.
    EXPECT_EQ(frames, 0);
    ASSERT_TRUE(processEventsUntil([&] { return frames == 1; }));
    // A frame callback runs once.
    runner.engine.forceRedraw(runner.engine.engine);
    test::processEvents();
    EXPECT_EQ(frames, 1);
}

TEST(AppModule, ChannelsCrossTheInterfaceBothWays) {
    RunnerSide runner;
    ASSERT_EQ(runner.start(), 0);
    // The module registers no channel yet: a call from the runner answers not implemented.
    MethodChannel toModule(runner.messenger, "zelvon/quick_access");
    EXPECT_THROW(test::runTask(toModule.call("event", "trayOpen")), MissingChannelHandler);

    // Releasing must also detach the module from the runner's messenger, which the last check
    // looks at.
    runner.engine.release(runner.engine.engine);
    runner.engine = ZelvonEngine{};
    EXPECT_FALSE(runner.messenger.hasPeer());
}

TEST(AppModule, AFirstStartWithTheQuickSearchSwitchOpensQuickSearchOnceTheStageIsKnown) {
    // The run without the switch is the control: it shows that the main window is asked for
    // because of the switch and not by every start.
    for (const bool withSwitch : {false, true}) {
        SCOPED_TRACE(withSwitch);
        RunnerSide runner;
        runner.arguments = withSwitch ? std::vector<const char*>{"--quick-search"} : std::vector<const char*>{};
        // The runner's quick-access host as far as the controller's start needs it; it records what it is asked
        // and whether the sign-in page stood by then.
        std::vector<std::string> asked;
        bool signInShownWhenAsked = false;
        MethodChannel host(runner.messenger, "zelvon/quick_access");
        // Installed before start(), so that the module's first calls already find a handler.
        host.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
            asked.push_back(call.method);
            if (call.method == "capabilities") {
                // Offering the hot key alone leads to a registerHotKey call, which the test awaits
                // below as the sign that the start's answers are in.
                result.success(ChannelValue(ChannelMap{{"tray", false}, {"hotKey", true}, {"loginItem", false}}));
                return;
            }
            if (call.method == "showMainWindow" || call.method == "enterQuick")
                signInShownWhenAsked =
                    static_cast<QWidget*>(runner.engine.view)->findChild<QWidget*>(QStringLiteral("authScreen"));
            result.success();
        });
        ASSERT_EQ(runner.start(), 0);
        auto* view = static_cast<QWidget*>(runner.engine.view);
        ASSERT_TRUE(processEventsUntil([&] { return view->findChild<QWidget*>(QStringLiteral("authScreen")); }));
        ASSERT_TRUE(
            processEventsUntil([&] { return std::find(asked.begin(), asked.end(), "registerHotKey") != asked.end(); }));
        // Signed out, there is no quick window: quick search shows the main window. Without the switch nothing
        // comes once the start's answers are in.
        const auto showAsked = [&] { return std::count(asked.begin(), asked.end(), "showMainWindow") > 0; };
        if (withSwitch) {
            ASSERT_TRUE(processEventsUntil(showAsked));
        }
        // Some extra turns of the event loop give an unwanted or repeated call the chance to
        // arrive before the checks.
        for (int turn = 0; turn < 10; ++turn)
            test::processEvents();
        EXPECT_EQ(showAsked(), withSwitch);
        // Stays false without the switch, as neither call that sets it comes; with the switch it
        // proves the sign-in page was there first.
        EXPECT_EQ(signInShownWhenAsked, withSwitch);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), "enterQuick"), 0);
        // The handler refers to locals that are destroyed before the runner releases the engine,
        // so it is removed while they still exist.
        host.setMethodCallHandler({});
    }
}

// The view stays null because the table starts zeroed and a refused start leaves that field alone.
TEST(AppModule, RefusesAnotherInterfaceVersion) {
    RunnerSide runner;
    EXPECT_NE(runner.start(ZELVON_MODULE_ABI_VERSION + 1), 0);
    EXPECT_EQ(runner.engine.view, nullptr);
}

// No redraw is forced here, so the callback is still waiting when the engine goes; turning the
// event loop afterwards would expose a late call.
TEST(AppModule, ReleaseWithAFramePendingDropsItsCallback) {
    RunnerSide runner;
    ASSERT_EQ(runner.start(), 0);
    bool ran = false;
    runner.engine.onNextFrame(
        runner.engine.engine, [](void* context) { *static_cast<bool*>(context) = true; }, &ran);
    runner.engine.release(runner.engine.engine);
    runner.engine = ZelvonEngine{};
    test::processEvents();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace zelvon
