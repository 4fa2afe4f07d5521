// The work that waits for an organization's owners and admins, driven on the demo from the Teams destination:
// open invitations withdrawn, the invite code copied as a secret, device approvals that refuse to go ahead without
// a fingerprint to compare, people admitted together, and the key maintenance that follows a removal, a failed
// task included.
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>

#include "core/app_state/key_maintenance.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "core/demo/mock_zelvon_api.h"
#include "features/teams/activity_screen.h"
#include "features/teams/key_maintenance_section.h"
#include "features/teams/member_actions.h"
#include "features/teams/member_list.h"
#include "features/teams/org_card.h"
#include "features/teams/request_tiles.h"
#include "teams_test_support.h"
#include "widgets/page_parts.h"

namespace zelvon {
namespace {

// Plays an owner working through the requests on an organization's card in the demo, checking both
// what the widgets say and what the state holds afterwards. Each test opens Teams first, and those
// about requests then take the sample organization's card. They put a request in place through the
// stored records, the demo server, a tile built by hand or a real removal, wait for the widget,
// click it, answer the dialog and wait for the outcome. Widgets come and go as the state changes,
// so they are found by type or object name inside settleUntil, and a pointer from before a change
// is looked up again.
class TeamsRequestsTest : public test::TeamsViewTest {
protected:
    // The cast gives null when there is no card for the id or it is of another type, so callers
    // assert on the result before using it.
    OrgCard* requestsCard(TeamsScreen* teams) { return qobject_cast<OrgCard*>(teams->cardFor(sampleOrg().id)); }
    // Shares ownership with state->api and gives null when the api in use is not the mock, as for
    // a real server.
    std::shared_ptr<MockZelvonApi> demoServer() const { return std::dynamic_pointer_cast<MockZelvonApi>(state->api); }

    // The visible widget of the type in the card, or null.
    template <typename T> T* shownIn(QWidget* card) const {
        // The search goes through all descendants and takes the first visible one. isVisible() is
        // false when a parent is hidden too, so a widget that exists on a hidden page counts as
        // absent, and the tests can use null for "not shown".
        for (T* found : card->findChildren<T*>())
            if (found->isVisible())
                return found;
        return nullptr;
    }
    // Returns a reference into state->organizations, so a test can change the record itself and
    // not a copy. It throws when nothing matches, as a reference has no null to return.
    Organization& storedSampleOrg() {
        for (Organization& organization : state->organizations)
            if (organization.name == demo_sample::organizationName)
                return organization;
        throw std::logic_error("the sample organization is not listed");
    }
    // Runs the task while time moves on, as the demo's pauses need.
    template <typename T> void settleTask(QCoro::Task<T>&& task) {
        // The outcome is read only after done is true. A failed ASSERT inside a helper returns
        // from the helper alone, so the calling test goes on to its next line.
        auto outcome = test::startTask(std::move(task));
        ASSERT_TRUE(settleUntil([&] { return outcome->done; }));
        outcome->get();
    }
    // Goes from the name to the row's member id, from there to the row widget and its menu. The
    // menu stays null when the name is not listed or its row has no widget, and the ASSERT reports
    // the name. The entry is found by its object name, such as "removeAction", and triggered
    // without opening the menu on screen.
    void chooseAction(OrgCard* card, const QString& name, const char* entry) {
        MemberActionsMenu* menu = nullptr;
        for (int row = 0; row < card->memberModel()->rowCount(); ++row)
            if (card->memberModel()->rowAt(row).member.name == name)
                if (QWidget* widget = card->memberRow(card->memberModel()->rowAt(row).member.id))
                    menu = widget->findChild<MemberActionsMenu*>();
        ASSERT_NE(menu, nullptr) << name.toStdString();
        QAction* action = menu->actionsMenu()->findChild<QAction*>(QString::fromLatin1(entry));
        ASSERT_NE(action, nullptr) << entry;
        action->trigger();
    }
};

TEST_F(TeamsRequestsTest, AnOpenInvitationIsListedForTheOwnerAndWithdrawn) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    OrgCard* card = requestsCard(teams);
    ASSERT_NE(card, nullptr);
    // No row at the start, which ties the row found later to the record added below.
    EXPECT_EQ(shownIn<PendingInvitationRow>(card), nullptr);

