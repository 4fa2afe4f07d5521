// The Teams cards and dialogs an owner and an invited person meet on the demo: an organization to verify, an
// invitation joined with or without a code or declined, an organization that cannot be used, the members of a
// group, the SSH certificate authority the demo refuses, a holder's recovery share, and the tint of the member pills.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>

#include "core/app_state/organization_recovery.h"
#include "core/app_state/refresh_cycle.h"
#include "core/demo/mock_zelvon_api.h"
#include "features/teams/org_card.h"
#include "features/teams/recovery_screen.h"
#include "features/teams/teams_parts.h"
#include "teams_test_support.h"
#include "widgets/page_parts.h"

namespace zelvon {
namespace {

// Each test brings the demo organization or a foreign one into some situation, through the server
// or by editing the state directly, and then works the Teams page as a user would. The kind of
// card that cardFor returns for an organization's id tells which situation the page sees, so tests
// wait for a cast to the expected card type to succeed. Buttons and dialogs are found by object
// name, and most outcomes are read from the message shown. Edits made straight to the state reach
// the page only after notify, while server-side changes need a refresh or a reload of the page.
class TeamsCardsTest : public test::TeamsViewTest {
protected:
    // Gives the tests the demo server's own calls, such as adding a foreign organization or
    // approving in another holder's name. The cast yields null if the state holds some other kind
    // of server.
    std::shared_ptr<MockZelvonApi> cardsServer() const { return std::dynamic_pointer_cast<MockZelvonApi>(state->api); }
    // Pumps events until the task is done, then collects its outcome and drops any value. A failed
    // ASSERT leaves only this helper, not the test that called it.
    template <typename T> void cardsSettleTask(QCoro::Task<T>&& task) {
        auto outcome = test::startTask(std::move(task));
        ASSERT_TRUE(settleUntil([&] { return outcome->done; }));
        outcome->get();
    }
    // Points into the state's own list, so writing through it changes what the page will show.
    // Look it up again after a refresh instead of keeping the pointer; it is null when the id is
    // not listed.
    Organization* storedOrg(const QString& id) {
        for (Organization& organization : state->organizations)
            if (organization.id == id)
                return &organization;
        return nullptr;
    }
    // The organization the user joins: another person's, as the server lists it before the user answers.
    QString invitedOrganization() {
        const QString id = cardsServer()->addForeignOrganization();
        // The server knows the new organization at once, but the state lists it only after a
        // refresh.
        cardsSettleTask(state->part<RefreshCycle>().refresh(true));
        Organization* listed = storedOrg(id);
        EXPECT_NE(listed, nullptr);
        if (!listed)
            return id;
        // The refreshed record is rewritten by hand into an unanswered invitation: marked as
        // invited, with no members or groups. The pending fingerprint goes too, since an
        // organization that has one is shown as a card to verify.
        listed->invited = true;
        listed->members.clear();
        listed->groups.clear();
        state->pendingOrgFingerprints.erase(id);
        // Comes last, so the page rebuilds from the finished record and not from a half-changed
        // one.
        state->notify();
        return id;
    }
};

TEST_F(TeamsCardsTest, AnOrganizationIsTrustedOnlyAfterItsFingerprintIsCompared) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    const QString id = cardsServer()->addForeignOrganization();
    cardsSettleTask(state->part<RefreshCycle>().refresh(true));
    VerifyOrgCard* card = nullptr;
    // The assignment inside the condition keeps the card once the cast succeeds; until then a
    // missing card or one of another type gives null and the wait goes on.
    ASSERT_TRUE(settleUntil([&] { return (card = qobject_cast<VerifyOrgCard*>(teams->cardFor(id))) != nullptr; }));
    const QString fingerprint = state->pendingOrgFingerprints.at(id);
    auto* shown = card->findChild<TeamsFingerprint*>();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->text(), fingerprint);
    EXPECT_EQ(shown->accessibleName(), teamsFingerprintLabel(fingerprint));
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("itMatchesButton")), Qt::LeftButton);
    EXPECT_TRUE(messageShown(storedOrg(id)->name + QStringLiteral(" verified")));
    // Once verified, the same id is served by an ordinary organization card, so the old card
    // pointer is not used again.
    EXPECT_TRUE(settleUntil([&] { return qobject_cast<OrgCard*>(teams->cardFor(id)) != nullptr; }));
    EXPECT_FALSE(state->pendingOrgFingerprints.contains(id));
}

