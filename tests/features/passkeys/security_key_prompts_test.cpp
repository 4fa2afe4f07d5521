/*
 * Checks the questions a security-key request puts to the user, first on SecurityKeyPrompts alone
 * and then through the cards of SecurityKeyPromptLayer. A test starts a question as a task,
 * answers it with pick, allow, deny, a completed signal or clear, and pumps events until the task
 * is done. One question is open at a time and current() names it, so a second one ends the first
 * with its fallback answer. The layer tests swap in a manual clock, which makes the delay before
 * the allow button works exact to the millisecond.
 */
#include "core/passkeys/security_key_prompts.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "core/passkeys/passkey_test_support.h"
#include "features/passkeys/linux/security_key_prompt_layer.h"
#include "support/run_task.h"
#include "widgets/secret_field.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;

using namespace passkey_test;
using test::processEventsUntil;
using test::startTask;

// Completes when the secret is "1234"; fails as the keyring does otherwise.
QCoro::Task<> checkTestSecret(QString secret) {
    // The 30 seconds thrown here come back as "Try again in 31 seconds." in AnswersFromTheView,
    // one more than the exception carries.
    if (secret == u"locked"_s)
        throw LockedOut(std::chrono::seconds(30));
    if (secret != u"1234"_s)
        throw WrongPassword();
    // Makes this a coroutine, so the throws above travel through the task to whoever awaits it
    // instead of leaving the call itself.
    co_return;
}

class SecurityKeyPromptsTest : public ::testing::Test {
protected:
    // The default name differs from the site's id, so titles built from it show both, as in
    // "Example (example.com)".
    SecurityKeyAsk signIn(QString rpName = u"Example"_s) {
        return SecurityKeyAsk{SecurityKeyAskKind::signIn, u"example.com"_s, std::move(rpName), u"alice"_s, {}};
    }

    // Declared before the prompts, which keep a pointer to the application and read `unlocked`
    // through the lambda; members are destroyed in reverse order, so both outlive them.
    FakeAppState app;
    bool unlocked = false;
    SecurityKeyPrompts prompts{&app, [this] { return unlocked; }, checkTestSecret};
};

TEST_F(SecurityKeyPromptsTest, UnlockAnswersWhenTheUserUnlocksTheApplication) {
    // Already unlocked: the task completes within startTask, without any events being processed,
    // and no question is ever opened.
    unlocked = true;
    auto immediate = startTask(prompts.unlock(signIn(), Signal{}));
    EXPECT_TRUE(immediate->done);
    EXPECT_TRUE(immediate->get());
    EXPECT_EQ(prompts.current(), nullptr);

    unlocked = false;
    auto waiting = startTask(prompts.unlock(signIn(), Signal{}));
    ASSERT_NE(prompts.current(), nullptr);
    EXPECT_EQ(prompts.current()->kind, SecurityKeyPromptKind::unlock);
    // A notification only makes the prompts look at the unlock state again. With `unlocked` still
    // false it must not count as an answer.
    app.notify(); // still locked
    test::processEvents();
    EXPECT_FALSE(waiting->done);
    unlocked = true;
    app.notify();
    ASSERT_TRUE(processEventsUntil([&] { return waiting->done; }));
    EXPECT_TRUE(waiting->get());
    EXPECT_EQ(prompts.current(), nullptr);
}

TEST_F(SecurityKeyPromptsTest, ANewQuestionClosesTheOpenOneWithItsFallback) {
    int notifications = 0;
    QObject::connect(&prompts, &SecurityKeyPrompts::changed, [&] { ++notifications; });
    const VaultItem alice = passkeyItem("a", "example.com", Bytes(16, 1), Bytes{1}, "alice");
    const VaultItem bob = passkeyItem("b", "example.com", Bytes(16, 2), Bytes{2}, "bob");

    auto choose = startTask(prompts.choose(signIn(), {alice, bob}, Signal{}));
    auto first = prompts.current();
    // Opening this question while the other is open ends the first with "nothing chosen". Its task
    // finishes only after the confirm is current, so its clean-up must leave current() alone when
    // that is no longer its own question.
    auto confirm = startTask(prompts.confirm(signIn(), Signal{}, false));
    ASSERT_TRUE(processEventsUntil([&] { return choose->done; }));
    EXPECT_EQ(choose->get(), std::nullopt);
    EXPECT_NE(prompts.current(), first) << "the replaced question does not touch the open one";
    ASSERT_NE(prompts.current(), nullptr);
    // The inverse of confirm's last argument: false means the user was not just verified, so a
    // secret is required.
    EXPECT_TRUE(prompts.current()->needsPassword);

    prompts.deny(prompts.current());
    ASSERT_TRUE(processEventsUntil([&] { return confirm->done; }));
    EXPECT_FALSE(confirm->get());
    EXPECT_EQ(prompts.current(), nullptr);
    // Opening the choice, replacing it and closing the confirm each change current(), which makes
    // three. Further notifications are allowed.
    EXPECT_GE(notifications, 3);
}

