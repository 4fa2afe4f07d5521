/*
 * Draws the quick-search window and decides when it replaces the normal page. QuickAccessLayer
 * holds both in one stack and, on changes of the controller or the state, shows the panel for
 * quick mode with an open vault, or the normal page with a header bar while locked. In the panel
 * the query field keeps the keyboard: its event filter turns keys into selection moves and
 * actions, and _rebuild derives the rows, the selection and the key hints from the query. Actions
 * go to the controller, whose outcome comes back as a message, or ends quick mode and with it the
 * panel.
 */
#include "features/quick_access/quick_search_panel.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QVBoxLayout>

#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/quick_access_state.h"
#include "features/quick_access/quick_access_controller.h"
#include "widgets/accessibility.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The row announcing further matches has this height too, which setUniformItemSizes on the list
// relies on.
constexpr int kQuickRowHeight = 52;
// Time between a change of the query and the spoken summary, so that typing is not talked over at
// each key.
constexpr auto kAnnounceDelay = std::chrono::milliseconds(700);

} // namespace

KeyHint::KeyHint(const QString& keys, const QString& label, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(margins(space::none));
    row->setSpacing(space::xs + space::xxs);
    _keys = plainTextLine(keys, this);
    _keys->setObjectName(QStringLiteral("keyCap"));
    _keys->setProperty("keyCap", true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    _keys->setFont(mono);
    _keys->setFrameShape(QFrame::Box);
    _keys->setContentsMargins(margins(space::xs, space::xxs / 2));
    _label = plainTextLine(label, this);
    _label->setProperty("muted", true);
    row->addWidget(_keys);
    row->addWidget(_label);
    // A screen reader gets the key and its meaning as one phrase, such as "Ctrl+B Copy username".
    setAccessibleName(keys + u' ' + label);
}

void KeyHint::setLabel(const QString& label) {
    _label->setText(label);
    // The accessible name contains the label, so it has to be built again here or the old action
    // would still be read out.
    setAccessibleName(_keys->text() + u' ' + label);
}

void KeyHint::setHintEnabled(bool enabled) {
    // Kept apart from the widget's own enabled state, which Qt also turns off when a parent is
    // disabled.
    _enabled = enabled;
    setEnabled(enabled);
}

// Builds the widgets first and fills them last: _rebuild uses the list, the empty text and the
// hints, so these must exist before it runs.
QuickSearchPanel::QuickSearchPanel(QuickAccessController& controller, QWidget* parent)
    : QWidget(parent)
    , _controller(controller) {
    setObjectName(QStringLiteral("quickSearchPanel"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(space::l, space::m, space::l, space::s + space::xxs);
    column->setSpacing(space::s);

    auto* heading = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(tintedIcon(Icon::search, this).pixmap(20, 20));
    auto* title = plainTextLine(QStringLiteral("Quick search"), this);
    title->setProperty("subtitle", true);
    heading->addWidget(icon);
    heading->addWidget(title, 1);
    column->addLayout(heading);

    _query = new QLineEdit(this);
    _query->setObjectName(QStringLiteral("quickQuery"));
    _query->setPlaceholderText(QStringLiteral("Search names, usernames and websites"));
    _query->setAccessibleName(QStringLiteral("Quick search"));
    addFieldDecoration(_query, tintedIcon(Icon::search, this), QStringLiteral("Search"));
    // The filter sees the keys before the field does, which lets arrows, Enter and Escape act on
    // the results while the user goes on typing.
    _query->installEventFilter(this);
    column->addWidget(_query);

    _area = new QStackedWidget(this);
    _model = new QStandardItemModel(this);
    _list = new QListView(_area);
    _list->setObjectName(QStringLiteral("quickResults"));
    _list->setAccessibleName(QStringLiteral("Results"));
    _list->setModel(_model);
    _list->setUniformItemSizes(true);
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The list does not take the keyboard, not even on a click, so typing continues in the field
    // and the panel moves the selection itself.
    _list->setFocusPolicy(Qt::NoFocus);
    _list->setIconSize(QSize(22, 22));
    _empty = plainTextLine(QString(), _area);
    _empty->setObjectName(QStringLiteral("quickEmpty"));
    _empty->setAlignment(Qt::AlignCenter);
    _empty->setProperty("muted", true);
    _area->addWidget(_list);
    _area->addWidget(_empty);
    column->addWidget(_area, 1);
    // The row that tells of further matches has the index _results.size(), which this test leaves
    // out. With 8 results, rows 0 to 7 can be selected and row 8 cannot.
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.row() < int(_results.size())) {
            _selected = index.row();
            _rebuild();
        }
    });
    // A double click does the same as Enter on that row.
    connect(_list, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.row() < int(_results.size())) {
            _selected = index.row();
            _run(Action::enter, QStringLiteral("This item has no password."));
        }
    });

    _message = plainTextLine(QString(), this);
    _message->setObjectName(QStringLiteral("quickMessage"));
    _message->setProperty("error", true);
    _message->setWordWrap(true);
    _message->hide();
    column->addWidget(_message);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    column->addWidget(divider);

    auto* hints = new QWidget(this);
    _hints = new QGridLayout(hints);
    _hints->setContentsMargins(margins(space::none));
    _hints->setHorizontalSpacing(space::m + space::xxs);
    _hints->setVerticalSpacing(space::xs);
    _moveHint = new KeyHint(QStringLiteral("↑↓"), QStringLiteral("Move"), hints);
    _enterHint = new KeyHint(QStringLiteral("↵"), QStringLiteral("Copy password"), hints);
    _userHint = new KeyHint(QStringLiteral("Ctrl+B"), QStringLiteral("Copy username"), hints);
    _openHint = new KeyHint(QStringLiteral("Ctrl+O"), QStringLiteral("Open in Zelvon"), hints);
    _closeHint = new KeyHint(QStringLiteral("Esc"), QStringLiteral("Close"), hints);
    // A first layout to start from; resizeEvent corrects it once the real width is known.
    _placeHints(true);
    column->addWidget(hints);

    connect(_query, &QLineEdit::textChanged, this, &QuickSearchPanel::_queryChanged);
    // With the field still empty this shows the invitation to type and disables the hints that
    // need a result.
    _rebuild();
    _query->setFocus();
}

