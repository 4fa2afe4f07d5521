/*
 * Checks what a screen reader and a keyboard user get from the widgets: spelled-out text, spoken
 * messages, names, roles and states, and where the focus goes. The tests of text need no window;
 * the others run on test::ViewTest, under the names Announcements and Keyboard, and use its
 * window, its view and its recording announcer. One test sends through AccessibleAnnouncer instead
 * and reads the events that Qt's accessibility layer raises. Live regions speak from the event
 * loop, so a test has to run the events between a change and its check. Tests that wait for the
 * focus first make the window active.
 */
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QChildEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "support/accessibility_recorder.h"
#include "widget_test_support.h"
#include "widgets/accessibility.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/settings_parts.h"
#include "widgets/snack_bar.h"

namespace zelvon {
namespace {

// Runs the event loop until the application itself names this widget as focused. setFocus() alone
// is not enough while the window's activation is still under way, and the callers go on to use
// focusWidget(), which is null without an active window.
bool processEventsUntilFocus(QWidget* widget) {
    return test::processEventsUntil([widget] { return QApplication::focusWidget() == widget; });
}

// Characters of a group are joined by a space, groups by a comma and a space. Hyphens and white
// space end a group, a run of them counts as one break, and those at either end add nothing: "
// ab--cd " has two groups and gives "a b, c d". An underscore is a character like the others.
TEST(SpellOut, ReadsGroupsCharacterByCharacter) {
    struct Case {
        QString text;
        QString spoken;
    };
    const Case cases[] = {
        {QStringLiteral("ab-cd"), QStringLiteral("a b, c d")},
        {QStringLiteral("  ab--cd "), QStringLiteral("a b, c d")},
        // A key id (unpadded base64url) is one group.
        {QStringLiteral("q0Zx_3a"), QStringLiteral("q 0 Z x _ 3 a")},
        // A fingerprint in groups.
        {QStringLiteral("1234 5678\t90ab"), QStringLiteral("1 2 3 4, 5 6 7 8, 9 0 a b")},
        {QStringLiteral(" - "), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(spellOut(c.text), c.spoken);
    }
}

// Nothing is grouped or dropped here, unlike in spellOut: the hyphen of "P-1" is kept as a
// character, and a space is spoken as the word "space".
TEST(SpellCharacters, ReadsEveryUnitAndSaysSpace) {
    EXPECT_EQ(spellCharacters(QStringLiteral("a b")), QStringLiteral("a space b"));
    EXPECT_EQ(spellCharacters(QString()), QString());
    EXPECT_EQ(spellCharacters(QStringLiteral("P-1")), QStringLiteral("P - 1"));
}

// The share is rounded down to the quarter already reached: 2 of 10 is 20 percent and still
// "started", 3 of 10 is 30 percent and "a quarter", 9 of 10 stays at three quarters. More than the
// total reads as all done and names the total, so 12 of 10 says "all 10". A total of 0 has no
// quarters and reads as started.
TEST(ProgressMilestones, NamesTheQuarterReached) {
    struct Case {
        long long done;
        long long total;
        QString message;
    };
    const Case cases[] = {
        {0, 10, QStringLiteral("Import started")},
        {2, 10, QStringLiteral("Import started")},
        {3, 10, QStringLiteral("Import: a quarter done")},
        {5, 10, QStringLiteral("Import: half done")},
        {9, 10, QStringLiteral("Import: three quarters done")},
        {10, 10, QStringLiteral("Import: all 10 done")},
        {12, 10, QStringLiteral("Import: all 10 done")},
        {3, 0, QStringLiteral("Import started")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.done);
        EXPECT_EQ(ProgressMilestones::messageFor(QStringLiteral("Import"), c.done, c.total), c.message);
    }
}

using Announcements = test::ViewTest;

TEST_F(Announcements, AreRecordedWithTheirPolitenessAndDroppedWithoutSupport) {
    announce(view, QStringLiteral("Vault unlocked"));
    announce(view, QStringLiteral("Wrong PIN"), true);
    // An empty message is not announced, even as assertive, so the four calls leave three entries.
    announce(view, QString(), true);
    // A message shown on the screen is spoken too, through the same announcer and with the
    // politeness given here.
    showMessage(view, QStringLiteral("Could not save"), true);
    ASSERT_EQ(announcer.announcements.size(), 3u);
    EXPECT_EQ(announcer.announcements[0].message, QStringLiteral("Vault unlocked"));
    EXPECT_FALSE(announcer.announcements[0].assertive);
    EXPECT_TRUE(announcer.announcements[1].assertive);
    EXPECT_TRUE(announcer.announcements[2].assertive);
    // The announcement belongs to the window, although the caller passed a view inside it.
    EXPECT_EQ(announcer.announcements[0].window, window.get());

    // Without support the message is dropped when it is sent: the count stays at 3.
    announcer.supported = false;
    announce(view, QStringLiteral("Dropped"));
    EXPECT_EQ(announcer.announcements.size(), 3u);
}

TEST_F(Announcements, AnAnnouncerMadeEarlierSpeaksForTheWindowAfterTheViewHasGone) {
    const auto say = announcerFor(view);
    // The function must have taken what it needs from the view when it was made. One that still
    // held the view would use a deleted widget in the next call.
    delete view;
    say(QStringLiteral("Vault unlocked"));
    say(QString());
    ASSERT_EQ(announcer.announcements.size(), 1u);
    EXPECT_EQ(announcer.announcements[0].window, window.get());
    EXPECT_FALSE(announcer.announcements[0].assertive);

    // Made while announcements were not supported: stays silent.
    announcer.supported = false;
    // Support is looked up when the function is made, not when it is called: turning it on
    // afterwards does not give this one a voice.
    const auto silent = announcerFor(window.get());
    announcer.supported = true;
    silent(QStringLiteral("Hello"));
    EXPECT_EQ(announcer.announcements.size(), 1u);
}

TEST_F(Announcements, ALiveRegionAnnouncesWhenShownAndWhenItsMessageChanges) {
    // A region that has been made but not shown says nothing, although it already has its message.
    auto* region = new LiveRegion(new QLabel(QStringLiteral("3 items")), QStringLiteral("3 items"), false, view);
    EXPECT_TRUE(announcer.announcements.empty());
    region->show();
    // One frame later.
    EXPECT_TRUE(announcer.announcements.empty());
    test::processEvents();
    EXPECT_EQ(announcer.messages(), QStringList{QStringLiteral("3 items")});

    // Setting the message it already has is no change, so nothing is spoken again.
    region->setMessage(QStringLiteral("3 items"));
    test::processEvents();
    EXPECT_EQ(announcer.announcements.size(), 1u);

    region->setMessage(QStringLiteral("4 items"));
    test::processEvents();
    EXPECT_EQ(announcer.messages(), (QStringList{QStringLiteral("3 items"), QStringLiteral("4 items")}));

    // Hidden before its frame: nothing.
    region->setMessage(QStringLiteral("5 items"));
    // The new text was still waiting for the event loop. Hiding the region drops it, so "5 items"
    // is never heard and the count stays at 2.
    region->hide();
    test::processEvents();
    EXPECT_EQ(announcer.announcements.size(), 2u);

    // A region may have no content widget at all and serve only to speak. The third argument makes
    // it assertive.
    auto* alert = new LiveRegion(nullptr, QStringLiteral("Connection lost"), true, view);
    alert->show();
    test::processEvents();
    ASSERT_EQ(announcer.announcements.size(), 3u);
    EXPECT_TRUE(announcer.announcements[2].assertive);
}

TEST_F(Announcements, ProgressMilestonesSpeakEachMilestoneOncePolitely) {
    // With a total of 8 each quarter is two steps: 2, 4, 6 and 8 reach a new milestone, while 1,
    // 3, 5 and 7 stay in the one before and must be silent. Showing the widget gives the start
    // message, which makes five in all.
    auto* milestones = new ProgressMilestones(QStringLiteral("Export"), 0, 8, view);
    milestones->show();
    test::processEvents();
    for (int done = 1; done <= 8; ++done) {
        milestones->setProgress(done, 8);
        // Each step gets its own turn of the event loop, so that a milestone can be spoken before
        // the next step replaces it.
        test::processEvents();
    }
    EXPECT_EQ(announcer.messages(),
              (QStringList{QStringLiteral("Export started"), QStringLiteral("Export: a quarter done"),
                           QStringLiteral("Export: half done"), QStringLiteral("Export: three quarters done"),
                           QStringLiteral("Export: all 8 done")}));
    for (const auto& a : announcer.announcements)
        EXPECT_FALSE(a.assertive);
    // The name stays at the last milestone for a reader who comes to the widget later, while its
    // size of zero keeps it off the screen.
    EXPECT_EQ(milestones->accessibleName(), QStringLiteral("Export: all 8 done"));
    EXPECT_EQ(milestones->size(), QSize(0, 0));
}

TEST_F(Announcements, AHeadingIsAHeadingInTheAccessibilityTree) {
    // The text holds markup on purpose. It must come out literally in the name, and the plain
    // format keeps the label from guessing that it is rich text.
    auto* heading = new Heading(QStringLiteral("Devices <b>"), view);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(heading);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Heading);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Devices <b>"));
    EXPECT_EQ(heading->textFormat(), Qt::PlainText);
}

// Asks for the accessible interface of every child as soon as it is added to the watched widget, as a client of
// the accessibility bus does: the widget is then still being constructed, its class and name not yet its own.
class EagerAccessibilityClient final : public QObject {
public:
    // Qt sends ChildAdded while the child's base constructor sets its parent, and it caches the
    // interface it makes for an object. A query at this moment can therefore fix the role and name
    // too early, which the announcer's nodes have to withstand.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::ChildAdded)
            QAccessible::queryAccessibleInterface(static_cast<QChildEvent*>(event)->child());
        // The event is only watched: false lets it go on to the window.
        return false;
    }
};

// What the desktop's screen reader speaks: an object of the notification role that becomes showing, read by its
// name and description when the reader comes to the event, which may be after the next messages were sent. Every
// message, polite or assertive, reaches the bus in that form, and keeps its text until the reader has it.
TEST_F(Announcements, TheDesktopAnnouncerShowsANotificationNamedByTheMessage) {
    test::AccessibilityRecorder recorder;
    EagerAccessibilityClient client;
    window->installEventFilter(&client);
    AccessibleAnnouncer desktop;
    struct Sent {
        QString message;
        bool assertive;
    };
    // One of the four is assertive, and the last two have the same text, so that a repeated
    // message is shown to raise an event of its own.
    const Sent sent[] = {{QStringLiteral("1 match. Old forum account"), false},
                         {QStringLiteral("The PINs do not match."), true},
                         {QStringLiteral("Password copied. Clears in 45 seconds."), false},
                         {QStringLiteral("Password copied. Clears in 45 seconds."), false}};
    // These pointers turn null when their object is deleted, so a node that did not live until it
    // was read fails the check below instead of being used.
    std::vector<QPointer<QObject>> shown;
    for (const Sent& one : sent) {
        SCOPED_TRACE(one.message.toStdString());
        const std::size_t before = recorder.events.size();
        // No events are processed after this call: the node has to appear within send() itself.
        desktop.send(window.get(), one.message, Qt::RightToLeft, one.assertive);
        std::vector<QObject*> appeared;
        for (std::size_t i = before; i < recorder.events.size(); ++i) {
            const auto& event = recorder.events[i];
            if (event.type != QAccessible::ObjectShow || !event.object)
                continue;
            QAccessibleInterface* node = QAccessible::queryAccessibleInterface(event.object);
            ASSERT_NE(node, nullptr);
            // Other objects may become showing at the same time; only those of the notification
            // role count as the message.
            if (node->role() == QAccessible::Notification)
                appeared.push_back(event.object);
        }
        // Once each, the same message again too.
        ASSERT_EQ(appeared.size(), 1u);
        shown.push_back(appeared.front());
    }
    // Read late, each event's node says its own message, and nothing more.
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // All four messages have been sent by now. A node reused too soon would say a later
        // message here in place of its own.
        ASSERT_TRUE(shown[i]);
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(shown[i]);
        EXPECT_EQ(node->text(QAccessible::Name), sent[i].message);
        EXPECT_EQ(node->text(QAccessible::Description), QString()) << "a description is spoken too";
        EXPECT_FALSE(node->state().invisible);
        auto* widget = static_cast<QWidget*>(shown[i].data());
        EXPECT_EQ(widget->layoutDirection(), Qt::RightToLeft);
        // No size and no focus: the node exists for assistive technology, takes no room in the
        // window and is no stop for Tab.
        EXPECT_EQ(widget->size(), QSize(0, 0));
        EXPECT_EQ(widget->focusPolicy(), Qt::NoFocus);
    }
    // Only the assertive message among the four raises an alert as well. The polite ones make do
    // with the notification.
    EXPECT_EQ(recorder.of(QAccessible::Alert).size(), 1u);
    // The nodes are reused: a window does not gather one per message.
    for (int i = 0; i < 10; ++i)
        desktop.send(window.get(), QStringLiteral("Saved"), Qt::LeftToRight, false);
    // Fourteen messages have gone out by now, and at most four nodes may remain. Four is also what
    // the loop above needs, since it reads four messages back after the last was sent.
    EXPECT_LE(window->findChildren<QWidget*>(QStringLiteral("accessibilityAnnouncement")).size(), 4);
    window->removeEventFilter(&client);
}

