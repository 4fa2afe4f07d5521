// The Teams destination on the demo server, reached from the shell as a user reaches it: the sample organization's
// card with its members, suspending and reinstating a member through the row's menu with the PIN, refusals that
// change nothing, and a group's approval rule set from the row under the group.
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QScrollArea>

#include "core/app_state/approval_policy.h"
#include "core/app_state/organizations.h"
#include "features/teams/approval_rules_screen.h"
#include "features/teams/member_actions.h"
#include "features/teams/member_list.h"
#include "features/teams/org_card.h"
#include "features/teams/request_tiles.h"
#include "support/accessibility_tree.h"
#include "teams_test_support.h"

namespace zelvon {
namespace {

// Drives the Teams destination through mouse clicks, key presses and menu actions, then compares
// what the widgets show with what the app state holds. Tests on this fixture start with openTeams,
// which boots the root view, enters the demo and returns the screen, and then work on one
// organization's card. A change of membership has a fixed order: choose a menu entry,
// answerConfirm, answerPin, then settleUntil, because the change arrives some time after the click
// has returned. The helpers look rows up by member name on each call, so a test need not hold on
// to a row or menu across a change.
class TeamsScreenTest : public test::TeamsViewTest {
protected:
    // qobject_cast gives null both for no card and for a widget of another class, so callers
    // assert on the result before using it. sampleOrg throws when the sample organization is not
    // listed.
    OrgCard* sampleCard(TeamsScreen* teams) { return qobject_cast<OrgCard*>(teams->cardFor(sampleOrg().id)); }

