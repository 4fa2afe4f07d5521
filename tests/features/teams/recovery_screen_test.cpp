// The recovery page walked on the demo server: the owner sets up a recovery key held by themself alone, asks for
// a recovery of a group's keys, approves it and carries it out; the page reloads after every step and shows the
// session as the server reports it.
#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>

#include "features/teams/recovery_screen.h"
#include "teams_test_support.h"

namespace zelvon {
namespace {

class RecoveryScreenTest : public test::TeamsViewTest {
protected:
    RecoveryScreen* openRecovery(TeamsScreen* teams) {
        auto* page = new RecoveryScreen(sampleOrg());
        test::startTask(teams->navigator()->push(page));
        EXPECT_TRUE(settleUntil([&] { return page->shownBody() == QStringLiteral("loaded") && !page->busy(); }));
        return page;
    }
    // The texts of the visible labels and buttons of the page.
    static QStringList texts(QWidget* page) {
        QStringList out;
        for (QLabel* label : page->findChildren<QLabel*>())
            if (label->isVisible())
                out << label->text();
        return out;
    }
    static QPushButton* button(QWidget* page, const char* name) {
        for (QPushButton* found : page->findChildren<QPushButton*>(QString::fromLatin1(name)))
            if (found->isVisible())
                return found;
        return nullptr;
    }
    void press(QWidget* page, const char* name) {
        QPushButton* found = nullptr;
        ASSERT_TRUE(settleUntil([&] {
            found = button(page, name);
            return found && found->isEnabled();
        })) << name;
        QTest::mouseClick(found, Qt::LeftButton);
    }
};

TEST_F(RecoveryScreenTest, TheOwnerSetsUpRecoveryAndCarriesOutARecoveryOfAGroup) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    RecoveryScreen* page = openRecovery(teams);
    EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("pageTitle"))->text(),
              QStringLiteral("Recovery · ") + demo_sample::organizationName);
    EXPECT_TRUE(texts(page).contains(QStringLiteral("Not set up")));
    EXPECT_TRUE(texts(page).contains(QStringLiteral("No recoveries so far.")));
    EXPECT_EQ(button(page, "startRecoveryButton"), nullptr);

    // Set up: only the owner holds a share, so one share is enough, and the dialog warns about it.
    press(page, "setUpButton");
    QDialog* setup = shownDialog("recoverySetupDialog");
    ASSERT_NE(setup, nullptr);
    auto* create = setup->findChild<QPushButton*>(QStringLiteral("createSharesButton"));
    EXPECT_FALSE(create->isEnabled());
    EXPECT_TRUE(setup->findChild<QLabel*>(QStringLiteral("thresholdWarning"))->isVisible());
    for (QCheckBox* check : setup->findChildren<QCheckBox*>(QStringLiteral("holderCheck")))
        if (check->text() == state->user->name)
            check->click();
    ASSERT_TRUE(create->isEnabled());
    QTest::mouseClick(create, Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("Recovery is set up")));
    ASSERT_TRUE(settleUntil([&] { return page->status() && page->status()->configured && !page->busy(); }));
    EXPECT_TRUE(texts(page).contains(QStringLiteral("Any 1 of 1 people")));
    EXPECT_TRUE(texts(page).contains(state->user->name));

    // Ask for a recovery of the Support group's key.
    press(page, "startRecoveryButton");
    QDialog* opening = shownDialog("recoveryOpenDialog");
    ASSERT_NE(opening, nullptr);
    auto* request = opening->findChild<QPushButton*>(QStringLiteral("requestButton"));
    auto* target = opening->findChild<QComboBox*>(QStringLiteral("recoverFor"));
    target->setCurrentIndex(target->findText(QStringLiteral("Group: ") + demo_sample::supportGroup));
    EXPECT_FALSE(request->isEnabled());
    opening->findChild<QPlainTextEdit*>(QStringLiteral("reasonField"))->setPlainText(QStringLiteral("  "));
    EXPECT_FALSE(request->isEnabled());
    opening->findChild<QPlainTextEdit*>(QStringLiteral("reasonField"))->setPlainText(QStringLiteral(" lost laptop "));
    ASSERT_TRUE(request->isEnabled());
    QTest::mouseClick(request, Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("Recovery requested")));
    ASSERT_TRUE(settleUntil([&] { return page->sessions().size() == 1 && !page->busy(); }));
    const QString heading = QStringLiteral("For the group \"") + demo_sample::supportGroup + QStringLiteral("\"");
    EXPECT_TRUE(texts(page).contains(heading));
    EXPECT_TRUE(texts(page).contains(QStringLiteral("0 of 1 approved")));
    EXPECT_TRUE(texts(page).contains(QStringLiteral("lost laptop")));
    EXPECT_EQ(button(page, "carryOutButton"), nullptr);

    press(page, "approveButton");
    EXPECT_TRUE(messageShown(QStringLiteral("Approved")));
    ASSERT_TRUE(settleUntil([&] { return texts(page).contains(QStringLiteral("Open")) && !page->busy(); }));
    // With one share needed there is no share of the user's to hand to anyone.
    EXPECT_EQ(button(page, "showShareButton"), nullptr);

    press(page, "carryOutButton");
    ASSERT_TRUE(settleUntil([&] {
        return !page->sessions().empty() && page->sessions().front().status == QStringLiteral("closed") &&
               !page->busy();
    }));
    EXPECT_EQ(visibleDialog("recoverySharesDialog"), nullptr);
    // Carried out without an error; the page reloaded and lists the session with the server's later word.
    for (SnackBar* bar : root->window()->findChildren<SnackBar*>(QStringLiteral("snackBar")))
        EXPECT_FALSE(bar->isVisible() && bar->isError()) << bar->text().toStdString();
    EXPECT_TRUE(texts(page).contains(QStringLiteral("closed")));
    for (const char* name : {"approveButton", "carryOutButton", "cancelRecoveryButton"})
        EXPECT_EQ(button(page, name), nullptr) << name;
}

