// SSH sign-in and its failures against a real OpenSSH server on 127.0.0.1.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/ssh/ssh_server_fixture.h"

namespace zelvon {
namespace {

using test::answerIdentity;
using test::itemLoader;
using test::keyItem;
using test::loginItem;
using test::refuseIdentity;
using test::refuseItem;
using test::runTask;
using test::SshdFixture;
using test::SshServerTest;
using test::trustOnly;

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

} // namespace
} // namespace zelvon
