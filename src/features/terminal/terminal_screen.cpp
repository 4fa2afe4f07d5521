/*
 * Builds the terminal page: a strip with one tab per session, and below it a stack of panes that
 * hold the terminal, an overlay for connection states, suggestions and a key bar. Which sessions
 * exist and which one is selected is kept in ServerConnections; clicks and shortcuts call into it
 * or into the session, and refresh() brings tabs and panes in line with it. Overlay and tabs also
 * follow their own session's changed signal. A session can end while widgets that show it still
 * exist, which is why menus and cards reach it through a QPointer.
 */
#include "features/terminal/terminal_screen.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/server_connections.h"

#include "features/terminal/key_bar.h"
#include "features/terminal/server_terminals.h"
#include "features/terminal/suggestion_bar.h"
#include "features/terminal/terminal_a11y.h"
#include "features/terminal/terminal_session.h"
#include "features/terminal/terminal_view.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/approval_gate.h"
#include "widgets/guard.h"
#include "widgets/host_key_question.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

constexpr int kTerminalDefaultFontSize = 14;

QString terminalStatusWord(SessionStatus status) {
    switch (status) {
    case SessionStatus::connecting:
        return QStringLiteral("connecting");
    case SessionStatus::connected:
        return QStringLiteral("connected");
    case SessionStatus::closed:
        return QStringLiteral("closed");
    case SessionStatus::failed:
        return QStringLiteral("failed");
    }
    return {};
}

// The key item of the session's server when it exists and the user cannot open it now.
const VaultItem* terminalGatedItem(AppState& state, const TerminalSession& session) {
    const std::optional<QString>& keyItemId = session.server().keyItemId;
    const VaultItem* item = keyItemId ? state.part<ItemQueries>().itemById(*keyItemId) : nullptr;
    // Null covers three cases: the server has no key item, its id leads to no item, or the item
    // can be opened now.
    if (!item || state.part<ApprovalPolicy>().canOpenNow(*item))
        return nullptr;
    return item;
}

// One tab of the strip: status dot, name, close button.
class TerminalTab final : public QFrame {
public:
    // A tab lives until the next _rebuildTabs(), so its index and its selected look are fixed
    // here; what can change meanwhile is the status, which _apply() follows through changed.
    TerminalTab(AppState& state, TerminalSession& session, int index, bool selected, QWidget* parent)
        : QFrame(parent)
        , _state(state)
        , _session(&session)
        , _index(index)
        , _selected(selected) {
        setObjectName(QStringLiteral("terminalTab"));
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(space::m, space::none, space::xs, space::none);
        layout->setSpacing(space::s);
        _dot = new QLabel(this);
        _dot->setFixedSize(8, 8);
        layout->addWidget(_dot);
        _name = plainTextLabel(session.server().name, this, "terminalTabName");
        _name->setWordWrap(false);
        QFont font = _name->font();
        font.setBold(selected);
        _name->setFont(font);
        layout->addWidget(_name);
        QToolButton* close = makeBarButton(symbolIcon(Symbol::close, this, QColor::fromRgb(0xDCDEE8)),
                                           QStringLiteral("Close session ") + session.server().name,
                                           QStringLiteral("terminalTabClose"), this);
        close->setIconSize(QSize(12, 12));
        AppState* target = &state;
        const TerminalSession* closing = &session;
        connect(close, &QToolButton::clicked, this,
                [target, closing] { target->part<ServerConnections>().closeSession(closing); });
        layout->addWidget(close);
        setStyleSheet(selected ? QStringLiteral("QFrame#terminalTab { background: #070B13; border-top: 2px solid "
                                                "#00B4FF; } QLabel { color: #DCDEE8; }")
                               : QStringLiteral("QFrame#terminalTab { background: transparent; border-top: 2px solid "
                                                "transparent; } QLabel { color: #A0A4B8; }"));
        connect(&session, &TerminalSession::changed, this, [this] { _apply(); });
        _apply();
        // Read as a tab, chosen with the keyboard as with the pointer.
        setAccessibleRole(this, QAccessible::PageTab);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QFrame::mouseReleaseEvent(event);
        _state.part<ServerConnections>().selectSession(_index);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            _state.part<ServerConnections>().selectSession(_index);
            return;
        }
        QFrame::keyPressEvent(event);
    }

