// The approval views on the demo server: the gate of an item that opens only with approval, asked from and then
// approved by the owner of another organization, the description of each state of the user's own request, the
// markers, and the item editor's access section for managers, members and the personal vault.
#include <QCheckBox>
#include <QDateTime>
#include <QPlainTextEdit>

#include "core/app_state/organizations.h"
#include "features/vault/item_detail.h"
#include "features/vault/item_editor.h"
#include "vault_pages_fixture.h"
#include "widgets/approval_gate.h"

namespace zelvon::test {
namespace {

// Adds to the vault page fixture an item that the user can see but not open: it belongs to an
// organization owned by someone else. Tests take it from familyAlarm() and then exercise the gate
// dialog, the descriptions, the markers or the editor section on it.
class ApprovalGateTest : public VaultPagesTest {
protected:
    // The user as a plain member of another owner's family organization, whose alarm code opens on request.
    VaultItem familyAlarm(AppState& state) {
        // Two refreshes are needed around the acceptance: the first brings the new organization to
        // the client so that it can be accepted, the second brings the items that membership makes
        // visible.
        const QString familyId = api->addForeignOrganization();
        refresh(state);
        runTask(state.part<Organizations>().acceptOrganization(familyId));
        refresh(state);
        const VaultItem alarm = listed(state, QStringLiteral("Home alarm code"));
        // Guards the premise of the callers: if the item did not need approval, their later
        // failures would point at the wrong place.
        EXPECT_TRUE(alarm.onRequest);
        return alarm;
    }

