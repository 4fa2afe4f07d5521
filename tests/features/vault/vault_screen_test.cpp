// The vault screens driven as a user drives them, from the program's root view on the demo server.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/item_queries.h"
#include "core/app_state/unlock_lock.h"
#include "core/ssh/ssh_keys.h"
#include "features/vault/item_detail.h"
#include "features/vault/item_editor.h"
#include "features/vault/vault_screen.h"
#include "support/accessibility_tree.h"
#include "vault_test_support.h"
#include "widgets/app_scope.h"
#include "widgets/field_tiles.h"
#include "widgets/guard.h"
#include "widgets/page_parts.h"
#include "widgets/share_sheet.h"

namespace zelvon::test {
namespace {

// The helpers look their widgets up afresh on every call instead of caching them, because locking,
// resizing and deleting replace pages while a test runs. A pointer one of them returns is good
// only until the next step that can rebuild the page.
class VaultScreenTest : public VaultViewTest {
protected:
    // Null while the root view holds no vault screen. The other helpers use the result unchecked,
    // so a test first waits for a condition that starts with screen().
    VaultScreen* screen() { return root->findChild<VaultScreen*>(QStringLiteral("vaultScreen")); }

    // Reads the display text from the model in row order, so comparing the result checks the sort
    // order as well as the content. It covers rows scrolled out of sight too.
    QStringList listedNames() {
        QStringList names;
        VaultItemModel* model = screen()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            names << model->index(row).data().toString();
        return names;
    }

    // Takes the first row whose text equals the name, so a test that uses it should give its items
    // different names. A missing row is recorded as a failure but does not stop the calling test.
    void clickRow(const QString& name) {
        QListView* list = screen()->listView();
        VaultItemModel* model = screen()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row).data().toString() == name) {
                // The click position comes from the row's rectangle in viewport coordinates. A row
                // outside the viewport would put the click outside it as well, so the row is
                // scrolled into view first.
                list->scrollTo(model->index(row));
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(model->index(row)).center());
                return;
            }
        ADD_FAILURE() << "no row " << name.toStdString();
    }

    // The shown secret tile with the label, once the detail has drawn it.
    SecretTile* tile(QWidget* parent, const QString& label) {
        // Stays null if the wait ends without a visible match. The failure below is not fatal, so
        // a caller that goes on to use the tile has to check the pointer itself.
        SecretTile* shown = nullptr;
        settleUntil([&] {
            for (SecretTile* found : parent->findChildren<SecretTile*>())
                if (found->labelWidget()->text() == label && found->isVisible())
                    shown = found;
            return shown != nullptr;
        });
        EXPECT_NE(shown, nullptr) << "no tile " << label.toStdString();
        return shown;
    }

    // The titles of the empty-state blocks on show.
    QStringList shownEmptyTitles() {
        // Several blocks can be on show at once: with an empty vault beside an empty details pane
        // this holds both "Your vault is empty" and "Select an item". Tests therefore ask whether
        // a title is contained, not whether the list equals it.
        QStringList titles;
        for (QLabel* label : screen()->findChildren<QLabel*>(QStringLiteral("emptyTitle")))
            if (label->isVisible())
                titles << label->text();
        return titles;
    }

    // The shown editor, once it is open.
    ItemEditorDialog* editor() {
        // The search starts at the window, and a dialog that still exists but is hidden does not
        // count. Null therefore means that the user sees no editor, which is how the tests wait
        // for a save to close it.
        for (auto* dialog : window->findChildren<ItemEditorDialog*>())
            if (dialog->isVisible())
                return dialog;
        return nullptr;
    }
};

