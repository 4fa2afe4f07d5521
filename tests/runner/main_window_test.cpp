/*
 * Runs the real MainWindow against a fake window system and a fake engine to check how it places,
 * shows and closes itself and where it puts the keyboard focus. createWindow() calls the factory
 * from fakeEngines(), which notes its arguments in an EngineProbe and returns a FakeEngine whose
 * view goes into the window. The fake draws nothing by itself: the window queues a callback for
 * the next frame, and a test calls drawFrame() to run it, which is what first shows the window.
 * The probe outlives the engine, so it can still be read after the window has closed.
 */
#include <memory>
#include <optional>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "platform/channel_messenger.h"
#include "platform/window_system.h"
#include "runner/main_window.h"
#include "runner/runner_startup.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

// Answers from fields a test sets and records what the window asks for. Values needed during
// creation, such as the scale and the colours, must be set before createWindow().
class FakeWindowSystem final : public WindowSystem {
public:
    double scale = 1.0;
    // Empty means that the system does not say which theme it uses.
    std::optional<bool> light;
    // One entry per call, in order, so a test can tell no call from a call with false.
    std::vector<bool> darkTitleBars;

    double scaleAt(QPoint) const override { return scale; }
    std::optional<bool> appsUseLightTheme(const QWidget&) const override { return light; }
    void setDarkTitleBar(QWidget&, bool dark) override { darkTitleBars.push_back(dark); }
    bool attachToParentConsole() override { return true; }
    bool debuggerAttached() const override { return false; }
    void openDebugConsole() override {}
};

// What the test sees of the engine it hands the window.
struct EngineProbe {
    std::optional<EngineProject> project;
    QSize viewSize;
    std::vector<std::function<void()>> frameCallbacks;
    int redraws = 0;
    bool released = false;
    QPointer<QWidget> view;

    void drawFrame() {
        // The callbacks are moved out before they run, so one that asks for another frame adds to
        // a fresh list and waits for the next drawFrame(). The clear() is needed because a
        // moved-from vector may hold anything.
        auto callbacks = std::move(frameCallbacks);
        frameCallbacks.clear();
        for (auto& c : callbacks)
            c();
    }
};

class FakeEngine final : public Engine {
public:
    explicit FakeEngine(EngineProbe& probe)
        : _probe(probe)
        , _view(new QWidget) {
        _probe.view = _view;
    }
    ~FakeEngine() override {
        _probe.released = true;
        // The view is a child of the window's frame, which may have deleted it already. The
        // QPointer is null then, and deleting null does nothing.
        delete _view.data();
    }
    QWidget* view() const override { return _view; }
    ChannelMessenger& messenger() override { return _messenger; }
    void onNextFrame(std::function<void()> callback) override { _probe.frameCallbacks.push_back(std::move(callback)); }
    void forceRedraw() override { ++_probe.redraws; }

private:
    EngineProbe& _probe;
    QPointer<QWidget> _view;
    ChannelMessenger _messenger;
};

// The factory and the engines it makes hold the probe by reference, so the probe must outlive
// them.
EngineFactory fakeEngines(EngineProbe& probe) {
    return [&probe](const EngineProject& project, QSize size) -> std::unique_ptr<Engine> {
        probe.project = project;
        probe.viewSize = size;
        return std::make_unique<FakeEngine>(probe);
    };
}

// The order of the members matters: the window uses the system and the probe, so it is declared
// last and destroyed first. The engine's destructor still writes to the probe.
struct Fixture {
    FakeWindowSystem system;
    EngineProbe probe;
    MainWindow window{system, EngineProject{QStringLiteral("/opt/zelvon"), {"-PluginActivated"}}, fakeEngines(probe)};

    bool create() { return window.createWindow(runner::windowTitle, runner::windowOrigin, runner::windowSize); }
};

