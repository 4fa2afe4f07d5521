/*
 * Builds the servers list and keeps it in step with the state. ServersScreen::refresh picks the
 * loading, empty or list page, then either updates the existing cards in place or replaces them
 * all when the ids or their order differ. Each ServerCard holds its own copy of the server and
 * looks up the sign-in item anew whenever it draws its labels or opens the terminal or files, so
 * approval is judged at the moment of the press. Constructors build the widgets first and fill
 * them last, because the filling methods use nearly all of them. Replaced widgets are hidden at
 * once and deleted later.
 */
#include "features/servers/servers_screen.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/server_connections.h"
#include "features/files/files_screen.h"
#include "features/servers/server_editor.h"
#include "features/terminal/terminal.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/approval_gate.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/share_sheet.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Builds the two card buttons alike. The object name is read as Latin-1, so it should stay plain
// ASCII.
QPushButton* serversButton(const QString& text, const char* objectName, const QIcon& icon, bool outlined,
                           QWidget* parent) {
    auto* button = new QPushButton(icon, text, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    // Set just for outlined buttons; on the others the property does not exist, rather than being
    // false.
    if (outlined)
        button->setProperty("outlined", true);
    button->setIconSize(QSize(18, 18));
    return button;
}

// The sign-in item of a server, or null when it is gone or not visible.
const VaultItem* serversKeyItem(AppState& state, const Server& server) {
    // Callers use the pointer within one call and look it up again the next time, so none of them
    // holds on to an item that may change or go.
    return server.keyItemId ? state.part<ItemQueries>().itemById(*server.keyItemId) : nullptr;
}

} // namespace

// ---- Notes ----

ServerNotes::ServerNotes(const Server& server, QWidget* parent)
    : QFrame(parent)
    , _text(nullptr)
    , _toggle(nullptr) {
    setObjectName(QStringLiteral("serverNotes"));
    setProperty("card", true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::m, space::s + space::xxs));
    layout->setSpacing(space::xs + space::xxs);
    auto* head = new QHBoxLayout;
    auto* icon = new QLabel(this);
    setIconPixmap(icon, symbolIcon(Symbol::notes, icon), 16);
    head->addWidget(icon);
    auto* heading = new Heading(QStringLiteral("Notes"), this);
    heading->setObjectName(QStringLiteral("serverNotesHeading"));
    head->addWidget(heading, 1);
    layout->addLayout(head);
    _text = plainTextLine(QString(), this, "serverNotesText");
    _text->setWordWrap(true);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(_text);
    _toggle = new QPushButton(this);
    _toggle->setObjectName(QStringLiteral("serverNotesToggle"));
    _toggle->setProperty("flat", true);
    connect(_toggle, &QPushButton::clicked, this, [this] { setExpanded(!_expanded); });
    layout->addWidget(_toggle, 0, Qt::AlignLeft);
    // Comes last because it runs _apply, which uses both the text label and the toggle.
    setServer(server);
}

// The expanded state is left alone, so notes that the user opened stay open when a refresh brings
// the same server again.
void ServerNotes::setServer(const Server& server) {
    _notes = server.notes;
    _name = server.name;
    _apply();
}

// Four short lines have 3 breaks and count as long; a single line of 240 characters does not,
// while one of 241 does.
bool ServerNotes::isLong(const QString& notes) {
    return notes.count(QLatin1Char('\n')) >= 3 || notes.size() > 240;
}

void ServerNotes::setExpanded(bool expanded) {
    _expanded = expanded;
    _apply();
}