    // QDateTime without a time zone means local time, so clock texts expected from these values
    // hold on a machine in any zone.
    static TimePoint localTime(int year, int month, int day, int hour, int minute) {
        const QDateTime at(QDate(year, month, day), QTime(hour, minute));
        return TimePoint(std::chrono::milliseconds(at.toMSecsSinceEpoch()));
    }
};

// Follows one request from start to end: refused for its reason, sent, waiting, approved by the
// owner, and finally the secret read on the detail page.
TEST_F(ApprovalGateTest, ARequestFromTheGateIsApprovedByTheOwnerAndTheItemOpens) {
    AppState& state = openItems();
    // Set before the request is made; the clock is later advanced by the same two minutes to reach
    // the moment of approval.
    api->setAutomaticApprovalDelay(std::chrono::minutes(2));
    const VaultItem alarm = familyAlarm(state);
    auto* host = show<QWidget>(state);
    // Started, not run to its end, because the task finishes when the dialog closes, and the test
    // has to work in the dialog meanwhile. gate->done tells when that has happened.
    auto gate = startTask(showApprovalGate(host, alarm.id));
    QDialog* shown = dialog("approvalGateDialog");
    ASSERT_NE(shown, nullptr);
    auto* title = named<QLabel>(shown, "approvalGateTitle");
    EXPECT_EQ(title->text(), QStringLiteral("Requires approval"));
    EXPECT_EQ(named<QLabel>(shown, "approvalGateLead")->text(),
              QStringLiteral("\"Home alarm code\" needs approval before it can be used."));
    EXPECT_EQ(named<QLabel>(shown, "approvalGateBody")->text(),
              QStringLiteral("You can see that this exists, but its secret is only given out when Robin Hartley "
                             "approves."));
    // Checking makes sense while a request is waiting, so the button is absent now and is used
    // further down, once the request has been sent.
    EXPECT_EQ(named<QPushButton>(shown, "checkNowButton"), nullptr);

    // Too short a reason is refused here; the server never hears of it.
    auto* reason = named<QPlainTextEdit>(shown, "requestReason");
    // Without the surrounding spaces one character remains, so padding does not help a reason to
    // pass.
    reason->setPlainText(QStringLiteral("  x "));
    click(named<QPushButton>(shown, "requestAccessButton"));
    ASSERT_TRUE(settle([&] { return !message().isEmpty(); }));
    EXPECT_EQ(message(), QStringLiteral("Say briefly why you need it."));
    EXPECT_FALSE(requests(state).myRequestFor(alarm.id).has_value());

    reason->setPlainText(QStringLiteral("Letting the plumber in"));
    click(named<QPushButton>(shown, "requestAccessButton"));
    // Sending is asynchronous. The title changes once the dialog has seen the pending request, so
    // the checks after this line can read the dialog without waiting again.
    ASSERT_TRUE(settle([&] { return title->text() == QStringLiteral("Waiting for approval"); }));
    EXPECT_EQ(message(), QStringLiteral("Request sent to the approvers"));
    EXPECT_TRUE(reason->toPlainText().isEmpty());
    EXPECT_EQ(named<QPushButton>(shown, "requestAccessButton"), nullptr);
    EXPECT_EQ(named<QLabel>(shown, "approvalGateBody")->text(),
              QStringLiteral("Your request has been sent to Robin Hartley. This screen updates when they decide."));

    // The owner approves after two minutes; checking brings the approval into the open dialog.
    clock.advance(std::chrono::minutes(2));
    click(named<QPushButton>(shown, "checkNowButton"));
    ASSERT_TRUE(settle([&] { return title->text().startsWith(QStringLiteral("Access approved until ")); }));
    // The expected time is formatted from the stored expiry with the function the views share, so
    // this proves that the dialog shows the right moment. The format itself is checked with fixed
    // dates in the test of the request states.
    EXPECT_EQ(title->text(), QStringLiteral("Access approved until ") +
                                 approvalClockText(*requests(state).myRequestFor(alarm.id)->expiresAt, clock.now()));
    click(named<QPushButton>(shown, "closeButton"));
    ASSERT_TRUE(settle([&] { return gate->done; }));

    // The item now opens: its secret is shown on the detail page.
    auto* detail = show<ItemDetail>(state, alarm.id, std::function<void()>());
    SecretTile* secret = nullptr;
    // The detail page fills in asynchronously and may hold several secret tiles, so the search is
    // repeated until a visible one labelled "Secret" turns up.
    ASSERT_TRUE(settle([&] {
        for (SecretTile* tile : detail->findChildren<SecretTile*>())
            if (tile->isVisible() && tile->labelWidget()->text() == QStringLiteral("Secret"))
                secret = tile;
        return secret != nullptr;
    }));
    EXPECT_EQ(reveal(secret), QStringLiteral("test-7-2-9-6"));
}

TEST_F(ApprovalGateTest, TheGateSaysWhenTheItemIsGone) {
    AppState& state = openItems();
    const VaultItem alarm = familyAlarm(state);
    auto* host = show<QWidget>(state);
    auto gate = startTask(showApprovalGate(host, alarm.id));
    QDialog* shown = dialog("approvalGateDialog");
    ASSERT_NE(shown, nullptr);
    // The item is taken out of the local state without the server, as if a sync had removed it.
    // eraseIf is followed by notify(), which tells the open dialog to look again.
    state.items.eraseIf([&](const VaultItem& item) { return item.id == alarm.id; });
    state.notify();
    auto* title = named<QLabel>(shown, "approvalGateTitle");
    ASSERT_TRUE(settle([&] { return title->text() == QStringLiteral("Item removed"); }));
    EXPECT_EQ(named<QLabel>(shown, "approvalGateLead")->text(), QStringLiteral("This key no longer exists."));
    EXPECT_EQ(named<QPushButton>(shown, "requestAccessButton"), nullptr);
    // With the item gone the dialog must still close normally and let its task finish.
    click(named<QPushButton>(shown, "closeButton"));
    EXPECT_TRUE(settle([&] { return gate->done; }));
}

// Calls describeApproval directly, without a dialog, with a handmade request for each row of the
// table.
TEST_F(ApprovalGateTest, EachStateOfTheUsersOwnRequestIsDescribed) {
    AppState& state = openItems();
    const VaultItem alarm = familyAlarm(state);
    const TimePoint now = clock.now();
    struct Case {
        const char* name;
        AccessRequestStatus status;
        std::optional<TimePoint> expiresAt;
        std::int64_t approvals;
        std::int64_t required;
        QString title;
        QString bodyStart;
        // No row sets both flags: a user who is waiting cannot ask again. With an approval in
        // force both are false, since there is nothing to ask or wait for.
        bool canAsk;
        bool waiting;
    };
    // Computed, not written out, because an hour from now may fall on the next day, and the text
    // then includes the date.
    const QString until = approvalClockText(now + std::chrono::hours(1), now);
    // The stored status alone does not decide the text. An approval whose expiry lies one minute
    // back is described like an expired request, and the user may ask again. With two approvals
    // required and one given, the title gains "1 of 2"; with a single one required it has no
    // count.
    const std::vector<Case> cases = {
        {"approved until", AccessRequestStatus::approved, now + std::chrono::hours(1), 1, 1,
         QStringLiteral("Access approved until ") + until, QStringLiteral("Approved by Robin Hartley."), false, false},
        {"approved for good", AccessRequestStatus::approved, std::nullopt, 1, 1, QStringLiteral("Access approved"),
         QStringLiteral("Approved by Robin Hartley. After that you will need to ask again."), false, false},
        {"approval ran out", AccessRequestStatus::approved, now - std::chrono::minutes(1), 1, 1,
         QStringLiteral("Requires approval"), QStringLiteral("You can see that this exists"), true, false},
        {"expired", AccessRequestStatus::expired, std::nullopt, 1, 1, QStringLiteral("Requires approval"),
         QStringLiteral("You can see that this exists"), true, false},
        {"denied", AccessRequestStatus::denied, std::nullopt, 0, 1, QStringLiteral("Request denied"),
         QStringLiteral("Denied by Robin Hartley. You can ask again with more detail."), true, false},
        {"waiting for one", AccessRequestStatus::pending, std::nullopt, 0, 1, QStringLiteral("Waiting for approval"),
         QStringLiteral("Your request has been sent to Robin Hartley. This screen updates when they decide."), false,
         true},
        {"waiting for two", AccessRequestStatus::pending, std::nullopt, 1, 2,
         QStringLiteral("Waiting for approval · 1 of 2"),
         QStringLiteral("Your request has been sent to Robin Hartley. It opens once 2 different approvers have "
                        "approved."),
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessRequest mine;
        mine.id = QStringLiteral("r-own");
        mine.itemId = alarm.id;
        // The request has to carry the user's own id, since the description is about the user's
        // own request for the item.
        mine.requesterId = state.keyringData->user.id;
        mine.status = c.status;
        mine.createdAt = now - std::chrono::minutes(5);
        mine.expiresAt = c.expiresAt;
        mine.approvals = c.approvals;
        mine.approvalsRequired = c.required;
        // A pending request has no decision yet, so the name stays unset. The waiting texts must
        // then get Robin Hartley from elsewhere than the request.
        if (c.status != AccessRequestStatus::pending)
            mine.decidedByName = QStringLiteral("Robin Hartley");
        // Replaces the whole list, so a request from the previous row cannot influence this one.
        state.requests = {mine};
        const ApprovalDescription described = describeApproval(state, alarm);
        EXPECT_EQ(described.title, c.title);
        // Compares the beginning, because several rows give just the first words of a longer text.
        EXPECT_TRUE(described.body.startsWith(c.bodyStart)) << described.body.toStdString();
        EXPECT_EQ(described.canAsk, c.canAsk);
        EXPECT_EQ(described.waiting, c.waiting);
    }

    // An expiry today reads as hour and minute; on another day the day and month come first.
    EXPECT_EQ(approvalClockText(localTime(2026, 3, 9, 7, 5), localTime(2026, 3, 9, 23, 0)), QStringLiteral("07:05"));
    EXPECT_EQ(approvalClockText(localTime(2026, 3, 9, 7, 5), localTime(2026, 3, 10, 0, 30)),
              QStringLiteral("9/3 07:05"));
}

// Compares three items: an ordinary one, a gated one in the user's own team vault, where the user
// may approve, and a gated one in the other owner's organization, where the user may not.
TEST_F(ApprovalGateTest, MarkersShowOnlyForGatedItemsAndNameTheApprover) {
    AppState& state = openItems();
    addTeamVault(state);
    const VaultItem plain =
        runTask(saving(state).saveItem(login(QStringLiteral("Wiki"), QStringLiteral("w")), groupVault));
    VaultItem gated = login(QStringLiteral("Prod database"), QStringLiteral("s3cret"));
    gated.onRequest = true;
    // The result replaces the local copy because the stored item's id is needed for the table
    // below.
    gated = runTask(saving(state).saveItem(gated, groupVault));
    const VaultItem alarm = familyAlarm(state);

    struct Case {
        QString itemId;
        QString marker;
        QString description;
    };
    const std::vector<Case> cases = {
        {plain.id, QString(), QString()},
        {gated.id, QStringLiteral("Needs approval"), QStringLiteral("Requires approval (you are an approver)")},
        {alarm.id, QStringLiteral("Needs approval"), QStringLiteral("Requires approval")},
    };
    auto* host = show<QWidget>(state);
    // The loop adds the widgets through host->layout(), which is null until a layout has been set.
    new QVBoxLayout(host);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker.toStdString());
        auto* pill = new ApprovalPill(c.itemId, host);
        auto* icon = new ApprovalRowIcon(c.itemId, host);
        host->layout()->addWidget(pill);
        host->layout()->addWidget(icon);
        // Widgets created under a parent that is already visible stay hidden until the layout
        // shows them from the event loop. Without these turns the visibility checks would run too
        // early.
        settleTurns(2);
        EXPECT_EQ(pill->marker(), c.marker);
        EXPECT_EQ(pill->isVisible(), !c.marker.isEmpty());
        EXPECT_EQ(icon->isVisible(), !c.marker.isEmpty());
        EXPECT_EQ(approvalMarkerDescription(state, *queries(state).itemById(c.itemId)), c.description);
        // An item without approval has no visible marker, so its accessible name and tooltip are
        // not examined.
        if (!c.marker.isEmpty()) {
            EXPECT_EQ(pill->accessibleName(), c.description);
            EXPECT_EQ(icon->toolTip(), c.description);
        }
    }
}

// Builds the section by itself, outside the editor, with various vaults and roles. The first flag
// tells whether the user may manage the item, the second whether approval is already required.
TEST_F(ApprovalGateTest, TheAccessSectionFitsTheVaultAndTheUsersRole) {
    AppState& state = openItems();
    addTeamVault(state);
    // The colleague must be in the vault before the sections are built, as the approver chips are
    // made from its members.
    addColleague(state, colleagueId, QStringLiteral("Riley Chen"), colleague, true, /*inGroupVault=*/true);
    const VaultItem alarm = familyAlarm(state);
    auto* host = show<QWidget>(state);
    const QString personal = *state.keyringData->personalVaultId;

    // A note in the personal vault has no section; a login there cannot require approval yet.
    auto* note = new ApprovalAccessSection(state, personal, VaultItemType::note, true, false, false, {}, {}, host);
    EXPECT_TRUE(note->isHidden());
    auto* personalLogin =
        new ApprovalAccessSection(state, personal, VaultItemType::login, true, false, false, {}, {}, host);
    auto* locked = personalLogin->findChild<QCheckBox*>(QStringLiteral("requireApprovalSwitch"));
    ASSERT_NE(locked, nullptr);
    // The switch is present but disabled, and the note checked next explains why, so the user
    // learns what to do first.
    EXPECT_FALSE(locked->isEnabled());
    EXPECT_FALSE(locked->isChecked());
    EXPECT_EQ(personalLogin->findChild<QLabel*>(QStringLiteral("requireApprovalSwitchNote"))->text(),
              QStringLiteral("Only for items shared with an organization. Share this item first."));

    // The owner of the team vault turns approval on and picks the colleague as an extra approver.
    std::vector<bool> required;
    std::vector<std::pair<QString, bool>> toggled;
    // The callbacks just record into the two vectors, which must therefore outlive the clicks
    // below. The one in the middle is left empty, as this test does not trigger it.
    ApprovalAccessSection::Callbacks callbacks{[&](bool on) { required.push_back(on); },
                                               {},
                                               [&](const QString& id, bool on) { toggled.emplace_back(id, on); }};
    auto* off =
        new ApprovalAccessSection(state, groupVault, VaultItemType::login, true, false, false, {}, callbacks, host);
    EXPECT_TRUE(off->findChildren<QPushButton*>(QStringLiteral("approverChip")).isEmpty());
    off->findChild<QCheckBox*>(QStringLiteral("requireApprovalSwitch"))->click();
    EXPECT_EQ(required, std::vector<bool>{true});
    // A second section is built with approval on instead of waiting for the first to change: the
    // section reports the click through its callback, and the caller supplies the new state. Chips
    // exist here but not in the first one.
    auto* on =
        new ApprovalAccessSection(state, groupVault, VaultItemType::login, true, true, false, {}, callbacks, host);
    const QList<QPushButton*> chips = on->findChildren<QPushButton*>(QStringLiteral("approverChip"));
    ASSERT_EQ(chips.size(), 1) << "only members who are not owners or admins, and not the user";
    EXPECT_EQ(chips.front()->text(), QStringLiteral("Riley Chen"));
    chips.front()->click();
    ASSERT_EQ(toggled.size(), 1u);
    // The chip reports the member's id together with the new state, true because the approver list
    // passed in was empty.
    EXPECT_EQ(toggled.front(), std::make_pair(colleagueId, true));

    // A plain member sees who decided, and no switch.
    auto* member =
        new ApprovalAccessSection(state, alarm.vaultId, VaultItemType::login, false, true, false, {}, {}, host);
    EXPECT_EQ(member->findChild<QCheckBox*>(), nullptr);
    EXPECT_EQ(member->findChild<QLabel*>(QStringLiteral("approvalInfoTitle"))->text(),
              QStringLiteral("Needs approval"));
    EXPECT_EQ(member->findChild<QLabel*>(QStringLiteral("approvalInfoText"))->text(),
              QStringLiteral("An owner or admin set this for this item. Only they can change it."));
}

// Takes the same section through the real editor, from switching approval on to the item that ends
// up in the state.
TEST_F(ApprovalGateTest, TheEditorsAccessSectionGatesTheSavedItem) {
    AppState& state = openItems();
    addTeamVault(state);
    addColleague(state, colleagueId, QStringLiteral("Riley Chen"), colleague, true, /*inGroupVault=*/true);
    const VaultItem saved =
        runTask(saving(state).saveItem(login(QStringLiteral("Prod database"), QStringLiteral("s3cret")), groupVault));
    auto* host = show<QWidget>(state);
    // The editor is given the revealed item, not the listed one, so that saving keeps the secret
    // that was there.
    const VaultItem revealed = runTask(saving(state).reveal(saved.id));
    auto editing = startTask(showItemEditor(host, revealed));
    QDialog* editor = dialog("itemEditor");
    ASSERT_NE(editor, nullptr);

    // Turning approval on offers the colleague as an extra approver; the saved item then opens on request.
    auto* require = named<QCheckBox>(editor, "requireApprovalSwitch");
    ASSERT_NE(require, nullptr);
    EXPECT_FALSE(require->isChecked());
    require->click();
    QPushButton* chip = nullptr;
    // The chip appears after the click has been processed, so the lookup is repeated and the
    // pointer kept from the turn that finds it.
    ASSERT_TRUE(settle([&] { return (chip = named<QPushButton>(editor, "approverChip")) != nullptr; }));
    EXPECT_EQ(chip->text(), QStringLiteral("Riley Chen"));
    // The switch is looked up anew, so this check does not depend on the section having kept the
    // same widget after the change.
    EXPECT_TRUE(named<QCheckBox>(editor, "requireApprovalSwitch")->isChecked());
    click(chip);
    click(named<QPushButton>(editor, "saveItemButton"));
    ASSERT_TRUE(settle([&] { return editing->done; }));
    // Read again from the state, since saved is a copy from before the edit. The pointer is null
    // if the item is no longer there.
    const VaultItem* stored = queries(state).itemById(saved.id);
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->onRequest);
    EXPECT_EQ(stored->approverIds, std::vector<QString>{colleagueId}) << "the named approver is saved with the item";
    // Naming the colleague adds an approver and does not take the right to approve from the user.
    EXPECT_TRUE(requests(state).canApprove(*stored));
}

} // namespace
} // namespace zelvon::test
