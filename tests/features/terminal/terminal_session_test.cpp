// The terminal session: connection states and generations, host-key questions, the on-screen modifiers, sending
// through the tracker into the history, and suggestions. The remote side is a scripted transport that echoes
// what it is sent (unless told not to), so the terminal line behaves as a shell's would.
#include <gtest/gtest.h>

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>

#include "features/terminal/terminal_session.h"
#include "platform/clipboard.h"
#include "support/run_task.h"
#include "widgets/secure_clipboard.h"

namespace zelvon {
namespace {

using test::processEventsUntil;
using test::runTask;
using test::startTask;

// These tests drive a real TerminalSession from both ends: SessionRig plays the user and
// ScriptedTransport plays the server. The rig's factory builds a new transport for each connect
// and lets a test script it before the session uses it. Typed text goes through the emulator and
// the session into the transport's write, which records the bytes and may echo them back as output
// for the emulator. Tests then compare the recorded bytes with the session's status, history and
// screen. Connects that must pause on a question or a gate are started without waiting, and the
// event loop is run until the awaited state appears.
class ScriptedTransport : public TerminalTransport {
public:
    struct HostKey {
        QString type;
        QString fingerprint;
    };

    std::optional<HostKey> hostKey;
    std::optional<QString> failure;
    // Null lets connect run straight through; otherwise connect stays suspended until the test
    // finishes this promise, which it shares with the transport.
    std::shared_ptr<QPromise<void>> gate;
    bool echo = true;
    std::string written;
    // Holds the size given to connect first, then one entry per resize, so the order of the two
    // can be checked.
    std::vector<std::pair<int, int>> sizes;
    // Counts close() calls only. An end from the remote side goes through remoteEnds and leaves it
    // unchanged, so tests can tell who ended the connection.
    int closes = 0;
    HostKeyVerifier verifier;

    // The steps run in a fixed order: record the size, ask about the host key, wait at the gate,
    // then fail if scripted to. The size is therefore recorded even for an attempt that is refused
    // or fails.
    QCoro::Task<> connect(int columns, int rows) override {
        sizes.emplace_back(columns, rows);
        if (hostKey) {
            QCoro::Task<bool> asking = verifier(hostKey->type, hostKey->fingerprint);
            const bool trusted = co_await asking;
            if (!trusted)
                throw TransportException(QStringLiteral("Host key was not trusted. Connection cancelled."));
        }
        if (gate) {
            QFuture<void> opened = gate->future();
            co_await opened;
        }
        if (failure)
            throw TransportException(*failure);
    }
    void write(std::string_view bytes) override {
        written += bytes;
        if (echo) {
            std::string shown(bytes);
            // Only a write that is exactly one carriage return gets the line feed added. A chunk
            // such as "ls\r" would be echoed as it is and leave the cursor on the same row, so
            // commands have to be typed key by key.
            if (shown == "\r")
                shown = "\r\n";
            emitOutput(QByteArray::fromStdString(shown));
        }
    }
    void resize(int columns, int rows) override { sizes.emplace_back(columns, rows); }
    void close() override {
        ++closes;
        finish();
    }
    // The text ends at its first NUL, so output containing a zero byte cannot be scripted through
    // this helper.
    void remote(const char* text) { emitOutput(QByteArray(text)); }
    void remoteEnds() { finish(); }
};

// The callbacks given to the session capture this rig's address, so a rig must stay where it was
// built. The session is declared after the recording vectors and is destroyed before them, so a
// callback during its teardown still finds them alive.
struct SessionRig {
    std::vector<std::shared_ptr<ScriptedTransport>> transports;
    std::function<void(ScriptedTransport&)> prepare;
    std::vector<QString> saved;
    std::vector<std::vector<QString>> histories;
    std::unique_ptr<TerminalSession> session;
    QString copied;

