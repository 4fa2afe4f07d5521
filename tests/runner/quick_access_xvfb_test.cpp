// Quick access on a real X server: the runner's main window with its quick-access host, and the application's
// controller and quick-search window over the demo account, in a peer program on a virtual display. The global
// shortcut arrives as an X test event (xdotool), the tray's menu is read and used over D-Bus through a test
// StatusNotifierWatcher, and the peer answers what it shows. Skipped where Xvfb or xdotool is missing.
#include <cstdlib>

#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include "app/zelvon_app.h"
#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/device_setup.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/settings_store.h"
#include "core/app_state/sign_in.h"
#include "core/app_state/unlock_lock.h"
#include "core/device/secret_store.h"
#include "features/quick_access/quick_access_controller.h"
#include "features/quick_access/quick_access_settings.h"
#include "features/quick_access/quick_search_panel.h"
#include "platform/autostart.h"
#include "platform/channel_messenger.h"
#include "platform/clipboard.h"
#include "platform/window_system.h"
#include "runner/engine.h"
#include "runner/main_window.h"
#include "runner/quick_access_host.h"
#include "runner/runner_startup.h"
#include "status_notifier_watcher.h"
#include "support/run_task.h"
#include "support/x_peer.h"
#include "widgets/secure_clipboard.h"
#include "widgets/settings_parts.h"

namespace zelvon {
namespace {

// Drives quick access from outside the program that shows it: the QuickAccessOnX fixture starts a
// peer on a virtual display, sends it one-line commands and compares its one-line answers. In the
// peer, QuickPeer::handle carries out each command on a real MainWindow holding an
// InProcessModule, usually waits for the effect, then replies. The peer's time is a ManualClock
// shared by the state and the secure clipboard; it moves only while the peer settles or is told to
// advance. "open" has to be the first command, because the later ones use the module and window
// that it creates, and SetUp sends it before a test body runs.
constexpr const char* quickPeerVariable = "ZELVON_QUICK_ACCESS_PEER";
// Marks a line as an answer; the fixture hands the same prefix to its PeerProgram, so both ends
// have to keep using this one constant.
constexpr const char* quickReplyPrefix = "quick-peer: ";

using test::lineDecoded;
using test::lineEncoded;

void quickReply(const QString& line) {
    test::peerAnswer(quickReplyPrefix, line);
}

// Fixed answers in place of the desktop's, so that the sizes and looks under test do not vary with
// the machine: a scale of 1.0, no theme preference, and calls for the title bar or a debug console
// that do nothing.
class PlainWindowSystem final : public WindowSystem {
public:
    double scaleAt(QPoint) const override { return 1.0; }
    std::optional<bool> appsUseLightTheme(const QWidget&) const override { return std::nullopt; }
    void setDarkTitleBar(QWidget&, bool) override {}
    bool attachToParentConsole() override { return true; }
    bool debuggerAttached() const override { return false; }
    void openDebugConsole() override {}
};

// The application module as the runner's window holds it, built in this process: the state over the demo server on
// time that moves when told, the quick-access controller and the layer around the root view.
class InProcessModule final : public Engine {
public:
    InProcessModule(ManualClock& clock, const QString& settingsPath) {
        // The two ends are joined in both directions before anything is given _moduleEnd, so that
        // a message sent while the controller or the clipboard is being set up already has a peer.
        _runnerEnd.connectPeer(_moduleEnd.port());
        _moduleEnd.connectPeer(_runnerEnd.port());
        secure.attach(_moduleEnd);
        // The settings path is captured by value because the caller passes a temporary, which is
        // gone by the time a later call of openSettings could read it. The secrets stay in memory,
        // so nothing reaches the user's keyring.
        state = std::make_unique<AppState>(AppStateOptions{
            .clock = &clock,
            .secretStore = std::make_shared<MemorySecretStore>(),
            .biometricStore = std::make_shared<MemoryBiometricStore>(),
            .openSettings = [settingsPath] { return std::make_unique<FileSettingsStore>(settingsPath); },
            .keyringMasterKeyMemory = 8192,
        });
        controller = std::make_unique<QuickAccessController>(*state, _moduleEnd);
        root = new ZelvonApp(*state);
        controller->setMainView(root);
        layer = new QuickAccessLayer(*controller, root);
    }
    // The layer was built over the controller and the controller over the state, so they go in the
    // opposite order. Doing it here matters: members are destroyed last declared first, so
    // _moduleEnd would otherwise end before the controller that was given it. If the window has
    // already deleted the layer, the QPointer is null and the delete does nothing.
    ~InProcessModule() override {
        delete layer.data();
        controller.reset();
        state.reset();
    }
    QWidget* view() const override { return layer; }
    ChannelMessenger& messenger() override { return _runnerEnd; }
    // No frame is waited for: the callback runs on a later turn of the event loop, so it needs the
    // loop to be running and never runs inside this call.
    void onNextFrame(std::function<void()> callback) override { QTimer::singleShot(0, std::move(callback)); }
    void forceRedraw() override {}

