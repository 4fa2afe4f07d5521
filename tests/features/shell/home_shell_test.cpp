// The navigation shell of the open vault: rail or bar by window width, choosing destinations, the session badge,
// the idle lock through real key presses, the extension strip and the fill-request card.
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "core/app_state/bridge_state.h"
#include "core/app_state/server_connections.h"
#include "core/bridge/fill_consents.h"
#include "features/shell/home_shell.h"
#include "features/shell/shell_overlays.h"
#include "support/accessibility_tree.h"
#include "unlock_view_fixture.h"
#include "widgets/secret_field.h"

namespace zelvon {
namespace {

using test::processEvents;
using test::processEventsUntil;

// Starts the whole root widget with a password-protected vault and steps past the unlock screen,
// so the tests act on the shell as it is shown in the app.
class HomeShellTest : public test::UnlockViewTest {
protected:
    // Null while another page, such as the lock screen, is current.
    HomeShell* shell() const { return qobject_cast<HomeShell*>(root->currentPage()); }

    // The default width of 1280 is in the range with the extended rail, so tests that want the bar
    // pass a narrower size. The assertion ends this helper and not the calling test.
    void startReady(QSize size = {1280, 720}) {
        start(LocalSecretKind::password, false, size);
        unlockDirectly();
        ASSERT_EQ(shownPage(), QStringLiteral("homeShell"));
    }
};

// The widths sit on both sides of each limit: 839 still has the bar and 840 the rail, 1199 has the
// narrow rail and 1200 the extended one.
TEST_F(HomeShellTest, RailOnWideWindowsBarOnNarrowOnes) {
    startReady();
    const struct {
        int width;
        bool rail;
        bool extended;
    } cases[] = {{600, false, false}, {839, false, false}, {840, true, false}, {1199, true, false}, {1200, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        // The same shell is resized for each case, so this also covers switching from bar to rail
        // while running, and not just the layout chosen at the start.
        root->resize(c.width, 720);
        processEvents();
        EXPECT_EQ(find("navRail")->isVisible(), c.rail);
        EXPECT_EQ(find("navDivider")->isVisible(), c.rail);
        EXPECT_EQ(find("navBar")->isVisible(), !c.rail);
        // The rail's buttons exist even while the bar is shown, so their style can be checked at
        // every width.
        auto* vault = find<QToolButton>("railDestination_vaultScreen");
        EXPECT_EQ(vault->toolButtonStyle(), c.extended ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonTextUnderIcon);
        if (c.extended) {
            EXPECT_GE(find("navRail")->width(), 200);
        }
    }
}

// At 700 pixels the bar is the visible navigation, so the click goes to the bar's button.
TEST_F(HomeShellTest, ChoosingADestinationShowsItsPage) {
    startReady({700, 800});
    auto* pages = find<QStackedWidget>("shellPages");
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("vaultScreen"));
    QTest::mouseClick(find<QToolButton>("barDestination_teamsScreen"), Qt::LeftButton);
    processEvents();
    EXPECT_EQ(state->navIndex, 2);
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("teamsScreen"));
    // The rail is hidden here, yet its button has to follow the shared index, or the wrong
    // destination would be marked once the window is widened.
    EXPECT_TRUE(find<QToolButton>("railDestination_teamsScreen")->isChecked());

    // Any index but the first three shows the settings page.
    state->setNavIndex(9);
    processEvents();
    EXPECT_EQ(pages->currentWidget()->objectName(), QStringLiteral("settingsScreen"));
    // The settings button is marked as well, though 9 is not the position of any destination.
    EXPECT_TRUE(find<QToolButton>("barDestination_settingsScreen")->isChecked());
}

TEST_F(HomeShellTest, EveryControlOfThePagesHasANameAndItsRole) {
    startReady();
    // The new stage's page takes the focus to a control of its own, one with a name.
    QWidget* focused = root->focusWidget();
    ASSERT_NE(focused, nullptr);
    // The focus has to be inside the current page and not left on a widget of the page before.
    EXPECT_TRUE(root->currentPage()->isAncestorOf(focused));
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(focused)->text(QAccessible::Name).isEmpty());

