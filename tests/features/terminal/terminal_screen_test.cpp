// The terminal screen's own parts: which keys the pane takes before the shell, the key bar's timing and modifiers,
// the pane's layout by width, the session menu and the reading aid. The remote side is a transport that records
// what it is sent and echoes it back.
#include <gtest/gtest.h>

#include <QAccessible>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/app_state.h"
#include "core/app_state/server_connections.h"
#include "core/terminal/terminal_shortcuts.h"
#include "features/terminal/key_bar.h"
#include "features/terminal/server_terminals.h"
#include "features/terminal/suggestion_bar.h"
#include "features/terminal/terminal.h"
#include "features/terminal/terminal_a11y.h"
#include "features/terminal/terminal_screen.h"
#include "features/terminal/terminal_session.h"
#include "features/terminal/terminal_view.h"
#include "support/accessibility_recorder.h"
#include "support/accessibility_tree.h"
#include "support/run_task.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"

namespace zelvon {
namespace {

using test::processEvents;

// Exercises the terminal's widgets without a network: sessions run over a transport that keeps the
// bytes it is sent and echoes them back to the emulator. The fixture installs a hand-moved clock
// and a recording announcer as the global defaults, so key repeat, output pauses and announcements
// can be checked exactly. connectedSession builds a session, files it in the app state and
// connects it; a test then acts on a pane, key bar or view and reads shell->written. Time passes
// only through clock.advance, so settle or an explicit advance must come before a check of
// anything that is delayed.
class RecordingShell final : public TerminalTransport {
public:
    // Everything sent since the test last cleared it, in order. Tests clear it just before the
    // action they check.
    std::string written;
    // When set, the host presents this key (type, fingerprint) and waits for the answer.
    std::optional<std::pair<QString, QString>> hostKey;
    // Given by the session through its transport factory, and called only when hostKey is set.
    HostKeyVerifier verifier;
    // Without a host key this completes at once. With one it stays suspended until the session's
    // prompt is answered, and a refusal leaves as an exception, which the session reports as a
    // failed connection.
    QCoro::Task<> connect(int, int) override {
        if (hostKey) {
            QCoro::Task<bool> asking = verifier(hostKey->first, hostKey->second);
            const bool trusted = co_await asking;
            if (!trusted)
                throw TransportException(QStringLiteral("Host key was not trusted. Connection cancelled."));
        }
    }
    void write(std::string_view bytes) override {
        written += bytes;
        // A lone carriage return is echoed as a return and line feed, as a remote terminal would
        // do, so Enter moves the cursor to a new line. This applies when the whole write is that
        // one byte; "ls\r" in one write would be echoed as it is.
        std::string shown(bytes);
        if (shown == "\r")
            shown = "\r\n";
        emitOutput(QByteArray::fromStdString(shown));
    }
    void resize(int, int) override {}
    void close() override { finish(); }
};

class TerminalScreenTest : public ::testing::Test {
protected:
    ManualClock clock;
    RecordingAnnouncer announcer;
    // Set by the factory in connectedSession, so it refers to the transport made last and is null
    // until a session has asked for one.
    std::shared_ptr<RecordingShell> shell;
    std::unique_ptr<AppState> state;

    // The clock and announcer go in before the state is built, so that nothing created with the
    // state picks up the real ones.
    void SetUp() override {
        Clock::setDefault(&clock);
        Announcer::setCurrent(&announcer);
        state = std::make_unique<AppState>(AppStateOptions{.clock = &clock});
    }
    // Takes down in the reverse order: the sessions end first, then the state goes, and the global
    // clock and announcer are removed last, because they are members of the fixture that the other
    // two may still use while closing.
    void TearDown() override {
        for (auto& session : state->part<ServerConnections>().sessions())
            session->dispose();
        state.reset();
        Announcer::setCurrent(nullptr);
        Clock::setDefault(nullptr);
    }

    // A session over the recording shell, kept in the state's sessions; connected unless the host presents a key
    // that needs an answer.
    TerminalSession& connectedSession(std::optional<QString> pin = std::nullopt,
                                      std::optional<std::pair<QString, QString>> hostKey = std::nullopt) {
        // No key item is set, which is why a failed connection on this server offers no way to ask
        // for access.
        Server server{.id = QStringLiteral("s1"), .name = QStringLiteral("web-01"), .host = QStringLiteral("web")};
        server.hostKeyFingerprint = pin;
        auto session = std::make_shared<TerminalSession>(
            [this, hostKey](HostKeyVerifier verifier) -> std::shared_ptr<TerminalTransport> {
                shell = makeTransport<RecordingShell>();
                shell->hostKey = hostKey;
                shell->verifier = std::move(verifier);
                return shell;
            },
            CommandHistory(), [](QString) -> QCoro::Task<> { co_return; }, server);
        // The state's share keeps the session alive after the local pointer is gone, and that
        // makes the returned reference valid. It ends when the session is closed through the
        // state.
        state->part<ServerConnections>().addSession(session);
        // With a host key, connecting cannot finish before somebody answers, so the task is only
        // started and the prompt is open when this function returns. Running it to its end here
        // would wait for an answer no one can give.
        if (hostKey)
            test::startTask(session->connect());
        else
            test::runTask(session->connect());
        settle();
        return *session;
    }

