// SSH sign-in with a key, or a password, from the vault against a real sshd on 127.0.0.1, followed with the
// allocator probe from the item's arrival to the end of the connection: no heap block freed on the way by our code
// (our thread, the connection's thread, the key's parse off the UI thread) still holds the key's text, its decoded
// private part, its passphrase or the password. A planted copy in the path must be found.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QPointer>

#include "base/secret_text.h"
#include "core/ssh/ssh_connector.h"
#include "freed_block_probe.h"
#include "support/run_task.h"
#include "support/sshd_fixture.h"

namespace zelvon {
namespace {

using test::FreedBlockProbe;
using test::ProbeScope;
using test::runTask;
using test::SshdFixture;
using test::SshdSuite;

constexpr std::string_view kSshCopiesPassphrase = "Marker-KeyPassphrase-Lw5Gc2Dv";

// Reads one length-prefixed string of an OpenSSH key blob, as a view into it; empty and `ok` false past the end.
QByteArrayView sshCopiesString(QByteArrayView blob, qsizetype& at, bool& ok) {
    if (!ok || at + 4 > blob.size()) {
        ok = false;
        return {};
    }
    const auto* p = reinterpret_cast<const unsigned char*>(blob.constData()) + at;
    const qsizetype length = (qsizetype(p[0]) << 24) | (qsizetype(p[1]) << 16) | (qsizetype(p[2]) << 8) | p[3];
    at += 4;
    if (length > blob.size() - at) {
        ok = false;
        return {};
    }
    const QByteArrayView value = blob.sliced(at, length);
    at += length;
    return value;
}

// Setting up leaves no copy of the key behind either: a block freed unwiped before the probe watches could be
// handed out again, and found, inside the path.
void sshCopiesWipe(QByteArray& bytes) {
    bytes.fill('\0');
}

// The 32-byte seed of an unencrypted OpenSSH ed25519 private key: what the key decodes to.
std::string sshCopiesSeed(const QString& keyText) {
    QByteArray body;
    body.reserve(keyText.size());
    for (const QChar c : keyText)
        if (c != u'\n')
            body.append(static_cast<char>(c.unicode()));
    body.replace("-----BEGIN OPENSSH PRIVATE KEY-----", "");
    body.replace("-----END OPENSSH PRIVATE KEY-----", "");
    QByteArray blob = QByteArray::fromBase64(body);
    sshCopiesWipe(body);
    const struct WipeBlob {
        QByteArray& blob;
        ~WipeBlob() { sshCopiesWipe(blob); }
    } wipingBlob{blob};
    qsizetype at = 15; // "openssh-key-v1" and its NUL
    bool ok = blob.startsWith("openssh-key-v1");
    for (int i = 0; i < 3; ++i) // cipher, KDF, KDF options
        sshCopiesString(blob, at, ok);
    at += 4; // the number of keys
    sshCopiesString(blob, at, ok);
    const QByteArrayView section = sshCopiesString(blob, at, ok);
    qsizetype inner = 8; // two check numbers
    sshCopiesString(section, inner, ok);
    sshCopiesString(section, inner, ok);
    const QByteArrayView secret = sshCopiesString(section, inner, ok);
    if (!ok || secret.size() != 64)
        return {};
    return std::string(secret.constData(), 32);
}

// The third line of the key's Base64 text: a piece of the key as the vault item holds it.
std::string sshCopiesLine(const QString& keyText) {
    std::string line;
    int number = 0;
    for (const QChar c : keyText) {
        if (c == u'\n') {
            if (++number > 3)
                break;
        } else if (number == 3) {
            line.push_back(static_cast<char>(c.unicode()));
        }
    }
    return line;
}

QCoro::Task<std::optional<VaultItem>> sshCopiesAnswer(VaultItem item) {
    co_return item;
}

// The item as it comes from the vault, with one copy of its key left behind where a careless loader would.
QCoro::Task<std::optional<VaultItem>> sshCopiesLeakyAnswer(VaultItem item) {
    test::leaveUnwipedCopy(item.privateKey.view());
    co_return item;
}

QCoro::Task<bool> sshCopiesTrust(bool trusted) {
    co_return trusted;
}

struct SshCopiesCase {
    const char* label;
    bool passphrase;
    bool planted;
};

void PrintTo(const SshCopiesCase& c, std::ostream* out) {
    *out << c.label;
}

// The tests' sshd, started once for the suite.
class SecretCopiesSshBase : public SshdSuite {
protected:
    static Server sshCopiesServer(const QString& user) {
        return Server{.id = QStringLiteral("srv1"),
                      .name = QStringLiteral("web"),
                      .host = sshd->host(),
                      .port = sshd->port(),
                      .username = user,
                      .keyItemId = QStringLiteral("item1")};
    }