// Derives everything visible from _notes, _name and _expanded, so it can be run again after a
// change to any of them. It works from the full notes and never from the label's text, which may
// already be shortened.
void ServerNotes::_apply() {
    const bool longNotes = isLong(_notes);
    QString shown = _notes;
    if (longNotes && !_expanded) {
        // At most three lines: the first three line breaks end them, and a long single line is cut by width.
        const QStringList lines = _notes.split(QLatin1Char('\n'));
        // For "a\nb\nc\nd" this keeps "a\nb\nc", 5 of 7 characters, and the shorter size then adds
        // the ellipsis. A single line of 300 characters is kept whole and gets no ellipsis; the
        // height limit alone hides its wrapped rest.
        shown = lines.mid(0, 3).join(QLatin1Char('\n'));
        const QFontMetrics metrics(_text->font());
        const int lineHeight = metrics.lineSpacing();
        // Three lines of the label's font plus 2 pixels to spare. Wrapping can turn even three
        // short paragraphs into more lines, which this limit also holds back.
        _text->setMaximumHeight(lineHeight * 3 + 2);
        if (shown.size() < _notes.size())
            shown += QStringLiteral("…");
    } else {
        // Lifts the limit of an earlier collapsed state; without this, expanded or newly shortened
        // notes would stay clipped.
        _text->setMaximumHeight(QWIDGETSIZE_MAX);
    }
    _text->setText(shown);
    // The accessible name carries the full notes even while collapsed, so a screen reader is not
    // limited to the visible part.
    _text->setAccessibleName(QStringLiteral("Notes for ") + _name + QStringLiteral(": ") + _notes);
    _toggle->setVisible(longNotes);
    _toggle->setText(_expanded ? QStringLiteral("Show less") : QStringLiteral("Show all"));
}

// ---- Server card ----

ServerCard::ServerCard(AppState& state, const Server& server, QWidget* parent)
    : QFrame(parent)
    , _state(state)
    , _server(server) {
    setObjectName(QStringLiteral("serverCard"));
    setProperty("card", true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(space::l, space::m + space::xxs, space::m, space::m + space::xxs);
    layout->setSpacing(space::s);

    auto* top = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(space::xxs);
    _name = new Heading(QString(), this);
    _name->setObjectName(QStringLiteral("serverName"));
    _name->setTextFormat(Qt::PlainText);
    _name->setFont(currentTheme().font(TextStyle::titleMedium));
    titles->addWidget(_name);
    _address = plainTextLine(QString(), this, "serverAddress");
    _address->setFont(monospaceFont(11));
    _address->setProperty("textStyle", QStringLiteral("muted"));
    _address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    titles->addWidget(_address);
    top->addLayout(titles, 1);
    _menu = new QToolButton(this);
    _menu->setObjectName(QStringLiteral("serverMenu"));
    _menu->setIcon(symbolIcon(Symbol::more, this));
    _menu->setPopupMode(QToolButton::InstantPopup);
    // The button already shows its own symbol, so the small arrow that Qt adds for a menu is
    // hidden.
    _menu->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; }"));
    auto* menu = new QMenu(_menu);
    _editAction = menu->addAction(QStringLiteral("Edit"));
    _editAction->setObjectName(QStringLiteral("serverEditAction"));
    connect(_editAction, &QAction::triggered, this, [this] { edit(); });
    QAction* removeAction = menu->addAction(QStringLiteral("Remove"));
    removeAction->setObjectName(QStringLiteral("serverRemoveAction"));
    // remove() is a coroutine that waits for an answer, so it is started as a view task instead of
    // being called and dropped.
    connect(removeAction, &QAction::triggered, this, [this] { startViewTask(this, remove()); });
    _menu->setMenu(menu);
    top->addWidget(_menu, 0, Qt::AlignTop);
    layout->addLayout(top);

    _pills = new QWidget(this);
    _pills->setObjectName(QStringLiteral("serverPills"));
    auto* pillRow = new QHBoxLayout(_pills);
    pillRow->setContentsMargins(margins(space::none));
    pillRow->setSpacing(space::xs + space::xxs);
    layout->addWidget(_pills);

    _notes = new ServerNotes(server, this);
    layout->addWidget(_notes);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(space::s);
    _connect =
        serversButton(QStringLiteral("Connect"), "serverConnect", symbolIcon(Symbol::terminal, this), false, this);
    _files = serversButton(QStringLiteral("Files"), "serverFiles", symbolIcon(Symbol::folder, this), true, this);
    connect(_connect, &QPushButton::clicked, this, [this] { connectTerminal(); });
    connect(_files, &QPushButton::clicked, this, [this] { openFiles(); });
    buttons->addWidget(_connect);
    buttons->addWidget(_files);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // Fills in the texts, icons and labels; it must follow the creation of every widget it
    // touches.
    setServer(server);
}