TEST_F(TeamsCardsTest, AnInvitationIsJoinedWithAValidCodeOrNoneAndCanBeDeclined) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    const QString id = invitedOrganization();
    // Copied now because joining may replace the stored record, and the name is needed for the
    // messages afterwards.
    const QString name = storedOrg(id)->name;
    InvitationCard* card = nullptr;
    ASSERT_TRUE(settleUntil([&] { return (card = qobject_cast<InvitationCard*>(teams->cardFor(id))) != nullptr; }));

    // A code that is not one is refused and the invitation stays.
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("joinInvitationButton")), Qt::LeftButton);
    QDialog* join = shownDialog("joinDialog");
    ASSERT_NE(join, nullptr);
    EXPECT_EQ(join->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("Join ") + name);
    join->findChild<QLineEdit*>(QStringLiteral("inviteCodeField"))->setText(QStringLiteral("abc"));
    QTest::mouseClick(join->findChild<QPushButton*>(QStringLiteral("joinButton")), Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("That is not a valid invite code.")));
    // Compares the pointer and not just the type: the card was not rebuilt after the refusal, so
    // it can be clicked again below.
    ASSERT_EQ(qobject_cast<InvitationCard*>(teams->cardFor(id)), card);

    // Without a code the person joins and compares safety numbers instead.
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("joinInvitationButton")), Qt::LeftButton);
    join = shownDialog("joinDialog");
    ASSERT_NE(join, nullptr);
    QTest::mouseClick(join->findChild<QPushButton*>(QStringLiteral("joinButton")), Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("You joined ") + name));

    // Another invitation, declined.
    const QString other = invitedOrganization();
    InvitationCard* second = nullptr;
    ASSERT_TRUE(
        settleUntil([&] { return (second = qobject_cast<InvitationCard*>(teams->cardFor(other))) != nullptr; }));
    QTest::mouseClick(second->findChild<QPushButton*>(QStringLiteral("declineButton")), Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("Invitation declined")));
}

TEST_F(TeamsCardsTest, AnOrganizationThatCannotBeUsedSaysWhyAndOffersNothing) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    const QString id = sampleOrg().id;
    const QString problem = QStringLiteral("Its signed member list does not check out.");
    // The problem is written straight into the state, so this covers how the page presents one and
    // not how a bad member list is detected.
    state->orgProblems[id] = problem;
    state->notify();
    ProblemOrgCard* card = nullptr;
    ASSERT_TRUE(settleUntil([&] { return (card = qobject_cast<ProblemOrgCard*>(teams->cardFor(id))) != nullptr; }));
    // The problem text ends with its own full stop, so the closing sentence follows after just a
    // space. Only the start is compared, which leaves room for more text behind it.
    EXPECT_TRUE(card->accessibleName().startsWith(QStringLiteral("Problem, ") + demo_sample::organizationName +
                                                  QStringLiteral(", ") + problem +
                                                  QStringLiteral(" Nothing from this organization is being used.")));
    EXPECT_TRUE(card->findChildren<QPushButton*>().isEmpty());
}

TEST_F(TeamsCardsTest, MemberPillsAreTintedInBothThemes) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    auto* card = qobject_cast<OrgCard*>(teams->cardFor(sampleOrg().id));
    ASSERT_NE(card, nullptr);
    for (const ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
        SCOPED_TRACE(static_cast<int>(mode));
        state->setThemeMode(mode);
        // The condition holds at once, so nothing particular is awaited; the call only gives the
        // helper its turn between the theme change and the picture.
        settleUntil([] { return true; });
        const QImage drawn = card->grab().toImage();
        QStringList seen;
        for (Pill* pill : card->findChildren<Pill*>()) {
            // The picture holds no pixels of a hidden pill, so sampling one would compare
            // unrelated background.
            if (!pill->isVisible())
                continue;
            // Inside the pill above its text, and in the gap to its left.
            const QColor inside = drawn.pixelColor(pill->mapTo(card, QPoint(pill->width() / 2, 1)));
            const QColor beside = drawn.pixelColor(pill->mapTo(card, QPoint(-3, pill->height() / 2)));
            // Only a difference is asked for, not a particular colour, so either theme's palette
            // can change without touching this test.
            EXPECT_NE(inside, beside) << pill->label().toStdString();
            seen << pill->label();
        }
        // With no visible pills the loop above would pass without comparing anything. These labels
        // prove that each of the three kinds was really sampled.
        for (const char* label : {"Owner", "Admin", "Not admitted"})
            EXPECT_TRUE(seen.contains(QString::fromLatin1(label))) << label << " in " << seen.join(u',').toStdString();
    }
}