// Follows one password through its whole life: unlocked, found, revealed, copied, replaced,
// revealed again and hidden by a second lock. The steps build on each other, so the waits are
// asserted and a failed one ends the test.
TEST_F(VaultScreenTest, SearchOpenRevealCopyEditAndSaveFromTheRootView) {
    bootRoot(QSize(1280, 800), /*sampleData=*/true);
    enterDemo();
    // The first entry fills the demo's sample vault; lock only once it is there.
    ASSERT_TRUE(settleUntil([&] { return !state->seedingDemo() && state->hasSynced && !state->syncing; }));
    state->part<UnlockLock>().lockNow();
    ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("lockScreen"); }));
    // The lock page is read from the root only after the wait above, since before it the current
    // page was still another one.
    child<SecretField>(root->currentPage(), "secretField")->setText(kVaultTestPin);
    QTest::mouseClick(child<QPushButton>(root->currentPage(), "unlockButton"), Qt::LeftButton);
    // The home page alone is not enough: the search below needs the items, so the wait also covers
    // the sync that follows the unlock.
    ASSERT_TRUE(
        settleUntil([&] { return page() == QLatin1String("homeShell") && state->hasSynced && !state->syncing; }));
    ASSERT_TRUE(settleUntil([&] { return screen() && screen()->model()->rowCount() >= 10; }));

    // Typed in capitals on purpose: "PHOTO" has to find "Photo sharing", so the search must ignore
    // case, and the exact comparison below shows that no other row is left.
    QTest::keyClicks(child<QLineEdit>(screen(), "vaultSearch"), QStringLiteral("PHOTO"));
    ASSERT_TRUE(settleUntil([&] { return listedNames() == QStringList{QStringLiteral("Photo sharing")}; }));
    clickRow(QStringLiteral("Photo sharing"));
    ASSERT_TRUE(settleUntil([&] { return screen()->findChild<ItemDetail*>() != nullptr; }));
    auto* detail = screen()->findChild<ItemDetail*>();
    EXPECT_EQ(child<QLabel>(detail, "itemName")->text(), QStringLiteral("Photo sharing"));

    // Guarded: locking tears the detail page down with its tiles.
    QPointer<SecretTile> password = tile(detail, QStringLiteral("Password"));
    // A QPointer turns null when its widget is deleted, so this covers both a tile that was not
    // found and one that has already gone.
    ASSERT_TRUE(password);
    EXPECT_FALSE(password->isRevealed());
    QTest::mouseClick(password->toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return password->isRevealed(); }));
    EXPECT_EQ(password->valueLabel()->text(), QStringLiteral("smpl-Birch-Hollowed-27"));
    QTest::mouseClick(password->copyButton(), Qt::LeftButton);
    // The copy is checked in the fixture's clipboard, which must receive the full value and not
    // the dots of a hidden tile.
    ASSERT_TRUE(settleUntil([&] { return clipboard.text == QStringLiteral("smpl-Birch-Hollowed-27"); }));

    QTest::mouseClick(child<QPushButton>(detail, "editItemButton"), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return editor() != nullptr; }));
    EXPECT_EQ(editor()->windowTitle(), QStringLiteral("Edit login"));
    // The text is read before it is replaced, which shows that the field was filled from the
    // stored item. An editor that opened empty would otherwise pass unnoticed once the new value
    // is set.
    auto* field = child<SecretField>(editor(), "passwordField");
    EXPECT_EQ(field->text(), QStringLiteral("smpl-Birch-Hollowed-27")) << "the editor opens with the revealed secret";
    field->setText(QStringLiteral("Photo-Album-Quiet-61"));
    QTest::mouseClick(child<QPushButton>(editor(), "saveItemButton"), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return editor() == nullptr; }));
    EXPECT_FALSE(password->isRevealed()) << "saving ended the lease, so the old value is hidden";

    // The saved version opens with the new value.
    clickRow(QStringLiteral("Photo sharing"));
    // Detail and tile are both looked up again, because the pointers taken before the save may
    // belong to a page that has since been replaced.
    detail = screen()->findChild<ItemDetail*>();
    password = tile(detail, QStringLiteral("Password"));
    ASSERT_TRUE(password);
    QTest::mouseClick(password->toggleButton(), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return password->isRevealed(); }));
    EXPECT_EQ(password->valueLabel()->text(), QStringLiteral("Photo-Album-Quiet-61"));

    // Locking hides every shown secret.
    state->part<UnlockLock>().lockNow();
    ASSERT_TRUE(settleUntil([&] { return page() == QLatin1String("lockScreen"); }));
    // Either outcome will do: the tile was deleted with its page, which makes the guarded pointer
    // null, or it still exists and is hidden. Checking the pointer first keeps a deleted tile from
    // being read.
    EXPECT_TRUE(!password || !password->isRevealed());
}