// Used both for the first filling and for later refreshes in place. The copy is stored first
// because _rebuildPills reads _server and not the argument.
void ServerCard::setServer(const Server& server) {
    _server = server;
    _name->setText(server.name);
    _address->setText(server.address());
    _menu->setToolTip(QStringLiteral("More actions for ") + server.name);
    _menu->setAccessibleName(QStringLiteral("More actions for ") + server.name);
    // The Edit entry follows the server's editable flag on each update, so it can appear or vanish
    // while the card lives.
    _editAction->setVisible(server.editable);
    _notes->setServer(server);
    _notes->setVisible(!server.notes.isEmpty());
    _connect->setAccessibleName(QStringLiteral("Connect to ") + server.name);
    _files->setAccessibleName(QStringLiteral("Files on ") + server.name);
    // The icons are made again with the current palette colours, which also replaces the plain
    // ones from the constructor. Files takes the highlight colour, Connect the colour of text on a
    // highlight.
    _files->setIcon(symbolIcon(Symbol::folder, this, palette().color(QPalette::Highlight)));
    _connect->setIcon(symbolIcon(Symbol::terminal, this, palette().color(QPalette::HighlightedText)));
    _rebuildPills();
}

// Empties the row and builds it anew, since which labels exist depends on the linked item and the
// known host. The order is sign-in, host, vault, approval; the last two need an item and are left
// out without one.
void ServerCard::_rebuildPills() {
    // The cast relies on the constructor having given _pills a QHBoxLayout.
    auto* row = static_cast<QHBoxLayout*>(_pills->layout());
    while (QLayoutItem* item = row->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater waits for the event loop, so without hiding, the old labels could still
            // be seen among the new ones.
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands the layout item to the caller. Deleting it does not delete its widget, and
        // the trailing stretch has no widget at all.
        delete item;
    }
    const VaultItem* item = serversKeyItem(_state, _server);
    if (item) {
        // A login supplies a password; an item of another type is labelled as an SSH key.
        const bool login = item->type == VaultItemType::login;
        auto* signIn = new Pill(item->name, _pills, symbolIcon(login ? Symbol::password : Symbol::key, this),
                                QStringLiteral("muted"),
                                (login ? QStringLiteral("Password from: ") : QStringLiteral("SSH key: ")) + item->name);
        signIn->setObjectName(QStringLiteral("serverSignInPill"));
        row->addWidget(signIn);
    } else {
        auto* missing = new Pill(QStringLiteral("No sign-in linked"), _pills, {}, QStringLiteral("error"),
                                 QStringLiteral("No SSH key or login linked"));
        missing->setObjectName(QStringLiteral("serverSignInPill"));
        row->addWidget(missing);
    }
    if (_state.part<ServerConnections>().knownHost(_server.id)) {
        auto* verified = new Pill(QStringLiteral("Host verified"), _pills, symbolIcon(Symbol::shield, this));
        verified->setObjectName(QStringLiteral("serverVerifiedPill"));
        row->addWidget(verified);
    }
    if (item) {
        auto* vault = new VaultBadge(item->vaultId, _pills);
        vault->setObjectName(QStringLiteral("serverVaultBadge"));
        row->addWidget(vault);
        auto* approval = new ApprovalPill(item->id, _pills);
        approval->setObjectName(QStringLiteral("serverApprovalPill"));
        row->addWidget(approval);
    }
    row->addStretch(1);
}

