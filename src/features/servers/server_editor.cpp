/*
 * Builds and runs the form for adding or changing a server entry, either as a page on the servers
 * screen or as a separate dialog. The constructor creates the widgets and fills the text fields
 * once; refresh() then redraws what depends on the vault or on pending choices, which are the
 * sign-in item, the certificate switch, the trusted host key and the busy state. Those choices
 * wait in members until save() runs validate(), stores the server through ServerConnections, and
 * only then carries out a requested forgetting of the host key. showServerEditor() opens the form
 * and waits until it is closed.
 */
#include "features/servers/server_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/item_queries.h"
#include "core/app_state/server_connections.h"
#include "features/servers/servers_screen.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

constexpr int kServerEditorWidth = 560;

// A field with its label above and its message below.
QWidget* editorLabelled(const QString& label, QWidget* field, QLabel* error, QWidget* parent, QLabel* note = nullptr) {
    // Adding a widget to this layout also makes it a child of the box, so a field or message
    // created with another parent moves here. The accessible name is set apart from the buddy so
    // that a screen reader announces the field by its caption.
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::xs);
    QLabel* caption = plainTextLabel(label, box);
    caption->setProperty("textStyle", QStringLiteral("muted"));
    caption->setBuddy(field);
    layout->addWidget(caption);
    layout->addWidget(field);
    field->setAccessibleName(label);
    if (error)
        layout->addWidget(error);
    if (note)
        layout->addWidget(note);
    return box;
}

// Takes the server by value so that the coroutine keeps its own copy while suspended. It has no
// link to the editor, which may be destroyed before the store finishes.
QCoro::Task<> serverEditorStore(AppState* state, Server server) {
    auto saving = state->part<ServerConnections>().saveServer(std::move(server));
    co_await saving;
}

// An empty message hides the label, so a valid field leaves no blank line in the layout.
void editorShowError(QLabel* label, const QString& message) {
    label->setText(message);
    label->setVisible(!message.isEmpty());
}

} // namespace

