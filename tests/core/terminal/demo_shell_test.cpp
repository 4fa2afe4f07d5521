// The demo shell answers its commands on the device, with time driven by a manual clock.
#include <gtest/gtest.h>

#include <QDateTime>

#include "base/clock.h"
#include "core/terminal/demo_shell.h"
#include "core/terminal/terminal_emulator.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using namespace std::chrono_literals;

// Drives the demo shell as a user would, writing keystrokes and comparing the exact bytes it
// prints, escape sequences included. The fixture connects the shell, collects its output signal in
// one string and counts its done signals. Typed keys answer at once, while the connection delay
// and the running commands move only when a test advances the clock. Each test starts at a fresh
// prompt with the output cleared, and type() returns only what its own keys caused.
const QString kPrompt = QStringLiteral("\033[32mdev@web\033[0m:\033[34m~\033[0m$ ");

class DemoShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        Server server{.id = QStringLiteral("s1"),
                      .name = QStringLiteral("web"),
                      .host = QStringLiteral("web.example"),
                      .username = QStringLiteral("dev")};
        shell = makeTransport<DemoShellTransport>(server, &clock);
        // The slot has no context object, so it runs directly inside the emitting call; that is
        // why type() can return the output as soon as write() is done.
        QObject::connect(shell.get(), &TerminalTransport::output,
                         [this](const QByteArray& chunk) { output += QString::fromUtf8(chunk); });
        QObject::connect(shell.get(), &TerminalTransport::done, [this] { ++dones; });
        auto connecting = test::startTask(shell->connect(80, 24));
        // The connection takes 500 ms: at 499 ms nothing may have been printed, and one more
        // millisecond completes it.
        clock.advance(499ms);
        EXPECT_FALSE(connecting->done);
        EXPECT_TRUE(output.isEmpty());
        clock.advance(1ms);
        EXPECT_TRUE(connecting->done);
        EXPECT_TRUE(output.startsWith(QStringLiteral("\033[33mZelvon demo shell\033[0m \u2014 nothing here")));
        EXPECT_TRUE(output.endsWith(QStringLiteral("\r\n\r\n") + kPrompt));
        // Drops the greeting and first prompt, so tests see only what they cause.
        output.clear();
    }
    // What typing the text prints.
    QString type(const char* text) {
        // Also discards what clock steps printed earlier. Afterwards the text stays in output, and
        // later clock steps append to it.
        output.clear();
        shell->write(text);
        return output;
    }

    // Declared before the shell, which holds its address, so the clock is destroyed after it.
    ManualClock clock;
    std::shared_ptr<DemoShellTransport> shell;
    QString output;
    int dones = 0;
};

TEST_F(DemoShellTest, CommandsAnswerWithCannedOutput) {
    const QString crlf = QStringLiteral("\r\n");
    struct Case {
        const char* command;
        QString printed;
    };
    const std::vector<Case> cases = {
        {"pwd", QStringLiteral("/home/dev")},
        {"whoami", QStringLiteral("dev")},
        {"hostname", QStringLiteral("web.example")},
        {"uname", QStringLiteral("Linux web 6.8.0-demo x86_64 GNU/Linux")},
        {"uptime", QStringLiteral(" up 42 days,  3:14,  1 user,  load average: 0.08, 0.12, 0.10")},
        {"echo   hello    world", QStringLiteral("hello world")},
        {"ls", QStringLiteral("\033[1;34mapp/\033[0m  deploy.sh  notes.txt  \033[1;34mreleases/\033[0m")},
        {"cat notes.txt", QStringLiteral("Rotate the deploy key every quarter.")},
        {"cat deploy.sh", QStringLiteral("#!/bin/sh\r\nset -e\r\necho \"Deploying...\"")},
        {"cat", QStringLiteral("cat: missing file operand")},
        {"cat a b", QStringLiteral("cat: a b: No such file or directory")},
        {"foo", QStringLiteral("sh: foo: command not found")},
    };
    for (const Case& c : cases) {
        // The echo of the typed text and the result of Enter are taken separately, so an error in
        // one isn't hidden by the other.
        const QString printed = type(c.command);
        output.clear();
        const QString ran = type("\r");
        EXPECT_EQ(printed, QString::fromUtf8(c.command)) << c.command;
        EXPECT_EQ(ran, crlf + c.printed + crlf + kPrompt) << c.command;
    }
    type("echo");
    EXPECT_EQ(type("\r"), crlf + kPrompt) << "echo alone prints no empty line";
    type("clear");
    // The screen is cleared and the cursor sent home before the prompt, with no line break between
    // them.
    EXPECT_EQ(type("\r"), crlf + QStringLiteral("\033[2J\033[H") + kPrompt);
    type("help");
    EXPECT_TRUE(type("\r").contains(QStringLiteral(
        "Commands: cat, clear, date, echo, exit, help, history, hostname, ls, ping, pwd, tail, uname, uptime, "
        "whoami\r\nKeys: Tab completes")));
    type("history");
    // The twelve table commands, unknown "foo" included, then echo, clear, help and history itself
    // make sixteen entries.
    EXPECT_TRUE(type("\r").contains(QStringLiteral("  16  history\r\n")));
}