    for (const char* destination : {"railDestination_vaultScreen", "railDestination_serversScreen",
                                    "railDestination_teamsScreen", "railDestination_settingsScreen"}) {
        SCOPED_TRACE(destination);
        auto* entry = find<QToolButton>(destination);
        // Each destination is chosen in turn, so its page is the current one when the tree below
        // is checked.
        QTest::mouseClick(entry, Qt::LeftButton);
        processEvents();
        QAccessibleInterface* entryNode = QAccessible::queryAccessibleInterface(entry);
        // The destinations are tool buttons but must be announced as tabs, with the chosen one
        // reported as selected.
        EXPECT_EQ(entryNode->role(), QAccessible::PageTab);
        EXPECT_TRUE(entryNode->state().selected);
        // The walk starts at the root, so it takes in the navigation along with the page. A fault
        // found here is reported under the destination's name by the trace above.
        const test::AccessibleTreeFaults faults = test::accessibleTreeFaults(root.get());
        EXPECT_TRUE(faults.unnamed.isEmpty() && faults.checkBoxes.isEmpty()) << faults.describe().toStdString();
    }
}

TEST_F(HomeShellTest, ServersCarryTheCountOfOpenSessions) {
    startReady();
    auto* servers = find<QToolButton>("railDestination_serversScreen");
    // With no session the property is unset, which is not the same as a badge reading "0".
    EXPECT_FALSE(servers->property("badge").isValid());
    ServerConnections& connections = state->part<ServerConnections>();
    // The badge depends on the number of entries, so sessions without a connection behind them are
    // enough.
    connections.addSession(nullptr);
    connections.addSession(nullptr);
    processEvents();
    EXPECT_EQ(servers->property("badge").toString(), QStringLiteral("2"));
    // Rail and bar each have a button for the servers, and both must carry the count whichever of
    // them is visible.
    EXPECT_EQ(find<QToolButton>("barDestination_serversScreen")->property("badge").toString(), QStringLiteral("2"));
    EXPECT_FALSE(find<QToolButton>("railDestination_vaultScreen")->property("badge").isValid());
    // Closing takes the session out of the list, which is what ends the loop. Going from the back
    // means the list is read afresh on each turn and no iterator is held across a removal.
    while (!connections.sessions().empty())
        connections.closeSession(connections.sessions().back().get());
    processEvents();
    EXPECT_FALSE(servers->property("badge").isValid());
}

// Three rounds of four minutes make twelve in all, well past the limit of five, but no gap between
// key presses reaches it. The vault therefore stays open until a full five minutes pass without a
// key.
TEST_F(HomeShellTest, KeyPressesHoldTheIdleLockOffUntilTheyStop) {
    startReady();
    ASSERT_EQ(state->autoLockMinutes, 5);
    for (int round = 0; round < 3; ++round) {
        clock.advance(std::chrono::minutes(4));
        // A modifier pressed alone counts as activity, even though it types nothing.
        QTest::keyClick(shell(), Qt::Key_Shift);
    }
    EXPECT_EQ(state->stage, AppStage::ready);
    clock.advance(std::chrono::minutes(5));
    // The stage changes within advance(), before any events are processed. The page follows later,
    // so it is waited for below.
    EXPECT_EQ(state->stage, AppStage::locked);
    ASSERT_TRUE(processEventsUntil([&] { return shownPage() == QStringLiteral("lockScreen"); }));
}

