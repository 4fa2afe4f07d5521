// The item detail's authenticator and approval actions and the vault screen's access-requests button, on an
// account opened on the demo server with a manual clock: adding a two-factor code to a login and reading its
// codes, asking for access to an item that opens only with approval until the approval arrives, and the count of
// requests that wait for the user's decision.
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "core/app_state/requests_fixture.h"
#include "features/vault/item_detail.h"
#include "features/vault/vault_screen.h"
#include "widgets/scoped_view_fixture.h"
#include "widgets/secret_field.h"

namespace zelvon::test {
namespace {

// The same key is typed into the dialog and parsed by the test to work out the expected code, so
// both sides agree only while they share this constant.
constexpr const char* kActionsSeed = "JBSWY3DPEHPK3PXP";

// The helpers find widgets by label or object name and drive the setup-key dialog. Results of a
// click can arrive later, so the tests wait with settle for a visible change before they check the
// rest.
class ItemActionsTest : public ScopedViewTest<RequestsFixture> {
protected:
    // The shown secret tile with the label, or null.
    static SecretTile* tile(QWidget* parent, const QString& label) {
        // The search goes through all descendants, and isVisible is false when any ancestor is
        // hidden, so a tile in a hidden section does not count. With two matches the first one
        // found wins.
        for (SecretTile* found : parent->findChildren<SecretTile*>())
            if (found->isVisible() && found->labelWidget()->text() == label)
                return found;
        // Null is an ordinary answer here: tests check it to prove a row is absent and poll until
        // it turns non-null.
        return nullptr;
    }

    // Gives null when no descendant has both the name and the type T. Many callers use the result
    // directly, so an object name changed in the views has to change here too.
    template <typename T = QWidget> static T* named(QWidget* parent, const char* name) {
        return parent->findChild<T*>(QString::fromLatin1(name));
    }

    // Searches from the fixture's scope, not from the item detail, and gives null if no visible
    // dialog turned up while settle waited.
    QDialog* authenticatorDialog() {
        QDialog* shown = nullptr;
        settle([&] {
            // A closed dialog lingers until its deferred delete; the one asked for is the shown one.
            shown = nullptr;
            for (QDialog* dialog : scope->findChildren<QDialog*>(QStringLiteral("addAuthenticatorDialog")))
                if (dialog->isVisible())
                    shown = dialog;
            return shown != nullptr;
        });
        return shown;
    }

