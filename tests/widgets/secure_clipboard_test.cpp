/*
 * Drives a secret copy from copySecret over a pair of joined messengers to a scripted host, and
 * checks what ends up on the fixture's clipboard. The host's answer decides the route: success
 * means that the host wrote the text, while a refusal, an error or no implementation sends the
 * text to the program's own clipboard unmarked. Either way a clear is armed for 45 seconds later,
 * which compares before it wipes so that somebody else's copy survives. The deadline is reached by
 * clock.advance, so the tests step right up to it without waiting.
 */
#include <memory>

#include <gtest/gtest.h>

#include "platform/channel_messenger.h"
#include "platform/method_channel.h"
#include "widget_test_support.h"
#include "widgets/clipboard_actions.h"
#include "widgets/secure_clipboard.h"

namespace zelvon {
namespace {

using test::runTask;
using test::startTask;

// The module's and the runner's ends of the channels, and a stand-in for the runner's handler that answers
// as told and writes the clipboard the way the real host does.
class SecureClipboardTest : public test::ViewTest {
protected:
    // What the host does with a call. A refusal answers false and writes nothing, and silent keeps
    // the reply open in pending so that a test can act before it completes.
    enum class Answer { writes, refuses, notImplemented, error, silent };

    void SetUp() override {
        ViewTest::SetUp();
        runnerSide->connectPeer(moduleSide->port());
        moduleSide->connectPeer(runnerSide->port());
        host.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
            calls.push_back(call);
            switch (answer) {
            case Answer::writes:
                result.success(
                    clipboard.writeSecret(QString::fromStdString(*call.arguments.find("text")->getIf<std::string>())));
                break;
            case Answer::refuses:
                result.success(false);
                break;
            case Answer::notImplemented:
                result.notImplemented();
                break;
            case Answer::error:
                result.error("clipboard_busy", "Another program holds the clipboard.");
                break;
            case Answer::silent:
                pending = std::move(result);
                break;
            }
        });
        // From here on copySecret goes through the host. A SecureClipboard that is not attached
        // writes to the program's own clipboard directly, as the cases without a runner show.
        secureClipboard.attach(*moduleSide);
    }

    std::unique_ptr<ChannelMessenger> runnerSide = std::make_unique<ChannelMessenger>();
    std::unique_ptr<ChannelMessenger> moduleSide = std::make_unique<ChannelMessenger>();
    MethodChannel host{*runnerSide, SecureClipboard::channelName};
    Answer answer = Answer::writes;
    std::vector<MethodCall> calls;
    MethodResult pending;
};

TEST_F(SecureClipboardTest, CopiesWithTheSecretMarkAndClearsAfter45SecondsOnlyWhenUnchanged) {
    runTask(secureClipboard.copySecret(QStringLiteral("s3cret")));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "copySecret");
    EXPECT_EQ(calls[0].arguments.find("expiresInMs")->integer(), 45000);
    EXPECT_EQ(clipboard.text, QStringLiteral("s3cret"));
    EXPECT_TRUE(clipboard.markedSecret);
    EXPECT_TRUE(secureClipboard.armed());

    // 44 seconds is one short of the deadline and must leave the text; the next second reaches 45
    // and clears it.
    clock.advance(std::chrono::seconds(44));
    EXPECT_EQ(clipboard.text, QStringLiteral("s3cret"));
    clock.advance(std::chrono::seconds(1));
    // An empty text, not the old secret.
    EXPECT_EQ(clipboard.text, QString());
    EXPECT_FALSE(secureClipboard.armed());

    // Someone else's copy in the meantime stays.
    runTask(secureClipboard.copySecret(QStringLiteral("s3cret")));
    // The clear at 45 seconds finds another text than the one it was armed for and leaves it, but
    // its timer is used up.
    clipboard.setTextFromOutside(QStringLiteral("a shopping list"));
    clock.advance(std::chrono::seconds(45));
    EXPECT_EQ(clipboard.text, QStringLiteral("a shopping list"));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(SecureClipboardTest, ANewCopyRestartsTheClearAndOnlyTheNewestSecretIsCleared) {
    runTask(secureClipboard.copySecret(QStringLiteral("first")));
    clock.advance(std::chrono::seconds(30));
    runTask(secureClipboard.copySecret(QStringLiteral("second")));
    // 30 + 15 = 45 seconds: the first copy's deadline passes with the second text in place. The
    // second's own deadline falls at 30 + 45 = 75, reached by the next 30.
    clock.advance(std::chrono::seconds(15));
    EXPECT_EQ(clipboard.text, QStringLiteral("second"));
    clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(clipboard.text, QString());
}