// Runs the filters on three items of different kinds, then crosses the width at which the screen
// changes its layout. The items are saved as Mail, Stripe, Wifi and listed the other way round,
// the newest first.
TEST_F(VaultScreenTest, KindFiltersSearchLayoutsAndTheNarrowPage) {
    bootRoot(QSize(1000, 800));
    enterDemo();
    saveNew(VaultItemType::login, QStringLiteral("Mail"), QStringLiteral("ann"), QStringLiteral("p"));
    saveNew(VaultItemType::apiKey, QStringLiteral("Stripe"), QStringLiteral("sk"), QStringLiteral("secret"));
    saveNew(VaultItemType::note, QStringLiteral("Wifi"));
    ASSERT_TRUE(settleUntil([&] { return screen() && screen()->model()->rowCount() == 3; }));

    // Each case sets both the chip and the search text, so none depends on what the one before it
    // left behind. Three blanks count as no search and keep all three rows; "ANN" finds Mail
    // through its user name "ann", since no item has that text in its name.
    const struct {
        VaultKindFilter filter;
        QString query;
        QStringList names;
    } cases[] = {
        {VaultKindFilter::all,
         QStringLiteral("   "),
         {QStringLiteral("Wifi"), QStringLiteral("Stripe"), QStringLiteral("Mail")}},
        {VaultKindFilter::logins, {}, {QStringLiteral("Mail")}},
        {VaultKindFilter::secrets, {}, {QStringLiteral("Stripe")}},
        {VaultKindFilter::notes, {}, {QStringLiteral("Wifi")}},
        {VaultKindFilter::sshKeys, {}, {}},
        {VaultKindFilter::shared, {}, {}},
        {VaultKindFilter::all, QStringLiteral("ANN"), {QStringLiteral("Mail")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vaultKindFilterLabel(c.filter).toStdString() + " / " + c.query.toStdString());
        // The chip's object name is built from its label, as in "kindChip_All". The temporary byte
        // array behind constData() lives until the end of the whole click statement, so the
        // pointer must not be moved into a variable of its own.
        QTest::mouseClick(
            child<QPushButton>(screen(),
                               (QStringLiteral("kindChip_") + vaultKindFilterLabel(c.filter)).toLatin1().constData()),
            Qt::LeftButton);
        child<QLineEdit>(screen(), "vaultSearch")->setText(c.query);
        // The lists must be equal in order too. On a failure the names actually listed are
        // printed, next to the filter and query from the trace above.
        ASSERT_TRUE(settleUntil([&] { return listedNames() == c.names; }))
            << listedNames().join(QLatin1Char(',')).toStdString();
        // The vault still holds three items here, so the empty list has to speak of the filter and
        // not of an empty vault.
        if (c.names.isEmpty()) {
            EXPECT_TRUE(shownEmptyTitles().contains(QStringLiteral("Nothing matches")));
        }
    }
    // The last case leaves only Mail listed. Without this reset the click on Stripe below would
    // find no row.
    QTest::mouseClick(child<QPushButton>(screen(), "kindChip_All"), Qt::LeftButton);
    child<QLineEdit>(screen(), "vaultSearch")->clear();

    // 1000 pixels: the list and the details side by side; the selection shows in the pane.
    EXPECT_TRUE(screen()->isWide());
    ASSERT_TRUE(settleUntil([&] { return listedNames().size() == 3; }));
    clickRow(QStringLiteral("Stripe"));
    ASSERT_TRUE(settleUntil([&] { return screen()->findChild<ItemDetail*>() != nullptr; }));
    // The selected id is an optional that is read without a check, which is fine only after the
    // details pane has appeared.
    EXPECT_EQ(screen()->findChild<ItemDetail*>()->itemId(), *screen()->selectedItemId());
    EXPECT_NE(tile(screen()->findChild<ItemDetail*>(), QStringLiteral("Secret")), nullptr);

    // 999 pixels: one list; a tap opens the item's page, and deleting there closes it.
    window->resize(999, 800);
    root->resize(999, 800);
    // Wide at 1000 and narrow at 999 pins the limit to the pixel. The details of Stripe must go as
    // well, so that the narrow page starts from the bare list.
    ASSERT_TRUE(settleUntil([&] { return !screen()->isWide() && !screen()->findChild<ItemDetail*>(); }));
    clickRow(QStringLiteral("Mail"));
    // The page is looked up straight after the click with no wait, so the click itself has to
    // create it; only its becoming visible may take longer.
    auto* pageView = screen()->findChild<ItemDetailPage*>();
    ASSERT_NE(pageView, nullptr);
    ASSERT_TRUE(settleUntil([&] { return pageView->isVisible(); }));
    EXPECT_EQ(child<QLabel>(pageView, "pageTitle")->text(), QStringLiteral("Login"));
    QTest::mouseClick(child<QPushButton>(pageView, "deleteItemButton"), Qt::LeftButton);
    QDialog* ask = nullptr;
    ASSERT_TRUE(settleUntil([&] {
        ask = window->findChild<QDialog*>(QStringLiteral("confirmDialog"));
        return ask && ask->isVisible();
    }));
    EXPECT_EQ(ask->windowTitle(), QStringLiteral("Delete \"Mail\"?"));
    EXPECT_EQ(child<QLabel>(ask, "dialogMessage")->text(),
              QStringLiteral("It stays in Trash, where you can restore it, until the server removes it for good."));
    QTest::mouseClick(child<QPushButton>(ask, "confirmButton"), Qt::LeftButton);
    // Both halves matter: the row has left the list and the page of the deleted item has closed,
    // so the user is back on the two remaining items.
    ASSERT_TRUE(settleUntil([&] { return listedNames().size() == 2 && !screen()->findChild<ItemDetailPage*>(); }));
}

// The keyboard on the item shown beside the list when it is deleted goes on to the row that took its place, which
// opens; it is not left on nothing, or on a control that says nothing.
TEST_F(VaultScreenTest, DeletingTheShownItemTakesTheKeyboardToTheRowInItsPlace) {
    bootRoot(QSize(1280, 800));
    enterDemo();
    saveNew(VaultItemType::login, QStringLiteral("Mail"), QStringLiteral("ann"), QStringLiteral("p"));
    saveNew(VaultItemType::apiKey, QStringLiteral("Stripe"), QStringLiteral("sk"), QStringLiteral("secret"));
    saveNew(VaultItemType::note, QStringLiteral("Wifi"));
    ASSERT_TRUE(settleUntil([&] { return screen() && listedNames().size() == 3; }));
    // The order decides the expected result. Stripe is row 1 between Wifi and Mail; once it is
    // gone Mail moves up from row 2 to row 1, so Mail is the row in its place. Another starting
    // order would need another name below.
    ASSERT_EQ(listedNames(), (QStringList{QStringLiteral("Wifi"), QStringLiteral("Stripe"), QStringLiteral("Mail")}));
    clickRow(QStringLiteral("Stripe"));
    ItemDetail* detail = nullptr;
    ASSERT_TRUE(settleUntil([&] {
        detail = screen()->findChild<ItemDetail*>();
        return detail && detail->isVisible();
    }));
    // Copied before the deletion, because the detail page it comes from may not outlive it. The id
    // later tells the new page from the old one.
    const QString stripe = detail->itemId();
    // QApplication reports a focus widget only while one of its windows is active, so without this
    // the wait for the focus below could not succeed.
    QApplication::setActiveWindow(window.get());
    auto* remove = child<QPushButton>(detail, "deleteItemButton");
    remove->setFocus();
    ASSERT_TRUE(settleUntil([&] { return QApplication::focusWidget() == remove; }));
    // The button is pressed from the keyboard, so the focus is on the very control that disappears
    // together with its item.
    QTest::keyClick(remove, Qt::Key_Space);
    QDialog* ask = nullptr;
    ASSERT_TRUE(settleUntil([&] {
        ask = window->findChild<QDialog*>(QStringLiteral("confirmDialog"));
        return ask && ask->isVisible();
    }));
    QTest::mouseClick(child<QPushButton>(ask, "confirmButton"), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] {
        // The old and the new detail may both exist for a moment, so the first one found is not
        // good enough. Only a visible detail with another id counts, and only once the list is
        // down to two rows.
        for (const ItemDetail* shown : screen()->findChildren<ItemDetail*>())
            if (shown->isVisible() && shown->itemId() != stripe)
                return listedNames().size() == 2;
        return false;
    }));
    // Asked of the window and not of the application, which gives the widget holding the focus
    // within this window even if the window is not the active one at that moment.
    EXPECT_EQ(window->focusWidget(), screen()->listView());
    EXPECT_EQ(screen()->listView()->currentIndex().data().toString(), QStringLiteral("Mail"));
    // The current row and the selected item are separate pieces of state. Looking up the selected
    // id shows that both moved on to Mail.
    const VaultItem* mail = state->part<ItemQueries>().itemById(*screen()->selectedItemId());
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->name, QStringLiteral("Mail"));
}

