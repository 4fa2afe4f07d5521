// Keys made here are read by the real ssh-keygen; keys that ssh-keygen makes (encrypted, legacy PEM) are read here.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>

#include <vector>

#include "core/ssh/ssh_keys.h"

namespace zelvon {
namespace {

struct KeygenRun {
    int exitCode = -1;
    QString out;
};

KeygenRun runKeygen(const QStringList& args) {
    QProcess process;
    process.start(QStringLiteral("ssh-keygen"), args);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()).trimmed()};
}

QString writeKeyFile(const QTemporaryDir& dir, const QString& name, const QString& text) {
    const QString path = dir.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return path;
}

// "SHA256:" and the unpadded Base64 of the digest of the public blob, as ssh-keygen -l prints it.
QString fingerprintOf(const QString& publicLine) {
    const QByteArray blob = QByteArray::fromBase64(publicLine.section(QLatin1Char(' '), 1, 1).toLatin1());
    QByteArray digest = QCryptographicHash::hash(blob, QCryptographicHash::Sha256).toBase64();
    while (digest.endsWith('='))
        digest.chop(1);
    return QStringLiteral("SHA256:") + QString::fromLatin1(digest);
}

// Makes a key with ssh-keygen and answers the private key file's text.
QString keygenKey(const QTemporaryDir& dir, const QString& name, const QStringList& extra) {
    const QString path = dir.filePath(name);
    QStringList args{QStringLiteral("-q"), QStringLiteral("-f"), path, QStringLiteral("-C"), QStringLiteral("made")};
    args += extra;
    EXPECT_EQ(runKeygen(args).exitCode, 0);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QString::fromUtf8(file.readAll());
}

TEST(SshKeys, GeneratedKeyIsAcceptedByOpenSshWithItsCommentAndFingerprint) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const QString& comment : {QStringLiteral("web-01"), QString()}) {
        SCOPED_TRACE(comment.toStdString());
        const GeneratedSshKey key = generateEd25519Key(comment);
        const QStringList fields = key.publicLine.split(QLatin1Char(' '));
        ASSERT_EQ(fields.size(), comment.isEmpty() ? 2 : 3);
        EXPECT_EQ(fields[0], QStringLiteral("ssh-ed25519"));
        if (!comment.isEmpty()) {
            EXPECT_EQ(fields[2], comment);
        }

        // PEM armour with Base64 lines of 70 characters.
        const QStringList lines = key.privateKey.trimmed().split(QLatin1Char('\n'));
        EXPECT_EQ(lines.first(), QLatin1String(kOpenSshPrivateKeyBegin));
        EXPECT_EQ(lines.last(), QStringLiteral("-----END OPENSSH PRIVATE KEY-----"));
        for (int i = 1; i < lines.size() - 2; ++i)
            EXPECT_EQ(lines[i].size(), 70);

        const QString path = writeKeyFile(dir, QStringLiteral("id_gen"), key.privateKey);
        const KeygenRun derived = runKeygen({QStringLiteral("-y"), QStringLiteral("-f"), path});
        ASSERT_EQ(derived.exitCode, 0);
        EXPECT_EQ(derived.out.section(QLatin1Char(' '), 0, 1), fields[0] + QLatin1Char(' ') + fields[1]);

        const KeygenRun listed = runKeygen({QStringLiteral("-l"), QStringLiteral("-f"), path});
        ASSERT_EQ(listed.exitCode, 0);
        const QStringList parts = listed.out.split(QLatin1Char(' '));
        EXPECT_EQ(parts.value(1), fingerprintOf(key.publicLine));
        if (!comment.isEmpty()) {
            EXPECT_EQ(parts.value(2), comment);
        }
        EXPECT_TRUE(listed.out.endsWith(QStringLiteral("(ED25519)")));

        // Our own reading answers the line without the comment, also with blank lines around the text.
        EXPECT_EQ(
            inspectPrivateKey(QStringLiteral("\n\n  ") + key.privateKey + QStringLiteral("\n\n"), QString()).publicLine,
            fields[0] + QLatin1Char(' ') + fields[1]);
    }
    EXPECT_NE(generateEd25519Key(QString()).publicLine, generateEd25519Key(QString()).publicLine);
}