private:
    // Turns the status into the dot's colour and, because a colour says nothing to a screen
    // reader, into a word in the accessible name: the server's name, a comma and "connected", for
    // example.
    void _apply() {
        if (!_session)
            return;
        QColor colour;
        switch (_session->status()) {
        case SessionStatus::connecting:
            colour = QColor::fromRgb(TerminalColours::cursor);
            break;
        case SessionStatus::connected:
            colour = QColor::fromRgb(0x7EE2A8);
            break;
        case SessionStatus::closed:
            colour = QColor::fromRgb(0x6B7088);
            break;
        case SessionStatus::failed:
            colour = QColor::fromRgb(0xFF7B72);
            break;
        }
        _dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(colour.name()));
        setAccessibleName(_session->server().name + QStringLiteral(", ") + terminalStatusWord(_session->status()));
    }

    AppState& _state;
    QPointer<TerminalSession> _session;
    int _index;
    bool _selected;
    QLabel* _dot;
    QLabel* _name;
};

} // namespace

// ---- Overlay ----

TerminalOverlay::TerminalOverlay(AppState& state, TerminalSession& session, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _session(&session) {
    setObjectName(QStringLiteral("terminalOverlay"));
    connect(&session, &TerminalSession::changed, this, &TerminalOverlay::refresh);
    refresh();
}

// The old widgets are hidden at once, so they are not seen beside the new ones, but deleted later:
// a click on Try again may change the session and run refresh() while that button is still
// handling the click. The pointers are set to null so that _place() skips them.
void TerminalOverlay::_clear() {
    if (_card) {
        _card->hide();
        _card->deleteLater();
        _card = nullptr;
    }
    if (_reconnect) {
        _reconnect->hide();
        _reconnect->deleteLater();
        _reconnect = nullptr;
    }
}

// Starts from nothing on each call and picks one look. A host key question comes before the
// status; without one, connected shows nothing, closed a Reconnect button in the corner,
// connecting a card with a busy ring, and failed a card with the error and the ways to go on.
void TerminalOverlay::refresh() {
    _clear();
    if (!_session)
        return;
    TerminalSession& session = *_session;
    QPointer<TerminalSession> target = &session;
    const SessionStatus status = session.status();
    const std::optional<HostKeyPrompt>& prompt = session.hostKeyPrompt();
    // A closed session is not dimmed, so its last output stays readable, yet the layer must take
    // clicks then: the attribute set below also covers child widgets, and Reconnect would not get
    // its own.
    _dims = prompt.has_value() || status == SessionStatus::connecting || status == SessionStatus::failed;
    // The layer lets clicks through to the terminal unless it shows a card.
    setAttribute(Qt::WA_TransparentForMouseEvents, !_dims && status != SessionStatus::closed);

    if (status == SessionStatus::connected && !prompt) {
        update();
        return;
    }
    if (status == SessionStatus::closed && !prompt) {
        _reconnect = new QPushButton(QStringLiteral("Reconnect"), this);
        _reconnect->setObjectName(QStringLiteral("terminalReconnect"));
        connect(_reconnect, &QPushButton::clicked, this, [this, target] {
            if (target)
                startViewTask(this, target->connect());
        });
        // A child added to a parent that is already visible stays hidden until it is shown; the
        // card needs the same below.
        _reconnect->show();
        _place();
        update();
        return;
    }

    // The card sits in a scroll area so that a long error or question can still be reached in a
    // small window; _place() limits its height.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("terminalOverlayCard"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* card = new QFrame(scroll);
    card->setProperty("card", true);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(margins(space::l + space::xs, space::l + space::xxs));
    layout->setSpacing(space::s + space::xxs);
    scroll->setWidget(card);
    _card = scroll;
    const QString host = session.server().host;

    if (prompt) {
        // previouslyTrusted goes along just for a changed key; otherwise the question gets
        // nullopt. The answer goes back through target, since the session may have ended while the
        // question stood open.
        addHostKeyQuestion(card, layout,
                           HostKeyFacts{host, prompt->keyType, prompt->fingerprint,
                                        prompt->isChangedKey() ? prompt->previouslyTrusted : std::nullopt},
                           [target](bool trust) {
                               if (target)
                                   target->answerHostKey(trust);
                           });
    } else if (status == SessionStatus::connecting) {
        auto* row = new QHBoxLayout;
        auto* ring = new QProgressBar(card);
        // A range from 0 to 0 makes the bar a busy indicator, as there is no measure of progress
        // while connecting.
        ring->setRange(0, 0);
        ring->setFixedWidth(40);
        row->addWidget(ring);
        const QString text = QStringLiteral("Connecting to ") + session.server().address() + QStringLiteral("…");
        QLabel* label = plainTextLabel(text, card, "terminalConnecting");
        row->addWidget(new LiveRegion(label, text, false, card), 1);
        layout->addLayout(row);
    } else {
        auto* symbol = new QLabel(card);
        symbol->setPixmap(symbolIcon(Symbol::error, this, QColor::fromRgb(0xFF7B72)).pixmap(32, 32));
        layout->addWidget(symbol);
        const QString message = session.error().value_or(QStringLiteral("Unknown error."));
        auto* block = new QWidget(card);
        auto* blockLayout = new QVBoxLayout(block);
        blockLayout->setContentsMargins(margins(space::none));
        auto* heading = new Heading(QStringLiteral("Could not connect"), block);
        heading->setObjectName(QStringLiteral("terminalFailedHeading"));
        blockLayout->addWidget(heading);
        blockLayout->addWidget(plainTextLabel(message, block, "terminalFailedMessage"));
        layout->addWidget(new LiveRegion(block, QStringLiteral("Could not connect. ") + message, true, card));
        auto* buttons = new QHBoxLayout;
        buttons->addStretch(1);
        // Asking for access is offered when the session's key item cannot be opened now; Try again
        // is there either way.
        if (const VaultItem* gated = terminalGatedItem(_state, session)) {
            auto* ask = new QPushButton(QStringLiteral("Ask for access"), card);
            ask->setIcon(symbolIcon(Symbol::lock, ask));
            ask->setObjectName(QStringLiteral("terminalAskAccess"));
            ask->setProperty("outlined", true);
            // A copy of the id, because the item behind the pointer may be gone by the time of the
            // click.
            const QString itemId = gated->id;
            connect(ask, &QPushButton::clicked, this,
                    [this, itemId] { startViewTask(this, showApprovalGate(this, itemId)); });
            buttons->addWidget(ask);
        }
        auto* retry = new QPushButton(QStringLiteral("Try again"), card);
        retry->setObjectName(QStringLiteral("terminalTryAgain"));
        connect(retry, &QPushButton::clicked, this, [this, target] {
            if (target)
                startViewTask(this, target->connect());
        });
        buttons->addWidget(retry);
        layout->addLayout(buttons);
    }
    scroll->show();
    _place();
    update();
}

void TerminalOverlay::_place() {
    if (_reconnect) {
        _reconnect->adjustSize();
        _reconnect->move(width() - _reconnect->width() - 12, height() - _reconnect->height() - 12);
    }
    if (_card) {
        // The card takes the width less 32, between 200 and 460: an overlay of 390 gives 358 with
        // 16 left on both sides, one of 1,000 gives 460 with 270. Below 232 the card keeps its 200
        // pixels.
        const int cardWidth = std::min(460, std::max(200, width() - 32));
        auto* scroll = static_cast<QScrollArea*>(_card);
        const int wanted = scroll->widget() ? scroll->widget()->sizeHint().height() + 4 : 200;
        // A card that wants 304 in an overlay 250 high gets 218 and scrolls; it does not go below
        // 80 unless it wants less.
        const int cardHeight = std::min(wanted, std::max(80, height() - 32));
        _card->setGeometry((width() - cardWidth) / 2, (height() - cardHeight) / 2, cardWidth, cardHeight);
    }
}

void TerminalOverlay::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _place();
}

