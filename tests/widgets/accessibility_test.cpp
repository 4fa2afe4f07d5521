#include <QAccessible>
#include <QLabel>
#include <gtest/gtest.h>

#include "widget_test_support.h"
#include "widgets/accessibility.h"
#include "widgets/snack_bar.h"

namespace zelvon {
namespace {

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

TEST(SpellCharacters, ReadsEveryUnitAndSaysSpace) {
    EXPECT_EQ(spellCharacters(QStringLiteral("a b")), QStringLiteral("a space b"));
    EXPECT_EQ(spellCharacters(QString()), QString());
    EXPECT_EQ(spellCharacters(QStringLiteral("P-1")), QStringLiteral("P - 1"));
}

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
    announce(view, QString(), true);
    showMessage(view, QStringLiteral("Could not save"), true);
    ASSERT_EQ(announcer.announcements.size(), 3u);
    EXPECT_EQ(announcer.announcements[0].message, QStringLiteral("Vault unlocked"));
    EXPECT_FALSE(announcer.announcements[0].assertive);
    EXPECT_TRUE(announcer.announcements[1].assertive);
    EXPECT_TRUE(announcer.announcements[2].assertive);
    EXPECT_EQ(announcer.announcements[0].window, window.get());

    announcer.supported = false;
    announce(view, QStringLiteral("Dropped"));
    EXPECT_EQ(announcer.announcements.size(), 3u);
}

TEST_F(Announcements, AnAnnouncerMadeEarlierSpeaksForTheWindowAfterTheViewHasGone) {
    const auto say = announcerFor(view);
    delete view;
    say(QStringLiteral("Vault unlocked"));
    say(QString());
    ASSERT_EQ(announcer.announcements.size(), 1u);
    EXPECT_EQ(announcer.announcements[0].window, window.get());
    EXPECT_FALSE(announcer.announcements[0].assertive);

    // Made while announcements were not supported: stays silent.
    announcer.supported = false;
    const auto silent = announcerFor(window.get());
    announcer.supported = true;
    silent(QStringLiteral("Hello"));
    EXPECT_EQ(announcer.announcements.size(), 1u);
}

TEST_F(Announcements, ALiveRegionAnnouncesWhenShownAndWhenItsMessageChanges) {
    auto* region = new LiveRegion(new QLabel(QStringLiteral("3 items")), QStringLiteral("3 items"), false, view);
    EXPECT_TRUE(announcer.announcements.empty());
    region->show();
    // One frame later.
    EXPECT_TRUE(announcer.announcements.empty());
    test::processEvents();
    EXPECT_EQ(announcer.messages(), QStringList{QStringLiteral("3 items")});

    region->setMessage(QStringLiteral("3 items"));
    test::processEvents();
    EXPECT_EQ(announcer.announcements.size(), 1u);

    region->setMessage(QStringLiteral("4 items"));
    test::processEvents();
    EXPECT_EQ(announcer.messages(), (QStringList{QStringLiteral("3 items"), QStringLiteral("4 items")}));

    // Hidden before its frame: nothing.
    region->setMessage(QStringLiteral("5 items"));
    region->hide();
    test::processEvents();
    EXPECT_EQ(announcer.announcements.size(), 2u);

    auto* alert = new LiveRegion(nullptr, QStringLiteral("Connection lost"), true, view);
    alert->show();
    test::processEvents();
    ASSERT_EQ(announcer.announcements.size(), 3u);
    EXPECT_TRUE(announcer.announcements[2].assertive);
}

TEST_F(Announcements, ProgressMilestonesSpeakEachMilestoneOncePolitely) {
    auto* milestones = new ProgressMilestones(QStringLiteral("Export"), 0, 8, view);
    milestones->show();
    test::processEvents();
    for (int done = 1; done <= 8; ++done) {
        milestones->setProgress(done, 8);
        test::processEvents();
    }
    EXPECT_EQ(announcer.messages(),
              (QStringList{QStringLiteral("Export started"), QStringLiteral("Export: a quarter done"),
                           QStringLiteral("Export: half done"), QStringLiteral("Export: three quarters done"),
                           QStringLiteral("Export: all 8 done")}));
    for (const auto& a : announcer.announcements)
        EXPECT_FALSE(a.assertive);
    EXPECT_EQ(milestones->accessibleName(), QStringLiteral("Export: all 8 done"));
    EXPECT_EQ(milestones->size(), QSize(0, 0));
}

TEST_F(Announcements, AHeadingIsAHeadingInTheAccessibilityTree) {
    auto* heading = new Heading(QStringLiteral("Devices <b>"), view);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(heading);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Heading);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("Devices <b>"));
    EXPECT_EQ(heading->textFormat(), Qt::PlainText);
}

TEST_F(Announcements, TheDesktopAnnouncerPutsTheMessageOnTheWindowsNotificationNode) {
    AccessibleAnnouncer desktop;
    desktop.send(window.get(), QStringLiteral("Saved"), Qt::LeftToRight, false);
    desktop.send(window.get(), QStringLiteral("Failed"), Qt::RightToLeft, true);
    const auto nodes = window->findChildren<QWidget*>(QStringLiteral("accessibilityAnnouncement"));
    ASSERT_EQ(nodes.size(), 1);
    EXPECT_EQ(nodes[0]->accessibleName(), QStringLiteral("Failed"));
    EXPECT_EQ(nodes[0]->accessibleDescription(), QStringLiteral("assertive"));
    EXPECT_EQ(nodes[0]->layoutDirection(), Qt::RightToLeft);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(nodes[0]);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::Notification);
}

} // namespace
} // namespace zelvon