    // Answers the setup-key dialog with the text; answers whether the switch to keep the key on the server showed.
    bool answerSetupKey(ItemDetail* detail, const QString& key) {
        // The click has to return while the dialog is open, because the lines after it fill the
        // dialog in. A dialog that ran its own blocking loop would stop the helper here.
        QTest::mouseClick(named<QPushButton>(detail, "addTotpButton"), Qt::LeftButton);
        QDialog* dialog = authenticatorDialog();
        EXPECT_NE(dialog, nullptr);
        // ASSERT macros need a void function, so the null case is reported by EXPECT_NE and then
        // left by hand before the pointer is used.
        if (!dialog)
            return false;
        // Read before confirming, while the dialog is certain to exist. Presence alone counts, not
        // whether the box is checked.
        const bool keepShown = named<QCheckBox>(dialog, "keepKeyOnServer") != nullptr;
        auto* field = named<SecretField>(dialog, "setupKeyField");
        EXPECT_EQ(field->echoMode(), QLineEdit::Password) << "the setup key is typed hidden";
        field->setText(key);
        QTest::mouseClick(named<QPushButton>(dialog, "confirmButton"), Qt::LeftButton);
        EXPECT_TRUE(settle([&] { return !dialog || !dialog->isVisible(); }));
        return keepShown;
    }
};

TEST_F(ItemActionsTest, AddingATwoFactorCodeToALoginShowsItsCodesAndTheLinkBothWays) {
    AppState& state = openItems();
    const VaultItem saved = runTask(saving(state).saveItem(login(QStringLiteral("Forge"), QStringLiteral("pw-1")),
                                                           state.keyringData->personalVaultId));
    ItemDetail* detail = show<ItemDetail>(state, saved.id, std::function<void()>());
    // This pointer is used again after the code is added, so the view must hide the button and not
    // delete it.
    auto* add = named<QPushButton>(detail, "addTotpButton");
    ASSERT_TRUE(add->isVisible());
    // With no tile at the start, the later wait for one can only end through the code added in
    // between.
    EXPECT_EQ(tile(detail, QStringLiteral("Two-factor code")), nullptr);

    // Only spaces: nothing is added and nothing is said. The personal vault offers no server-kept key.
    EXPECT_FALSE(answerSetupKey(detail, QStringLiteral("   ")));
    settle([] { return true; });
    EXPECT_FALSE(authenticators(state).hasTotpFor(saved));
    // The empty message matters twice: a blank key is not reported as an error, and the next wait
    // for a non-empty message can only end through the second attempt.
    EXPECT_EQ(message(), QString());

    EXPECT_FALSE(answerSetupKey(detail, QString::fromLatin1(kActionsSeed)));
    ASSERT_TRUE(settle([&] { return !message().isEmpty(); }));
    EXPECT_EQ(message(), QStringLiteral("Two-factor code added"));
    ASSERT_TRUE(settle([&] { return tile(detail, QStringLiteral("Two-factor code")) != nullptr; }));
    EXPECT_FALSE(add->isVisible()) << "a login with an authenticator is not offered another";
    const OtpauthLink link = parseAuthenticatorKey(QString::fromLatin1(kActionsSeed));
    // The expected code comes from the key, the period in the parsed link and the test's own
    // clock. Nothing in this test advances that clock, so the code should not roll over between
    // this line and the two reveals.
    const QString expected = computeTotp(link, totpStep(clock.now(), link.period));
    EXPECT_EQ(reveal(tile(detail, QStringLiteral("Two-factor code"))), expected);

    // The authenticator item itself: its code, the login it fills after, and no edit, share or add.
    const VaultItem* authenticator = authenticators(state).totpFor(*queries(state).itemById(saved.id));
    ASSERT_NE(authenticator, nullptr);
    // Only the id is taken from the authenticator; the second detail view is opened on it just
    // like the first was on the login.
    ItemDetail* codeDetail = show<ItemDetail>(state, authenticator->id, std::function<void()>());
    ASSERT_TRUE(settle([&] { return tile(codeDetail, QStringLiteral("Code")) != nullptr; }));
    EXPECT_EQ(reveal(tile(codeDetail, QStringLiteral("Code"))), expected);
    // Any visible label whose whole text is "Forge" is enough, wherever it sits in the view.
    bool fillsAfter = false;
    for (QLabel* label : codeDetail->findChildren<QLabel*>())
        fillsAfter = fillsAfter || (label->isVisible() && label->text() == QStringLiteral("Forge"));
    EXPECT_TRUE(fillsAfter) << "the linked login's name is shown";
    // The buttons are dereferenced without a null check, so this view must still create them and
    // only hide them.
    for (const char* button : {"editItemButton", "shareItemButton", "addTotpButton"})
        EXPECT_FALSE(named<QPushButton>(codeDetail, button)->isVisible()) << button;
    EXPECT_TRUE(named<QPushButton>(codeDetail, "deleteItemButton")->isVisible());
}

// The counterpart of the personal vault above, where the switch is absent. The dialog is driven by
// hand because answerSetupKey always confirms, and this test needs to inspect the switch and then
// cancel.
TEST_F(ItemActionsTest, ALoginInAVerifiedTeamVaultOffersToKeepTheKeyOnTheServer) {
    AppState& state = openItems();
    addTeamVault(state);
    // The team vault has to exist before the login is saved into it; that vault is what sets this
    // case apart from the personal one.
    const VaultItem saved =
        runTask(saving(state).saveItem(login(QStringLiteral("Team forge"), QStringLiteral("pw-2")), groupVault));
    ItemDetail* detail = show<ItemDetail>(state, saved.id, std::function<void()>());
    QTest::mouseClick(named<QPushButton>(detail, "addTotpButton"), Qt::LeftButton);
    QDialog* dialog = authenticatorDialog();
    ASSERT_NE(dialog, nullptr);
    auto* keep = named<QCheckBox>(dialog, "keepKeyOnServer");
    ASSERT_NE(keep, nullptr);
    EXPECT_TRUE(keep->isChecked());
    auto* note = named<QLabel>(dialog, "keepKeyOnServerNote");
    EXPECT_TRUE(note->text().startsWith(QStringLiteral("Members get one code at a time")));
    // The note is read straight after the change with no wait, so it has to follow the switch
    // synchronously.
    keep->setChecked(false);
    EXPECT_TRUE(note->text().startsWith(QStringLiteral("The key is shared with every device")));
    // A usable key is entered first, so that cancelling is the only reason nothing gets added.
    named<SecretField>(dialog, "setupKeyField")->setText(QString::fromLatin1(kActionsSeed));
    QTest::mouseClick(named<QPushButton>(dialog, "cancelButton"), Qt::LeftButton);
    settle([&] { return !dialog || !dialog->isVisible(); });
    settle([] { return true; });
    EXPECT_FALSE(authenticators(state).hasTotpFor(saved)) << "a cancelled dialog adds nothing";
}

// Walks one detail view through three states: approval required, waiting, and approved. The clock
// is moved by hand between the last two.
TEST_F(ItemActionsTest, AskingForAccessWaitsForTheApprovalAndThenOpensTheItem) {
    AppState& state = openItems();
    const QString familyId = api->addForeignOrganization();
    // Set before any request is sent; the clock is later advanced by the same two minutes to bring
    // the approval about.
    api->setAutomaticApprovalDelay(std::chrono::minutes(2));
    refresh(state);
    runTask(state.part<Organizations>().acceptOrganization(familyId));
    refresh(state);
    // The test does not create this item. It is looked up by name once the organization is
    // accepted and the state refreshed again.
    const VaultItem alarm = listed(state, QStringLiteral("Home alarm code"));
    ASSERT_TRUE(alarm.onRequest);

    ItemDetail* detail = show<ItemDetail>(state, alarm.id, std::function<void()>());
    // These pointers are kept through every state below, so the card must update its widgets in
    // place and not rebuild them.
    auto* card = named<QWidget>(detail, "approvalCard");
    auto* title = named<QLabel>(detail, "approvalTitle");
    auto* reason = named<QPlainTextEdit>(detail, "requestReason");
    auto* request = named<QPushButton>(detail, "requestAccessButton");
    ASSERT_TRUE(card->isVisible());
    EXPECT_EQ(title->text(), QStringLiteral("Requires approval"));
    EXPECT_TRUE(request->isVisible());
    EXPECT_FALSE(named<QPushButton>(detail, "checkNowButton")->isVisible());
    // Unlike tile(), this counts hidden tiles too: before approval the rows must not even exist.
    EXPECT_TRUE(detail->findChildren<SecretTile*>().isEmpty()) << "no secret rows before approval";

    // Two characters are refused without asking the server; three and more are sent.
    reason->setPlainText(QStringLiteral(" ab "));
    QTest::mouseClick(request, Qt::LeftButton);
    ASSERT_TRUE(settle([&] { return !message().isEmpty(); }));
    EXPECT_EQ(message(), QStringLiteral("Say briefly why you need it."));
    EXPECT_FALSE(requests(state).myRequestFor(alarm.id).has_value());
    EXPECT_EQ(reason->toPlainText(), QStringLiteral(" ab ")) << "the reason stays to be mended";

    reason->setPlainText(QString(400, QLatin1Char('x')));
    // The cut happens as soon as the text is set, before any click: 400 characters go in and 300
    // remain.
    EXPECT_EQ(reason->toPlainText().size(), 300) << "the reason is cut at 300 characters";
    reason->setPlainText(QStringLiteral("Letting the plumber in"));
    QTest::mouseClick(request, Qt::LeftButton);
    // The title is waited for because the refusal above already produced a message, so waiting for
    // just any message could end too early.
    ASSERT_TRUE(settle([&] { return title->text() == QStringLiteral("Waiting for approval"); }));
    EXPECT_EQ(message(), QStringLiteral("Request sent to the approvers"));
    EXPECT_EQ(requests(state).myRequestFor(alarm.id)->reason, QStringLiteral("Letting the plumber in"));
    // A sent reason is cleared, while the refused one above was kept.
    EXPECT_TRUE(reason->toPlainText().isEmpty());
    EXPECT_FALSE(request->isVisible());
    auto* checkNow = named<QPushButton>(detail, "checkNowButton");
    EXPECT_TRUE(checkNow->isVisible());

    // Before the approver decides, checking finds nothing new; after, the item opens until the approval ends.
    QTest::mouseClick(checkNow, Qt::LeftButton);
    settle([] { return true; });
    EXPECT_EQ(title->text(), QStringLiteral("Waiting for approval"));
    // Without this step the next check would find the request still waiting, as the previous one
    // did.
    clock.advance(std::chrono::minutes(2));
    QTest::mouseClick(checkNow, Qt::LeftButton);
    // Only the start is compared, since the rest of the title depends on when the approval ends.
    ASSERT_TRUE(settle([&] { return title->text().startsWith(QStringLiteral("Access approved until ")); }));
    EXPECT_TRUE(named<QLabel>(detail, "approvalBody")->text().startsWith(QStringLiteral("Approved by Robin Hartley.")));
    EXPECT_FALSE(checkNow->isVisible());
    // The secret row gets its own wait, as it may appear later than the new title.
    ASSERT_TRUE(settle([&] { return tile(detail, QStringLiteral("Secret")) != nullptr; }));
    EXPECT_EQ(reveal(tile(detail, QStringLiteral("Secret"))), QStringLiteral("test-7-2-9-6"));
}

// The screen is never told to update: requests change through the shared state, and the badge and
// tooltip have to follow.
TEST_F(ItemActionsTest, TheVaultBarCountsTheRequestsWaitingForTheUser) {
    AppState& state = openItems();
    addTeamVault(state);
    addColleague(state, colleagueId, QStringLiteral("Riley Chen"), colleague, true);
    VaultItem gated = login(QStringLiteral("Prod database"), QStringLiteral("s3cret"));
    // Set before saving, so that the stored item is already gated when the request for it is made.
    gated.onRequest = true;
    const VaultItem saved = runTask(saving(state).saveItem(gated, groupVault));

    VaultScreen* screen = show<VaultScreen>(state, state);
    auto* button = screen->requestsButton();
    auto* badge = named<QLabel>(button, "accessRequestsBadge");
    EXPECT_EQ(button->toolTip(), QStringLiteral("Access requests"));
    // The badge exists from the start and is only hidden at zero, so the same pointer serves for
    // the whole test.
    EXPECT_FALSE(badge->isVisible());

    api->addDemoRequest(saved.id, colleagueId, QStringLiteral("Incident 42"));
    // Adding the request changed only the server; this fetch brings it into the state the badge
    // counts.
    runTask(requests(state).refreshRequests());
    ASSERT_TRUE(settle([&] { return badge->isVisible(); }));
    EXPECT_EQ(badge->text(), QStringLiteral("1"));
    EXPECT_EQ(button->toolTip(), QStringLiteral("Access requests: 1 waiting for you"));
    // The spy must be attached before the click, because it records only signals emitted after its
    // creation.
    QSignalSpy asked(screen, &VaultScreen::accessRequestsAsked);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(asked.count(), 1);
    // The button opened the requests page over the list; back to the list.
    screen->popPage();

    // The request the user approved no longer waits for them.
    runTask(requests(state).approveRequest(requests(state).requestsToDecide().front()));
    ASSERT_TRUE(settle([&] { return !badge->isVisible(); }));
    EXPECT_EQ(button->toolTip(), QStringLiteral("Access requests"));
}

} // namespace
} // namespace zelvon::test