using Keyboard = test::ViewTest;

// The buttons inside a secret field come right after it with Tab, and Space or Return presses them; the picture at
// its start is no stop and reads as a picture.
TEST_F(Keyboard, ReachesTheButtonsInsideASecretField) {
    installKeyboardConventions(*qApp);
    auto* layout = new QVBoxLayout(view);
    auto* field = new SecretField(view);
    QAction* padlock = addFieldDecoration(field, QIcon(), QStringLiteral("Locked"));
    // An action added to a line edit gets a tool button that Qt makes itself. That button, not the
    // action, has to become the Tab stop.
    QAction* generate = field->addAction(QIcon(), QLineEdit::TrailingPosition);
    generate->setText(QStringLiteral("Generate password"));
    int generated = 0;
    QObject::connect(generate, &QAction::triggered, view, [&] { ++generated; });
    auto* after = new QPushButton(QStringLiteral("Save"), view);
    layout->addWidget(field);
    layout->addWidget(after);
    // focusWidget() answers for the active window only, so the window is activated before the
    // field asks for the focus.
    QApplication::setActiveWindow(window.get());
    field->setFocus();
    ASSERT_TRUE(processEventsUntilFocus(field));

    QStringList reached;
    for (int i = 0; i < 3; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focused = QApplication::focusWidget();
        // A name set on the widget comes first. A button without one, such as Save, is named by
        // its accessible interface, which takes the button's text.
        reached << (focused ? focused->accessibleName().isEmpty()
                                  ? QAccessible::queryAccessibleInterface(focused)->text(QAccessible::Name)
                                  : focused->accessibleName()
                            : QString());
    }
    EXPECT_EQ(reached, (QStringList{QStringLiteral("Show password"), QStringLiteral("Generate password"),
                                    QStringLiteral("Save")}));
    // addFieldDecoration returns the action, not the button that shows it, so the button is found
    // by its default action.
    QToolButton* picture = nullptr;
    for (auto* button : field->findChildren<QToolButton*>())
        if (button->defaultAction() == padlock)
            picture = button;
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->focusPolicy(), Qt::NoFocus);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(picture);
    EXPECT_EQ(node->role(), QAccessible::Graphic);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Locked"));
    // A picture must not offer a press to the screen reader: it has either no action interface or
    // an empty list of actions.
    EXPECT_TRUE(!node->actionInterface() || node->actionInterface()->actionNames().isEmpty());

    // Back on the show button: Space shows the secret, Return hides it again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    // The three Tabs ended on Save. Two steps back pass the generate button and reach the show
    // button.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
    auto* show = qobject_cast<QToolButton*>(QApplication::focusWidget());
    ASSERT_NE(show, nullptr);
    QTest::keyClick(show, Qt::Key_Space);
    EXPECT_TRUE(field->isRevealed());
    QTest::keyClick(show, Qt::Key_Return);
    EXPECT_FALSE(field->isRevealed());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The Enter key of the number pad is a different key to Qt than Return and has to press the
    // button as well.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    // A count of one also shows that moving over the button with Tab, and the keys meant for the
    // show button, did not trigger it.
    EXPECT_EQ(generated, 1);
}