// The pending summary is cancelled because its callback uses this object. The field is
// disconnected before it is cleared, as clearing would otherwise emit textChanged and start a new
// search in the middle of the destruction.
QuickSearchPanel::~QuickSearchPanel() {
    _announce.cancel();
    _query->disconnect(this);
    _query->clear();
}

// Takes the five hints out of the grid and puts them back in one row or in rows of three. In two
// rows, hint 4 goes to row 4 / 3 = 1 and column 4 % 3 = 1.
void QuickSearchPanel::_placeHints(bool oneRow) {
    KeyHint* hints[] = {_moveHint, _enterHint, _userHint, _openHint, _closeHint};
    for (KeyHint* hint : hints)
        _hints->removeWidget(hint);
    // The quick-search window is narrow: its hints take two rows there.
    for (int i = 0; i < 5; ++i)
        _hints->addWidget(hints[i], oneRow ? 0 : i / 3, oneRow ? i : i % 3, Qt::AlignLeft);
    // Column 5 holds no hint in either layout. It takes the spare width, so the hints stay
    // together on the left.
    _hints->setColumnStretch(5, 1);
    _oneRow = oneRow;
    _hints->invalidate();
    // The height is fixed to what the new arrangement needs, so it has to be set again after each
    // move; invalidate() first drops the size the layout had remembered.
    _hints->parentWidget()->setFixedHeight(_hints->sizeHint().height());
}

void QuickSearchPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const bool oneRow = width() >= 760;
    // The hints are moved only when the width crosses the limit, not at each step of a resize.
    if (oneRow != _oneRow)
        _placeHints(oneRow);
}

// isVisible() is also false while the panel itself is hidden, so the result is then empty even if
// a text is set.
QString QuickSearchPanel::message() const {
    return _message->isVisible() ? _message->text() : QString();
}

// The caller must pass an index inside _results; it is not checked here. For a second of 8 results
// it gives, for instance, "Mail, ann, Work, 2 of 8", leaving out parts that do not apply.
QString QuickSearchPanel::_spoken(int index) const {
    AppState& state = _controller.state();
    const VaultItem& item = _results[std::size_t(index)];
    QStringList parts{item.name};
    if (!item.username.isEmpty())
        parts << item.username;
    parts << state.part<ItemQueries>().vaultLabel(item.vaultId);
    if (const auto marker = state.part<ApprovalPolicy>().approvalMarker(item))
        parts << marker->toLower();
    if (item.type == VaultItemType::login && !item.canView)
        parts << QStringLiteral("fill only");
    // Counts the rows listed, not _total: the position refers to what the arrow keys can reach.
    parts << QString::number(index + 1) + QStringLiteral(" of ") + QString::number(_results.size());
    return parts.join(QStringLiteral(", "));
}

// Runs the search again and derives everything visible from it, so it is also the way to show a
// changed selection. It keeps _selected where it still fits and does not touch the message.
void QuickSearchPanel::_rebuild() {
    AppState& state = _controller.state();
    QuickAccessState& quick = state.part<QuickAccessState>();
    const QString query = _query->text();
    _results = quick.quickSearch(query);
    _total = quick.quickSearchCount(query);
    // A shorter result list can leave the old selection past its end; it then goes back to the
    // first row. From here on _selected is a valid index whenever there are results.
    if (_selected < 0 || _selected >= int(_results.size()))
        _selected = 0;

    // This also drops the list's current row, which is why it is set again after the rows have
    // been added.
    _model->clear();
    for (std::size_t i = 0; i < _results.size(); ++i) {
        const VaultItem& item = _results[i];
        QStringList below;
        if (!item.username.isEmpty())
            below << item.username;
        below << state.part<ItemQueries>().vaultLabel(item.vaultId);
        QString trailing;
        // A login that cannot be viewed but can be requested is not called fill only; it goes on
        // to the approval marker instead.
        if (item.type == VaultItemType::login && !item.canView && !item.onRequest)
            trailing = QStringLiteral("Fill only");
        else if (const auto marker = state.part<ApprovalPolicy>().approvalMarker(item))
            trailing = *marker;
        // The newline gives the row its two lines: the name, then for example "ann · Work  ·  Fill
        // only". Without a username the second line starts with the vault.
        QString text = item.name + u'\n' + below.join(QStringLiteral(" · "));
        if (!trailing.isEmpty())
            text += QStringLiteral("  ·  ") + trailing;
        // Tinted from the list's palette: a selected row's icon takes the selected row's text colour.
        auto* row =
            new QStandardItem(tintedIcon(item.type == VaultItemType::note ? Icon::lock : Icon::key, _list), text);
        row->setData(QStringLiteral("quick-row-") + item.id, Qt::UserRole);
        // Assistive technology reads this sentence instead of the two-line text with its
        // separators.
        row->setData(_spoken(int(i)), Qt::AccessibleTextRole);
        row->setSizeHint(QSize(0, kQuickRowHeight));
        _model->appendRow(row);
    }
    // The search may return fewer items than match. With 23 matches and 8 returned, the extra row
    // says "15 more."
    if (_total > int(_results.size())) {
        auto* more = new QStandardItem(QString::number(_total - int(_results.size())) +
                                       QStringLiteral(" more. Keep typing to narrow the search."));
        more->setSelectable(false);
        more->setSizeHint(QSize(0, kQuickRowHeight));
        _model->appendRow(more);
    }
    if (!_results.empty())
        _list->setCurrentIndex(_model->index(_selected, 0));

    // A query of spaces counts as blank. The invitation is then shown even if the search returned
    // items, and "Nothing matches." is left for a real query without results.
    const bool blank = query.trimmed().isEmpty();
    _area->setCurrentWidget(!blank && !_results.empty() ? static_cast<QWidget*>(_list) : _empty);
    _empty->setText(blank ? QStringLiteral("Type to search your vault.") : QStringLiteral("Nothing matches."));

    const bool hasSelection = !_results.empty();
    // hasSelection is tested first, since _results[_selected] may be read only when there are
    // results.
    const bool opens =
        hasSelection && quick.quickEnterAction(_results[std::size_t(_selected)]) == QuickEnterAction::openItem;
    _moveHint->setHintEnabled(_results.size() >= 2);
    // The hint names what Enter will really do, by the same quickEnterAction that the controller's
    // enter() asks.
    _enterHint->setLabel(opens ? QStringLiteral("Open (can't copy here)") : QStringLiteral("Copy password"));
    _enterHint->setHintEnabled(hasSelection);
    _userHint->setHintEnabled(hasSelection && !_results[std::size_t(_selected)].username.isEmpty());
    _openHint->setHintEnabled(hasSelection);
}

