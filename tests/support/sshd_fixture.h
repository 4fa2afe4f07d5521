// A real OpenSSH server for tests: sshd on 127.0.0.1 at a free port, with its own host key, a user CA and an
// authorized_keys file, all in a temporary folder. Key and certificate sign-in use the account running the
// tests. Password sign-in uses an account of the server's own, "zelvon-ssh-test", with a random password made at
// start: a small library loaded into this sshd only answers that account's entry (see
// sshd_password/sshd_password_shim.cpp), so no account is added to the machine. The account runs as the user
// running the tests, or as nobody when that is root.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace zelvon::test {

class SshdFixture {
public:
    // The account and password for password sign-in, and the ids its sessions run as.
    struct PasswordAccount {
        QString user;
        QString password;
        unsigned userId = 0;
        unsigned groupId = 0;
    };

    // Starts the server; answers none (with the reason in whyNot) when sshd or ssh-keygen is missing or sshd
    // would not start.
    static std::unique_ptr<SshdFixture> start(QString* whyNot = nullptr);
    ~SshdFixture();
    SshdFixture(const SshdFixture&) = delete;
    SshdFixture& operator=(const SshdFixture&) = delete;

    QString host() const { return QStringLiteral("127.0.0.1"); }
    int port() const { return _port; }
    // The temporary folder that holds the keys and the configuration.
    QString folder() const { return _dir.path(); }
    // The account running the tests (signs in with keys and certificates).
    QString currentUser() const { return _user; }
    // The host key's pin line as ssh-keygen prints its fingerprint: key type, a space, "SHA256:..." .
    QString hostKeyPinLine() const { return _hostPin; }
    // The password account, when the server has one (the library behind it was built); otherwise none and the
    // reason.
    std::optional<PasswordAccount> passwordAccount(QString* whyNot = nullptr) const;

    // Makes a new user key (OpenSSH format, ed25519 unless told otherwise), adds its public key to the
    // authorized keys unless told not to, and answers the private key text.
    QString addUserKey(const QString& name, const QString& passphrase = {}, bool authorize = true,
                       const QString& type = QStringLiteral("ed25519"));
    // Signs a public key line with the user CA for the principal; answers the certificate line.
    QString signCertificate(const QString& publicKeyLine, const QString& principal,
                            const QString& validity = QStringLiteral("+1h"));
    // Ends every connection the server holds (its per-connection processes), leaving it listening.
    void dropConnections();
    // Restarts the server on the same port with a freshly made host key.
    bool replaceHostKey();

private:
    SshdFixture() = default;
    bool writeConfig();
    bool launch(QString* whyNot);
    void stop();
    bool makeHostKey();
    QString passwordFile() const;
    static unsigned accountUserId();
    static unsigned accountGroupId();
    bool writePasswordFile();

    QTemporaryDir _dir;
    int _port = 0;
    QString _user;
    QString _hostPin;
    std::unique_ptr<QProcess> _sshd;
    int _hostKeyGeneration = 0;
    QString _password;
};

// A suite whose cases share one test server: started before the first case, stopped after the last. Each case is
// skipped, with the reason, where the server cannot run here; a suite's own SetUp calls this one first and returns
// when the case is skipped.
class SshdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        QString why;
        sshd = SshdFixture::start(&why).release();
        whyNoServer() = why;
    }
    static void TearDownTestSuite() {
        delete sshd;
        sshd = nullptr;
    }
    void SetUp() override {
        if (!sshd)
            GTEST_SKIP() << "no test sshd: " << whyNoServer().toStdString();
    }

    static inline SshdFixture* sshd = nullptr;

private:
    static QString& whyNoServer() {
        static QString why;
        return why;
    }
};

// Runs a program to its end; answers its exit code (-1 when it did not start) and its standard output.
int runProgram(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
               const QByteArray& input = {});

} // namespace zelvon::test