    // Signs in with the item the loader answers and closes the connection again, until its thread has ended,
    // while the probe watches for the markers; answers the program's findings. libssh keeps copies of its own in
    // buffers it frees unwiped: those are out of our reach, recorded apart and not counted.
    std::vector<std::string> signInWatched(const Server& server, const SshItemLoader& loader,
                                           const std::vector<std::string_view>& markers) {
        const QString pin = sshd->hostKeyPinLine();
        const HostKeyVerifier trust = [pin](QString type, QString fingerprint) {
            return sshCopiesTrust(hostKeyPinLine(type, fingerprint) == pin);
        };
        FreedBlockProbe::setLibrariesOutOfReach({"/libssh.so"});
        std::vector<std::string> findings;
        {
            ProbeScope probe(markers);
            {
                std::shared_ptr<SshClient> client = runTask(SshConnector(server, loader, trust).connect());
                EXPECT_TRUE(client);
                QPointer<SshClient> watched(client.get());
                if (client)
                    client->close();
                client.reset();
                // The connection's thread ends when the client is deleted.
                EXPECT_TRUE(test::processEventsUntil([&] {
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                    return watched.isNull();
                }));
            }
            findings = probe.findings();
        }
        FreedBlockProbe::setLibrariesOutOfReach({});
        RecordProperty("copies_inside_libssh", ::testing::PrintToString(FreedBlockProbe::libraryFindings()));
        return findings;
    }
};

class SecretCopiesSshTest : public SecretCopiesSshBase, public ::testing::WithParamInterface<SshCopiesCase> {};

// The connector takes the item, checks whether the key is encrypted, parses it off the UI thread, connects, checks
// the host key and signs in; the connection is then closed and its thread ends.
TEST_P(SecretCopiesSshTest, KeySignInLeavesNoCopyOfTheKeyOrItsPassphrase) {
    const SshCopiesCase& c = GetParam();
    const QString name = QStringLiteral("copies_%1").arg(QString::fromLatin1(c.label));
    QString keyText = sshd->addUserKey(name);
    ASSERT_FALSE(keyText.isEmpty());
    std::string seed = sshCopiesSeed(keyText);
    ASSERT_EQ(seed.size(), 32u);
    const QString passphrase = QString::fromLatin1(kSshCopiesPassphrase.data(), kSshCopiesPassphrase.size());
    if (c.passphrase) {
        // Encrypted after the seed was read from the plain key.
        const QString path = sshd->folder() + QLatin1Char('/') + name;
        ASSERT_EQ(test::runProgram(QStringLiteral("/usr/bin/ssh-keygen"),
                                   {QStringLiteral("-q"), QStringLiteral("-p"), QStringLiteral("-P"), QString(),
                                    QStringLiteral("-N"), passphrase, QStringLiteral("-f"), path}),
                  0);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
        QByteArray bytes = file.readAll();
        wipeText(keyText);
        keyText = QString::fromLatin1(bytes);
        sshCopiesWipe(bytes);
    }
    std::string line = sshCopiesLine(keyText);
    ASSERT_FALSE(line.empty());

    VaultItem item;
    item.id = QStringLiteral("item1");
    item.type = VaultItemType::sshKey;
    item.name = QStringLiteral("Deploy key");
    item.privateKey = SecretText(keyText);
    if (c.passphrase)
        item.passphrase = SecretText(passphrase);
    item.secretsLoaded = true;
    const bool planted = c.planted;
    const SshItemLoader loader = [item, planted] {
        return planted ? sshCopiesLeakyAnswer(item) : sshCopiesAnswer(item);
    };

    const std::vector<std::string> findings =
        signInWatched(sshCopiesServer(sshd->currentUser()), loader, {line, seed, kSshCopiesPassphrase});
    if (c.planted)
        EXPECT_FALSE(findings.empty()) << "the planted copy was not found";
    else
        EXPECT_EQ(findings, std::vector<std::string>{});
    wipeText(keyText);
    wipe(seed);
    wipe(line);
}

INSTANTIATE_TEST_SUITE_P(Keys, SecretCopiesSshTest,
                         ::testing::Values(SshCopiesCase{"plain", false, false},
                                           SshCopiesCase{"passphrase", true, false},
                                           SshCopiesCase{"planted", false, true}),
                         [](const ::testing::TestParamInfo<SshCopiesCase>& info) { return info.param.label; });

// Password sign-in, against the server's own password account: the password offered leaves no copy either.
TEST_F(SecretCopiesSshBase, PasswordSignInLeavesNoCopyOfThePassword) {
    QString why;
    const std::optional<SshdFixture::PasswordAccount> account = sshd->passwordAccount(&why);
    if (!account)
        GTEST_SKIP() << "password sign-in not tested: " << why.toStdString();
    VaultItem item;
    item.id = QStringLiteral("item1");
    item.type = VaultItemType::login;
    item.name = QStringLiteral("Server login");
    item.password = SecretText(account->password);
    item.secretsLoaded = true;
    std::string password = utf8Exact(account->password);
    const SshItemLoader loader = [item] { return sshCopiesAnswer(item); };

    EXPECT_EQ(signInWatched(sshCopiesServer(account->user), loader, {password}), std::vector<std::string>{});
    wipe(password);
}

} // namespace
} // namespace zelvon