void QuickSearchPanel::_queryChanged(const QString& text) {
    // A signal that repeats the last text would reset the selection and start another announcement
    // for nothing.
    if (text == _lastQuery)
        return;
    _lastQuery = text;
    // The old position means nothing in the new results, so the first one is selected; a message
    // about an earlier item goes as well.
    _selected = 0;
    _message->clear();
    _message->hide();
    _list->scrollToTop();
    _rebuild();
    _announce = _controller.state().clock().schedule(std::chrono::duration_cast<Microseconds>(kAnnounceDelay),
                                                     [this] { _announceSummary(); });
}

// Runs after the delay and so reads the results as they are by then. A panel hidden or a query
// emptied in the meantime is not announced. Two results give "2 matches." followed by the first
// item's sentence.
void QuickSearchPanel::_announceSummary() {
    if (!isVisible() || _query->text().trimmed().isEmpty())
        return;
    const QString summary =
        _results.empty()
            ? QStringLiteral("Nothing matches")
            : QString::number(_results.size()) +
                  (_results.size() == 1 ? QStringLiteral(" match. ") : QStringLiteral(" matches. ")) + _spoken(0);
    Announcer::current().send(window(), summary, layoutDirection(), false);
}

// Moves without wrapping: Up on the first row and Down on the last stay where they are. The early
// return is needed because clamp requires an upper bound of at least 0, and an empty list would
// give -1.
void QuickSearchPanel::_move(int step) {
    if (_results.empty())
        return;
    _selected = std::clamp(_selected + step, 0, int(_results.size()) - 1);
    _list->setCurrentIndex(_model->index(_selected, 0));
    _list->scrollTo(_model->index(_selected, 0), QAbstractItemView::EnsureVisible);
    // Needed for the hints, which depend on the selected item; _selected is in range and survives
    // unless the results have changed.
    _rebuild();
    Announcer::current().send(window(), _spoken(_selected), layoutDirection(), false);
}