TEST(MainWindow, StaysHiddenUntilTheEngineDrawsItsFirstFrame) {
    Fixture f;
    ASSERT_TRUE(f.create());
    QWidget* frame = f.window.handle();
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Zelvon"));
    EXPECT_FALSE(frame->isVisible());
    // The hidden window asks for a frame itself; without that request the first frame might not
    // come and the window would stay hidden.
    EXPECT_EQ(f.probe.redraws, 1);
    ASSERT_EQ(f.probe.frameCallbacks.size(), 1u);
    // The engine got the project and the client area; its view fills the window.
    ASSERT_TRUE(f.probe.project);
    EXPECT_EQ(f.probe.project->dataFolder, QStringLiteral("/opt/zelvon"));
    EXPECT_EQ(f.probe.project->entryArguments, std::vector<std::string>{"-PluginActivated"});
    EXPECT_EQ(f.probe.viewSize, QSize(1280, 720));
    EXPECT_EQ(f.probe.view->parentWidget(), frame);
    EXPECT_EQ(f.probe.view->geometry(), frame->rect());

    f.probe.drawFrame();
    EXPECT_TRUE(frame->isVisible());
    EXPECT_EQ(frame->windowState(), Qt::WindowNoState);
    EXPECT_TRUE(f.window.showWindow()); // visible already
}