    // The pin becomes the server's stored host key line; without one the server counts as never
    // seen before.
    explicit SessionRig(std::optional<QString> pin = std::nullopt) {
        Server server{.id = QStringLiteral("srv1"), .name = QStringLiteral("web"), .host = QStringLiteral("h")};
        server.hostKeyFingerprint = pin;
        auto factory = [this](HostKeyVerifier verifier) -> std::shared_ptr<TerminalTransport> {
            auto transport = makeTransport<ScriptedTransport>();
            transport->verifier = std::move(verifier);
            // Runs before the transport is stored or handed to the session, so the script is
            // already in place when connect is called on it.
            if (prepare)
                prepare(*transport);
            transports.push_back(transport);
            return transport;
        };
        CommandHistory history({}, [this](std::vector<QString> entries) { histories.push_back(entries); });
        auto save = [this](QString line) -> QCoro::Task<> { return recordSave(this, line); };
        session = std::make_unique<TerminalSession>(factory, std::move(history), save, server);
        session->setClipboard({[] { return QStringLiteral("pasted text"); }, [this](const QString& t) { copied = t; }});
    }
    // A static coroutine with parameters, because parameters are copied into the coroutine frame.
    // A coroutine lambda would keep its captures in the lambda object, which may be gone by the
    // time the body resumes.
    static QCoro::Task<> recordSave(SessionRig* rig, QString line) {
        rig->saved.push_back(line);
        co_return;
    }
    // The transport of the latest connect. Calling it before any connect would read the back of an
    // empty vector, which is undefined.
    ScriptedTransport& transport() { return *transports.back(); }
    // A failed assertion here returns from this helper only: the test is marked as failed, but its
    // body carries on.
    void connect() {
        runTask(session->connect());
        ASSERT_EQ(session->status(), SessionStatus::connected);
    }
    // Splitting on an empty separator yields each character plus an empty part at both ends, which
    // SkipEmptyParts drops. Sending one character at a time matters: modifiers apply to single
    // characters, and "\r" reaches the transport alone, so it is echoed as a new line.
    void type(const QString& text) {
        for (const QString& key : text.split(QString(), Qt::SkipEmptyParts))
            session->emulator().typeText(key);
    }
};

TEST(TerminalSession, ControlCharFor) {
    // Most results are the low five bits of the character: "c" is 0x63 and gives 3, "[" is 0x5B
    // and gives 27. "?" is an exception, since masking would give 31 and not 127. "1" and "é" have
    // low bits too but must be refused. A result of QChar(0) is a string of one character,
    // distinct from no result.
    const std::vector<std::pair<QString, std::optional<QString>>> cases = {
        {QStringLiteral("c"), QString(QChar(3))},  {QStringLiteral("C"), QString(QChar(3))},
        {QStringLiteral("["), QString(QChar(27))}, {QStringLiteral("@"), QString(QChar(0))},
        {QStringLiteral(" "), QString(QChar(0))},  {QStringLiteral("?"), QString(QChar(127))},
        {QStringLiteral("_"), QString(QChar(31))}, {QStringLiteral("1"), std::nullopt},
        {QStringLiteral("\u00E9"), std::nullopt},  {QString(), std::nullopt},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(TerminalSession::controlCharFor(input), expected) << input.toStdString();
}

TEST(TerminalSession, ConnectsWithTheTerminalSizeAndPassesResizes) {
    SessionRig rig;
    int notifications = 0;
    QObject::connect(rig.session.get(), &TerminalSession::changed, [&] { ++notifications; });
    EXPECT_EQ(rig.session->status(), SessionStatus::connecting);
    rig.connect();
    EXPECT_GT(notifications, 0);
    rig.session->emulator().resize(120, 40);
    // The first pair is the emulator's starting size, passed on by connect; the second is the
    // later resize.
    EXPECT_EQ(rig.transport().sizes, (std::vector<std::pair<int, int>>{{80, 24}, {120, 40}}));
}

TEST(TerminalSession, FailedConnectShowsTheSentence) {
    SessionRig rig;
    rig.prepare = [](ScriptedTransport& t) { t.failure = QStringLiteral("Could not connect to h:22. Refused."); };
    runTask(rig.session->connect());
    EXPECT_EQ(rig.session->status(), SessionStatus::failed);
    EXPECT_EQ(rig.session->error(), QStringLiteral("Could not connect to h:22. Refused."));
    // The next transport is built without a failure, so the same session can connect again, and
    // success must clear the old error.
    rig.prepare = nullptr;
    rig.connect();
    EXPECT_FALSE(rig.session->error().has_value());
}

TEST(TerminalSession, ModifiersApplyToOneCharacterAndAreConsumedOnce) {
    SessionRig rig;
    rig.connect();
    ScriptedTransport& t = rig.transport();
    t.echo = false;

    // Toggling cycles off, once, locked, off. Here one toggle gives once, "c" is sent as byte 3,
    // and the modifier falls back to off.
    rig.session->toggleCtrl();
    EXPECT_EQ(rig.session->ctrlState(), ModifierState::once);
    rig.session->emulator().typeText(QStringLiteral("c"));
    EXPECT_EQ(t.written, std::string("\x03"));
    EXPECT_EQ(rig.session->ctrlState(), ModifierState::off);

    t.written.clear();
    rig.session->toggleCtrl();
    rig.session->toggleCtrl();
    EXPECT_EQ(rig.session->ctrlState(), ModifierState::locked);
    // Two separate characters, both turned into control bytes (3 and 4), show that a locked
    // modifier is not used up.
    rig.type(QStringLiteral("cd"));
    EXPECT_EQ(t.written, std::string("\x03\x04"));
    EXPECT_EQ(rig.session->ctrlState(), ModifierState::locked);
    rig.session->toggleCtrl();
    EXPECT_EQ(rig.session->ctrlState(), ModifierState::off);

    t.written.clear();
    rig.session->toggleAlt();
    // Alt is sent as an escape byte in front of the unchanged character.
    rig.session->emulator().typeText(QStringLiteral("x"));
    EXPECT_EQ(t.written, std::string("\033x"));
    EXPECT_EQ(rig.session->altState(), ModifierState::off);

    // A key bar arrow goes to the emulator with the alt flag and consumes Alt; a keyboard arrow (several
    // characters) leaves it.
    t.written.clear();
    rig.session->toggleAlt();
    rig.session->emulator().pressKey(TerminalKey::left);
    EXPECT_EQ(t.written, std::string("\033[D"));
    EXPECT_EQ(rig.session->altState(), ModifierState::once);
    t.written.clear();
    // Uses the Alt still pending from the toggle above, since the emulator's own arrow did not
    // consume it. In the xterm form the 3 is one plus two for Alt.
    rig.session->pressKey(TerminalKey::left);
    EXPECT_EQ(t.written, std::string("\033[1;3D"));
    EXPECT_EQ(rig.session->altState(), ModifierState::off);

    // A paste of several characters passes unchanged and Ctrl stays once.
    t.written.clear();
    rig.session->toggleCtrl();
    rig.session->paste();
    EXPECT_EQ(t.written, std::string("pasted text"));
    EXPECT_EQ(rig.session->ctrlState(), ModifierState::once);

    // sendCtrl ignores the on-screen modifiers.
    t.written.clear();
    // Ctrl is still at once from the paste step, so this also shows that sendCtrl neither needs
    // nor uses up the pending modifier.
    rig.session->sendCtrl(QStringLiteral("d"));
    EXPECT_EQ(t.written, std::string("\x04"));
    EXPECT_EQ(rig.session->ctrlState(), ModifierState::once);
}

TEST(TerminalSession, EchoedCommandsReachTheHistoryAndHiddenOnesDoNot) {
    SessionRig rig;
    rig.connect();
    ScriptedTransport& t = rig.transport();
    t.remote("$ ");
    rig.type(QStringLiteral("ls -la\r"));
    EXPECT_EQ(rig.session->history().entries(), (std::vector<QString>{QStringLiteral("ls -la")}));

    t.remote("Password: ");
    // With echo off the typed characters never appear on the screen, as at a real password prompt,
    // and that is what keeps the line out of the history.
    t.echo = false;
    rig.type(QStringLiteral("hunter2\r"));
    t.echo = true;
    t.remote("\r\n$ ");
    // This line is echoed, so something other than hidden input must exclude it. It has both a
    // leading space and a --token argument, and the test does not show which of them decides.
    rig.type(QStringLiteral(" secret --token x\r"));
    EXPECT_EQ(rig.session->history().entries(), (std::vector<QString>{QStringLiteral("ls -la")}));
    // One save for the one accepted command: refused lines must not trigger the history callback
    // either.
    EXPECT_EQ(rig.histories.size(), 1u);

    // A full-screen program: the tracker is reset and nothing is recorded.
    t.remote("\033[?1049h");
    rig.type(QStringLiteral(":wq\r"));
    t.remote("\033[?1049l");
    EXPECT_EQ(rig.session->history().entries().size(), 1u);
}

TEST(TerminalSession, SuggestionsFollowTheLineAndAcceptingTypesTheRest) {
    SessionRig rig;
    rig.connect();
    ScriptedTransport& t = rig.transport();
    t.remote("$ ");
    rig.type(QStringLiteral("git st"));
    ASSERT_FALSE(rig.session->suggestions().empty());
    EXPECT_EQ(rig.session->suggestions().front().text, QStringLiteral("git status"));
    t.written.clear();
    // The line already holds the six characters "git st", so only the remaining "atus" is sent.
    // The tracker reaches the full text because the transport echoes it.
    rig.session->acceptSuggestion({QStringLiteral("git status"), SuggestionKind::argument});
    EXPECT_EQ(t.written, std::string("atus"));
    EXPECT_EQ(rig.session->inputTracker().line(), QStringLiteral("git status"));

    t.written.clear();
    rig.session->acceptSuggestion({QStringLiteral("ls"), SuggestionKind::command});
    EXPECT_EQ(t.written, std::string()) << "a suggestion that does not extend the line sends nothing";

    rig.type(QStringLiteral("\t"));
    EXPECT_TRUE(rig.session->suggestions().empty()) << "Tab stops tracking";
    EXPECT_FALSE(rig.session->acceptFirstSuggestion());
}

TEST(TerminalSession, HostKeyQuestions) {
    const QString type = QStringLiteral("ssh-ed25519");
    const QString oldPrint = QStringLiteral("SHA256:oldoldold");
    const QString newPrint = QStringLiteral("SHA256:newnewnew");
    // A pinned key is stored as the key type, a space and the fingerprint; the saved lines below
    // are compared in this form.
    const QString oldLine = type + QStringLiteral(" ") + oldPrint;

    // The pinned key connects without a question.
    {
        SessionRig rig(oldLine);
        rig.prepare = [&](ScriptedTransport& t) { t.hostKey = ScriptedTransport::HostKey{type, oldPrint}; };
        // Nothing here answers a question, so reaching connected also shows that none was left
        // open.
        rig.connect();
        EXPECT_TRUE(rig.saved.empty());
    }
    // A first connection asks without a previous line; yes pins and saves the line.
    {
        SessionRig rig;
        rig.prepare = [&](ScriptedTransport& t) { t.hostKey = ScriptedTransport::HostKey{type, newPrint}; };
        // Started without waiting, because connect cannot finish until the question is answered
        // further down in this same function.
        auto outcome = startTask(rig.session->connect());
        // An assertion, not an expectation, because the lines below dereference the prompt.
        ASSERT_TRUE(processEventsUntil([&] { return rig.session->hostKeyPrompt().has_value(); }));
        EXPECT_FALSE(rig.session->hostKeyPrompt()->isChangedKey());
        EXPECT_EQ(rig.session->hostKeyPrompt()->fingerprint, newPrint);
        rig.session->answerHostKey(true);
        ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
        EXPECT_EQ(rig.session->status(), SessionStatus::connected);
        EXPECT_FALSE(rig.session->hostKeyPrompt().has_value());
        EXPECT_EQ(rig.session->server().hostKeyFingerprint, type + QStringLiteral(" ") + newPrint);
        EXPECT_EQ(rig.saved, (std::vector<QString>{type + QStringLiteral(" ") + newPrint}));
    }
    // A changed key shows both; no refuses the server.
    {
        SessionRig rig(oldLine);
        rig.prepare = [&](ScriptedTransport& t) { t.hostKey = ScriptedTransport::HostKey{type, newPrint}; };
        auto outcome = startTask(rig.session->connect());
        ASSERT_TRUE(processEventsUntil([&] { return rig.session->hostKeyPrompt().has_value(); }));
        EXPECT_TRUE(rig.session->hostKeyPrompt()->isChangedKey());
        EXPECT_EQ(rig.session->hostKeyPrompt()->previouslyTrusted, oldLine);
        rig.session->answerHostKey(false);
        // The first answer is final: a late yes must not turn the refusal around or replace the
        // pinned key.
        rig.session->answerHostKey(true);
        ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
        EXPECT_EQ(rig.session->status(), SessionStatus::failed);
        EXPECT_EQ(rig.session->error(), QStringLiteral("Host key was not trusted. Connection cancelled."));
        EXPECT_EQ(rig.session->server().hostKeyFingerprint, oldLine);
        EXPECT_TRUE(rig.saved.empty());
    }
    // Disconnecting answers an open question with no.
    {
        SessionRig rig;
        rig.prepare = [&](ScriptedTransport& t) { t.hostKey = ScriptedTransport::HostKey{type, newPrint}; };
        auto outcome = startTask(rig.session->connect());
        ASSERT_TRUE(processEventsUntil([&] { return rig.session->hostKeyPrompt().has_value(); }));
        rig.session->disconnect();
        ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
        // The refused question makes the transport throw, yet the status has to stay closed and
        // not become failed, because the user ended the attempt.
        EXPECT_EQ(rig.session->status(), SessionStatus::closed);
        EXPECT_TRUE(rig.saved.empty());
    }
}

TEST(TerminalSession, ANewerConnectWinsOverAnOlderOneStillWaiting) {
    SessionRig rig;
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    rig.prepare = [&](ScriptedTransport& t) { t.gate = gate; };
    auto first = startTask(rig.session->connect());
    // The first connect must already have built its transport by now, or it would miss the gate.
    // Clearing the script leaves the second transport ungated, so it can connect at once.
    rig.prepare = nullptr;
    rig.connect();
    ASSERT_EQ(rig.transports.size(), 2u);
    EXPECT_EQ(rig.transports[0]->closes, 1) << "the older transport is torn down by the newer connect";
    // Lets the superseded connect complete successfully after the newer one is in use. It must
    // then change neither the status nor the newer transport.
    gate->finish();
    ASSERT_TRUE(processEventsUntil([&] { return first->done; }));
    EXPECT_EQ(rig.session->status(), SessionStatus::connected);
    EXPECT_EQ(rig.transports[1]->closes, 0);
    rig.transports[0]->remote("stale output");
    EXPECT_FALSE(rig.session->emulator().lineText(0).contains(QStringLiteral("stale")));
}

TEST(TerminalSession, RemoteEndWritesSessionEndedOnceAndDisconnectWritesNothing) {
    SessionRig rig;
    rig.connect();
    rig.transport().remote("bye");
    rig.transport().remoteEnds();
    // A repeated end must not add a second message: "bye" is on row 0, the message on row 1, and
    // row 2 stays empty.
    rig.transport().remoteEnds();
    EXPECT_EQ(rig.session->status(), SessionStatus::closed);
    EXPECT_EQ(rig.session->emulator().lineText(1), QStringLiteral("[session ended]"));
    EXPECT_EQ(rig.session->emulator().lineText(2), QString());
    // The message starts in column 0 of its own row, although "bye" left the cursor in the middle
    // of row 0.
    EXPECT_TRUE(rig.session->emulator().cell(1, 0).text == QStringLiteral("["));

    SessionRig other;
    other.connect();
    other.transport().remote("still here");
    // The transport's close also reports an end, so the session has to tell its own disconnect
    // from a remote end to leave the message out.
    other.session->disconnect();
    EXPECT_EQ(other.session->status(), SessionStatus::closed);
    EXPECT_EQ(other.session->emulator().lineText(1), QString());
    other.session->send(QStringLiteral("ignored"));
    EXPECT_EQ(other.transport().written, std::string());
}

TEST(TerminalSession, SelectionCopiesAsSecretAndClearEmptiesTheScrollback) {
    SessionRig rig;
    rig.connect();
    ScriptedTransport& t = rig.transport();
    t.echo = false;
    std::string lines;
    // More rows than the default screen of 24 holds. Thirty lines and the empty row after them
    // make 31, so 7 move into the scrollback.
    for (int i = 0; i < 30; ++i)
        lines += "row " + std::to_string(i) + "\r\n";
    t.remote(lines.c_str());
    EXPECT_FALSE(rig.session->copySelection());
    rig.session->selectAll();
    ASSERT_TRUE(rig.session->hasSelection());
    EXPECT_TRUE(rig.session->copySelection());
    // Row 0 has already scrolled off the screen, so finding it first shows that selecting all
    // includes the scrollback.
    EXPECT_TRUE(rig.copied.startsWith(QStringLiteral("row 0\nrow 1\n")));
    EXPECT_FALSE(rig.session->hasSelection());

    EXPECT_GT(rig.session->emulator().scrollbackLines(), 0);
    rig.session->clear();
    EXPECT_EQ(rig.session->emulator().scrollbackLines(), 0);
    // Clearing also sends a form feed, the same byte as Ctrl+L, which shells commonly take as a
    // request to redraw the screen.
    EXPECT_EQ(t.written, std::string("\f"));
}

// A session left with its default clipboard copies through the secure clipboard, which clears it again.
TEST(TerminalSession, TheDefaultClipboardCopiesASelectionThroughTheSecureClipboard) {
    MemoryClipboard memory;
    ManualClock clock;
    SecureClipboard secure(memory, clock);
    SecureClipboard::setGlobal(&secure);
    TerminalClipboard::system().copySecret(QStringLiteral("selected text"));
    // The copy completes through the event loop, so wait until the clearing timer is armed. This
    // is an expectation and not an assertion, so that a failure still reaches the reset of the
    // global pointer at the end.
    EXPECT_TRUE(processEventsUntil([&] { return secure.armed(); }));
    EXPECT_EQ(memory.text, std::optional<QString>(QStringLiteral("selected text")));
    // Moves the manual clock by exactly the delay, with no real waiting; the clearing has to
    // happen at that moment and not only after it.
    clock.advance(std::chrono::duration_cast<Microseconds>(SecureClipboard::clearDelay));
    EXPECT_EQ(memory.text.value_or(QString()), QString());
    // The global points at a local object, so it must be reset before this scope ends or later
    // tests would use a dangling pointer.
    SecureClipboard::setGlobal(nullptr);
}

} // namespace
} // namespace zelvon