// Works through the editor twice: first an API key that is refused, completed and saved, then an
// SSH key that is generated, damaged, restored and saved. What was stored is read back through
// ItemSave, not from the widgets.
TEST_F(VaultScreenTest, EditorChecksItsFormMakesKeysAndKeepsCustomFields) {
    bootRoot(QSize(1280, 800));
    enterDemo();
    ASSERT_TRUE(settleUntil([&] { return screen() != nullptr; }));
    EXPECT_TRUE(shownEmptyTitles().contains(QStringLiteral("Your vault is empty")));
    EXPECT_TRUE(shownEmptyTitles().contains(QStringLiteral("Select an item")));

    // The sheet offers the four kinds that can be made here.
    QTest::mouseClick(child<QPushButton>(screen(), "newItemButton"), Qt::LeftButton);
    QListWidget* kinds = nullptr;
    ASSERT_TRUE(settleUntil([&] {
        kinds = window->findChild<QListWidget*>(QStringLiteral("newItemKinds"));
        return kinds && kinds->isVisible();
    }));
    QStringList offered;
    for (int i = 0; i < kinds->count(); ++i)
        offered << kinds->item(i)->text();
    // The order counts here, because the click below picks its kind by position: row 2, counted
    // from 0, is "API key or secret".
    EXPECT_EQ(offered, (QStringList{QStringLiteral("Login"), QStringLiteral("SSH key"),
                                    QStringLiteral("API key or secret"), QStringLiteral("Secure note")}));

    // An API key needs a name and a secret.
    QTest::mouseClick(kinds->viewport(), Qt::LeftButton, {}, kinds->visualItemRect(kinds->item(2)).center());
    ASSERT_TRUE(settleUntil([&] { return editor() != nullptr; }));
    EXPECT_EQ(editor()->windowTitle(), QStringLiteral("New api key or secret"));
    EXPECT_EQ(editor()->findChild<QComboBox*>(QStringLiteral("saveInChoice")), nullptr)
        << "one usable vault: no choice";
    // Saving the blank form is run to its end before the checks. Both messages must show after
    // this one attempt, and the editor has to stay open, as the lines below go on filling it in.
    vaultRunTicking(clock, editor()->save());
    EXPECT_EQ(child<QLabel>(editor(), "nameFieldError")->text(), QStringLiteral("Give this item a name."));
    EXPECT_EQ(child<QLabel>(editor(), "passwordFieldError")->text(), QStringLiteral("Enter the secret to store."));
    // The name and the secret both carry outer blanks but are treated differently: "  Build token
    // " is stored as "Build token", while " tok " keeps its blanks, since they may be part of the
    // secret.
    child<QLineEdit>(editor(), "nameField")->setText(QStringLiteral("  Build token "));
    child<SecretField>(editor(), "passwordField")->setText(QStringLiteral(" tok "));
    // Three rows go in and two come out. The first has neither label nor value and is dropped;
    // "Region" has only a label and the last one only a value, and either is enough to keep a row.
    // The remaining rows keep their order.
    editor()->addField(CustomField{});
    editor()->addField(CustomField{QStringLiteral("Region"), SecretText(), false});
    editor()->addField(CustomField{QString(), SecretText("no label"), true});
    QTest::mouseClick(child<QPushButton>(editor(), "saveItemButton"), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return editor() == nullptr; }));
    // Nothing was clicked in the list, so this also shows that a newly saved item becomes the
    // selected one. Its id is needed to read the item back.
    ASSERT_TRUE(settleUntil([&] { return screen()->selectedItemId().has_value(); }));
    const VaultItem saved = vaultRunTicking(clock, state->part<ItemSave>().reveal(*screen()->selectedItemId()));
    EXPECT_EQ(saved.name, QStringLiteral("Build token"));
    EXPECT_EQ(saved.password, QStringLiteral(" tok ")) << "secrets are kept as typed";
    ASSERT_EQ(saved.fields.size(), 2u) << "the empty row is dropped";
    EXPECT_EQ(saved.fields[0].label, QStringLiteral("Region"));
    EXPECT_FALSE(saved.fields[0].secret);
    EXPECT_EQ(saved.fields[1].label, QString());
    EXPECT_EQ(saved.fields[1].value, QStringLiteral("no label"));
    EXPECT_TRUE(saved.fields[1].secret);

    // An SSH key made in the editor carries the name as its comment and saves with its public key.
    VaultItem key;
    key.type = VaultItemType::sshKey;
    // The returned task stays pending while the editor is open. It is kept in a variable and
    // awaited at the end, where it hands over the stored item.
    auto editing = showItemEditor(screen(), key);
    ASSERT_TRUE(settleUntil([&] { return editor() != nullptr; }));
    // The key comment has to be a single word: the outer blanks are cut and each inner run of
    // blanks or tabs becomes one hyphen, so this name gives "web-server-01".
    child<QLineEdit>(editor(), "nameField")->setText(QStringLiteral("  web   server\t01 "));
    QTest::mouseClick(child<QPushButton>(editor(), "generateKeyButton"), Qt::LeftButton);
    const QString publicLine = child<QPlainTextEdit>(editor(), "publicKeyField")->toPlainText();
    EXPECT_TRUE(publicLine.startsWith(QStringLiteral("ssh-ed25519 ")));
    EXPECT_TRUE(publicLine.endsWith(QStringLiteral(" web-server-01"))) << publicLine.toStdString();
    EXPECT_EQ(shownMessage(),
              QStringLiteral("New key created on this device. Add its public key to the server's authorized_keys."));
    // A damaged key is refused with its sentence; the generated one is saved with its commented public line.
    auto* privateKey = child<QPlainTextEdit>(editor(), "privateKeyField");
    // Saved before the field is overwritten, because the generated key exists nowhere else in the
    // test and is needed again for the save that succeeds.
    const QString good = privateKey->toPlainText();
    privateKey->setPlainText(publicLine);
    // Called directly and run to its end, so the message and the still open editor are the final
    // state of a refused save and not a moment on the way to closing.
    vaultRunTicking(clock, editor()->save());
    EXPECT_EQ(child<QLabel>(editor(), "privateKeyFieldError")->text(),
              QStringLiteral("That is not a private key. It should start with a line like \"-----BEGIN OPENSSH "
                             "PRIVATE KEY-----\"."));
    ASSERT_NE(editor(), nullptr);
    privateKey->setPlainText(good);
    EXPECT_FALSE(child<QLabel>(editor(), "privateKeyFieldError")->isVisible()) << "an edit clears the key error";
    QTest::mouseClick(child<QPushButton>(editor(), "saveItemButton"), Qt::LeftButton);
    ASSERT_TRUE(settleUntil([&] { return editor() == nullptr; }));
    // Awaited only after the editor has closed, when the task can finish. It is moved in because
    // the task is consumed here, so editing must not be used afterwards.
    const std::optional<VaultItem> stored = vaultRunTicking(clock, std::move(editing));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->publicKey, publicLine);
    // Derives the public line from the stored private key, which shows that the two halves belong
    // together. That line has no comment, so only the first two words of "ssh-ed25519", key data
    // and "web-server-01" are compared.
    EXPECT_EQ(
        inspectPrivateKey(vaultRunTicking(clock, state->part<ItemSave>().reveal(stored->id)).privateKey.toQString(), {})
            .publicLine,
        publicLine.section(QLatin1Char(' '), 0, 1));
}