TEST_F(SecureClipboardTest, FallsBackToThePlainClipboardWhenTheRunnerCannotSaysSoAndStillClears) {
    struct Case {
        const char* name;
        Answer answer;
        bool attached;
        bool refuseSecrets;
        SecretCopy outcome;
    };
    // With a runner attached the fallback is a plain write, so the outcome is unmarked although
    // refuseSecrets is false and this clipboard would take the marks. The marks are tried on the
    // program's own clipboard when there is no runner.
    for (const Case& c : {Case{"refused", Answer::refuses, true, false, SecretCopy::unmarked},
                          Case{"not implemented", Answer::notImplemented, true, false, SecretCopy::unmarked},
                          Case{"platform error", Answer::error, true, false, SecretCopy::unmarked},
                          // Without a runner the program's own clipboard carries the marks.
                          Case{"no runner", Answer::writes, false, false, SecretCopy::marked},
                          Case{"no runner, marks refused", Answer::writes, false, true, SecretCopy::unmarked}}) {
        SCOPED_TRACE(c.name);
        // A new subject for each case starts without a runner and without an armed clear. The
        // clipboard and the clock are shared, so the 45 seconds at the end also empty the
        // clipboard for the next case.
        SecureClipboard subject(clipboard, clock);
        if (c.attached)
            subject.attach(*moduleSide);
        answer = c.answer;
        clipboard.refuseSecrets = c.refuseSecrets;
        EXPECT_EQ(runTask(subject.copySecret(QStringLiteral("pw"))), c.outcome);
        EXPECT_EQ(clipboard.text, QStringLiteral("pw"));
        EXPECT_EQ(clipboard.markedSecret, c.outcome == SecretCopy::marked);
        clock.advance(std::chrono::seconds(45));
        EXPECT_EQ(clipboard.text, QString());
    }
}

TEST_F(SecureClipboardTest, AClipboardThatTakesNothingIsReportedNotTakenForACopy) {
    answer = Answer::refuses;
    clipboard.refuseWrites = true;
    EXPECT_EQ(runTask(secureClipboard.copySecret(QStringLiteral("pw"))), SecretCopy::failed);
    // No value means that nothing was written at all, unlike the empty text that a clear leaves
    // behind.
    EXPECT_FALSE(clipboard.text.has_value());

    struct Case {
        bool refuseWrites;
        Answer answer;
        bool secret;
        QString message;
    };
    for (const Case& c : {
             Case{false, Answer::writes, true, QStringLiteral("Password copied. Clears in 45 seconds.")},
             Case{false, Answer::refuses, true,
                  QStringLiteral("Password copied. Clears in 45 seconds. Clipboard history may keep it.")},
             Case{true, Answer::refuses, true,
                  QStringLiteral("Password could not be copied. The clipboard did not take it.")},
             Case{true, Answer::writes, false,
                  QStringLiteral("Password could not be copied. The clipboard did not take it.")},
         }) {
        SCOPED_TRACE(c.message.toStdString());
        clipboard.refuseWrites = c.refuseWrites;
        answer = c.answer;
        runTask(copyToClipboard(view, QStringLiteral("pw"), QStringLiteral("Password"), c.secret));
        EXPECT_EQ(shownMessage(), c.message);
    }
}