// A combo box says what it is for by its name, and what is chosen by its value.
TEST_F(Keyboard, ComboBoxesAreNamedByTheirLabel) {
    installKeyboardConventions(*qApp);
    auto* layout = new QVBoxLayout(view);
    auto* idle = new QComboBox(view);
    idle->addItems({QStringLiteral("1 minute"), QStringLiteral("5 minutes")});
    idle->setCurrentIndex(1);
    idle->setAccessibleName(QStringLiteral("Lock when idle for"));
    auto* unlabelled = new QComboBox(view);
    unlabelled->addItem(QStringLiteral("Personal"));
    layout->addWidget(idle);
    layout->addWidget(unlabelled);
    test::processEvents();
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(idle);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::ComboBox);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Lock when idle for"));
    EXPECT_EQ(node->text(QAccessible::Value), QStringLiteral("5 minutes"));
    // The same interface is asked again after the change: the value must follow the combo box and
    // not be kept from the first question.
    idle->setCurrentIndex(0);
    EXPECT_EQ(node->text(QAccessible::Value), QStringLiteral("1 minute"));
    // The list of choices is the one child. Its index must lead back to it, since a reader walks
    // the tree in both directions.
    ASSERT_EQ(node->childCount(), 1);
    EXPECT_EQ(node->child(0)->object(), idle->view());
    EXPECT_EQ(node->indexOfChild(node->child(0)), 0);
    ASSERT_NE(node->actionInterface(), nullptr);
    node->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    EXPECT_TRUE(idle->view()->isVisible());
    // An open popup holds the keyboard and the mouse, so it is closed before the test goes on.
    idle->hidePopup();
    // Without a label it still reads as something.
    EXPECT_EQ(QAccessible::queryAccessibleInterface(unlabelled)->text(QAccessible::Name), QStringLiteral("Personal"));
}