void TerminalOverlay::paintEvent(QPaintEvent*) {
    if (!_dims)
        return;
    QPainter painter(this);
    QColor dim = QColor::fromRgba(TerminalColours::background);
    dim.setAlphaF(0.82);
    painter.fillRect(rect(), dim);
}

// ---- Pane ----

TerminalPane::TerminalPane(AppState& state, TerminalSession& session, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _session(&session)
    , _shortcuts(terminalShortcuts()) {
    setObjectName(QStringLiteral("terminalPane"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::none);
    _area = new QWidget(this);
    _area->setObjectName(QStringLiteral("terminalArea"));
    auto* areaLayout = new QVBoxLayout(_area);
    areaLayout->setContentsMargins(margins(space::none));
    _view = new TerminalView(session, _area);
    areaLayout->addWidget(_view);
    attachTerminalSemantics(_view, session.server().name);
    _view->keyHandler = [this](QKeyEvent* event) { return handleKey(event); };
    _view->contextMenuRequested = [this](QPoint at) { showContextMenu(at); };
    // The view fills _area through a layout, while the overlay lies in _area outside that layout,
    // on top of the view; that is why _placeOverlay() sets its size by hand.
    _overlay = new TerminalOverlay(state, session, _area);
    layout->addWidget(_area, 1);
    _suggestions = new SuggestionBar(session, true, this);
    layout->addWidget(_suggestions);
    _keyBar = new TerminalKeyBar(session, this);
    layout->addWidget(_keyBar);
    // The area can change its height while the pane keeps its size, as when the key bar appears,
    // so the pane's resizeEvent() alone would leave the overlay with the old size.
    _area->installEventFilter(this);
    new RefreshCoalescer(state, this, [this] { refresh(); });
    // Comes last because it uses the view, the overlay and both bars.
    refresh();
}

void TerminalPane::refresh() {
    const QWidget* top = window();
    // Judged by the window's width, not the pane's. A narrow window shows the key bar whatever
    // keyBarOnDesktop says; the setting decides in a wide one.
    const bool narrow = (top ? top->width() : width()) < narrowWidth;
    _suggestions->setWide(!narrow);
    _keyBar->setVisible(narrow || _state.keyBarOnDesktop);
    _view->setFontSize(_state.terminalFontSize);
    _placeOverlay();
}

void TerminalPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    refresh();
}

bool TerminalPane::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _area && event->type() == QEvent::Resize)
        _placeOverlay();
    return QWidget::eventFilter(watched, event);
}

