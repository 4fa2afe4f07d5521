// The terminal screen over a real sshd on 127.0.0.1: the first connection asks about the host key, trusting it
// pins the key for the server, and a typed command's output appears on the screen.
#include "core/app_state/server_connections.h"
#include "features/terminal/terminal_a11y.h"
#include "features/terminal/terminal_screen.h"
#include "features/terminal/terminal_view.h"
#include "servers_fixture.h"
#include "support/sshd_fixture.h"

namespace zelvon::test {
namespace {

// The demo server's vault, but the terminal uses real SSH.
class ServersSshApi final : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;
    // The single change from the mock: vault calls are still answered in memory, while code that
    // asks whether this is the demo gets no for an answer.
    bool isDemo() const override { return false; }
};

class ServersOverSshTest : public ServersViewTest {};

TEST_F(ServersOverSshTest, FirstConnectionVerifiesTheHostThenRunsACommand) {
    QString why;
    // A machine that cannot start an sshd skips the test instead of failing it, and the reason
    // goes into the output.
    std::unique_ptr<SshdFixture> sshd = SshdFixture::start(&why);
    if (!sshd)
        GTEST_SKIP() << "no test sshd: " << why.toStdString();
    // The fixture's API is replaced before openItems(), so that the account is opened on this one.
    api = std::make_shared<ServersSshApi>(clock, Microseconds::zero());
    AppState& state = openItems();
    VaultItem key = login(QStringLiteral("deploy key"), QString());
    key.type = VaultItemType::sshKey;
    // The private key comes from the sshd fixture, so the login made with it is one this server
    // accepts.
    key.privateKey = SecretText(sshd->addUserKey(QStringLiteral("id_servers")));
    // The saved item replaces the local one because the server entry below needs its id.
    key = runTask(saving(state).saveItem(key));
    Server entry;
    entry.name = QStringLiteral("loopback");
    entry.host = sshd->host();
    entry.port = sshd->port();
    entry.username = sshd->currentUser();
    entry.keyItemId = key.id;
    const Server server = runTask(state.part<ServerConnections>().saveServer(entry));

    ServersScreen* screen = showServers(state);
    screen->cards()[0]->findChild<QPushButton*>(QStringLiteral("serverConnect"))->click();
    auto* terminal = qobject_cast<TerminalScreen*>(screen->currentPage());
    ASSERT_NE(terminal, nullptr);
    TerminalSession& session = *state.part<ServerConnections>().sessions().front();
    TerminalOverlay* overlay = terminal->currentPane()->overlay();

    ASSERT_TRUE(settle([&] { return session.hostKeyPrompt().has_value(); }))
        << session.error().value_or(QString()).toStdString();
    // A second wait is needed: the session can hold the prompt before the overlay has built its
    // buttons.
    ASSERT_TRUE(settle([&] { return overlay->findChild<QPushButton*>(QStringLiteral("hostKeyTrust")); }));
    EXPECT_EQ(overlay->findChild<QLabel*>(QStringLiteral("hostKeyHeading"))->text(),
              QStringLiteral("Verify this server"));
    // Key type, a space and the fingerprint make up the line that is pinned. The same line must
    // come back from knownHost() once the key is trusted.
    EXPECT_EQ(session.hostKeyPrompt()->keyType + QLatin1Char(' ') + session.hostKeyPrompt()->fingerprint,
              sshd->hostKeyPinLine());
    overlay->findChild<QPushButton*>(QStringLiteral("hostKeyTrust"))->click();
    ASSERT_TRUE(settle([&] { return session.status() == SessionStatus::connected; }))
        << session.error().value_or(QString()).toStdString();
    EXPECT_EQ(state.part<ServerConnections>().knownHost(server.id), sshd->hostKeyPinLine());
    EXPECT_FALSE(overlay->dims());

    TerminalView* view = terminal->currentPane()->view();
    // The shell has to work out 6*7. The typed line contains no zelvon-42, so finding that text
    // proves that the command ran and was not merely echoed.
    QTest::keyClicks(view, QStringLiteral("echo zelvon-$((6*7))"));
    QTest::keyClick(view, Qt::Key_Return);
    EXPECT_TRUE(settle([&] { return lastTerminalLines(session.emulator()).contains(QStringLiteral("zelvon-42")); }));
}

} // namespace
} // namespace zelvon::test