TEST_F(Keyboard, ReturnPressesAFocusedPageButtonAndScrollAreasAreNoTabStop) {
    installKeyboardConventions(*qApp);
    auto* layout = new QVBoxLayout(view);
    auto* scroll = new QScrollArea(view);
    auto* inner = new QPushButton(QStringLiteral("Scan"), scroll);
    scroll->setWidget(inner);
    layout->addWidget(scroll);
    int pressed = 0;
    QObject::connect(inner, &QPushButton::clicked, view, [&] { ++pressed; });
    scroll->show();
    QCoreApplication::processEvents();
    // Qt gives a scroll area a strong focus policy by default, so this holds only because of the
    // installed conventions.
    EXPECT_EQ(scroll->focusPolicy(), Qt::NoFocus);
    inner->setFocus();
    // Outside a dialog a plain push button answers to Space but not to Return, so this press comes
    // from the conventions. The total of two shows that neither key presses twice.
    QTest::keyClick(inner, Qt::Key_Return);
    QTest::keyClick(inner, Qt::Key_Space);
    EXPECT_EQ(pressed, 2);
    // Return must respect a disabled button just as Space does.
    inner->setEnabled(false);
    QTest::keyClick(inner, Qt::Key_Return);
    EXPECT_EQ(pressed, 2);
}

