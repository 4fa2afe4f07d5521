// The secure clipboard on a real X clipboard: two programs on a virtual display, one that copies through the
// application's secure clipboard and the runner's host, one that looks at the clipboard as any other program
// would. Both are this test program, started again as a peer that takes commands on its standard input.
// Skipped where Xvfb is missing.
#include <cstdlib>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/channel_messenger.h"
#include "platform/clipboard.h"
#include "runner/secure_clipboard_host.h"
#include "support/run_task.h"
#include "support/x_peer.h"
#include "widgets/secure_clipboard.h"

namespace zelvon {
namespace {

constexpr const char* peerVariable = "ZELVON_CLIPBOARD_PEER";
constexpr const char* replyPrefix = "peer: ";

using test::lineDecoded;
using test::lineEncoded;

void reply(const QString& line) {
    test::peerAnswer(replyPrefix, line);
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
            test::runTask(secure.copySecret(lineDecoded(argument)));
            reply(QStringLiteral("ok"));
        } else if (command == QLatin1String("plain")) {
            clipboard.writeText(lineDecoded(argument));
            reply(QStringLiteral("ok"));
        } else if (command == QLatin1String("advance")) {
            clock.advance(std::chrono::seconds(argument.toInt()));
            reply(QStringLiteral("ok"));
        } else if (command == QLatin1String("read")) {
            const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
            const QByteArray hint = data ? data->data(QString::fromLatin1(passwordManagerHintFormat)) : QByteArray("-");
            const std::optional<QString> text = clipboard.readText();
            reply(QStringLiteral("text=%1 hint=%2")
                      .arg(text ? lineEncoded(*text) : QStringLiteral("-"),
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
    reply(QStringLiteral("ready"));
    test::servePeerCommands([&](const QString& line) { return peer.handle(line); }, std::chrono::minutes(2));
}

class SecureClipboardOnX : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::VirtualDisplay::available())
            GTEST_SKIP() << "Xvfb is not installed (package xvfb of scripts/setup.sh); X clipboard test skipped";
        QString whyNot;
        ASSERT_TRUE(_display.start(QSize(640, 480), &whyNot)) << qPrintable(whyNot);
        for (test::PeerProgram* peer : {&_copier, &_other})
            ASSERT_EQ(peer->start(_display.name(), QStringLiteral("SecureClipboardOnXPeer.DISABLED_Run")),
                      QStringLiteral("ready"))
                << qPrintable(peer->errors());
    }

    static QString readReply(const QString& text, const QString& hint) {
        return QStringLiteral("text=%1 hint=%2").arg(lineEncoded(text), hint);
    }

    // The peers end before the display they run on.
    test::VirtualDisplay _display;
    test::PeerProgram _copier{peerVariable, replyPrefix, std::chrono::seconds(30)};
    test::PeerProgram _other{peerVariable, replyPrefix, std::chrono::seconds(30)};
};

TEST_F(SecureClipboardOnX, ASecretCarriesThePasswordManagerHint) {
    ASSERT_EQ(_copier.ask(QStringLiteral("secret ") + lineEncoded(QStringLiteral("s3cret-ü"))), QStringLiteral("ok"));
    EXPECT_EQ(_other.ask(QStringLiteral("read")), readReply(QStringLiteral("s3cret-ü"), QStringLiteral("secret")));

    // A plain copy carries no hint.
    ASSERT_EQ(_copier.ask(QStringLiteral("plain ") + lineEncoded(QStringLiteral("alice"))), QStringLiteral("ok"));
    EXPECT_EQ(_other.ask(QStringLiteral("read")), readReply(QStringLiteral("alice"), QStringLiteral("-")));
}

TEST_F(SecureClipboardOnX, OurSecretIsClearedAfter45Seconds) {
    ASSERT_EQ(_copier.ask(QStringLiteral("secret ") + lineEncoded(QStringLiteral("s3cret"))), QStringLiteral("ok"));
    ASSERT_EQ(_copier.ask(QStringLiteral("advance 44")), QStringLiteral("ok"));
    EXPECT_EQ(_other.ask(QStringLiteral("read")), readReply(QStringLiteral("s3cret"), QStringLiteral("secret")));
    ASSERT_EQ(_copier.ask(QStringLiteral("advance 1")), QStringLiteral("ok"));
    const QString after = _other.ask(QStringLiteral("read"));
    EXPECT_TRUE(after == QStringLiteral("text= hint=-") || after == QStringLiteral("text=- hint=-"))
        << qPrintable(after);
}

TEST_F(SecureClipboardOnX, AValueCopiedBySomeoneElseMeanwhileIsLeftAlone) {
    ASSERT_EQ(_copier.ask(QStringLiteral("secret ") + lineEncoded(QStringLiteral("s3cret"))), QStringLiteral("ok"));
    ASSERT_EQ(_other.ask(QStringLiteral("plain ") + lineEncoded(QStringLiteral("groceries"))), QStringLiteral("ok"));
    ASSERT_EQ(_copier.ask(QStringLiteral("advance 45")), QStringLiteral("ok"));
    EXPECT_EQ(_copier.ask(QStringLiteral("read")), readReply(QStringLiteral("groceries"), QStringLiteral("-")));
    EXPECT_EQ(_other.ask(QStringLiteral("read")), readReply(QStringLiteral("groceries"), QStringLiteral("-")));
}

} // namespace
} // namespace zelvon