    // A server lists an invitation until the person creates an account. The demo adds invited people as members
    // at once and keeps no invitations, so the listing a server sends is put in place here.
    storedSampleOrg().pendingInvitations.push_back(
        PendingInvitation{QStringLiteral("inv-1"), QStringLiteral("jo.bell@example.com"), OrgRole::admin});
    // The record was written straight into the state, so the listeners have to be told by hand.
    state->notify();
    PendingInvitationRow* row = nullptr;
    // The lambda assigns row as well as testing it, so the pointer is set once the wait succeeds.
    ASSERT_TRUE(settleUntil([&] { return (row = shownIn<PendingInvitationRow>(card)) != nullptr; }));
    EXPECT_EQ(row->accessibleName(), QStringLiteral("jo.bell@example.com, invited, has no account yet, Admin"));
    EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("invitationEmail"))->text(),
              QStringLiteral("jo.bell@example.com"));
    EXPECT_EQ(row->findChild<Pill*>(QStringLiteral("invitationRole"))->label(), QStringLiteral("Admin"));
    EXPECT_EQ(row->withdrawButton()->toolTip(), QStringLiteral("Withdraw the invitation to jo.bell@example.com"));

    // Cancelled, the invitation stays.
    QTest::mouseClick(row->withdrawButton(), Qt::LeftButton);
    // answerConfirm returns the question and its explanation joined by a line break, so this one
    // comparison covers the whole wording as well as answering no.
    EXPECT_EQ(answerConfirm(false),
              QStringLiteral("Withdraw this invitation?\njo.bell@example.com will no longer be invited to ") +
                  demo_sample::organizationName +
                  QStringLiteral(" when they create an account. The email already sent cannot be recalled."));
    // Pending events run first, so a withdrawal started in spite of the answer gets a chance to
    // show in the count.
    test::processEvents();
    EXPECT_EQ(sampleOrg().pendingInvitations.size(), 1u);

    // The row is looked up again, so the click does not rely on the one found before the events
    // ran.
    QTest::mouseClick(shownIn<PendingInvitationRow>(card)->withdrawButton(), Qt::LeftButton);
    answerConfirm();
    EXPECT_TRUE(messageShown(QStringLiteral("Invitation withdrawn")));
    EXPECT_TRUE(settleUntil([&] { return shownIn<PendingInvitationRow>(card) == nullptr; }));
    EXPECT_TRUE(sampleOrg().pendingInvitations.empty());
}

TEST_F(TeamsRequestsTest, TheInviteCodeIsCopiedAsASecretAndClearedAgain) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    const QString code = QStringLiteral("q3Jx0b9kVn2Wc8LhT4sYpA");
    // The task is started and not waited for, because the test has to click in the dialog while it
    // runs. Its end is checked after the Done button.
    auto shown = test::startTask(showInviteCode(teams, QStringLiteral("jo.bell@example.com"), code));
    QDialog* dialog = shownDialog("inviteCodeDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("inviteCode"))->text(), code);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("copyCodeButton")), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return secureClipboard.armed(); }));
    // value_or makes an unset clipboard read as an empty string. Here that fails the comparison;
    // after the delay, unset and empty both pass as cleared.
    EXPECT_EQ(clipboard.text.value_or(QString()), code);
    EXPECT_TRUE(messageShown(QStringLiteral("Invite code copied. Clears in 45 seconds.")));
    // Time moves by hand, by exactly the clipboard's own delay, so the test does not really wait.
    // The clear must already be armed, which the wait above made certain.
    clock.advance(std::chrono::duration_cast<Microseconds>(SecureClipboard::clearDelay));
    EXPECT_EQ(clipboard.text.value_or(QString()), QString());
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("doneButton")), Qt::LeftButton);
    EXPECT_TRUE(settleUntil([&] { return shown->done; }));
}