// When the linked item may not be opened now, this shows the approval gate and returns without
// opening the terminal itself. A server with no linked item goes straight to the terminal screen.
void ServerCard::connectTerminal() {
    const VaultItem* item = serversKeyItem(_state, _server);
    if (item && !_state.part<ApprovalPolicy>().canOpenNow(*item)) {
        startViewTask(this, showApprovalGate(this, item->id));
        return;
    }
    openTerminalScreen(this, _server);
}

// Applies the same approval check as connectTerminal, so a change to the rule belongs in both.
void ServerCard::openFiles() {
    const VaultItem* item = serversKeyItem(_state, _server);
    if (item && !_state.part<ApprovalPolicy>().canOpenNow(*item)) {
        startViewTask(this, showApprovalGate(this, item->id));
        return;
    }
    openFilesScreen(this, _server);
}

// The editor takes the server by value, so a refresh that replaces this card does not change what
// is being edited.
void ServerCard::edit() {
    startViewTask(this, showServerEditor(this, _server));
}

// Asks first, then deletes through the state. The card can be deleted during either wait, because
// a refresh with a changed list replaces the cards; what is needed afterwards is therefore guarded
// or copied.
QCoro::Task<> ServerCard::remove() {
    QPointer<ServerCard> self = this;
    const QString title = QStringLiteral("Remove \"") + _server.name + QStringLiteral("\"?");
    auto asking = confirm(this, QStringLiteral("Remove"),
                          QStringLiteral("The SSH key or login stays in your vault. This cannot be undone."), title);
    const bool confirmed = co_await asking;
    // The order matters: self turns null when the card is deleted, and it has to be tested before
    // this is used again.
    if (!confirmed || !self || !isStillShown(this))
        co_return;
    // The state pointer and the id are copied so that the deletion callback does not read the
    // card's members.
    AppState* state = &_state;
    const QString serverId = _server.id;
    auto removing =
        guard(this, [state, serverId]() { return state->part<ServerConnections>().deleteServer(serverId); });
    co_await removing;
}

// ---- Open sessions ----

OpenSessionsCard::OpenSessionsCard(AppState& state, QWidget* parent)
    : QFrame(parent)
    , _state(state) {
    setObjectName(QStringLiteral("openSessionsCard"));
    setProperty("card", true);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(space::l, space::m, space::m, space::m);
    auto* icon = new QLabel(this);
    setIconPixmap(icon, symbolIcon(Symbol::terminal, icon), 24);
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(space::xxs);
    _title = new Heading(QString(), this);
    _title->setObjectName(QStringLiteral("openSessionsTitle"));
    texts->addWidget(_title);
    _names = plainTextLine(QString(), this, "openSessionsNames");
    _names->setProperty("textStyle", QStringLiteral("muted"));
    _names->setMinimumWidth(40);
    // With an ignored width the names do not ask for room, so a long list cannot widen the card;
    // refresh shortens the text instead.
    _names->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    texts->addWidget(_names);
    layout->addLayout(texts, 1);
    _resume = new QPushButton(QStringLiteral("Resume"), this);
    _resume->setObjectName(QStringLiteral("resumeSessions"));
    connect(_resume, &QPushButton::clicked, this, [this] { _resumeSessions(); });
    layout->addWidget(_resume);
}

// Rebuilds the title and the names from the current sessions. The screen calls it just when there
// is at least one session, so the title for zero is not normally seen.
void OpenSessionsCard::refresh() {
    const auto count = static_cast<int>(_state.part<ServerConnections>().sessions().size());
    const QString title = count == 1 ? QStringLiteral("1 terminal session open")
                                     : QString::number(count) + QStringLiteral(" terminal sessions open");
    _title->setText(title);
    QStringList names;
    // An empty session pointer adds no name, although it is still part of the count in the title.
    for (const auto& session : _state.part<ServerConnections>().sessions())
        if (session)
            names << session->server().name;
    const QString joined = names.join(QStringLiteral(", "));
    _names->setToolTip(joined);
    // Cuts the names to the label's present width, taken as at least 40 pixels; the tooltip keeps
    // the full list.
    _names->setText(QFontMetrics(_names->font()).elidedText(joined, Qt::ElideRight, std::max(40, _names->width())));
    _resume->setAccessibleName(QStringLiteral("Resume ") + title);
}

