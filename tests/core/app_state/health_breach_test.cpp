// The breach check against a range server on 127.0.0.1: what a query sends, how the answer is matched, and how
// every kind of failed look-up is reported; the demo's source and the state's switch.
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "core/app_state/breach_check.h"
#include "core/app_state/health_scan.h"
#include "core/demo/mock_zelvon_api.h"
#include "health_range_server.h"

namespace zelvon::test {
namespace {

// Runs breach look-ups against a local HTTP server whose raw answers each test chooses, and then
// against the demo's own table. Look-ups that only need an outcome go through countOnServer, which
// starts the task, runs the event loop until it is done and hands back the outcome, so a test can
// read the count or the failure. The server notes a request's head before it answers, so its list
// of requests shows both what was sent and whether anything was. The last two tests go through
// HealthScan, where isDemo() and the stored switch decide whether a look-up may run at all.
const QString kBreachSuffixOfPassword = QStringLiteral("1EC41E8670B0E3FBB137F773CF1EC821A1D");

// The reason of the failure a task ended with, or a note that it did not fail that way.
template <typename T> QString breachFailureReason(const std::shared_ptr<TaskOutcome<T>>& outcome) {
    // get() is called only for what it throws; a returned value is dropped.
    try {
        outcome->get();
    } catch (const BreachCheckUnavailable& failure) {
        // reason() is the bare cause, without the sentence that message() puts in front of it.
        return failure.reason();
    } catch (const std::exception& other) {
        // Another exception type comes back as text, so the caller's comparison fails and prints
        // what() instead of the test ending in a stray exception.
        return QStringLiteral("other failure: ") + QString::fromUtf8(other.what());
    }
    return QStringLiteral("no failure");
}

// gtest builds a new fixture for each test, so the recorded requests, the table of passwords and
// the answer function start empty every time.
class HealthBreachTest : public AppStateFixture {
protected:
    HealthRangeServer server;

