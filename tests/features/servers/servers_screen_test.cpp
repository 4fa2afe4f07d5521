// The servers screen and the server editor against the demo server: what the cards show, what the editor accepts,
// and what reaches the state.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QToolButton>

#include "core/app_state/item_queries.h"
#include "core/app_state/server_connections.h"
#include "features/servers/server_editor.h"
#include "features/terminal/terminal_screen.h"
#include "servers_fixture.h"
#include "support/accessibility_tree.h"
#include "widgets/accessibility.h"
#include "widgets/dialogs.h"
#include "widgets/page_parts.h"

namespace zelvon::test {
namespace {

// Helpers that find widgets by object name, so renaming an object in the screen or the editor
// breaks these tests.
class ServersScreenTest : public ServersViewTest {
protected:
    // The editor's task is started and left running, because the test still has to work with the
    // open page. Without a server the editor is for a new entry. The result is null if another
    // page is on top.
    ServerEditor* openEditor(ServersScreen* screen, std::optional<Server> server = std::nullopt) {
        startTask(showServerEditor(screen, std::move(server)));
        settleTurns(2);
        return qobject_cast<ServerEditor*>(screen->currentPage());
    }

    // A failed ASSERT returns from this helper alone and the calling test goes on. The macro also
    // requires the helper to return void.
    static void fill(ServerEditor* editor, const char* name, const QString& text) {
        auto* field = editor->findChild<QLineEdit*>(QString::fromLatin1(name));
        ASSERT_NE(field, nullptr) << name;
        field->setText(text);
    }

    // An empty result means that no error is showing, or that there is no label of that name.
    // isHidden() asks about the label itself, whatever the state of its parents.
    static QString errorOf(ServerEditor* editor, const char* name) {
        auto* label = editor->findChild<QLabel*>(QString::fromLatin1(name));
        return label && !label->isHidden() ? label->text() : QString();
    }