    // Moves the clock by 160 ms in four steps of 40 and processes events after each one. The steps
    // matter: a timer started by an event in one round can still fire in a later round.
    void settle() {
        for (int i = 0; i < 4; ++i) {
            clock.advance(std::chrono::milliseconds(40));
            processEvents();
        }
    }

    // Puts a key event straight to the shortcut table, without a widget or focus, so it shows how
    // the table matches and not who receives the key.
    static std::optional<TerminalAction> match(Qt::Key key, Qt::KeyboardModifiers modifiers,
                                               QEvent::Type type = QEvent::KeyPress) {
        const QKeyEvent event(type, key, modifiers);
        return matchTerminalAction(event, terminalShortcuts());
    }
};

TEST_F(TerminalScreenTest, OnlyExactCombinationsAreTheApplicationsKeys) {
    struct Case {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::optional<TerminalAction> action;
    };
    // An extra modifier defeats a match: Ctrl+Shift+C copies, but with Alt added it goes to the
    // shell. The keypad flag is accepted for plus and minus and not for 0, so the keypad's 0 with
    // Ctrl stays with the shell.
    const Case cases[] = {
        {"Ctrl+C goes to the shell", Qt::Key_C, Qt::ControlModifier, std::nullopt},
        {"Ctrl+Shift+C copies", Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, TerminalAction::copy},
        {"Ctrl+Alt+Shift+C is not copy", Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier,
         std::nullopt},
        {"Shift+Insert pastes", Qt::Key_Insert, Qt::ShiftModifier, TerminalAction::paste},
        {"Insert alone goes to the shell", Qt::Key_Insert, Qt::NoModifier, std::nullopt},
        {"Ctrl+Space", Qt::Key_Space, Qt::ControlModifier, TerminalAction::acceptSuggestion},
        {"Ctrl+=", Qt::Key_Equal, Qt::ControlModifier, TerminalAction::fontLarger},
        {"Ctrl and keypad plus", Qt::Key_Plus, Qt::ControlModifier | Qt::KeypadModifier, TerminalAction::fontLarger},
        {"Ctrl and keypad minus", Qt::Key_Minus, Qt::ControlModifier | Qt::KeypadModifier, TerminalAction::fontSmaller},
        {"Ctrl+0 of the main keys", Qt::Key_0, Qt::ControlModifier, TerminalAction::fontReset},
        {"Ctrl and keypad 0 goes to the shell", Qt::Key_0, Qt::ControlModifier | Qt::KeypadModifier, std::nullopt},
        {"Ctrl+Tab", Qt::Key_Tab, Qt::ControlModifier, TerminalAction::nextTab},
        {"Ctrl+Shift+Tab as Qt reports it", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier,
         TerminalAction::previousTab},
        {"F1", Qt::Key_F1, Qt::NoModifier, TerminalAction::help},
        {"F6 leaves the terminal", Qt::Key_F6, Qt::NoModifier, TerminalAction::leaveForward},
        {"Shift+F6 leaves it backwards", Qt::Key_F6, Qt::ShiftModifier, TerminalAction::leaveBackward},
        {"Ctrl+F6 goes to the shell", Qt::Key_F6, Qt::ControlModifier, std::nullopt},
        {"Tab goes to the shell", Qt::Key_Tab, Qt::NoModifier, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(match(c.key, c.modifiers), c.action);
    }
    // Only the press counts; if the release matched too, one stroke would run its action twice.
    EXPECT_EQ(match(Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier, QEvent::KeyRelease), std::nullopt);
}

TEST_F(TerminalScreenTest, HelpListsEveryShortcutAndControlKey) {
    std::vector<QString> shown;
    // Takes the first combination of each action, the one help displays. Paste therefore shows as
    // Ctrl+Shift+V, although Shift+Insert pastes as well.
    for (const auto& [action, combinations] : terminalShortcuts())
        shown.push_back(describeActivator(combinations.front()));
    QStringList described;
    for (const QString& text : shown)
        described << text;
    // Comparing one joined string pins down the order of the shortcuts as well as their wording.
    EXPECT_EQ(described.join(QLatin1Char(' ')),
              QStringLiteral("Ctrl+Shift+C Ctrl+Shift+V Ctrl+Shift+A Ctrl+Shift+K Ctrl+Space Ctrl++ Ctrl+- Ctrl+0 "
                             "Ctrl+Shift+T Ctrl+Shift+W Ctrl+Tab Ctrl+Shift+Tab F1 F6 Shift+F6"));

    ShortcutHelp help;
    QStringList rows;
    for (QWidget* row : help.findChildren<QWidget*>(QStringLiteral("shortcutRow")))
        rows << row->accessibleName();
    // The application's rows, then Tab and every control key, Ctrl+\ last.
    ASSERT_EQ(rows.size(), 15 + 17);
    // The 15 application shortcuts take rows 0 to 14 in the order above, so row 13 is F6 and row
    // 15 is the first of the 17 rows for the shell's keys.
    EXPECT_EQ(rows[0], QStringLiteral("Copy selection, Ctrl+Shift+C"));
    EXPECT_EQ(rows[13], QStringLiteral("Move the focus out of the terminal, F6"));
    EXPECT_EQ(rows[15], QStringLiteral("Complete command or path, Tab"));
    EXPECT_EQ(rows.back(), QStringLiteral("Quit and dump core (SIGQUIT), Ctrl+\\"));
}

// Follows a held key through the moments that matter: one sequence at the press, the first repeat
// after 450 ms, two more within the next 140 ms, and none after the release. Home, held for a full
// second, sends a single one.
TEST_F(TerminalScreenTest, HeldArrowRepeatsAndHomeDoesNot) {
    TerminalSession& session = connectedSession();
    TerminalKeyBar bar(session);
    bar.show();
    auto* down = bar.findChild<KeyCap*>(QStringLiteral("keyDown"));
    auto* home = bar.findChild<KeyCap*>(QStringLiteral("keyHome"));
    // Counts how often the sequence occurs among the bytes sent since the last clear.
    const auto count = [&](const std::string& sequence) {
        std::size_t n = 0;
        for (std::size_t at = shell->written.find(sequence); at != std::string::npos;
             at = shell->written.find(sequence, at + 1))
            ++n;
        return n;
    };
    const std::string downArrow = "\x1b[B";
    shell->written.clear();
    QTest::mousePress(down, Qt::LeftButton);
    EXPECT_EQ(count(downArrow), 1u) << QByteArray::fromStdString(shell->written).toHex().toStdString();
    // One millisecond short of the delay nothing may have been repeated; the next step of 1 ms
    // brings the second arrow.
    clock.advance(std::chrono::milliseconds(449));
    EXPECT_EQ(count(downArrow), 1u);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(count(downArrow), 2u);
    clock.advance(std::chrono::milliseconds(140));
    EXPECT_EQ(count(downArrow), 4u);
    QTest::mouseRelease(down, Qt::LeftButton);
    // A whole second would bring many more arrows if the release had not stopped the repeat.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(count(downArrow), 4u);

    shell->written.clear();
    QTest::mousePress(home, Qt::LeftButton);
    clock.advance(std::chrono::seconds(1));
    QTest::mouseRelease(home, Qt::LeftButton);
    // Home has two encodings, depending on the cursor key mode of the terminal. Either is
    // accepted, and the sum of 1 rules out a repeat.
    EXPECT_EQ(count("\x1b[H") + count("\x1bOH"), 1u);
}

// A single tap on Ctrl arms it for one symbol. Keys that already stand for a control character
// send it by themselves and leave Ctrl armed; a symbol uses it up, even one that has no control
// form.
TEST_F(TerminalScreenTest, OnScreenCtrlAppliesToSymbolsNotToControlKeys) {
    TerminalSession& session = connectedSession();
    TerminalKeyBar bar(session);
    bar.show();
    auto* ctrl = bar.findChild<KeyCap*>(QStringLiteral("keyCtrl"));
    QTest::mouseClick(ctrl, Qt::LeftButton);
    ASSERT_EQ(session.ctrlState(), ModifierState::once);
    EXPECT_EQ(ctrl->accessibleName(), QStringLiteral("Control modifier, once"));

    shell->written.clear();
    QTest::mouseClick(bar.findChild<KeyCap*>(QStringLiteral("keyCtrl_c")), Qt::LeftButton);
    EXPECT_EQ(shell->written, std::string("\x03"));
    // Still armed: the Ctrl+C key did not need the modifier, so it must not use it up.
    EXPECT_EQ(session.ctrlState(), ModifierState::once);

    // "-" has no control character: it goes unchanged, and Ctrl is used up.
    shell->written.clear();
    QTest::mouseClick(bar.findChild<KeyCap*>(QStringLiteral("keySymbol2")), Qt::LeftButton);
    EXPECT_EQ(shell->written, std::string("-"));
    EXPECT_EQ(session.ctrlState(), ModifierState::off);

    // Three taps: once, locked (with the lock shown), off.
    QTest::mouseClick(ctrl, Qt::LeftButton);
    QTest::mouseClick(ctrl, Qt::LeftButton);
    settle();
    // A second tap before any symbol is typed locks the modifier instead of switching it off; the
    // third tap releases it and removes the icon.
    EXPECT_EQ(session.ctrlState(), ModifierState::locked);
    EXPECT_FALSE(ctrl->icon().isNull());
    QTest::mouseClick(ctrl, Qt::LeftButton);
    settle();
    EXPECT_EQ(session.ctrlState(), ModifierState::off);
    EXPECT_TRUE(ctrl->icon().isNull());
}

// Sends real key events to the view and looks at the bytes that come out. Keys the pane does not
// claim arrive as control characters, and a key it claims must leave the shell's input empty.
TEST_F(TerminalScreenTest, PhysicalKeysReachTheShellUnlessThePaneTakesThem) {
    TerminalSession& session = connectedSession();
    TerminalPane pane(*state, session);
    pane.resize(900, 500);
    pane.show();
    settle();
    TerminalView* view = pane.view();

    shell->written.clear();
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(shell->written, std::string("\x03"));

    // Without suggestions Ctrl+Space is not taken: the shell gets NUL.
    shell->written.clear();
    QTest::keyClick(view, Qt::Key_Space, Qt::ControlModifier);
    // Built from a count and a character, because a string made from the literal "\0" would end at
    // once and be empty.
    EXPECT_EQ(shell->written, std::string(1, '\0'));

    shell->written.clear();
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_EQ(shell->written, std::string("\t"));

    // Ctrl+= is the pane's: nothing reaches the shell and the text grows.
    shell->written.clear();
    // The size is compared with its earlier value, so the check does not depend on the default
    // size.
    const double before = state->terminalFontSize;
    QTest::keyClick(view, Qt::Key_Equal, Qt::ControlModifier);
    EXPECT_TRUE(shell->written.empty());
    EXPECT_EQ(state->terminalFontSize, before + 1);
}

TEST_F(TerminalScreenTest, KeyBarTapsLeaveTheKeyboardInTheTerminal) {
    TerminalSession& session = connectedSession();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* pane = new TerminalPane(*state, session, &window);
    layout->addWidget(pane);
    // A width of 600 is below the limit of 700 at which the key bar disappears, so the caps looked
    // up below are on show without setting the preference.
    window.resize(600, 600);
    window.show();
    window.activateWindow();
    // Focus can be checked only in an active window, so the test stops here if the platform does
    // not grant it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    settle();
    TerminalView* view = pane->view();
    view->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), view);