    LinuxClipboard clipboard;
    // Has to follow the clipboard it refers to. The default clock is read when the module is
    // built, and QuickPeer has by then made its ManualClock the default; that is why "advance" can
    // bring the timed clearing about.
    SecureClipboard secure{clipboard, Clock::defaultClock()};
    std::unique_ptr<AppState> state;
    std::unique_ptr<QuickAccessController> controller;
    QPointer<ZelvonApp> root;
    QPointer<QuickAccessLayer> layer;

private:
    ChannelMessenger _runnerEnd;
    ChannelMessenger _moduleEnd;
};

class QuickPeer {
public:
    // The default clock is set before the window and its module exist, since parts of the module
    // pick it up as they are built. The factory gives the module away to its caller and keeps only
    // a plain pointer for the commands.
    QuickPeer() {
        Clock::setDefault(&clock);
        window = std::make_unique<MainWindow>(
            system, EngineProject{QStringLiteral("."), {}}, [this](const EngineProject&, QSize) {
                auto made = std::make_unique<InProcessModule>(
                    clock, QDir(profile.path()).filePath(QStringLiteral("settings.ini")));
                module = made.get();
                return made;
            });
    }
    // The order matters: the global secure clipboard is a member of the module, so it is withdrawn
    // before the window takes the module down, and the clock stays the default until nothing built
    // on it is left.
    ~QuickPeer() {
        SecureClipboard::setGlobal(nullptr);
        window.reset();
        Clock::setDefault(nullptr);
    }

    // Lets queued work, off-thread work and the clock run until the condition holds.
    bool settle(const std::function<bool()>& condition) {
        // Each check first moves the clock by 50 ms, so a delay of 500 ms on that clock is over
        // after ten checks, however little real time has passed. The 60 seconds are real time. A
        // false result means the condition never held; apart from ticking, the callers ignore it
        // and let the answer show the unfinished state, which then fails the test's comparison.
        return test::processEventsUntil(
            [&] {
                clock.advance(std::chrono::milliseconds(50));
                return condition();
            },
            std::chrono::seconds(60));
    }

    // Runs a task with the clock moving (the state's paces and waits go through it).
    template <typename T> T ticking(QCoro::Task<T>&& task) {
        // The task may be waiting on the manual clock, which stands still unless something
        // advances it, so it is driven through settle instead of being waited for directly. The
        // result is taken only once the task is done.
        auto outcome = test::startTask(std::move(task));
        if (!settle([&] { return outcome->done; }))
            throw std::runtime_error("the task did not finish");
        return outcome->get();
    }

    QString describe() {
        // The window is asked before the module is touched: `module` is a plain pointer that is
        // not reset when the window ends, so a null check on it would not tell that the module is
        // gone.
        QWidget* frame = window->handle();
        // A real close ends the window and the module with it.
        if (!frame)
            return QStringLiteral("closed");
        QuickSearchPanel* panel = module ? module->layer->panel() : nullptr;
        // The stage goes out as its number, so the expected answers depend on the order of
        // AppStage: 7 is what "ready" gives and 6 is what "locked" gives. The field order matters
        // too, as many tests compare only the start or the end of the line.
        return QStringLiteral("quick=%1 panel=%2 visible=%3 size=%4x%5 stage=%6")
            .arg(module && module->controller->quickActive() ? 1 : 0)
            .arg(panel && panel->isVisible() ? 1 : 0)
            .arg(frame && frame->isVisible() ? 1 : 0)
            .arg(frame ? frame->width() : 0)
            .arg(frame ? frame->height() : 0)
            .arg(module ? int(module->state->stage) : -1);
    }