void TerminalPane::_placeOverlay() {
    _overlay->setGeometry(_area->rect());
    _overlay->raise();
}

// True means the key is used up here. False leaves it to the view, which covers keys that match no
// shortcut, a session that has ended and a suggestion that was not accepted.
bool TerminalPane::handleKey(QKeyEvent* event) {
    const std::optional<TerminalAction> action = matchTerminalAction(*event, _shortcuts);
    if (!action)
        return false;
    return runAction(*action);
}

// Shortcuts and the session menu share this switch, so both do the same; the menu ignores the
// result.
bool TerminalPane::runAction(TerminalAction action) {
    if (!_session)
        return false;
    TerminalSession& session = *_session;
    ServerConnections& servers = _state.part<ServerConnections>();
    switch (action) {
    case TerminalAction::copy:
        session.copySelection();
        break;
    case TerminalAction::paste:
        session.paste();
        break;
    case TerminalAction::selectAll:
        session.selectAll();
        break;
    case TerminalAction::clear:
        session.clear();
        break;
    case TerminalAction::acceptSuggestion:
        return session.acceptFirstSuggestion();
    case TerminalAction::fontLarger:
        // The size belongs to the app state, not to this pane: panes take it over in their
        // refresh().
        _state.setTerminalFontSize(_state.terminalFontSize + 1);
        break;
    case TerminalAction::fontSmaller:
        _state.setTerminalFontSize(_state.terminalFontSize - 1);
        break;
    case TerminalAction::fontReset:
        _state.setTerminalFontSize(kTerminalDefaultFontSize);
        break;
    case TerminalAction::newTab:
        _state.part<ServerTerminals>().openTerminal(session.server());
        break;
    case TerminalAction::closeTab:
        // Closing may destroy the session, so nothing after this call touches the reference.
        servers.closeSession(&session);
        break;
    case TerminalAction::nextTab:
        servers.cycleSession(1);
        break;
    case TerminalAction::previousTab:
        servers.cycleSession(-1);
        break;
    case TerminalAction::help:
        showShortcutHelp(this);
        break;
    // Plain Tab belongs to the shell, where it completes commands, so these two actions give the
    // keyboard a way out of the terminal.
    case TerminalAction::leaveForward:
    case TerminalAction::leaveBackward:
        _view->leaveFocus(action == TerminalAction::leaveForward);
        break;
    }
    return true;
}