TEST_F(HomeShellTest, ExtensionStripIgnoreAndCancelledReview) {
    startReady();
    EXPECT_FALSE(find("extensionStrip")->isVisible());
    // The request is put straight into the bridge state, so no browser extension is needed.
    state->part<BridgeState>().requestExtensionApproval(QStringLiteral("ext-abc"));
    state->notify();
    processEvents();
    EXPECT_TRUE(find("extensionStrip")->isVisible());
    EXPECT_EQ(find<QLabel>("extensionStripId")->text(), QStringLiteral("ext-abc"));

    // "Review" cancelled in the secret prompt leaves the strip and approves nothing.
    auto* strip = find<ExtensionRequestStrip>("extensionStrip");
    // The review stops at its modal prompt, so it is started as a task and the test goes on to
    // answer the prompt.
    auto review = test::startTask(strip->review());
    ASSERT_TRUE(processEventsUntil([] { return QApplication::activeModalWidget() != nullptr; }));
    QApplication::activeModalWidget()->close();
    // Closing the prompt must end the review, or it would wait for ever.
    ASSERT_TRUE(processEventsUntil([&] { return review->done; }));
    EXPECT_TRUE(find("extensionStrip")->isVisible());
    EXPECT_TRUE(state->keyringData->approvedExtensions.empty());

    QTest::mouseClick(find<QPushButton>("extensionIgnoreButton"), Qt::LeftButton);
    processEvents();
    // Ignoring drops the request itself, and does not merely hide the strip.
    EXPECT_FALSE(state->part<BridgeState>().extensionRequest());
    EXPECT_FALSE(find("extensionStrip")->isVisible());
}

TEST_F(HomeShellTest, ExtensionReviewWithTheSecretApprovesIt) {
    startReady();
    state->part<BridgeState>().requestExtensionApproval(QStringLiteral("ext-abc"));
    state->notify();
    processEvents();
    auto review = test::startTask(find<ExtensionRequestStrip>("extensionStrip")->review());
    ASSERT_TRUE(processEventsUntil([] { return QApplication::activeModalWidget() != nullptr; }));
    // Found by its type within the prompt, so secret fields elsewhere in the window cannot be
    // picked.
    auto* field = QApplication::activeModalWidget()->findChild<SecretField*>();
    ASSERT_NE(field, nullptr);
    // Real key presses go through the field's own input handling, and Return then submits the
    // prompt.
    QTest::keyClicks(field, test::kViewLocalPassword);
    QTest::keyClick(field, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return review->done; }));
    // Comparing the whole list proves that this extension was approved, and once. The request is
    // then gone, so the strip has nothing left to ask.
    EXPECT_EQ(state->keyringData->approvedExtensions, std::vector<QString>{QStringLiteral("ext-abc")});
    EXPECT_FALSE(state->part<BridgeState>().extensionRequest());
}