    // The command is the text up to the first space and the argument is the rest: "wait-quick 1"
    // gives "wait-quick" and "1", while "state" gives an empty argument. Whichever way this
    // returns, exactly one answer has been sent, which keeps questions and answers in step. Only
    // "quit" returns false.
    bool handle(const QString& line) {
        const QString command = line.section(u' ', 0, 0);
        const QString argument = line.section(u' ', 1);
        if (command == QLatin1String("open")) {
            // The window, then the demo account set up on this device, opened and refreshed.
            if (!window->createWindow(QStringLiteral("Zelvon"), QPoint(40, 40), QSize(1000, 700))) {
                quickReply(QStringLiteral("no window"));
                return true;
            }
            // Possible only now, since the module is made for the window. The destructor takes it
            // back.
            SecureClipboard::setGlobal(&module->secure);
            AppState& state = *module->state;
            ticking(state.boot());
            ticking(state.part<SignIn>().startDemo());
            ticking(state.part<DeviceSetup>().setupDevice(false, QStringLiteral("402917"), LocalSecretKind::pin,
                                                          state.presetMasterPassword));
            // Set-up may stop to show a recovery code; "ready" is not reached until that is
            // acknowledged, so the wait below would run out without this step.
            if (state.stage == AppStage::recoveryCode)
                ticking(state.part<DeviceSetup>().acknowledgeRecoveryCode());
            // Being ready is not enough: the item count in the answer is meaningful only after a
            // first sync that is no longer running.
            settle([&] { return state.stage == AppStage::ready && state.hasSynced && !state.syncing; });
            ticking(module->controller->start());
            settle([&] { return window->handle()->isVisible(); });
            quickReply(QStringLiteral("items=%1 tray=%2 hotKey=%3 shown=%4")
                           .arg(state.items.size())
                           .arg(module->controller->capabilities().tray ? 1 : 0)
                           .arg(module->controller->hotKey() == HotKeyResult::ok ? 1 : 0)
                           .arg(module->controller->trayShown() ? 1 : 0));
        } else if (command == QLatin1String("state")) {
            // The condition holds at once, so this is the shortest settling there is; it still
            // moves the clock by 50 ms.
            settle([] { return true; });
            quickReply(describe());
        } else if (command == QLatin1String("wait-quick")) {
            const bool quick = argument == QLatin1String("1");
            // The mode is kept twice, by the controller in the module and by the host at the
            // window. Waiting for both keeps the answer from pairing the new mode with the
            // window's old size.
            settle([&] {
                return module->controller->quickActive() == quick && QuickAccessHost::current()->quickMode() == quick;
            });
            quickReply(describe());
        } else if (command == QLatin1String("type")) {
            QuickSearchPanel* panel = module->layer->panel();
            if (!panel) {
                quickReply(QStringLiteral("no panel"));
                return true;
            }
            // The results are read in the same turn, with no settling between, so the answer shows
            // what the panel holds directly after the text changed. Without a result, "-" stands
            // in for the name.
            panel->findChild<QLineEdit*>(QStringLiteral("quickQuery"))->setText(lineDecoded(argument));
            quickReply(
                QStringLiteral("results=%1 first=%2")
                    .arg(panel->results().size())
                    .arg(panel->results().empty() ? QStringLiteral("-") : lineEncoded(panel->results().front().name)));
        } else if (command == QLatin1String("enter")) {
            QuickSearchPanel* panel = module->layer->panel();
            // The panel has to be open, so a test sends "wait-quick 1" before this. The key goes
            // straight to the query field and does not depend on which window has the focus on the
            // display.
            QTest::keyClick(panel->findChild<QLineEdit*>(QStringLiteral("quickQuery")), Qt::Key_Return);
            settle([&] { return !module->controller->quickActive() && !QuickAccessHost::current()->quickMode(); });
            quickReply(describe());
        } else if (command == QLatin1String("read")) {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
            // The hint is read from the raw clipboard data, beside the text, because it is a
            // separate format that marks the text as a secret. A missing or empty value is
            // reported as "-", so a cleared clipboard reads "text=- hint=-".
            const QByteArray hint = data ? data->data(QString::fromLatin1(passwordManagerHintFormat)) : QByteArray();
            const std::optional<QString> text = module->clipboard.readText();
            quickReply(QStringLiteral("text=%1 hint=%2")
                           .arg(text && !text->isEmpty() ? lineEncoded(*text) : QStringLiteral("-"),
                                QString::fromLatin1(hint.isEmpty() ? "-" : hint)));
        } else if (command == QLatin1String("advance")) {
            // The clock jumps once by the whole amount and events are then processed without
            // settle, whose extra 50 ms steps would blur the limit being tested. An argument that
            // is not a number counts as 0 seconds.
            clock.advance(std::chrono::seconds(argument.toInt()));
            test::processEvents();
            quickReply(QStringLiteral("ok"));
        } else if (command == QLatin1String("later-start")) {
            // What the single-instance channel hands the window when a later start asks for quick search.
            window->sendMessage(WindowMessage::quickSearch);
            int turns = 0;
            // The count comes first in the condition, so it grows at each check and the earliest
            // success is the 21st, after 1050 ms on the clock. When quick search is already open
            // the rest holds from the start; without the count, the answer would go out before a
            // wrongly handled request had time to close it.
            settle([&] {
                return ++turns > 20 && module->controller->quickActive() && QuickAccessHost::current()->quickMode();
            });
            quickReply(describe());
        } else if (command == QLatin1String("lock")) {
            module->state->part<UnlockLock>().lockNow();
            // The last part covers both outcomes: with a tray icon shown the window has to be
            // hidden, and without one it has to be visible. The middle part waits until host and
            // controller agree on the mode.
            settle([&] {
                return module->state->stage == AppStage::locked &&
                       QuickAccessHost::current()->quickMode() == module->controller->quickActive() &&
                       window->handle()->isVisible() != module->controller->trayShown();
            });
            quickReply(describe());
        } else if (command == QLatin1String("close")) {
            window->handle()->close();
            // The answer tells the two kinds of close apart: a window kept for the tray reports
            // "visible=0", while one that really ended reports "closed".
            settle([] { return true; });
            quickReply(describe());
        } else if (command == QLatin1String("login")) {
            ticking(module->controller->setLaunchAtLogin(argument == QLatin1String("1")));
            quickReply(QStringLiteral("status=%1").arg(int(module->controller->loginItem())));
        } else if (command == QLatin1String("section")) {
            // The settings section over this controller; "off" turns the shortcut off from it first.
            QuickAccessSettingsSection section;
            if (argument == QLatin1String("off")) {
                section.findChild<QPushButton*>(QStringLiteral("quickShortcutOff"))->click();
                // The change does not have to be complete when the click returns, so the row's
                // text is awaited. The widgets for the answer are looked up afterwards and
                // describe the section as it then stands.
                settle([&] {
                    return section.findChild<SettingsRow*>(QStringLiteral("quickShortcutRow"))->textLabel()->text() ==
                           QLatin1String("Off");
                });
            }
            auto* row = section.findChild<SettingsRow*>(QStringLiteral("quickShortcutRow"));
            auto* change = section.findChild<QPushButton*>(QStringLiteral("quickShortcutChange"));
            auto* off = section.findChild<QPushButton*>(QStringLiteral("quickShortcutOff"));
            auto* tray = section.findChild<SettingsSwitchRow*>(QStringLiteral("closeToTrayRow"));
            // The plus sign belongs to the first button and appears only with it: "Turn
            // off+Change" while a shortcut is set, "Set" alone once it is off. The texts go in
            // through one arg call, so a percent sign with a digit in one of them is not taken for
            // a place to fill.
            quickReply(QStringLiteral("shown=%1 status=%2 buttons=%3%4 tray=%5")
                           .arg(section.isHidden() ? 0 : 1)
                           .arg(row->textLabel()->text(), off->isHidden() ? QString() : off->text() + u'+',
                                change->text(),
                                tray->toggle()->isEnabled() ? QStringLiteral("on") : QStringLiteral("off")));
        } else if (command == QLatin1String("quit")) {
            quickReply(QStringLiteral("bye"));
            return false;
        } else {
            quickReply(QStringLiteral("unknown"));
        }
        return true;
    }

