/*
 * Checks the cards that Windows passkey requests show over the application, driven by the same
 * SecurityKeyPrompts as the security key's cards. Tests open a question as a task, wait until the
 * layer's card belongs to the current prompt, then read or click its widgets and look at the
 * task's result. One test runs every kind of question through a single layer and compares titles,
 * texts, Tab order and position. Another listens to announcements and accessibility events, to
 * show that an error is spoken while the typed secret is not.
 */
#include "features/passkeys/windows/windows_passkey_prompt_layer.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "core/passkeys/passkey_test_support.h"
#include "support/accessibility_recorder.h"
#include "support/run_task.h"
#include "widgets/accessibility.h"
#include "widgets/secret_field.h"

namespace zelvon {
namespace {

using namespace Qt::StringLiterals;

using namespace passkey_test;
using test::processEventsUntil;
using test::startTask;

QCoro::Task<> checkPromptLayerSecret(QString secret) {
    if (secret != u"1234"_s)
        throw WrongPassword();
    co_return;
}

// An empty user name leaves the account out of the title, as in "Sign in to Example
// (example.com)?", because the display name is empty too and cannot stand in.
SecurityKeyAsk ask(SecurityKeyAskKind kind, QString userName = u"alice"_s) {
    return SecurityKeyAsk{kind, u"example.com"_s, u"Example"_s, std::move(userName), {}};
}

class WindowsPasskeyPromptLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The current announcer is global and points at a member of this fixture, so TearDown has
        // to reset it before that member is destroyed.
        Announcer::setCurrent(&announcer);
        layer.resize(900, 700);
    }
    void TearDown() override { Announcer::setCurrent(nullptr); }