// The text fields are read from the server only here. refresh() leaves them alone, so a change in
// the app state while the form is open does not overwrite what the user has typed.
ServerEditor::ServerEditor(AppState& state, std::optional<Server> server, QWidget* parent)
    : QDialog(parent)
    , _state(state)
    , _server(std::move(server)) {
    setObjectName(QStringLiteral("serverEditor"));
    setWindowTitle(isNew() ? QStringLiteral("Add server") : QStringLiteral("Edit server"));
    // These two are working copies: the form changes them and save() reads them, while _server
    // keeps the values the editor was opened with.
    if (_server) {
        _keyItemId = _server->keyItemId;
        _certificate = _server->useCertificate;
    }

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->setSpacing(space::none);

    // Title bar: back, title, Save.
    const PageBar pageBar = makePageBar(
        this, symbolIcon(Symbol::back, this), windowTitle(), [this] { reject(); }, QString());
    QWidget* bar = pageBar.bar;
    QHBoxLayout* barLayout = pageBar.row;
    bar->setObjectName(QString());
    pageBar.back->setObjectName(QStringLiteral("serverEditorBack"));
    pageBar.back->setAutoRaise(false);
    pageBar.title->setObjectName(QStringLiteral("serverEditorTitle"));
    pageBar.title->setFont(currentTheme().font(TextStyle::titleLarge));
    _save = new QPushButton(QStringLiteral("Save"), bar);
    _save->setObjectName(QStringLiteral("serverSave"));
    connect(_save, &QPushButton::clicked, this, [this] { startViewTask(this, save()); });
    barLayout->addWidget(_save);
    outer->addWidget(bar);

    auto* scroll = new QScrollArea(this);
    // The page follows the width of the viewport, but the form inside it stops at
    // kServerEditorWidth. In a 1,000 pixel window the form stays 560 wide and the layout splits
    // the remaining space between its two sides.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget(scroll);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(space::l, space::s, space::l, space::xl);
    auto* form = new QWidget(page);
    form->setMaximumWidth(kServerEditorWidth);
    centre->addWidget(form);
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::m + space::xxs);
    scroll->setWidget(page);
    outer->addWidget(scroll, 1);

    _name = new QLineEdit(_server ? _server->name : QString(), form);
    _name->setObjectName(QStringLiteral("serverNameField"));
    _name->setPlaceholderText(QStringLiteral("web-01"));
    _nameError = errorTextLabel(form, QStringLiteral("serverNameError"));
    layout->addWidget(editorLabelled(QStringLiteral("Name"), _name, _nameError, form));

    auto* address = new QWidget(form);
    auto* addressRow = new QHBoxLayout(address);
    addressRow->setContentsMargins(margins(space::none));
    addressRow->setSpacing(space::m);
    _host = new QLineEdit(_server ? _server->host : QString(), form);
    _host->setObjectName(QStringLiteral("serverHostField"));
    _host->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    _hostError = errorTextLabel(form, QStringLiteral("serverHostError"));
    // Host and port share the width 3 to 1. Top alignment keeps the two fields level when only one
    // of them shows an error beneath it.
    addressRow->addWidget(editorLabelled(QStringLiteral("Host or IP address"), _host, _hostError, address), 3,
                          Qt::AlignTop);
    // The port stays text until saving: portError() checks it and save() converts it. A new server
    // starts with 22 already filled in.
    _port = new QLineEdit(_server ? QString::number(_server->port) : QStringLiteral("22"), form);
    _port->setObjectName(QStringLiteral("serverPortField"));
    _port->setInputMethodHints(Qt::ImhDigitsOnly);
    _portError = errorTextLabel(form, QStringLiteral("serverPortError"));
    addressRow->addWidget(editorLabelled(QStringLiteral("Port"), _port, _portError, address), 1, Qt::AlignTop);
    layout->addWidget(address);

    _username = new QLineEdit(_server ? _server->username : QString(), form);
    _username->setObjectName(QStringLiteral("serverUsernameField"));
    _username->setPlaceholderText(QStringLiteral("deploy"));
    _username->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    _usernameError = errorTextLabel(form, QStringLiteral("serverUsernameError"));
    layout->addWidget(editorLabelled(QStringLiteral("Username"), _username, _usernameError, form));

    _item = new QComboBox(form);
    _item->setObjectName(QStringLiteral("serverItemField"));
    _item->setIconSize(QSize(16, 16));
    _itemError = errorTextLabel(form, QStringLiteral("serverItemError"));
    _itemNote = plainTextLabel(QString(), form, "serverItemNote");
    _itemNote->setProperty("textStyle", QStringLiteral("muted"));
    layout->addWidget(editorLabelled(QStringLiteral("Sign in with"), _item, _itemError, form, _itemNote));
    // activated fires only when the user picks an entry, not when refresh() sets the index, so
    // rebuilding the list cannot call _chooseItem() and start another refresh.
    connect(_item, &QComboBox::activated, this, [this](int index) { _chooseItem(index); });

    _certificateRow = new QWidget(form);
    _certificateRow->setObjectName(QStringLiteral("serverCertificateRow"));
    auto* certificateLayout = new QVBoxLayout(_certificateRow);
    certificateLayout->setContentsMargins(margins(space::none));
    _certificateSwitch = new QCheckBox(QStringLiteral("Sign in with a short-lived certificate"), _certificateRow);
    _certificateSwitch->setObjectName(QStringLiteral("serverCertificateSwitch"));
    makeSwitch(_certificateSwitch);
    connect(_certificateSwitch, &QCheckBox::toggled, this, [this](bool on) { _certificate = on; });
    certificateLayout->addWidget(_certificateSwitch);
    QLabel* explanation = plainTextLabel(
        QStringLiteral("Your organization signs a certificate, valid for about an hour, for a key made for each "
                       "connection. The host must trust the organization's certificate authority, and its address "
                       "and user name are stored unencrypted on the server."),
        _certificateRow);
    explanation->setProperty("textStyle", QStringLiteral("muted"));
    certificateLayout->addWidget(explanation);
    layout->addWidget(_certificateRow);

    _notes = new QPlainTextEdit(_server ? _server->notes : QString(), form);
    _notes->setObjectName(QStringLiteral("serverNotesField"));
    _notes->setPlaceholderText(QStringLiteral("What runs here, who to ask, anything to remember"));
    _notes->setInputMethodHints(Qt::ImhNone);
    // The height runs from three to ten lines, plus 20 pixels. With a line spacing of 18 that is
    // 74 to 200 pixels; longer notes scroll inside the field.
    const int lineHeight = _notes->fontMetrics().lineSpacing();
    _notes->setMinimumHeight(lineHeight * 3 + 20);
    _notes->setMaximumHeight(lineHeight * 10 + 20);
    _notesError = errorTextLabel(form, QStringLiteral("serverNotesError"));
    QLabel* notesNote = plainTextLabel(QStringLiteral("Encrypted with the server, like the rest of it."), form);
    notesNote->setProperty("textStyle", QStringLiteral("muted"));
    layout->addWidget(editorLabelled(QStringLiteral("Notes"), _notes, _notesError, form, notesNote));

    _trusted = new QFrame(form);
    _trusted->setObjectName(QStringLiteral("serverTrustedKey"));
    _trusted->setProperty("card", true);
    auto* trustedLayout = new QVBoxLayout(_trusted);
    trustedLayout->setContentsMargins(margins(space::m + space::xxs, space::m));
    auto* trustedTitle = new Heading(QStringLiteral("Trusted host key"), _trusted);
    trustedLayout->addWidget(trustedTitle);
    _fingerprint = plainTextLabel(QString(), _trusted, "serverTrustedFingerprint");
    _fingerprint->setFont(monospaceFont(10));
    _fingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
    trustedLayout->addWidget(_fingerprint);
    QLabel* trustedNote = plainTextLabel(
        QStringLiteral("Stored on this device only. You will be asked to verify again after forgetting it."), _trusted);
    trustedNote->setProperty("textStyle", QStringLiteral("muted"));
    trustedLayout->addWidget(trustedNote);
    auto* forget = new QPushButton(QStringLiteral("Forget"), _trusted);
    forget->setObjectName(QStringLiteral("serverForgetHost"));
    forget->setProperty("outlined", true);
    // Only marks the key for forgetting and hides the card. The stored key is untouched until
    // save() succeeds, so leaving with the back button keeps it.
    connect(forget, &QPushButton::clicked, this, [this] {
        _forget = true;
        refresh();
    });
    trustedLayout->addWidget(forget, 0, Qt::AlignLeft);
    layout->addWidget(_trusted);

    QLabel* direct = plainTextLabel(QStringLiteral("Connections go directly from this device to the server."), form);
    direct->setProperty("textStyle", QStringLiteral("muted"));
    layout->addWidget(direct);
    layout->addStretch(1);

    if (isNew())
        _name->setFocus();
    new RefreshCoalescer(state, this, [this] { refresh(); });
    // Run once directly, so that the item list, note, certificate row and host key card are filled
    // before the form is first shown.
    refresh();
}