    // The action menu of the member's row, or null when the row shows none.
    MemberActionsMenu* menuOf(OrgCard* card, const QString& name) {
        // The name is matched against the model, then the row widget is fetched by the member's
        // id. The first row with the name decides, so names must be unique within the card.
        for (int row = 0; row < card->memberModel()->rowCount(); ++row) {
            if (card->memberModel()->rowAt(row).member.name != name)
                continue;
            QWidget* widget = card->memberRow(card->memberModel()->rowAt(row).member.id);
            // findChild searches the whole subtree of the row, so the menu may sit at any depth in
            // it.
            return widget ? widget->findChild<MemberActionsMenu*>() : nullptr;
        }
        return nullptr;
    }
    // Lists the actions by object name, in menu order, so a test checks which entries are offered
    // and in what sequence without depending on their wording. A null menu gives an empty list.
    static QStringList entries(MemberActionsMenu* menu) {
        QStringList out;
        // isVisible is also false while a parent is hidden, so a menu that exists but cannot be
        // reached on screen counts as offering nothing.
        if (menu && menu->isVisible())
            for (QAction* action : menu->actionsMenu()->actions())
                out << action->objectName();
        return out;
    }
    // Reads the status through the model's statusRole, not from a painted label. An admitted,
    // active member has an empty status, so the missing row needs its own text, "(no row)", to
    // keep the two apart.
    QString statusOf(OrgCard* card, const QString& name) {
        for (int row = 0; row < card->memberModel()->rowCount(); ++row)
            if (card->memberModel()->rowAt(row).member.name == name)
                return card->memberModel()
                    ->data(card->memberModel()->index(row), MemberListModel::statusRole)
                    .toString();
        return QStringLiteral("(no row)");
    }
    // Triggers the action directly, without opening the menu as a popup. The ASSERT macros need a
    // void function and leave only this helper: after a failure the calling test still runs on to
    // its next line.
    void choose(MemberActionsMenu* menu, const char* entry) {
        ASSERT_NE(menu, nullptr);
        QAction* action = menu->actionsMenu()->findChild<QAction*>(QString::fromLatin1(entry));
        ASSERT_NE(action, nullptr) << entry;
        action->trigger();
    }
};

// The subtitle is built from the role, the member count and the group count. Each noun loses its
// "s" at exactly 1, so 0 reads "0 members · 0 groups", and the two counts are worded
// independently.
TEST(OrgCardWords, TheSubtitleCountsMembersAndGroupsInTheSingularForOne) {
    const struct {
        std::size_t members;
        std::size_t groups;
        bool manager;
        const char* text;
    } cases[] = {
        {1, 1, false, "Member · 1 member · 1 group"},
        {2, 3, true, "You manage this · 2 members · 3 groups"},
        {0, 0, false, "Member · 0 members · 0 groups"},
    };
    for (const auto& c : cases) {
        Organization organization;
        // Default-made members and groups are enough, since the expected texts depend on nothing
        // but the two sizes and the manager flag.
        organization.members.resize(c.members);
        organization.groups.resize(c.groups);
        // The expected texts hold a middle dot, which takes two bytes in UTF-8; fromLatin1 would
        // turn it into two characters and no case would match.
        EXPECT_EQ(OrgCard::subtitleFor(organization, c.manager), QString::fromUtf8(c.text));
    }
}

// Takes one member through the full cycle, read from the row's status: admitted (empty),
// "Suspended", "Not admitted", and empty again. After each change the test waits for it to arrive,
// then checks which menu entries go with the new status.
TEST_F(TeamsScreenTest, TheOwnerSuspendsAndReinstatesAMemberOfTheSampleTeam) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    OrgCard* card = sampleCard(teams);
    ASSERT_NE(card, nullptr);
    const Organization& org = sampleOrg();
    EXPECT_TRUE(card->isExpanded());
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("orgSubtitle"))->text(), OrgCard::subtitleFor(org, true));
    EXPECT_TRUE(card->findChild<QLabel*>(QStringLiteral("orgSubtitle"))
                    ->text()
                    .startsWith(QStringLiteral("You manage this · ")));
    // An ASSERT, because the lookups by name below mean little unless the model has one row for
    // each member. The cast avoids comparing a signed row count with an unsigned size.
    ASSERT_EQ(card->memberModel()->rowCount(), static_cast<int>(org.members.size()));
    // The user's own row has no menu; an admitted colleague's offers the changes that apply.
    EXPECT_EQ(menuOf(card, state->user->name), nullptr);
    EXPECT_EQ(entries(menuOf(card, demo_sample::thirdColleague)),
              QStringList({QStringLiteral("makeAdminAction"), QStringLiteral("suspendAction"),
                           QStringLiteral("removeAction")}));

    choose(menuOf(card, demo_sample::thirdColleague), "suspendAction");
    // answerConfirm returns the title, a line break and the message, read before its click closes
    // the dialog. One startsWith therefore covers the whole title and the opening of the message.
    const QString asked = answerConfirm();
    EXPECT_TRUE(asked.startsWith(QStringLiteral("Suspend Riley Chen?\nStops at once: Riley Chen can open")));
    answerPin();
    EXPECT_TRUE(messageShown(QStringLiteral("Riley Chen is suspended. Keys are being replaced.")));
    // sampleMember runs inside the lambda, so each poll looks the member up afresh and no
    // reference is kept while the state is changing.
    ASSERT_TRUE(settleUntil([&] { return !sampleMember(demo_sample::thirdColleague).active; }));
    // Waited for separately from the active flag: the state changes first in this check, and the
    // card's model may follow later.
    ASSERT_TRUE(settleUntil([&] { return statusOf(card, demo_sample::thirdColleague) == QLatin1String("Suspended"); }));
    EXPECT_EQ(entries(menuOf(card, demo_sample::thirdColleague)),
              QStringList({QStringLiteral("reinstateAction"), QStringLiteral("removeAction")}));

    // The menu is fetched again because the row now offers other entries than it did before the
    // suspension.
    choose(menuOf(card, demo_sample::thirdColleague), "reinstateAction");
    EXPECT_TRUE(answerConfirm().startsWith(QStringLiteral("Reinstate Riley Chen?\n")));
    answerPin();
    EXPECT_TRUE(messageShown(QStringLiteral("Riley Chen is reinstated. Admit them to give them access.")));
    ASSERT_TRUE(settleUntil([&] { return sampleMember(demo_sample::thirdColleague).active; }));
    // Active again but no longer certified: not admitted, and not offered as an admin until admitted.
    ASSERT_TRUE(
        settleUntil([&] { return statusOf(card, demo_sample::thirdColleague) == QLatin1String("Not admitted"); }));
    EXPECT_FALSE(entries(menuOf(card, demo_sample::thirdColleague)).contains(QStringLiteral("makeAdminAction")));

    // Admitted again after comparing the safety number, Riley can be made an admin once more.
    AdmissionTile* tile = nullptr;
    // The tile is cleared at the start of each poll, so a pointer found in an earlier round is
    // never used after the tiles have been rebuilt. Hidden tiles are passed over, and the
    // request's text must begin with the member's name.
    ASSERT_TRUE(settleUntil([&] {
        tile = nullptr;
        for (AdmissionTile* found : card->findChildren<AdmissionTile*>())
            if (found->isVisible() && found->findChild<QLabel*>(QStringLiteral("requestText"))
                                          ->text()
                                          .startsWith(demo_sample::thirdColleague))
                tile = found;
        return tile != nullptr;
    }));
    QTest::mouseClick(tile->reviewButton(), Qt::LeftButton);
    QDialog* admission = shownDialog("admissionDialog");
    ASSERT_NE(admission, nullptr);
    EXPECT_TRUE(admission->findChild<QLabel*>(QStringLiteral("admissionVerdict"))
                    ->text()
                    .startsWith(QStringLiteral("Ask them for the safety number")));
    // The number on show has to equal the fingerprint the state computes for this member now.
    // Admission rests on the user comparing that number with the other person, so a number from
    // anywhere else would make the comparison worthless.
    const QString number = admission->findChild<QLabel*>(QStringLiteral("fingerprint"))->text();
    EXPECT_EQ(state->part<Organizations>().statementFingerprint(sampleMember(demo_sample::thirdColleague)), number);
    auto* admit = admission->findChild<QPushButton*>(QStringLiteral("admitButton"));
    EXPECT_EQ(admit->text(), QStringLiteral("It matches, admit"));
    QTest::mouseClick(admit, Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("Riley Chen admitted")));
    // An empty status is the sign of admission. Had the row gone missing, statusOf would give "(no
    // row)" and the wait would fail.
    ASSERT_TRUE(settleUntil([&] { return statusOf(card, demo_sample::thirdColleague).isEmpty(); }));
    EXPECT_TRUE(entries(menuOf(card, demo_sample::thirdColleague)).contains(QStringLiteral("makeAdminAction")));
}