    // A missing widget is recorded as a failure but does not stop the test; the caller still
    // receives null.
    template <typename T> T* find(const char* name) {
        // The card of the open question: the card of an earlier one may linger until it is deleted.
        T* widget = layer.card() ? layer.card()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // The names of the card's controls as screen readers read them, in the order Tab reaches them.
    QStringList tabOrder() {
        QStringList names;
        QWidget* start = layer.card();
        // The focus chain is a ring through the whole window, so the walk ends when it is back at
        // the card. It needs an open card to start from.
        QWidget* next = start->nextInFocusChain();
        while (next != start) {
            // The ring also passes the content and any older card, and it includes widgets that
            // are hidden or take focus only by click; none of those are Tab stops of this card.
            if (layer.card()->isAncestorOf(next) && (next->focusPolicy() & Qt::TabFocus) && next->isVisibleTo(&layer))
                if (QAccessibleInterface* node = QAccessible::queryAccessibleInterface(next))
                    names << node->text(QAccessible::Name);
            next = next->nextInFocusChain();
        }
        return names;
    }

    RecordingAnnouncer announcer;
    FakeAppState app;
    bool unlocked = false;
    // Declared after the state it reads and before the layer that points at it, so that
    // destruction in reverse order takes the layer first.
    SecurityKeyPrompts prompts{&app, [this] { return unlocked; }, checkPromptLayerSecret};
    QWidget* content = new QWidget;
    // Read through the layer's callback instead of being passed as a value, so a test can change
    // the kind between two cards of one layer.
    LocalSecretKind secretKind = LocalSecretKind::password;
    WindowsPasskeyPromptLayer layer{content, &prompts, [this] { return secretKind; }};
};

TEST_F(WindowsPasskeyPromptLayerTest, EachKindShowsItsTitleTextAndControls) {
    const VaultItem alice = passkeyItem("a", "example.com", Bytes(16, 1), Bytes{1}, "alice");
    const VaultItem unnamed = passkeyItem("b", "example.com", Bytes(16, 2), Bytes{2}, "", "Bob B.");
    const QString confirmText = u"Windows Hello is not available, so Zelvon asks for your local password. Windows "_s
                                u"checked that the page belongs to example.com."_s;
    struct Case {
        const char* name;
        // Starts the question and drops the task, because only the card matters here and the
        // answers are not looked at.
        std::function<void()> open;
        LocalSecretKind secretKind;
        QString title;
        QString text;
        QStringList controls; // every named control on the card, in Tab order
    };
    // The cases run in this order on one layer, each question replacing the one still open from
    // the case before. The select kind is worded as a sign-in here, unlike the security key's
    // card, which asks to use Zelvon as the key.
    const std::vector<Case> cases = {
        {"unlock",
         [&] { startTask(prompts.unlock(ask(SecurityKeyAskKind::signIn), Signal{})); },
         LocalSecretKind::pin,
         u"Unlock Zelvon to continue with Example (example.com)"_s,
         u"Windows asked Zelvon for a passkey. Unlock with your PIN; Windows Hello confirms before anything is "_s
         u"signed."_s,
         {u"Cancel"_s}},
        {"confirm register",
         [&] { startTask(prompts.confirm(ask(SecurityKeyAskKind::register_), Signal{}, false)); },
         LocalSecretKind::password,
         u"Save a passkey for Example (example.com) as alice?"_s,
         confirmText,
         {u"Local password"_s, u"Show password"_s, u"Deny"_s, u"Save passkey"_s}},
        {"confirm sign-in",
         [&] { startTask(prompts.confirm(ask(SecurityKeyAskKind::signIn, {}), Signal{}, false)); },
         LocalSecretKind::pin,
         u"Sign in to Example (example.com)?"_s,
         confirmText,
         {u"PIN"_s, u"Show PIN"_s, u"Deny"_s, u"Sign in"_s}},
        {"confirm select",
         [&] { startTask(prompts.confirm(ask(SecurityKeyAskKind::select), Signal{}, false)); },
         LocalSecretKind::password,
         u"Sign in to Example (example.com) as alice?"_s,
         confirmText,
         {u"Local password"_s, u"Show password"_s, u"Deny"_s, u"Sign in"_s}},
        {"choose",
         [&] {
             // Each account button is read as one phrase, the account and the item's name joined
             // by a comma. The item without a user name falls back to its display name, "Bob B.".
             startTask(prompts.choose(ask(SecurityKeyAskKind::signIn), {alice, unnamed}, Signal{}));
         },
         LocalSecretKind::password,
         u"Which account for Example (example.com)?"_s,
         u"Windows asked Zelvon for a passkey. Pick an account; Windows Hello then confirms."_s,
         {alice.username + u", "_s + alice.name, u"Bob B., "_s + unnamed.name, u"Cancel"_s}},
        {"inform",
         [&] {
             // Name and id are equal, so the title is the bare id. The message goes into the text
             // below it, where the security key's card uses the message as its title.
             startTask(prompts.inform(SecurityKeyAsk{SecurityKeyAskKind::signIn, u"example.com"_s, u"example.com"_s},
                                      u"Zelvon has no passkey for example.com."_s, Signal{}));
         },
         LocalSecretKind::password,
         u"example.com"_s,
         u"Zelvon has no passkey for example.com."_s,
         {u"OK"_s}},
    };
    layer.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the question opens, because the field's label, its show button and the
        // explanation all depend on the kind.
        secretKind = c.secretKind;
        c.open();
        // Makes sure the card belongs to this case's question and not to the one it replaced.
        ASSERT_TRUE(processEventsUntil([&] { return layer.card() && layer.card()->prompt() == prompts.current(); }));
        EXPECT_EQ(layer.card()->accessibleName(), u"Passkey request"_s);
        EXPECT_EQ(find<QLabel>("windowsPasskeyPromptTitle")->text(), c.title);
        EXPECT_EQ(find<QLabel>("windowsPasskeyPromptTitle")->textFormat(), Qt::PlainText);
        EXPECT_EQ(find<QLabel>("windowsPasskeyPromptText")->text(), c.text);
        EXPECT_EQ(tabOrder().mid(0, c.controls.size()), c.controls);
        // At the top centre, at most 440 wide.
        const QRect at = layer.card()->geometry();
        EXPECT_EQ(at.top(), WindowsPasskeyPromptLayer::padding);
        EXPECT_LE(at.width(), 440);
        // QRect::center() rounds down, hence the tolerance of 1. A card 440 wide in this 900 wide
        // layer starts at 230 and ends at 669, so its centre is 449 against 900 / 2 = 450.
        EXPECT_NEAR(at.center().x(), layer.width() / 2, 1);
        // Only the confirm cards have this field; the other kinds give null and skip the check.
        // Focus arrives with later events, so it is waited for.
        auto* secret = layer.card()->findChild<SecretField*>();
        if (secret) {
            EXPECT_TRUE(processEventsUntil([&] { return secret->hasFocus(); })) << "the field takes the focus";
        }
    }
    // The last case's question is still open; clearing it must take the card away as well.
    prompts.clear();
    ASSERT_TRUE(processEventsUntil([&] { return layer.card() == nullptr; }));
}