// A page opened over another takes the focus to its first control; closed, it gives it back to its opener.
TEST_F(Keyboard, FocusFollowsPagesOpenedAndClosed) {
    QApplication::setActiveWindow(window.get());
    auto* layout = new QVBoxLayout(view);
    auto* stack = new PageStack(view);
    layout->addWidget(stack);
    auto* main = new QWidget;
    auto* mainLayout = new QVBoxLayout(main);
    auto* filler = new QWidget(main);
    // The filler could take the focus but is hidden, and it stands first in the layout. It is
    // there to show that a search for the first control passes over hidden ones.
    filler->setFocusPolicy(Qt::StrongFocus);
    filler->hide();
    auto* first = new QPushButton(QStringLiteral("First"), main);
    auto* opener = new QPushButton(QStringLiteral("Open"), main);
    mainLayout->addWidget(filler);
    mainLayout->addWidget(first);
    mainLayout->addWidget(opener);
    stack->setMainPage(main);
    stack->show();
    opener->setFocus();
    ASSERT_TRUE(processEventsUntilFocus(opener));

    auto* page = new QWidget;
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->addWidget(new QLabel(QStringLiteral("Details"), page));
    auto* back = new QPushButton(QStringLiteral("Back"), page);
    pageLayout->addWidget(back);
    stack->pushPage(page);
    // The label comes first on the page but takes no focus, so the button is the first control. No
    // events are processed between the push and this check: the focus has to move within
    // pushPage().
    EXPECT_EQ(QApplication::focusWidget(), back);
    stack->popPage();
    EXPECT_EQ(QApplication::focusWidget(), opener);

    // An opener that has gone leaves the focus on the first control shown.
    stack->pushPage(new QPushButton(QStringLiteral("Close")));
    // The opener had the focus when the page was pushed and is hidden only while the page is open.
    // popPage() cannot give the focus back to it, and with the filler hidden as well, First is
    // what remains.
    opener->hide();
    stack->popPage();
    EXPECT_EQ(QApplication::focusWidget(), first);
}

