// The SSH connections a terminal host hands out, against a real OpenSSH server on 127.0.0.1.
#include <gtest/gtest.h>

#include "core/ssh/ssh_server_fixture.h"

namespace zelvon {
namespace {

using test::itemLoader;
using test::runTask;
using test::SshServerTest;
using test::TestHost;
using test::trustOnly;

// Nothing but the certificate can log in here, since the item loader has no stored secret to give.
// The address, port and user name that come with the certificate are compared with the server
// entry before the connection is allowed.
TEST_F(SshServerTest, CertificatesFromTheHostAreCheckedAgainstTheServerEntry) {
    TestHost host;
    const Server entry = server(sshd->currentUser());
    // The issue callback holds this by reference, so a later assignment changes what the next
    // certificate is approved for while the entry stays the same.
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

    // The signature would still be good for this user; the differing port alone stops the
    // connection.
    approvedPort = 2222;
    EXPECT_EQ(failureOf(SshConnector(entry, itemLoader(std::nullopt), trust, provider)),
              QStringLiteral("\"web\" was changed and no longer matches what your organization approved: address "
                             "127.0.0.1:") +
                  QString::number(entry.port) +
                  QStringLiteral(" (approved: 127.0.0.1:2222). Not connecting. Ask an owner or admin to review "
                                 "this server."));
    // Put back first, so that the next failure comes from the locked vault and not from the port.
    approvedPort = entry.port;
    host.unlocked = false;
    EXPECT_EQ(failureOf(SshConnector(entry, itemLoader(std::nullopt), trust, provider)),
              QStringLiteral("Could not get an SSH certificate. The vault locked before this finished. Unlock and "
                             "try again."));
}

} // namespace
} // namespace zelvon
