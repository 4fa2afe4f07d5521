// The access-request page on the demo server: an owner approves a colleague's request for a chosen time (the
// colleague's grant reaches the server) and denies another, the user's own requests read their state, ages read as
// people say them, and the vault screen's buttons open the requests and the trash.
#include <QComboBox>
#include <QMenu>
#include <QToolButton>

#include "features/vault/requests_screen.h"
#include "features/vault/trash_screen.h"
#include "features/vault/vault_screen.h"
#include "vault_pages_fixture.h"

namespace zelvon::test {
namespace {

// Requests reach the page in two ways here: put on the demo server and fetched, or built by hand
// and placed straight into the state or a card when a test needs exact counts and times.
class RequestsScreenTest : public VaultPagesTest {
protected:
    // The user owns a team vault with a gated item; a certified colleague asks for it.
    VaultItem gatedTeamItem(AppState& state, const QString& name) {
        VaultItem gated = login(name, QStringLiteral("s3cret"));
        gated.onRequest = true;
        // The returned copy is the one to use afterwards, since its id is what the requests refer
        // to.
        return runTask(saving(state).saveItem(gated, groupVault));
    }

    // Null both when the section is missing and when it holds no card, so it can be polled while
    // the page rebuilds.
    static RequestDecisionCard* cardIn(QWidget* screen, const char* section) {
        QWidget* host = named<QWidget>(screen, section);
        return host ? named<RequestDecisionCard>(host, "requestDecisionCard") : nullptr;
    }
};

// Follows one request from the server to the page, through the approval, and back to what the
// server stored.
TEST_F(RequestsScreenTest, AnOwnerApprovesAColleaguesRequestForTheChosenTime) {
    AppState& state = openItems();
    addTeamVault(state);
    addColleague(state, colleagueId, QStringLiteral("Riley Chen"), colleague, true);
    const VaultItem item = gatedTeamItem(state, QStringLiteral("Prod database"));
    auto* screen = show<RequestsScreen>(state, std::function<void()>());
    // The page is opened with nothing to show, and the same placeholder later tells that the
    // decided request has left.
    EXPECT_NE(named<QWidget>(screen, "requestsEmpty"), nullptr);

    // This reaches only the server; the open page learns of it through the check button below.
    const QString requestId = api->addDemoRequest(item.id, colleagueId, QStringLiteral("Incident 42"));
    // Advanced before the check so that the request has an age: 90 minutes hold one whole hour,
    // and the card reads "1 h ago".
    clock.advance(std::chrono::minutes(90));
    click(named<QToolButton>(screen, "checkRequestsButton"));
    ASSERT_TRUE(settle([&] { return cardIn(screen, "decideSection") != nullptr; }));
    RequestDecisionCard* card = cardIn(screen, "decideSection");
    EXPECT_EQ(named<QLabel>(card, "requestHeading")->text(),
              QStringLiteral("Riley Chen asks to open \"Prod database\""));
    EXPECT_EQ(named<QLabel>(card, "requestMeta")->text(), QStringLiteral("Team · 1 h ago"));
    EXPECT_EQ(named<QLabel>(card, "requestReasonText")->text(), QStringLiteral("Incident 42"));
    EXPECT_EQ(named<QLabel>(card, "requestProgress"), nullptr) << "one approval needed and none given yet";
    EXPECT_EQ(named<QLabel>(card, "approveNote")->text(),
              QStringLiteral("Approving encrypts the secret for Riley Chen on this device. Once they have seen it, "
                             "only changing the secret takes it back."));
    auto* approve = named<QPushButton>(card, "approveButton");
    EXPECT_EQ(approve->accessibleName(), QStringLiteral("Approve Riley Chen"));

    // The chosen time survives a refresh of the page; the approval uses it.
    named<QComboBox>(card, "validityChoice")->setCurrentIndex(1);
    // Announces a change although no data changed, which makes the page refresh itself.
    state.notify();
    settleTurns(2);
    // Compares pointers: the page must keep the very same card, because a new one would start
    // without the user's choice.
    ASSERT_EQ(cardIn(screen, "decideSection"), card);
    EXPECT_EQ(named<QComboBox>(card, "validityChoice")->currentText(), QStringLiteral("8 hours"));
    // Taken before the click, so it is the earliest moment the approval can have been given.
    const TimePoint approvedAt = clock.now();
    click(approve);
    ASSERT_TRUE(settle([&] { return message() == QStringLiteral("Approved for 8 hours"); }));
    ASSERT_TRUE(settle([&] { return named<QWidget>(screen, "requestsEmpty") != nullptr; }))
        << "a decided request of someone else leaves the page";

    // The server holds the approval, until eight hours on, with the item key sealed for the colleague.
    const MockRequest& stored = *std::find_if(server().requests.begin(), server().requests.end(),
                                              [&](const MockRequest& r) { return r.id == requestId; });
    EXPECT_EQ(stored.status, AccessRequestStatus::approved);
    ASSERT_TRUE(stored.expiresAt.has_value());
    // The two bounds leave a minute for time passing during the approval. Approved at 10:00, the
    // grant must end at 18:00 or later, but before 18:01.
    EXPECT_GE(*stored.expiresAt, approvedAt + std::chrono::hours(8));
    EXPECT_LT(*stored.expiresAt, approvedAt + std::chrono::hours(8) + std::chrono::minutes(1));
    // Grants are looked up by the approver, who is the signed-in user here, not by the colleague
    // who asked.
    EXPECT_TRUE(stored.grants.contains(state.keyringData->user.id));
}

// Covers the other decision, together with the text that stands in for an empty reason.
TEST_F(RequestsScreenTest, ADeniedRequestLeavesAndAnEmptyReasonIsSaid) {
    AppState& state = openItems();
    addTeamVault(state);
    addColleague(state, colleagueId, QStringLiteral("Riley Chen"), colleague, true);
    const VaultItem item = gatedTeamItem(state, QStringLiteral("Prod database"));
    api->addDemoRequest(item.id, colleagueId, QString());
    // Fetched before the page is built, so the card must be there at once and no wait is needed
    // before looking it up.
    runTask(requests(state).refreshRequests());
    auto* screen = show<RequestsScreen>(state, std::function<void()>());
    RequestDecisionCard* card = cardIn(screen, "decideSection");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(named<QLabel>(card, "requestReasonText")->text(), QStringLiteral("No reason given."));
    // The clock has not been advanced since the request was made, hence no number in the age.
    EXPECT_EQ(named<QLabel>(card, "requestMeta")->text(), QStringLiteral("Team · just now"));
    click(named<QPushButton>(card, "denyButton"));
    ASSERT_TRUE(settle([&] { return message() == QStringLiteral("Request denied"); }));
    EXPECT_TRUE(settle([&] { return named<QWidget>(screen, "requestsEmpty") != nullptr; }));
    // The request must be gone from the shared state as well, not just from the page.
    EXPECT_TRUE(requests(state).requestsToDecide().empty());
}

// Builds cards directly from made-up requests, with no server round trip, so that each mix of
// counts and approvers can be set exactly.
TEST_F(RequestsScreenTest, TheProgressLineCountsWhatIsStillNeeded) {
    AppState& state = openItems();
    addTeamVault(state);
    const VaultItem item = gatedTeamItem(state, QStringLiteral("Prod database"));
    const QString me = state.keyringData->user.id;
    struct Case {
        std::int64_t approvals;
        std::int64_t required;
        // Separate from the count above, so each case keeps the two in step. The user's own id
        // reads as "You"; colleagueId, which is not added as a colleague in this test, reads as
        // "An approver".
        std::vector<QString> approvedBy;
        QString progress;
        // Also decides the expected button text: "Approve" when true, "You approved" when false.
        bool approveEnabled;
    };
    // The remainder is required minus approvals: 2 - 0 leaves 2 more, 2 - 1 leaves 1, and 2 - 2
    // turns into "Enough approvals." A single needed approval with none given has no progress
    // line. The button is disabled as soon as the user is among the approvers, even if more
    // approvals are needed.
    const std::vector<Case> cases = {
        {0, 1, {}, QString(), true},
        {0, 2, {}, QStringLiteral("0 of 2 approvals. 2 more needed before it opens."), true},
        {1, 2, {me}, QStringLiteral("1 of 2 approvals · You approved. 1 more needed before it opens."), false},
        {2,
         2,
         {me, colleagueId},
         QStringLiteral("2 of 2 approvals · You, An approver approved. Enough approvals."),
         false},
    };
    auto* host = show<QWidget>(state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress.toStdString());
        AccessRequest request;
        request.id = QStringLiteral("r-progress");
        request.itemId = item.id;
        request.requesterId = colleagueId;
        request.requesterName = QStringLiteral("Riley Chen");
        request.approvals = c.approvals;
        request.approvalsRequired = c.required;
        request.approvedBy = c.approvedBy;
        auto* card = new RequestDecisionCard(state, request, host);
        card->show();
        auto* progress = named<QLabel>(card, "requestProgress");
        // A missing label counts as an empty string, which is what the first case expects.
        EXPECT_EQ(progress ? progress->text() : QString(), c.progress);
        EXPECT_EQ(named<QPushButton>(card, "approveButton")->isEnabled(), c.approveEnabled);
        EXPECT_EQ(named<QPushButton>(card, "approveButton")->text(),
                  c.approveEnabled ? QStringLiteral("Approve") : QStringLiteral("You approved"));
        // Each card is removed before the next is built, so the host never holds two cards for the
        // same request id.
        delete card;
    }
}

// Puts one request per state into the app's list and checks the title, subtitle and pill of each
// tile.
TEST_F(RequestsScreenTest, TheUsersOwnRequestsReadTheirState) {
    AppState& state = openItems();
    addTeamVault(state);
    const VaultItem item = gatedTeamItem(state, QStringLiteral("Prod database"));
    const TimePoint now = clock.now();
    struct Case {
        AccessRequestStatus status;
        // An approval whose time has passed reads as "Expired" although its status is still
        // approved; the fourth case sets the end one minute before now. With no end set it reads
        // "Approved".
        std::optional<TimePoint> expiresAt;
        std::int64_t approvals;
        std::int64_t required;
        std::optional<QString> decidedBy;
        // An id that matches no item must still give a tile, with a replacement title.
        QString itemId;
        QString title;
        QString subtitle;
        QString pill;
    };
    const QString missing = QStringLiteral("i-gone");
    // While pending, the pill shows counts only when more than one approval is needed: 1 of 2
    // gives "Waiting · 1 of 2", but 0 of 1 gives plain "Waiting". Once decided, the subtitle names
    // who decided instead of the counts.
    const std::vector<Case> cases = {
        {AccessRequestStatus::pending, std::nullopt, 1, 2, std::nullopt, item.id, QStringLiteral("Prod database"),
         QStringLiteral("1 of 2 approvals · You approved · Asked 5 min ago"), QStringLiteral("Waiting · 1 of 2")},
        {AccessRequestStatus::pending, std::nullopt, 0, 1, std::nullopt, missing,
         QStringLiteral("Item no longer available"), QStringLiteral("Asked 5 min ago"), QStringLiteral("Waiting")},
        {AccessRequestStatus::approved, std::nullopt, 1, 1, QStringLiteral("Robin Hartley"), item.id,
         QStringLiteral("Prod database"), QStringLiteral("Approved by Robin Hartley · Asked 5 min ago"),
         QStringLiteral("Approved")},
        {AccessRequestStatus::approved, now - std::chrono::minutes(1), 1, 1, QStringLiteral("Robin Hartley"), item.id,
         QStringLiteral("Prod database"), QStringLiteral("Approved by Robin Hartley · Asked 5 min ago"),
         QStringLiteral("Expired")},
        {AccessRequestStatus::denied, std::nullopt, 0, 1, QStringLiteral("Robin Hartley"), item.id,
         QStringLiteral("Prod database"), QStringLiteral("Denied by Robin Hartley · Asked 5 min ago"),
         QStringLiteral("Denied")},
    };
    // The list is replaced by hand before the page is built, and no refresh runs in between, so
    // the tiles come from these requests alone.
    state.requests.clear();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        AccessRequest request;
        request.id = QStringLiteral("r-own-") + QString::number(i);
        request.itemId = cases[i].itemId;
        // The user as requester is what places these under the user's own requests and not among
        // those to decide.
        request.requesterId = state.keyringData->user.id;
        request.status = cases[i].status;
        request.createdAt = now - std::chrono::minutes(5);
        request.expiresAt = cases[i].expiresAt;
        request.approvals = cases[i].approvals;
        request.approvalsRequired = cases[i].required;
        request.decidedByName = cases[i].decidedBy;
        // True for the first case only. The approved cases also have a count, but they name their
        // approver through decidedByName.
        if (cases[i].approvals > 0 && cases[i].status == AccessRequestStatus::pending)
            request.approvedBy = {state.keyringData->user.id};
        state.requests.push_back(request);
    }
    auto* screen = show<RequestsScreen>(state, std::function<void()>());
    const QList<QWidget*> tiles =
        named<QWidget>(screen, "myRequests")->findChildren<QWidget*>(QStringLiteral("myRequestTile"));
    // Must stop the test on a mismatch, because the loop below indexes the tiles by case number.
    // It also relies on the page keeping the order of the list; all the requests share one
    // creation time, so age gives no reason to reorder them.
    ASSERT_EQ(tiles.size(), qsizetype(cases.size()));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].pill.toStdString());
        QWidget* tile = tiles[qsizetype(i)];
        EXPECT_EQ(named<QLabel>(tile, "myRequestTitle")->text(), cases[i].title);
        EXPECT_EQ(named<QLabel>(tile, "myRequestSubtitle")->text(), cases[i].subtitle);
        EXPECT_EQ(tile->findChild<Pill*>()->label(), cases[i].pill);
    }
}