// Covers both ways out of a change: cancelling at the question, before any PIN is asked for, and
// confirming but then giving a wrong PIN. In both, the member has to stay as before.
TEST_F(TeamsScreenTest, ACancelledQuestionOrAWrongPinChangesNothing) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    OrgCard* card = sampleCard(teams);
    ASSERT_NE(card, nullptr);

    // Tom signed in but was never admitted: he cannot be made an admin yet.
    EXPECT_EQ(statusOf(card, demo_sample::secondColleague), QStringLiteral("Not admitted"));
    EXPECT_EQ(entries(menuOf(card, demo_sample::secondColleague)),
              QStringList({QStringLiteral("suspendAction"), QStringLiteral("removeAction")}));
    choose(menuOf(card, demo_sample::secondColleague), "removeAction");
    // With false, answerConfirm presses the cancel button but still returns the question's text,
    // which is checked below.
    const QString asked = answerConfirm(false);
    // A plain member's removal does not speak of the organization's identity key.
    EXPECT_TRUE(asked.startsWith(QStringLiteral("Remove Tom Lindqvist from Brightwater Analytics?")));
    EXPECT_FALSE(asked.contains(QStringLiteral("identity key")));
    // Gives a PIN prompt the chance to open before the next line claims there is none.
    // visibleDialog looks once without waiting, whereas shownDialog would poll for a dialog that
    // is not expected.
    test::processEvents();
    EXPECT_EQ(visibleDialog("localPasswordDialog"), nullptr);

    choose(menuOf(card, demo_sample::secondColleague), "suspendAction");
    answerConfirm();
    // The explicit argument replaces answerPin's default, the PIN the demo vault was set up with.
    answerPin(QStringLiteral("000000"));
    // Accepts an error bar with any text, which messageShown could not do because it compares the
    // exact words. Waiting for it also means the refusal has been reported before the state is
    // read below.
    EXPECT_TRUE(settleUntil([&] {
        for (SnackBar* bar : root->window()->findChildren<SnackBar*>(QStringLiteral("snackBar")))
            if (bar->isVisible() && bar->isError())
                return true;
        return false;
    }));
    EXPECT_TRUE(sampleMember(demo_sample::secondColleague).active);
    EXPECT_EQ(statusOf(card, demo_sample::secondColleague), QStringLiteral("Not admitted"));
}

