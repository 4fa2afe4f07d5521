// The browser bridge followed with the allocator probe: a client on loopback shows the token, has a password filled
// and another one saved, and neither the token nor either password is left in freed memory by the bridge.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include "core/bridge/bridge_test_host.h"
#include "core/bridge/browser_bridge.h"
#include "freed_block_probe.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

using test::FreedBlockProbe;
using test::ProbeScope;

constexpr std::string_view kBridgeCopiesFilled = "Marker-Bridge-Filled-Hq3Lw9Tz-long-enough";
constexpr std::string_view kBridgeCopiesSaved = "Marker-Bridge-Saved-Vn6Rk2Pc-long-enough";
const char* const kBridgeCopiesOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
const char* const kBridgeCopiesCaller = "abcdefghijklmnopabcdefghijklmnop";

// One request line out and one answer line back over a blocking socket.
std::string bridgeCopiesExchange(int fd, const std::string& line) {
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return {};
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
        answer.push_back(c);
    return answer;
}

TEST(SecretCopiesBridge, TheTokenAndFilledAndSavedPasswordsLeaveNoCopy) {
    ManualClock clock;
    test::TestBridgeHost host(clock);
    host.approved.insert(QString::fromLatin1(kBridgeCopiesCaller));
    host.logins = {test::bridgeLogin("item-1", "Example", "https://example.com", "alice",
                                     std::string(kBridgeCopiesFilled).c_str())};
    // The fill passes without a question; the save asks.
    host.consents.noteReleased(QString::fromLatin1(kBridgeCopiesCaller), QStringLiteral("example.com:443"),
                               QStringLiteral("item-1"));
    QTemporaryDir dir;
    auto bridge = std::make_unique<BrowserBridge>(host, dir.path() + QStringLiteral("/zelvon"), clock);
    test::runTask(bridge->start());
    std::string token;
    {
        QFile file(bridge->bridgeFilePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        token = Json::parse(file.readAll().toStdString()).at("token").get<std::string>();
    }
    const quint16 port = bridge->port();

    std::string fillAnswer;
    std::string saveAnswer;
    std::vector<std::string> findings;
    {
        ProbeScope probe({token, kBridgeCopiesFilled, kBridgeCopiesSaved});
        std::atomic<bool> done{false};
        // The client is the browser's side: its own copies do not count.
        std::thread client([&] {
            FreedBlockProbe::ignoreThisThread();
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                const Json fill = {{"token", token},
                                   {"caller", kBridgeCopiesOrigin},
                                   {"type", "fill"},
                                   {"url", "https://example.com/"},
                                   {"item", "item-1"}};
                fillAnswer = bridgeCopiesExchange(fd, fill.dump() + "\n");
                const Json save = {{"token", token},    {"caller", kBridgeCopiesOrigin},
                                   {"type", "save"},    {"url", "https://shop.example.com/"},
                                   {"username", "ada"}, {"password", std::string(kBridgeCopiesSaved)}};
                saveAnswer = bridgeCopiesExchange(fd, save.dump() + "\n");
            }
            ::close(fd);
            done = true;
        });
        EXPECT_TRUE(test::processEventsUntil([&] {
            if (auto waiting = host.consents.pending())
                host.consents.answer(waiting, FillDecision::allowOnce);
            return done.load();
        }));
        client.join();
        test::processEvents();
        bridge->stop();
        bridge.reset();
        findings = probe.findings();
    }
    EXPECT_EQ(findings, std::vector<std::string>{});
    EXPECT_EQ(Json::parse(fillAnswer).value("password", ""), kBridgeCopiesFilled) << fillAnswer;
    EXPECT_EQ(Json::parse(saveAnswer).value("saved", ""), "created") << saveAnswer;
    EXPECT_GT(FreedBlockProbe::scanned(), 0u);
}

TEST(SecretCopiesBridge, StartingLeavesNoCopyOfItsNewToken) {
    ManualClock clock;
    test::TestBridgeHost host(clock);
    QTemporaryDir dir;
    BrowserBridge bridge(host, dir.path() + QStringLiteral("/zelvon"), clock);
    // The token is drawn during the start: every block freed meanwhile is kept and searched once it is known.
    const std::string planted = "Marker-Bridge-Planted-Jt5Xc8Qm-long-enough";
    std::vector<std::string> watched;
    FreedBlockProbe::keepFreedBlocks(true);
    {
        ProbeScope probe({});
        test::runTask(bridge.start());
        // A copy left on the way shows that the search finds one.
        test::leaveUnwipedCopy(planted);
        watched = probe.findings();
    }
    FreedBlockProbe::keepFreedBlocks(false);
    std::string token;
    {
        QFile file(bridge.bridgeFilePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        token = Json::parse(file.readAll().toStdString()).at("token").get<std::string>();
    }
    EXPECT_TRUE(watched.empty());
    EXPECT_EQ(FreedBlockProbe::keptOverflow(), 0u);
    // Its 43 characters before the padding are the secret: a copy without the "=" counts too.
    ASSERT_EQ(token.size(), 44u);
    EXPECT_EQ(FreedBlockProbe::findInKept({std::string_view(token).substr(0, 43)}), std::vector<std::string>{});
    EXPECT_EQ(FreedBlockProbe::findInKept({planted}).size(), 1u);
    bridge.stop();
}

} // namespace
} // namespace zelvon