// Starts an action on the selected item. emptyText is the message for the outcome empty, whose
// meaning differs between a password and a username.
void QuickSearchPanel::_run(Action action, const QString& emptyText) {
    // One action at a time: a second one is dropped while the first is waiting, and _busy is reset
    // when the coroutine ends with the panel still there.
    if (_results.empty() || _busy)
        return;
    _busy = true;
    _message->clear();
    _message->hide();
    // Copied, because _results can be replaced by a new search while the action waits.
    const VaultItem item = _results[std::size_t(_selected)];
    QPointer<QuickSearchPanel> self = this;
    // The lambda object is gone when _run returns, but the coroutine is not. It therefore captures
    // nothing and gets its data as parameters, with the panel as a guarded pointer.
    auto work = [](QPointer<QuickSearchPanel> panel, QuickAccessController* controller, Action kind, VaultItem target,
                   QString empty) -> QCoro::Task<> {
        QString text;
        try {
            QuickOutcome outcome = QuickOutcome::unavailable;
            if (kind == Action::enter) {
                auto running = controller->enter(target);
                outcome = co_await running;
            } else if (kind == Action::copyUsername) {
                auto running = controller->copyUsername(target);
                outcome = co_await running;
            } else {
                auto running = controller->openItem(target.id);
                outcome = co_await running;
            }
            // The outcomes copied and opened leave the text empty, which hides the message below.
            if (outcome == QuickOutcome::unavailable)
                text = QStringLiteral("This item is not available.");
            else if (outcome == QuickOutcome::empty)
                text = empty;
        } catch (...) {
            // A failure in the controller, such as the clipboard refusing the text, becomes a
            // message in the panel and does not leave the coroutine.
            text = describeError(std::current_exception());
        }
        // A successful action closes quick mode, and the layer then deletes the panel, so the
        // panel may well be gone here.
        if (!panel)
            co_return;
        panel->_busy = false;
        panel->_message->setText(text);
        panel->_message->setVisible(!text.isEmpty());
        if (!text.isEmpty())
            Announcer::current().send(panel->window(), text, panel->layoutDirection(), false);
    };
    startViewTask(this, work(self, &_controller, action, item, emptyText));
}