// Follows one rule from the switch to the saved policy and back to the row that opened the screen.
// Along the way it checks that the save and undo controls follow the difference from the saved
// rules, not the mere fact that something was clicked.
TEST_F(TeamsScreenTest, AGroupsApprovalRuleIsSetFromTheRowUnderTheGroup) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    OrgCard* card = sampleCard(teams);
    ASSERT_NE(card, nullptr);
    ApprovalRulesRow* row = nullptr;
    // A card can hold a rules row for several groups, so the row is picked by its accessible name,
    // which ends in the group's name.
    for (ApprovalRulesRow* found : card->findChildren<ApprovalRulesRow*>())
        if (found->accessibleName() == QStringLiteral("Approval rules for ") + demo_sample::supportGroup)
            row = found;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->subtitleLabel()->text(), QStringLiteral("No approval rules"));
    QTest::mouseClick(row, Qt::LeftButton);
    auto* screen = teams->findChild<ApprovalRulesScreen*>(QStringLiteral("approvalRulesScreen"));
    // The screen is looked up again in each poll, since it may come into being only after the
    // click has been processed. The pointer that passes the check is the one used from here on.
    ASSERT_TRUE(settleUntil([&] {
        screen = teams->findChild<ApprovalRulesScreen*>(QStringLiteral("approvalRulesScreen"));
        return screen && screen->isVisible();
    }));
    auto* save = screen->findChild<QPushButton*>(QStringLiteral("saveRulesButton"));
    auto* undo = screen->findChild<QPushButton*>(QStringLiteral("undoChangesButton"));
    auto* consequence = screen->findChild<QWidget*>(QStringLiteral("consequenceSection"));
    const auto switches = screen->findChildren<SettingsSwitchRow*>(QStringLiteral("ruleSwitch"));
    // An ASSERT, because the switches are used by index. Index 0 is the rule that the policy calls
    // login, as the check after saving shows.
    ASSERT_EQ(switches.size(), 4);
    EXPECT_FALSE(save->isEnabled());

    // On and off again leaves nothing to save.
    switches[0]->toggle()->click();
    // One rule now differs from the saved ones, so all three signs of an unsaved change must be
    // there together.
    EXPECT_TRUE(consequence->isVisible() && save->isEnabled() && undo->isVisible());
    switches[0]->toggle()->click();
    // A false "or" demands that all three are gone, the mirror of the "and" above.
    EXPECT_FALSE(consequence->isVisible() || save->isEnabled() || undo->isVisible());

    // Switched on once more, so the screen holds exactly one change when Save is pressed.
    switches[0]->toggle()->click();
    EXPECT_TRUE(screen->findChild<QLabel*>(QStringLiteral("consequenceText"))
                    ->text()
                    .startsWith(QStringLiteral("Members will have to ask before they can open passwords in Support, "
                                               "and one approver has to agree each time.")));
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_TRUE(answerConfirm().startsWith(QStringLiteral("Change approval in Support?\n")));
    answerPin();
    EXPECT_TRUE(messageShown(QStringLiteral("Approval rules saved")));
    const Group* support = nullptr;
    // Each poll takes the group's address from the current list. A pointer kept from before the
    // save could refer to a list that has since been replaced.
    ASSERT_TRUE(settleUntil([&] {
        for (const Group& group : sampleOrg().groups)
            if (group.name == demo_sample::supportGroup)
                support = &group;
        return support && state->part<ApprovalPolicy>().groupApprovalRules(*support).login;
    }));
    // Just the switched rule was saved; a rule left alone stays off.
    EXPECT_FALSE(state->part<ApprovalPolicy>().groupApprovalRules(*support).note);
    // Saved and shown rules are equal again, so there is nothing left to save. The switch staying
    // on shows that the screen kept the new value and did not fall back to the old one.
    EXPECT_TRUE(settleUntil([&] { return !consequence->isVisible() && !save->isEnabled(); }));
    EXPECT_TRUE(switches[0]->toggle()->isChecked());
    // The row under the group follows.
    screen->close();
    EXPECT_TRUE(settleUntil([&] {
        return row->subtitleLabel()->text().startsWith(QStringLiteral("Passwords in this vault need approval"));
    }));
}

