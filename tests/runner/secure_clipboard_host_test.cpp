/*
 * Tests the runner's side of the secure clipboard channel by calling it from the module's side.
 * Two messengers are joined through their ports, so a call made on one end reaches the host on the
 * other, which writes to an in-memory clipboard that the tests inspect. The last test puts the
 * module's own secure clipboard at the calling end.
 */
#include <memory>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "platform/channel_messenger.h"
#include "platform/clipboard.h"
#include "platform/method_channel.h"
#include "runner/secure_clipboard_host.h"
#include "support/run_task.h"
#include "widgets/secure_clipboard.h"

namespace zelvon {
namespace {

using test::runTask;

// The runner's and the module's ends of the channels, joined only by their C ports.
struct ClipboardSides {
    std::unique_ptr<ChannelMessenger> runner = std::make_unique<ChannelMessenger>();
    std::unique_ptr<ChannelMessenger> module = std::make_unique<ChannelMessenger>();
    MemoryClipboard clipboard;
    ClipboardSides() {
        // Joined in both directions, since answers travel the opposite way to calls.
        runner->connectPeer(module->port());
        module->connectPeer(runner->port());
        SecureClipboardHost::create(*runner, clipboard);
    }
    // The body runs before the members are destroyed, so the host goes while its messenger and
    // clipboard still exist.
    ~ClipboardSides() { SecureClipboardHost::destroy(); }
};

TEST(SecureClipboardHost, PutsTheTextOnTheClipboardMarkedAsASecret) {
    ClipboardSides sides;
    MethodChannel app(*sides.module, "zelvon/secure_clipboard");
    const QString text = QStringLiteral("pä𝄞ss");
    // The text crosses the channel as UTF-8, so its length is given in bytes: 6 UTF-16 units here,
    // but 9 bytes.
    const QByteArray utf8 = text.toUtf8();
    const ChannelValue answer = runTask(app.call(
        "copySecret", ChannelMap{{"text", std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()))},
                                 {"expiresInMs", std::int32_t{45000}}}));
    EXPECT_EQ(answer, ChannelValue(true));
    EXPECT_EQ(sides.clipboard.text, text);
    EXPECT_TRUE(sides.clipboard.markedSecret);

    // An empty secret is a secret too.
    EXPECT_EQ(runTask(app.call("copySecret", ChannelMap{{"text", ""}})), ChannelValue(true));
    EXPECT_EQ(sides.clipboard.text, QString());

    // A refusing clipboard gives false as a normal answer, not an exception.
    sides.clipboard.refuseSecrets = true;
    EXPECT_EQ(runTask(app.call("copySecret", ChannelMap{{"text", "x"}})), ChannelValue(false));
}

// Unusable arguments are treated like an unknown method: the caller gets MissingChannelHandler and
// nothing is written.
TEST(SecureClipboardHost, AnswersNotImplementedForAnythingElse) {
    ClipboardSides sides;
    MethodChannel app(*sides.module, "zelvon/secure_clipboard");
    struct Case {
        const char* name;
        const char* method;
        ChannelValue arguments;
    };
    const Case cases[] = {
        {"text as a number", "copySecret", ChannelMap{{"text", std::int32_t{5}}}},
        {"no text", "copySecret", ChannelMap{{"expiresInMs", std::int32_t{45000}}}},
        {"not a map", "copySecret", ChannelList{"text"}},
        {"another method", "paste", ChannelMap{{"text", "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(runTask(app.call(c.method, c.arguments)), MissingChannelHandler);
    }
    EXPECT_TRUE(sides.clipboard.writes.empty());
}

TEST(SecureClipboardHost, CreatingItAgainReplacesTheEarlierHost) {
    ClipboardSides sides;
    MemoryClipboard other;
    // The earlier host is not destroyed first; calls must now reach only the new clipboard.
    SecureClipboardHost::create(*sides.runner, other);
    MethodChannel app(*sides.module, "zelvon/secure_clipboard");
    EXPECT_EQ(runTask(app.call("copySecret", ChannelMap{{"text", "x"}})), ChannelValue(true));
    EXPECT_EQ(other.text, QStringLiteral("x"));
    EXPECT_TRUE(sides.clipboard.writes.empty());
}

TEST(SecureClipboardHost, TheModulesSecureClipboardGoesThroughIt) {
    ClipboardSides sides;
    ManualClock clock;
    // The module works on the same clipboard as the host, so the timed clearing can be seen on
    // what the host wrote.
    SecureClipboard module(sides.clipboard, clock);
    module.attach(*sides.module);
    runTask(module.copySecret(QStringLiteral("s3cret")));
    EXPECT_TRUE(sides.clipboard.markedSecret);
    EXPECT_EQ(sides.clipboard.text, QStringLiteral("s3cret"));
    clock.advance(std::chrono::seconds(45));
    EXPECT_EQ(sides.clipboard.text, QString());
}

} // namespace
} // namespace zelvon