void TerminalPane::showContextMenu(QPoint at) {
    if (!_session)
        return;
    // popup() returns at once and the session may end while the menu is open, so the entries hold
    // the session weakly and check it when chosen.
    QPointer<TerminalSession> target = _session;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("terminalContextMenu"));
    // The menu is made anew for each opening; this deletes it when it closes, so that old menus do
    // not pile up under the pane.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* copy = menu->addAction(QStringLiteral("Copy"), this, [target] {
        if (target)
            target->copySelection();
    });
    copy->setEnabled(_session->hasSelection());
    menu->addAction(QStringLiteral("Paste"), this, [target] {
        if (target)
            target->paste();
    });
    menu->addAction(QStringLiteral("Select all"), this, [target] {
        if (target)
            target->selectAll();
    });
    menu->addAction(QStringLiteral("Clear scrollback"), this, [target] {
        if (target)
            target->clear();
    });
    QPointer<TerminalView> view = _view;
    // The menu takes the keyboard while it is open; this gives it back to the terminal, also when
    // nothing was chosen.
    connect(menu, &QMenu::aboutToHide, this, [view] {
        if (view)
            view->setFocus();
    });
    menu->popup(_view->mapToGlobal(at));
}

// ---- Screen ----

TerminalScreen::TerminalScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state) {
    setObjectName(QStringLiteral("terminalScreen"));
    setAttribute(Qt::WA_StyledBackground);
    // The terminal keeps its dark colours in both themes.
    setStyleSheet(QStringLiteral(
        "QWidget#terminalScreen, QWidget#terminalPane, QWidget#terminalArea { background: #070B13; }"
        "QWidget#terminalStrip, QWidget#suggestionBar, QWidget#terminalKeyBar, QWidget#suggestionBar QWidget, "
        "QWidget#terminalKeyBar QWidget { background: #11151F; color: #DCDEE8; }"
        "QWidget#terminalStrip QToolButton, QWidget#suggestionBar QLabel, QWidget#terminalKeyBar QToolButton { color: "
        "#DCDEE8; }"
        "QWidget#terminalKeyBar QToolButton:pressed { background: #1E2433; }"
        // The strip's buttons keep the dark look when hovered, pressed or focused: the light theme's hover fill
        // hid their light glyphs once they had been used.
        "QWidget#terminalStrip QToolButton { background: transparent; border: none; }"
        "QWidget#terminalStrip QToolButton:hover, QWidget#terminalStrip QToolButton:focus { background: #1E2433; }"
        "QWidget#terminalStrip QToolButton:pressed, QWidget#terminalStrip QToolButton:checked { background: "
        "#2A3142; }"
        "QToolButton::menu-indicator { image: none; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::none);

    _strip = new QWidget(this);
    _strip->setObjectName(QStringLiteral("terminalStrip"));
    _strip->setAttribute(Qt::WA_StyledBackground);
    _strip->setFixedHeight(48);
    auto* strip = new QHBoxLayout(_strip);
    strip->setContentsMargins(margins(space::xs, space::none));
    strip->setSpacing(space::xxs);
    _back = makeBarButton(symbolIcon(Symbol::back, this, QColor::fromRgb(0xDCDEE8)), QStringLiteral("Back"),
                          QStringLiteral("terminalBack"), _strip);
    connect(_back, &QToolButton::clicked, this, [this] { _closePage(); });
    strip->addWidget(_back);

    auto* tabScroll = new QScrollArea(_strip);
    tabScroll->setWidgetResizable(true);
    tabScroll->setFrameShape(QFrame::NoFrame);
    tabScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tabScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tabScroll->setStyleSheet(QStringLiteral("background: transparent;"));
    _tabs = new QWidget(tabScroll);
    _tabs->setObjectName(QStringLiteral("terminalTabs"));
    _tabLayout = new QHBoxLayout(_tabs);
    _tabLayout->setContentsMargins(margins(space::none));
    _tabLayout->setSpacing(space::none);
    tabScroll->setWidget(_tabs);
    strip->addWidget(tabScroll, 1);

    _newSession = makeBarButton(symbolIcon(Symbol::plus, this, QColor::fromRgb(0xDCDEE8)),
                                QStringLiteral("New session"), QStringLiteral("terminalNewSession"), _strip);
    _newSession->setPopupMode(QToolButton::InstantPopup);
    _newMenu = new QMenu(_newSession);
    _newMenu->setObjectName(QStringLiteral("newSessionMenu"));
    // Filled when it opens, so the menu shows the servers of that moment and refresh() need not
    // touch it; the session menu works the same way.
    connect(_newMenu, &QMenu::aboutToShow, this, [this] { _fillNewSessionMenu(); });
    _newSession->setMenu(_newMenu);
    strip->addWidget(_newSession);

    _menuButton = makeBarButton(symbolIcon(Symbol::more, this, QColor::fromRgb(0xDCDEE8)),
                                QStringLiteral("Session menu"), QStringLiteral("terminalSessionMenu"), _strip);
    _menuButton->setText(QStringLiteral("⋮"));
    _menuButton->setPopupMode(QToolButton::InstantPopup);
    _sessionMenu = new QMenu(_menuButton);
    _sessionMenu->setObjectName(QStringLiteral("sessionMenu"));
    connect(_sessionMenu, &QMenu::aboutToShow, this, [this] { _fillSessionMenu(); });
    _menuButton->setMenu(_sessionMenu);
    strip->addWidget(_menuButton);
    layout->addWidget(_strip);

    _panes = new QStackedWidget(this);
    layout->addWidget(_panes, 1);

    new RefreshCoalescer(state, this, [this] { refresh(); });
    // Last, since it uses the strip, the tabs and the stack; _newSession must exist as well,
    // because _rebuildTabs() places the tabs before it in the Tab order.
    refresh();
}

void TerminalScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The keyboard goes to the terminal once the page is up (a page stack focuses its first control, the Back
    // button, as it shows the page): typed keys reach the shell.
    QPointer<TerminalScreen> self = this;
    QTimer::singleShot(0, this, [self] {
        // Checked again because the page can be hidden or deleted before the timer runs.
        if (!self || !self->isVisible())
            return;
        if (TerminalPane* pane = self->currentPane())
            pane->view()->setFocus(Qt::OtherFocusReason);
    });
}

TerminalPane* TerminalScreen::currentPane() const {
    return qobject_cast<TerminalPane*>(_panes->currentWidget());
}

void TerminalScreen::refresh() {
    // Panes of closed sessions go.
    for (auto it = _paneBySession.begin(); it != _paneBySession.end();) {
        // The map's key is compared, never dereferenced, since the session it stands for may be
        // destroyed already. An entry whose pane is gone is dropped as well.
        const bool open = std::any_of(_state.part<ServerConnections>().sessions().begin(),
                                      _state.part<ServerConnections>().sessions().end(),
                                      [&](const std::shared_ptr<TerminalSession>& s) { return s.get() == it->first; });
        if (open && it->second) {
            ++it;
            continue;
        }
        if (it->second) {
            _panes->removeWidget(it->second);
            it->second->hide();
            it->second->deleteLater();
        }
        it = _paneBySession.erase(it);
    }
    _strip->setVisible(!_state.part<ServerConnections>().sessions().empty());
    _rebuildTabs();
    if (_state.part<ServerConnections>().sessions().empty()) {
        // The last session closed: the page goes once this frame is drawn, if it is still the top page.
        if (!_closing) {
            // Set until the timer runs, so that more refreshes in the same turn do not add more
            // timers.
            _closing = true;
            QPointer<TerminalScreen> self = this;
            QTimer::singleShot(0, this, [self] {
                if (!self)
                    return;
                // Cleared first, so that a later empty list can start this again. The conditions
                // are then tested afresh: a session may have been opened meanwhile, or another
                // page put on top, and in both cases this page must stay.
                self->_closing = false;
                PageStack* stack = PageStack::of(self);
                if (self->_state.part<ServerConnections>().sessions().empty() &&
                    (!stack || stack->currentPage() == self))
                    self->_closePage();
            });
        }
        // With no session left there is nothing selected to show, and the code below dereferences
        // the selection.
        return;
    }
    TerminalSession* selected = _state.part<ServerConnections>().selected();
    // The lookup adds an empty entry for a session seen for the first time. Its pane is made now,
    // when it is first selected, and kept until the session closes, so switching tabs finds it as
    // it was left.
    QPointer<TerminalPane>& pane = _paneBySession[selected];
    if (!pane) {
        pane = new TerminalPane(_state, *selected, _panes);
        _panes->addWidget(pane);
    }
    // The focus moves just when another pane comes up, so a refresh for some other change does not
    // pull it away from where the user is. The first pane in an empty stack becomes current by
    // itself in addWidget(); showEvent() gives that one the focus.
    if (_panes->currentWidget() != pane) {
        _panes->setCurrentWidget(pane);
        pane->view()->setFocus();
    }
}

void TerminalScreen::_rebuildTabs() {
    // takeAt() hands over the layout item but not its widget, so both are discarded here, the
    // widget later in case one of its handlers is still running. The closing stretch is an item
    // without a widget.
    while (QLayoutItem* item = _tabLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const int selected = _state.part<ServerConnections>().selectedIndex();
    for (int i = 0; i < static_cast<int>(_state.part<ServerConnections>().sessions().size()); ++i) {
        // The index given to the tab is its place in sessions(), which it later passes to
        // selectSession(); a changed list therefore needs new tabs.
        auto* tab = new TerminalTab(_state, *_state.part<ServerConnections>().sessions()[static_cast<std::size_t>(i)],
                                    i, i == selected, _tabs);
        _tabLayout->addWidget(tab);
    }
    _tabLayout->addStretch(1);
    // Made after the strip's buttons, the tabs still come before them with Tab, as on the screen.
    placeTabStopsBefore(_newSession, {_tabs});
}

void TerminalScreen::_fillNewSessionMenu() {
    // clear() also deletes the entries of the last opening, and their connections with them.
    _newMenu->clear();
    AppState* state = &_state;
    for (const Server& server : _state.part<ServerConnections>().servers()) {
        QString address = server.username + QLatin1Char('@') + server.host;
        // 22 is the SSH default and left out; port 2222 is shown as ":2222" after the host.
        if (server.port != 22)
            address += QLatin1Char(':') + QString::number(server.port);
        QAction* action =
            _newMenu->addAction(symbolIcon(Symbol::server, this), server.name + QLatin1Char('\n') + address);
        action->setObjectName(QStringLiteral("newSession_") + server.id);
        // The id is kept and looked up again on the click, because the loop's reference does not
        // last and the server may have been changed or removed by then; a removed one opens
        // nothing.
        const QString serverId = server.id;
        connect(action, &QAction::triggered, this, [state, serverId] {
            if (const std::optional<Server> chosen = state->part<ServerConnections>().serverById(serverId))
                state->part<ServerTerminals>().openTerminal(*chosen);
        });
    }
}

void TerminalScreen::_fillSessionMenu() {
    _sessionMenu->clear();
    TerminalPane* pane = currentPane();
    // The menu stays empty when there is no pane or its session has ended.
    TerminalSession* session = pane ? pane->session() : nullptr;
    if (!session)
        return;
    QPointer<TerminalSession> target = session;
    QPointer<TerminalPane> paneTarget = pane;
    // Entries go through the pane's runAction(), so they act as the shortcuts do. The inner
    // handler takes copies, as it runs after this function has returned and its locals are gone.
    const auto add = [&](const QString& text, const char* name, TerminalAction action) {
        QAction* entry = _sessionMenu->addAction(text, this, [paneTarget, action] {
            if (paneTarget)
                paneTarget->runAction(action);
        });
        entry->setObjectName(QString::fromLatin1(name));
        return entry;
    };
    QAction* reconnect = _sessionMenu->addAction(QStringLiteral("Reconnect"), this, [this, target] {
        if (target)
            startViewTask(this, target->connect());
    });
    reconnect->setObjectName(QStringLiteral("menuReconnect"));
    if (session->status() == SessionStatus::connected) {
        QAction* disconnect = _sessionMenu->addAction(QStringLiteral("Disconnect"), this, [target] {
            if (target)
                target->disconnect();
        });
        disconnect->setObjectName(QStringLiteral("menuDisconnect"));
    }
    _sessionMenu->addSeparator();
    add(QStringLiteral("Copy selection"), "menuCopy", TerminalAction::copy)->setEnabled(session->hasSelection());
    add(QStringLiteral("Paste"), "menuPaste", TerminalAction::paste);
    add(QStringLiteral("Clear scrollback"), "menuClear", TerminalAction::clear);
    _sessionMenu->addSeparator();
    add(QStringLiteral("Larger text"), "menuLarger", TerminalAction::fontLarger);
    add(QStringLiteral("Smaller text"), "menuSmaller", TerminalAction::fontSmaller);
    AppState* state = &_state;
    QAction* keys = _sessionMenu->addAction(_state.keyBarOnDesktop ? QStringLiteral("Hide extra keys")
                                                                   : QStringLiteral("Show extra keys"),
                                            this, [state] { state->setKeyBarOnDesktop(!state->keyBarOnDesktop); });
    keys->setObjectName(QStringLiteral("menuExtraKeys"));
    QAction* help =
        _sessionMenu->addAction(QStringLiteral("Keyboard shortcuts"), this, [this] { showShortcutHelp(this); });
    help->setObjectName(QStringLiteral("menuShortcuts"));
}

// On a stack the page is popped; as its own window it is closed, and openTerminalScreen() has set
// that window to delete itself on closing. Embedded in some other widget, it stays.
void TerminalScreen::_closePage() {
    if (PageStack* stack = PageStack::of(this)) {
        stack->popPage(this);
        return;
    }
    if (isWindow())
        close();
}

void openTerminalScreen(QWidget* context, std::optional<Server> server) {
    AppState& state = AppScope::read(context);
    // The session is asked for before the page is made, because a page that finds no session
    // schedules its own closing. Without a server, the page shows the sessions already open.
    if (server)
        state.part<ServerTerminals>().openTerminal(*server);
    PageStack* stack = PageStack::of(context);
    if (stack) {
        // A terminal page on top is enough: its refresh() picks up the new session, and a second
        // page would show the same ones.
        if (qobject_cast<TerminalScreen*>(stack->currentPage()))
            return;
        stack->pushPage(new TerminalScreen(state));
        return;
    }
    // The window made below is a child of this window, which is how a second call finds it and
    // makes no other.
    if (context->window()->findChild<TerminalScreen*>())
        return;
    auto* window = new TerminalScreen(state, context->window());
    window->setWindowFlags(Qt::Window);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(900, 600);
    window->show();
}

// ---- Help sheet ----

ShortcutHelp::ShortcutHelp(QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("shortcutHelp"));
    setWindowTitle(QStringLiteral("Keyboard shortcuts"));
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    layout->setSpacing(space::xs + space::xxs);
    scroll->setWidget(content);
    outer->addWidget(scroll);

    auto* heading = new Heading(QStringLiteral("Keyboard shortcuts"), content);
    heading->setObjectName(QStringLiteral("shortcutHelpTitle"));
    layout->addWidget(heading);
    // One row for a label and its keys; the accessible name joins both, such as "Complete command
    // or path, Tab", so they are read as one.
    const auto row = [&](const QString& label, const QString& chip) {
        auto* line = new QWidget(content);
        line->setObjectName(QStringLiteral("shortcutRow"));
        auto* lineLayout = new QHBoxLayout(line);
        lineLayout->setContentsMargins(margins(space::none, space::xxs));
        lineLayout->addWidget(plainTextLabel(label, line), 1);
        QLabel* keys = plainTextLabel(chip, line, "shortcutChip");
        keys->setWordWrap(false);
        keys->setFont(monospaceFont(10));
        lineLayout->addWidget(keys);
        line->setAccessibleName(label + QStringLiteral(", ") + chip);
        layout->addWidget(line);
    };
    auto* app = new Heading(QStringLiteral("App"), content);
    layout->addWidget(app);
    // Read from the same terminalShortcuts() that the pane matches keys against, so the list
    // follows the bindings. Where an action has several combinations the first is shown; front()
    // needs at least one.
    for (const auto& [action, combinations] : terminalShortcuts())
        row(terminalActionLabel(action), describeActivator(combinations.front()));
    auto* shell = new Heading(QStringLiteral("Sent to the server"), content);
    layout->addWidget(shell);
    QLabel* note = plainTextLabel(QStringLiteral("Every Ctrl+letter goes straight to the shell. On a phone, use "
                                                 "the key row above the keyboard: tap Ctrl then a letter, or the "
                                                 "^ buttons."),
                                  content);
    note->setProperty("textStyle", QStringLiteral("muted"));
    layout->addWidget(note);
    row(QStringLiteral("Complete command or path"), QStringLiteral("Tab"));
    for (const ShellKey& key : shellKeys())
        row(key.description, QStringLiteral("Ctrl+") + key.letter.toUpper());
    layout->addStretch(1);
    setMaximumWidth(640);
}

void showShortcutHelp(QWidget* context) {
    QWidget* window = context ? context->window() : nullptr;
    auto* sheet = new ShortcutHelp(window);
    // open() does not wait for the sheet to close, so the sheet is made on the heap and deletes
    // itself.
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    // 70% of the window's height and at most 640 wide: a window of 900 by 600 gives 640 by 420,
    // one of 390 by 800 gives 390 by 560. Without a window it is 640 by 500.
    const int height = window ? static_cast<int>(window->height() * 0.7) : 500;
    sheet->resize(std::min(640, window ? window->width() : 640), height);
    sheet->open();
}

} // namespace zelvon