// Makes the whole card act like the Resume button. As with a button, letting go outside the card
// cancels the click, and buttons other than the left do nothing.
void OpenSessionsCard::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        _resumeSessions();
}

void OpenSessionsCard::_resumeSessions() {
    // No server is passed, unlike Connect on a card, which names the one to open.
    openTerminalScreen(this, std::nullopt);
}

// ---- Screen ----

ServersScreen::ServersScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state) {
    setObjectName(QStringLiteral("serversScreen"));
    state.part<ServerTerminals>();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    _pages = new PageStack(this);
    outer->addWidget(_pages);

    _main = new QWidget(_pages);
    _main->setObjectName(QStringLiteral("serversMain"));
    auto* mainLayout = new QVBoxLayout(_main);
    mainLayout->setContentsMargins(space::none, space::l, space::none, space::none);
    mainLayout->setSpacing(space::s);
    auto* title = new Heading(QStringLiteral("Servers"), _main);
    title->setObjectName(QStringLiteral("serversTitle"));
    title->setFont(currentTheme().font(TextStyle::titleLarge));
    title->setContentsMargins(PageBody::padding + space::s, space::none, space::none, space::none);
    mainLayout->addWidget(title);

    _body = new QStackedWidget(_main);
    mainLayout->addWidget(_body, 1);

    _loading = makeLoadingPage(_body, QStringLiteral("Loading servers"), 160,
                               plainTextLine(QStringLiteral("Loading servers"), nullptr, "serversLoadingText"))
                   .page;
    _loading->setObjectName(QStringLiteral("serversLoading"));
    _body->addWidget(_loading);

    _empty = new EmptyState(symbolIcon(Symbol::server, this), QStringLiteral("No servers yet"),
                            QStringLiteral("Add the servers you connect to. Each signs in with an SSH key or a login "
                                           "(password) from your vault; the server needs no setup."),
                            _body, QStringLiteral("Add server"),
                            [this] { startViewTask(this, showServerEditor(this, std::nullopt)); });
    _empty->setObjectName(QStringLiteral("serversEmpty"));
    _body->addWidget(_empty);

    _list = new PageBody(_body);
    _list->setObjectName(QStringLiteral("serversList"));
    _sessions = new OpenSessionsCard(state, _list);
    _list->addChild(_sessions);
    _cardColumn = new QWidget(_list);
    _cardLayout = new QVBoxLayout(_cardColumn);
    _cardLayout->setContentsMargins(margins(space::none));
    _cardLayout->setSpacing(space::m);
    _list->addChild(_cardColumn);
    // Room below the last card, so the floating button never covers it.
    auto* spacer = new QWidget(_list);
    // The button is 48 high and sits 24 above the bottom, 72 in all, so 80 leaves 8 to spare.
    spacer->setFixedHeight(80);
    _list->addChild(spacer);
    _body->addWidget(_list);

    _pages->setMainPage(_main);

    // The button is a child of _main but in no layout, so it can float over the list;
    // _placeAddButton sets its size and position.
    _add = new QPushButton(symbolIcon(Symbol::plus, this, palette().color(QPalette::HighlightedText)),
                           QStringLiteral("Add server"), _main);
    _add->setObjectName(QStringLiteral("addServer"));
    _add->setMinimumHeight(48);
    _add->setIconSize(QSize(18, 18));
    connect(_add, &QPushButton::clicked, this, [this] { startViewTask(this, showServerEditor(this, std::nullopt)); });
    _add->raise();
    // Installed after _add exists, because the filter moves that button whenever _main is resized.
    _main->installEventFilter(this);

    new RefreshCoalescer(state, this, [this] { refresh(); });
    // Fills the page right away instead of waiting for the coalescer to call; all widgets have to
    // exist by now.
    refresh();
}