TEST_F(HomeShellTest, FillRequestCardWaitsBeforeItsButtonsWork) {
    startReady();
    // Asks as the bridge would and returns the running task, which is done once the card has been
    // answered. A topSite is given when the login form is in a frame of another site, and an empty
    // userName leaves the name out of the title.
    const auto ask = [&](BridgeAsk what, QString userName, std::optional<QString> topSite) {
        return test::startTask(state->part<BridgeState>().fillConsents().ask(
            [] { return false; }, QStringLiteral("ext-abc"), QStringLiteral("i1"), QStringLiteral("Mail"), what,
            QStringLiteral("mail.example.com:443"), std::move(topSite), std::move(userName)));
    };

    // A fill from a frame: both sites named; "Allow once" does nothing in the first 1.2 seconds; "Deny" at once.
    auto fill = ask(BridgeAsk::fill, QStringLiteral("ada"), QStringLiteral("portal.example.org"));
    processEvents();
    auto* card = find<FillRequestCard>("fillRequestCard");
    ASSERT_NE(card, nullptr);
    // The title has the bare host, while the detail below keeps the port 443 and names the site
    // around the frame.
    EXPECT_EQ(find<QLabel>("fillRequestTitle")->text(), QStringLiteral("Fill \"Mail\" on mail.example.com?"));
    EXPECT_EQ(find<QLabel>("fillRequestDetail")->text(),
              QStringLiteral("Site mail.example.com:443, inside a frame on portal.example.org, asked by extension "
                             "ext-abc. Only allow it if you just picked this login in your browser."));
    ASSERT_NE(card->findChild<QPushButton*>(QStringLiteral("fillAllowSiteButton")), nullptr);
    auto* confirm = card->findChild<QPushButton*>(QStringLiteral("fillConfirmButton"));
    EXPECT_EQ(confirm->text(), QStringLiteral("Allow once"));
    // One millisecond short of the 1.2 second wait, so the click on "Allow once" must have no
    // effect and the task must still be open.
    clock.advance(std::chrono::milliseconds(1199));
    QTest::mouseClick(confirm, Qt::LeftButton);
    processEvents();
    EXPECT_FALSE(fill->done);
    // Refusing needs no delay: the card is still in its waiting time when this click is taken.
    QTest::mouseClick(card->findChild<QToolButton*>(QStringLiteral("fillDenyButton")), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return fill->done; }));
    EXPECT_EQ(fill->get(), FillDecision::deny);

    // A save request without a user name: no " as " part, no site-wide answer, and a fresh card of its own.
    auto save = ask(BridgeAsk::save, QString(), std::nullopt);
    processEvents();
    // The answered card may still be among the children for a while, so a card counts as the new
    // one when it is another object and holds the request now pending.
    ASSERT_TRUE(processEventsUntil([&] {
        auto* next = root->findChild<FillRequestCard*>(QStringLiteral("fillRequestCard"));
        return next && next != card && next->request() == shell_bridge::pendingFill(*state);
    }));
    // The children are searched by request and not by name, since both cards have the same object
    // name.
    FillRequestCard* saveCard = nullptr;
    for (auto* candidate : root->findChildren<FillRequestCard*>())
        if (candidate->request() == shell_bridge::pendingFill(*state))
            saveCard = candidate;
    ASSERT_NE(saveCard, nullptr);
    EXPECT_EQ(saveCard->findChild<QLabel*>(QStringLiteral("fillRequestTitle"))->text(),
              QStringLiteral("Save a login for mail.example.com?"));
    EXPECT_EQ(saveCard->findChild<QPushButton*>(QStringLiteral("fillAllowSiteButton")), nullptr);
    auto* saveButton = saveCard->findChild<QPushButton*>(QStringLiteral("fillConfirmButton"));
    EXPECT_EQ(saveButton->text(), QStringLiteral("Save"));
    // The time already spent on the first card does not count for this one: its wait starts anew,
    // so a click meant for the old card cannot confirm the new request.
    EXPECT_FALSE(saveCard->ready());
    // The limit itself is enough: at exactly 1200 ms the card is ready.
    clock.advance(std::chrono::milliseconds(1200));
    EXPECT_TRUE(saveCard->ready());
    QTest::mouseClick(saveButton, Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return save->done; }));
    // "Save" gives the same decision as "Allow once" would, because the answer covers this one
    // request.
    EXPECT_EQ(save->get(), FillDecision::allowOnce);
}

TEST_F(HomeShellTest, CardTitlesForEveryAsk) {
    // An empty user name drops the " as ada" part, as the two update rows show. A fill leaves the
    // name out even when it has one, and the code request has the same button as a fill.
    const struct {
        BridgeAsk ask;
        const char* userName;
        const char* title;
        const char* confirm;
    } cases[] = {
        {BridgeAsk::fill, "ada", "Fill \"Mail\" on mail.example.com?", "Allow once"},
        {BridgeAsk::totp, "", "Fill the two-factor code for \"Mail\" on mail.example.com?", "Allow once"},
        {BridgeAsk::save, "ada", "Save a login for mail.example.com as ada?", "Save"},
        {BridgeAsk::update, "ada", "Update the password of \"Mail\" as ada?", "Update"},
        {BridgeAsk::update, "", "Update the password of \"Mail\"?", "Update"},
        {BridgeAsk::generate, "ada", "Create a login for mail.example.com as ada with a new password?", "Create"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The request is built directly and the wording functions are static, so no card has to be
        // shown. The address has its port, which must not turn up in any title.
        const FillRequest request(c.ask, std::nullopt, QString::fromUtf8(c.userName), QStringLiteral("ext"),
                                  QStringLiteral("mail.example.com:443"), QStringLiteral("Mail"));
        EXPECT_EQ(FillRequestCard::titleFor(request), QString::fromUtf8(c.title));
        EXPECT_EQ(FillRequestCard::confirmLabelFor(c.ask), QString::fromUtf8(c.confirm));
    }
}

} // namespace
} // namespace zelvon
