/*
 * Checks the browser bridge at two levels: some tests pass a request straight to handle, others
 * send JSON lines over a loopback socket, where framing, deadlines and connection limits apply.
 * The host answers from lists the tests edit, and the bridge's time limits follow a manual clock.
 * A request that needs the user's word leaves a question in the host's consents, which the test
 * answers or lets expire while it runs the event loop until the outcome is there. The later tests
 * turn to the bridge file: its modes, its folder, and when an old one counts as stale.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include "core/bridge/bridge_protocol.h"
#include "core/bridge/bridge_test_host.h"
#include "core/bridge/browser_bridge.h"
#include "core/items/password_tools.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::bridgeLogin;
using test::processEventsUntil;
using test::runTask;
using test::startTask;

// One extension in two forms: the origin as a request sends it in "caller", and the bare id under
// which the host keeps the approval and the bridge reports it.
const char* const kCallerOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
const char* const kCallerId = "abcdefghijklmnopabcdefghijklmnop";

// One connection of the extension's native-messaging program.
class BridgeClient {
public:
    // Only begins to connect. The connection completes while events are processed, so a test must
    // call connected() or send something before it relies on the socket.
    explicit BridgeClient(quint16 port) { socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port); }

    bool connected() {
        return processEventsUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; });
    }
    void send(const Json& request) { sendRaw(QByteArray::fromStdString(request.dump() + "\n")); }
    void sendRaw(const QByteArray& bytes) {
        // A socket that is still connecting loses what it is made to flush.
        if (socket.state() != QAbstractSocket::ConnectedState)
            connected();
        // Flushed at once, so the bytes are handed to the system here and the bridge can find them
        // the next time events run.
        socket.write(bytes);
        socket.flush();
    }
    // The next answer line, or none when the connection closed or nothing came in time.
    std::optional<Json> answer(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Either a whole line or a closed connection ends the wait. The line is looked for again
        // afterwards, so an answer sent just before the bridge closed is still returned.
        processEventsUntil([&] { return socket.canReadLine() || socket.state() == QAbstractSocket::UnconnectedState; },
                           limit);
        if (!socket.canReadLine())
            return std::nullopt;
        return Json::parse(socket.readLine().toStdString());
    }
    // Looks at the socket's state alone, so a connection that was refused from the start counts as
    // closed as well.
    bool closedByBridge(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return processEventsUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, limit);
    }

    QTcpSocket socket;
};

// Gives each test a started bridge, one approved extension and three logins. The token is read
// from the bridge file, as the extension's native program has to get it, not from the bridge
// object.
class BrowserBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        host.approved.insert(QString::fromUtf8(kCallerId));
        // The first two belong to the same site, one saved with a scheme and one without, and the
        // second has a weak password. The third is for another site, to be refused on example.com
        // pages.
        host.logins = {
            bridgeLogin("item-1", "Example", "https://example.com", "alice", "correct horse battery staple 9!"),
            bridgeLogin("item-2", "Example admin", "example.com", "admin", "password1"),
            bridgeLogin("item-3", "Other", "https://other.example", "bob", "Zq8!vT2#rL5@wN9$"),
        };
        bridge = std::make_unique<BrowserBridge>(host, dir.path() + QStringLiteral("/zelvon"), clock);
        // The start has to finish before the file is opened: it is the start that writes it.
        runTask(bridge->start());
        QFile file(bridge->bridgeFilePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        bridgeFile = Json::parse(file.readAll().toStdString());
        token = bridgeFile.at("token").get<std::string>();
    }

    // Fields in extra are set last, so they replace a standard field of the same name. Tests that
    // need a field missing erase it from the result.
    Json request(const char* type, Json extra = Json::object()) {
        Json out = {{"token", token}, {"caller", kCallerOrigin}, {"type", type}};
        for (auto& [key, value] : extra.items())
            out[key] = value;
        return out;
    }

    // Handles a request that needs no answer from the user.
    Json call(const Json& req) {
        // The request is copied, so the caller can send it again or print it. The second argument
        // reports the connection as still open. A request that raised a question would wait here
        // with nobody to answer it.
        return runTask(bridge->handle(SecretJson(Json(req)), [] { return false; }));
    }

    // Handles a request, answers the question it raises with the decision, and gives the bridge's answer.
    Json callAnswered(const Json& req, FillDecision decision) {
        // The handler must have put its question by the time this returns, because the next line
        // looks for it without processing events. If the bridge refused without asking, nothing is
        // pending and its answer is simply collected.
        auto outcome = startTask(bridge->handle(SecretJson(Json(req)), [] { return false; }));
        if (auto waiting = host.consents.pending())
            host.consents.answer(waiting, decision);
        EXPECT_TRUE(processEventsUntil([&] { return outcome->done; }));
        return outcome->get();
    }

    // The host refers to the clock and the bridge is built on both, so they are declared in this
    // order. Members are destroyed in reverse: the bridge goes before its folder, the host and the
    // clock.
    ManualClock clock;
    test::TestBridgeHost host{clock};
    QTemporaryDir dir;
    std::unique_ptr<BrowserBridge> bridge;
    Json bridgeFile;
    std::string token;
};

Json refused(const char* code) {
    return bridge_answer::refused(code);
}

// The complete answer to a fill. Tests compare it whole, so a field too many in the bridge's
// answer fails them just as a wrong password does.
Json readyFill(const char* username, const char* password, bool weak, bool totp = false) {
    Json out = bridge_answer::ready();
    out["username"] = username;
    out["password"] = password;
    out["weak"] = weak;
    out["totp"] = totp;
    return out;
}

TEST_F(BrowserBridgeTest, StartWritesThePrivateBridgeFileAndStopRemovesIt) {
    std::vector<std::string> keys;
    for (auto& [key, value] : bridgeFile.items())
        keys.push_back(key);
    // The order counts here: sorted by name, "pid" would come first, so this also holds Json to
    // keeping the order in which the file was written.
    EXPECT_EQ(keys, (std::vector<std::string>{"port", "token", "pid"}));
    EXPECT_EQ(bridgeFile["port"].get<int>(), bridge->port());
    EXPECT_EQ(bridgeFile["pid"].get<std::int64_t>(), QCoreApplication::applicationPid());
    EXPECT_EQ(token.size(), 44u);

    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(bridge->bridgeFilePath()).constData(), &info), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so the mode must be
    // exactly read and write for the owner.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(QFile::encodeName(dir.path() + QStringLiteral("/zelvon")).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Hidden entries are listed too, so a temporary file left over from the write would show up
    // here.
    EXPECT_EQ(
        QDir(dir.path() + QStringLiteral("/zelvon")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList{QStringLiteral("browser-bridge.json")});

    // Starting again changes nothing.
    runTask(bridge->start());
    QFile again(bridge->bridgeFilePath());
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(Json::parse(again.readAll().toStdString()), bridgeFile);

    // Taken before the stop, because the test then tries the old port again and expects no
    // connection.
    const quint16 port = bridge->port();
    bridge->stop();
    EXPECT_FALSE(bridge->isRunning());
    EXPECT_FALSE(QFile::exists(bridge->bridgeFilePath()));
    BridgeClient client(port);
    EXPECT_TRUE(client.closedByBridge());
    // Asked of handle directly, with no socket in between: the token that was good a moment ago
    // ends with the bridge's run.
    EXPECT_EQ(call(request("status")), bridge_answer::failure("unauthorized"));

    // A new start makes a new token.
    runTask(bridge->start());
    QFile restarted(bridge->bridgeFilePath());
    ASSERT_TRUE(restarted.open(QIODevice::ReadOnly));
    EXPECT_NE(Json::parse(restarted.readAll().toStdString())["token"], bridgeFile["token"]);
}

// Sends every request over one connection, to show that approval is looked up anew for each line
// and that an unpaired answer does not close the connection.
TEST_F(BrowserBridgeTest, PairingOverLoopback) {
    host.approved.clear();
    BridgeClient client(bridge->port());
    ASSERT_TRUE(client.connected());

    client.send(request("status"));
    EXPECT_EQ(client.answer(), bridge_answer::unpaired(QString::fromUtf8(kCallerId)));
    // Beside the answer, a request from an unknown caller leaves its id with the host, which can
    // then ask the user to approve it.
    EXPECT_EQ(host.approvalRequests, std::vector<QString>{QString::fromUtf8(kCallerId)});

    // A Firefox extension keeps its prefix in its caller id.
    const char* firefox = "firefox:{0f7a4a2e-5b41-4c55-9a1e-2c3d4e5f6a7b}";
    Json fromFirefox = request("status");
    fromFirefox["caller"] = firefox;
    client.send(fromFirefox);
    EXPECT_EQ(client.answer(), bridge_answer::unpaired(QString::fromUtf8(firefox)));

    host.approved.insert(QString::fromUtf8(kCallerId));
    client.send(request("status"));
    EXPECT_EQ(client.answer(), bridge_answer::ready());
}

// Follows a fill from the list of matches to the release. The order is the point: the page is
// checked before the user is asked, and the user before the password is revealed.
TEST_F(BrowserBridgeTest, FillOverLoopbackOnlyAfterConsentAndOnlyForAMatchingPage) {
    BridgeClient client(bridge->port());
    ASSERT_TRUE(client.connected());

    client.send(request("matches", {{"url", "https://www.example.com/login"}}));
    const auto matches = client.answer();
    ASSERT_TRUE(matches);
    EXPECT_EQ((*matches)["fillable"], true);
    ASSERT_EQ((*matches)["items"].size(), 2u);
    EXPECT_EQ((*matches)["items"][0],
              (Json{{"id", "item-1"}, {"name", "Example"}, {"username", "alice"}, {"totp", false}}));

    // A login of another site is refused for this page without asking the user.
    client.send(request("fill", {{"url", "https://www.example.com/login"}, {"item", "item-3"}}));
    EXPECT_EQ(client.answer(), refused("no_match"));
    // This host only begins with example.com. Its site is evil.test, so a plain prefix comparison
    // would wrongly match it.
    client.send(request("fill", {{"url", "https://example.com.evil.test/"}, {"item", "item-1"}}));
    EXPECT_EQ(client.answer(), refused("no_match"));
    EXPECT_FALSE(host.consents.pending());

    client.send(request(
        "fill", {{"url", "https://www.example.com/login"}, {"item", "item-1"}, {"top", "https://frame.test/"}}));
    ASSERT_TRUE(processEventsUntil([&] { return host.consents.pending() != nullptr; }));
    // Nothing leaves the vault while the user decides; other lines of the connection are answered meanwhile.
    client.send(request("status"));
    EXPECT_EQ(client.answer(), bridge_answer::ready());
    EXPECT_EQ(host.reveals, 0);
    const auto question = host.consents.pending();
    EXPECT_EQ(question->ask, BridgeAsk::fill);
    // The origin names the port even though the address left it out: https gives 443. The outer
    // page's address is cut down to its host, frame.test.
    EXPECT_EQ(question->origin, QStringLiteral("www.example.com:443"));
    EXPECT_EQ(question->itemName, QStringLiteral("Example"));
    EXPECT_EQ(question->topSite, QStringLiteral("frame.test"));

    host.consents.answer(question, FillDecision::allowOnce);
    EXPECT_EQ(client.answer(), readyFill("alice", "correct horse battery staple 9!", false));
    ASSERT_EQ(host.fills.size(), 1u);
    // The record of fills takes the page's host without the port, unlike the origin the consent is
    // kept under.
    EXPECT_EQ(host.fills[0], std::make_pair(QStringLiteral("www.example.com"), QStringLiteral("Example")));

    // The same item again soon: released already, no second question.
    client.send(request("fill", {{"url", "https://www.example.com/other"}, {"item", "item-1"}}));
    EXPECT_EQ(client.answer(), readyFill("alice", "correct horse battery staple 9!", false));
    EXPECT_FALSE(host.consents.pending());
}

TEST_F(BrowserBridgeTest, RefusalsBeforeTheVaultIsAsked) {
    Json noToken = request("status");
    noToken.erase("token");
    Json numberToken = request("status");
    // A token of the wrong JSON type has to be refused like a wrong one, not end in an exception
    // about types.
    numberToken["token"] = 44;
    Json wrongToken = request("status");
    // As long as a real token, 43 letters and an equals sign, so it is the content that gets it
    // refused and not the length.
    wrongToken["token"] = std::string(43, 'A') + "=";
    Json upperCaller = request("status");
    upperCaller["caller"] = "chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/";
    Json noCaller = request("status");
    noCaller.erase("caller");
    // Compared as sent: a byte order mark in front of the token or the caller is not dropped.
    Json markedToken = request("status");
    markedToken["token"] = "\xEF\xBB\xBF" + token;
    Json markedCaller = request("status");
    markedCaller["caller"] = std::string("\xEF\xBB\xBF") + kCallerOrigin;
    // Each row must end without a question or a reveal, which is checked once after the loop. The
    // clock stands still, so the rows share one minute: nine of them are fill, totp, save or
    // generate requests, under the twelve a minute tested further down. Many more rows could run
    // into that limit.
    const struct {
        Json request;
        Json answer;
    } cases[] = {
        {noToken, bridge_answer::failure("unauthorized")},
        {numberToken, bridge_answer::failure("unauthorized")},
        {wrongToken, bridge_answer::failure("unauthorized")},
        {markedToken, bridge_answer::failure("unauthorized")},
        {upperCaller, bridge_answer::failure("bad_caller")},
        {markedCaller, bridge_answer::failure("bad_caller")},
        {noCaller, bridge_answer::failure("bad_caller")},
        {request("launch"), bridge_answer::failure("unknown_type")},
        {request("matches", {{"url", "http://example.com/"}}),
         {{"ok", true}, {"state", "ready"}, {"fillable", false}, {"items", Json::array()}}},
        {request("fill", {{"url", "http://example.com/"}, {"item", "item-1"}}), refused("no_match")},
        {request("fill", {{"url", "https://example.com/"}, {"item", "item-9"}}), refused("no_match")},
        {request("totp", {{"url", "https://example.com/"}, {"item", "item-1"}}), refused("no_match")},
        {request("save", {{"url", "ftp://example.com/"}, {"username", "a"}, {"password", "b"}}), refused("no_match")},
        {request("save", {{"url", "https://example.com/"}, {"username", std::string(257, 'u')}, {"password", "b"}}),
         refused("nothing_to_save")},
        {request("save", {{"url", "https://example.com/"}, {"username", "   "}, {"password", "b"}}),
         refused("nothing_to_save")},
        {request("save", {{"url", "https://example.com/"}, {"username", "carol"}, {"password", ""}}),
         refused("nothing_to_save")},
        {request("save",
                 {{"url", "https://example.com/"}, {"username", "carol"}, {"password", std::string(1025, 'p')}}),
         refused("nothing_to_save")},
        {request("generate", {{"url", "javascript:alert(1)"}}), refused("no_match")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.request), c.answer) << c.request.dump();
    EXPECT_FALSE(host.consents.pending());
    EXPECT_EQ(host.reveals, 0);

    // An approved extension while the vault is locked: "locked" for every type, unknown ones too.
    host.usable = false;
    // "launch" gave unknown_type in the table above and gives locked here, which shows that the
    // lock is checked before the type.
    for (const char* type : {"status", "matches", "fill", "totp", "save", "generate", "launch"})
        EXPECT_EQ(call(request(type, {{"url", "https://example.com/"}, {"item", "item-1"}})), bridge_answer::locked())
            << type;
}

TEST_F(BrowserBridgeTest, MatchesAreLimitedToFortyNewHostsAMinute) {
    // The hosts h0 to h39 use up the minute's forty places. None has a login, yet each is counted:
    // asking is what counts, not finding something.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(call(request("matches", {{"url", "https://h" + std::to_string(i) + ".test/"}}))["ok"], true) << i;
    // The forty-first different host within the minute.
    EXPECT_EQ(call(request("matches", {{"url", "https://h40.test/"}})), refused("rate_limited"));
    // A host asked about within the minute still passes; pages that cannot be filled are not counted.
    EXPECT_EQ(call(request("matches", {{"url", "https://h3.test/a"}}))["ok"], true);
    // h41 would be a new host over the limit too. It gets an ordinary answer because plain http is
    // found not fillable before the count is consulted.
    EXPECT_EQ(call(request("matches", {{"url", "http://h41.test/"}}))["fillable"], false);

    // One second more than the minute, so the earlier hosts have dropped out and h40, refused
    // before, now passes.
    clock.advance(std::chrono::seconds(61));
    EXPECT_EQ(call(request("matches", {{"url", "https://h40.test/"}}))["ok"], true);
}

TEST_F(BrowserBridgeTest, SensitiveRequestsAreLimitedToTwelveAMinuteEvenWhenDenied) {
    const Json fill = request("fill", {{"url", "https://example.com/"}, {"item", "item-1"}});
    // A denial releases nothing, so each round asks afresh and each uses one of the twelve places.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(callAnswered(fill, FillDecision::deny), refused("denied")) << i;
    // Sent through call, which answers no question: the limit has to stop the thirteenth request
    // before the user would be asked.
    EXPECT_EQ(call(fill), refused("rate_limited"));
    // Another type and still refused, so generate draws on the same count as fill.
    EXPECT_EQ(call(request("generate", {{"url", "https://example.com/"}})), refused("rate_limited"));
    EXPECT_FALSE(host.consents.pending());

    clock.advance(std::chrono::seconds(61));
    EXPECT_EQ(callAnswered(fill, FillDecision::allowOnce),
              readyFill("alice", "correct horse battery staple 9!", false));
}

TEST_F(BrowserBridgeTest, FillAnswersWeaknessAndCodesAfterConsent) {
    host.withTotp.insert(QStringLiteral("item-2"));
    const Json totp = request("totp", {{"url", "https://example.com/"}, {"item", "item-2"}});
    // Run by hand and not through callAnswered, so that the kind of question can be checked while
    // it is open.
    auto outcome = startTask(bridge->handle(SecretJson(Json(totp)), [] { return false; }));
    ASSERT_TRUE(host.consents.pending());
    EXPECT_EQ(host.consents.pending()->ask, BridgeAsk::totp);
    host.consents.answer(host.consents.pending(), FillDecision::allowOnce);
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    // The answer gives the end as milliseconds since the clock's epoch. The clock has not moved
    // since the host made the code, so adding the same 17 seconds gives the same number.
    const auto expectedEnd = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 (clock.now() + std::chrono::seconds(17)).time_since_epoch())
                                 .count();
    Json expected = bridge_answer::ready();
    expected["code"] = "123456";
    expected["valid_until"] = expectedEnd;
    EXPECT_EQ(outcome->get(), expected);
    // The label has "(code)" added, so the record tells a released code from a released password.
    EXPECT_EQ(host.fills.back(), std::make_pair(QStringLiteral("example.com"), QStringLiteral("Example admin (code)")));
    // A code comes from totpForBrowser alone; the login's password is not revealed for it.
    EXPECT_EQ(host.reveals, 0);

    // A code records no release: the fill of the same item asks again.
    const Json fill = request("fill", {{"url", "https://example.com/"}, {"item", "item-2"}});
    // Here totp is true because item-2 was put in withTotp, and weak is true because of its
    // password, "password1".
    EXPECT_EQ(callAnswered(fill, FillDecision::allowSite), readyFill("admin", "password1", true, true));

    // The site is allowed now: fills of any of its items pass without a question.
    EXPECT_EQ(call(request("fill", {{"url", "https://example.com/"}, {"item", "item-1"}}))["password"],
              "correct horse battery staple 9!");
    // The item id may come as a number; it is compared as text.
    host.logins.push_back(bridgeLogin("7", "Numbered", "https://example.com", "n", "pw"));
    EXPECT_EQ(call(request("fill", {{"url", "https://example.com/"}, {"item", 7}}))["username"], "n");
}

TEST_F(BrowserBridgeTest, ChecksAgainAfterTheUserAnswered) {
    const Json fill = request("fill", {{"url", "https://example.com/"}, {"item", "item-1"}});
    // While the question is open the vault locks, the approval is withdrawn, the login disappears,
    // or the host starts to fail. The user then says yes each time, so the refusal has to come
    // from a check made after the answer.
    const struct {
        std::function<void()> meanwhile;
        Json answer;
    } cases[] = {
        {[&] { host.usable = false; }, bridge_answer::lockedWhileAsking()},
        {[&] { host.approved.clear(); }, refused("no_match")},
        {[&] { host.logins.erase(host.logins.begin()); }, refused("no_match")},
        {[&] { host.failSecrets = true; }, refused("unavailable")},
    };
    for (const auto& c : cases) {
        // A copy of the whole list, because one case erases its first login. Together with the
        // resets at the end of the loop it gives the next case the same start.
        const auto logins = host.logins;
        auto outcome = startTask(bridge->handle(SecretJson(Json(fill)), [] { return false; }));
        ASSERT_TRUE(host.consents.pending());
        c.meanwhile();
        host.consents.answer(host.consents.pending(), FillDecision::allowOnce);
        ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
        EXPECT_EQ(outcome->get(), c.answer);
        // Not cleared between the cases, so one recorded fill in any round would fail here.
        EXPECT_TRUE(host.fills.empty());
        host.usable = true;
        host.approved = {QString::fromUtf8(kCallerId)};
        host.logins = logins;
        host.failSecrets = false;
    }
}

TEST_F(BrowserBridgeTest, BusyWhileAnotherQuestionWaitsAndDeniedWhenItExpires) {
    auto first = startTask(
        bridge->handle(SecretJson(Json(request("fill", {{"url", "https://example.com/"}, {"item", "item-1"}}))),
                       [] { return false; }));
    ASSERT_TRUE(host.consents.pending());
    // The page is another site's and the request another type, yet it is refused: one question at
    // a time is open for the whole bridge.
    EXPECT_EQ(call(request("generate", {{"url", "https://other.example/"}})), refused("busy"));
    // Nobody answers the first question. After sixty seconds it ends by itself, and the extension
    // hears the same as after a denial.
    clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(processEventsUntil([&] { return first->done; }));
    EXPECT_EQ(first->get(), refused("denied"));
    EXPECT_EQ(host.reveals, 0);
}

TEST_F(BrowserBridgeTest, SaveCreatesOrUpdatesTheLoginOfThatUserName) {
    const Json create =
        request("save", {{"url", "https://example.com/signup"}, {"username", " carol "}, {"password", "s3cret!"}});
    auto outcome = startTask(bridge->handle(SecretJson(Json(create)), [] { return false; }));
    ASSERT_TRUE(host.consents.pending());
    EXPECT_EQ(host.consents.pending()->ask, BridgeAsk::save);
    // Spaces around the user name are trimmed before the question is put, so " carol " is shown as
    // "carol".
    EXPECT_EQ(host.consents.pending()->userName, QStringLiteral("carol"));
    // There is no login to name yet, so the question shows the page's host, which also becomes the
    // new login's name.
    EXPECT_EQ(host.consents.pending()->itemName, QStringLiteral("example.com"));
    host.consents.answer(host.consents.pending(), FillDecision::allowSite);
    ASSERT_TRUE(processEventsUntil([&] { return outcome->done; }));
    EXPECT_EQ(outcome->get(), (Json{{"ok", true}, {"state", "ready"}, {"saved", "created"}, {"name", "example.com"}}));
    // The user chose allowSite, but a save takes it as a yes to this one request. If it counted
    // for the site, later fills there would pass without a question.
    EXPECT_FALSE(host.consents.isSiteAllowed(QString::fromUtf8(kCallerId), QStringLiteral("example.com:443")));

    // A known user name in another case takes the update path.
    const Json update = request("save", {{"url", "https://example.com/"}, {"username", "ALICE"}, {"password", "n3w!"}});
    auto updating = startTask(bridge->handle(SecretJson(Json(update)), [] { return false; }));
    ASSERT_TRUE(host.consents.pending());
    // ALICE finds the login of alice, so the question is about an update and names the existing
    // login, not the host.
    EXPECT_EQ(host.consents.pending()->ask, BridgeAsk::update);
    EXPECT_EQ(host.consents.pending()->itemName, QStringLiteral("Example"));
    host.consents.answer(host.consents.pending(), FillDecision::allowOnce);
    ASSERT_TRUE(processEventsUntil([&] { return updating->done; }));
    EXPECT_EQ(updating->get(),
              (Json{{"ok", true}, {"state", "ready"}, {"saved", "updated"}, {"changed", true}, {"name", "Example"}}));
    EXPECT_EQ(host.logins[0].password, QStringLiteral("n3w!"));

    // The same password again: updated, nothing changed.
    EXPECT_EQ(callAnswered(update, FillDecision::allowOnce)["changed"], false);

    // A login the user may not edit is refused before asking.
    host.logins[0].canUpdate = false;
    // Sent through call, since no question may come up. The login is the same as before; only its
    // canUpdate has changed.
    EXPECT_EQ(call(update), refused("not_allowed"));
    EXPECT_FALSE(host.consents.pending());
}

TEST_F(BrowserBridgeTest, GenerateCreatesALoginWithAStrongPassword) {
    const Json generate = request("generate", {{"url", "https://new.example/"}, {"username", "dave"}});
    const Json answer = callAnswered(generate, FillDecision::allowOnce);
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["name"], "new.example");
    const QString password = QString::fromStdString(answer["password"].get<std::string>());
    // Twenty characters, and by the program's own measure not weak, so a later fill of this login
    // would not be flagged.
    EXPECT_EQ(password.size(), 20);
    EXPECT_FALSE(isWeakPassword(password));
    ASSERT_EQ(host.saved.size(), 1u);
    // The password sent to the browser must be the very one stored. If the two differed, the user
    // would sign up with a password the vault does not have.
    EXPECT_EQ(host.logins.back().password, password);
    EXPECT_EQ(host.logins.back().username, QStringLiteral("dave"));

    EXPECT_EQ(callAnswered(generate, FillDecision::deny), refused("denied"));
    host.failSecrets = true;
    // Saving throws in the host, and the whole answer is compared: a generated password that was
    // not stored must not reach the page.
    EXPECT_EQ(callAnswered(generate, FillDecision::allowOnce), refused("unavailable"));
}

TEST_F(BrowserBridgeTest, ConnectionClosedWhileAskingAnswersGone) {
    BridgeClient client(bridge->port());
    ASSERT_TRUE(client.connected());
    client.send(request("fill", {{"url", "https://example.com/"}, {"item", "item-1"}}));
    // The client may leave only after the question is open; earlier, the request might never have
    // been read.
    ASSERT_TRUE(processEventsUntil([&] { return host.consents.pending() != nullptr; }));
    client.socket.disconnectFromHost();
    // Waits until the bridge itself has noticed. Answering before that would test an ordinary fill
    // on an open connection.
    ASSERT_TRUE(processEventsUntil([&] { return bridge->openConnections() == 0; }));

    host.consents.answer(host.consents.pending(), FillDecision::allowOnce);
    // Gives the handler time to go on after the answer. Without it the two checks below would pass
    // simply because nothing had run yet.
    test::processEvents();
    EXPECT_EQ(host.reveals, 0);
    EXPECT_TRUE(host.fills.empty());
}

TEST_F(BrowserBridgeTest, LineOverTheLimitIsRefusedAndTheConnectionGoesOn) {
    BridgeClient client(bridge->port());
    ASSERT_TRUE(client.connected());
    // The token has to be shown first: a bad line at the start of a connection closes it, as a
    // later test checks.
    client.send(request("status"));
    EXPECT_EQ(client.answer(), bridge_answer::ready());

    // The line is refused as soon as it is too long; the rest of it, sent long after, is dropped.
    client.sendRaw(QByteArray(kBridgeMaxLineLength + 1, 'a'));
    // No line end has been sent so far, so the answer cannot have waited for one.
    EXPECT_EQ(client.answer(), bridge_answer::failure("bad_request"));
    // Sixteen times 64 KiB, so 1 MiB more of the same line. It must neither be kept nor bring a
    // second refusal.
    for (int i = 0; i < 16; ++i)
        client.sendRaw(QByteArray(64 * 1024, 'b'));
    client.sendRaw("\r\n");
    client.send(request("status"));
    // Reading ready here also shows that nothing else was answered in between: another bad_request
    // would have come first.
    EXPECT_EQ(client.answer(), bridge_answer::ready());
    EXPECT_EQ(client.socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(bridge->openConnections(), 1u);
}

TEST_F(BrowserBridgeTest, BadLinesAreRefusedAndMalformedUtf8ClosesAtOnce) {
    BridgeClient client(bridge->port());
    ASSERT_TRUE(client.connected());
    client.send(request("status"));
    EXPECT_EQ(client.answer(), bridge_answer::ready());
    client.sendRaw("not json\r\n[1]\r{\"token\":\n\n");
    // Four lines in one write: "not json" ended by CR LF, "[1]" by CR alone, the cut-off object by
    // LF, and an empty one. CR LF counts as one end, otherwise there would be five.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(client.answer(), bridge_answer::failure("bad_request")) << i;
    client.send(request("status"));
    EXPECT_EQ(client.answer(), bridge_answer::ready());

    // No line end follows: the connection closes on the bad byte itself.
    client.sendRaw("{\"type\":\"\xC0\xAF");
    // The byte C0 never occurs in valid UTF-8, so no later byte could make the line good. The
    // connection closes with no answer, which the next check confirms.
    EXPECT_TRUE(client.closedByBridge());
    EXPECT_FALSE(client.socket.canReadLine());
}

TEST_F(BrowserBridgeTest, AFirstLineWithoutTheTokenIsAnsweredOnceAndClosesTheConnection) {
    // The list is built before the loop's own token exists, so the token inside it is the
    // fixture's real one, behind a byte order mark. The last entry is a null.
    for (const Json& token : {Json(std::string(43, 'A') + "="), Json("\xEF\xBB\xBF" + token), Json()}) {
        BridgeClient client(bridge->port());
        ASSERT_TRUE(client.connected());
        Json wrong = request("status");
        wrong["token"] = token;
        client.send(wrong);
        EXPECT_EQ(client.answer(), bridge_answer::failure("unauthorized")) << token.dump();
        EXPECT_TRUE(client.closedByBridge());
    }
    // Lines that are no request at all: the same single answer, and the line after them is never read.
    const struct {
        const char* name;
        QByteArray line;
    } garbage[] = {
        {"not JSON", "not json\n"},
        {"not an object", "[1]\n"},
        {"an empty line", "\n"},
        {"too long", QByteArray(kBridgeMaxLineLength + 1, 'a')},
    };
    for (const auto& g : garbage) {
        SCOPED_TRACE(g.name);
        BridgeClient client(bridge->port());
        ASSERT_TRUE(client.connected());
        client.sendRaw(g.line);
        // A valid request right behind the garbage. Its token comes too late: one bad_request is
        // all the client gets, then the connection closes.
        client.send(request("status"));
        EXPECT_EQ(client.answer(), bridge_answer::failure("bad_request"));
        EXPECT_TRUE(client.closedByBridge());
        EXPECT_FALSE(client.socket.canReadLine());
    }
    // Closed on the client's side is not enough; the bridge must have given back the places of all
    // seven connections.
    EXPECT_TRUE(processEventsUntil([&] { return bridge->openConnections() == 0; }));
}

TEST_F(BrowserBridgeTest, ConnectionsWithoutTheTokenCloseAfterTheDeadline) {
    BridgeClient silent(bridge->port());
    BridgeClient shown(bridge->port());
    // A line without an end: no token is shown.
    BridgeClient unfinished(bridge->port());
    ASSERT_TRUE(silent.connected() && shown.connected() && unfinished.connected());
    // A socket can be connected on the client's side before the bridge has accepted it. The
    // deadlines are measured only once the bridge counts all three.
    ASSERT_TRUE(processEventsUntil([&] { return bridge->openConnections() == 3; }));
    shown.send(request("status"));
    EXPECT_EQ(shown.answer(), bridge_answer::ready());
    unfinished.sendRaw("{\"token\":");
    // Lets the bridge take in the unfinished line before the clock moves, so the half request has
    // really arrived.
    test::processEvents();

    // One second short of the deadline, and nobody is closed. The next second makes it complete
    // for the two that showed no token.
    clock.advance(BrowserBridge::tokenDeadline - std::chrono::seconds(1));
    test::processEvents();
    EXPECT_EQ(bridge->openConnections(), 3u);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(silent.closedByBridge());
    EXPECT_TRUE(unfinished.closedByBridge());
    EXPECT_EQ(bridge->openConnections(), 1u);
    shown.send(request("status"));
    EXPECT_EQ(shown.answer(), bridge_answer::ready());
}

TEST_F(BrowserBridgeTest, ConnectionsAreCappedAndAFreedPlaceIsServedAgain) {
    // Each shows the token before the next comes, so none takes another's place.
    std::vector<std::unique_ptr<BridgeClient>> clients;
    // Waiting for the answer in each round makes sure the token was accepted before the next
    // client connects.
    for (std::size_t i = 0; i < BrowserBridge::maxConnections; ++i) {
        clients.push_back(std::make_unique<BridgeClient>(bridge->port()));
        clients.back()->send(request("status"));
        EXPECT_EQ(clients.back()->answer(), bridge_answer::ready());
    }
    EXPECT_EQ(bridge->openConnections(), BrowserBridge::maxConnections);

    BridgeClient extra(bridge->port());
    // Every place is held by a connection that showed the token. Those are not pushed out, so it
    // is the newcomer that has to go.
    EXPECT_TRUE(extra.closedByBridge());
    EXPECT_EQ(bridge->openConnections(), BrowserBridge::maxConnections);

    clients.front()->socket.disconnectFromHost();
    // The place is free only when the bridge has noticed the close. Connecting sooner could make
    // the next client one too many.
    ASSERT_TRUE(processEventsUntil([&] { return bridge->openConnections() < BrowserBridge::maxConnections; }));
    BridgeClient next(bridge->port());
    ASSERT_TRUE(next.connected());
    next.send(request("status"));
    EXPECT_EQ(next.answer(), bridge_answer::ready());

    bridge->stop();
    EXPECT_EQ(bridge->openConnections(), 0u);
    // Starts at the second client, because the first closed its connection itself.
    for (std::size_t i = 1; i < clients.size(); ++i)
        EXPECT_TRUE(clients[i]->closedByBridge());
}

TEST_F(BrowserBridgeTest, HoldersWithoutTheTokenCannotKeepTheExtensionOut) {
    // More silent connections than there are places at all, as another local user would hold them.
    std::vector<std::unique_ptr<BridgeClient>> holders;
    for (std::size_t i = 0; i < BrowserBridge::maxConnections + 8; ++i)
        holders.push_back(std::make_unique<BridgeClient>(bridge->port()));
    // Counted from the clients' side, so the test sees which connections were closed and not just
    // how many the bridge still holds.
    const auto closedHolders = [&] {
        std::size_t closed = 0;
        for (auto& holder : holders)
            closed += holder->socket.state() == QAbstractSocket::UnconnectedState ? 1 : 0;
        return closed;
    };
    // Only maxUnauthenticated of these may stay, so the bridge has to close exactly the
    // difference, though there would be room for more connections in total.
    ASSERT_TRUE(
        processEventsUntil([&] { return closedHolders() == holders.size() - BrowserBridge::maxUnauthenticated; }));
    EXPECT_EQ(bridge->openConnections(), BrowserBridge::maxUnauthenticated);
    // The ones that waited longest made room: the newest still hold their places.
    for (std::size_t i = holders.size() - BrowserBridge::maxUnauthenticated; i < holders.size(); ++i)
        EXPECT_EQ(holders[i]->socket.state(), QAbstractSocket::ConnectedState) << i;

    // The extension comes in all the same, and stays once it showed the token, however many come after it.
    BridgeClient extension(bridge->port());
    // Sending waits for the connection first. The newcomer takes the place of a waiting holder,
    // then moves out of that group by showing the token.
    extension.send(request("status"));
    EXPECT_EQ(extension.answer(), bridge_answer::ready());
    std::vector<std::unique_ptr<BridgeClient>> later;
    // Twice as many as the places without a token, enough to push out the remaining holders and
    // then some of the later ones too.
    for (std::size_t i = 0; i < BrowserBridge::maxUnauthenticated * 2; ++i)
        later.push_back(std::make_unique<BridgeClient>(bridge->port()));
    // The one above maxUnauthenticated is the extension, which keeps its place while every earlier
    // holder is gone.
    ASSERT_TRUE(processEventsUntil([&] {
        return bridge->openConnections() == BrowserBridge::maxUnauthenticated + 1 && closedHolders() == holders.size();
    }));
    extension.send(request("status"));
    EXPECT_EQ(extension.answer(), bridge_answer::ready());
}

TEST_F(BrowserBridgeTest, AnAnswerThePeerDoesNotTakeStopsTheReadingOfItsConnection) {
    // A client that shows the token and then sends empty lines as fast as it can, each worth a bad_request answer
    // forty times its size, and reads nothing.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A plain socket and not a QTcpSocket, which would read answers into its own buffer as events
    // run and so never let them back up.
    ASSERT_GE(fd, 0);
    // Small buffers on the client's side, so that the bridge's answers back up soon.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(bridge->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // The socket does not block, so connect returns before it is done. Being writable is the sign
    // that the connection is ready for the first send.
    pollfd writable{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&writable, 1, 10000), 1);
    const std::string shown = request("status").dump() + "\n";
    // The token goes first; otherwise the first empty line would be the connection's last.
    ASSERT_EQ(::send(fd, shown.data(), shown.size(), MSG_NOSIGNAL), static_cast<ssize_t>(shown.size()));

    const std::string empties(4096, '\n');
    // Bytes sent and lines sent are the same number here, because every byte is a line end. The
    // expected size of the answers rests on that.
    std::size_t sent = 0;
    std::size_t maxHeld = 0;
    // Until the bridge takes no more: its reading stopped and the buffers between are full. A bridge that went on
    // reading would take all of it: the client gives up at 4 MiB.
    for (int quiet = 0; quiet < 50 && sent < (4u << 20);) {
        // Does not block: a full buffer gives a result below zero. The flag keeps a closed
        // connection from ending the test program with a signal.
        const ssize_t n = ::send(fd, empties.data(), empties.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            quiet = 0;
        } else {
            // Counts sends in a row that got nothing through. Events run between them, so fifty
            // mean that the bridge has really stopped reading and is not just slow.
            ++quiet;
        }
        test::processEvents();
        // Measured after each round of events, so a peak in the middle of the flood is caught and
        // not only the final state.
        maxHeld = std::max(maxHeld, bridge->heldBytes());
    }
    // Without this the limit below would also hold for a client that never got a byte through.
    EXPECT_GT(sent, 0u);
    // What waits in the bridge stays within one read and one answer, however much the client sent.
    EXPECT_LE(maxHeld, 20u * 1024) << "sent " << sent;

    // Once the client reads, every line gets its answer, in order.
    std::string received;
    const std::string bad = bridge_answer::failure("bad_request").dump() + "\n";
    const std::string ready = bridge_answer::ready().dump() + "\n";
    // One ready for the token line and one bad_request for each byte sent: a single block of 4096
    // line ends already calls for 4096 answers.
    const std::size_t expected = ready.size() + sent * bad.size();
    char buffer[65536];
    EXPECT_TRUE(processEventsUntil(
        [&] {
            for (;;) {
                // A result of zero or less means closed or nothing there for now. Both go back to
                // the event loop, which lets the bridge write more.
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
            return received.size() >= expected;
        },
        std::chrono::seconds(60)));
    // The wait ends at this size or above it, so the exact comparison also catches answers beyond
    // the expected ones that came with the last read.
    EXPECT_EQ(received.size(), expected);
    EXPECT_EQ(received.substr(0, ready.size()), ready);
    EXPECT_EQ(received.substr(received.size() - bad.size()), bad);
    EXPECT_EQ(bridge->openConnections(), 1u);
    ::close(fd);
}

TEST_F(BrowserBridgeTest, OnlyAFewAnswersOfAConnectionMayWaitAtOnce) {
    // Released fills need no question, but the vault takes a second for each.
    host.consents.noteReleased(QString::fromUtf8(kCallerId), QStringLiteral("example.com:443"),
                               QStringLiteral("item-1"));
    // Keeps each fill open inside reveal until the clock is advanced, so that several answers are
    // waiting at the same time.
    host.revealDelay = std::chrono::seconds(1);
    BridgeClient client(bridge->port());
    // Two more than may wait at once, so that some lines are sure to be held back.
    const std::size_t fills = BrowserBridge::maxWaitingRequests + 2;
    for (std::size_t i = 0; i < fills; ++i)
        client.send(request("fill", {{"url", "https://example.com/"}, {"item", "item-1"}}));
    // A status needs no vault and would be answered at once if it were read. Its silence shows
    // that the lines behind the limit are not being read.
    client.send(request("status"));
    ASSERT_TRUE(
        processEventsUntil([&] { return host.reveals == static_cast<int>(BrowserBridge::maxWaitingRequests); }));
    // The lines after those wait unread, the status too.
    test::processEvents();
    // The wait above ends as soon as the number is reached. Only after another round of events
    // does the same number show that it goes no higher.
    EXPECT_EQ(host.reveals, static_cast<int>(BrowserBridge::maxWaitingRequests));
    EXPECT_FALSE(client.socket.canReadLine());

    // As the vault answers, the rest is read; every line gets its answer.
    std::vector<Json> answers;
    EXPECT_TRUE(processEventsUntil([&] {
        // A quarter of a second per round: a reveal that takes one second ends after four, which
        // makes room for a line that is still waiting.
        clock.advance(std::chrono::milliseconds(250));
        while (client.socket.canReadLine())
            answers.push_back(Json::parse(client.socket.readLine().toStdString()));
        return answers.size() == fills + 1;
    }));
    EXPECT_EQ(host.reveals, static_cast<int>(fills));
    ASSERT_EQ(answers.size(), fills + 1);
    // The answers are counted and not compared in order, since this test does not settle where the
    // status comes among them.
    EXPECT_EQ(std::count(answers.begin(), answers.end(), readyFill("alice", "correct horse battery staple 9!", false)),
              static_cast<std::ptrdiff_t>(fills));
    EXPECT_NE(std::find(answers.begin(), answers.end(), bridge_answer::ready()), answers.end());
}

TEST_F(BrowserBridgeTest, IdleConnectionClosesAfterNinetySeconds) {
    BridgeClient client(bridge->port());
    ASSERT_TRUE(client.connected());
    client.send(request("status"));
    EXPECT_EQ(client.answer(), bridge_answer::ready());
    // Under the limit of ninety seconds. The status that follows starts the count again.
    clock.advance(std::chrono::seconds(80));
    client.send(request("status"));
    EXPECT_EQ(client.answer(), bridge_answer::ready());
    clock.advance(std::chrono::seconds(89)); // a line restarted the limit
    test::processEvents();
    // By now 169 seconds have passed since the first line but 89 since the last, so the connection
    // stays open. One second more makes ninety.
    EXPECT_EQ(client.socket.state(), QAbstractSocket::ConnectedState);
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(client.closedByBridge());
    EXPECT_EQ(bridge->openConnections(), 0u);
}

// Tests the functions for the bridge file directly, with a folder of its own for each test. Where
// a bridge is needed at all, the test builds one whose start is meant to fail.
class PrivateFileTest : public ::testing::Test {
protected:
    // Does not follow links, so a link shows its own mode. A path that is missing or has just
    // vanished gives 0, which the watching test below reads as not exposed.
    static mode_t modeOf(const QString& path) {
        struct stat info {};
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
            return 0;
        return info.st_mode & 07777;
    }

    QTemporaryDir dir;
};

TEST_F(PrivateFileTest, ReplacesTheFileWholeWithModeSixHundredInPrivateFolders) {
    const QString file = dir.path() + QStringLiteral("/a/b/browser-bridge.json");
    BrowserBridge::writePrivateFile(file, "{\"first\":1}");
    // The second write finds the file and both folders already there, so it has to accept its own
    // folders and replace the old content.
    BrowserBridge::writePrivateFile(file, "{\"second\":2}");
    QFile read(file);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), "{\"second\":2}");
    EXPECT_EQ(modeOf(file), 0600u);
    // Both folders were made by the write, and the outer one must be private too, not just the one
    // that holds the file.
    EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/a")), 0700u);
    EXPECT_EQ(modeOf(dir.path() + QStringLiteral("/a/b")), 0700u);
    EXPECT_EQ(
        QDir(dir.path() + QStringLiteral("/a/b")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
        QStringList{QStringLiteral("browser-bridge.json")});
}

TEST_F(PrivateFileTest, NoOtherUserCanReadAnyPartAtAnyMomentWhateverTheUmask) {
    // With an empty mask, files and folders get exactly the modes the code asks for. The mask
    // belongs to the whole process, so it is put back once the writer has ended.
    const mode_t previous = ::umask(0);
    const QString folder = dir.path() + QStringLiteral("/zelvon");
    std::atomic<bool> done{false};
    // Writes again and again while this thread looks at the folder, to catch a file that is open
    // to others for a moment before its mode is set.
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i)
            BrowserBridge::writePrivateFile(folder + QStringLiteral("/browser-bridge.json"), std::string(4096, 't'));
        done = true;
    });
    std::set<std::string> exposed;
    std::size_t seen = 0;
    while (!done) {
        std::error_code error;
        // The folder may not exist yet, and temporary files can vanish during the walk. Both are
        // reported through error, which ends this pass without an exception; the next one starts
        // with a fresh error.
        for (auto it = std::filesystem::recursive_directory_iterator(folder.toStdString(), error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            const mode_t mode = modeOf(QString::fromStdString(it->path().string()));
            ++seen;
            // Any bit for the group or for others counts. The mode is kept in decimal, so 0644
            // would be reported as 420.
            if (mode & 077)
                exposed.insert(it->path().filename().string() + " " + std::to_string(mode));
        }
    }
    writer.join();
    ::umask(previous);
    // The text after the check is only put together when it fails, so the first entry is never
    // read from an empty set.
    EXPECT_TRUE(exposed.empty()) << *exposed.begin();
    // Shows that the watcher met files at all; an empty result would otherwise prove nothing.
    EXPECT_GT(seen, 0u);
    EXPECT_EQ(modeOf(folder + QStringLiteral("/browser-bridge.json")), 0600u);
}

TEST_F(PrivateFileTest, AFailedWriteLeavesNothingBehindAndTheBridgeStopped) {
    // The target is a folder with content: the rename cannot replace it.
    const QString file = dir.path() + QStringLiteral("/browser-bridge.json");
    ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/inside")));
    EXPECT_THROW(BrowserBridge::writePrivateFile(file, "{}"), BridgeStartError);
    // Only the blocking folder is left: the failed write has removed its temporary file.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("browser-bridge.json")});

    ManualClock clock;
    test::TestBridgeHost host(clock);
    // Its folder is the test's own, so its bridge file has the same path as the blocking folder
    // above and the start fails in the same way.
    BrowserBridge bridge(host, dir.path(), clock);
    EXPECT_THROW(runTask(bridge.start()), BridgeStartError);
    EXPECT_FALSE(bridge.isRunning());
    // A start that fails must not leave a port behind that would look usable.
    EXPECT_EQ(bridge.port(), 0);

    // A folder that is a file.
    QFile blocker(dir.path() + QStringLiteral("/blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The path leads through a plain file, so this time the folder cannot be made, a failure that
    // comes before any file is written.
    BrowserBridge blocked(host, dir.path() + QStringLiteral("/blocker/zelvon"), clock);
    EXPECT_THROW(runTask(blocked.start()), BridgeStartError);
    EXPECT_FALSE(blocked.isRunning());
}

TEST_F(PrivateFileTest, AnExistingFolderMustBeTheUsersOwnAndClosedToOthers) {
    const QString open = dir.path() + QStringLiteral("/open");
    const QString group = dir.path() + QStringLiteral("/group");
    const QString own = dir.path() + QStringLiteral("/own");
    const QString link = dir.path() + QStringLiteral("/link");
    for (const auto& [folder, mode] : {std::pair{open, 0777}, std::pair{group, 0770}, std::pair{own, 0700}}) {
        ASSERT_TRUE(QDir().mkpath(folder));
        // Set separately because mkpath follows the process's mask, which would normally take away
        // the very bits being tested.
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), static_cast<mode_t>(mode)), 0);
    }
    // Leads to the one acceptable folder, so a refusal can only be due to the link itself.
    ASSERT_TRUE(QFile::link(own, link));

    for (const QString& folder : {open, group, link}) {
        EXPECT_THROW(BrowserBridge::writePrivateFile(folder + QStringLiteral("/browser-bridge.json"), "{}"),
                     BridgeStartError)
            << folder.toStdString();
        // For the link this lists the folder behind it, so the good write to that folder has to
        // come after the loop.
        EXPECT_TRUE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
    BrowserBridge::writePrivateFile(own + QStringLiteral("/browser-bridge.json"), "{}");
    EXPECT_EQ(modeOf(own + QStringLiteral("/browser-bridge.json")), 0600u);

    // A folder of another user, closed to everyone else: only a superuser can make one to try.
    if (::geteuid() == 0) {
        const QString foreign = dir.path() + QStringLiteral("/foreign");
        ASSERT_TRUE(QDir().mkpath(foreign));
        // The test runs as the superuser here, whom no mode would keep out. Only a look at the
        // owner can refuse this folder.
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        EXPECT_THROW(BrowserBridge::writePrivateFile(foreign + QStringLiteral("/browser-bridge.json"), "{}"),
                     BridgeStartError);
        EXPECT_TRUE(QDir(foreign).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
}

// A process of this test program that waits until the test lets it go: alive, and running this program.
class SameProgramProcess {
public:
    // The child blocks on reading an empty pipe and leaves through _exit, so it runs none of the
    // parent's tests or destructors. If the pipe cannot be made, both fields stay at -1 and end
    // has nothing to do.
    SameProgramProcess() {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            char byte = 0;
            ::close(fds[1]);
            (void)!::read(fds[0], &byte, 1);
            ::_exit(0);
        }
        ::close(fds[0]);
        release = fds[1];
    }
    ~SameProgramProcess() { end(); }
    // Lets it end and reaps it: its id is then free.
    void end() {
        // Closing the write end gives the child's read its end of file. The exchange sets the
        // field to -1, so the destructor can call this again after a test already has.
        if (release >= 0)
            ::close(std::exchange(release, -1));
        // Until it is waited for, an ended child keeps its process id, and the id would not yet
        // count as gone.
        if (pid > 0)
            ::waitpid(std::exchange(pid, -1), nullptr, 0);
    }

    pid_t pid = -1;
    int release = -1;
};

TEST_F(PrivateFileTest, ABridgeFileIsStaleUnlessItsProcessRunsThisProgram) {
    SameProgramProcess gone;
    // Copied first, because end sets the field to -1.
    const pid_t gonePid = gone.pid;
    gone.end();
    SameProgramProcess alive;
    QProcess other;
    // Started without arguments, cat waits on its input, so it stays alive as a process that runs
    // a different program.
    other.start(QStringLiteral("cat"), {});
    ASSERT_TRUE(other.waitForStarted());

    const QString file = dir.path() + QStringLiteral("/browser-bridge.json");
    const auto bridgeFileOf = [](std::int64_t pid) {
        return Json{{"port", 4242}, {"token", std::string(43, 'k') + "="}, {"pid", pid}}.dump();
    };
    // The first two rows differ from the last two only in the process id, so neither the port nor
    // the token decides. Content that names no process counts as stale.
    const struct {
        const char* name;
        std::string text;
        bool stale;
    } cases[] = {
        {"its process is gone", bridgeFileOf(gonePid), true},
        {"its id now runs another program", bridgeFileOf(other.processId()), true},
        {"no process id", R"({"port":4242,"token":"k"})", true},
        {"not a bridge file", "not json", true},
        {"an empty file", "", true},
        {"this program's process", bridgeFileOf(::getpid()), false},
        {"another process of this program", bridgeFileOf(alive.pid), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(file);
        QFile write(file);
        ASSERT_TRUE(write.open(QIODevice::WriteOnly));
        write.write(c.text.data(), static_cast<qint64>(c.text.size()));
        write.close();
        EXPECT_EQ(BrowserBridge::isStaleBridgeFile(file), c.stale);
    }
    // A missing file is not stale: there is nothing to delete.
    EXPECT_FALSE(BrowserBridge::isStaleBridgeFile(dir.path() + QStringLiteral("/missing.json")));
    // cat was started while the pipe of alive was open and can hold a copy of its write end. It
    // has to be gone before alive is let go, or the wait for that child might not end.
    other.kill();
    other.waitForFinished();
}

TEST_F(PrivateFileTest, AStartDeletesAStaleBridgeFileEvenWhenItFails) {
    SameProgramProcess gone;
    const pid_t gonePid = gone.pid;
    gone.end();
    // Others may write to the folder: the start fails when it writes its own file, after it listened.
    const QString folder = dir.path() + QStringLiteral("/open");
    ASSERT_TRUE(QDir().mkpath(folder));
    // Open to the group, which writePrivateFile refuses. Deleting an old file there is still
    // possible.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0770), 0);
    const QString file = folder + QStringLiteral("/browser-bridge.json");
    ManualClock clock;
    test::TestBridgeHost host(clock);
    BrowserBridge bridge(host, folder, clock);
    // The same bridge tries twice and fails both times. The file of the ended process must be gone
    // afterwards, while the one that names this running process must be left alone.
    for (const auto& [pid, kept] : {std::pair{static_cast<std::int64_t>(gonePid), false},
                                    std::pair{static_cast<std::int64_t>(::getpid()), true}}) {
        QFile write(file);
        ASSERT_TRUE(write.open(QIODevice::WriteOnly));
        write.write(QByteArray::fromStdString(Json{{"port", 4242}, {"token", "t"}, {"pid", pid}}.dump()));
        write.close();
        EXPECT_THROW(runTask(bridge.start()), BridgeStartError);
        EXPECT_FALSE(bridge.isRunning());
        EXPECT_EQ(QFile::exists(file), kept) << pid;
    }
}

} // namespace
} // namespace zelvon