// The counterpart of the owner's card: the same class with the manager's controls absent,
// collapsed at first instead of expanded.
TEST_F(TeamsScreenTest, APlainMembersCardIsReducedAndStartsCollapsed) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    // The sample's other organization, where the user is only a member.
    const Organization* family = nullptr;
    for (const Organization& organization : state->organizations)
        if (organization.role == OrgRole::member && !organization.invited)
            family = &organization;
    ASSERT_NE(family, nullptr);
    auto* card = qobject_cast<OrgCard*>(teams->cardFor(family->id));
    ASSERT_NE(card, nullptr);
    EXPECT_FALSE(card->isExpanded());
    EXPECT_EQ(card->findChild<QLabel*>(QStringLiteral("orgSubtitle"))->text(), OrgCard::subtitleFor(*family, false));
    QTest::mouseClick(card->findChild<QWidget*>(QStringLiteral("orgCardHeader")), Qt::LeftButton);
    // An ASSERT, because the checks for missing controls below would prove nothing on a card that
    // is still closed.
    ASSERT_TRUE(card->isExpanded());
    test::processEvents();
    // findChild also finds hidden widgets, so null means the control was not built at all for a
    // plain member, not merely hidden.
    EXPECT_EQ(card->findChild<QPushButton*>(QStringLiteral("newGroupButton")), nullptr);
    EXPECT_EQ(card->findChild<QWidget*>(QStringLiteral("editGroupButton")), nullptr);
    EXPECT_TRUE(card->findChildren<MemberActionsMenu*>().isEmpty());
    EXPECT_EQ(card->findChild<QPushButton*>(QStringLiteral("sshAuthorityButton")), nullptr);
    EXPECT_NE(card->findChild<QPushButton*>(QStringLiteral("leaveOrganization")), nullptr);
    // Group rows count members instead of naming them.
    for (QLabel* subtitle : card->findChildren<QLabel*>(QStringLiteral("groupSubtitle")))
        EXPECT_TRUE(qobject_cast<TeamsElidedLabel*>(subtitle)->fullText().endsWith(QStringLiteral(" members")) ||
                    qobject_cast<TeamsElidedLabel*>(subtitle)->fullText() == QStringLiteral("1 member"));
}

// Where a control stands on the page as drawn, scrolled or not.
QPoint teamsPagePosition(QWidget* widget, QWidget* page) {
    // Walks up to the nearest scroll area and adds the control's place in the content to the
    // area's place on the page, which leaves the scroll offset out. A control at y 900 of the
    // content, scrolled by 300, in an area at y 50, gives 950; plain mapTo would give 650.
    for (QWidget* at = widget->parentWidget(); at && at != page; at = at->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(at); area && area->widget())
            return widget->mapTo(area->widget(), QPoint()) + area->mapTo(page, QPoint());
    return widget->mapTo(page, QPoint());
}