// Returns an empty string for a usable port, otherwise the allowed range as the message.
// Surrounding spaces are accepted, so " 22 " passes, while "0", "65536", "22a" and an empty field
// fail. The ok flag tells unreadable text from a number.
QString ServerEditor::portError(const QString& text) {
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    return ok && port >= 1 && port <= 65535 ? QString() : QStringLiteral("1–65535");
}

// Rebuilds the changeable parts from the app state and the pending members, so it can run at any
// time. The order matters: the chosen item must be checked against the current choices before the
// list, the note and the certificate row are derived from it.
void ServerEditor::refresh() {
    // The items that can sign in: SSH keys first, then logins.
    std::vector<const VaultItem*> choices;
    // Two passes put the keys ahead of the logins and keep the vault's order within each group.
    // The pointers refer into _state.items and are used only during this call.
    for (const VaultItem& item : _state.items)
        if (item.type == VaultItemType::sshKey)
            choices.push_back(&item);
    for (const VaultItem& item : _state.items)
        if (item.type == VaultItemType::login)
            choices.push_back(&item);
    // The chosen item may have been deleted since the last refresh, or be of a type that cannot
    // sign in. Dropping it here makes validate() ask for a new choice instead of saving an id that
    // is not on offer.
    if (_keyItemId &&
        std::none_of(choices.begin(), choices.end(), [this](const VaultItem* item) { return item->id == *_keyItemId; }))
        _keyItemId.reset();

    _item->blockSignals(true);
    _item->clear();
    int current = -1;
    for (const VaultItem* item : choices) {
        const bool login = item->type == VaultItemType::login;
        _item->addItem(symbolIcon(login ? Symbol::password : Symbol::key, this),
                       login ? item->name + QStringLiteral(" (password)") : item->name, item->id);
        // The entry just added is the last one, so its index is the count minus one. With two keys
        // listed first, the first login gets index 2.
        if (_keyItemId && item->id == *_keyItemId)
            current = _item->count() - 1;
    }
    _item->setPlaceholderText(QStringLiteral("Choose an item"));
    // Set even when it is -1, because filling an empty combo box can select the first entry by
    // itself. With -1 the placeholder shows and no item looks chosen.
    _item->setCurrentIndex(current);
    _item->blockSignals(false);

    const VaultItem* chosen = _keyItemId ? _state.part<ItemQueries>().itemById(*_keyItemId) : nullptr;
    if (choices.empty())
        _itemNote->setText(QStringLiteral("Add an SSH key or a login with the server's password to your vault first."));
    else if (chosen && chosen->type == VaultItemType::login)
        _itemNote->setText(QStringLiteral("The password is used by the built-in terminal and never shown, so the "
                                          "server needs no setup. This server is stored, encrypted, with the login: "
                                          "whoever can use it sees it."));
    else
        _itemNote->setText(QStringLiteral("An SSH key, or a login whose password the server accepts. This server is "
                                          "stored, encrypted, with it: whoever can use it sees it."));

    // Without a chosen item there are no certificates either. The choice is cleared, not just
    // hidden, so a switch the user cannot see never saves as on; going to an item without
    // certificates and back leaves it off.
    const bool certificates = chosen && _state.part<ServerConnections>().canUseCertificates(*chosen);
    if (!certificates)
        _certificate = false;
    _certificateRow->setVisible(certificates);
    // toggled also fires for changes made in code and its handler writes _certificate. Blocking it
    // keeps the flow one way here, from the member to the switch.
    _certificateSwitch->blockSignals(true);
    _certificateSwitch->setChecked(_certificate);
    _certificateSwitch->blockSignals(false);

    // A new server has no id to look up, so it has no known host. The card needs a saved server, a
    // stored key and no pending request to forget it.
    const std::optional<QString> pinned =
        _server ? _state.part<ServerConnections>().knownHost(_server->id) : std::optional<QString>();
    _trusted->setVisible(_server && !_forget && pinned.has_value());
    if (pinned)
        _fingerprint->setText(*pinned);
    _save->setEnabled(!_busy);
}