bool QuickSearchPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _query || event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // A held key repeats. Moving through the rows may repeat, but the copy and open actions must
    // run once per press.
    const bool repeat = key->isAutoRepeat();
    const bool control = key->modifiers().testFlag(Qt::ControlModifier);
    switch (key->key()) {
    case Qt::Key_Escape: {
        // False: quick search goes away without bringing up the main window.
        auto closing = _controller.closeQuick(false);
        startViewTask(this, std::move(closing));
        return true;
    }
    case Qt::Key_Down:
        _move(1);
        return true;
    case Qt::Key_Up:
        _move(-1);
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (!repeat)
            _run(Action::enter, QStringLiteral("This item has no password."));
        return true;
    default:
        break;
    }
    // A repeated press is still consumed, so the field does not receive the key combination while
    // it is held.
    if (control && key->key() == Qt::Key_B) {
        if (!repeat)
            _run(Action::copyUsername, QStringLiteral("This item has no username."));
        return true;
    }
    if (control && key->key() == Qt::Key_O) {
        if (!repeat)
            _run(Action::openItem, QStringLiteral("This item is not available."));
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// The child is the normal page of the window. It stays in the stack during quick search, merely
// not current, so its pages and fields are still there afterwards.
QuickAccessLayer::QuickAccessLayer(QuickAccessController& controller, QWidget* child, QWidget* parent)
    : QWidget(parent)
    , _controller(controller)
    , _child(child) {
    setObjectName(QStringLiteral("quickAccessLayer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::none);

    _header = new QWidget(this);
    _header->setObjectName(QStringLiteral("quickUnlockHeader"));
    // The bar is shown above the lock screen in quick mode and hidden otherwise; see _refresh.
    _header->setFixedHeight(44);
    auto* headerRow = new QHBoxLayout(_header);
    headerRow->setContentsMargins(margins(space::m, space::none));
    auto* icon = new QLabel(_header);
    icon->setPixmap(tintedIcon(Icon::search, this).pixmap(18, 18));
    auto* text = plainTextLine(QStringLiteral("Unlock to use quick search"), _header);
    text->setMinimumWidth(40);
    headerRow->addWidget(icon);
    headerRow->addWidget(text, 1);
    // At its own height, centred in the bar: the key cap is not drawn as tall as the bar.
    auto* close = new KeyHint(QStringLiteral("Esc"), QStringLiteral("Close"), _header);
    close->setObjectName(QStringLiteral("quickUnlockClose"));
    headerRow->addWidget(close, 0, Qt::AlignVCenter);
    _header->hide();
    column->addWidget(_header);

    _stack = new QStackedWidget(this);
    if (child)
        _stack->addWidget(child);
    column->addWidget(_stack, 1);

    // Both signals are needed: quick mode and its generation come from the controller, the stage
    // from the state.
    connect(&controller, &QuickAccessController::changed, this, &QuickAccessLayer::_refresh);
    connect(&controller.state(), &AppState::changed, this, &QuickAccessLayer::_refresh);
    // Escape is taken before any control of the lock screen can keep it, and also when no control holds the
    // keyboard (the keys then go to the window itself).
    qApp->installEventFilter(this);
    _refresh();
}

// Installed on the application, so it sees the events of other objects too and passes on nearly
// everything. It acts only in quick mode while locked; once the vault is open, the panel's own
// filter handles Escape.
bool QuickAccessLayer::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !_controller.quickActive() ||
        _controller.state().stage != AppStage::locked)
        return QWidget::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    auto* widget = qobject_cast<QWidget*>(watched);
    // A dialog over the lock screen (its own window) keeps its Escape.
    if (key->key() != Qt::Key_Escape || !widget || !isVisible() || widget->window() != window())
        return QWidget::eventFilter(watched, event);
    // A held Escape closes once; its repeats are swallowed without starting another close.
    if (!key->isAutoRepeat()) {
        auto closing = _controller.closeQuick(false);
        startViewTask(this, std::move(closing));
    }
    return true;
}

// Can run many times for the same state: it builds, removes or switches something only where the
// present widgets do not fit the stage and the quick mode.
void QuickAccessLayer::_refresh() {
    const AppStage stage = _controller.state().stage;
    const bool quick = _controller.quickActive();
    const bool search = quick && stage == AppStage::ready;
    // The control that has the focus on the page gets it back when quick mode ends.
    QWidget* focused = QApplication::focusWidget();
    if (search && _child && focused && _child->isAncestorOf(focused))
        _returnFocus = focused;
    _header->setVisible(quick && stage == AppStage::locked);
    // A panel is made when there is none or when its generation is old. If quick mode was reopened
    // and the count went from 4 to 5, the panel of generation 4 is replaced, together with its
    // query.
    if (search && (!_panel || _generation != _controller.quickGeneration())) {
        if (_panel)
            _panel->deleteLater();
        _panel = new QuickSearchPanel(_controller, _stack);
        _stack->addWidget(_panel);
        _generation = _controller.quickGeneration();
    }
    if (!search && _panel) {
        // The panel's own key handling can lead here through closeQuick and changed(), so it is
        // deleted later and not under its running code. The pointer is cleared at once, so the
        // next call does not take the old panel for a usable one.
        _panel->deleteLater();
        _panel = nullptr;
    }
    if (search) {
        _stack->setCurrentWidget(_panel);
        // Done on each refresh in search mode, so the keyboard returns to the field after a change
        // elsewhere in the application.
        _panel->findChild<QLineEdit*>(QStringLiteral("quickQuery"))->setFocus();
    } else if (_child && _stack->currentWidget() != _child) {
        _stack->setCurrentWidget(_child);
        // The remembered control may have been hidden or disabled meanwhile, for instance by a
        // lock. The focus then goes to the first control of the page, so that the keyboard is not
        // left without a target.
        if (_returnFocus && _child->isAncestorOf(_returnFocus) && _returnFocus->isVisible() &&
            _returnFocus->isEnabled())
            _returnFocus->setFocus(Qt::OtherFocusReason);
        else
            focusFirstControl(_child);
        // Forgotten after one use, so a later quick search does not return the focus to a control
        // from this one.
        _returnFocus = nullptr;
    }
}

} // namespace zelvon