// What a screen reader and a keyboard user meet on Teams: every control named, every row that acts read as a
// button that can be pressed, and Tab going down the page as it is drawn, the floating button last.
TEST_F(TeamsScreenTest, ControlsAreNamedPressableAndTabFollowsThePage) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    // Both cards open, with every row and section they can show.
    for (OrgCard* card : teams->findChildren<OrgCard*>())
        card->setExpanded(true);
    test::processEvents();
    const test::AccessibleTreeFaults faults = test::accessibleTreeFaults(teams);
    EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();

    QWidget* first = test::firstTabStop(teams);
    ASSERT_NE(first, nullptr);
    first->window()->activateWindow();
    QApplication::setActiveWindow(first->window());
    // Focus is set as Tab would set it, and only after the window is active, because the walk
    // below reads the application's focus widget.
    first->setFocus(Qt::TabFocusReason);
    std::vector<QWidget*> stops;
    // Presses Tab from stop to stop until the focus comes back to the first, leaves the screen or
    // is lost. The test for i > 0 lets the first stop itself be recorded, and the limit of 200
    // ends a chain that never returns.
    for (int i = 0; i < 200; ++i) {
        QWidget* at = QApplication::focusWidget();
        if (!at || (i > 0 && at == first) || !teams->isAncestorOf(at))
            break;
        stops.push_back(at);
        QTest::keyClick(at, Qt::Key_Tab);
    }
    // Without a minimum, a walk that broke off early would pass the order check with hardly
    // anything compared.
    ASSERT_GE(stops.size(), 10u);
    EXPECT_EQ(stops.back()->objectName(), QStringLiteral("newOrganizationButton"));
    // Starts above and to the left of the page, so the first stop passes the comparison wherever
    // it stands.
    QPoint last(-1, -1);
    QString lastName;
    for (QWidget* stop : stops) {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(stop);
        const QString name = node->text(QAccessible::Name);
        SCOPED_TRACE(name.toStdString());
        // Real buttons get their role from Qt. A pointing-hand cursor on some other widget marks a
        // row that acts on a click, and that row has to supply the role and the press action
        // itself.
        if (!qobject_cast<QAbstractButton*>(stop) && stop->cursor().shape() == Qt::PointingHandCursor) {
            // A row that is clicked to act: read as a button, pressed like one.
            EXPECT_EQ(node->role(), QAccessible::Button);
            ASSERT_NE(node->actionInterface(), nullptr);
            EXPECT_TRUE(node->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
        }
        // The floating button stands outside the flow of the page, so its position is not
        // compared; that it comes last was checked above.
        if (stop->objectName() == QLatin1String("newOrganizationButton"))
            continue;
        const QPoint at = teamsPagePosition(stop, teams);
        // Tops within 4 pixels count as one line, where x must not go back. After a stop at (200,
        // 100), one at (300, 98) passes, (50, 98) fails, and (50, 120) passes as a new line.
        EXPECT_TRUE(at.y() > last.y() - 4 && (at.y() > last.y() + 4 || at.x() >= last.x()))
            << name.toStdString() << " comes after " << lastName.toStdString() << " but stands before it";
        last = at;
        lastName = name;
    }
}

TEST_F(TeamsScreenTest, InvitingInTheDemoAsksForAValidAddressAndMakesNoCode) {
    TeamsScreen* teams = openTeams();
    ASSERT_NE(teams, nullptr);
    OrgCard* card = sampleCard(teams);
    ASSERT_NE(card, nullptr);
    QTest::mouseClick(card->findChild<QPushButton*>(QStringLiteral("inviteButton")), Qt::LeftButton);
    QDialog* dialog = shownDialog("inviteDialog");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QWidget*>(QStringLiteral("inviteWithCode")), nullptr);
    auto* email = dialog->findChild<QLineEdit*>(QStringLiteral("inviteEmail"));
    auto* send = dialog->findChild<QPushButton*>(QStringLiteral("sendInvite"));
    // One input is nothing but spaces and the other lacks an at sign. Both must leave the dialog
    // open with the same message, so the user can correct the address.
    for (const char* typed : {"   ", "no-at-sign.example"}) {
        email->setText(QString::fromLatin1(typed));
        QTest::mouseClick(send, Qt::LeftButton);
        EXPECT_TRUE(dialog->isVisible()) << typed;
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("inviteError"))->text(),
                  QStringLiteral("Enter a valid email address."));
    }
    // The spaces around the address are deliberate: the message and the stored address below must
    // both have it trimmed.
    email->setText(QStringLiteral("  new.person@example.com "));
    QTest::mouseClick(send, Qt::LeftButton);
    EXPECT_TRUE(messageShown(QStringLiteral("Invitation emailed to new.person@example.com")));
    EXPECT_EQ(visibleDialog("inviteCodeDialog"), nullptr);
    // The invited person counts as found either among the pending invitations or already among the
    // members. Both lists are read afresh on each poll.
    const auto invited = [&] {
        for (const PendingInvitation& invitation : sampleOrg().pendingInvitations)
            if (invitation.email == QStringLiteral("new.person@example.com"))
                return true;
        for (const Member& member : sampleOrg().members)
            if (member.email == QStringLiteral("new.person@example.com"))
                return true;
        return false;
    };
    EXPECT_TRUE(settleUntil(invited));
}

} // namespace
} // namespace zelvon