    QTemporaryDir profile;
    ManualClock clock;
    PlainWindowSystem system;
    // Not owned: the window's side holds the module. It is null until the factory has run and must
    // not be used after the window has really closed.
    InProcessModule* module = nullptr;
    std::unique_ptr<MainWindow> window;
};

// Runs only as a peer started by the tests below.
TEST(QuickAccessOnXPeer, DISABLED_Run) {
    // The DISABLED_ prefix keeps this out of ordinary runs. The variable also covers a run that
    // includes disabled tests, where there would be nobody to send commands.
    if (!std::getenv(quickPeerVariable))
        GTEST_SKIP() << "runs only as the peer of the QuickAccessOnX tests";
    QuickPeer peer;
    quickReply(QStringLiteral("ready"));
    test::servePeerCommands([&](const QString& line) { return peer.handle(line); }, std::chrono::minutes(3));
}

class QuickAccessOnX : public ::testing::Test {
protected:
    // The watcher starts before the peer so that the tray icon finds one to register with, and the
    // display before the peer that draws on it. A watcher that cannot start is only noted in
    // _watching, since most of the behaviour can be tested without a tray. The answer to "open" is
    // kept for each test to check against its own needs.
    void SetUp() override {
        _xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
        if (!test::VirtualDisplay::available() || _xdotool.isEmpty())
            GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/setup.sh); quick access on X skipped";
        _watching = _watcher.start();
        QString whyNot;
        ASSERT_TRUE(_display.start(QSize(1280, 800), &whyNot)) << qPrintable(whyNot);
        QProcessEnvironment extra;
        // A private folder, which the tests can also read: the autostart test looks there for the
        // file that the peer writes.
        extra.insert(QStringLiteral("XDG_CONFIG_HOME"), _config.path());
        ASSERT_EQ(_peer.start(_display.name(), QStringLiteral("QuickAccessOnXPeer.DISABLED_Run"), extra),
                  QStringLiteral("ready"))
            << qPrintable(_peer.errors());
        _opened = ask(QStringLiteral("open"));
    }