TEST_F(RecoveryScreenTest, ChangingTheHoldersStartsFromTheThresholdThatWasSet) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    RecoveryScreen* page = openRecovery(teams);
    press(page, "setUpButton");
    auto* setup = qobject_cast<RecoverySetupDialog*>(shownDialog("recoverySetupDialog"));
    ASSERT_NE(setup, nullptr);
    const QList<QCheckBox*> checks = setup->findChildren<QCheckBox*>(QStringLiteral("holderCheck"));
    ASSERT_GE(checks.size(), 3);
    for (QCheckBox* check : checks)
        if (!check->isChecked())
            check->click();
    setup->setThreshold(3);
    QTest::mouseClick(setup->findChild<QPushButton*>(QStringLiteral("createSharesButton")), Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("Recovery is set up")));
    ASSERT_TRUE(settleUntil([&] { return page->status() && page->status()->threshold == 3 && !page->busy(); }));

    // Opened again, the dialog keeps 3 rather than falling back to 2; with fewer people chosen it follows them down.
    press(page, "setUpButton");
    setup = qobject_cast<RecoverySetupDialog*>(shownDialog("recoverySetupDialog"));
    ASSERT_NE(setup, nullptr);
    EXPECT_EQ(setup->threshold(), 3);
    EXPECT_EQ(setup->findChild<QComboBox*>(QStringLiteral("thresholdBox"))->currentText(), QStringLiteral("3"));
    for (QCheckBox* check : setup->findChildren<QCheckBox*>(QStringLiteral("holderCheck")))
        if (check->isChecked() && check->text() != state->user->name) {
            check->click();
            break;
        }
    EXPECT_TRUE(settleUntil([&] { return setup->threshold() == static_cast<std::int64_t>(setup->chosen().size()); }));
    EXPECT_EQ(setup->threshold(), static_cast<std::int64_t>(checks.size()) - 1);
    QTest::mouseClick(setup->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
    EXPECT_TRUE(settleUntil([&] { return visibleDialog("recoverySetupDialog") == nullptr; }));
    EXPECT_EQ(page->status()->threshold, 3);
}

} // namespace
} // namespace zelvon
