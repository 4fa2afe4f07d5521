// Terminal sessions over SSH and the demo shell, against a real OpenSSH server on 127.0.0.1.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/ssh/ssh_server_fixture.h"
#include "features/terminal/terminal_session.h"

namespace zelvon {
namespace {

using test::keyItem;
using test::processEventsUntil;
using test::runTask;
using test::SshdFixture;
using test::SshServerTest;
using test::startTask;
using test::TestHost;

// Runs terminal sessions from connecting to closing against a real sshd, and once against the
// built-in demo shell. A TestHost stands in for the application: it supplies key items and host
// key pins and collects the command history. Tests type into the session's emulator and wait,
// while events are processed, until the expected text or status appears, since the remote side
// answers in its own time. Where connecting has to pause for an answer or for the clock, the task
// is started with startTask and stepped by the test; elsewhere runTask carries it to its end.
class TerminalOverSshTest : public SshServerTest {
protected:
    // Files the user's key under "key1" before the session is made. The session is given the host
    // by reference, so the tests declare the host first and it is destroyed last.
    std::unique_ptr<TerminalSession> openSession(TestHost& host) {
        host.items[QStringLiteral("key1")] = keyItem(userKey());
        auto session = createTerminalSession(host, server(sshd->currentUser()));
        return session;
    }
    // Searches line by line, so text that wraps onto a second row is not found; searched texts
    // have to be short enough for one row.
    static bool screenContains(TerminalSession& session, const QString& text) {
        const TerminalEmulator& terminal = session.emulator();
        for (int line = 0; line < terminal.lineCount(); ++line)
            if (terminal.lineText(line).contains(text))
                return true;
        return false;
    }
    // Types the line key by key and, as a person would, presses Enter once the shell has echoed it.
    static void typeLine(TerminalSession& session, const QString& line) {
        // Splitting at the empty string yields single characters, and SkipEmptyParts drops the
        // empty pieces at both ends: "ls" becomes "l" and "s".
        for (const QString& key : line.split(QString(), Qt::SkipEmptyParts))
            session.emulator().typeText(key);
        EXPECT_TRUE(processEventsUntil([&] { return session.emulator().cursorLineText().endsWith(line); }));
        session.emulator().pressKey(TerminalKey::enter);
    }
};

TEST_F(TerminalOverSshTest, CommandOutputWindowSizeAndDroppedConnection) {
    TestHost host;
    // The server's key is pinned beforehand, so connecting raises no host key question.
    host.pins[QStringLiteral("srv1")] = sshd->hostKeyPinLine();
    std::unique_ptr<TerminalSession> session = openSession(host);
    EXPECT_EQ(session->server().hostKeyFingerprint, sshd->hostKeyPinLine());
    runTask(session->connect());
    ASSERT_EQ(session->status(), SessionStatus::connected) << session->error().value_or(QString()).toStdString();
    EXPECT_FALSE(session->hostKeyPrompt().has_value());

    // The echoed command holds "$((6*7))" and not 42, so finding "zelvon-42" proves that the
    // remote shell ran the line. It also sets a short, known prompt for the checks that follow.
    typeLine(*session, QStringLiteral("export PS1='$ '; echo zelvon-$((6*7))"));
    ASSERT_TRUE(processEventsUntil([&] { return screenContains(*session, QStringLiteral("zelvon-42")); }));
    // Waits for the new prompt before typing on. The prompt is "$ ", but the emulator's line text
    // leaves the trailing space out.
    ASSERT_TRUE(processEventsUntil([&] { return session->emulator().cursorLineText() == QStringLiteral("$"); }));

    typeLine(*session, QStringLiteral("stty size"));
    ASSERT_TRUE(processEventsUntil([&] { return screenContains(*session, QStringLiteral("24 80")); }));
    // resize takes columns first, while stty prints rows first: 100 by 30 comes back as "30 100".
    session->emulator().resize(100, 30);
    typeLine(*session, QStringLiteral("stty size"));
    ASSERT_TRUE(processEventsUntil([&] { return screenContains(*session, QStringLiteral("30 100")); }));
    // "stty size" was entered twice in a row but stands in the history once.
    EXPECT_EQ(
        host.histories[QStringLiteral("srv1")],
        (std::vector<QString>{QStringLiteral("export PS1='$ '; echo zelvon-$((6*7))"), QStringLiteral("stty size")}));

    sshd->dropConnections();
    ASSERT_TRUE(processEventsUntil([&] { return session->status() == SessionStatus::closed; }));
    EXPECT_TRUE(screenContains(*session, QStringLiteral("[session ended]")));
}

TEST_F(TerminalOverSshTest, TheRemoteShellExitingEndsTheSession) {
    TestHost host;
    host.pins[QStringLiteral("srv1")] = sshd->hostKeyPinLine();
    std::unique_ptr<TerminalSession> session = openSession(host);
    runTask(session->connect());
    ASSERT_EQ(session->status(), SessionStatus::connected);
    typeLine(*session, QStringLiteral("exit"));
    ASSERT_TRUE(processEventsUntil([&] { return session->status() == SessionStatus::closed; }));
    EXPECT_TRUE(screenContains(*session, QStringLiteral("[session ended]")));
    // Connects the same session object again after it has closed, so closing must not leave it
    // unusable.
    runTask(session->connect());
    EXPECT_EQ(session->status(), SessionStatus::connected) << "reconnecting opens a new transport";
    session->disconnect();
    EXPECT_EQ(session->status(), SessionStatus::closed);
}

TEST_F(TerminalOverSshTest, DemoModeNeedsNoServer) {
    // The test moves this clock by hand. It is a local object installed as the global default, so
    // the default is put back before the function ends.
    ManualClock clock;
    Clock::setDefault(&clock);
    TestHost host;
    host.demo = true;
    Server nowhere = server(QStringLiteral("dev"), 1);
    auto session = createTerminalSession(host, nowhere);
    // Started rather than run to its end, because the demo connection waits on a clock that moves
    // only with the advance below.
    auto connecting = startTask(session->connect());
    clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(processEventsUntil([&] { return connecting->done; }));
    EXPECT_EQ(session->status(), SessionStatus::connected);
    typeLine(*session, QStringLiteral("whoami"));
    EXPECT_TRUE(screenContains(*session, QStringLiteral("dev@web:~$ whoami")));
    EXPECT_EQ(session->emulator().cursorLineText(), QStringLiteral("dev@web:~$"));
    EXPECT_TRUE(screenContains(*session, QStringLiteral("Zelvon demo shell")));
    session->dispose();
    Clock::setDefault(nullptr);
}

// Replaces the server's host key, so it runs on a server of its own.
TEST(SshHostKeyChange, AChangedKeyIsShownAndRefusedUnlessTrusted) {
    QString why;
    // start returns null when no sshd can be had here and gives the reason through its argument;
    // the test is then skipped, not failed.
    std::unique_ptr<SshdFixture> sshd = SshdFixture::start(&why);
    if (!sshd)
        GTEST_SKIP() << "no test sshd: " << why.toStdString();
    const QString oldPin = sshd->hostKeyPinLine();
    ASSERT_TRUE(sshd->replaceHostKey());
    const QString newPin = sshd->hostKeyPinLine();
    ASSERT_NE(oldPin, newPin);

    TestHost host;
    // The host still trusts the old key while the server already presents the new one.
    host.pins[QStringLiteral("srv1")] = oldPin;
    host.items[QStringLiteral("key1")] = keyItem(sshd->addUserKey(QStringLiteral("id_user")));
    auto session = createTerminalSession(host, Server{.id = QStringLiteral("srv1"),
                                                      .name = QStringLiteral("web"),
                                                      .host = QStringLiteral("127.0.0.1"),
                                                      .port = sshd->port(),
                                                      .username = sshd->currentUser(),
                                                      .keyItemId = QStringLiteral("key1")});

    auto attempt = startTask(session->connect());
    // The wait also ends when the attempt finishes without asking, so that case fails at the next
    // line straight away.
    ASSERT_TRUE(processEventsUntil([&] { return session->hostKeyPrompt().has_value() || attempt->done; }));
    ASSERT_TRUE(session->hostKeyPrompt().has_value());
    EXPECT_TRUE(session->hostKeyPrompt()->isChangedKey());
    EXPECT_EQ(session->hostKeyPrompt()->previouslyTrusted, oldPin);
    EXPECT_EQ(hostKeyPinLine(session->hostKeyPrompt()->keyType, session->hostKeyPrompt()->fingerprint), newPin);
    session->answerHostKey(false);
    ASSERT_TRUE(processEventsUntil([&] { return attempt->done; }));
    EXPECT_EQ(session->status(), SessionStatus::failed);
    EXPECT_EQ(session->error(), QStringLiteral("Host key was not trusted. Connection cancelled."));
    // Refusing must leave the stored pin untouched; otherwise the next attempt would accept the
    // new key without a question.
    EXPECT_EQ(host.pins[QStringLiteral("srv1")], oldPin);

    auto second = startTask(session->connect());
    ASSERT_TRUE(processEventsUntil([&] { return session->hostKeyPrompt().has_value() || second->done; }));
    // Brings an exception held by the task into the test's output, so that a missing prompt comes
    // with its cause.
    if (second->done && second->error) {
        try {
            std::rethrow_exception(second->error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "connect raised " << e.what();
        }
    }
    ASSERT_TRUE(session->hostKeyPrompt().has_value())
        << session->error().value_or(QString()).toStdString() << " status " << int(session->status());
    session->answerHostKey(true);
    ASSERT_TRUE(processEventsUntil([&] { return second->done; }));
    EXPECT_EQ(session->status(), SessionStatus::connected);
    // Trusting replaces the pin both in the host's store and in the session's own copy of the
    // server.
    EXPECT_EQ(host.pins[QStringLiteral("srv1")], newPin);
    EXPECT_EQ(session->server().hostKeyFingerprint, newPin);
}

} // namespace
} // namespace zelvon
