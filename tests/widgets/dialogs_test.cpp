/*
 * Opens the modal confirm and prompt dialogs over the fixture's view and answers them with
 * simulated clicks and keys. Each prompt is a coroutine: startTask begins it and hands back a
 * result object, openDialog finds the window that came up, and the result is read once its done
 * flag is set. The event loop has to run between these steps, since a prompt finishes in response
 * to input. A refused prompt gives false or no value, so the tests can tell it from text that was
 * entered.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "widget_test_support.h"
#include "widgets/dialogs.h"
#include "widgets/secret_field.h"

namespace zelvon {
namespace {

using test::processEventsUntil;
using test::startTask;

class Dialogs : public test::ViewTest {
protected:
    // The dialog of the given type once it is open.
    template <typename D> D* openDialog() {
        // Stays null when the wait ends without a visible dialog of the type. Hidden ones are
        // passed over, because an earlier dialog that was already answered may still be a child of
        // the window.
        D* found = nullptr;
        processEventsUntil([&] {
            for (D* d : window->findChildren<D*>())
                if (d->isVisible())
                    found = d;
            return found != nullptr;
        });
        return found;
    }
};

// The focus goes back to the control that opened the dialog: at once, or once a busy view enables it again, but
// not after the user moved it elsewhere.
TEST_F(Dialogs, ClosingGivesTheFocusBackToTheOpener) {
    auto* opener = new QPushButton(QStringLiteral("Delete item"), view);
    // Next in the focus chain: where the focus goes while the opener is disabled.
    auto* filler = new QWidget(view);
    // A plain QWidget takes no focus by default. Without this policy the focus would pass on to
    // the Other button, and the busy case would look like the one where the user moved on.
    filler->setFocusPolicy(Qt::StrongFocus);
    auto* other = new QPushButton(QStringLiteral("Other"), view);
    auto* layout = new QVBoxLayout(view);
    layout->addWidget(opener);
    layout->addWidget(filler);
    layout->addWidget(other);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));

    struct Case {
        const char* name;
        bool disableDuringDialog;
        // Takes effect just when disableDuringDialog is set as well.
        bool userMovesFocus;
        QWidget* expected;
    };
    for (const Case& c : {Case{"enabled opener", false, false, opener}, Case{"busy opener", true, false, opener},
                          Case{"user moved on", true, true, other}}) {
        SCOPED_TRACE(c.name);
        opener->setEnabled(true);
        window->activateWindow();
        // confirm() is given the view but not the opener, so the opener must hold the focus when
        // the dialog is asked for.
        opener->setFocus();
        ASSERT_TRUE(processEventsUntil([&] { return opener->hasFocus(); }));
        auto answered = startTask(confirm(view, QStringLiteral("Delete"), QStringLiteral("Delete?"), QString()));
        auto* dialog = openDialog<ConfirmDialog>();
        ASSERT_NE(dialog, nullptr);
        if (c.disableDuringDialog)
            opener->setEnabled(false);
        QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
        ASSERT_TRUE(processEventsUntil([&] { return answered->done; }));
        if (c.disableDuringDialog) {
            // The user's move has to come before the opener is enabled, since enabling it is what
            // would otherwise bring the focus back.
            if (c.userMovesFocus)
                other->setFocus();
            opener->setEnabled(true);
        }
        // Asks the window for its focus child, which it keeps even while it is not the active
        // window.
        EXPECT_TRUE(processEventsUntil([&] { return window->focusWidget() == c.expected; }));
    }
}

TEST_F(Dialogs, ConfirmAnswersYesOnlyForItsButton) {
    auto yes = startTask(
        confirm(view, QStringLiteral("Delete"), QStringLiteral("Delete <b>it</b>?"), QStringLiteral("Delete item")));
    auto* dialog = openDialog<ConfirmDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    // Plain text shows the tags in the message as typed instead of turning the word bold.
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("dialogMessage"))->textFormat(), Qt::PlainText);
    EXPECT_TRUE(dialog->confirmButton()->property("destructive").toBool());
    QTest::mouseClick(dialog->confirmButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return yes->done; }));
    EXPECT_TRUE(yes->get());

    // The last argument, false, takes the destructive look off the button; the call above leaves
    // it out and gets that look.
    auto escaped =
        startTask(confirm(view, QStringLiteral("Leave"), QStringLiteral("Leave?"), QStringLiteral("Leave"), false));
    dialog = openDialog<ConfirmDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->confirmButton()->property("destructive").toBool());
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(processEventsUntil([&] { return escaped->done; }));
    EXPECT_FALSE(escaped->get());

    auto cancelled =
        startTask(confirm(view, QStringLiteral("Leave"), QStringLiteral("Leave?"), QStringLiteral("Leave")));
    dialog = openDialog<ConfirmDialog>();
    auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("cancelButton"));
    EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return cancelled->done; }));
    EXPECT_FALSE(cancelled->get());
}

TEST_F(Dialogs, PromptTextTrimsAndStaysOpenForOnlySpaces) {
    auto name = startTask(promptText(view, QStringLiteral("Organization name"), QStringLiteral("New organization")));
    auto* dialog = openDialog<TextPromptDialog>();
    ASSERT_NE(dialog, nullptr);
    // Three spaces trim to nothing, so the button click is not accepted as an answer.
    QTest::keyClicks(dialog->field(), QStringLiteral("   "));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("confirmButton")), Qt::LeftButton);
    test::processEvents();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(name->done);
    // The spaces from before are still in the field, which now holds them, then Acme and two more;
    // both ends are trimmed away.
    QTest::keyClicks(dialog->field(), QStringLiteral("Acme  "));
    QTest::keyClick(dialog->field(), Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return name->done; }));
    EXPECT_EQ(name->get(), QStringLiteral("Acme"));

    auto none = startTask(promptText(view, QStringLiteral("Group name"), QStringLiteral("New group")));
    dialog = openDialog<TextPromptDialog>();
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(processEventsUntil([&] { return none->done; }));
    EXPECT_EQ(none->get(), std::nullopt);
}

TEST_F(Dialogs, PromptLocalPasswordIsWordedForAPinAndKeepsTheSecretAsTyped) {
    struct Case {
        LocalSecretKind kind;
        QString title;
        QString fieldLabel;
    };
    for (const Case& c : {Case{LocalSecretKind::pin, QStringLiteral("Confirm with your PIN"), QStringLiteral("PIN")},
                          Case{LocalSecretKind::password, QStringLiteral("Confirm with your local password"),
                               QStringLiteral("Local password")}}) {
        SCOPED_TRACE(c.fieldLabel.toStdString());
        // Both rows pass the password title, yet the PIN row expects another one: the kind that
        // the callback gives decides the title and the field label.
        auto answer = startTask(promptLocalPassword(
            view, [kind = c.kind] { return kind; }, QStringLiteral("Approve"),
            QStringLiteral("Enter your local password to approve."),
            QStringLiteral("Confirm with your local password")));
        auto* dialog = openDialog<LocalPasswordDialog>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), c.title);
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("fieldLabel"))->text(), c.fieldLabel);
        EXPECT_EQ(dialog->field()->accessibleName(), c.fieldLabel);
        EXPECT_EQ(dialog->field()->echoMode(), QLineEdit::Password);
        EXPECT_EQ(dialog->width(), 360);
        auto* approve = dialog->findChild<QPushButton*>(QStringLiteral("confirmButton"));
        EXPECT_EQ(approve->text(), QStringLiteral("Approve"));
        // Empty: stays open.
        QTest::mouseClick(approve, Qt::LeftButton);
        test::processEvents();
        EXPECT_FALSE(answer->done);
        // The leading space belongs to the secret and must come back with it, unlike in
        // promptText, which trims.
        QTest::keyClicks(dialog->field(), QStringLiteral(" 123456"));
        QTest::keyClick(dialog->field(), Qt::Key_Return);
        ASSERT_TRUE(processEventsUntil([&] { return answer->done; }));
        EXPECT_EQ(answer->get(), QStringLiteral(" 123456"));
    }

    // An empty kind callback is accepted. What was typed before Cancel is dropped, and the answer
    // is no value rather than the text.
    auto cancelled =
        startTask(promptLocalPassword(view, {}, QStringLiteral("Sign out"), QStringLiteral("m"), QStringLiteral("t")));
    auto* dialog = openDialog<LocalPasswordDialog>();
    QTest::keyClicks(dialog->field(), QStringLiteral("typed"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return cancelled->done; }));
    EXPECT_EQ(cancelled->get(), std::nullopt);
}

} // namespace
} // namespace zelvon