// Keeps the item's id and not its index, because refresh() rebuilds the list and positions can
// shift when the vault changes. The refresh also updates the note and the certificate row for the
// new choice.
void ServerEditor::_chooseItem(int index) {
    if (index < 0)
        _keyItemId.reset();
    else
        _keyItemId = _item->itemData(index).toString();
    refresh();
}

// Works out all the messages before returning, so the user sees every problem at once and messages
// for corrected fields disappear. Names, host and user are judged after trimming, so a field
// holding only spaces counts as empty.
bool ServerEditor::validate() {
    const QString nameError =
        _name->text().trimmed().isEmpty() ? QStringLiteral("Give this server a name.") : QString();
    const QString hostError =
        _host->text().trimmed().isEmpty() ? QStringLiteral("Enter a host name or IP.") : QString();
    const QString port = portError(_port->text());
    const QString userError =
        _username->text().trimmed().isEmpty() ? QStringLiteral("Enter the user to log in as.") : QString();
    const QString itemError = _keyItemId ? QString() : QStringLiteral("Pick the SSH key or login this server uses.");
    // The length is taken before trimming, so blank lines at the end count although save() drops
    // them. It counts UTF-16 units, so one emoji usually takes two or more.
    const QString notesError =
        _notes->toPlainText().size() > maxNotes ? QStringLiteral("Keep notes under 10,000 characters.") : QString();
    editorShowError(_nameError, nameError);
    editorShowError(_hostError, hostError);
    editorShowError(_portError, port);
    editorShowError(_usernameError, userError);
    editorShowError(_itemError, itemError);
    editorShowError(_notesError, notesError);
    _name->setProperty("state", nameError.isEmpty() ? QString() : QStringLiteral("error"));
    return nameError.isEmpty() && hostError.isEmpty() && port.isEmpty() && userError.isEmpty() && itemError.isEmpty() &&
           notesError.isEmpty();
}

