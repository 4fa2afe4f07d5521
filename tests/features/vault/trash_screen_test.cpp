// The trash page and the "moved to Trash" message on the demo server: a deleted item listed with the days until the
// server removes it and restored from there, a selection restored where one entry fails, a load the server refuses,
// the undo after a delete on the item's page, and the day formats.
#include <QCheckBox>
#include <QDateTime>

#include "core/api/api_exception.h"
#include "core/app_state/trash.h"
#include "features/vault/item_detail.h"
#include "features/vault/trash_screen.h"
#include "vault_pages_fixture.h"

namespace zelvon::test {
namespace {

// The demo server, refusing to list the trash while asked to.
class TrashRefusingApi final : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;
    // Starts true so that the page's first load fails; the test sets it to false through its
    // shared pointer before the second attempt.
    bool refuse = true;

    // The throw happens inside a coroutine, so the exception is kept in the task and reaches the
    // caller at its co_await, as a failed request would. The qualified call below is needed to get
    // the ordinary listing; without it the override would call itself.
    QCoro::Task<std::vector<DeletedItem>> deletedItems() override {
        if (refuse)
            throw ApiException(QStringLiteral("The server is busy. Try again in a minute."));
        auto listing = MockZelvonApi::deletedItems();
        std::vector<DeletedItem> out = co_await listing;
        co_return out;
    }
};

class TrashScreenTest : public VaultPagesTest {
protected:
    // Returns the copy saved before the deletion, because afterwards the id and name can no longer
    // be looked up among the state's items.
    VaultItem saveAndDelete(AppState& state, const QString& name) {
        const VaultItem saved =
            runTask(saving(state).saveItem(login(name, QStringLiteral("pw")), state.keyringData->personalVaultId));
        runTask(saving(state).deleteItem(saved.id));
        return saved;
    }

    // Rows are told apart by their itemId property, which stays exact where two items share a
    // name. Hidden rows are ignored, so a row left over from an earlier listing is not taken for a
    // current one. Null means that the item is not listed.
    static QWidget* tileOf(TrashScreen* screen, const QString& itemId) {
        for (QWidget* tile : screen->findChildren<QWidget*>(QStringLiteral("trashTile")))
            if (tile->isVisible() && tile->property("itemId").toString() == itemId)
                return tile;
        return nullptr;
    }