// Buttons given another role keep their state and press; a clickable row reads as a button that can be pressed.
TEST_F(Keyboard, RolesKeepStateAndPress) {
    // The two flags are what a checked button must report in each role: a page tab says it is
    // selected, a radio button or plain button that it is checked.
    struct Case {
        QAccessible::Role role;
        bool checkedState;
        bool selectedState;
    };
    for (const Case& c : {Case{QAccessible::PageTab, false, true}, Case{QAccessible::RadioButton, true, false},
                          Case{QAccessible::Button, true, false}}) {
        SCOPED_TRACE(int(c.role));
        auto* button = new QPushButton(QStringLiteral("&Vault"), view);
        button->setCheckable(true);
        setAccessibleRole(button, c.role);
        button->setChecked(true);
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->role(), c.role);
        // The ampersand only marks the shortcut letter and must not be spoken.
        EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Vault"));
        EXPECT_EQ(bool(node->state().checked), c.checkedState);
        EXPECT_EQ(bool(node->state().selected), c.selectedState);
        ASSERT_NE(node->actionInterface(), nullptr);
        // The button is checked at this point, so a press that really reaches it turns it off.
        node->actionInterface()->doAction(node->actionInterface()->actionNames().first());
        EXPECT_FALSE(button->isChecked());
        delete button;
    }

    auto* row = new SettingsRow(Icon::none, QStringLiteral("Lock now"), {}, view);
    int activated = 0;
    row->setAction([&] { ++activated; });
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(row);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Button);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Lock now"));
    // The press must be listed as well as work, because a client finds out from the list what it
    // can do.
    ASSERT_TRUE(node->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    node->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(activated, 1);
}

TEST_F(Announcements, AFieldErrorDescribesTheFieldAndIsAnnouncedOnce) {
    auto* field = new QLineEdit(view);
    setFieldError(field, QStringLiteral("Use at least 6 digits."));
    // The same error set twice is announced once. Of the four calls in this test only the first
    // and the third speak: a repeat and a cleared error are silent.
    setFieldError(field, QStringLiteral("Use at least 6 digits."));
    EXPECT_EQ(field->accessibleDescription(), QStringLiteral("Use at least 6 digits."));
    EXPECT_TRUE(field->property("invalid").toBool());
    setFieldError(field, QStringLiteral("The PINs do not match."));
    // An empty message clears the error: the description and the "invalid" property go together,
    // so the field does not stay marked without a reason.
    setFieldError(field, QString());
    EXPECT_EQ(field->accessibleDescription(), QString());
    EXPECT_FALSE(field->property("invalid").toBool());
    ASSERT_EQ(announcer.messages(),
              (QStringList{QStringLiteral("Use at least 6 digits."), QStringLiteral("The PINs do not match.")}));
    EXPECT_TRUE(announcer.announcements[0].assertive);
}

} // namespace
} // namespace zelvon