    QString ask(const QString& command) { return _peer.ask(command); }

    // Runs a helper program with the event loop turning (the watcher answers the peer meanwhile); its output.
    QString run(const QString& program, const QStringList& arguments) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), _display.name());
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        // A program that cannot be started also ends up as NotRunning, so the result is then an
        // empty string and the caller's own check has to notice it.
        test::processEventsUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30));
        return QString::fromUtf8(process.readAllStandardOutput()) + QString::fromUtf8(process.readAllStandardError());
    }

    // With no window named, xdotool sends the keys as if typed on the keyboard, which is what a
    // global shortcut needs. This returns when xdotool ends, not when the peer has reacted, so a
    // test follows it with a command that waits.
    void pressShortcut() { run(_xdotool, {QStringLiteral("key"), QStringLiteral("ctrl+alt+space")}); }

    QTemporaryDir _config;
    QString _xdotool;
    test::TestStatusNotifierWatcher _watcher;
    bool _watching = false;
    // The peer ends before the display it runs on.
    test::VirtualDisplay _display;
    test::PeerProgram _peer{quickPeerVariable, quickReplyPrefix, std::chrono::seconds(90)};
    QString _opened;
};

TEST_F(QuickAccessOnX, TheShortcutOpensQuickSearchWhichCopiesAPasswordAsASecretClearedAfter45Seconds) {
    ASSERT_TRUE(_opened.contains(QStringLiteral("hotKey=1"))) << qPrintable(_opened);
    ASSERT_FALSE(_opened.startsWith(QStringLiteral("items=0"))) << qPrintable(_opened);
    EXPECT_TRUE(ask(QStringLiteral("state")).startsWith(QStringLiteral("quick=0 panel=0 visible=1 size=1000x700")));

    pressShortcut();
    EXPECT_EQ((ask(QStringLiteral("wait-quick 1"))).toStdString(),
              (QStringLiteral("quick=1 panel=1 visible=1 size=600x420 stage=7")).toStdString());

    const QString found = ask(QStringLiteral("type ") + lineEncoded(QStringLiteral("forum")));
    EXPECT_EQ((found).toStdString(),
              (QStringLiteral("results=1 first=") + lineEncoded(QStringLiteral("Old forum account"))).toStdString());
    // Enter copies the password as a secret and puts the window back as it was.
    EXPECT_EQ((ask(QStringLiteral("enter"))).toStdString(),
              (QStringLiteral("quick=0 panel=0 visible=1 size=1000x700 stage=7")).toStdString());
    EXPECT_EQ((ask(QStringLiteral("read"))).toStdString(),
              (QStringLiteral("text=%1 hint=secret").arg(lineEncoded(QStringLiteral("password123")))).toStdString());
    // The settling in "enter" has already moved the clock, by 50 ms for each check. With one check
    // the copy is 44.05 seconds old here, still under 45, and the next second makes it 45.05.
    // Another command that settles, such as "state", would add to that age if it were put in
    // between.
    ASSERT_EQ(ask(QStringLiteral("advance 44")), QStringLiteral("ok"));
    EXPECT_EQ((ask(QStringLiteral("read"))).toStdString(),
              (QStringLiteral("text=%1 hint=secret").arg(lineEncoded(QStringLiteral("password123")))).toStdString());
    ASSERT_EQ(ask(QStringLiteral("advance 1")), QStringLiteral("ok"));
    EXPECT_EQ((ask(QStringLiteral("read"))).toStdString(), (QStringLiteral("text=- hint=-")).toStdString());

    // The shortcut twice: open, then closed again.
    pressShortcut();
    EXPECT_TRUE(ask(QStringLiteral("wait-quick 1")).startsWith(QStringLiteral("quick=1 panel=1")));
    pressShortcut();
    EXPECT_TRUE(
        ask(QStringLiteral("wait-quick 0")).startsWith(QStringLiteral("quick=0 panel=0 visible=1 size=1000x700")));
}