// A row must not slip away under a user about to click it. The test arranges a new item that would
// normally go to the top, and checks the order while the pointer is over the list and again after
// it has left.
TEST_F(VaultScreenTest, ListKeepsItsOrderUnderThePointerWhileARefreshLands) {
    bootRoot(QSize(1280, 800));
    enterDemo();
    saveNew(VaultItemType::note, QStringLiteral("Alpha"));
    saveNew(VaultItemType::note, QStringLiteral("Beta"));
    const QStringList before{QStringLiteral("Beta"), QStringLiteral("Alpha")};
    ASSERT_TRUE(settleUntil([&] { return screen() && listedNames() == before; }));
    QListView* list = screen()->listView();
    // The centre of the first row in viewport coordinates, taken while that row is Beta. The point
    // stays fixed, so asking later what lies under it shows whether the rows have moved.
    const QPoint over = list->visualRect(screen()->model()->index(0)).center();

    // The pointer rests on the first row while a new item arrives: the rows stay, the new one comes last.
    QEnterEvent enter(over, list->viewport()->mapTo(list->window(), over), list->viewport()->mapToGlobal(over));
    // The event is sent straight to the viewport, so the test does not depend on where the real
    // mouse pointer is. sendEvent delivers it before returning and does not take ownership, so an
    // event on the stack will do.
    QApplication::sendEvent(list->viewport(), &enter);
    saveNew(VaultItemType::note, QStringLiteral("Gamma"));
    const QStringList held{QStringLiteral("Beta"), QStringLiteral("Alpha"), QStringLiteral("Gamma")};
    // Waits for the number of rows only and checks the order separately, so a list that puts Gamma
    // first fails with both orders printed instead of just running out of time.
    ASSERT_TRUE(settleUntil([&] { return listedNames().size() == 3; }));
    EXPECT_EQ(listedNames(), held);
    EXPECT_EQ(list->indexAt(over).data().toString(), QStringLiteral("Beta"));

    // Once the pointer leaves, the list takes its own order.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list->viewport(), &leave);
    const QStringList own{QStringLiteral("Gamma"), QStringLiteral("Beta"), QStringLiteral("Alpha")};
    // The order is waited for, since the list may rearrange itself some time after the leave event
    // and not within it.
    EXPECT_TRUE(settleUntil([&] { return listedNames() == own; })) << listedNames().join(u',').toStdString();
}