    // Each call makes its own checker and source, so an answer or a failure held by one checker
    // cannot colour the next look-up of the same password.
    std::shared_ptr<TaskOutcome<std::int64_t>> countOnServer(const QString& password) {
        auto checker = std::make_shared<BreachChecker>(std::make_unique<HibpRangeSource>(clock, server.url()));
        auto outcome = startTask(checker->count(password));
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this method
        // has to return the outcome.
        EXPECT_TRUE(processEventsUntil([&] { return outcome->done; }, std::chrono::seconds(10)));
        checker->close();
        return outcome;
    }
};

TEST_F(HealthBreachTest, AKnownPasswordIsFoundWithItsCountAndOnlyThePrefixLeavesTheDevice) {
    // The 40 hex digits split into 5 that are sent and 35 that are compared on the device.
    // Checking the constant here gives the later search for it in the requests its meaning.
    EXPECT_EQ(sha1Hex(QStringLiteral("password")), QStringLiteral("5BAA6") + kBreachSuffixOfPassword);
    server.breached = {{QStringLiteral("password"), 9'545'824}};

    EXPECT_EQ(countOnServer(QStringLiteral("password"))->get(), 9'545'824);
    // The answer still holds the server's filler lines, so a missing suffix counts as 0; an answer
    // with no lines at all would be a failure.
    EXPECT_EQ(countOnServer(QStringLiteral("a password nobody uses 8e1f"))->get(), 0);

    ASSERT_EQ(server.requests.size(), 2u);
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(server.port());
    // The server cuts the head before the closing blank line, so the expected text ends without a
    // line break. Comparing the whole head makes an added, missing or reordered header fail.
    EXPECT_EQ(server.requests[0], "GET /range/5BAA6 HTTP/1.1\r\n" + host +
                                      "\r\nUser-Agent: password-manager-breach-check\r\nAdd-Padding: true\r\n"
                                      "Connection: close");
    for (const QByteArray& request : server.requests) {
        // The User-Agent value itself contains the word "password", so a plain search for it would
        // match every request; the carriage return limits the search to a line ending in the word.
        EXPECT_FALSE(request.contains("password\r")) << request.constData();
        EXPECT_FALSE(request.contains(kBreachSuffixOfPassword.toLatin1()));
        // This covers every header starting with that word, such as Accept-Encoding. A compressed
        // answer is one the check reports as unreadable.
        EXPECT_FALSE(request.contains("Accept"));
    }
}

TEST_F(HealthBreachTest, AChunkedAnswerAndALowerCaseLineStillMatch) {
    const QByteArray line = kBreachSuffixOfPassword.toLower().toLatin1() + ":42\r\n";
    // Chunk sizes are hexadecimal: the filler is 35 + 2 + 2 = 39 bytes and is announced as 27, the
    // matching line is 40 bytes and is announced as 28.
    const QByteArray filler = QByteArray(35, 'A') + ":0\r\n";
    server.answer = [&](const QByteArray&) -> std::optional<QByteArray> {
        // Each chunk's data ends in its own line break and is followed by the one that closes the
        // chunk. The second size carries an extension after the semicolon, which must not be read
        // as part of the number.
        return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(filler.size(), 16) +
               "\r\n" + filler + "\r\n" + QByteArray::number(line.size(), 16) + ";ext=1\r\n" + line + "\r\n0\r\n\r\n";
    };
    EXPECT_EQ(countOnServer(QStringLiteral("password"))->get(), 42);
}

TEST_F(HealthBreachTest, EveryFailedLookUpNamesItsReason) {
    struct Case {
        const char* name;
        QByteArray raw;
        QString reason;
    };
    // One byte over the limit, and without a colon, so if it were let through the reason would be
    // a different one.
    const QByteArray bigBody(kBreachAnswerLimit + 1, 'A');
    // Each raw answer is built so that another outcome would give another reason. The declared
    // size comes with only 4 bytes of body, so the header alone must be enough to refuse it; the
    // streamed one has no length, so the bytes must be counted as they arrive. The answer cut
    // short promises 400 bytes and sends 37.
    const std::vector<Case> cases = {
        {"rate limited", HealthRangeServer::status(429, "Retry-After: 2\r\n"),
         QStringLiteral("the service answered with status 429")},
        {"redirect not followed", HealthRangeServer::status(301, "Location: http://127.0.0.1:1/range/5BAA6\r\n"),
         QStringLiteral("the service answered with status 301")},
        {"declared too large",
         "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(kBreachAnswerLimit + 1) + "\r\n\r\nAAAA",
         QStringLiteral("the answer was unexpectedly large")},
        {"streamed too large", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + bigBody,
         QStringLiteral("the answer was unexpectedly large")},
        {"not UTF-8", HealthRangeServer::ok(QByteArray(35, 'A') + ":1\r\n\xff\xfe"),
         QStringLiteral("the answer could not be read")},
        {"compressed", HealthRangeServer::ok("\x1f\x8b", "Content-Encoding: gzip\r\n"),
         QStringLiteral("the answer could not be read")},
        {"empty", HealthRangeServer::ok(""), QStringLiteral("the answer was empty")},
        {"blank lines only", HealthRangeServer::ok("\r\n  \n\r"), QStringLiteral("the answer was empty")},
        {"bad line before the match", HealthRangeServer::ok("ABC:1\r\n" + kBreachSuffixOfPassword.toLatin1() + ":3"),
         QStringLiteral("the answer was not in the expected form")},
        {"negative count", HealthRangeServer::ok(QByteArray(35, 'A') + ":-1"),
         QStringLiteral("the answer was not in the expected form")},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 400\r\n\r\n" + QByteArray(35, 'A') + ":1",
         QStringLiteral("the service could not be reached")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambda holds the case by reference, which works because countOnServer waits for the
        // look-up to end before the loop moves on.
        server.answer = [&](const QByteArray&) -> std::optional<QByteArray> { return c.raw; };
        EXPECT_EQ(breachFailureReason(countOnServer(QStringLiteral("password"))), c.reason);
    }
    EXPECT_EQ(BreachCheckUnavailable(QStringLiteral("the answer was empty")).message(),
              QStringLiteral("The breach check could not be done: the answer was empty"));
}

TEST_F(HealthBreachTest, ASlowOrAbsentServiceFails) {
    // The request is still recorded, but the socket stays open without an answer.
    server.answer = [](const QByteArray&) -> std::optional<QByteArray> { return std::nullopt; };
    // Built by hand because countOnServer would wait for the end, while this test has to move the
    // clock with the look-up still pending.
    auto checker = std::make_shared<BreachChecker>(std::make_unique<HibpRangeSource>(clock, server.url()));
    auto slow = startTask(checker->count(QStringLiteral("password")));
    // The request must have arrived before the clock moves, so that the time passes while an
    // answer is awaited.
    ASSERT_TRUE(processEventsUntil([&] { return !server.requests.empty(); }));
    clock.advance(std::chrono::milliseconds(9'999));
    processEvents();
    EXPECT_FALSE(slow->done);
    // 9,999 + 1 = 10,000 ms: the look-up is still pending one millisecond earlier and gives up at
    // ten seconds.
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(processEventsUntil([&] { return slow->done; }));
    EXPECT_EQ(breachFailureReason(slow), QStringLiteral("the service did not answer in time"));
    checker->close();

    // Nothing listens on the port of a closed server.
    quint16 closedPort = 0;
    {
        // The probe takes a port the system picks and gives it up at the end of the block, leaving
        // only the number.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    HibpRangeSource nowhere(clock, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort)));
    auto refused = startTask(nowhere.fetchRange(QStringLiteral("5BAA6")));
    ASSERT_TRUE(processEventsUntil([&] { return refused->done; }));
    EXPECT_EQ(breachFailureReason(refused), QStringLiteral("the service could not be reached"));

    // In turn: lower case, too short, too long, a letter that is not hexadecimal, and a trailing
    // newline. They must fail as the caller's mistake; had a request gone out to the closed port,
    // the exception would be BreachCheckUnavailable instead.
    for (const char* prefix : {"5baa6", "5BAA", "5BAA61", "5BAG6", "5BAA6\n"}) {
        SCOPED_TRACE(prefix);
        EXPECT_THROW(runTask(nowhere.fetchRange(QString::fromLatin1(prefix))), std::invalid_argument);
    }
}

TEST_F(HealthBreachTest, TheMatchReadsOnlyUpToTheMatchingLine) {
    const QString suffix = kBreachSuffixOfPassword;
    const QString filler = QString(35, u'0') + QStringLiteral(":0");
    EXPECT_EQ(breachCountInRange(filler + QStringLiteral("\n") + filler, suffix), 0);
    // Blanks around the line are ignored, and so is the case of the digits.
    EXPECT_EQ(breachCountInRange(QStringLiteral("  ") + suffix.toLower() + QStringLiteral(":12  \r"), suffix), 12);
    // A line after the match is never looked at.
    EXPECT_EQ(breachCountInRange(suffix + QStringLiteral(":5\rgarbage"), suffix.toLower()), 5);
    // A match whose count cannot be read must throw, as returning 0 would report a breached
    // password as not found.
    EXPECT_THROW(breachCountInRange(filler + QStringLiteral("\n") + suffix + QStringLiteral(":x"), suffix),
                 BreachCheckUnavailable);
}

TEST_F(HealthBreachTest, TheDemoAnswersFromItsTableAndTheSwitchDecidesOutsideTheDemo) {
    DemoBreachSource demo;
    BreachChecker demoChecker(std::make_unique<DemoBreachSource>());
    EXPECT_TRUE(demoChecker.simulated());
    EXPECT_EQ(runTask(demoChecker.count(QStringLiteral("123456"))), 42'181'948);
    EXPECT_EQ(runTask(demoChecker.count(QStringLiteral("password123"))), 2'470'124);
    EXPECT_EQ(runTask(demoChecker.count(QStringLiteral("k7#Vq9!rT2mZ"))), 0);
    // The first line is always the filler of 35 zeros.
    EXPECT_TRUE(runTask(demo.fetchRange(QStringLiteral("00000"))).startsWith(QString(35, u'0') + QStringLiteral(":0")));

    // The demo needs no switch, and nothing goes to the server.
    AppState& inDemo = makeState();
    runTask(inDemo.boot());
    inDemo.api = std::make_shared<MockZelvonApi>(clock, Microseconds::zero());
    HealthScan& demoHealth = inDemo.part<HealthScan>();
    // The address points at the recording server although the demo should not use it, so that a
    // stray request would show up in the check at the end.
    demoHealth.breachRangeUrl = server.url();
    EXPECT_FALSE(demoHealth.breachCheckEnabled());
    EXPECT_TRUE(demoHealth.breachCheckAvailable());
    EXPECT_EQ(runTask(demoHealth.checkPasswordBreach(QStringLiteral("123456"))), 42'181'948);
    EXPECT_TRUE(server.requests.empty());
}

// A server that is not the demo, so the breach switch decides.
class HealthNotDemoApi : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;
    // Everything else stays as in the demo, so the difference in the breach check comes from this
    // answer alone.
    bool isDemo() const override { return false; }
};

TEST_F(HealthBreachTest, TheButtonsCheckIsOffUntilTurnedOnAndThenAsksTheService) {
    AppState& state = makeState();
    runTask(state.boot());
    state.api = std::make_shared<HealthNotDemoApi>(clock, Microseconds::zero());
    HealthScan& health = state.part<HealthScan>();
    health.breachRangeUrl = server.url();
    server.breached = {{QStringLiteral("hunter2"), 17'043}};
    int notified = 0;
    QObject::connect(&health.vaultHealth(), &VaultHealthState::changed, [&] { ++notified; });

    EXPECT_FALSE(health.breachCheckAvailable());
    EXPECT_FALSE(health._newBreachChecker());
    // A plain try block, since the message is checked as well as the type; reaching ADD_FAILURE
    // means nothing was thrown.
    try {
        runTask(health.checkPasswordBreach(QStringLiteral("hunter2")));
        ADD_FAILURE() << "the check ran while off";
    } catch (const HealthStateError& off) {
        EXPECT_EQ(off.message(), QStringLiteral("The breach check is off."));
    }

    runTask(health.setBreachCheckEnabled(true));
    EXPECT_EQ(notified, 1);
    EXPECT_TRUE(health.breachCheckEnabled());
    EXPECT_EQ(state.prefs()->boolValue(QStringLiteral("breach_check")), true);
    auto found = startTask(health.checkPasswordBreach(QStringLiteral("hunter2")));
    ASSERT_TRUE(processEventsUntil([&] { return found->done; }));
    EXPECT_EQ(found->get(), 17'043);
    // One request in total also shows that the attempt made while the switch was off sent nothing.
    EXPECT_EQ(server.requests.size(), 1u);

    // The setting is kept for the next start.
    AppState& next = makeState();
    runTask(next.boot());
    // This state never had the switch turned on, so the value can only come from what the first
    // state stored.
    EXPECT_TRUE(next.part<HealthScan>().breachCheckEnabled());
}

} // namespace
} // namespace zelvon::test