TEST_F(TeamsRequestsTest, ADeviceIsApprovedOnlyWithAFingerprintToCompare) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    OrgCard* card = requestsCard(teams);
    ASSERT_NE(card, nullptr);
    // Same request twice, differing in the fingerprint alone: empty must block the approval, a
    // filled one must allow it.
    const struct {
        const char* fingerprint;
        bool approvable;
    } cases[] = {{"", false}, {"7F3A 91C2 0B5E 44D8", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fingerprint);
        OrgDeviceRequest request{
            sampleOrg().id,          QStringLiteral("d-new"),     QStringLiteral("Work laptop"),
            QStringLiteral("linux"), demo_sample::firstColleague, QString::fromLatin1(c.fingerprint)};
        // The tile is built directly from the request, so no device has to be waiting on the demo
        // server.
        auto* tile = new DeviceRequestTile(request, sampleOrg().name, card);
        tile->show();
        EXPECT_EQ(tile->findChild<QLabel*>(QStringLiteral("requestText"))->text(),
                  demo_sample::firstColleague + QStringLiteral("'s device \"Work laptop\" is waiting to be approved"));
        QTest::mouseClick(tile->reviewButton(), Qt::LeftButton);
        QDialog* dialog = shownDialog("deviceRequestDialog");
        ASSERT_NE(dialog, nullptr);
        auto* approve = dialog->findChild<QPushButton*>(QStringLiteral("approveDeviceButton"));
        EXPECT_EQ(approve->isEnabled(), c.approvable);
        auto* shownFingerprint = dialog->findChild<QLabel*>(QStringLiteral("deviceFingerprint"));
        // Exactly one of two labels is expected in each round: the fingerprint itself, or the
        // notice that it is missing.
        EXPECT_EQ(shownFingerprint != nullptr, c.approvable);
        if (shownFingerprint) {
            EXPECT_EQ(shownFingerprint->text(), QString::fromLatin1(c.fingerprint));
        }
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("deviceFingerprintMissing")) != nullptr, !c.approvable);
        // Enter on the dialog approves nothing while there is nothing to compare.
        QTest::keyClick(dialog, Qt::Key_Return);
        test::processEvents();
        // With the empty fingerprint the dialog must still be open after Enter; with the other one
        // Enter closes it.
        EXPECT_EQ(dialog->isVisible(), !c.approvable);
        // Just the round without a fingerprint gets here. Its dialog is cancelled so that the next
        // round does not find it under the same object name.
        if (dialog->isVisible())
            QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("cancelButton")), Qt::LeftButton);
        EXPECT_TRUE(settleUntil([&] { return visibleDialog("deviceRequestDialog") == nullptr; }));
        // Deleted once its dialog is gone, as the tile would otherwise stay in the card through
        // the next round.
        delete tile;
    }
}

TEST_F(TeamsRequestsTest, TwoWaitingPeopleAreComparedAndAdmittedTogether) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    OrgCard* card = requestsCard(teams);
    ASSERT_NE(card, nullptr);
    // Tom waits already; Jo signs in too.
    demoServer()->addDemoMember(sampleOrg().id, QStringLiteral("Jo Bell"), QStringLiteral("jo.bell@example.com"),
                                OrgRole::member);
    // Jo was added on the server alone, so the state has to be refreshed before the card can count
    // two people waiting.
    settleTask(state->part<RefreshCycle>().refresh(true));
    AdmitAllTile* tile = nullptr;
    ASSERT_TRUE(settleUntil([&] { return (tile = shownIn<AdmitAllTile>(card)) != nullptr; }));
    EXPECT_EQ(tile->findChild<QLabel*>(QStringLiteral("requestText"))->text(),
              QStringLiteral("Admit all 2 people who are waiting"));
    QTest::mouseClick(tile->reviewButton(), Qt::LeftButton);
    QDialog* dialog = shownDialog("admitAllDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(),
              QStringLiteral("Admit 2 people to ") + demo_sample::organizationName);
    QStringList labels;
    // Gathers the text of every label, so the checks do not depend on the layout. contains() on
    // the list matches whole texts, not parts of them.
    for (QLabel* label : dialog->findChildren<QLabel*>())
        labels << label->text();
    EXPECT_TRUE(labels.contains(QStringLiteral("Jo Bell (jo.bell@example.com)")));
    // Compared before the click, because admitting these people empties the list that the loop
    // reads.
    for (const PendingAdmission& admission : state->part<Invitations>().pendingAdmissions())
        EXPECT_TRUE(labels.contains(admission.fingerprint)) << admission.member.name.toStdString();
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("admitAllButton")), Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("2 people admitted")));
    EXPECT_TRUE(settleUntil([&] { return shownIn<AdmitAllTile>(card) == nullptr; }));
    EXPECT_TRUE(state->part<Invitations>().pendingAdmissions().empty());
}

