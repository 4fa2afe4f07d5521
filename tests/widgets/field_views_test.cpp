/*
 * Covers the pieces that hold or show item fields: the password entry field, the tile that reveals
 * and copies a stored secret, and the page column with its labels, pills and buttons. The entry
 * field tests type, paste and compose text and then look for traces of it in undo, the clipboard
 * and accessibility events. The tile tests load through a SecretSource, whose value and failure a
 * test may change between loads, and advance the fixture's clock to reach the time limits. The
 * page tests build widgets, partly through helper functions, and read their properties and
 * geometry.
 */
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "core/api/api_exception.h"
#include "support/accessibility_recorder.h"
#include "widget_test_support.h"
#include "widgets/field_tiles.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"

namespace zelvon {
namespace {

using test::processEventsUntil;
using test::runTask;

using SecretFieldTest = test::ViewTest;

TEST_F(SecretFieldTest, KeepsNoUndoHistoryAndLetsNothingOut) {
    auto* field = new SecretField(view);
    field->show();
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    QTest::keyClicks(field, QStringLiteral("hunter2"));
    QTest::keyClick(field, Qt::Key_Backspace);
    // Backspace left hunter; in an ordinary QLineEdit this undo would bring the deleted 2 back.
    QTest::keyClick(field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(field->text(), QStringLiteral("hunter"));

    field->selectAll();
    QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_X, Qt::ControlModifier);
    // The whole text is selected, so a copy or cut that got through would put hunter here, and the
    // cut would also empty the field.
    EXPECT_EQ(QApplication::clipboard()->text(), QString());
    EXPECT_EQ(field->text(), QStringLiteral("hunter"));
    EXPECT_FALSE(field->dragEnabled());
    EXPECT_EQ(field->contextMenuPolicy(), Qt::NoContextMenu);

    // Even the toolkit's own undo brings no earlier text back.
    for (int i = 0; i < 3; ++i) {
        // Calls undo() directly, past the key handling tested above. It runs three times because a
        // history may need several steps to reach the deleted character, and the check forbids
        // just that old text.
        field->undo();
        EXPECT_NE(field->text(), QStringLiteral("hunter2"));
    }
}

TEST_F(SecretFieldTest, RevealsThroughItsActionAndHidesAndEmptiesWhenHidden) {
    auto* field = new SecretField(view);
    field->show();
    QTest::keyClicks(field, QStringLiteral("hunter2"));
    QAction* reveal = field->revealAction();
    EXPECT_TRUE(reveal->isCheckable());
    EXPECT_EQ(reveal->toolTip(), QStringLiteral("Show password"));
    reveal->trigger();
    EXPECT_EQ(field->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(reveal->toolTip(), QStringLiteral("Hide password"));

    // Hiding does three things at once: it unchecks the action, returns to password echo and
    // empties the text. The show and undo that follow check that the text cannot be brought back.
    field->hide();
    EXPECT_FALSE(reveal->isChecked());
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->text(), QString());
    field->show();
    field->undo();
    EXPECT_EQ(field->text(), QString());
}

// Keys typed while the Show button inside the field has the keyboard do not enter the secret: the screen reader,
// its focus on the button, would speak each of them.
TEST_F(SecretFieldTest, KeysTypedOnItsShowButtonEnterNothing) {
    auto* field = new SecretField(view);
    field->show();
    // QApplication::focusWidget() is null while no window of the application is active, so the
    // waits below depend on this.
    QApplication::setActiveWindow(window.get());
    QTest::keyClicks(field, QStringLiteral("ab"));
    QWidget* show = field->revealButton();
    ASSERT_NE(show, nullptr);
    show->setFocus();
    ASSERT_TRUE(processEventsUntil([&] { return QApplication::focusWidget() == show; }));
    // A key press that a button does not use goes on to its parent widget. Without a guard these
    // digits would reach the field and make ab402917.
    QTest::keyClicks(show, QStringLiteral("402917"));
    EXPECT_EQ(field->secretUtf8(), "ab");
    EXPECT_EQ(field->text().size(), 2);
    // The field itself still takes them.
    field->setFocus();
    ASSERT_TRUE(processEventsUntil([&] { return QApplication::focusWidget() == field; }));
    QTest::keyClicks(field, QStringLiteral("c"));
    EXPECT_EQ(field->secretUtf8(), "abc");
}

// Nothing of the secret reaches an accessibility event, however it is entered or taken out: the field only says
// that characters were typed or removed.
TEST_F(SecretFieldTest, SendsNoSecretToAccessibilityClients) {
    const QString secret = QStringLiteral("Qz7#kW9!");
    struct Entry {
        const char* name;
        std::function<void(SecretField*)> enter;
    };
    const Entry entries[] = {
        {"typed", [&](SecretField* field) { QTest::keyClicks(field, secret); }},
        {"pasted",
         [&](SecretField* field) {
             QApplication::clipboard()->setText(secret);
             QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
             QApplication::clipboard()->clear();
         }},
        {"from an input method",
         [&](SecretField* field) {
             // First comes the start of the secret, Qz7, as text still being composed, then the
             // commit that replaces it with the whole; neither stage may show up in an event.
             QInputMethodEvent composing(secret.left(3), {});
             QApplication::sendEvent(field, &composing);
             QInputMethodEvent committed;
             committed.setCommitString(secret);
             QApplication::sendEvent(field, &committed);
         }},
        {"over a selection",
         [&](SecretField* field) {
             QTest::keyClicks(field, QStringLiteral("xyz"));
             field->selectAll();
             QTest::keyClicks(field, secret);
         }},
        {"set by the program", [&](SecretField* field) { field->setText(secret); }},
    };
    for (const Entry& entry : entries) {
        SCOPED_TRACE(entry.name);
        auto* field = new SecretField(view);
        field->show();
        field->setFocus();
        test::AccessibilityRecorder recorder;
        entry.enter(field);
        EXPECT_EQ(field->text(), secret);

        // Edits in the middle keep the secret whole.
        field->setCursorPosition(2);
        // With the cursor at 2 this removes the z, and the next line types it back, so the secret
        // is whole again. End and Backspace then take off the final exclamation mark, leaving
        // Qz7#kW9.
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, QStringLiteral("z"));
        QTest::keyClick(field, Qt::Key_End);
        QTest::keyClick(field, Qt::Key_Backspace);
        EXPECT_EQ(field->text(), secret.chopped(1));
        EXPECT_EQ(field->secretUtf8(), secret.chopped(1).toStdString());
        field->hide();
        EXPECT_EQ(field->text(), QString());

        // Proves that events were recorded at all; without it the checks for missing text could
        // pass on an empty list.
        EXPECT_FALSE(recorder.of(QAccessible::TextInserted, field).empty());
        // The pieces are Qz7#, 7#kW and kW9!. They overlap, so a run of five characters from
        // anywhere in the secret contains one of them.
        for (const QString& part : {secret.left(4), secret.mid(2, 4), secret.right(4)})
            EXPECT_TRUE(recorder.carrying(part).empty()) << part.toStdString();
        for (const auto& event : recorder.events) {
            if (event.object != field)
                continue;
            for (const QString& text : event.texts)
                for (const QChar c : text)
                    EXPECT_FALSE(secret.contains(c)) << text.toStdString();
        }
        // Comes last because the checks above compare recorded objects with this pointer.
        delete field;
    }
}

// A secret that a test hands out when asked, and counts the asking.
struct SecretSource {
    // Can stand for three outcomes of a load: a text, an empty text, and no value at all.
    std::optional<QString> value = QStringLiteral("pa ss");
    // When set, it wins over value.
    std::exception_ptr failure;
    int loads = 0;
};

QCoro::Task<std::optional<QString>> loadFrom(SecretSource* source) {
    // Counted before the failure is thrown, so failed loads count too.
    ++source->loads;
    if (source->failure)
        std::rethrow_exception(source->failure);
    // A copy: co_return would move a named value out.
    std::optional<QString> copy = source->value;
    co_return copy;
}

class SecretTileTest : public test::ViewTest {
protected:
    // The tile gets the fixture's clock, so its time limits pass when a test advances it and not
    // in real time. The title Password turns up again in the tooltips and in the copy message.
    SecretTile* makeTile(bool multiline = false) {
        auto* tile = new SecretTile(
            QStringLiteral("Password"), [this] { return loadFrom(&source); }, multiline, view, clock);
        tile->show();
        return tile;
    }
    SecretSource source;
};

TEST_F(SecretTileTest, ShowsTheSecretFor30SecondsAndLoadsItAgainAfterHide) {
    SecretTile* tile = makeTile();
    EXPECT_EQ(tile->valueLabel()->text(), SecretTile::hiddenText);
    EXPECT_EQ(tile->valueLabel()->accessibleName(), QStringLiteral("hidden"));
    EXPECT_EQ(tile->toggleButton()->toolTip(), QStringLiteral("Show Password"));

    runTask(tile->toggle());
    EXPECT_EQ(tile->valueLabel()->text(), QStringLiteral("pa ss"));
    // A one-line secret is spelled out character by character with the blank named, so that a
    // listener can tell it is there.
    EXPECT_EQ(tile->valueLabel()->accessibleName(), QStringLiteral("p a space s s"));
    EXPECT_EQ(tile->toggleButton()->toolTip(), QStringLiteral("Hide Password"));

    clock.advance(std::chrono::seconds(20));
    runTask(tile->toggle());
    EXPECT_FALSE(tile->isRevealed());
    runTask(tile->toggle());
    // Two loads for two reveals: hiding dropped the first text, and the toggle that hid it loaded
    // nothing.
    EXPECT_EQ(source.loads, 2);
    // The full 30 seconds again from the second Show.
    clock.advance(std::chrono::seconds(29));
    // The clock now reads 49 seconds. A limit left over from the first reveal would have ended at
    // 30; the second reveal began at 20 and ends at 50.
    EXPECT_TRUE(tile->isRevealed());
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(tile->isRevealed());
    EXPECT_EQ(tile->valueLabel()->text(), SecretTile::hiddenText);

    // Off screen the secret goes at once.
    runTask(tile->toggle());
    tile->hide();
    tile->show();
    EXPECT_FALSE(tile->isRevealed());
}

TEST_F(SecretTileTest, CopyOnAHiddenTileCopiesWithoutRevealing) {
    SecretTile* tile = makeTile();
    runTask(tile->copy());
    EXPECT_FALSE(tile->isRevealed());
    EXPECT_EQ(clipboard.text, QStringLiteral("pa ss"));
    EXPECT_EQ(shownMessage(), QStringLiteral("Password copied. Clears in 45 seconds."));
    clock.advance(std::chrono::seconds(45));
    EXPECT_EQ(clipboard.text, QString());
}

TEST_F(SecretTileTest, EmptyMissingAndFailingLoads) {
    // A null QString inside the optional is still a value, so it counts as an empty secret and is
    // shown as such.
    source.value = QString();
    SecretTile* tile = makeTile(true);
    runTask(tile->toggle());
    EXPECT_EQ(tile->valueLabel()->text(), QStringLiteral("(empty)"));
    // Hides the tile, so that the next toggle loads again.
    runTask(tile->toggle());

    // No value differs from an empty one: the tile stays hidden and no message comes.
    source.value.reset();
    runTask(tile->toggle());
    EXPECT_FALSE(tile->isRevealed());
    EXPECT_EQ(shownMessage(), QString());

    source.failure = std::make_exception_ptr(ApiException(QStringLiteral("Access to this item was revoked.")));
    runTask(tile->toggle());
    EXPECT_FALSE(tile->isRevealed());
    EXPECT_FALSE(tile->isLoading());
    EXPECT_EQ(shownMessage(), QStringLiteral("Access to this item was revoked."));
}

TEST_F(SecretTileTest, AMultilineSecretIsReadAsItIsAndNotCut) {
    source.value = QStringLiteral("line one\nline two\nline three\nline four");
    SecretTile* tile = makeTile(true);
    runTask(tile->toggle());
    EXPECT_EQ(tile->valueLabel()->accessibleName(), *source.value);
    EXPECT_GT(tile->valueLabel()->maximumHeight(), 1000);
}

using PageBodyTest = test::ViewTest;

TEST_F(PageBodyTest, IsAtMostItsWidthAndCentred) {
    // The column stops at 760: a 1000 pixel page leaves (1000 - 760) / 2 = 120 on the left, while
    // a 500 pixel page is filled and leaves 0.
    for (const auto& [windowWidth, columnWidth] : {std::pair{1000, 760}, std::pair{500, 500}}) {
        SCOPED_TRACE(windowWidth);
        auto* body = new PageBody(nullptr);
        body->addChild(new QLabel(QStringLiteral("Row")));
        body->resize(windowWidth, 400);
        body->show();
        test::processEvents();
        QWidget* column = body->column();
        EXPECT_EQ(column->width(), columnWidth);
        EXPECT_EQ(column->mapTo(body, QPoint(0, 0)).x(), (windowWidth - columnWidth) / 2);
        EXPECT_EQ(column->mapTo(body, QPoint(0, 0)).y(), 0);
        delete body;
    }
}

TEST_F(PageBodyTest, EmptyStateButtonAndPillLabel) {
    bool pressed = false;
    // The widgets on the stack have a parent too. They go at the end of the test body, before the
    // fixture's view, and leave its child list as they go, so nothing is deleted twice.
    EmptyState withAction(QIcon(), QStringLiteral("No items"), QStringLiteral("Add one."), view,
                          QStringLiteral("Add item"), [&pressed] { pressed = true; });
    ASSERT_NE(withAction.actionButton(), nullptr);
    withAction.actionButton()->click();
    EXPECT_TRUE(pressed);
    // Text without a callback makes a disabled button; no text, as below, makes none.
    EmptyState withoutAction(QIcon(), QStringLiteral("No items"), QStringLiteral("Add one."), view,
                             QStringLiteral("Add item"));
    EXPECT_FALSE(withoutAction.actionButton()->isEnabled());
    EmptyState plain(QIcon(), QStringLiteral("No items"), QStringLiteral("Add one."), view);
    EXPECT_EQ(plain.actionButton(), nullptr);

    Pill pill(QStringLiteral("Pending"), view, QIcon(), QStringLiteral("warning"),
              QStringLiteral("Waiting for approval"));
    EXPECT_EQ(pill.accessibleName(), QStringLiteral("Waiting for approval"));
    EXPECT_EQ(pill.property("role").toString(), QStringLiteral("warning"));
}

TEST_F(PageBodyTest, LabelsShowMarkupAsWrittenAndWrapWhereAsked) {
    // With automatic format detection a label would show this as a bold name and a plain
    // ampersand.
    const QString text = QStringLiteral("<b>Bob</b> &amp; co");
    struct Case {
        const char* name;
        QLabel* label;
        bool wraps;
        const char* textStyle;
    };
    const Case cases[] = {
        {"wrapped", plainTextLabel(text, view, "wrapped"), true, nullptr},
        {"styled", plainTextLabel(text, view, "styled", "muted"), true, "muted"},
        {"line", plainTextLine(text, view, "line"), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.label->objectName(), QString::fromLatin1(c.name));
        EXPECT_EQ(c.label->textFormat(), Qt::PlainText);
        EXPECT_EQ(c.label->text(), text);
        EXPECT_EQ(c.label->wordWrap(), c.wraps);
        // An unset property gives an invalid QVariant, which turns into an empty string, so a
        // label without a style compares equal to QString().
        EXPECT_EQ(c.label->property("textStyle").toString(),
                  c.textStyle ? QString::fromLatin1(c.textStyle) : QString());
    }
}

TEST_F(PageBodyTest, AnErrorLineWaitsHiddenAndGrowsToItsLinesAtMost) {
    QLabel* unlimited = errorTextLabel(view, QStringLiteral("formError"));
    QLabel* twoLines = errorTextLabel(view, QStringLiteral("twoLines"), 2);
    QLabel* threeLines = errorTextLabel(view, QStringLiteral("threeLines"), 3);
    for (QLabel* label : {unlimited, twoLines, threeLines}) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_TRUE(label->isHidden());
        EXPECT_EQ(label->property("state").toString(), QStringLiteral("error"));
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label->wordWrap());
    }
    EXPECT_EQ(unlimited->maximumHeight(), QWIDGETSIZE_MAX);
    // Room for two lines plus 2 pixels: a line spacing of 16 gives 34.
    EXPECT_EQ(twoLines->maximumHeight(), twoLines->fontMetrics().lineSpacing() * 2 + 2);
    EXPECT_LT(twoLines->maximumHeight(), threeLines->maximumHeight());
}

TEST_F(PageBodyTest, BarButtonsAreNamedAndShowTheirIcon) {
    struct Case {
        const char* name;
        QToolButton* button;
    };
    const Case cases[] = {
        {"catalogue icon", makeBarButton(Icon::copy, QStringLiteral("Copy"), QStringLiteral("copyButton"), view)},
        {"made icon",
         makeBarButton(tintedIcon(Icon::edit, view), QStringLiteral("Copy"), QStringLiteral("copyButton"), view)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.button->objectName(), QStringLiteral("copyButton"));
        EXPECT_EQ(c.button->accessibleName(), QStringLiteral("Copy"));
        EXPECT_EQ(c.button->toolTip(), QStringLiteral("Copy"));
        EXPECT_TRUE(c.button->autoRaise());
        EXPECT_FALSE(c.button->icon().isNull());
        // With no text on the button, the accessible name is what a screen reader has to go by.
        EXPECT_TRUE(c.button->text().isEmpty());
    }
}

} // namespace
} // namespace zelvon