TEST_F(VaultScreenTest, MoreMenuOpensVaultHealthOverTheVault) {
    bootRoot(QSize(1280, 800));
    enterDemo();
    ASSERT_TRUE(settleUntil([&] { return screen() != nullptr; }));
    auto* health = screen()->findChild<QAction*>(QStringLiteral("vaultHealthAction"));
    ASSERT_NE(health, nullptr);
    EXPECT_EQ(health->text(), QStringLiteral("Vault health"));
    ASSERT_TRUE(health->isEnabled());
    // Triggered directly, so the menu itself need not be open; the enabled check above matters
    // because a disabled action would ignore this.
    health->trigger();
    QWidget* page = nullptr;
    ASSERT_TRUE(settleUntil([&] {
        page = screen()->findChild<QWidget*>(QStringLiteral("vaultHealthScreen"));
        return page && page->isVisible();
    }));
    // Back returns to the vault.
    QTest::keyClick(page, Qt::Key_Escape);
    // The screen must be gone and not just hidden, since the search by name would still find a
    // hidden one.
    EXPECT_TRUE(
        settleUntil([&] { return screen()->findChild<QWidget*>(QStringLiteral("vaultHealthScreen")) == nullptr; }));
}

TEST_F(VaultScreenTest, TabFollowsTheScreenFromTheSearchToNewItem) {
    bootRoot(QSize(1280, 800), /*sampleData=*/true);
    enterDemo();
    ASSERT_TRUE(settleUntil([&] { return screen() && screen()->model()->rowCount() >= 10; }));
    // The organization chips are made once the organizations are known, long after "New item".
    ASSERT_TRUE(settleUntil([&] {
        return !screen()->findChildren<QPushButton*>(QStringLiteral("orgChip")).isEmpty() &&
               screen()->findChildren<QPushButton*>(QStringLiteral("orgChip")).front()->isVisible();
    }));
    const QStringList walk = tabWalk(child<QLineEdit>(screen(), "vaultSearch"), screen());
    // By default Qt's Tab order follows the order in which widgets are made, which would put the
    // late organization chips after "New item". The expected order is the one on the screen:
    // search, filter chips, list, and the button last.
    EXPECT_TRUE(reachedInOrder(walk, {QStringLiteral("Search vault"), QStringLiteral("All"),
                                      QStringLiteral("All organizations"), QStringLiteral("Personal"),
                                      QStringLiteral("Items"), QStringLiteral("New item")}))
        << walk.join(u',').toStdString();
}

