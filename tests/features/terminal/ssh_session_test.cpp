// SSH sign-in, terminal sessions and their failures against a real OpenSSH server on 127.0.0.1.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/clock.h"
#include "core/api/api_exception.h"
#include "features/terminal/ssh_connector.h"
#include "features/terminal/terminal_host.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"

namespace zelvon {
namespace {

using test::processEventsUntil;
using test::runTask;
using test::SshdFixture;
using test::SshdSuite;
using test::startTask;

QCoro::Task<std::optional<VaultItem>> answerItem(std::optional<VaultItem> item) {
    co_return item;
}

QCoro::Task<std::optional<VaultItem>> refuseItem(QString sentence) {
    throw ApiException(sentence);
    co_return std::nullopt;
}

QCoro::Task<bool> answerTrust(bool trusted) {
    co_return trusted;
}

QCoro::Task<std::shared_ptr<SshCertificateIdentity>> answerIdentity(std::shared_ptr<SshCertificateIdentity> identity) {
    co_return identity;
}

QCoro::Task<std::shared_ptr<SshCertificateIdentity>> refuseIdentity(std::exception_ptr failure) {
    std::rethrow_exception(failure);
    co_return std::shared_ptr<SshCertificateIdentity>();
}

SshItemLoader itemLoader(std::optional<VaultItem> item) {
    return [item] { return answerItem(item); };
}

// Trusts exactly the given pin line, and remembers the line it was asked about.
HostKeyVerifier trustOnly(QString pin, std::shared_ptr<QString> seen = nullptr) {
    return [pin, seen](QString type, QString fingerprint) {
        const QString line = hostKeyPinLine(type, fingerprint);
        if (seen)
            *seen = line;
        return answerTrust(line == pin);
    };
}

VaultItem keyItem(const QString& privateKey, const QString& passphrase = {}) {
    VaultItem item;
    item.id = QStringLiteral("key1");
    item.type = VaultItemType::sshKey;
    item.name = QStringLiteral("Deploy key");
    item.privateKey = SecretText(privateKey);
    item.passphrase = SecretText(passphrase);
    item.secretsLoaded = true;
    return item;
}

VaultItem loginItem(const QString& password) {
    VaultItem item;
    item.id = QStringLiteral("login1");
    item.type = VaultItemType::login;
    item.name = QStringLiteral("Root login");
    item.password = SecretText(password);
    item.secretsLoaded = true;
    return item;
}

class TestHost : public TerminalHost {
public:
    bool demo = false;
    bool unlocked = true;
    std::map<QString, QString> pins;
    std::map<QString, std::vector<QString>> histories;
    std::map<QString, VaultItem> items;
    std::vector<QString> copied;
    std::function<SshCertificate(const QString& publicKeyLine)> issue;
    int certificateRequests = 0;

    bool isDemo() const override { return demo; }
    std::optional<QString> knownHost(const QString& serverId) const override {
        const auto it = pins.find(serverId);
        return it == pins.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<> trustHost(QString serverId, QString pinLine) override {
        pins[serverId] = pinLine;
        co_return;
    }
    std::vector<QString> storedCommandHistory(const QString& serverId) const override {
        const auto it = histories.find(serverId);
        return it == histories.end() ? std::vector<QString>{} : it->second;
    }
    void storeCommandHistory(const QString& serverId, std::vector<QString> commands) override {
        histories[serverId] = std::move(commands);
    }
    bool hasItem(const QString& itemId) const override { return items.count(itemId) > 0; }
    QCoro::Task<VaultItem> revealItem(QString itemId) override {
        // A copy: QCoro moves from what co_return names.
        VaultItem item = items.at(itemId);
        co_return item;
    }
    QCoro::Task<SshCertificate> requestSshCertificate(QString, QString publicKeyLine) override {
        ++certificateRequests;
        co_return issue(publicKeyLine);
    }
    bool isVaultUnlocked() const override { return unlocked; }
    void copySecret(const QString& text) override { copied.push_back(text); }
};

class SshServerTest : public SshdSuite {
protected:
    static void TearDownTestSuite() {
        SshdSuite::TearDownTestSuite();
        delete userKeyText;
        userKeyText = nullptr;
    }