TEST_F(QuickAccessOnX, ALockHidesTheQuickSearchWindow) {
    ASSERT_TRUE(_opened.contains(QStringLiteral("hotKey=1"))) << qPrintable(_opened);
    pressShortcut();
    ASSERT_TRUE(ask(QStringLiteral("wait-quick 1")).startsWith(QStringLiteral("quick=1 panel=1")));
    const QString locked = ask(QStringLiteral("lock"));
    // Closing to the tray is on by default only with an icon: with one the window hides, without one the
    // quick window turns to the lock screen. Either way the search panel is gone.
    EXPECT_TRUE(locked.contains(QStringLiteral("panel=0"))) << qPrintable(locked);
    EXPECT_TRUE(locked.endsWith(QStringLiteral("stage=6"))) << qPrintable(locked);
    if (_watching) {
        EXPECT_TRUE(locked.startsWith(QStringLiteral("quick=0 panel=0 visible=0"))) << qPrintable(locked);
    }
}

TEST_F(QuickAccessOnX, TheSettingsSectionShowsTheWorkingShortcutAndTurnsItOff) {
    ASSERT_TRUE(_opened.contains(QStringLiteral("hotKey=1"))) << qPrintable(_opened);
    const QString tray = _watching ? QStringLiteral("on") : QStringLiteral("off");
    EXPECT_EQ((ask(QStringLiteral("section"))).toStdString(),
              (QStringLiteral("shown=1 status=Ctrl+Alt+Space opens quick search from any app. buttons=Turn off+Change "
                              "tray=") +
               tray)
                  .toStdString());
    EXPECT_EQ((ask(QStringLiteral("section off"))).toStdString(),
              (QStringLiteral("shown=1 status=Off buttons=Set tray=") + tray).toStdString());
    // The shortcut no longer reaches the program.
    pressShortcut();
    // "state" is used because "wait-quick 0" would hold from the start and "wait-quick 1" would
    // wait its full 60 seconds.
    EXPECT_TRUE(ask(QStringLiteral("state")).startsWith(QStringLiteral("quick=0")));
}

