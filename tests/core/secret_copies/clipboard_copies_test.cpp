// Copying a secret through the secure clipboard and its clear 45 seconds later, followed with the allocator probe:
// the keyed digest kept for the clear leaves no copy of the secret behind.
#include <gtest/gtest.h>

#include "base/secret_text.h"
#include "freed_block_probe.h"
#include "platform/clipboard.h"
#include "support/run_task.h"
#include "widgets/secure_clipboard.h"

namespace zelvon {
namespace {

using test::ProbeScope;

constexpr std::string_view kClipboardCopiesSecret = "Marker-Clipboard-Zr4Vn8Qe-long-enough";

TEST(SecretCopiesClipboard, CopyingASecretAndClearingItLeaveNoCopyOfIt) {
    MemoryClipboard clipboard;
    ManualClock clock;
    // The caller's own text, as a view holds it; only copies made by the clipboard code count.
    QString secret = QString::fromLatin1(kClipboardCopiesSecret.data(), kClipboardCopiesSecret.size());

    std::vector<std::string> findings;
    {
        ProbeScope probe({kClipboardCopiesSecret});
        {
            SecureClipboard secure(clipboard, clock);
            test::runTask(secure.copySecret(secret));
            ASSERT_TRUE(clipboard.text.has_value());
            EXPECT_EQ(*clipboard.text, secret);
            EXPECT_TRUE(secure.armed());
            clock.advance(std::chrono::duration_cast<Microseconds>(SecureClipboard::clearDelay));
            EXPECT_FALSE(secure.armed());
            EXPECT_EQ(clipboard.text.value_or(QString()), QString());
        }
        findings = probe.findings();
    }
    EXPECT_EQ(findings, std::vector<std::string>{});
    clipboard.writes.clear();
    EXPECT_TRUE(wipeText(secret));
}

} // namespace
} // namespace zelvon