// The order carries the test: the removal starts a run, the run leaves one task failed because Tom
// is not admitted, a retry changes nothing but the attempt count, and admitting Tom lets the last
// retry clear the section.
TEST_F(TeamsRequestsTest, ARemovalIsFollowedByKeyMaintenanceAndAFailedTaskIsRetried) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    OrgCard* card = requestsCard(teams);
    ASSERT_NE(card, nullptr);
    const QString organizationId = sampleOrg().id;
    EXPECT_EQ(shownIn<KeyMaintenanceSection>(card), nullptr);

    // Removing Riley replaces the keys Riley held: the section shows the run while it goes on.
    chooseAction(card, demo_sample::thirdColleague, "removeAction");
    answerConfirm();
    answerPin();
    KeyMaintenanceSection* section = nullptr;
    // Waits for the summary text and not just for the section, since the checks below hold while
    // the run is going on.
    ASSERT_TRUE(settleUntil([&] {
        section = shownIn<KeyMaintenanceSection>(card);
        return section && section->findChild<QLabel*>(QStringLiteral("maintenanceSummary"))->text() ==
                              QStringLiteral("Replacing keys after a membership change. Nothing is needed from "
                                             "anyone else.");
    }));
    EXPECT_TRUE(section->findChild<QProgressBar*>(QStringLiteral("maintenanceProgress"))->isVisible());
    EXPECT_FALSE(section->retryButton()->isEnabled());
    // The tasks are read after the run has ended, when their statuses no longer change under the
    // test.
    ASSERT_TRUE(settleUntil([&] { return !state->part<KeyMaintenance>().status().running; }));

    // The group keys were replaced; the new member list could not be signed while Tom waits to be admitted.
    const std::vector<MaintenanceTask> all = state->part<KeyMaintenance>().status().tasks.at(organizationId);
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const MaintenanceTask& task) {
        return task.type == QLatin1String(MaintenanceTaskType::rotateGroupKey) &&
               task.status == QLatin1String(MaintenanceTaskStatus::done);
    }));
    // Looks up the section anew on each call and stores it in section as a side effect. The lines
    // after a wait on failedRow() therefore use the section that is shown now; the row is null
    // when no section is visible.
    const auto failedRow = [&]() -> QWidget* {
        section = shownIn<KeyMaintenanceSection>(card);
        return section ? section->findChild<QWidget*>(QStringLiteral("maintenanceTaskRow")) : nullptr;
    };
    ASSERT_TRUE(settleUntil([&] { return failedRow() != nullptr; }));
    EXPECT_EQ(
        section->findChild<QLabel*>(QStringLiteral("maintenanceSummary"))->text(),
        QStringLiteral("1 open · 0 in progress · 1 failed. Runs by itself whenever an owner or admin is online."));
    QWidget* row = failedRow();
    EXPECT_EQ(row->findChild<Pill*>(QStringLiteral("maintenanceTaskState"))->label(), QStringLiteral("Failed"));
    EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("maintenanceTaskTitle"))->text(),
              QStringLiteral("Publish the member list: ") + demo_sample::organizationName);
    // Riley is no longer a member, so the cause names nobody.
    const QString detail = row->findChild<QLabel*>(QStringLiteral("maintenanceTaskDetail"))->text();
    // The text gives the reason, the attempts, the error code and then the person. Only the start
    // is compared, up to Tom's name; the rest is free to vary.
    EXPECT_TRUE(detail.startsWith(QStringLiteral("After: removed · 1 attempt · admission_required: ") +
                                  demo_sample::secondColleague))
        << detail.toStdString();

    // Retried while Tom still waits, it fails again and says so.
    QTest::mouseClick(section->retryButton(), Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("1 could not be done yet")));
    // The row is fetched again on every turn and may be null for a moment. Reaching "2 attempts"
    // shows that the retry was counted on the same task and did not begin a new one at 1.
    ASSERT_TRUE(settleUntil([&] {
        QWidget* again = failedRow();
        auto* text = again ? again->findChild<QLabel*>(QStringLiteral("maintenanceTaskDetail")) : nullptr;
        return text && text->text().contains(QStringLiteral("2 attempts"));
    }));

    // Admitting Tom, after comparing his safety number, signs a new member list without Riley: the next run finds
    // the task settled, and the section goes away.
    AdmissionTile* tile = nullptr;
    // Only Tom waits here, so the tile is the one for a single person, not the one that admits
    // everybody together.
    ASSERT_TRUE(settleUntil([&] { return (tile = shownIn<AdmissionTile>(card)) != nullptr; }));
    QTest::mouseClick(tile->reviewButton(), Qt::LeftButton);
    QDialog* admission = shownDialog("admissionDialog");
    ASSERT_NE(admission, nullptr);
    QTest::mouseClick(admission->findChild<QPushButton*>(QStringLiteral("admitButton")), Qt::LeftButton);
    EXPECT_TRUE(messageShown(demo_sample::secondColleague + QStringLiteral(" admitted")));
    // The retry button is disabled during a run and a click on a disabled button is ignored, so
    // the test waits for it to be enabled before clicking.
    ASSERT_TRUE(settleUntil([&] { return failedRow() != nullptr && section->retryButton()->isEnabled(); }));
    QTest::mouseClick(section->retryButton(), Qt::LeftButton);
    // The admission had already settled the task, so this run has nothing left to do itself and
    // counts 0.
    EXPECT_TRUE(messageShown(QStringLiteral("0 done")));
    EXPECT_TRUE(settleUntil([&] { return shownIn<KeyMaintenanceSection>(card) == nullptr; }));
}