TEST_F(QuickAccessOnX, ALaterStartWithTheSwitchOpensQuickSearchAndLeavesItOpen) {
    ASSERT_TRUE(_opened.contains(QStringLiteral("hotKey=1"))) << qPrintable(_opened);
    const std::string quick = "quick=1 panel=1 visible=1 size=600x420 stage=7";
    EXPECT_EQ(ask(QStringLiteral("later-start")).toStdString(), quick);
    // Asked again while it shows, quick search stays (the tray's entry and the shortcut would close it).
    EXPECT_EQ(ask(QStringLiteral("later-start")).toStdString(), quick);
}

TEST_F(QuickAccessOnX, TheAutostartEntryIsWrittenAndRemoved) {
    const QString path = _config.path() + QStringLiteral("/autostart/com.zelvon.Zelvon.desktop");
    EXPECT_EQ((ask(QStringLiteral("login 1"))).toStdString(),
              (QStringLiteral("status=%1").arg(int(LoginItemStatus::enabled))).toStdString());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << qPrintable(path);
    // The installed program, by its name: never the folder this test program runs from.
    EXPECT_EQ(file.readAll(), AutostartEntry::entryText());
    file.close();
    EXPECT_EQ((ask(QStringLiteral("login 0"))).toStdString(),
              (QStringLiteral("status=%1").arg(int(LoginItemStatus::disabled))).toStdString());
    EXPECT_FALSE(QFile::exists(path));
}