    static Server server(const QString& user, int port = 0) {
        return Server{.id = QStringLiteral("srv1"),
                      .name = QStringLiteral("web"),
                      .host = QStringLiteral("127.0.0.1"),
                      .port = port ? port : sshd->port(),
                      .username = user,
                      .keyItemId = QStringLiteral("key1")};
    }
    // The failure sentence of a connection attempt that must fail.
    static QString failureOf(SshConnector connector) {
        try {
            runTask(connector.connect());
        } catch (const TransportException& e) {
            return e.message();
        }
        return QStringLiteral("(connected)");
    }
    static QString userKey() {
        if (!userKeyText)
            userKeyText = new QString(sshd->addUserKey(QStringLiteral("id_user")));
        return *userKeyText;
    }

    static QString* userKeyText;
};

QString* SshServerTest::userKeyText = nullptr;

TEST_F(SshServerTest, KeySignInReportsTheHostKeyAsOpenSshPrintsIt) {
    auto seen = std::make_shared<QString>();
    SshConnector connector(server(sshd->currentUser()), itemLoader(keyItem(userKey())),
                           trustOnly(sshd->hostKeyPinLine(), seen));
    std::shared_ptr<SshClient> client = runTask(connector.connect());
    ASSERT_TRUE(client);
    EXPECT_EQ(*seen, sshd->hostKeyPinLine());
    const QString remoteUser = runTask(client->run<QString>([](ssh_session) { return QStringLiteral("ran"); }));
    EXPECT_EQ(remoteUser, QStringLiteral("ran"));
    client->close();
}

TEST_F(SshServerTest, KeyFailuresNameTheItemOrTheUser) {
    const QString user = sshd->currentUser();
    const QString locked = sshd->addUserKey(QStringLiteral("id_locked"), QStringLiteral("correct horse"));
    const QString stranger = sshd->addUserKey(QStringLiteral("id_stranger"), {}, false);
    const HostKeyVerifier trust = trustOnly(sshd->hostKeyPinLine());

    // Fails before any network traffic: nothing listens on port 1.
    EXPECT_EQ(failureOf(SshConnector(server(user, 1), itemLoader(keyItem(locked)), trust)),
              QStringLiteral("\"Deploy key\" is passphrase-protected. Add the passphrase to the vault item."));
    EXPECT_EQ(failureOf(SshConnector(server(user, 1), itemLoader(keyItem(locked, QStringLiteral("wrong"))), trust)),
              QStringLiteral("The private key in \"Deploy key\" could not be read. Check the key and its passphrase."));
    EXPECT_EQ(failureOf(SshConnector(server(user), itemLoader(keyItem(stranger)), trust)),
              QStringLiteral("The server rejected the key for ") + user +
                  QStringLiteral(". Make sure its public key is in authorized_keys."));

    std::shared_ptr<SshClient> client = runTask(
        SshConnector(server(user), itemLoader(keyItem(locked, QStringLiteral("correct horse"))), trust).connect());
    EXPECT_TRUE(client);
}

TEST_F(SshServerTest, VaultItemProblemsComeBeforeTheNetwork) {
    const HostKeyVerifier trust = trustOnly(sshd->hostKeyPinLine());
    const Server closed = server(sshd->currentUser(), 1);
    EXPECT_EQ(failureOf(SshConnector(closed, itemLoader(std::nullopt), trust)),
              QStringLiteral("No SSH key or password is linked to web. Edit the server and pick one from your vault."));
    EXPECT_EQ(failureOf(SshConnector(closed, itemLoader(loginItem({})), trust)),
              QStringLiteral("\"Root login\" has no password. Add it to the vault item."));
    EXPECT_EQ(failureOf(SshConnector(closed, itemLoader(keyItem(QStringLiteral("  \n"))), trust)),
              QStringLiteral("No SSH key or password is linked to web. Edit the server and pick one from your vault."));
    EXPECT_EQ(failureOf(SshConnector(
                  closed, [] { return refuseItem(QStringLiteral("This item needs approval.")); }, trust)),
              QStringLiteral("Could not get the sign-in for web from your vault. This item needs approval."));
}

TEST_F(SshServerTest, ConnectionAndHostKeyFailures) {
    const QString user = sshd->currentUser();
    const SshItemLoader key = itemLoader(keyItem(userKey()));
    const QString refused = failureOf(SshConnector(server(user, 1), key, trustOnly(sshd->hostKeyPinLine())));
    EXPECT_EQ(refused, QStringLiteral("Could not connect to 127.0.0.1:1. Connection refused"));
    EXPECT_EQ(failureOf(SshConnector(server(user), key, trustOnly(QStringLiteral("ssh-ed25519 SHA256:someOtherKey")))),
              QStringLiteral("Host key was not trusted. Connection cancelled."));
    Server unresolvable = server(user);
    unresolvable.host = QStringLiteral("no-such-host.invalid");
    EXPECT_TRUE(failureOf(SshConnector(unresolvable, key, trustOnly(sshd->hostKeyPinLine())))
                    .startsWith(QStringLiteral("Could not connect to no-such-host.invalid:")));
}

TEST_F(SshServerTest, PasswordSignIn) {
    QString why;
    const std::optional<SshdFixture::PasswordAccount> account = sshd->passwordAccount(&why);
    if (!account)
        GTEST_SKIP() << "password sign-in not tested: " << why.toStdString();
    const HostKeyVerifier trust = trustOnly(sshd->hostKeyPinLine());
    std::shared_ptr<SshClient> client =
        runTask(SshConnector(server(account->user), itemLoader(loginItem(account->password)), trust).connect());
    EXPECT_TRUE(client);
    EXPECT_EQ(failureOf(SshConnector(server(account->user), itemLoader(loginItem(QStringLiteral("not it"))), trust)),
              QStringLiteral("The server rejected the password for ") + account->user +
                  QStringLiteral(". Check the password in the vault item, or that the server allows password "
                                 "sign-in."));
}

// Work handed to the connection while one of its jobs waits in a blocking call starts as soon as that job ends,
// not at the next keep-alive: the blocking call also watches the loop's wake-up, and must not leave the queued
// work asleep.
TEST_F(SshServerTest, WorkQueuedDuringABlockingCallRunsRightAfterIt) {
    std::shared_ptr<SshClient> client = runTask(
        SshConnector(server(sshd->currentUser()), itemLoader(keyItem(userKey())), trustOnly(sshd->hostKeyPinLine()))
            .connect());
    client->watchConnection();
    // 0: the blocking job has not started; 1: it has, and waits for the next job to be queued; 2: that is queued.
    auto step = std::make_shared<std::atomic<int>>(0);
    // Opening a channel waits for the server's answer. The channel is left open, so that nothing more comes from
    // the server afterwards to wake the loop by chance.
    QCoro::Task<ssh_channel> blocking = client->run<ssh_channel>([step](ssh_session session) {
        step->store(1);
        while (step->load() != 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ssh_channel channel = ssh_channel_new(session);
        if (channel && ssh_channel_open_session(channel) != SSH_OK) {
            ssh_channel_free(channel);
            channel = nullptr;
        }
        return channel;
    });
    while (step->load() != 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QCoro::Task<bool> next = client->run<bool>([](ssh_session) { return true; });
    step->store(2);
    ssh_channel opened = runTask(std::move(blocking));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(runTask(std::move(next), SshClient::kKeepAliveInterval / 3));
    runTask(client->run<bool>([opened](ssh_session) {
        ssh_channel_free(opened);
        return true;
    }));
}

TEST_F(SshServerTest, CertificateSignIn) {
    const QString user = sshd->currentUser();
    const HostKeyVerifier trust = trustOnly(sshd->hostKeyPinLine());
    auto certificateFor = [&](const QString& principal) -> SshCertificateProvider {
        const EphemeralSshKey key = EphemeralSshKey::generate();
        const QString line = sshd->signCertificate(key.publicKeyLine(), principal);
        EXPECT_FALSE(line.isEmpty());
        auto identity = key.identity(line);
        return [identity] { return answerIdentity(identity); };
    };

    std::shared_ptr<SshClient> client =
        runTask(SshConnector(server(user), itemLoader(std::nullopt), trust, certificateFor(user)).connect());
    EXPECT_TRUE(client);

    EXPECT_EQ(failureOf(SshConnector(server(user), itemLoader(std::nullopt), trust,
                                     certificateFor(QStringLiteral("somebody-else")))),
              QStringLiteral("The server rejected the certificate for ") + user +
                  QStringLiteral(". It has to trust your organization's SSH certificate authority."));

    auto refusal = [](std::exception_ptr failure) -> SshCertificateProvider {
        return [failure] { return refuseIdentity(failure); };
    };
    EXPECT_EQ(failureOf(SshConnector(server(user), itemLoader(std::nullopt), trust,
                                     refusal(std::make_exception_ptr(ApiException(QStringLiteral("No access.")))))),
              QStringLiteral("Could not get an SSH certificate. No access."));
    EXPECT_EQ(failureOf(SshConnector(server(user), itemLoader(std::nullopt), trust,
                                     refusal(std::make_exception_ptr(TransportException(QStringLiteral("As is.")))))),
              QStringLiteral("As is."));
}

TEST_F(SshServerTest, CertificatesFromTheHostAreCheckedAgainstTheServerEntry) {
    TestHost host;
    const Server entry = server(sshd->currentUser());
    std::int64_t approvedPort = entry.port;
    std::vector<QString> keysAsked;
    host.issue = [&](const QString& publicKeyLine) {
        keysAsked.push_back(publicKeyLine);
        return SshCertificate{sshd->signCertificate(publicKeyLine, entry.username), QStringLiteral("127.0.0.1"),
                              approvedPort, entry.username};
    };
    const HostKeyVerifier trust = trustOnly(sshd->hostKeyPinLine());
    SshCertificateProvider provider = sshCertificateProvider(host, entry, QStringLiteral("key1"));
    EXPECT_TRUE(runTask(SshConnector(entry, itemLoader(std::nullopt), trust, provider).connect()));
    EXPECT_TRUE(runTask(SshConnector(entry, itemLoader(std::nullopt), trust, provider).connect()));
    ASSERT_EQ(keysAsked.size(), 2u);
    EXPECT_NE(keysAsked[0], keysAsked[1]) << "every attempt makes a new key";

    approvedPort = 2222;
    EXPECT_EQ(failureOf(SshConnector(entry, itemLoader(std::nullopt), trust, provider)),
              QStringLiteral("\"web\" was changed and no longer matches what your organization approved: address "
                             "127.0.0.1:") +
                  QString::number(entry.port) +
                  QStringLiteral(" (approved: 127.0.0.1:2222). Not connecting. Ask an owner or admin to review "
                                 "this server."));
    approvedPort = entry.port;
    host.unlocked = false;
    EXPECT_EQ(failureOf(SshConnector(entry, itemLoader(std::nullopt), trust, provider)),
              QStringLiteral("Could not get an SSH certificate. The vault locked before this finished. Unlock and "
                             "try again."));
}

class TerminalOverSshTest : public SshServerTest {
protected:
    std::unique_ptr<TerminalSession> openSession(TestHost& host) {
        host.items[QStringLiteral("key1")] = keyItem(userKey());
        auto session = createTerminalSession(host, server(sshd->currentUser()));
        return session;
    }
    static bool screenContains(TerminalSession& session, const QString& text) {
        const TerminalEmulator& terminal = session.emulator();
        for (int line = 0; line < terminal.lineCount(); ++line)
            if (terminal.lineText(line).contains(text))
                return true;
        return false;
    }
    // Types the line key by key and, as a person would, presses Enter once the shell has echoed it.
    static void typeLine(TerminalSession& session, const QString& line) {
        for (const QString& key : line.split(QString(), Qt::SkipEmptyParts))
            session.emulator().typeText(key);
        EXPECT_TRUE(processEventsUntil([&] { return session.emulator().cursorLineText().endsWith(line); }));
        session.emulator().pressKey(TerminalKey::enter);
    }
};

TEST_F(TerminalOverSshTest, CommandOutputWindowSizeAndDroppedConnection) {
    TestHost host;
    host.pins[QStringLiteral("srv1")] = sshd->hostKeyPinLine();
    std::unique_ptr<TerminalSession> session = openSession(host);
    EXPECT_EQ(session->server().hostKeyFingerprint, sshd->hostKeyPinLine());
    runTask(session->connect());
    ASSERT_EQ(session->status(), SessionStatus::connected) << session->error().value_or(QString()).toStdString();
    EXPECT_FALSE(session->hostKeyPrompt().has_value());

    typeLine(*session, QStringLiteral("export PS1='$ '; echo zelvon-$((6*7))"));
    ASSERT_TRUE(processEventsUntil([&] { return screenContains(*session, QStringLiteral("zelvon-42")); }));
    ASSERT_TRUE(processEventsUntil([&] { return session->emulator().cursorLineText() == QStringLiteral("$"); }));

    typeLine(*session, QStringLiteral("stty size"));
    ASSERT_TRUE(processEventsUntil([&] { return screenContains(*session, QStringLiteral("24 80")); }));
    session->emulator().resize(100, 30);
    typeLine(*session, QStringLiteral("stty size"));
    ASSERT_TRUE(processEventsUntil([&] { return screenContains(*session, QStringLiteral("30 100")); }));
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
    runTask(session->connect());
    EXPECT_EQ(session->status(), SessionStatus::connected) << "reconnecting opens a new transport";
    session->disconnect();
    EXPECT_EQ(session->status(), SessionStatus::closed);
}

TEST_F(TerminalOverSshTest, DemoModeNeedsNoServer) {
    ManualClock clock;
    Clock::setDefault(&clock);
    TestHost host;
    host.demo = true;
    Server nowhere = server(QStringLiteral("dev"), 1);
    auto session = createTerminalSession(host, nowhere);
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
    std::unique_ptr<SshdFixture> sshd = SshdFixture::start(&why);
    if (!sshd)
        GTEST_SKIP() << "no test sshd: " << why.toStdString();
    const QString oldPin = sshd->hostKeyPinLine();
    ASSERT_TRUE(sshd->replaceHostKey());
    const QString newPin = sshd->hostKeyPinLine();
    ASSERT_NE(oldPin, newPin);

    TestHost host;
    host.pins[QStringLiteral("srv1")] = oldPin;
    host.items[QStringLiteral("key1")] = keyItem(sshd->addUserKey(QStringLiteral("id_user")));
    auto session = createTerminalSession(host, Server{.id = QStringLiteral("srv1"),
                                                      .name = QStringLiteral("web"),
                                                      .host = QStringLiteral("127.0.0.1"),
                                                      .port = sshd->port(),
                                                      .username = sshd->currentUser(),
                                                      .keyItemId = QStringLiteral("key1")});

    auto attempt = startTask(session->connect());
    ASSERT_TRUE(processEventsUntil([&] { return session->hostKeyPrompt().has_value() || attempt->done; }));
    ASSERT_TRUE(session->hostKeyPrompt().has_value());
    EXPECT_TRUE(session->hostKeyPrompt()->isChangedKey());
    EXPECT_EQ(session->hostKeyPrompt()->previouslyTrusted, oldPin);
    EXPECT_EQ(hostKeyPinLine(session->hostKeyPrompt()->keyType, session->hostKeyPrompt()->fingerprint), newPin);
    session->answerHostKey(false);
    ASSERT_TRUE(processEventsUntil([&] { return attempt->done; }));
    EXPECT_EQ(session->status(), SessionStatus::failed);
    EXPECT_EQ(session->error(), QStringLiteral("Host key was not trusted. Connection cancelled."));
    EXPECT_EQ(host.pins[QStringLiteral("srv1")], oldPin);

    auto second = startTask(session->connect());
    ASSERT_TRUE(processEventsUntil([&] { return session->hostKeyPrompt().has_value() || second->done; }));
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
    EXPECT_EQ(host.pins[QStringLiteral("srv1")], newPin);
    EXPECT_EQ(session->server().hostKeyFingerprint, newPin);
}

} // namespace
} // namespace zelvon