// A screen made and sized while hidden (the vault built behind the quick-search window) lays its list out only
// when it shows: "New item" follows the column there, with no change of the state to place it again.
TEST_F(VaultScreenTest, NewItemSitsAtTheFootOfTheListWhenAScreenLaidOutWhileHiddenShows) {
    bootRoot(QSize(1280, 800));
    enterDemo();
    AppScope host(*state);
    // The host is the parent and deletes the screen when it goes out of scope. The local name
    // hides the screen() helper, which would look under the root view and find a different vault
    // screen.
    auto* screen = new VaultScreen(*state, &host);
    (new QVBoxLayout(&host))->addWidget(screen);
    // Two sizes are set while the host is hidden. A button placed for the height of 376 and not
    // moved since would sit far above the foot of the list at 800, which the checks below would
    // catch.
    host.resize(600, 376);
    host.resize(1280, 800);
    host.show();
    processEvents();
    auto* column = child<QWidget>(screen, "vaultListColumn");
    auto* newItem = child<QPushButton>(screen, "newItemButton");
    // The column may be nested deeper than the button, so its corner is mapped into the screen's
    // coordinates before the two rectangles are compared.
    const QRect list(column->mapTo(screen, QPoint()), column->size());
    // More than 600 is possible only if the column was laid out for the height of 800; at 376 it
    // could not be that tall, and the checks on the button would prove nothing.
    EXPECT_GT(list.height(), 600);
    EXPECT_TRUE(screen->rect().contains(newItem->geometry())) << newItem->y();
    // The button keeps 16 pixels from the bottom and the left edge of the column; the bottom may
    // be off by one pixel.
    EXPECT_NEAR(list.bottom() - newItem->geometry().bottom(), 16, 1);
    EXPECT_EQ(newItem->x(), list.left() + 16);
}

// Every filter chip is as wide as its label needs in the style it is drawn with, at any window width: no label is
// cut ("Secre", "Br"); a row wider than the column scrolls instead.
TEST_F(VaultScreenTest, FilterChipsAreAsWideAsTheirLabels) {
    bootRoot(QSize(1280, 800), /*sampleData=*/true);
    enterDemo();
    ASSERT_TRUE(settleUntil(
        [&] { return screen() && !screen()->findChildren<QPushButton*>(QStringLiteral("orgChip")).isEmpty(); }));
    // An organization chosen shows the group row as well.
    QTest::mouseClick(screen()->findChildren<QPushButton*>(QStringLiteral("orgChip")).last(), Qt::LeftButton);
    ASSERT_TRUE(
        settleUntil([&] { return !screen()->findChildren<QPushButton*>(QStringLiteral("groupChip")).isEmpty(); }));
    // One size on each side of the limit of 1000 pixels, so the chips are measured in the wide and
    // in the narrow layout. The organization chosen above must stay chosen, or the group row would
    // be missing.
    for (const QSize size : {QSize(1280, 800), QSize(600, 800)}) {
        SCOPED_TRACE(size.width());
        window->resize(size);
        root->resize(size);
        // Moves the manual clock on by 10 times 50, so 500 milliseconds, and handles events after
        // each step. Work started by a timer can then run, along with the layout it leads to,
        // before anything is measured.
        for (int i = 0; i < 10; ++i) {
            clock.advance(std::chrono::milliseconds(50));
            processEvents();
        }
        for (const char* rowName : {"kindChips", "orgChips", "groupChips"}) {
            auto* row = child<QWidget>(screen(), rowName);
            ASSERT_TRUE(row->isVisible()) << rowName;
            EXPECT_EQ(row->height(), 44);
            const QList<QPushButton*> chips = row->findChildren<QPushButton*>();
            // Without this a row with no chips would pass, because the loop below would have
            // nothing to check.
            ASSERT_FALSE(chips.isEmpty()) << rowName;
            for (QPushButton* chip : chips) {
                SCOPED_TRACE(chip->text().toStdString());
                // Equal, not just large enough: a chip may be neither squeezed in a narrow column
                // nor stretched in a wide one.
                EXPECT_EQ(chip->width(), chip->sizeHint().width());
                QStyleOptionButton option;
                option.initFrom(chip);
                option.text = chip->text();
                option.icon = chip->icon();
                option.iconSize = chip->iconSize();
                // Asks the style for the area left to the contents once borders and padding are
                // taken off. A chip can have its preferred width and still cut its label if the
                // style takes more room than that width allowed for.
                const QRect contents = chip->style()->subElementRect(QStyle::SE_PushButtonContents, &option, chip);
                // An icon shares the contents area with the label, so its width and a gap of 4
                // pixels are added to what the text needs: an icon 16 pixels wide would add 20.
                const int icon = chip->icon().isNull() ? 0 : chip->iconSize().width() + 4;
                EXPECT_GE(contents.width(), chip->fontMetrics().horizontalAdvance(chip->text()) + icon);
            }
        }
    }
}