// Stores the form, then forgets the host key if asked, then closes. On failure the form stays open
// with its text, ready for another try.
QCoro::Task<> ServerEditor::save() {
    if (_busy || !validate())
        co_return;
    // The editor can be destroyed while a task is awaited. This pointer then becomes null, and it
    // has to be checked after each co_await before any member is touched.
    QPointer<ServerEditor> self = this;
    // Blocks a second save while this one is running; the refresh shows it by disabling the
    // button.
    _busy = true;
    refresh();

    // Starting from the existing server carries over what the form does not edit, such as its id.
    Server base = _server.value_or(Server{});
    if (!_server) {
        base.port = 22;
        base.useCertificate = false;
        base.editable = true;
    }
    // The port needs no check of its own here, because validate() has just accepted the same text.
    base = base.copyWith({.name = _name->text().trimmed(),
                          .host = _host->text().trimmed(),
                          .port = _port->text().trimmed().toInt(),
                          .username = _username->text().trimmed(),
                          .keyItemId = _keyItemId,
                          .useCertificate = _certificate,
                          .notes = _notes->toPlainText().trimmed()});
    AppState* state = &_state;
    // The lambda is not a coroutine itself: it copies its captures into the parameters of
    // serverEditorStore(), so the task does not depend on the lambda or the editor staying alive.
    auto saving = guard(this, [state, base]() { return serverEditorStore(state, base); });
    const bool saved = co_await saving;
    if (!self)
        co_return;
    // Runs only after a successful save, so a failed one leaves the trusted key in place. _forget
    // stays set in that case and applies to the next attempt.
    if (saved && _forget && _server) {
        const QString serverId = _server->id;
        auto forgetting =
            guard(this, [state, serverId]() { return state->part<ServerConnections>().forgetHost(serverId); });
        co_await forgetting;
        if (!self)
            co_return;
    }
    if (saved) {
        accept();
        co_return;
    }
    // Reached only when saving failed. Clearing the flag before the refresh is what enables the
    // Save button again.
    _busy = false;
    refresh();
}

// With a servers screen around the context, the editor becomes a page of it; otherwise it is a
// dialog with a parent found from the context. The context is not used after the wait, since it
// may be gone by then.
QCoro::Task<> showServerEditor(QWidget* context, std::optional<Server> server) {
    AppState& state = AppScope::read(context);
    QPointer<ServersScreen> screen = ServersScreen::of(context);
    auto* editor = new ServerEditor(state, std::move(server), screen ? nullptr : dialogParent(context));
    QPointer<ServerEditor> alive = editor;
    if (screen) {
        // A QDialog is a window of its own by default. Plain widget flags let it be embedded as a
        // page.
        editor->setWindowFlags(Qt::Widget);
        screen->pushPage(editor);
    }
    auto shown = awaitDialog(editor);
    co_await shown;
    // Accepting or rejecting a dialog only hides it, so the page still has to be taken off the
    // screen. Both pointers are checked because either object may have been destroyed during the
    // wait.
    if (screen && alive)
        screen->popPage(alive);
}

} // namespace zelvon