TEST_F(SecurityKeyPromptsTest, AnswersFromTheView) {
    const VaultItem alice = passkeyItem("a", "example.com", Bytes(16, 1), Bytes{1}, "alice");
    const VaultItem stranger = passkeyItem("x", "example.com", Bytes(16, 9), Bytes{9}, "x");

    auto choose = startTask(prompts.choose(signIn(), {alice}, Signal{}));
    prompts.pick(prompts.current(), stranger);
    // Gives the task its chance to finish; without this the check below would hold even if the
    // pick had been accepted.
    test::processEvents();
    EXPECT_FALSE(choose->done) << "an item that is not offered is ignored";
    prompts.pick(prompts.current(), alice);
    ASSERT_TRUE(processEventsUntil([&] { return choose->done; }));
    EXPECT_EQ(choose->get()->id, u"a"_s);

    auto denied = startTask(prompts.choose(signIn(), {alice}, Signal{}));
    prompts.deny(prompts.current());
    ASSERT_TRUE(processEventsUntil([&] { return denied->done; }));
    EXPECT_EQ(denied->get(), std::nullopt);

    auto inform = startTask(prompts.inform(signIn(), u"Zelvon has no passkey for example.com."_s, Signal{}));
    // Kept in a variable because current() moves on once the question closes, while the answer is
    // read from the prompt afterwards.
    auto informPrompt = prompts.current();
    prompts.deny(informPrompt);
    ASSERT_TRUE(processEventsUntil([&] { return inform->done; }));
    EXPECT_EQ(std::get<bool>(informPrompt->answer().value()), true) << "OK acknowledges";

    // The secret: empty, wrong and locked-out answers keep the question open.
    auto confirm = startTask(prompts.confirm(signIn(), Signal{}, false));
    auto open = prompts.current();
    // allow returns the text to show when it refuses and nullopt when it accepts. An empty secret
    // gets a text of its own instead of the wrong-password one that checkTestSecret would lead to.
    EXPECT_EQ(test::runTask(prompts.allow(open, u""_s)),
              std::optional<QString>(u"Enter your PIN or local password."_s));
    EXPECT_EQ(test::runTask(prompts.allow(open, u"0000"_s)),
              std::optional<QString>(u"That password is not correct."_s));
    EXPECT_EQ(test::runTask(prompts.allow(open, u"locked"_s)),
              std::optional<QString>(u"Too many attempts. Try again in 31 seconds."_s));
    EXPECT_FALSE(open->answered());
    EXPECT_EQ(test::runTask(prompts.allow(open, u"1234"_s)), std::nullopt);
    ASSERT_TRUE(processEventsUntil([&] { return confirm->done; }));
    EXPECT_TRUE(confirm->get());

    // Just verified: no secret is needed.
    auto verified = startTask(prompts.confirm(signIn(), Signal{}, true));
    EXPECT_FALSE(prompts.current()->needsPassword);
    // The empty secret passes here, though checkTestSecret would throw WrongPassword for it: with
    // needsPassword false the secret is not asked for.
    EXPECT_EQ(test::runTask(prompts.allow(prompts.current(), u""_s)), std::nullopt);
    ASSERT_TRUE(processEventsUntil([&] { return verified->done; }));
    EXPECT_TRUE(verified->get());
}

TEST_F(SecurityKeyPromptsTest, TheEndOfTheRequestClosesItsQuestion) {
    Signal stopped;
    auto confirm = startTask(prompts.confirm(signIn(), stopped, true));
    ASSERT_NE(prompts.current(), nullptr);
    // Ends the request from outside while the user has not answered. The confirm must then count
    // as refused, even though no secret was needed to allow it.
    stopped.complete();
    ASSERT_TRUE(processEventsUntil([&] { return confirm->done; }));
    EXPECT_FALSE(confirm->get());
    EXPECT_EQ(prompts.current(), nullptr);

    auto unlock = startTask(prompts.unlock(signIn(), Signal{}));
    // Closes whatever is open without a signal or an answer; a waiting unlock gets false, the same
    // as a refusal.
    prompts.clear();
    ASSERT_TRUE(processEventsUntil([&] { return unlock->done; }));
    EXPECT_FALSE(unlock->get());
}

