// The secret history card of the item page on the demo server: nothing is read until asked, an earlier password is
// shown and made current again, the history is cleared after a confirmation that counts what goes, and the kinds
// that keep no history show no card; Tab reaches the item's fields before it.
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "core/app_state/secret_history_access.h"
#include "features/vault/item_detail.h"
#include "features/vault/secret_history_section.h"
#include "features/vault/trash_screen.h"
#include "support/accessibility_tree.h"
#include "vault_pages_fixture.h"

namespace zelvon::test {
namespace {

// Tests here save a login through the state, open its page and find the card's parts by object
// name. A click only starts the work, so they wait with settle for a title, button or message
// before reading values. What the card can show depends on the item being released: a restore or a
// clear closes it again, and the count returns only after another press of the show button or
// another reveal.
class SecretHistorySectionTest : public VaultPagesTest {
protected:
    // A login whose password changed once, from pw-1 to pw-2.
    VaultItem changedLogin(AppState& state) {
        VaultItem item = runTask(saving(state).saveItem(login(QStringLiteral("Forge"), QStringLiteral("pw-1")),
                                                        state.keyringData->personalVaultId));
        clock.advance(std::chrono::minutes(10));
        item.password = SecretText(QStringLiteral("pw-2"));
        // The item still has the id from the first save and no vault is named, so this save
        // changes the stored login instead of adding one. The value it replaces, pw-1, becomes the
        // single history entry.
        return runTask(saving(state).saveItem(item, std::nullopt));
    }