// The tray's menu over D-Bus: its entries, each action, and closing the window to the tray.
TEST_F(QuickAccessOnX, TheTrayMenuActsAndClosingKeepsTheProgramRunning) {
    if (!_watching)
        GTEST_SKIP() << "no session bus: the tray needs the private D-Bus session of scripts/with-secret-service.sh";
    ASSERT_TRUE(_opened.contains(QStringLiteral("tray=1 hotKey=1 shown=1"))) << qPrintable(_opened);
    // The registration comes over the bus to the watcher in this process, so it can arrive after
    // the answer to "open" and needs this event loop to turn.
    ASSERT_TRUE(test::processEventsUntil([&] { return !_watcher.senders().isEmpty(); }));
    const QString item = _watcher.senders().last();
    const QString gdbus = QStandardPaths::findExecutable(QStringLiteral("gdbus"));
    ASSERT_FALSE(gdbus.isEmpty()) << "gdbus (libglib2.0-bin) is needed to read the menu";
    const QString menuReply =
        run(gdbus, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), item,
                    QStringLiteral("--object-path"), QStringLiteral("/StatusNotifierItem"), QStringLiteral("--method"),
                    QStringLiteral("org.freedesktop.DBus.Properties.Get"), QStringLiteral("org.kde.StatusNotifierItem"),
                    QStringLiteral("Menu")});
    // The menu's path is taken from the icon's own Menu property. A reply such as (<objectpath
    // '/MenuBar'>,) gives /MenuBar: the first quoted text that begins with a slash.
    const QRegularExpressionMatch pathMatch = QRegularExpression(QStringLiteral("'(/[^']*)'")).match(menuReply);
    ASSERT_TRUE(pathMatch.hasMatch()) << qPrintable(menuReply);
    const QString menuPath = pathMatch.captured(1);
    auto layout = [&] {
        // Asks for the whole menu: parent 0 is the root, depth -1 means all levels and the empty
        // list means all properties. The "--" keeps gdbus from reading -1 as an option.
        return run(gdbus, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), item,
                           QStringLiteral("--object-path"), menuPath, QStringLiteral("--method"),
                           QStringLiteral("com.canonical.dbusmenu.GetLayout"), QStringLiteral("--"),
                           QStringLiteral("0"), QStringLiteral("-1"), QStringLiteral("[]")});
    };
    // The entries in order with their ids: (id, {... 'label': <'text'> ...}, ...).
    auto entries = [&] {
        std::vector<std::pair<int, QString>> found;
        // The part before the label cannot cross a closing brace, so an entry without a label,
        // such as a separator, is passed over and does not borrow the label of the next one.
        const QRegularExpression entry(QStringLiteral("\\((\\d+), \\{[^}]*'label': <'([^']*)'>"));
        auto it = entry.globalMatch(layout());
        while (it.hasNext()) {
            const auto match = it.next();
            found.emplace_back(match.captured(1).toInt(), match.captured(2));
        }
        return found;
    };
    const auto shown = entries();
    QStringList labels;
    for (const auto& [id, label] : shown)
        labels << label;
    EXPECT_EQ((labels.join(u'|')).toStdString(),
              (QStringLiteral("Open Zelvon|Quick search|Lock now|Status: Unlocked|Quit Zelvon")).toStdString());
    // The menu is read again for each click, because ids noted earlier need not hold once the menu
    // has changed. If the label is not there nothing is sent, and the expectation after the click
    // is what fails.
    auto click = [&](const QString& label) {
        for (const auto& [id, text] : entries())
            if (text == label)
                run(gdbus, {QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"), item,
                            QStringLiteral("--object-path"), menuPath, QStringLiteral("--method"),
                            QStringLiteral("com.canonical.dbusmenu.Event"), QStringLiteral("--"), QString::number(id),
                            QStringLiteral("clicked"), QStringLiteral("<0>"), QStringLiteral("0")});
    };

    click(QStringLiteral("Quick search"));
    EXPECT_TRUE(ask(QStringLiteral("wait-quick 1")).startsWith(QStringLiteral("quick=1 panel=1")));
    click(QStringLiteral("Open Zelvon"));
    EXPECT_TRUE(ask(QStringLiteral("wait-quick 0")).startsWith(QStringLiteral("quick=0 panel=0 visible=1")));

    // Closing the window hides it; the program runs on.
    const QString closed = ask(QStringLiteral("close"));
    EXPECT_TRUE(closed.startsWith(QStringLiteral("quick=0 panel=0 visible=0"))) << qPrintable(closed);
    EXPECT_EQ(_peer.state(), QProcess::Running);
    click(QStringLiteral("Open Zelvon"));
    EXPECT_TRUE(ask(QStringLiteral("state")).startsWith(QStringLiteral("quick=0 panel=0 visible=1")));

    // "Lock now" locks and hides the window (closing to the tray is on); the menu then reads "Locked".
    click(QStringLiteral("Lock now"));
    // No command waits for a lock made from the menu, so the state is asked for repeatedly. Each
    // question also moves the peer's clock a little.
    ASSERT_TRUE(test::processEventsUntil(
        [&] { return ask(QStringLiteral("state")).endsWith(QStringLiteral("stage=6")); }, std::chrono::seconds(30)));
    EXPECT_TRUE(ask(QStringLiteral("state")).startsWith(QStringLiteral("quick=0 panel=0 visible=0")));
    QStringList after;
    for (const auto& [id, label] : entries())
        after << label;
    EXPECT_EQ((after.join(u'|')).toStdString(),
              (QStringLiteral("Open Zelvon|Quick search|Status: Locked|Quit Zelvon")).toStdString());

    // "Quit Zelvon" closes the window for real, tray or not.
    click(QStringLiteral("Quit Zelvon"));
    // The peer still answers after its window has ended, because its command loop belongs to the
    // test that runs it and not to the window.
    EXPECT_TRUE(test::processEventsUntil([&] { return ask(QStringLiteral("state")) == QLatin1String("closed"); },
                                         std::chrono::seconds(30)));
}

} // namespace
} // namespace zelvon