// The texts depend only on the prompt's data, so prompts are built directly. The site reads "name
// (id)", or just the id when both are equal. The account is the user name, or the display name
// when that is empty: `named` has no user name and gives "as Alice A.". An inform prompt uses its
// message as the title.
TEST(SecurityKeyCardTexts, NameTheSiteAndAccount) {
    const auto title = [](SecurityKeyPromptKind kind, SecurityKeyAsk ask, QString message = {}) {
        return securityKeyCardTitle(SecurityKeyPrompt(kind, std::move(ask), {}, std::move(message)));
    };
    const SecurityKeyAsk named{SecurityKeyAskKind::register_, u"example.com"_s, u"Example"_s, u""_s, u"Alice A."_s};
    const SecurityKeyAsk sameName{SecurityKeyAskKind::signIn, u"example.com"_s, u"example.com"_s, u"alice"_s, u""_s};
    EXPECT_EQ(title(SecurityKeyPromptKind::confirm, named), u"Save a passkey for Example (example.com) as Alice A.?"_s);
    EXPECT_EQ(title(SecurityKeyPromptKind::confirm, sameName), u"Sign in to example.com as alice?"_s);
    EXPECT_EQ(title(SecurityKeyPromptKind::confirm, SecurityKeyAsk{SecurityKeyAskKind::select}),
              u"Use Zelvon as the security key?"_s);
    EXPECT_EQ(title(SecurityKeyPromptKind::unlock, named), u"Unlock Zelvon to continue with Example (example.com)"_s);
    EXPECT_EQ(title(SecurityKeyPromptKind::choose, sameName), u"Which account for example.com?"_s);
    EXPECT_EQ(title(SecurityKeyPromptKind::inform, sameName, u"Zelvon has no passkey for example.com."_s),
              u"Zelvon has no passkey for example.com."_s);
    EXPECT_EQ(securityKeyCardExplanation(SecurityKeyPrompt(SecurityKeyPromptKind::unlock, named), LocalSecretKind::pin),
              u"A browser or program asked Zelvon, acting as a security key. Unlock with your PIN; Zelvon asks again "_s
              u"before anything is signed."_s);
}

// Puts the real layer over the inherited prompts. The base part is constructed first and destroyed
// last, so the prompts outlive the layer that points at them.
class SecurityKeyLayerTest : public SecurityKeyPromptsTest {
protected:
    template <typename T> T* find(const QString& name) {
        // Searches the whole layer, so a card that is closed but not yet deleted can still supply
        // a match. A test that opens several cards has to wait for the old one to go first.
        T* widget = layer.findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name.toStdString();
        return widget;
    }
    template <typename T> T* find(const char* name) { return find<T>(QString::fromLatin1(name)); }

    ManualClock clock;
    // Becomes a child of the layer, which deletes it.
    QWidget* content = new QWidget;
    SecurityKeyPromptLayer layer{content, &prompts, [] { return LocalSecretKind::password; }, clock};
};

TEST_F(SecurityKeyLayerTest, ConfirmCardArmsThenChecksTheSecret) {
    layer.resize(800, 600);
    layer.show();
    EXPECT_EQ(layer.card(), nullptr);

    auto confirm = startTask(prompts.confirm(signIn(), Signal{}, false));
    // The card is there as soon as the question opens, before any events are processed.
    ASSERT_NE(layer.card(), nullptr);
    EXPECT_EQ(layer.card()->accessibleName(), u"Security key request"_s);
    EXPECT_EQ(find<QLabel>(u"securityKeyTitle"_s)->text(), u"Sign in to Example (example.com) as alice?"_s);
    // The title carries names supplied by the site. Plain text shows markup in them literally,
    // where QLabel's default would guess the format.
    EXPECT_EQ(find<QLabel>("securityKeyTitle")->textFormat(), Qt::PlainText);
    auto* allow = find<QPushButton>("securityKeyAllow");
    auto* secret = find<SecretField>("securityKeySecret");
    EXPECT_EQ(allow->text(), u"Sign in"_s);
    EXPECT_EQ(find<QLabel>(u"securityKeySecretLabel"_s)->text(), u"Local password"_s);
    EXPECT_FALSE(allow->isEnabled());

    // 1199 + 1 = 1200 ms: the button stays off through the last millisecond and turns on exactly
    // at the limit.
    clock.advance(std::chrono::milliseconds(1199));
    EXPECT_FALSE(allow->isEnabled());
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(allow->isEnabled());

    QTest::keyClicks(secret, u"0000"_s);
    // What accessibility clients read of the field is bullets, never the typed secret.
    EXPECT_EQ(static_cast<QLineEdit*>(secret)->text(), QString(4, QChar(0x2022)));
    QTest::mouseClick(allow, Qt::LeftButton);
    auto* error = find<QLabel>("securityKeyError");
    ASSERT_TRUE(processEventsUntil([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), u"That password is not correct."_s);
    // Clearing matters for the next attempt: without it the field would hold "00001234" and the
    // right secret would be refused.
    EXPECT_TRUE(secret->text().isEmpty());
    EXPECT_FALSE(confirm->done);

    QTest::keyClicks(secret, u"1234"_s);
    QTest::keyClick(secret, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return confirm->done; }));
    EXPECT_TRUE(confirm->get());
    ASSERT_TRUE(processEventsUntil([&] { return layer.card() == nullptr; }));
}