TEST_F(DemoShellTest, DatePrintsLocalTimeWithMicroseconds) {
    clock.set(TimePoint(std::chrono::microseconds(1'700'000'000'123'456)));
    type("date");
    const QString printed = type("\r");
    // QDateTime holds milliseconds only, so the expected text is built from .123 and the remaining
    // 456 microseconds are appended. Converting to local time here keeps the test independent of
    // the machine's time zone.
    const QString expected = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123)
                                 .toLocalTime()
                                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
                             QStringLiteral("456");
    EXPECT_EQ(printed, QStringLiteral("\r\n") + expected + QStringLiteral("\r\n") + kPrompt);
    clock.set(TimePoint(std::chrono::microseconds(1'700'000'000'123'000)));
    type("date");
    // With no microseconds left over, the fraction is .123 instead of .123456, three characters
    // shorter.
    EXPECT_EQ(type("\r").size(), printed.size() - 3);
}

TEST_F(DemoShellTest, LineEditingCompletionAndHistory) {
    // The result holds the echoed "he" and the completed "lp ". A single match ends with a space.
    EXPECT_EQ(type("he\t"), QStringLiteral("help "));
    EXPECT_EQ(shell->line(), QStringLiteral("help "));
    type("\x15");
    // Three commands begin with "h", so they are listed and the prompt is drawn again with the
    // unfinished line.
    EXPECT_EQ(type("h\t"), QStringLiteral("h\r\nhelp  history  hostname\r\n") + kPrompt + QStringLiteral("h"));
    type("\x15");
    type("cat re");
    // A directory is completed with a slash and no space, so the path can go on.
    EXPECT_EQ(type("\t"), QStringLiteral("leases/"));
    EXPECT_EQ(shell->line(), QStringLiteral("cat releases/"));
    // Removing a word redraws the whole line, whereas DEL below just rubs out one column.
    EXPECT_EQ(type("\x17"), QStringLiteral("\r\033[K") + kPrompt + QStringLiteral("cat "));
    EXPECT_EQ(type("\x7f"), QStringLiteral("\b \b"));
    type("\x03");
    EXPECT_EQ(shell->line(), QString());

    EXPECT_EQ(type("\033[A"), QString()) << "up with an empty history does nothing";
    type("pwd\r");
    type("ls\r");
    EXPECT_EQ(type("\033[A"), QStringLiteral("\r\033[K") + kPrompt + QStringLiteral("ls"));
    // The form arrow keys take in application cursor mode; it must act like the one above. The
    // next Up finds no older entry and stays on "pwd".
    type("\033OA");
    EXPECT_EQ(shell->line(), QStringLiteral("pwd"));
    type("\033[A");
    EXPECT_EQ(shell->line(), QStringLiteral("pwd"));
    // The first Down goes from "pwd" to "ls", the second past the newest entry to the empty line.
    type("\033[B");
    type("\033[B");
    EXPECT_EQ(shell->line(), QString()) << "up then down returns to an empty line";
    EXPECT_EQ(shell->history(), (std::vector<QString>{QStringLiteral("pwd"), QStringLiteral("ls")}));
}

TEST_F(DemoShellTest, PingRunsUntilCtrlCAndPausesOnCtrlS) {
    type("ping db");
    EXPECT_EQ(type("\r"), QStringLiteral("\r\nPING db: 56 data bytes\r\n"));
    output.clear();
    clock.advance(700ms);
    EXPECT_EQ(output, QStringLiteral("64 bytes from db: icmp_seq=1 ttl=57 time=18.0 ms\r\n"));
    output.clear();
    clock.advance(700ms);
    EXPECT_EQ(output, QStringLiteral("64 bytes from db: icmp_seq=2 ttl=57 time=16.0 ms\r\n"));

    EXPECT_EQ(type("x\033[A\r"), QString()) << "other keys are ignored while a command runs";
    type("\x13");
    // Two periods of 700 ms pass while paused. The command keeps running, so replies 3 and 4 are
    // held and arrive together on Ctrl+Q.
    clock.advance(1400ms);
    EXPECT_TRUE(output.isEmpty()) << "paused output is held back";
    const QString resumed = type("\x11");
    EXPECT_EQ(resumed, QStringLiteral("64 bytes from db: icmp_seq=3 ttl=57 time=14.0 ms\r\n"
                                      "64 bytes from db: icmp_seq=4 ttl=57 time=12.0 ms\r\n"));
    EXPECT_EQ(type("\x03"), QStringLiteral("^C\r\n--- db ping statistics ---\r\n") + kPrompt);
    EXPECT_FALSE(shell->isCommandRunning());
    // Time for seven more replies; any of them would follow the prompt and break the check on the
    // ending.
    clock.advance(5s);
    EXPECT_TRUE(output.endsWith(kPrompt)) << "the timer stopped";
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(DemoShellTest, TailCyclesColouredLinesAndStopsWithoutStatistics) {
    type("tail -f x");
    type("\r");
    output.clear();
    // Five lines at 600 ms each.
    clock.advance(3000ms);
    const QStringList lines = output.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QStringLiteral("\033[32mINFO\033[0m  GET /health 200 3ms"));
    EXPECT_EQ(lines[2], QStringLiteral("\033[33mWARN\033[0m  slow query (812ms) users.index"));
    EXPECT_EQ(lines[4], QStringLiteral("\033[31mERROR\033[0m upstream timed out, retrying"));
    output.clear();
    // The sixth line is the first one again, so the cycle is five long.
    clock.advance(600ms);
    EXPECT_EQ(output, QStringLiteral("\033[32mINFO\033[0m  GET /health 200 3ms\r\n"));
    EXPECT_EQ(type("\x03"), QStringLiteral("^C\r\n") + kPrompt);
}

TEST_F(DemoShellTest, ExitAndCtrlDEndTheShell) {
    type("ab\x04");
    EXPECT_EQ(dones, 0) << "Ctrl+D on a non-empty line does nothing";
    // Empties the line, because Ctrl+D ends the shell only when nothing is typed.
    type("\x15");
    EXPECT_EQ(type("\x04"), QStringLiteral("logout\r\n"));
    EXPECT_EQ(dones, 1);
    EXPECT_TRUE(shell->isDone());
    // Closing a shell that has already ended must not signal done a second time.
    shell->close();
    EXPECT_EQ(dones, 1);
    EXPECT_EQ(type("ls\r"), QString());
}

TEST_F(DemoShellTest, FeedsATerminalModel) {
    TerminalEmulator terminal(80, 24, &clock);
    QObject::connect(shell.get(), &TerminalTransport::output, [&](const QByteArray& chunk) {
        terminal.write(std::string_view(chunk.constData(), chunk.size()));
    });
    shell->write("whoami\r");
    // The emulator was attached after the greeting and first prompt, so the echo starts on its top
    // row with no prompt before it.
    EXPECT_EQ(terminal.lineText(0), QStringLiteral("whoami"));
    EXPECT_EQ(terminal.lineText(1), QStringLiteral("dev"));
    // The colour sequences are consumed by the emulator, and the prompt's trailing space isn't
    // part of the line text.
    EXPECT_EQ(terminal.cursorLineText(), QStringLiteral("dev@web:~$"));
}

} // namespace
} // namespace zelvon