TEST(SshKeys, KeysMadeByOpenSshAreReadWithTheirPassphrase) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* name;
        std::vector<const char*> args;
        const char* passphrase;
        const char* type;
    };
    const Case cases[] = {
        {"ed25519-encrypted", {"-t", "ed25519", "-N", "correct horse"}, "correct horse", "ssh-ed25519"},
        {"ecdsa-pem-plain", {"-t", "ecdsa", "-m", "PEM", "-N", ""}, "", "ecdsa-sha2-nistp256"},
        {"ecdsa-pem-encrypted", {"-t", "ecdsa", "-m", "PEM", "-N", "pem pass"}, "pem pass", "ecdsa-sha2-nistp256"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList args;
        for (const char* arg : c.args)
            args << QString::fromLatin1(arg);
        const QString passphrase = QString::fromLatin1(c.passphrase);
        const QString text = keygenKey(dir, QString::fromLatin1(c.name), args);
        const KeygenRun expected = runKeygen({QStringLiteral("-y"), QStringLiteral("-P"), passphrase,
                                              QStringLiteral("-f"), dir.filePath(QString::fromLatin1(c.name))});
        ASSERT_EQ(expected.exitCode, 0);
        const SshKeyInfo info = inspectPrivateKey(text, passphrase);
        EXPECT_EQ(info.publicLine, expected.out.section(QLatin1Char(' '), 0, 1));
        EXPECT_TRUE(info.publicLine.startsWith(QString::fromLatin1(c.type) + QLatin1Char(' ')));
        if (!passphrase.isEmpty()) {
            for (const QString& wrong : {QString(), QStringLiteral("wrong")}) {
                try {
                    inspectPrivateKey(text, wrong);
                    ADD_FAILURE() << "a wrong passphrase opened the key";
                } catch (const SshKeyError& e) {
                    EXPECT_EQ(e.message(), wrong.isEmpty()
                                               ? QStringLiteral("This key is protected by a passphrase. Enter it "
                                                                "below so the key can be used to connect.")
                                               : QStringLiteral("The passphrase does not open this key."));
                }
            }
        }
    }
}

TEST(SshKeys, UnusableTextsGiveTheirSentence) {
    const GeneratedSshKey key = generateEd25519Key(QStringLiteral("c"));
    QStringList lines = key.privateKey.trimmed().split(QLatin1Char('\n'));
    lines.removeAt(3);
    const QString truncated = lines.join(QLatin1Char('\n'));
    QString damagedHead = key.privateKey;
    damagedHead.replace(QLatin1String(kOpenSshPrivateKeyBegin) + QLatin1Char('\n'),
                        QLatin1String(kOpenSshPrivateKeyBegin) + QStringLiteral("\n%%%%"));

    const struct {
        QString text;
        QString sentence;
    } cases[] = {
        {key.publicLine, QStringLiteral("That is not a private key. It should start with a line like \"-----BEGIN "
                                        "OPENSSH PRIVATE KEY-----\".")},
        {QString(), QStringLiteral("That is not a private key. It should start with a line like \"-----BEGIN "
                                   "OPENSSH PRIVATE KEY-----\".")},
        {truncated, QStringLiteral("This private key could not be read. Check it was copied in full.")},
        {damagedHead, QStringLiteral("This private key file could not be read.")},
        {QStringLiteral("my PRIVATE KEY is secret"), QStringLiteral("This private key file could not be read.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        try {
            inspectPrivateKey(c.text, QStringLiteral("ignored for a plain key"));
            ADD_FAILURE() << "the text was accepted";
        } catch (const SshKeyError& e) {
            EXPECT_EQ(e.message(), c.sentence);
        }
    }
}

} // namespace
} // namespace zelvon