TEST_F(SecurityKeyLayerTest, EachQuestionGetsAFreshCard) {
    layer.show();
    const VaultItem alice = passkeyItem("a", "example.com", Bytes(16, 1), Bytes{1}, "alice");
    const VaultItem unnamed = passkeyItem("b", "example.com", Bytes(16, 2), Bytes{2}, "", "Bob B.");

    auto choose = startTask(prompts.choose(signIn(), {alice, unnamed}, Signal{}));
    // Options are numbered from 0 in the order offered. The second item has no user name, so its
    // display name takes the first line.
    EXPECT_EQ(find<QPushButton>(u"securityKeyOption1"_s)->text(), u"Bob B.\nexample.com"_s);
    QTest::mouseClick(find<QPushButton>("securityKeyOption0"), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return choose->done; }));
    EXPECT_EQ(choose->get()->id, u"a"_s);

    // Well past the 1200 ms, but spent before the next card exists, so none of it may count
    // towards that card's delay.
    clock.advance(std::chrono::seconds(5));
    auto select = startTask(prompts.confirm(SecurityKeyAsk{SecurityKeyAskKind::select}, Signal{}, true));
    // Waits for the new card to appear and the old one to be deleted, since the searches below
    // cover both.
    ASSERT_TRUE(processEventsUntil([&] {
        return layer.findChild<QPushButton*>(u"securityKeyAllow"_s) != nullptr &&
               layer.findChild<QPushButton*>(u"securityKeyOption0"_s) == nullptr;
    }));
    auto* allow = find<QPushButton>("securityKeyAllow");
    EXPECT_EQ(allow->text(), u"Use Zelvon"_s);
    // Searches directly because find() would record a failure for the missing widget expected
    // here.
    EXPECT_EQ(layer.findChild<QLineEdit*>(u"securityKeySecret"_s), nullptr) << "no secret after a fresh unlock";
    EXPECT_FALSE(allow->isEnabled()) << "a new card arms again";
    clock.advance(std::chrono::milliseconds(1200));
    QTest::mouseClick(allow, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return select->done; }));
    EXPECT_TRUE(select->get());

    auto inform = startTask(prompts.inform(signIn(), u"Zelvon has no passkey for example.com."_s, Signal{}));
    // An inform card has no allow button, so its absence shows the confirm card is gone and the
    // title found next belongs to the message.
    ASSERT_TRUE(processEventsUntil([&] { return layer.findChild<QPushButton*>(u"securityKeyAllow"_s) == nullptr; }));
    EXPECT_EQ(find<QLabel>(u"securityKeyTitle"_s)->text(), u"Zelvon has no passkey for example.com."_s);
    auto* ok = find<QPushButton>("securityKeyDeny");
    EXPECT_EQ(ok->text(), u"OK"_s);
    QTest::mouseClick(ok, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return inform->done; }));
}

TEST(SecurityKeyLayer, WithoutPromptsItIsOnlyTheChild) {
    auto* content = new QWidget;
    // With no prompts there is nothing to ask, so even the empty secret-kind callback is
    // acceptable. The layer takes over the child and deletes it.
    SecurityKeyPromptLayer layer(content, nullptr, {});
    EXPECT_EQ(content->parentWidget(), &layer);
    EXPECT_EQ(layer.card(), nullptr);
}

} // namespace
} // namespace zelvon