// The search starts with the view itself and climbs through its parents, so a screen finds itself
// and a null view gives null.
ServersScreen* ServersScreen::of(QWidget* view) {
    for (QWidget* at = view; at; at = at->parentWidget())
        if (auto* screen = qobject_cast<ServersScreen*>(at))
            return screen;
    return nullptr;
}

void ServersScreen::pushPage(QWidget* page) {
    _pages->pushPage(page);
}

void ServersScreen::popPage(QWidget* page) {
    _pages->popPage(page);
}

QWidget* ServersScreen::currentPage() const {
    return _pages->currentPage();
}

// Can be run at any time and as often as needed, since it compares the state with the cards on
// show and keeps no record of what changed.
void ServersScreen::refresh() {
    const std::vector<Server> servers = _state.part<ServerConnections>().servers();
    // An empty list means "no servers" only after a sync; before that it may just not have
    // arrived, so the loading page is shown.
    if (servers.empty())
        _body->setCurrentWidget(_state.hasSynced ? static_cast<QWidget*>(_empty) : _loading);
    else
        _body->setCurrentWidget(_list);
    _sessions->setVisible(!_state.part<ServerConnections>().sessions().empty());
    if (!_state.part<ServerConnections>().sessions().empty())
        _sessions->refresh();

    bool sameOrder = servers.size() == _cards.size();
    // The size test comes first and stops the loop, so _cards is never read past its end. With
    // cards a, b and servers b, a the sizes match, but the first ids differ and the cards are
    // rebuilt.
    for (std::size_t i = 0; sameOrder && i < servers.size(); ++i)
        sameOrder = _cards[i]->server().id == servers[i].id;
    if (sameOrder) {
        // Updating in place keeps the widgets, and with them the focus, an open menu and expanded
        // notes.
        for (std::size_t i = 0; i < servers.size(); ++i)
            _cards[i]->setServer(servers[i]);
    } else {
        for (ServerCard* card : _cards) {
            _cardLayout->removeWidget(card);
            card->hide();
            // A card may be the source of the event that led here, so it is not deleted directly.
            card->deleteLater();
        }
        // The old pointers are dropped before new cards are added, so cards() does not return one
        // that awaits deletion.
        _cards.clear();
        for (const Server& server : servers) {
            auto* card = new ServerCard(_state, server, _cardColumn);
            _cardLayout->addWidget(card);
            _cards.push_back(card);
        }
    }
    // The floating button is the last stop of the page, after the open sessions and the cards made here.
    placeTabStopsBefore(_add, {_sessions, _cardColumn});
    _placeAddButton();
}

bool ServersScreen::eventFilter(QObject* watched, QEvent* event) {
    // The new size is already in force when the resize event arrives, so the position can be
    // worked out from it here.
    if (watched == _main && event->type() == QEvent::Resize)
        _placeAddButton();
    // The event is passed on and not swallowed, so _main still lays out its own children.
    return QWidget::eventFilter(watched, event);
}

// Keeps the button 24 from the right and bottom edges, at least 140 wide and 48 high. In an 800 by
// 600 page with a width hint of 130 it becomes 140 by 48 at (636, 528).
void ServersScreen::_placeAddButton() {
    _add->adjustSize();
    const QSize size(std::max(_add->sizeHint().width(), 140), 48);
    _add->resize(size);
    _add->move(_main->width() - size.width() - 24, _main->height() - size.height() - 24);
    // Raised each time so that the button stays above its sibling, the page body.
    _add->raise();
}

} // namespace zelvon