TEST_F(SecureClipboardTest, AnUnreadableAnswerIsRaisedButTheClearIsArmedAllTheSame) {
    // The runner placed the secret, but answers in a form the module cannot read.
    runnerSide->setMessageHandler(SecureClipboard::channelName, [this](const Bytes&, ChannelReply reply) {
        clipboard.writeSecret(QStringLiteral("s3cret"));
        reply.send(Bytes{0x00, 0xff});
    });
    // The reply cannot be decoded, so copySecret throws although the text is already on the
    // clipboard. The clear has to be armed regardless, or the secret would stay.
    EXPECT_THROW(runTask(secureClipboard.copySecret(QStringLiteral("s3cret"))), std::exception);
    EXPECT_TRUE(secureClipboard.armed());
    clock.advance(std::chrono::seconds(45));
    EXPECT_EQ(clipboard.text, QString());
}

TEST_F(SecureClipboardTest, AClearWhileTheCopyIsOnItsWayClearsAsSoonAsItLands) {
    answer = Answer::silent;
    auto copy = startTask(secureClipboard.copySecret(QStringLiteral("s3cret")));
    // Waits until the host holds the call, so that the clear below falls between the request and
    // its answer.
    ASSERT_TRUE(test::processEventsUntil([&] { return !calls.empty(); }));
    // The vault locks before the runner has answered.
    runTask(clearCopiedSecret());
    // The write lands after the clear has run. Without a memory of that clear, the success would
    // arm a new 45 seconds and leave the secret readable meanwhile.
    clipboard.writeSecret(QStringLiteral("s3cret"));
    pending.success(true);
    ASSERT_TRUE(test::processEventsUntil([&] { return copy->done; }));
    copy->get();
    EXPECT_EQ(clipboard.text, QString());
    EXPECT_FALSE(secureClipboard.armed());
}

TEST_F(SecureClipboardTest, ClearCopiedSecretClearsAtOnceAndAClipboardThatCannotBeReadIsLeftAlone) {
    runTask(secureClipboard.copySecret(QStringLiteral("s3cret")));
    runTask(clearCopiedSecret());
    EXPECT_EQ(clipboard.text, QString());
    EXPECT_EQ(clock.pendingTimers(), 0u);

    runTask(secureClipboard.copySecret(QStringLiteral("s3cret")));
    clipboard.failReads = true;
    // With reads failing the text cannot be compared, so it is not wiped, yet the pending clear is
    // given up.
    runTask(clearCopiedSecret());
    EXPECT_EQ(clipboard.text, QStringLiteral("s3cret"));
    EXPECT_FALSE(secureClipboard.armed());
}

TEST_F(SecureClipboardTest, CopyToClipboardTellsWhatWasCopied) {
    runTask(copyToClipboard(view, QStringLiteral("alice"), QStringLiteral("Username")));
    EXPECT_EQ(clipboard.text, QStringLiteral("alice"));
    EXPECT_FALSE(clipboard.markedSecret);
    // A copy without the secret flag neither marks the text nor arms a clear, so a username stays
    // until it is replaced.
    EXPECT_FALSE(secureClipboard.armed());
    EXPECT_EQ(shownMessage(), QStringLiteral("Username copied"));

    runTask(copyToClipboard(view, QStringLiteral("s3cret"), QStringLiteral("Password"), true));
    EXPECT_TRUE(clipboard.markedSecret);
    EXPECT_EQ(shownMessage(), QStringLiteral("Password copied. Clears in 45 seconds."));
    clock.advance(std::chrono::seconds(45));
    EXPECT_EQ(clipboard.text, QString());

    // A view that has gone away copies all the same, without a message.
    view->hide();
    runTask(copyToClipboard(view, QStringLiteral("bob"), QStringLiteral("Username")));
    EXPECT_EQ(clipboard.text, QStringLiteral("bob"));
}

} // namespace
} // namespace zelvon