    bool listed(AppState& state, const QString& itemId) { return queries(state).itemById(itemId) != nullptr; }
};

TEST_F(TrashScreenTest, ADeletedItemShowsItsDaysLeftAndIsRestored) {
    AppState& state = openItems();
    const VaultItem gone = saveAndDelete(state, QStringLiteral("Router admin"));
    ASSERT_FALSE(listed(state, gone.id));
    clock.advance(std::chrono::hours(1));

    auto* screen = show<TrashScreen>(state, std::function<void()>());
    ASSERT_TRUE(settle([&] { return tileOf(screen, gone.id) != nullptr; }));
    QWidget* tile = tileOf(screen, gone.id);
    EXPECT_EQ(named<QLabel>(tile, "trashTitle")->text(), QStringLiteral("Router admin"));
    EXPECT_TRUE(named<QLabel>(tile, "trashSubtitle")->text().startsWith(QStringLiteral("Login · Personal · deleted ")));
    auto* retention = named<QLabel>(tile, "trashRetention");
    // Both counts in this test fit a term of thirty days shown in whole days, rounded down: one
    // hour after the deletion 29 days and 23 hours are left, hence 29. After another 27 days and
    // 12 hours, 2 days and 11 hours are left, hence 2.
    EXPECT_EQ(retention->text(), QStringLiteral("Permanently removed in 29 days"));
    EXPECT_EQ(retention->property("textStyle").toString(), QStringLiteral("muted"));
    EXPECT_EQ(named<QLabel>(screen, "trashCount")->text(), QStringLiteral("1 deleted item"));

    // Close to the end the line turns to the error colour; a reload shows the new count of days.
    clock.advance(std::chrono::days(27) + std::chrono::hours(12));
    click(named<QToolButton>(screen, "refreshTrashButton"));
    // The row is looked up on each try, because a reload may replace the widgets and leave an
    // earlier pointer dangling; the null test covers a moment without the row.
    ASSERT_TRUE(settle([&] {
        QWidget* now = tileOf(screen, gone.id);
        return now && named<QLabel>(now, "trashRetention")->text() == QStringLiteral("Permanently removed in 2 days");
    }));
    retention = named<QLabel>(tileOf(screen, gone.id), "trashRetention");
    EXPECT_TRUE(retention->styleSheet().contains(currentTheme().color(ColorRole::error).name()));

    // Ticking the entry offers the header's restore; the row's own button restores it.
    tile = tileOf(screen, gone.id);
    named<QCheckBox>(tile, "trashSelect")->click();
    settleTurns(2);
    EXPECT_EQ(named<QLabel>(screen, "trashCount")->text(), QStringLiteral("1 selected"));
    EXPECT_EQ(named<QPushButton>(screen, "restoreSelectedButton")->text(), QStringLiteral("Restore 1"));
    click(named<QPushButton>(tile, "trashRestore"));
    ASSERT_TRUE(settle([&] { return message() == QStringLiteral("Restored"); }));
    ASSERT_TRUE(settle([&] { return listed(state, gone.id); })) << "the item is back in the vault";
    EXPECT_TRUE(settle([&] { return named<QWidget>(screen, "trashEmpty") != nullptr; }));
    // The entry was ticked when its own button restored it. It must leave the selection too, or
    // the header would go on offering to restore something that is no longer in the trash.
    EXPECT_TRUE(screen->selection().empty());
    EXPECT_EQ(named<QPushButton>(screen, "restoreSelectedButton"), nullptr);
}

TEST_F(TrashScreenTest, ASelectionWhereOneEntryFailsKeepsItSelectedAndNamesIt) {
    AppState& state = openItems();
    const VaultItem first = saveAndDelete(state, QStringLiteral("Build server"));
    const VaultItem second = saveAndDelete(state, QStringLiteral("Old mail"));
    auto* screen = show<TrashScreen>(state, std::function<void()>());
    ASSERT_TRUE(settle([&] { return tileOf(screen, first.id) && tileOf(screen, second.id); }));
    EXPECT_EQ(named<QLabel>(screen, "trashCount")->text(), QStringLiteral("2 deleted items"));
    for (const VaultItem& item : {first, second}) {
        named<QCheckBox>(tileOf(screen, item.id), "trashSelect")->click();
        settleTurns(1);
    }
    settleTurns(2);
    EXPECT_EQ(named<QPushButton>(screen, "restoreSelectedButton")->text(), QStringLiteral("Restore 2"));

    // The server forgets one of them before the restore reaches it.
    server().trash.take(second.id);
    click(named<QPushButton>(screen, "restoreSelectedButton"));
    QDialog* failures = dialog("trashRestoreFailures");
    ASSERT_NE(failures, nullptr);
    EXPECT_EQ(named<QLabel>(failures, "trashRestoreFailuresTitle")->text(),
              QStringLiteral("Restored 1, 1 not restored"));
    const QString line = named<QLabel>(failures, "trashRestoreFailure")->text();
    EXPECT_TRUE(line.startsWith(QStringLiteral("Old mail: "))) << line.toStdString();
    EXPECT_TRUE(listed(state, first.id));
    EXPECT_EQ(screen->selection(), std::set<QString>{second.id}) << "only the failed entry stays selected";
    click(named<QPushButton>(failures, "okButton"));
    EXPECT_TRUE(settle([&] { return !failures || !failures->isVisible(); }));
}

TEST_F(TrashScreenTest, ARefusedLoadOffersToTryAgain) {
    AppState& state = openItems();
    auto refusing = std::make_shared<TrashRefusingApi>(clock, Microseconds::zero());
    // Swapped in once openItems has run with the ordinary server and before the trash page is
    // shown, so the refusal meets the page's very first load.
    state.api = refusing;
    auto* screen = show<TrashScreen>(state, std::function<void()>());
    ASSERT_TRUE(settle([&] { return named<QWidget>(screen, "trashFailed") != nullptr; }));
    EXPECT_TRUE(shows(screen, QStringLiteral("Trash could not be loaded")));
    EXPECT_TRUE(shows(screen, QStringLiteral("The server is busy. Try again in a minute.")));
    refusing->refuse = false;
    click(withText<QPushButton>(screen, QStringLiteral("Try again")).front());
    // Nothing has been deleted on this second server, so a load that succeeds ends in the empty
    // state and not in rows.
    EXPECT_TRUE(settle([&] { return named<QWidget>(screen, "trashEmpty") != nullptr; }));
}

TEST_F(TrashScreenTest, DeletingFromTheItemPageOffersUndo) {
    AppState& state = openItems();
    const VaultItem saved = runTask(saving(state).saveItem(login(QStringLiteral("Router admin"), QStringLiteral("pw")),
                                                           state.keyringData->personalVaultId));
    bool closed = false;
    auto* detail = show<ItemDetail>(state, saved.id, std::function<void()>([&] { closed = true; }));
    click(named<QPushButton>(detail, "deleteItemButton"));
    confirmWith();
    ASSERT_TRUE(settle([&] { return message() == QStringLiteral("\"Router admin\" moved to Trash"); }));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(listed(state, saved.id));
    // The message bar is found under the shared scope, not under the page, so its undo can still
    // be used after the page has asked to be closed. The same bar is used again for the second
    // message below.
    SnackBar* bar = scope->findChild<SnackBar*>(QStringLiteral("snackBar"));
    click(bar->actionButton());
    ASSERT_TRUE(settle([&] { return message() == QStringLiteral("\"Router admin\" restored"); }));
    EXPECT_TRUE(settle([&] { return listed(state, saved.id); }));

    // A second undo of the same deletion finds nothing to restore and says so.
    runTask(saving(state).deleteItem(saved.id));
    // The deletion above went through the access and not through the page, so the offer to undo is
    // put up by hand. The entry is then taken from the server before the click, which gives the
    // undo a real failure to report.
    showDeletedWithUndo(scope.get(), state, saved.id, QStringLiteral("Router admin"));
    server().trash.take(saved.id);
    click(bar->actionButton());
    ASSERT_TRUE(settle([&] { return message().startsWith(QStringLiteral("Could not restore \"Router admin\": ")); }));
    EXPECT_TRUE(bar->isError());
}

TEST_F(TrashScreenTest, DaysAndTimesReadTheWayTheyAreWritten) {
    const auto local = [](int year, int month, int day, int hour, int minute) {
        // Built from local time, so the expected texts hold in whatever time zone the test runs,
        // as long as the formatters also read local time.
        return TimePoint(
            std::chrono::milliseconds(QDateTime(QDate(year, month, day), QTime(hour, minute)).toMSecsSinceEpoch()));
    };
    EXPECT_EQ(formatDay(local(2026, 3, 9, 7, 5)), QStringLiteral("9 Mar 2026"));
    EXPECT_EQ(formatDayTime(local(2026, 3, 9, 7, 5)), QStringLiteral("9 Mar 2026, 07:05"));
    EXPECT_EQ(formatDayTime(local(2025, 12, 31, 23, 59)), QStringLiteral("31 Dec 2025, 23:59"));
    // Zero has its own wording and one takes the singular, so 0, 1 and a larger number cover the
    // three forms.
    EXPECT_EQ(trashRetentionText(0), QStringLiteral("Permanently removed today"));
    EXPECT_EQ(trashRetentionText(1), QStringLiteral("Permanently removed in 1 day"));
    EXPECT_EQ(trashRetentionText(12), QStringLiteral("Permanently removed in 12 days"));
}

} // namespace
} // namespace zelvon::test