    // A tap on a key of either row, as a pointer makes it (a spontaneous press hands the focus on).
    for (const char* name : {"keyEsc", "keyCtrl_c", "keyDown"}) {
        SCOPED_TRACE(name);
        auto* cap = pane->findChild<KeyCap*>(QString::fromLatin1(name));
        ASSERT_NE(cap, nullptr);
        ASSERT_TRUE(cap->isVisible());
        QTest::mouseClick(cap, Qt::LeftButton);
        settle();
        EXPECT_EQ(QApplication::focusWidget(), view);
        // Cleared after the tap, because the tapped key has sent bytes of its own; what remains
        // must be just the typed letters.
        shell->written.clear();
        // Typed into whichever widget holds the focus, as a person's keyboard would do, so the
        // bytes show that typing still ends up in the shell.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("ls"));
        EXPECT_EQ(shell->written, std::string("ls"));
    }
}

TEST_F(TerminalScreenTest, TextSizeStopsAtItsLimits) {
    TerminalSession& session = connectedSession();
    TerminalPane pane(*state, session);
    struct Case {
        double from;
        TerminalAction action;
        double to;
    };
    // Larger stops at 28 and smaller at 9, each leaving the size as it was; reset goes to 14 from
    // anywhere, and one step is 1, so 14 becomes 15.
    const Case cases[] = {{28, TerminalAction::fontLarger, 28},
                          {9, TerminalAction::fontSmaller, 9},
                          {20, TerminalAction::fontReset, 14},
                          {14, TerminalAction::fontLarger, 15}};
    for (const Case& c : cases) {
        // Each case sets its own starting size, so none depends on where the one before it ended.
        state->setTerminalFontSize(c.from);
        pane.runAction(c.action);
        EXPECT_EQ(state->terminalFontSize, c.to) << c.from;
    }
}

TEST_F(TerminalScreenTest, KeyBarShowsOnNarrowWindowsOrWhenAskedFor) {
    TerminalSession& session = connectedSession();
    struct Case {
        int width;
        bool preference;
        bool keyBar;
        bool hint;
    };
    // The limit lies between 699 and 700. Below it the key bar shows without being asked for and
    // the suggestion bar is not wide; from 700 on the hint is there and the preference alone
    // decides about the key bar.
    const Case cases[] = {{699, false, true, false}, {700, false, false, true}, {700, true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        state->setKeyBarOnDesktop(c.preference);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* pane = new TerminalPane(*state, session, &window);
        layout->addWidget(pane);
        window.resize(c.width, 600);
        window.show();
        settle();
        // isHidden tells whether the bar itself was hidden, regardless of the state of its
        // parents.
        EXPECT_EQ(!pane->findChild<TerminalKeyBar*>()->isHidden(), c.keyBar);
        EXPECT_EQ(pane->findChild<SuggestionBar*>()->wide(), c.hint);
    }
}

TEST_F(TerminalScreenTest, EveryControlIsNamedAndReadsByItsRole) {
    // As the program runs: plain scroll areas take no focus.
    installKeyboardConventions(*qApp);
    connectedSession();
    // One width on each side of 700, so the controls are checked both with and without the key
    // bar.
    for (const int width : {900, 600}) {
        SCOPED_TRACE(width);
        TerminalScreen screen(*state);
        screen.resize(width, 600);
        screen.show();
        settle();
        const test::AccessibleTreeFaults faults = test::accessibleTreeFaults(&screen);
        EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();
    }
}

// The menu is filled anew each time it is about to open, so its entries have to match the session
// at that moment: connected without a selection, then closed with one.
TEST_F(TerminalScreenTest, SessionMenuFollowsTheSession) {
    TerminalSession& session = connectedSession();
    TerminalScreen screen(*state);
    screen.resize(900, 600);
    screen.show();
    settle();
    const auto entries = [&] {
        // Emitting the signal makes the menu fill itself as if it were opening, without a popup
        // that would take over the input.
        Q_EMIT screen.sessionMenu()->aboutToShow();
        std::map<QString, bool> shown;
        for (QAction* action : screen.sessionMenu()->actions())
            if (!action->isSeparator())
                shown[action->text()] = action->isEnabled();
        return shown;
    };
    std::map<QString, bool> connected = entries();
    EXPECT_TRUE(connected.contains(QStringLiteral("Disconnect")));
    // The entry stays in the menu without a selection but is disabled.
    EXPECT_FALSE(connected.at(QStringLiteral("Copy selection")));
    EXPECT_TRUE(connected.contains(QStringLiteral("Show extra keys")));

    // Selected before disconnecting, to show that text in a closed session can still be copied.
    session.viewController().select(TerminalSelection{{0, 0}, {0, 3}});
    session.disconnect();
    settle();
    std::map<QString, bool> closed = entries();
    EXPECT_FALSE(closed.contains(QStringLiteral("Disconnect")));
    EXPECT_TRUE(closed.at(QStringLiteral("Copy selection")));
    // Closed: only the Reconnect button over the terminal, no dimming.
    TerminalOverlay* overlay = screen.currentPane()->overlay();
    EXPECT_FALSE(overlay->dims());
    EXPECT_NE(overlay->findChild<QPushButton*>(QStringLiteral("terminalReconnect")), nullptr);

    // Closing the only tab empties the screen.
    state->part<ServerConnections>().closeSession(&session);
    settle();
    // With the last session gone there is no pane to show. The session reference from the top must
    // not be used after the close either, since the state may have dropped its share.
    EXPECT_EQ(screen.currentPane(), nullptr);
}

// The strip's "+" and "⋮" stay drawn against the strip in every state a use leaves them in, in both themes: the
// light theme's hover fill once hid their light glyphs.
TEST_F(TerminalScreenTest, TheStripsButtonsStayVisibleAfterUseInBothThemes) {
    connectedSession();
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        // The theme applies to the whole application, not to this screen alone, so the test puts
        // the light one back at its end for those that run after it.
        applyTheme(*qApp, buildTheme(brightness));
        TerminalScreen screen(*state);
        screen.resize(900, 600);
        screen.show();
        settle();
        for (const char* name : {"terminalNewSession", "terminalSessionMenu"}) {
            auto* button = screen.findChild<QToolButton*>(QString::fromLatin1(name));
            ASSERT_NE(button, nullptr) << name;
            for (const bool hovered : {false, true}) {
                SCOPED_TRACE(std::string(name) + (hovered ? " hovered" : ""));
                // There is no real pointer in the test. Setting the attribute by hand makes the
                // button paint itself as hovered, and it is cleared after the checks so that no
                // false hover stays behind.
                button->setAttribute(Qt::WA_UnderMouse, hovered);
                const QImage image = button->grab().toImage();
                // The fill beside the glyph, and the most the glyph stands out from it.
                const QColor fill = image.pixelColor(image.width() / 2, 3);
                int contrast = 0;
                // Looks through the middle half of the picture in both directions and keeps the
                // largest difference in lightness from the fill. In a 40 by 40 picture that is
                // pixels 10 to 29, compared with the one at (20, 3).
                for (int y = image.height() / 4; y < image.height() * 3 / 4; ++y)
                    for (int x = image.width() / 4; x < image.width() * 3 / 4; ++x)
                        contrast = std::max(contrast, std::abs(image.pixelColor(x, y).lightness() - fill.lightness()));
                // Lightness runs from 0 to 255, and the fill must be dark in both themes. With a
                // fill below 80, a difference above 100 can come only from a lighter pixel, so a
                // dark glyph on the dark strip fails.
                EXPECT_LT(fill.lightness(), 80);
                EXPECT_GT(contrast, 100);
            }
            button->setAttribute(Qt::WA_UnderMouse, false);
        }
    }
    applyTheme(*qApp, buildTheme(Brightness::light));
}

// Shown over the page it was opened from, the screen gives the keyboard to the terminal, not to its Back button.
TEST_F(TerminalScreenTest, OpenedOverAPageItHandsTheKeyboardToTheTerminal) {
    connectedSession();
    // openTerminalScreen is given a button and no state or stack, so the button is placed the way
    // a page has it: in a page stack, inside the scope that holds the state.
    AppScope window(*state);
    auto* stack = new PageStack(&window);
    auto* button = new QPushButton(QStringLiteral("Open sessions"), stack);
    stack->setMainPage(button);
    (new QVBoxLayout(&window))->addWidget(stack);
    window.resize(900, 600);
    window.show();
    QApplication::setActiveWindow(&window);
    // The focus starts on the button, so finding it in the terminal afterwards shows that opening
    // the screen moved it.
    button->setFocus();
    settle();
    // As the button of a page does: the screen opens over the page that holds it.
    openTerminalScreen(button, std::nullopt);
    settle();
    // The cast gives null if some other page is on top, which the next line catches.
    auto* screen = qobject_cast<TerminalScreen*>(stack->currentPage());
    ASSERT_NE(screen, nullptr);
    ASSERT_NE(screen->currentPane(), nullptr);
    EXPECT_EQ(QApplication::focusWidget(), screen->currentPane()->view());
}

TEST_F(TerminalScreenTest, ChangedHostKeyWarnsAndCancellingFails) {
    // The pin and the presented key share the type but differ in the fingerprint, which makes this
    // a changed key and not a first meeting. The session comes back with its question still open.
    TerminalSession& session = connectedSession(QStringLiteral("ssh-ed25519 SHA256:old"),
                                                std::pair{QStringLiteral("ssh-ed25519"), QStringLiteral("SHA256:new")});
    TerminalScreen screen(*state);
    screen.resize(900, 600);
    screen.show();
    settle();
    TerminalOverlay* overlay = screen.currentPane()->overlay();
    ASSERT_TRUE(session.hostKeyPrompt().has_value());
    EXPECT_TRUE(overlay->dims());
    EXPECT_EQ(overlay->findChild<QLabel*>(QStringLiteral("hostKeyHeading"))->text(),
              QStringLiteral("Host key has changed"));
    EXPECT_EQ(overlay->findChild<QLabel*>(QStringLiteral("hostKeyPrevious"))->text(),
              QStringLiteral("ssh-ed25519 SHA256:old"));
    auto* trust = overlay->findChild<QPushButton*>(QStringLiteral("hostKeyTrust"));
    EXPECT_EQ(trust->text(), QStringLiteral("Trust new key"));
    // The accessible name holds the fingerprint spelled out, so that a screen reader gives it
    // character by character and it can be compared by ear.
    EXPECT_EQ(overlay->findChild<QLabel*>(QStringLiteral("hostKeyFingerprint"))->accessibleName(),
              QStringLiteral("ssh-ed25519 fingerprint ") + spellOut(QStringLiteral("SHA256:new")));

    // Cancelling answers the waiting verifier with no; the shell's connect then throws and the
    // session fails. settle gives that chain time to run before the status is read.
    overlay->findChild<QPushButton*>(QStringLiteral("hostKeyCancel"))->click();
    settle();
    ASSERT_EQ(session.status(), SessionStatus::failed);
    EXPECT_TRUE(overlay->dims());
    EXPECT_EQ(overlay->findChild<QLabel*>(QStringLiteral("terminalFailedHeading"))->text(),
              QStringLiteral("Could not connect"));
    // No key item, so nothing to ask access for: only Try again.
    EXPECT_EQ(overlay->findChild<QPushButton*>(QStringLiteral("terminalAskAccess")), nullptr);
    EXPECT_NE(overlay->findChild<QPushButton*>(QStringLiteral("terminalTryAgain")), nullptr);
    ASSERT_FALSE(announcer.messages().isEmpty());
    // The failure must be the most recent announcement, and it begins with the same words as the
    // heading on show.
    EXPECT_TRUE(announcer.messages().back().startsWith(QStringLiteral("Could not connect. ")));
}

TEST_F(TerminalScreenTest, ReadingAidAnnouncesTheLastTenLines) {
    TerminalEmulator emulator(40, 40, &clock);
    std::string text;
    for (int i = 1; i <= 30; ++i)
        text += "line " + std::to_string(i) + "   \r\n\r\n";
    emulator.write(text);
    const QStringList lines = lastTerminalLines(emulator);
    QStringList expected;
    for (int i = 21; i <= 30; ++i)
        expected << QStringLiteral("line %1").arg(i);
    EXPECT_EQ(lines, expected);

    TerminalSession& session = connectedSession();
    TerminalView view(session);
    view.show();
    // This session has received no output, so the reader has to say that the terminal is empty
    // instead of staying silent.
    readLastTerminalLines(&view);
    ASSERT_FALSE(announcer.messages().isEmpty());
    EXPECT_EQ(announcer.messages().back(), QStringLiteral("The terminal is empty."));
    attachTerminalSemantics(&view, QStringLiteral("web-01"));
    EXPECT_EQ(view.accessibleName(), QStringLiteral("Terminal, web-01"));
}

TEST_F(TerminalScreenTest, OutputIsOfferedAsReadOnlyTextToReview) {
    // Scroll-back and screen lines, trailing space dropped, blank rows below the cursor left out.
    TerminalEmulator emulator(20, 6, &clock);
    // Eight lines on a screen of six rows: the first two have moved into the scroll-back, and the
    // text still has to begin with them.
    emulator.write(std::string_view("one   \r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven\r\n$ ls"));
    const TerminalOutputText output = terminalOutput(emulator);
    EXPECT_EQ(output.text, QStringLiteral("one\ntwo\nthree\nfour\nfive\nsix\nseven\n$ ls"));
    // The cursor stands right after "ls", the last character of the text, so its offset equals the
    // length.
    EXPECT_EQ(output.cursorOffset, output.text.size());

    TerminalEmulator blank(20, 6, &clock);
    // Writes "ab", jumps to row 3 for "later", then returns to row 1, column 2. The blank row
    // between stays as an empty line because text follows it, and column 2 counted from one
    // becomes offset 1.
    blank.write(std::string_view("ab\x1b[3;1Hlater\x1b[1;2H"));
    const TerminalOutputText early = terminalOutput(blank);
    EXPECT_EQ(early.text, QStringLiteral("ab\n\nlater"));
    EXPECT_EQ(early.cursorOffset, 1);

    TerminalSession& session = connectedSession();
    TerminalView view(session);
    attachTerminalSemantics(&view, QStringLiteral("web-01"));
    view.show();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(accessible, nullptr);
    QAccessibleTextInterface* text = accessible->textInterface();
    ASSERT_NE(text, nullptr);
    const QString expected = terminalOutput(session.emulator()).text;
    EXPECT_EQ(text->characterCount(), expected.size());
    // An end of -1 asks for everything up to the end of the text.
    EXPECT_EQ(text->text(0, -1), expected);
    EXPECT_TRUE(accessible->state().readOnly);
    EXPECT_TRUE(accessible->state().multiLine);
}

// The terminal keeps Tab for the shell; F6 and Shift+F6 take the keyboard to the controls after and before it.
TEST_F(TerminalScreenTest, F6LeavesTheTerminalBothWays) {
    TerminalSession& session = connectedSession();
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QPushButton(QStringLiteral("Before"), &window);
    auto* pane = new TerminalPane(*state, session, &window);
    auto* after = new QPushButton(QStringLiteral("After"), &window);
    layout->addWidget(before);
    layout->addWidget(pane);
    layout->addWidget(after);
    window.resize(900, 600);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    settle();
    TerminalView* view = pane->view();
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        QWidget* lands;
    };
    // Tab and Shift+Tab leave the focus where it is and send bytes to the shell; F6 and Shift+F6
    // move to the button after or before the pane and send nothing.
    for (const Case& c : {Case{Qt::Key_Tab, Qt::NoModifier, view}, Case{Qt::Key_Tab, Qt::ShiftModifier, view},
                          Case{Qt::Key_F6, Qt::NoModifier, after}, Case{Qt::Key_F6, Qt::ShiftModifier, before}}) {
        SCOPED_TRACE(QKeySequence(c.key | c.modifiers).toString().toStdString());
        // Given back for each case, since the F6 case before has moved the focus away.
        view->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), view);
        shell->written.clear();
        QTest::keyClick(view, c.key, c.modifiers);
        EXPECT_EQ(QApplication::focusWidget(), c.lands);
        EXPECT_EQ(shell->written.empty(), c.key == Qt::Key_F6) << "only F6 stays out of the shell";
    }
    // Said where a screen reader user learns of the terminal.
    EXPECT_TRUE(view->accessibleDescription().contains(QStringLiteral("F6 moves the focus out of the terminal")));
}