TEST_F(TeamsRequestsTest, TheAlertsAndTheAccessLogOpenFromTeams) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    QTest::mouseClick(teams->findChild<QPushButton*>(QStringLiteral("alertsButton")), Qt::LeftButton);
    ActivityScreen* page = nullptr;
    // Waits until the log has reached its "empty" state as well, as the rows checked below depend
    // on it.
    ASSERT_TRUE(settleUntil([&] {
        page = teams->findChild<ActivityScreen*>(QStringLiteral("activityScreen"));
        return page && page->isVisible() && page->logState() == QLatin1String("empty");
    }));
    test::processEvents();
    // The demo raises no alerts and keeps no release log, and says so rather than claim that releases are kept.
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("noAlertsRow"))->isVisible());
    auto* empty = page->findChild<SettingsRow*>(QStringLiteral("logEmpty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->isVisible());
    EXPECT_EQ(empty->titleLabel()->text(),
              QStringLiteral("The demo server keeps no access log: nothing opened in the demo is recorded."));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("logFootnote"))->isVisible());
    // The user manages the sample team only: its log can be chosen beside the user's own.
    QStringList chips;
    QPushButton* team = nullptr;
    for (QPushButton* chip : page->findChildren<QPushButton*>(QStringLiteral("logChip")))
        if (chip->isVisible()) {
            // The checked state is folded into the text, so one list comparison covers which chips
            // are visible, their order and which one is chosen.
            chips << chip->text() + (chip->isChecked() ? QStringLiteral(" (chosen)") : QString());
            if (chip->text() == demo_sample::organizationName)
                team = chip;
        }
    EXPECT_EQ(chips, QStringList({QStringLiteral("My vault (chosen)"), demo_sample::organizationName}));
    ASSERT_NE(team, nullptr);
    QTest::mouseClick(team, Qt::LeftButton);
    EXPECT_EQ(page->selectedOrganization(), std::optional<QString>(sampleOrg().id));
    EXPECT_TRUE(settleUntil([&] { return page->logState() == QLatin1String("empty"); }));
    page->goBack();
    // This search ignores visibility, unlike shownIn, so going back has to remove the page and not
    // merely hide it.
    EXPECT_TRUE(settleUntil([&] { return teams->findChild<ActivityScreen*>() == nullptr; }));
}

} // namespace
} // namespace zelvon