    // Hidden tiles are passed over, and a tile counts as visible only when its parents are shown
    // too, so the page has to be on screen. Null means that no entry is showing, which the tests
    // expect before the history is opened and after it is cleared.
    static SecretTile* entryTile(QWidget* section) {
        for (SecretTile* tile : section->findChildren<SecretTile*>(QStringLiteral("historyEntry")))
            if (tile->isVisible())
                return tile;
        return nullptr;
    }
};

TEST_F(SecretHistorySectionTest, TabReachesTheFieldsBeforeTheHistory) {
    AppState& state = openItems();
    const VaultItem item = changedLogin(state);
    auto* detail = show<ItemDetail>(state, item.id, std::function<void()>());
    ASSERT_NE(named<QPushButton>(detail, "showHistoryButton"), nullptr);
    // The rows of the fields are made on every refresh, after the history section below them.
    QWidget* first = firstTabStop(detail);
    ASSERT_NE(first, nullptr);
    const QStringList walk = tabWalk(first, detail);
    EXPECT_TRUE(reachedInOrder(
        walk, {QStringLiteral("Show Password"), QStringLiteral("Copy Password"), QStringLiteral("Show history")}))
        << walk.join(u',').toStdString();
}

// The section's symbol is drawn in the text colour of the theme in force, again after a switch: drawn once in the
// light theme's dark text, it was all but lost on the dark page.
TEST_F(SecretHistorySectionTest, TheSymbolFollowsTheThemeWhenItChanges) {
    AppState& state = openItems();
    const VaultItem item = changedLogin(state);
    auto* detail = show<ItemDetail>(state, item.id, std::function<void()>());
    auto* symbol = named<QLabel>(detail, "historySymbol");
    ASSERT_NE(symbol, nullptr);
    // The colour of the drawing's most opaque pixel.
    const auto drawnIn = [&] {
        const QImage image = symbol->pixmap().toImage();
        // While this is invalid the first pixel is taken whatever its alpha; later ones replace it
        // only when more opaque. With alphas 0, 90, 255, 255 the third pixel wins, so faint edge
        // pixels do not decide the colour.
        QColor found;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (!found.isValid() || image.pixelColor(x, y).alpha() > found.alpha())
                    found = image.pixelColor(x, y);
        // Comparing two colours includes their alpha, so a text-coloured pixel at alpha 240 would
        // differ from the same palette colour at 255 without this.
        found.setAlpha(255);
        return found;
    };
    for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
        applyTheme(*qApp, buildTheme(brightness));
        test::processEvents();
        EXPECT_EQ(drawnIn(), buildTheme(brightness).palette().color(QPalette::Text))
            << (brightness == Brightness::dark ? "dark" : "light");
    }
}

TEST_F(SecretHistorySectionTest, AnEarlierPasswordIsShownAndRestored) {
    AppState& state = openItems();
    const VaultItem item = changedLogin(state);
    // Saving alone must not release the item. If it did, the card could open already filled and
    // the checks of its closed state below would prove nothing.
    ASSERT_FALSE(saving(state).released(item.id).has_value()) << "nothing revealed yet";

    auto* detail = show<ItemDetail>(state, item.id, std::function<void()>());
    auto* section = named<PasswordHistorySection>(detail, "passwordHistorySection");
    ASSERT_NE(section, nullptr);
    auto* title = named<QLabel>(section, "historyTitle");
    EXPECT_EQ(title->text(), QStringLiteral("Password history"));
    EXPECT_EQ(named<QLabel>(section, "historySubtitle")->text(),
              QStringLiteral("Showing it opens the item, like showing the password."));
    EXPECT_EQ(entryTile(section), nullptr);

    click(named<QPushButton>(section, "showHistoryButton"));
    // The title gets its count only when the history has been read, so it doubles as the signal
    // that the click's work is done. It is 1 because the password was replaced once.
    ASSERT_TRUE(settle([&] { return title->text() == QStringLiteral("Password history (1)"); }));
    EXPECT_TRUE(section->expanded());
    EXPECT_EQ(named<QLabel>(section, "historySubtitle")->text(),
              QStringLiteral("Earlier values of this item's secrets."));
    EXPECT_EQ(named<QToolButton>(section, "historyToggle")->toolTip(), QStringLiteral("Hide history"));
    // A copy, so the texts expected below keep their date even when the restore ends the lease.
    // released() has a value here only because of the wait above; before the click it was empty.
    const SecretHistoryEntry kept = saving(state).released(item.id)->history->front();
    SecretTile* tile = entryTile(section);
    ASSERT_NE(tile, nullptr);
    EXPECT_EQ(tile->labelWidget()->text(), QStringLiteral("Password · until ") + formatDayTime(kept.changedAt));
    EXPECT_EQ(reveal(tile), QStringLiteral("pw-1"));

    auto* restore = named<QPushButton>(section, "restoreHistoryButton");
    EXPECT_EQ(restore->text(), QStringLiteral("Restore this password"));
    EXPECT_EQ(restore->accessibleName(),
              QStringLiteral("Restore the password kept until ") + formatDayTime(kept.changedAt));
    click(restore);
    // Without an argument confirmWith accepts the dialog, and it hands back the title and the text
    // joined by a line break, so one call both checks the question and answers it.
    EXPECT_EQ(confirmWith(), QStringLiteral("Restore this password?\nThe one saved on ") +
                                 formatDayTime(kept.changedAt) +
                                 QStringLiteral(" becomes the current password again. The current one is kept in "
                                                "history. Change it at the website or service too."));
    ASSERT_TRUE(settle([&] { return message() == QStringLiteral("Password restored"); }));
    // Saving ends the lease: the card asks again before it shows the new history.
    ASSERT_TRUE(settle([&] { return named<QPushButton>(section, "showHistoryButton") != nullptr; }));
    // Asked of the access itself and not of the card. Before the restore the current value was
    // pw-2 and the history held pw-1; afterwards they have changed places, so the history still
    // has one entry, not two.
    const VaultItem now = runTask(saving(state).reveal(item.id));
    EXPECT_EQ(now.password, QStringLiteral("pw-1"));
    ASSERT_TRUE(now.history && now.history->size() == 1);
    EXPECT_EQ(now.history->front().value, QStringLiteral("pw-2")) << "the replaced password is kept";
    // No click comes before this: the reveal above has released the item again, and the card takes
    // up the new history from that.
    ASSERT_TRUE(settle([&] { return title->text() == QStringLiteral("Password history (1)"); }));
}

TEST_F(SecretHistorySectionTest, ClearingAsksAboutWhatGoesAndLeavesAnEmptyHistory) {
    AppState& state = openItems();
    const VaultItem item = changedLogin(state);
    auto* detail = show<ItemDetail>(state, item.id, std::function<void()>());
    auto* section = named<PasswordHistorySection>(detail, "passwordHistorySection");
    click(named<QPushButton>(section, "showHistoryButton"));
    auto* title = named<QLabel>(section, "historyTitle");
    ASSERT_TRUE(settle([&] { return title->text() == QStringLiteral("Password history (1)"); }));

    // Declined: nothing changes.
    click(named<QPushButton>(section, "clearHistoryButton"));
    const QString asked = confirmWith("cancelButton");
    EXPECT_EQ(asked, QStringLiteral("Clear password history?\nThe 1 earlier value kept in this item are removed for "
                                    "everyone who can open it. The current secret is not changed. This cannot be "
                                    "undone."));
    // There is no change to wait for here, so a few turns of the event loop are run to let an
    // unwanted clearing show itself.
    settleTurns();
    EXPECT_EQ(title->text(), QStringLiteral("Password history (1)"));

    click(named<QPushButton>(section, "clearHistoryButton"));
    confirmWith();
    ASSERT_TRUE(settle([&] { return message() == QStringLiteral("History cleared"); }));
    // Clearing closes the card just as a restore does, so it has to be opened again; the 0 that
    // follows then comes from a new read, not from emptying the rows on screen.
    ASSERT_TRUE(settle([&] { return named<QPushButton>(section, "showHistoryButton") != nullptr; }));
    click(named<QPushButton>(section, "showHistoryButton"));
    ASSERT_TRUE(settle([&] { return title->text() == QStringLiteral("Password history (0)"); }));
    EXPECT_EQ(named<QLabel>(section, "historySubtitle")->text(), QStringLiteral("No earlier passwords kept."));
    EXPECT_EQ(named<QToolButton>(section, "historyToggle"), nullptr);
    EXPECT_EQ(named<QPushButton>(section, "clearHistoryButton"), nullptr);
    EXPECT_EQ(entryTile(section), nullptr);
    EXPECT_TRUE(named<QLabel>(section, "historyFooter")->text().startsWith(QStringLiteral("Last changed ")));
}

TEST_F(SecretHistorySectionTest, KindsWithoutHistoryShowNoCard) {
    AppState& state = openItems();
    const VaultItem saved = runTask(saving(state).saveItem(login(QStringLiteral("Forge"), QStringLiteral("pw")),
                                                           state.keyringData->personalVaultId));
    runTask(authenticators(state).addAuthenticator(saved, QStringLiteral("JBSWY3DPEHPK3PXP"), false));
    // The code is an item of its own with its own id, and the page below is opened for that id.
    // The login is looked up again because the copy in saved dates from before the code was added.
    const VaultItem* code = authenticators(state).totpFor(*queries(state).itemById(saved.id));
    ASSERT_NE(code, nullptr);
    auto* detail = show<ItemDetail>(state, code->id, std::function<void()>());
    EXPECT_EQ(named<PasswordHistorySection>(detail, "passwordHistorySection"), nullptr);
}

} // namespace
} // namespace zelvon::test