// New output reaches accessibility clients as text inserted into the terminal, at the place the terminal's text
// has it, once the output pauses: one offer for a burst, at most one a second while it keeps coming, with only the
// last lines of a long run, and nothing of a full-screen program.
TEST_F(TerminalScreenTest, NewOutputIsOfferedAsInsertedTextWithoutFlooding) {
    TerminalSession& session = connectedSession();
    TerminalView view(session);
    attachTerminalSemantics(&view, QStringLiteral("web-01"));
    view.resize(800, 400);
    view.show();
    test::AccessibilityRecorder recorder;
    TerminalEmulator& emulator = session.emulator();
    emulator.write(std::string_view("$ "));
    // Two rounds make 320 ms, enough for the output to count as paused. The prompt is thereby
    // offered now, and clearing the recorder keeps it out of the counts below.
    settle();
    settle();
    recorder.events.clear();
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(&view)->textInterface();
    ASSERT_NE(text, nullptr);
    // Collects the insertions reported for this view since the recorder was last cleared, leaving
    // out other kinds of event.
    const auto inserted = [&] {
        std::vector<test::AccessibilityRecorder::Event> events;
        for (const auto& event : recorder.of(QAccessible::TextInserted, &view))
            events.push_back(event);
        return events;
    };

    // Typing echoed back is told character by character, as a terminal drawing each one tells it: a screen reader
    // then does not read the typed word out again.
    view.setFocus();
    QTest::keyClicks(&view, QStringLiteral("pwd"));
    settle();
    settle();
    QStringList typed;
    for (const auto& event : inserted())
        typed << event.texts.first();
    // The text so far was "$", its trailing space left out. Typing "p" makes it "$ p", so the
    // space is reported as new, followed by the three letters one at a time.
    EXPECT_EQ(typed, (QStringList{QStringLiteral(" "), QStringLiteral("p"), QStringLiteral("w"), QStringLiteral("d")}))
        << "the space after the prompt is new to the text, which leaves trailing space out";
    emulator.write(std::string_view("\r\n/home/deploy\r\n$ "));
    settle();
    settle();
    // The recorder was not cleared after the typing, so the command's output must have added
    // exactly one event to those four.
    ASSERT_EQ(inserted().size(), typed.size() + 1);
    EXPECT_EQ(inserted().back().texts.first(), QStringLiteral("\n/home/deploy\n$"));
    recorder.events.clear();

    // A command's output in three chunks: one offer, once it has paused.
    emulator.write(std::string_view("ls\r\n"));
    clock.advance(std::chrono::milliseconds(40));
    processEvents();
    emulator.write(std::string_view("notes.txt  "));
    clock.advance(std::chrono::milliseconds(40));
    processEvents();
    emulator.write(std::string_view("keys\r\n$ "));
    // 100 ms after the last chunk is still too soon; by 300 ms the three chunks must have come out
    // as one insertion.
    clock.advance(std::chrono::milliseconds(100));
    processEvents();
    EXPECT_TRUE(inserted().empty()) << "not before the pause";
    clock.advance(std::chrono::milliseconds(200));
    processEvents();
    ASSERT_EQ(inserted().size(), 1u);
    // inserted returns a new list on each call, so the event is copied out of it for the checks
    // that follow.
    const auto offer = inserted().front();
    // The prompt's trailing space was never part of the text; output is told whole.
    EXPECT_EQ(offer.texts.first(), QStringLiteral(" ls\nnotes.txt  keys\n$"));
    // Reading the terminal's text at the reported place must return the reported words; with a
    // wrong position a screen reader would look in the wrong spot.
    EXPECT_EQ(text->text(offer.position, offer.position + int(offer.texts.first().size())), offer.texts.first());
    ASSERT_FALSE(recorder.of(QAccessible::TextCaretMoved, &view).empty());
    // The last caret event has to agree with the position the text interface gives now.
    EXPECT_EQ(recorder.of(QAccessible::TextCaretMoved, &view).back().position, text->cursorPosition());

    // Output that never pauses, 50 lines a second: an offer a second, each of at most the last 40 lines.
    recorder.events.clear();
    // 100 rounds of 40 ms make 4 seconds, with two numbered lines each, from 0 to 199. One offer a
    // second gives about four, and the range of 3 to 5 leaves room for where the first second
    // begins.
    for (int i = 0; i < 100; ++i) {
        emulator.write("line " + std::to_string(2 * i) + "\r\nline " + std::to_string(2 * i + 1) + "\r\n");
        clock.advance(std::chrono::milliseconds(40));
        processEvents();
    }
    EXPECT_GE(inserted().size(), 3u);
    EXPECT_LE(inserted().size(), 5u);
    for (const auto& event : inserted())
        EXPECT_LE(event.texts.first().count(QLatin1Char('\n')), kTerminalOfferedLines);
    // Now the output has paused, so what was still held back must come out. The last line has to
    // be in it: limiting the offers may drop older lines of a long run but not its end.
    clock.advance(std::chrono::seconds(1));
    processEvents();
    EXPECT_TRUE(inserted().back().texts.first().contains(QStringLiteral("line 199")));

    // A full-screen program draws on the alternate screen: nothing is offered until it ends.
    recorder.events.clear();
    // Switches to the alternate screen, clears it and draws from the top left corner, as a
    // full-screen program does. The waits of two seconds are longer than both the pause and the
    // one-second limit, so silence here is not mere delay.
    emulator.write(std::string_view("\x1b[?1049h\x1b[2J\x1b[Htop - 10:00 up 3 days\r\nTasks: 120"));
    clock.advance(std::chrono::seconds(2));
    processEvents();
    emulator.write(std::string_view("\x1b[HTop - 10:01"));
    clock.advance(std::chrono::seconds(2));
    processEvents();
    EXPECT_TRUE(inserted().empty());
    // Switches back to the main screen, after which the prompt is ordinary output again. Nothing
    // that was drawn on the alternate screen may turn up in what is offered from now on.
    emulator.write(std::string_view("\x1b[?1049l$ "));
    clock.advance(std::chrono::seconds(2));
    processEvents();
    for (const auto& event : inserted())
        EXPECT_FALSE(event.texts.first().contains(QStringLiteral("Tasks")));
}

} // namespace
} // namespace zelvon
