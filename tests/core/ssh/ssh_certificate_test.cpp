// The per-connection certificate key, its SSH encodings, the approved-connection check and the pure parts of
// the connector (keyboard-interactive answers, the encrypted-key test).
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sodium.h>

#include "core/ssh/ssh_certificate.h"
#include "core/ssh/ssh_connector.h"
#include "support/sshd_fixture.h"

namespace zelvon {
namespace {

Bytes seedOf(std::uint8_t value) {
    return Bytes(32, value);
}

TEST(EphemeralSshKey, PublicKeyLineIsTheOpenSshForm) {
    const EphemeralSshKey key = EphemeralSshKey::fromSeed(seedOf(7));
    const QString line = key.publicKeyLine();
    EXPECT_EQ(line.size(), 80);
    EXPECT_TRUE(line.startsWith(QStringLiteral("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI")));
    EXPECT_EQ(EphemeralSshKey::generate().publicKeyLine().size(), 80);
    EXPECT_NE(EphemeralSshKey::generate().publicKeyLine(), EphemeralSshKey::generate().publicKeyLine());

    // OpenSSH reads the line as an Ed25519 public key.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("key.pub")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(line.toLatin1() + '\n');
    file.close();
    QByteArray listing;
    ASSERT_EQ(test::runProgram(QStringLiteral("/usr/bin/ssh-keygen"),
                               {QStringLiteral("-l"), QStringLiteral("-f"), file.fileName()}, &listing),
              0);
    EXPECT_TRUE(listing.contains("(ED25519)"));
}

TEST(EphemeralSshKey, SignsWithTheSshSignatureBlobUntilWiped) {
    EphemeralSshKey key = EphemeralSshKey::fromSeed(seedOf(9));
    const Bytes data = {1, 2, 3, 4, 5};
    const Bytes blob = key.sign(data);
    const Bytes type = sshString(asBytes("ssh-ed25519"));
    ASSERT_EQ(blob.size(), type.size() + 4 + 64);
    EXPECT_TRUE(std::equal(type.begin(), type.end(), blob.begin()));
    EXPECT_EQ(Bytes(blob.begin() + 15, blob.begin() + 19), (Bytes{0, 0, 0, 64}));
    EXPECT_EQ(crypto_sign_verify_detached(blob.data() + 19, data.data(), data.size(), key.keyPair().bytes().data()), 0);

    const auto identity = key.identity(QStringLiteral("ssh-ed25519-cert-v01@openssh.com AAAAB3Rlc3Q= comment"));
    EXPECT_EQ(identity->typeName(), QStringLiteral("ssh-ed25519-cert-v01@openssh.com"));
    EXPECT_EQ(identity->publicKey(), (Bytes{0, 0, 0, 7, 't', 'e', 's', 't'}));
    EXPECT_FALSE(identity->probes());
    EXPECT_EQ(identity->sign(data), blob);

    key.wipe();
    try {
        identity->sign(data);
        FAIL() << "signing with a wiped key";
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.code(), CryptoErrorCode::keyWiped);
    }
}

TEST(EphemeralSshKey, RefusesLinesThatAreNotEd25519Certificates) {
    const EphemeralSshKey key = EphemeralSshKey::fromSeed(seedOf(1));
    for (const QString& line : {key.publicKeyLine(), QStringLiteral("ssh-ed25519-cert-v01@openssh.com"),
                                QStringLiteral("ssh-rsa-cert-v01@openssh.com AAAAB3Rlc3Q="), QString(),
                                QStringLiteral("ssh-ed25519-cert-v01@openssh.com !!!")}) {
        try {
            key.identity(line);
            ADD_FAILURE() << line.toStdString();
        } catch (const SshCertificateFormatError& e) {
            EXPECT_STREQ(e.what(), "Not an Ed25519 SSH certificate");
        }
    }
}

TEST(ApprovedConnectionMismatch, ComparesAddressThenUser) {
    const Server server{.name = QStringLiteral("db"),
                        .host = QStringLiteral("DB.example.com"),
                        .port = 22,
                        .username = QStringLiteral("deploy")};
    struct Case {
        std::optional<QString> host;
        std::optional<std::int64_t> port;
        std::optional<QString> user;
        std::optional<QString> expected;
    };
    const QString tail = QStringLiteral(". Not connecting. Ask an owner or admin to review this server.");
    const QString head = QStringLiteral("\"db\" was changed and no longer matches what your organization approved: ");
    const std::vector<Case> cases = {
        {QStringLiteral("  db.EXAMPLE.com "), 22, QStringLiteral("deploy"), std::nullopt},
        {QStringLiteral("db.example.com"), 2222, QStringLiteral("deploy"),
         head + QStringLiteral("address DB.example.com:22 (approved: db.example.com:2222)") + tail},
        {QStringLiteral("other"), 22, QStringLiteral("root"),
         head + QStringLiteral("address DB.example.com:22 (approved: other:22), user deploy (approved: root)") + tail},
        {QStringLiteral("db.example.com"), 22, QStringLiteral("Deploy"),
         head + QStringLiteral("user deploy (approved: Deploy)") + tail},
        {std::nullopt, 22, QStringLiteral("deploy"),
         QStringLiteral("The certificate did not say which server it is for. Not connecting.")},
        {QStringLiteral("db.example.com"), std::nullopt, QStringLiteral("deploy"),
         QStringLiteral("The certificate did not say which server it is for. Not connecting.")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(approvedConnectionMismatch(server, c.host, c.port, c.user), c.expected);
}

TEST(KeyboardInteractive, AnswersOneHiddenQuestionOnce) {
    const QString password = QStringLiteral("s3cret");
    bool given = false;
    EXPECT_EQ(keyboardInteractiveAnswers({}, password, given), std::vector<QString>{});
    EXPECT_EQ(keyboardInteractiveAnswers({{QStringLiteral("Code:"), true}}, password, given), std::nullopt);
    EXPECT_EQ(keyboardInteractiveAnswers({{QStringLiteral("Password:"), false}, {QStringLiteral("OTP:"), false}},
                                         password, given),
              std::nullopt);
    EXPECT_FALSE(given);
    EXPECT_EQ(keyboardInteractiveAnswers({{QStringLiteral("Password:"), false}}, password, given),
              std::vector<QString>{password});
    EXPECT_TRUE(given);
    EXPECT_EQ(keyboardInteractiveAnswers({{QStringLiteral("Password:"), false}}, password, given), std::nullopt);
}

TEST(PrivateKeys, TellsEncryptedKeys) {
    QTemporaryDir dir;
    auto make = [&](const char* name, const char* type, const char* passphrase, bool pem) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QStringList args{QStringLiteral("-q"),
                         QStringLiteral("-t"),
                         QString::fromLatin1(type),
                         QStringLiteral("-N"),
                         QString::fromLatin1(passphrase),
                         QStringLiteral("-f"),
                         path};
        if (pem)
            args << QStringLiteral("-m") << QStringLiteral("PEM") << QStringLiteral("-b") << QStringLiteral("2048");
        EXPECT_EQ(test::runProgram(QStringLiteral("/usr/bin/ssh-keygen"), args), 0);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromLatin1(file.readAll());
    };
    EXPECT_FALSE(isEncryptedPrivateKey(make("plain", "ed25519", "", false)));
    EXPECT_TRUE(isEncryptedPrivateKey(make("locked", "ed25519", "passphrase", false)));
    EXPECT_TRUE(isEncryptedPrivateKey(make("pem", "rsa", "passphrase", true)));
    EXPECT_FALSE(isEncryptedPrivateKey(QStringLiteral("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n")));
    EXPECT_THROW(isEncryptedPrivateKey(QStringLiteral("-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n"
                                                      "-----END OPENSSH PRIVATE KEY-----")),
                 std::runtime_error);
}

} // namespace
} // namespace zelvon