TEST_F(WindowsPasskeyPromptLayerTest, AnswersFromTheCard) {
    layer.show();
    const VaultItem alice = passkeyItem("a", "example.com", Bytes(16, 1), Bytes{1}, "alice");
    const VaultItem bob = passkeyItem("b", "example.com", Bytes(16, 2), Bytes{2}, "bob");

    auto choose = startTask(prompts.choose(ask(SecurityKeyAskKind::signIn), {alice, bob}, Signal{}));
    // Accounts are numbered from 0 in the order offered, so this is bob.
    QTest::mouseClick(find<QPushButton>("windowsPasskeyPromptAccount1"), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return choose->done; }));
    ASSERT_TRUE(choose->get().has_value());
    EXPECT_EQ(choose->get()->id, u"b"_s);

    // Cancel, Deny and OK all deny; OK acknowledges a message.
    auto unlock = startTask(prompts.unlock(ask(SecurityKeyAskKind::signIn), Signal{}));
    // The answered question's card may still be up when the next question starts. Without the
    // wait, the click could land on the old card.
    ASSERT_TRUE(processEventsUntil([&] { return layer.card() && layer.card()->prompt() == prompts.current(); }));
    // The refusing button has the same object name on each kind of card and only its label
    // differs: Cancel for unlock and choose, Deny for confirm, OK for inform.
    QTest::mouseClick(find<QPushButton>("windowsPasskeyPromptDeny"), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return unlock->done; }));
    EXPECT_FALSE(unlock->get());

    auto cancelled = startTask(prompts.choose(ask(SecurityKeyAskKind::signIn), {alice}, Signal{}));
    ASSERT_TRUE(processEventsUntil([&] { return layer.card() && layer.card()->prompt() == prompts.current(); }));
    QTest::mouseClick(find<QPushButton>("windowsPasskeyPromptDeny"), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return cancelled->done; }));
    EXPECT_FALSE(cancelled->get().has_value());

    auto denied = startTask(prompts.confirm(ask(SecurityKeyAskKind::register_), Signal{}, false));
    ASSERT_TRUE(processEventsUntil([&] { return layer.card() && layer.card()->prompt() == prompts.current(); }));
    QTest::mouseClick(find<QPushButton>("windowsPasskeyPromptDeny"), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return denied->done; }));
    EXPECT_FALSE(denied->get());

    auto inform = startTask(prompts.inform(ask(SecurityKeyAskKind::signIn), u"Done."_s, Signal{}));
    ASSERT_TRUE(processEventsUntil([&] { return layer.card() && layer.card()->prompt() == prompts.current(); }));
    QTest::mouseClick(find<QPushButton>("windowsPasskeyPromptDeny"), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return inform->done; }));
    ASSERT_TRUE(processEventsUntil([&] { return layer.card() == nullptr; }));
}

TEST_F(WindowsPasskeyPromptLayerTest, WrongPasswordIsShownAndAnnouncedButTheSecretNeverIs) {
    // Created before the layer is shown and anything is typed, so that it hears the field from its
    // first event.
    test::AccessibilityRecorder recorder;
    layer.show();
    auto confirm = startTask(prompts.confirm(ask(SecurityKeyAskKind::signIn), Signal{}, false));
    ASSERT_NE(layer.card(), nullptr);
    auto* secret = find<SecretField>("windowsPasskeyPromptSecret");
    auto* allow = find<QPushButton>("windowsPasskeyPromptAllow");
    // Unlike the security key's card, which keeps its button off for 1200 ms.
    EXPECT_TRUE(allow->isEnabled()) << "no delay before the allow button works";

    QTest::keyClicks(secret, u"s3cr3t-wrong"_s);
    QTest::mouseClick(allow, Qt::LeftButton);
    auto* error = find<QLabel>("windowsPasskeyPromptError");
    ASSERT_TRUE(processEventsUntil([&] { return error->isVisible(); }));
    EXPECT_EQ(error->text(), u"That password is not correct."_s);
    EXPECT_GT(error->y(), secret->y()) << "the error sits under the field";
    // Exactly one: opening the card and typing announced nothing through the announcer.
    ASSERT_EQ(announcer.announcements.size(), 1u);
    EXPECT_EQ(announcer.announcements[0].message, u"That password is not correct."_s);
    EXPECT_TRUE(announcer.announcements[0].assertive);
    // Otherwise the second attempt would submit "s3cr3t-wrong1234" and fail.
    EXPECT_TRUE(secret->text().isEmpty()) << "the field is cleared";
    EXPECT_FALSE(confirm->done);

    QTest::keyClicks(secret, u"1234"_s);
    QTest::keyClick(secret, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return confirm->done; }));
    EXPECT_TRUE(confirm->get());
    // Covers the refused and the accepted secret. Empty results alone would also come from a
    // recorder that heard nothing, which the last check rules out.
    EXPECT_TRUE(recorder.carrying(u"s3cr3t"_s).empty());
    EXPECT_TRUE(recorder.carrying(u"1234"_s).empty());
    EXPECT_FALSE(recorder.events.empty()) << "the recorder heard the field";
}

TEST(WindowsPasskeyPromptLayer, WithoutPromptsItIsOnlyTheChild) {
    auto* content = new QWidget;
    // Neither prompts nor a secret-kind callback is needed when the layer only wraps its child,
    // which it then owns and deletes.
    WindowsPasskeyPromptLayer layer(content, nullptr, {});
    EXPECT_EQ(content->parentWidget(), &layer);
    EXPECT_EQ(layer.card(), nullptr);
}

} // namespace
} // namespace zelvon