TEST_F(VaultScreenTest, PickerAndBadgeOfAUserWithOnlyThePersonalVault) {
    bootRoot(QSize(1280, 800));
    enterDemo();
    const VaultItem item = saveNew(VaultItemType::note, QStringLiteral("Plans"));
    ASSERT_TRUE(settleUntil([&] { return screen() && screen()->model()->rowCount() == 1; }));
    // Opens the item by its id without a click in the list, so the test does not depend on the
    // row's position.
    screen()->open(item.id);
    ASSERT_TRUE(settleUntil([&] { return screen()->findChild<ItemDetail*>() != nullptr; }));
    auto* detail = screen()->findChild<ItemDetail*>();
    EXPECT_EQ(child<VaultBadge>(detail, "vaultBadge")->text(), QStringLiteral("Personal"));

    QTest::mouseClick(child<QPushButton>(detail, "shareItemButton"), Qt::LeftButton);
    VaultPickerDialog* picker = nullptr;
    ASSERT_TRUE(settleUntil([&] {
        picker = window->findChild<VaultPickerDialog*>();
        return picker && picker->isVisible();
    }));
    EXPECT_EQ(picker->windowTitle(), QStringLiteral("Share \"Plans\""));
    // The count is asserted before item(0) is used, and it shows that a user without an
    // organization is offered only the personal vault.
    ASSERT_EQ(picker->list()->count(), 1);
    // One entry holds two lines of text, the vault's name and who can see it, separated by a line
    // break.
    EXPECT_EQ(picker->list()->item(0)->text(), QStringLiteral("Personal\nOnly you"));
    EXPECT_TRUE(picker->list()->item(0)->isSelected());
    EXPECT_EQ(child<QLabel>(picker, "vaultPickerNote")->text(),
              QStringLiteral("Create an organization under Teams to share with other people."));
    // Picking the item's own vault does nothing.
    QTest::mouseClick(picker->list()->viewport(), Qt::LeftButton, {},
                      picker->list()->visualItemRect(picker->list()->item(0)).center());
    ASSERT_TRUE(settleUntil([&] { return !window->findChild<VaultPickerDialog*>(); }));
    // The picker closes as after any choice, so what shows that nothing was moved is that the
    // detail is not busy and no message has appeared.
    EXPECT_FALSE(detail->busyState()->busy());
    EXPECT_EQ(shownMessage(), QString());
}

// Notes that a release of the item has shown to be empty read "No notes", with nothing to show or copy; notes not
// seen yet stay hidden, and notes with text keep their dots.
TEST_F(VaultScreenTest, EmptyNotesReadNoNotesOnceAReleaseShowsThem) {
    bootRoot(QSize(1280, 800));
    enterDemo();
    // Saved without notes. The same tile must later read differently for this item and for the one
    // with notes.
    const VaultItem bare =
        saveNew(VaultItemType::login, QStringLiteral("Bare"), QStringLiteral("ann"), QStringLiteral("pw-bare-1"));
    VaultItem noted;
    noted.type = VaultItemType::login;
    noted.name = QStringLiteral("Noted");
    noted.password = SecretText(QStringLiteral("pw-noted-1"));
    noted.notes = SecretText(QStringLiteral("Ask Bea first."));
    // The result replaces the draft, because the loop below opens and compares the items by the id
    // of the stored version.
    noted = vaultRunTicking(clock, state->part<ItemSave>().saveItem(noted, state->keyringData->personalVaultId));
    ASSERT_TRUE(settleUntil([&] { return screen() && screen()->model()->rowCount() == 2; }));

    for (const VaultItem& item : {bare, noted}) {
        SCOPED_TRACE(item.name.toStdString());
        const bool empty = item.id == bare.id;
        screen()->open(item.id);
        ItemDetail* detail = nullptr;
        ASSERT_TRUE(settleUntil([&] {
            detail = screen()->findChild<ItemDetail*>();
            // In the second round the detail of the first item may still be there, so the id has
            // to match before its tiles are used.
            return detail && detail->itemId() == item.id && detail->isVisible();
        }));
        SecretTile* notes = tile(detail, QStringLiteral("Notes"));
        ASSERT_NE(notes, nullptr);
        // Holds for both items: until a release, even empty notes show the same dots, so the page
        // does not claim to know what it has not seen.
        EXPECT_EQ(notes->valueLabel()->text(), SecretTile::hiddenText);
        // The demo server records no release, and the page does not say that one is recorded.
        EXPECT_EQ(child<QLabel>(detail, "itemNote")->text(),
                  QStringLiteral("End-to-end encrypted. The demo server records nothing you show or copy."));
        // Showing the password releases the item, notes and all.
        SecretTile* password = tile(detail, QStringLiteral("Password"));
        QTest::mouseClick(password->toggleButton(), Qt::LeftButton);
        ASSERT_TRUE(settleUntil([&] { return password->isRevealed(); }));
        // The page follows the release on its next refresh.
        for (int turn = 0; turn < 5; ++turn)
            processEvents();
        // Only the password was asked for, yet the notes are now known as well. For the item
        // without notes the tile turns to "No notes" and loses both buttons; the other keeps its
        // dots and buttons, so its text is not shown unasked.
        EXPECT_EQ(notes->knownEmpty(), empty);
        EXPECT_EQ(notes->valueLabel()->text(), empty ? QStringLiteral("No notes") : SecretTile::hiddenText);
        EXPECT_EQ(notes->toggleButton()->isVisible(), !empty);
        EXPECT_EQ(notes->copyButton()->isVisible(), !empty);
    }
}

} // namespace
} // namespace zelvon::test
