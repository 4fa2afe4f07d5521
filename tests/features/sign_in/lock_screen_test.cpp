// The lock screen from the root view: unlocking into the shell, the wording for a PIN, the failures under the
// field, biometric unlock, signing this device out, and a name for every control.
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include "../shell/unlock_view_fixture.h"
#include "core/app_state/server_connections.h"
#include "features/sign_in/lock_screen.h"
#include "support/accessibility_recorder.h"
#include "support/accessibility_tree.h"
#include "widgets/accessibility.h"
#include "widgets/secret_field.h"

namespace zelvon {
namespace {

using test::processEvents;
using test::processEventsUntil;
using test::runTask;

class LockScreenTest : public test::UnlockViewTest {
protected:
    // Null once another page is shown, such as the shell after an unlock, so call it only while
    // the lock page is up.
    LockScreen* lockScreen() const { return qobject_cast<LockScreen*>(root->currentPage()); }

    // Sends real key presses, which go in at the cursor and do not replace what is there. A field
    // that still holds text would end up with both.
    void typeSecret(const QString& secret) {
        SecretField* field = find<SecretField>("secretField");
        field->setFocus();
        QTest::keyClicks(field, secret);
    }
};

// Follows one unlock from the locked page to the shell, with a second press in the middle.
TEST_F(LockScreenTest, UnlockFromTheLockPageReachesTheShell) {
    start();
    ASSERT_EQ(shownPage(), QStringLiteral("lockScreen"));
    EXPECT_EQ(find<QLabel>("lockInstruction")->text(), QStringLiteral("Enter your local password to unlock."));
    EXPECT_EQ(find<QLabel>("secretFieldLabel")->text(), QStringLiteral("Local password"));
    EXPECT_FALSE(find<QPushButton>("biometricButton")->isVisible());
    processEvents();
    // The announcement is looked for after a round of events, since it need not be made while the
    // page is being built.
    EXPECT_TRUE(announcer.messages().contains(QStringLiteral("Vault locked")));
    // Every control has a name, the padlock inside the field too.
    const test::AccessibleTreeFaults faults = test::accessibleTreeFaults(root.get());
    EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();

    typeSecret(test::kViewLocalPassword);
    auto* unlock = find<QPushButton>("unlockButton");
    QTest::mouseClick(unlock, Qt::LeftButton);
    // Busy at once: a second press does nothing while the first unlock runs.
    EXPECT_TRUE(lockScreen()->busy());
    EXPECT_FALSE(unlock->isEnabled());
    EXPECT_FALSE(find<QPushButton>("signOutButton")->isEnabled());
    QTest::mouseClick(unlock, Qt::LeftButton);
    settle();
    // The page and the stage are separate: first the root view has to swap pages, then the state
    // is checked to be ready.
    ASSERT_TRUE(processEventsUntil([&] { return shownPage() == QStringLiteral("homeShell"); }));
    EXPECT_EQ(state->stage, AppStage::ready);
    // Announced once the unlock's refresh is done.
    EXPECT_TRUE(processEventsUntil([&] { return announcer.messages().contains(QStringLiteral("Vault unlocked")); }));
}

// Drives the field through three kinds of refusal in order: empty, wrong, and locked out. The
// order matters, because the lockout builds on the wrong attempts before it.
TEST_F(LockScreenTest, PinUserReadsPinAndSeesEachFailureUnderTheField) {
    start(LocalSecretKind::pin);
    EXPECT_EQ(find<QLabel>("lockInstruction")->text(), QStringLiteral("Enter your PIN to unlock."));
    EXPECT_EQ(find<QLabel>("secretFieldLabel")->text(), QStringLiteral("PIN"));
    auto* field = find<SecretField>("secretField");
    EXPECT_EQ(field->revealAction()->toolTip(), QStringLiteral("Show PIN"));
    field->setRevealed(true);
    processEvents();
    EXPECT_EQ(field->revealAction()->toolTip(), QStringLiteral("Hide PIN"));

    // An empty field calls nothing.
    runTask(lockScreen()->unlock());
    EXPECT_EQ(lockScreen()->errorText(), QStringLiteral("Enter your PIN."));
    EXPECT_FALSE(lockScreen()->busy());

    // Five wrong attempts are still answered as wrong, the fifth included; the lockout shows only
    // on the next one. The empty attempt above does not count towards them.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        typeSecret(QStringLiteral("111111"));
        QTest::keyClick(field, Qt::Key_Return);
        settle();
        ASSERT_TRUE(processEventsUntil([&] { return !lockScreen()->busy(); }));
        EXPECT_EQ(lockScreen()->errorText(), QStringLiteral("That password is not correct."));
        // The field has to be emptied after each failure: the next round types at the cursor, and
        // "111111" would otherwise grow to twelve digits.
        EXPECT_TRUE(field->text().isEmpty());
        EXPECT_TRUE(find<QLabel>("lockError")->isVisible());
    }
    // The sixth attempt meets the lockout, even with the right PIN; the sentence is announced assertively.
    typeSecret(test::kViewPin);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    ASSERT_TRUE(processEventsUntil([&] { return !lockScreen()->busy(); }));
    // Only the beginning is compared, as the rest of the sentence gives a waiting time.
    EXPECT_TRUE(lockScreen()->errorText().startsWith(QStringLiteral("Too many attempts. Try again in ")))
        << qPrintable(lockScreen()->errorText());
    ASSERT_FALSE(announcer.announcements.empty());
    // The last announcement is the one that counts here, because the five earlier failures are in
    // the list as well.
    EXPECT_EQ(announcer.announcements.back().message, lockScreen()->errorText());
    EXPECT_TRUE(announcer.announcements.back().assertive);
    EXPECT_EQ(state->stage, AppStage::locked);
}

// What a screen reader is told of a wrong PIN: a notification with the sentence that appears, raised as an alert,
// the field described by it; and of the PIN itself, nothing.
TEST_F(LockScreenTest, AWrongPinIsAnAlertAndThePinReachesNoAccessibilityEvent) {
    start(LocalSecretKind::pin);
    test::AccessibilityRecorder recorder;
    // Takes the fixture's announcer out, so the alert is looked for among the accessibility events
    // the recorder catches and not in the announcer's list. It is put back at the end of the test.
    Announcer::setCurrent(nullptr);
    auto* field = find<SecretField>("secretField");
    // A PIN of its own, unlike the repeated digit used elsewhere, so that finding it or its
    // beginning in an event would point to the typed text.
    const QString wrong = QStringLiteral("918273");
    typeSecret(wrong);
    QTest::keyClick(field, Qt::Key_Return);
    settle();
    ASSERT_TRUE(processEventsUntil([&] { return !lockScreen()->busy(); }));
    const QString error = QStringLiteral("That password is not correct.");
    ASSERT_EQ(lockScreen()->errorText(), error);
    EXPECT_EQ(field->accessibleDescription(), error);
    EXPECT_TRUE(field->property("invalid").toBool());
    bool alertShown = false;
    // One matching event is enough. An event may come without an object, or its object without an
    // interface; both are passed over. The role and the sentence must belong to the same event.
    for (const auto& event : recorder.of(QAccessible::ObjectShow)) {
        QAccessibleInterface* node = event.object ? QAccessible::queryAccessibleInterface(event.object) : nullptr;
        alertShown |= node && node->role() == QAccessible::Notification && event.texts.contains(error);
    }
    EXPECT_TRUE(alertShown);
    EXPECT_FALSE(recorder.of(QAccessible::Alert).empty());
    EXPECT_TRUE(recorder.carrying(wrong).empty());
    // The PIN is typed key by key, so an event could carry just a part of it. "918" would show up
    // in such an event even where the full "918273" does not.
    EXPECT_TRUE(recorder.carrying(wrong.left(3)).empty());
    Announcer::setCurrent(&announcer);
}

// An error of one line appears in the room kept for it under the field: nothing on the screen moves.
TEST_F(LockScreenTest, AnErrorUnderTheFieldMovesNothing) {
    start(LocalSecretKind::pin);
    processEvents();
    // Measured against the lock page and not the direct parent, so a shift of an enclosing layout
    // is noticed too.
    const auto placeOf = [&](const char* name) {
        QWidget* widget = find<QWidget>(name);
        return widget->mapTo(lockScreen(), QPoint());
    };
    // Widgets from the heading down to the last button, so movement above the error and below it
    // are both seen.
    const char* names[] = {"lockHeading", "secretField", "unlockButton", "signOutButton"};
    std::vector<QPoint> before;
    for (const char* name : names)
        before.push_back(placeOf(name));
    // An empty field is the shortest way to an error of one line: no typing, which might itself
    // change the page.
    runTask(lockScreen()->unlock());
    processEvents();
    ASSERT_TRUE(find<QLabel>("lockError")->isVisible());
    ASSERT_EQ(lockScreen()->errorText(), QStringLiteral("Enter your PIN."));
    // The places were stored in the order of the names, so one index serves both.
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(placeOf(names[i]), before[i]) << names[i];
}

// Checks that the instruction follows the number of open sessions while the page is showing, in
// the singular and the plural.
TEST_F(LockScreenTest, NamesTheTerminalSessionsThatStayConnected) {
    start();
    ServerConnections& connections = state->part<ServerConnections>();
    const std::pair<int, const char*> counts[] = {
        {1, "Enter your local password to unlock. 1 terminal session is still connected."},
        {3, "Enter your local password to unlock. 3 terminal sessions are still connected."},
    };
    // Carries over between the cases, so sessions are added up to the count and not afresh: one
    // for the first case, then two more to make three.
    int open = 0;
    for (const auto& [count, text] : counts) {
        for (; open < count; ++open)
            connections.addSession(nullptr);
        processEvents();
        EXPECT_EQ(find<QLabel>("lockInstruction")->text(), QString::fromUtf8(text));
    }
}

// After the start the test presses nothing: reaching the shell shows that the page began the
// unlock on its own.
TEST_F(LockScreenTest, BiometricUnlockStartsByItself) {
    start(LocalSecretKind::password, /*biometric=*/true);
    EXPECT_TRUE(state->biometricEnabled);
    EXPECT_TRUE(find<QPushButton>("biometricButton")->isVisible());
    // The password field does not take the focus while the biometric route is being tried.
    EXPECT_FALSE(find<SecretField>("secretField")->hasFocus());
    settle();
    ASSERT_TRUE(processEventsUntil([&] { return shownPage() == QStringLiteral("homeShell"); }));
    EXPECT_TRUE(processEventsUntil([&] { return announcer.messages().contains(QStringLiteral("Vault unlocked")); }));
}

TEST_F(LockScreenTest, BiometricCopyGoneLeavesThePasswordRouteOpen) {
    start(LocalSecretKind::password, /*biometric=*/true);
    // Removed after the page is up but before the pending unlock is let through, so the attempt
    // starts as usual and then finds no copy.
    runTask(biometrics->remove());
    settle();
    ASSERT_TRUE(processEventsUntil([&] { return !lockScreen()->busy(); }));
    EXPECT_EQ(lockScreen()->errorText(), QStringLiteral("Biometric unlock did not complete. Use your local password."));
    // A failed biometric attempt must leave the page usable, with the typed route enabled and the
    // stage still locked.
    EXPECT_TRUE(find<QPushButton>("unlockButton")->isEnabled());
    EXPECT_EQ(state->stage, AppStage::locked);
}

TEST_F(LockScreenTest, SignOutDialogErasesTheKeysOrChangesNothing) {
    // Pairs each dialog button with the stage and the keyring it must leave behind. Cancelling
    // keeps both as they were; the forgotten password route signs out and erases the keys.
    const struct {
        const char* button;
        AppStage stage;
        bool keyringKept;
    } cases[] = {
        {"cancelButton", AppStage::locked, true},
        {"forgotPasswordButton", AppStage::signedOut, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        start();
        auto* signOut = find<QPushButton>("signOutButton");
        QTest::mouseClick(signOut, Qt::LeftButton);
        processEvents();
        auto* dialog = root->findChild<LockSignOutDialog*>(QStringLiteral("signOutDialog"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("forgotPasswordButton"))->text(),
                  QStringLiteral("Forgot password"));
        QTest::mouseClick(dialog->findChild<QPushButton*>(QString::fromLatin1(c.button)), Qt::LeftButton);
        // When cancelling, the stage is already locked and this returns at once. The round of
        // events after it gives the dialog time to act before the keyring is checked.
        ASSERT_TRUE(processEventsUntil([&] { return state->stage == c.stage; }));
        processEvents();
        EXPECT_EQ(runTask(state->keyring().exists()), c.keyringKept);
        // The view goes before the state it shows, so no widget outlives what it refers to.
        root.reset();
        state.reset();
        // A new store for the next round. The cancelled case leaves its keys behind, and the next
        // start would find them in the old store.
        secrets = std::make_shared<MemorySecretStore>();
    }
}

TEST_F(LockScreenTest, OpenSignOutDialogGoesWhenTheStageChanges) {
    start();
    // Started without waiting: the task stays open as long as the dialog does, and the test has to
    // go on while it is showing.
    auto signOut = test::startTask(lockScreen()->signOut());
    processEvents();
    // Becomes null by itself if the dialog is deleted, so it can still be asked about after the
    // stage has changed.
    QPointer<LockSignOutDialog> dialog = root->findChild<LockSignOutDialog*>(QStringLiteral("signOutDialog"));
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    unlockDirectly();
    // Two things must happen: the waiting task ends, so it is not left hanging, and the dialog is
    // gone or hidden. The null check comes first to keep the visibility call off a deleted dialog.
    ASSERT_TRUE(processEventsUntil([&] { return signOut->done && (dialog.isNull() || !dialog->isVisible()); }));
    EXPECT_EQ(shownPage(), QStringLiteral("homeShell"));
    EXPECT_EQ(state->stage, AppStage::ready);
}

// Both cases run on one started view. The wrong PIN has to come first, since the right one ends in
// a signed-out state with no lock page to continue from.
TEST_F(LockScreenTest, SignOutWithTheSecretRemovesTheDeviceAndAWrongOneKeepsIt) {
    start(LocalSecretKind::pin);
    const struct {
        QString secret;
        AppStage stage;
    } cases[] = {
        {QStringLiteral("999999"), AppStage::locked},
        {test::kViewPin, AppStage::signedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret.toStdString());
        auto signOut = test::startTask(lockScreen()->signOut());
        processEvents();
        auto* dialog = root->findChild<LockSignOutDialog*>(QStringLiteral("signOutDialog"));
        ASSERT_NE(dialog, nullptr);
        auto* use = dialog->findChild<QPushButton*>(QStringLiteral("usePasswordButton"));
        EXPECT_EQ(use->text(), QStringLiteral("Use PIN"));
        QTest::mouseClick(use, Qt::LeftButton);
        // The prompt opens only as events are processed, so it is waited for before it is used.
        ASSERT_TRUE(processEventsUntil([&] {
            return root->window()->findChild<SecretField*>() != nullptr && QApplication::activeModalWidget() != nullptr;
        }));
        // Found as the active modal widget, because the lock page has a secret field of its own
        // that a search from the root could return instead.
        QWidget* prompt = QApplication::activeModalWidget();
        auto* secretField = prompt->findChild<SecretField*>();
        ASSERT_NE(secretField, nullptr);
        QTest::keyClicks(secretField, c.secret);
        QTest::keyClick(secretField, Qt::Key_Return);
        settle();
        // Waits for the task and not the stage: with the wrong PIN the stage is locked from the
        // outset and would say nothing about the answer.
        ASSERT_TRUE(processEventsUntil([&] { return signOut->done; }));
        EXPECT_EQ(state->stage, c.stage);
        if (c.stage == AppStage::locked) {
            // The refusal is shown on the lock page itself, after the dialog and the prompt have
            // been answered.
            EXPECT_EQ(lockScreen()->errorText(), QStringLiteral("That password is not correct."));
            EXPECT_TRUE(runTask(state->keyring().exists()));
        } else {
            EXPECT_FALSE(runTask(state->keyring().exists()));
        }
    }
}

} // namespace
} // namespace zelvon