TEST_F(RequestsScreenTest, AgesReadAsPeopleSayThem) {
    // A fixed moment well past the epoch, so every age can be subtracted. The function takes both
    // times as arguments, and no account or clock is needed.
    const TimePoint now = TimePoint(std::chrono::hours(24 * 400));
    // Ages are cut down to whole units: 90 minutes are 1 hour, 25 hours are 1 day, and anything
    // under a minute, such as 30 seconds, is "just now".
    const std::vector<std::pair<Microseconds, QString>> cases = {
        {std::chrono::seconds(30), QStringLiteral("just now")},
        {std::chrono::minutes(5), QStringLiteral("5 min ago")},
        {std::chrono::minutes(90), QStringLiteral("1 h ago")},
        {std::chrono::hours(25), QStringLiteral("1 d ago")},
    };
    for (const auto& [age, text] : cases)
        EXPECT_EQ(requestAgeText(now - age, now), text);
    // A request without a creation time gets no age text at all.
    EXPECT_EQ(requestAgeText(std::nullopt, now), QString());
}

TEST_F(RequestsScreenTest, TheVaultBarOpensTheRequestsAndTheTrash) {
    AppState& state = openItems();
    auto* screen = show<VaultScreen>(state, state);
    click(screen->requestsButton());
    ASSERT_TRUE(settle([&] { return named<RequestsScreen>(screen, "requestsScreen") != nullptr; }));
    // The back button is looked up inside the requests page, so a button of the same name
    // elsewhere on the screen cannot be picked.
    click(named<QToolButton>(named<QWidget>(screen, "requestsScreen"), "backButton"));
    ASSERT_TRUE(settle([&] { return named<RequestsScreen>(screen, "requestsScreen") == nullptr; }));

    auto* more = named<QToolButton>(screen, "moreButton");
    ASSERT_NE(more, nullptr);
    // Found as a child of the menu, so the action must be owned by the menu and not merely added
    // to it.
    QAction* trash = more->menu()->findChild<QAction*>(QStringLiteral("trashAction"));
    ASSERT_NE(trash, nullptr);
    EXPECT_EQ(trash->text(), QStringLiteral("Trash"));
    QStringList entries;
    for (QAction* action : more->menu()->actions())
        entries << action->text();
    // Compares the whole menu in order, so a new, moved or renamed entry has to be entered here
    // too. A separator is an action as well and would show up as an extra, normally empty, text.
    EXPECT_EQ(entries, QStringList({QStringLiteral("Import…"), QStringLiteral("Trash"),
                                    QStringLiteral("Export or back up the vault"), QStringLiteral("Vault health")}));
    // Triggers the action directly, so the menu never has to be opened on screen.
    trash->trigger();
    EXPECT_TRUE(settle([&] { return named<QWidget>(screen, "trashScreen") != nullptr; }));
}

} // namespace
} // namespace zelvon::test