    // The search goes through the whole card, so pills outside the row named serverPills are
    // filtered out by their parent. Hidden pills are left out too.
    static std::vector<QString> pillTexts(ServerCard* card) {
        std::vector<QString> texts;
        for (Pill* pill : card->findChildren<Pill*>())
            if (!pill->isHidden() && pill->parentWidget()->objectName() == QLatin1String("serverPills"))
                texts.push_back(pill->label());
        return texts;
    }
};

TEST_F(ServersScreenTest, LoadingThenEmptyThenCards) {
    // As the program runs: plain scroll areas take no focus.
    installKeyboardConventions(*qApp);
    // openAccount() leaves the items unloaded, which is the state the loading view is for. The
    // refresh below brings in the empty list.
    AppState& state = openAccount();
    ServersScreen* screen = showServers(state);
    EXPECT_FALSE(find(QStringLiteral("serversLoading"))->isHidden());
    EXPECT_TRUE(find(QStringLiteral("serversLoading"))->isVisible());

    refresh(state);
    settleTurns(2);
    EXPECT_TRUE(find(QStringLiteral("serversEmpty"))->isVisible());

    const VaultItem key = saveKeyItem(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    saveServer(state, key.id, QStringLiteral("web-01"));
    // The second server has a port other than 22 so that both forms of the address are covered: 22
    // is left out, while 2222 is added after a colon.
    saveServer(state, key.id, QStringLiteral("db-01"), 2222);
    settleTurns(2);
    EXPECT_TRUE(find(QStringLiteral("serversList"))->isVisible());
    ASSERT_EQ(screen->cards().size(), 2u);
    EXPECT_EQ(screen->cards()[0]->findChild<QLabel*>(QStringLiteral("serverAddress"))->text(),
              QStringLiteral("deploy@web-01.example"));
    EXPECT_EQ(screen->cards()[1]->findChild<QLabel*>(QStringLiteral("serverAddress"))->text(),
              QStringLiteral("deploy@db-01.example:2222"));
    // The linked item's name comes first among the pills.
    EXPECT_EQ(pillTexts(screen->cards()[0]).front(), QStringLiteral("deploy key"));
    EXPECT_TRUE(find(QStringLiteral("addServer"))->isVisible());

    // The floating button is the page's last stop: Tab walks through the cards before it.
    QWidget* first = firstTabStop(screen);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(screen->cards()[0]->isAncestorOf(first)) << first->objectName().toStdString();
    const QStringList walk = tabWalk(first, screen);
    ASSERT_FALSE(walk.isEmpty());
    EXPECT_EQ(walk.last(), QStringLiteral("Add server")) << walk.join(QStringLiteral(", ")).toStdString();
}

TEST_F(ServersScreenTest, CardOfAServerWhoseItemIsGone) {
    AppState& state = openItems();
    const VaultItem key = saveKeyItem(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    saveServer(state, key.id, QStringLiteral("web-01"));
    // The item leaves the list (deleted elsewhere) while its entry is still shown from a stale list.
    std::vector<Server> orphan = state.items.front().connections;
    // The item that carries the entries gets another id, and the entries point to an id that no
    // item has. The server is therefore still listed, but looking up its sign-in finds nothing.
    VaultItem holder = state.items.front();
    holder.id = QStringLiteral("other");
    holder.connections = orphan;
    for (Server& entry : holder.connections)
        entry.keyItemId = QStringLiteral("gone");
    // The list is replaced before the screen exists, so the cards are built from it and no
    // notification is needed.
    state.items = {holder};
    ServersScreen* screen = showServers(state);
    ASSERT_EQ(screen->cards().size(), 1u);
    ServerCard* card = screen->cards()[0];
    EXPECT_EQ(pillTexts(card), std::vector<QString>{QStringLiteral("No sign-in linked")});
    EXPECT_EQ(card->findChild<Pill*>(QStringLiteral("serverSignInPill"))->property("role").toString(),
              QStringLiteral("error"));
    // The vault badge and the approval pill are not merely hidden: without the item they are not
    // created at all.
    EXPECT_EQ(card->findChild<QWidget*>(QStringLiteral("serverVaultBadge")), nullptr);
    EXPECT_EQ(card->findChild<QWidget*>(QStringLiteral("serverApprovalPill")), nullptr);

    // Connect still opens the terminal.
    card->findChild<QPushButton*>(QStringLiteral("serverConnect"))->click();
    settleTurns(2);
    EXPECT_EQ(state.part<ServerConnections>().sessions().size(), 1u);
    EXPECT_TRUE(qobject_cast<TerminalScreen*>(screen->currentPage()));
}

TEST_F(ServersScreenTest, EditIsMissingForAnItemTheUserMayNotChange) {
    AppState& state = openItems();
    const VaultItem key = saveKeyItem(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    saveServer(state, key.id, QStringLiteral("web-01"));
    ServersScreen* screen = showServers(state);
    auto* edit = screen->cards()[0]->findChild<QAction*>(QStringLiteral("serverEditAction"));
    EXPECT_TRUE(edit->isVisible());
    // The right is withdrawn on the item and on its server entry. Both are changed directly in the
    // state, so notify() has to tell the screen.
    state.items.front().canUpdate = false;
    state.items.front().connections.front().editable = false;
    state.notify();
    settleTurns(2);
    EXPECT_FALSE(edit->isVisible());
}

TEST_F(ServersScreenTest, LongNotesStartCollapsed) {
    struct Case {
        const char* what;
        QString notes;
        bool collapsed;
    };
    // Notes are long above 240 characters or from three line breaks on. The last case sits right
    // at the edge: 78 + 79 + 81 letters and two breaks make exactly 240 characters on three lines,
    // which still counts as short.
    const Case cases[] = {
        {"three line breaks", QStringLiteral("a\nb\nc\nd"), true},
        {"241 characters", QString(241, QLatin1Char('x')), true},
        {"240 characters on three lines",
         QString(78, QLatin1Char('x')) + QStringLiteral("\n") + QString(79, QLatin1Char('y')) + QStringLiteral("\n") +
             QString(81, QLatin1Char('z')),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Server server;
        server.name = QStringLiteral("web-01");
        server.notes = c.notes;
        // The widget stands alone and is never shown, so isVisible() would be false for everything
        // in it. That is why the toggle is checked with isHidden().
        ServerNotes notes(server);
        // The rule and the widget are checked separately, so the toggle cannot drift away from
        // what isLong() says.
        EXPECT_EQ(ServerNotes::isLong(c.notes), c.collapsed);
        auto* toggle = notes.findChild<QPushButton*>(QStringLiteral("serverNotesToggle"));
        EXPECT_EQ(!toggle->isHidden(), c.collapsed);
        if (c.collapsed) {
            EXPECT_EQ(toggle->text(), QStringLiteral("Show all"));
            toggle->click();
            EXPECT_EQ(toggle->text(), QStringLiteral("Show less"));
            // Once expanded, the label must hold the notes unchanged, with nothing cut off.
            EXPECT_EQ(notes.findChild<QLabel*>(QStringLiteral("serverNotesText"))->text(), c.notes);
        }
    }
}

TEST_F(ServersScreenTest, EditorValidatesEveryFieldOnSave) {
    AppState& state = openItems();
    ServersScreen* screen = showServers(state);
    ServerEditor* editor = openEditor(screen);
    ASSERT_NE(editor, nullptr);
    // A new server starts with port 22 filled in. The note below it appears because no key or
    // login has been saved yet.
    EXPECT_EQ(editor->findChild<QLineEdit*>(QStringLiteral("serverPortField"))->text(), QStringLiteral("22"));
    EXPECT_EQ(editor->findChild<QLabel*>(QStringLiteral("serverItemNote"))->text(),
              QStringLiteral("Add an SSH key or a login with the server's password to your vault first."));

    // The default port would pass, so it is cleared to make every required field fail on the same
    // click.
    fill(editor, "serverPortField", QString());
    editor->findChild<QPushButton*>(QStringLiteral("serverSave"))->click();
    settleTurns(2);
    EXPECT_EQ(errorOf(editor, "serverNameError"), QStringLiteral("Give this server a name."));
    EXPECT_EQ(errorOf(editor, "serverHostError"), QStringLiteral("Enter a host name or IP."));
    EXPECT_EQ(errorOf(editor, "serverPortError"), QStringLiteral("1–65535"));
    EXPECT_EQ(errorOf(editor, "serverUsernameError"), QStringLiteral("Enter the user to log in as."));
    EXPECT_EQ(errorOf(editor, "serverItemError"), QStringLiteral("Pick the SSH key or login this server uses."));
    // One invalid field is enough to stop the save, so nothing may have reached the state.
    EXPECT_TRUE(state.part<ServerConnections>().servers().empty());

    // Both ends of the range are tried from both sides: 0 and 65536 fall just outside, 1 and 65535
    // just inside. Text that is no number and an empty field are refused as well.
    const std::pair<const char*, bool> ports[] = {{"0", false}, {"65536", false}, {"abc", false},
                                                  {"", false},  {"1", true},      {"65535", true}};
    for (const auto& [text, valid] : ports)
        EXPECT_EQ(ServerEditor::portError(QString::fromLatin1(text)).isEmpty(), valid) << text;

    auto* notes = editor->findChild<QPlainTextEdit*>(QStringLiteral("serverNotesField"));
    // validate() is called directly, so the limit is checked without saving: 10000 characters pass
    // and 10001 do not.
    for (const auto& [length, valid] : {std::pair{10000, true}, std::pair{10001, false}}) {
        notes->setPlainText(QString(length, QLatin1Char('n')));
        editor->validate();
        EXPECT_EQ(errorOf(editor, "serverNotesError").isEmpty(), valid) << length;
    }
}

TEST_F(ServersScreenTest, AddingAServerThroughTheEditor) {
    AppState& state = openItems();
    // The login is saved before the key, yet the key is expected first in the list. The order
    // therefore comes from the type and not from the time of saving.
    saveKeyItem(state, VaultItemType::login, QStringLiteral("root login"));
    const VaultItem key = saveKeyItem(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    ServersScreen* screen = showServers(state);
    ServerEditor* editor = openEditor(screen);
    auto* items = editor->findChild<QComboBox*>(QStringLiteral("serverItemField"));
    ASSERT_EQ(items->count(), 2);
    // SSH keys first, then logins marked as passwords.
    EXPECT_EQ(items->itemText(0), QStringLiteral("deploy key"));
    EXPECT_EQ(items->itemText(1), QStringLiteral("root login (password)"));
    // The demo cannot use certificates: the switch stays hidden.
    items->setCurrentIndex(0);
    // Qt emits activated() for a choice made by the user, not for setCurrentIndex(), so the test
    // sends the signal itself.
    Q_EMIT items->activated(0);
    settleTurns(2);
    EXPECT_TRUE(editor->findChild<QWidget*>(QStringLiteral("serverCertificateRow"))->isHidden());

    // The spaces around the name are there on purpose: the saved server must be called web-01
    // without them.
    fill(editor, "serverNameField", QStringLiteral("  web-01 "));
    fill(editor, "serverHostField", QStringLiteral("10.0.0.5"));
    fill(editor, "serverPortField", QStringLiteral("2200"));
    fill(editor, "serverUsernameField", QStringLiteral("deploy"));
    editor->findChild<QPushButton*>(QStringLiteral("serverSave"))->click();
    // Saving takes some turns of the event loop. The editor leaving the page is the sign that it
    // is done and the state can be read.
    ASSERT_TRUE(settle([&] { return !qobject_cast<ServerEditor*>(screen->currentPage()); }));

    const std::vector<Server> listed = state.part<ServerConnections>().servers();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, QStringLiteral("web-01"));
    EXPECT_EQ(listed[0].port, 2200);
    // Row 0 was the SSH key, so the saved entry must carry that item's id and not the login's.
    EXPECT_EQ(listed[0].keyItemId, key.id);
    EXPECT_FALSE(listed[0].useCertificate);
}

TEST_F(ServersScreenTest, ForgetTakesEffectOnlyWhenSaved) {
    AppState& state = openItems();
    const VaultItem key = saveKeyItem(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    const Server server = saveServer(state, key.id, QStringLiteral("web-01"));
    // The pin is written before the screen is built, so the card has its verified pill from the
    // start.
    runTask(state.part<ServerConnections>().trustHost(server.id, QStringLiteral("ssh-ed25519 SHA256:abc")));
    ServersScreen* screen = showServers(state);
    EXPECT_NE(screen->cards()[0]->findChild<Pill*>(QStringLiteral("serverVerifiedPill")), nullptr);

    // Forget, then leave without saving: the key stays.
    ServerEditor* editor = openEditor(screen, server);
    EXPECT_TRUE(editor->findChild<QWidget*>(QStringLiteral("serverTrustedKey"))->isVisible());
    // Forgetting hides the row in the editor at once, but the pin in the state stays until Save is
    // pressed.
    editor->findChild<QPushButton*>(QStringLiteral("serverForgetHost"))->click();
    EXPECT_FALSE(editor->findChild<QWidget*>(QStringLiteral("serverTrustedKey"))->isVisible());
    editor->findChild<QToolButton*>(QStringLiteral("serverEditorBack"))->click();
    ASSERT_TRUE(settle([&] { return !qobject_cast<ServerEditor*>(screen->currentPage()); }));
    EXPECT_TRUE(state.part<ServerConnections>().knownHost(server.id).has_value());

    // Forget and save: it goes.
    editor = openEditor(screen, state.part<ServerConnections>().servers()[0]);
    editor->findChild<QPushButton*>(QStringLiteral("serverForgetHost"))->click();
    editor->findChild<QPushButton*>(QStringLiteral("serverSave"))->click();
    ASSERT_TRUE(settle([&] { return !qobject_cast<ServerEditor*>(screen->currentPage()); }));
    EXPECT_FALSE(state.part<ServerConnections>().knownHost(server.id).has_value());
}

TEST_F(ServersScreenTest, RemovingAsksFirstAndKeepsTheItem) {
    AppState& state = openItems();
    const VaultItem key = saveKeyItem(state, VaultItemType::sshKey, QStringLiteral("deploy key"));
    saveServer(state, key.id, QStringLiteral("web-01"));
    ServersScreen* screen = showServers(state);
    // Started, not run to its end: the task waits for an answer to the dialog, and that answer is
    // the click further down. Waiting for it here would never finish.
    startTask(screen->cards()[0]->remove());
    settleTurns(2);
    // The dialog is searched for from the top window, since it need not be a child of the screen.
    auto* dialog = scope->window()->findChild<QDialog*>(QStringLiteral("confirmDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("dialogTitle"))->text(), QStringLiteral("Remove \"web-01\"?"));
    dialog->findChild<QPushButton*>(QStringLiteral("confirmButton"))->click();
    // The server goes after the confirmation has been handled, hence the wait. The key item it was
    // stored in has to survive, because other servers may use it.
    ASSERT_TRUE(settle([&] { return state.part<ServerConnections>().servers().empty(); }));
    EXPECT_NE(state.part<ItemQueries>().itemById(key.id), nullptr);
}

} // namespace
} // namespace zelvon::test