TEST(MainWindow, ScalesItsPlaceAndMinimumSizeForTheScreen) {
    struct Case {
        double scale;
        QRect device;
        QSize deviceMinimum;
    };
    // Traced for 1.25: the origin 10 gives 12.5 and ends as 12, the size 1280 by 720 becomes 1600
    // by 900, and the minimum 360 by 400 becomes 450 by 500.
    const std::vector<Case> cases = {
        {1.0, QRect(10, 10, 1280, 720), QSize(360, 400)},
        {1.5, QRect(15, 15, 1920, 1080), QSize(540, 600)},
        {1.25, QRect(12, 12, 1600, 900), QSize(450, 500)},
        {2.0, QRect(20, 20, 2560, 1440), QSize(720, 800)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        EXPECT_EQ(scaleRect(QRect(runner::windowOrigin, runner::windowSize), c.scale), c.device);
        EXPECT_EQ(scaleSize(minimumWindowSize, c.scale), c.deviceMinimum);
        Fixture f;
        f.system.scale = c.scale;
        ASSERT_TRUE(f.create());
        EXPECT_EQ(f.window.deviceGeometry(), c.device);
        // The toolkit places the window in its own device-independent pixels.
        EXPECT_EQ(f.window.handle()->minimumSize(), QSize(360, 400));
    }
    Fixture f;
    ASSERT_TRUE(f.create());
    f.probe.drawFrame();
    // Below the minimum both ways, so the window stops at 360 by 400.
    f.window.handle()->resize(100, 100);
    EXPECT_EQ(f.window.handle()->size(), QSize(360, 400));
}

TEST(MainWindow, DarkensTheTitleBarOnlyWhenTheSystemSaysDark) {
    struct Case {
        std::optional<bool> light;
        std::vector<bool> calls;
    };
    // The flag is turned round on its way: light false asks for a dark bar, light true for a light
    // one, and an unknown theme leaves the title bar untouched.
    for (const Case& c : std::vector<Case>{{false, {true}}, {true, {false}}, {std::nullopt, {}}}) {
        Fixture f;
        f.system.light = c.light;
        ASSERT_TRUE(f.create());
        EXPECT_EQ(f.system.darkTitleBars, c.calls);
    }
    // A change of the system's colours applies the rule again.
    Fixture f;
    f.system.light = true;
    ASSERT_TRUE(f.create());
    f.system.light = false;
    f.window.sendMessage(WindowMessage::themeChange);
    // The first entry comes from createWindow(), the second from the theme message.
    EXPECT_EQ(f.system.darkTitleBars, (std::vector<bool>{false, true}));
}

TEST(MainWindow, FailsWhenTheEngineCannotStart) {
    FakeWindowSystem system;
    // A factory that returns null stands for an engine that did not start; createWindow() reports
    // it as false.
    MainWindow window(system, {}, [](const EngineProject&, QSize) { return std::unique_ptr<Engine>(); });
    EXPECT_FALSE(window.createWindow(runner::windowTitle, runner::windowOrigin, runner::windowSize));
}

TEST(MainWindow, ClosingReleasesTheEngineAndEndsTheEventLoopWithZero) {
    Fixture f;
    ASSERT_TRUE(f.create());
    f.probe.drawFrame();
    f.window.setQuitOnClose(true);
    QWidget* frame = f.window.handle();
    // The application's own loop, as in the program (it also leaves later loops of this test run usable).
    QTimer::singleShot(0, frame, [frame] { frame->close(); });
    // If closing does not end the loop, this ends it after 10 seconds with 99, so the test fails
    // and does not hang.
    QTimer deadline;
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    deadline.start(10000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(f.probe.released);
    EXPECT_EQ(f.window.handle(), nullptr);
}

TEST(MainWindow, AReopenMessageShowsTheWindowUnlessTheFirstLookTakesIt) {
    Fixture f;
    ASSERT_TRUE(f.create());
    f.probe.drawFrame();
    QWidget* frame = f.window.handle();
    // Minimised and hidden at once, so the message has to undo both.
    frame->showMinimized();
    frame->hide();
    EXPECT_TRUE(f.window.sendMessage(WindowMessage::reopen));
    EXPECT_TRUE(frame->isVisible());
    EXPECT_FALSE(frame->isMinimized());

    std::vector<WindowMessage> seen;
    // Returning true keeps a message from the window. Hiding and showing may send others through
    // here as well, so only the two of interest are recorded, and the exact comparison at the end
    // holds.
    f.window.setFirstLook([&](WindowMessage m) {
        if (m == WindowMessage::reopen || m == WindowMessage::close)
            seen.push_back(m);
        return m == WindowMessage::reopen || m == WindowMessage::close;
    });
    frame->hide();
    // True means that the message was handled, here by the first look, so the window stays hidden.
    EXPECT_TRUE(f.window.sendMessage(WindowMessage::reopen));
    EXPECT_FALSE(frame->isVisible());
    // A close that the first look keeps leaves the window and the engine alone.
    frame->show();
    // QWidget::close() returns false when the window refuses to close.
    EXPECT_FALSE(frame->close());
    EXPECT_FALSE(f.probe.released);
    EXPECT_EQ(seen, (std::vector<WindowMessage>{WindowMessage::reopen, WindowMessage::close}));
}

// A page shown while the window was hidden (the lock screen, reopened from the tray) keeps the keyboard it asked for.
TEST(MainWindow, AControlGivenTheKeyboardWhileHiddenKeepsItWhenShown) {
    Fixture f;
    ASSERT_TRUE(f.create());
    f.probe.drawFrame();
    QWidget* frame = f.window.handle();
    auto* field = new QLineEdit(f.probe.view);
    field->show();
    frame->hide();
    // Nothing can have the keyboard in a hidden window; Qt only remembers the wish until the
    // window is shown and active.
    field->setFocus();
    frame->show();
    frame->activateWindow();
    ASSERT_TRUE(test::processEventsUntil([&] { return QApplication::activeWindow() == frame; }));
    // Goes on past the activation, so that a handler moving the focus afterwards would be caught.
    test::processEvents();
    EXPECT_EQ(QApplication::focusWidget(), field);
}

// Coming back to the window (from a dialog, from another program) puts the keyboard inside the content without
// taking it from the control that had it; a content whose controls are all gone gets it itself.
TEST(MainWindow, ActivationLeavesTheFocusOnTheControlThatHadIt) {
    Fixture f;
    ASSERT_TRUE(f.create());
    f.probe.drawFrame();
    QWidget* frame = f.window.handle();
    auto* first = new QPushButton(QStringLiteral("First"), f.probe.view);
    auto* chosen = new QPushButton(QStringLiteral("Chosen"), f.probe.view);
    // Moved down so that the two buttons do not lie on top of each other.
    chosen->move(0, 40);
    first->show();
    chosen->show();
    QApplication::setActiveWindow(frame);
    chosen->setFocus();
    // frame->focusWidget() is the control the window remembers, which can be read even when the
    // window is not the active one.
    ASSERT_EQ(frame->focusWidget(), chosen);

    EXPECT_TRUE(f.window.sendMessage(WindowMessage::activate));
    EXPECT_EQ(frame->focusWidget(), chosen);
    // Hiding the control that has the focus leaves "First" as the only one able to take it.
    chosen->hide();
    EXPECT_TRUE(f.window.sendMessage(WindowMessage::activate));
    EXPECT_EQ(frame->focusWidget(), first);
    first->hide();
    // No visible control is left, so the focus falls back to the engine's view and key presses
    // still reach the content.
    EXPECT_TRUE(f.window.sendMessage(WindowMessage::activate));
    EXPECT_EQ(frame->focusWidget(), f.probe.view.data());
}

} // namespace
} // namespace zelvon
