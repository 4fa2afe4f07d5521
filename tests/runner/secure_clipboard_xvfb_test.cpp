// The secure clipboard on a real X clipboard: two programs on a virtual display, one that copies through the
// application's secure clipboard and the runner's host, one that looks at the clipboard as any other program
// would. Both are this test program, started again as a peer that takes commands on its standard input.
// Skipped where Xvfb is missing.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/channel_messenger.h"
#include "platform/clipboard.h"
#include "runner/secure_clipboard_host.h"
#include "support/run_task.h"
#include "widgets/secure_clipboard.h"

namespace zelvon {
namespace {

constexpr const char* peerVariable = "ZELVON_CLIPBOARD_PEER";
constexpr const char* replyPrefix = "peer: ";

QString encoded(const QString& text) {
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QString decoded(const QString& text) {
    return QString::fromUtf8(QByteArray::fromBase64(text.toLatin1()));
}

void reply(const QString& line) {
    std::printf("%s%s\n", replyPrefix, qUtf8Printable(line));
    std::fflush(stdout);
}

// One peer program: the module's secure clipboard over the runner's host on the real clipboard, time that moves
// when told, and a look at the clipboard as another program sees it.
class ClipboardPeer {
public:
    ClipboardPeer() {
        runnerSide.connectPeer(moduleSide.port());
        moduleSide.connectPeer(runnerSide.port());
        SecureClipboardHost::create(runnerSide, clipboard);
        secure.attach(moduleSide);
    }
    ~ClipboardPeer() { SecureClipboardHost::destroy(); }

    bool handle(const QString& line) {
        const QString command = line.section(u' ', 0, 0);
        const QString argument = line.section(u' ', 1);
        if (command == QLatin1String("secret")) {
            test::runTask(secure.copySecret(decoded(argument)));
            reply(QStringLiteral("ok"));
        } else if (command == QLatin1String("plain")) {
            clipboard.writeText(decoded(argument));
            reply(QStringLiteral("ok"));
        } else if (command == QLatin1String("advance")) {
            clock.advance(std::chrono::seconds(argument.toInt()));
            reply(QStringLiteral("ok"));
        } else if (command == QLatin1String("read")) {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
            const QByteArray hint = data ? data->data(QString::fromLatin1(passwordManagerHintFormat)) : QByteArray("-");
            const std::optional<QString> text = clipboard.readText();
            reply(QStringLiteral("text=%1 hint=%2")
                      .arg(text ? encoded(*text) : QStringLiteral("-"),
                           QString::fromLatin1(hint.isEmpty() ? "-" : hint)));
        } else if (command == QLatin1String("quit")) {
            reply(QStringLiteral("bye"));
            return false;
        } else {
            reply(QStringLiteral("unknown"));
        }
        return true;
    }

    ChannelMessenger runnerSide;
    ChannelMessenger moduleSide;
    LinuxClipboard clipboard;
    ManualClock clock;
    SecureClipboard secure{clipboard, clock};
};

// Runs only as a peer started by the tests below.
TEST(SecureClipboardOnXPeer, DISABLED_Run) {
    if (!std::getenv(peerVariable))
        GTEST_SKIP() << "runs only as the peer of the SecureClipboardOnX tests";
    ClipboardPeer peer;
    bool running = true;
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            running = false;
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while (running && (end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            running = peer.handle(line);
        }
    });
    reply(QStringLiteral("ready"));
    test::processEventsUntil([&] { return !running; }, std::chrono::minutes(2));
}

class SecureClipboardOnX : public ::testing::Test {
protected:
    void SetUp() override {
        const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (xvfb.isEmpty())
            GTEST_SKIP() << "Xvfb is not installed (package xvfb of scripts/setup.sh); X clipboard test skipped";
        _xvfb.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-noreset"),
                           QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("640x480x24"),
                           QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        QByteArray out;
        ASSERT_TRUE(test::processEventsUntil([&] {
            out += _xvfb.readAllStandardOutput();
            return out.contains('\n') || _xvfb.state() == QProcess::NotRunning;
        })) << "Xvfb did not start";
        ASSERT_TRUE(out.contains('\n')) << "Xvfb ended: " << _xvfb.readAllStandardError().constData();
        _display = QStringLiteral(":") + QString::fromUtf8(out.trimmed());
        startPeer(_copier);
        startPeer(_other);
    }