TEST_F(TeamsCardsTest, GroupMembersAreChosenAndARemovalReplacesTheGroupKey) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    auto* card = qobject_cast<OrgCard*>(teams->cardFor(sampleOrg().id));
    ASSERT_NE(card, nullptr);
    // Opens the dialog afresh for each edit, as the earlier one is finished with after saving. If
    // no visible row carries the group's title nothing is clicked, and the caller's null check
    // reports it.
    const auto openSupport = [&]() -> GroupMembersDialog* {
        for (QWidget* row : card->findChildren<QWidget*>(QStringLiteral("groupRow")))
            if (row->isVisible() &&
                row->findChild<QLabel*>(QStringLiteral("groupTitle"))->text() == demo_sample::supportGroup)
                QTest::mouseClick(row->findChild<QToolButton*>(QStringLiteral("editGroupButton")), Qt::LeftButton);
        return qobject_cast<GroupMembersDialog*>(shownDialog("groupMembersDialog"));
    };
    const auto idOf = [&](const QString& name) { return sampleMember(name).id; };

    GroupMembersDialog* dialog = openSupport();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(),
              demo_sample::supportGroup + QStringLiteral(" members"));
    // Tom was never admitted: he cannot be put in.
    EXPECT_FALSE(dialog->checkFor(idOf(demo_sample::secondColleague))->isEnabled());
    EXPECT_TRUE(dialog->checkFor(idOf(demo_sample::firstColleague))->isEnabled());
    // The same people in another order change no key.
    const std::vector<QString> before = dialog->chosen();
    // Reordering needs at least two people: from A, B, unticking A leaves B, and ticking A again
    // gives B, A. With one person the order could not change.
    ASSERT_GE(before.size(), 2u);
    dialog->checkFor(before.front())->click();
    test::processEvents();
    dialog->checkFor(before.front())->click();
    test::processEvents();
    // Makes sure the order really changed; otherwise the save below would prove nothing about
    // ignoring it.
    EXPECT_NE(dialog->chosen(), before);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("saveButton")), Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("Members updated")));

    dialog = openSupport();
    ASSERT_NE(dialog, nullptr);
    // This colleague is already in the group, so the click takes them out. That is a real change
    // of membership, unlike the reordering before it.
    dialog->checkFor(idOf(demo_sample::thirdColleague))->click();
    test::processEvents();
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("saveButton")), Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral(
        "Members updated and the group key replaced. Change any secret the removed person could read.")));
}

TEST_F(TeamsCardsTest, TheDemoOffersNoCertificateAuthorityAndRefusesToShowOne) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    auto* card = qobject_cast<OrgCard*>(teams->cardFor(sampleOrg().id));
    ASSERT_NE(card, nullptr);
    // findChild also finds hidden children, so null means the card has no such button at all, not
    // merely one out of sight.
    EXPECT_EQ(card->findChild<QPushButton*>(QStringLiteral("sshAuthorityButton")), nullptr);
    EXPECT_EQ(card->findChild<QPushButton*>(QStringLiteral("recoveryButton")), nullptr);
    // Asked all the same, the demo server refuses: the sentence shows and no dialog opens.
    auto asked = test::startTask(card->sshAuthority());
    EXPECT_TRUE(messageShown(QStringLiteral("This is not available in the demo.")));
    // The request has to be over before the dialog's absence counts; checked earlier, it could
    // pass simply because the task had not got that far.
    EXPECT_TRUE(settleUntil([&] { return asked->done; }));
    EXPECT_EQ(visibleDialog("sshAuthorityDialog"), nullptr);
}

TEST_F(TeamsCardsTest, AHolderShowsTheirShareAsASecret) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    const Organization org = sampleOrg();
    // Two holders with both shares needed, so the user's own share is not enough and there is
    // something to hand over. With a threshold of 1 the page offers no share to show.
    std::vector<QString> holders{state->user->id, sampleMember(demo_sample::firstColleague).id};
    cardsSettleTask(state->part<OrganizationRecovery>().setUpRecovery(org.id, holders, 2));
    // The recovery is opened before the page exists, so the page's first load already finds the
    // session.
    cardsSettleTask(state->part<OrganizationRecovery>().openRecovery(
        org.id, org.groups.back().id, QStringLiteral("Riley's laptop was stolen."), std::nullopt));
    auto* page = new RecoveryScreen(org);
    test::startTask(teams->navigator()->push(page));
    ASSERT_TRUE(settleUntil([&] { return page->shownBody() == QStringLiteral("loaded") && !page->busy(); }));
    ASSERT_EQ(page->sessions().size(), 1u);
    // Both approvals are entered on the server in the holders' names, because only one of them is
    // signed in here. The page learns of them from the load that follows.
    cardsServer()->approveRecoveryAs(page->sessions().front().id, holders[0]);
    cardsServer()->approveRecoveryAs(page->sessions().front().id, holders[1]);
    cardsSettleTask(page->load());
    QPushButton* show = nullptr;
    ASSERT_TRUE(settleUntil([&] {
        // Cleared on each try, since a reload can replace the buttons and a pointer from an
        // earlier try might no longer be valid.
        show = nullptr;
        for (QPushButton* found : page->findChildren<QPushButton*>(QStringLiteral("showShareButton")))
            if (found->isVisible() && found->isEnabled())
                show = found;
        return show != nullptr;
    }));
    QTest::mouseClick(show, Qt::LeftButton);
    QDialog* dialog = shownDialog("recoveryShareDialog");
    ASSERT_NE(dialog, nullptr);
    const QString share = dialog->findChild<QLabel*>(QStringLiteral("shareText"))->text();
    // An empty share would match an empty clipboard below and make that comparison worthless.
    EXPECT_FALSE(share.isEmpty());
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("copyShareButton")), Qt::LeftButton);
    // Waits until the secure clipboard is armed, which shows that the share went through it and
    // not straight to the plain clipboard.
    ASSERT_TRUE(settleUntil([&] { return secureClipboard.armed(); }));
    EXPECT_EQ(clipboard.text.value_or(QString()), share);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("doneButton")), Qt::LeftButton);
}

} // namespace
} // namespace zelvon