    void TearDown() override {
        for (QProcess* peer : {&_copier, &_other}) {
            if (peer->state() == QProcess::Running)
                peer->write("quit\n");
            if (!peer->waitForFinished(5000)) {
                peer->kill();
                peer->waitForFinished(5000);
            }
        }
        if (_xvfb.state() == QProcess::Running) {
            _xvfb.terminate();
            if (!_xvfb.waitForFinished(5000)) {
                _xvfb.kill();
                _xvfb.waitForFinished(5000);
            }
        }
    }

    void startPeer(QProcess& peer) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("DISPLAY"), _display);
        environment.insert(QString::fromLatin1(peerVariable), QStringLiteral("1"));
        peer.setProcessEnvironment(environment);
        peer.setProcessChannelMode(QProcess::SeparateChannels);
        peer.start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--gtest_filter=SecureClipboardOnXPeer.DISABLED_Run"),
                    QStringLiteral("--gtest_also_run_disabled_tests")});
        ASSERT_EQ(nextReply(peer), QStringLiteral("ready")) << peer.readAllStandardError().constData();
    }

    // The next reply line of a peer, or empty when none comes.
    QString nextReply(QProcess& peer) {
        QString found;
        test::processEventsUntil(
            [&] {
                while (peer.canReadLine()) {
                    const QByteArray line = peer.readLine().trimmed();
                    if (line.startsWith(replyPrefix)) {
                        found = QString::fromUtf8(line.mid(qsizetype(std::strlen(replyPrefix))));
                        return true;
                    }
                }
                return peer.state() == QProcess::NotRunning;
            },
            std::chrono::seconds(30));
        return found;
    }

    QString ask(QProcess& peer, const QString& command) {
        peer.write((command + u'\n').toUtf8());
        return nextReply(peer);
    }

    static QString readReply(const QString& text, const QString& hint) {
        return QStringLiteral("text=%1 hint=%2").arg(encoded(text), hint);
    }

    QProcess _xvfb;
    QString _display;
    QProcess _copier;
    QProcess _other;
};

TEST_F(SecureClipboardOnX, ASecretCarriesThePasswordManagerHint) {
    ASSERT_EQ(ask(_copier, QStringLiteral("secret ") + encoded(QStringLiteral("s3cret-ü"))), QStringLiteral("ok"));
    EXPECT_EQ(ask(_other, QStringLiteral("read")), readReply(QStringLiteral("s3cret-ü"), QStringLiteral("secret")));

    // A plain copy carries no hint.
    ASSERT_EQ(ask(_copier, QStringLiteral("plain ") + encoded(QStringLiteral("alice"))), QStringLiteral("ok"));
    EXPECT_EQ(ask(_other, QStringLiteral("read")), readReply(QStringLiteral("alice"), QStringLiteral("-")));
}

TEST_F(SecureClipboardOnX, OurSecretIsClearedAfter45Seconds) {
    ASSERT_EQ(ask(_copier, QStringLiteral("secret ") + encoded(QStringLiteral("s3cret"))), QStringLiteral("ok"));
    ASSERT_EQ(ask(_copier, QStringLiteral("advance 44")), QStringLiteral("ok"));
    EXPECT_EQ(ask(_other, QStringLiteral("read")), readReply(QStringLiteral("s3cret"), QStringLiteral("secret")));
    ASSERT_EQ(ask(_copier, QStringLiteral("advance 1")), QStringLiteral("ok"));
    const QString after = ask(_other, QStringLiteral("read"));
    EXPECT_TRUE(after == QStringLiteral("text= hint=-") || after == QStringLiteral("text=- hint=-"))
        << qPrintable(after);
}

TEST_F(SecureClipboardOnX, AValueCopiedBySomeoneElseMeanwhileIsLeftAlone) {
    ASSERT_EQ(ask(_copier, QStringLiteral("secret ") + encoded(QStringLiteral("s3cret"))), QStringLiteral("ok"));
    ASSERT_EQ(ask(_other, QStringLiteral("plain ") + encoded(QStringLiteral("groceries"))), QStringLiteral("ok"));
    ASSERT_EQ(ask(_copier, QStringLiteral("advance 45")), QStringLiteral("ok"));
    EXPECT_EQ(ask(_copier, QStringLiteral("read")), readReply(QStringLiteral("groceries"), QStringLiteral("-")));
    EXPECT_EQ(ask(_other, QStringLiteral("read")), readReply(QStringLiteral("groceries"), QStringLiteral("-")));
}

} // namespace
} // namespace zelvon
