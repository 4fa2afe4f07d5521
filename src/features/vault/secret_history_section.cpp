/*
 * Shows the earlier secret values of one vault item in a card, fetches them on request, and lets
 * the user restore one or clear them. The widgets are built once; refresh() then derives text,
 * visibility and the entry list from the app state plus two flags, _expanded and _busy. The
 * coroutines open(), restore() and clear() set _busy, run a server-side action through guard(),
 * and end in another refresh(). What was loaded is not kept in the widget: it is read back from
 * ItemSave's released copy of the item, so the list follows that copy.
 */
#include "features/vault/secret_history_section.h"

#include <chrono>
#include <utility>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/api/api_exception.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/secret_history_access.h"
#include "core/items/secret_history.h"
#include "features/vault/trash_screen.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/field_tiles.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Whole microseconds since the clock's epoch, so 1.5 s after it gives 1500000. refresh() uses the
// number to tell entries apart, and a coarser unit could make two quick changes to one field look
// the same.
std::int64_t historyMicros(TimePoint time) {
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

// Takes the id by value, because a coroutine's parameters are copied into its frame: the load no
// longer depends on the widget that started it. The state is only a pointer and must outlive the
// task. The returned history is dropped here; refresh() reads it from the released item.
QCoro::Task<> historyLoad(AppState* state, QString itemId) {
    auto reading = state->part<SecretHistoryAccess>().secretHistory(std::move(itemId));
    co_await reading;
}

// Reads the history again and answers the value of the same entry.
QCoro::Task<std::optional<QString>> historyValue(AppState* state, QString itemId, QString field, TimePoint changedAt) {
    auto reading = state->part<SecretHistoryAccess>().secretHistory(std::move(itemId));
    const std::vector<SecretHistoryEntry> entries = co_await reading;
    // Matches by field and time, not by position, so the right value is found even if entries were
    // added or removed since the tile was built. The first match wins.
    for (const SecretHistoryEntry& entry : entries)
        if (entry.field == field && entry.changedAt == changedAt)
            co_return entry.value.toQString(); // the tile shows it and wipes it when it hides it
    // An entry that is gone reaches the awaiting caller as an exception, so it cannot be mistaken
    // for an empty value.
    throw ApiException(QString::fromLatin1(kHistoryEntryGoneSentence));
}

// The entry is owned by this frame and moved on, so rebuilding the list during the restore cannot
// invalidate it.
QCoro::Task<> historyRestore(AppState* state, QString itemId, SecretHistoryEntry entry) {
    auto restoring = state->part<SecretHistoryAccess>().restoreSecretFromHistory(std::move(itemId), std::move(entry));
    co_await restoring;
}

QCoro::Task<> historyClear(AppState* state, QString itemId) {
    auto clearing = state->part<SecretHistoryAccess>().clearSecretHistory(std::move(itemId));
    co_await clearing;
}

// Closes the footer in refresh(). The 10 is plain text and not tied to a constant, so it has to be
// edited by hand if the limit changes.
const QString kHistoryExplanation = QStringLiteral(
    "Earlier passwords are kept inside this item, encrypted, for everyone who can open it; the last 10 changes. The "
    "web vault keeps this history when you reveal the secret before editing it there, but loses it if you change the "
    "secret without revealing it first, or use Rotate there.");

} // namespace

PasswordHistorySection::PasswordHistorySection(const QString& itemId, QWidget* parent)
    : QWidget(parent)
    , _itemId(itemId) {
    setObjectName(QStringLiteral("passwordHistorySection"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("passwordHistoryCard"));
    card->setProperty("card", true);
    card->setFrameShape(QFrame::StyledPanel);
    outer->addWidget(card);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(margins(space::l, space::m));
    column->setSpacing(space::xs + space::xxs);

    auto* header = new QWidget(card);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(margins(space::none));
    headerRow->setSpacing(space::m);
    auto* symbol = new QLabel(header);
    symbol->setObjectName(QStringLiteral("historySymbol"));
    // Drawn again in the text colour whenever the theme changes.
    setIconPixmap(symbol, symbolIcon(Symbol::history, symbol), 22);
    symbol->setFixedSize(22, 22);
    headerRow->addWidget(symbol, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(space::xxs);
    _title = plainTextLabel(QString(), header, "historyTitle", "subtitle");
    titles->addWidget(_title);
    _subtitle = plainTextLabel(QString(), header, "historySubtitle", "muted");
    titles->addWidget(_subtitle);
    headerRow->addLayout(titles, 1);
    _progress = new QProgressBar(header);
    _progress->setObjectName(QStringLiteral("historyLoading"));
    // An equal minimum and maximum make Qt show a moving busy bar without a percentage.
    _progress->setRange(0, 0);
    _progress->setFixedWidth(48);
    _progress->setAccessibleName(QStringLiteral("Loading history"));
    headerRow->addWidget(_progress, 0, Qt::AlignVCenter);
    _toggle = new QToolButton(header);
    _toggle->setObjectName(QStringLiteral("historyToggle"));
    _toggle->setAutoRaise(true);
    _toggle->setArrowType(Qt::DownArrow);
    // Only flips the flag and loads nothing: refresh() shows this button only once the history is
    // loaded and has entries.
    connect(_toggle, &QToolButton::clicked, this, [this] {
        _expanded = !_expanded;
        refresh();
    });
    headerRow->addWidget(_toggle, 0, Qt::AlignVCenter);
    _show = new QPushButton(QStringLiteral("Show history"), header);
    _show->setObjectName(QStringLiteral("showHistoryButton"));
    _show->setProperty("flat", true);
    _show->setAccessibleName(QStringLiteral("Show history"));
    connect(_show, &QPushButton::clicked, this, [this] { startViewTask(this, open()); });
    headerRow->addWidget(_show, 0, Qt::AlignVCenter);
    column->addWidget(header);

    _entries = new QWidget(card);
    _entries->setObjectName(QStringLiteral("historyEntries"));
    _entriesLayout = new QVBoxLayout(_entries);
    _entriesLayout->setContentsMargins(margins(space::none));
    _entriesLayout->setSpacing(space::none);
    column->addWidget(_entries);

    _clear = new QPushButton(symbolIcon(Symbol::sweep, this, currentTheme().color(ColorRole::error)),
                             QStringLiteral("Clear history"), card);
    _clear->setObjectName(QStringLiteral("clearHistoryButton"));
    _clear->setProperty("flat", true);
    _clear->setAccessibleName(QStringLiteral("Clear history"));
    _clear->setStyleSheet(QStringLiteral("color: %1;").arg(currentTheme().color(ColorRole::error).name()));
    // The count is taken at the click, not when the button was built, so the question names the
    // number of entries held at that moment; it is 0 without a released copy or history.
    connect(_clear, &QPushButton::clicked, this, [this] {
        AppState& state = AppScope::read(this);
        const std::optional<VaultItem> released = state.part<ItemSave>().released(_itemId);
        const int count = released && released->history ? int(released->history->size()) : 0;
        startViewTask(this, clear(count));
    });
    column->addWidget(_clear, 0, Qt::AlignRight);

    _footer = plainTextLabel(QString(), card, "historyFooter", "muted");
    column->addWidget(_footer);

    AppScope::of(this, [this] { refresh(); });
    // Has to come after every widget is created, since refresh() uses them all. It also fills the
    // labels that were created empty above.
    refresh();
}

// The flag is changed together with a refresh, because the progress bar and the enabled state of
// the buttons are derived from it there.
void PasswordHistorySection::_setBusy(bool busy) {
    _busy = busy;
    refresh();
}

// Can be called at any time and any number of times: it computes everything afresh and rebuilds
// the entries only when their key differs.
void PasswordHistorySection::refresh() {
    AppState& state = AppScope::read(this);
    const VaultItem* found = state.part<ItemQueries>().itemById(_itemId);
    if (!found || !state.part<ApprovalPolicy>().canOpenNow(*found) ||
        !state.part<SecretHistoryAccess>().canSeeSecretHistory(*found)) {
        hide();
        return;
    }
    show();
    const VaultItem item = *found;
    const std::optional<VaultItem> released = state.part<ItemSave>().released(_itemId);
    const std::vector<SecretHistoryEntry> history =
        released && released->history ? *released->history : std::vector<SecretHistoryEntry>();
    // Loaded means that a released copy exists, even one without history: that gives "Password
    // history (0)", while an item not yet released gets the title without a number.
    const bool loaded = released.has_value();
    // Both are needed: if the released copy goes away, the list closes although _expanded stays
    // true.
    const bool isOpen = _expanded && loaded;

    _title->setText(loaded ? QStringLiteral("Password history (") + QString::number(history.size()) + QLatin1Char(')')
                           : QStringLiteral("Password history"));
    _subtitle->setText(!loaded && state.isDemo()
                           ? QStringLiteral("Showing it opens the item, like showing the password.")
                       : !loaded         ? QStringLiteral("Showing it is recorded on the server, like "
                                                                  "showing the password.")
                       : history.empty() ? QStringLiteral("No earlier passwords kept.")
                                         : QStringLiteral("Earlier values of this item's secrets."));
    _progress->setVisible(_busy);
    // This button and "Show history" exclude each other through loaded, and both give way to the
    // progress bar while busy. A loaded but empty history shows neither.
    _toggle->setVisible(!_busy && loaded && !history.empty());
    const QString tip = isOpen ? QStringLiteral("Hide history") : QStringLiteral("Show history");
    _toggle->setToolTip(tip);
    _toggle->setAccessibleName(tip);
    _toggle->setArrowType(isOpen ? Qt::UpArrow : Qt::DownArrow);
    _show->setVisible(!_busy && !loaded);

    // The entries are made again only when they change, so a shown value stays shown.
    Json key = Json::array();
    // A closed list has the key [], an open one for example [true,["password",1500000]]. Closing
    // therefore changes the key and removes the tiles, along with any value they show. The secret
    // values themselves are not put in the key.
    if (isOpen) {
        // Decides whether restore buttons are built, so a change of this right must force a
        // rebuild.
        key.push_back(item.canUpdate);
        for (const SecretHistoryEntry& entry : history)
            key.push_back({entry.field.toStdString(), historyMicros(entry.changedAt)});
    }
    const QString entriesKey = QString::fromStdString(key.dump());
    if (entriesKey != _entriesKey) {
        _entriesKey = entriesKey;
        // takeAt() hands over the layout item, which is deleted here, but its widget still belongs
        // to _entries. deleteLater() keeps that widget alive until control is back in the event
        // loop, so a rebuild reached from one of its own signals does not destroy the sender;
        // hide() takes it off the screen until then.
        while (QLayoutItem* child = _entriesLayout->takeAt(0)) {
            if (QWidget* widget = child->widget()) {
                widget->hide();
                widget->deleteLater();
            }
            delete child;
        }
        AppState* statePointer = &state;
        // The conditional yields a temporary copy that lives only as long as the loop, so whatever
        // a lambda needs later is copied out of entry first.
        for (const SecretHistoryEntry& entry : isOpen ? history : std::vector<SecretHistoryEntry>()) {
            auto* divider = new QFrame(_entries);
            divider->setFrameShape(QFrame::HLine);
            _entriesLayout->addWidget(divider);
            const QString label = secretHistoryFieldLabel(item.type, entry.field);
            const QString until = formatDayTime(entry.changedAt);
            const QString itemId = _itemId;
            const QString field = entry.field;
            const TimePoint changedAt = entry.changedAt;
            // The tile is given a way to fetch the value instead of the value: its callback
            // captures the field and time that historyValue() searches for.
            auto* tile = new SecretTile(
                label + QStringLiteral(" · until ") + until,
                [statePointer, itemId, field, changedAt] {
                    return historyValue(statePointer, itemId, field, changedAt);
                },
                entry.field == QLatin1String("private_key"), _entries, state.clock());
            tile->setObjectName(QStringLiteral("historyEntry"));
            // Built from the item, field and time, for example "abc-h-password-1500000", so
            // entries of the same field get different keys.
            tile->setProperty("tileKey", _itemId + QStringLiteral("-h-") + entry.field + QLatin1Char('-') +
                                             QString::number(historyMicros(entry.changedAt)));
            _entriesLayout->addWidget(tile);
            if (item.canUpdate) {
                auto* restoreButton =
                    new QPushButton(symbolIcon(Symbol::restore, this, currentTheme().color(ColorRole::primary)),
                                    QStringLiteral("Restore this ") + label.toLower(), _entries);
                restoreButton->setObjectName(QStringLiteral("restoreHistoryButton"));
                restoreButton->setProperty("flat", true);
                restoreButton->setAccessibleName(QStringLiteral("Restore the ") + label.toLower() +
                                                 QStringLiteral(" kept until ") + until);
                // The click comes long after the loop has ended, so the lambda holds its own copy.
                const SecretHistoryEntry kept = entry;
                connect(restoreButton, &QPushButton::clicked, this,
                        [this, kept] { startViewTask(this, restore(kept)); });
                _entriesLayout->addWidget(restoreButton, 0, Qt::AlignLeft);
            }
        }
    }
    _entries->setVisible(isOpen);
    // Stands outside the rebuild because _busy is not part of the key: buttons that were kept must
    // still be switched off and on.
    for (QPushButton* button : _entries->findChildren<QPushButton*>(QStringLiteral("restoreHistoryButton")))
        button->setEnabled(!_busy);
    // An empty history has nothing to clear (and no list to open).
    _clear->setVisible(isOpen && !history.empty() && item.canUpdate);
    _clear->setEnabled(!_busy);

    QString footer;
    // Without a change time the footer consists of the explanation alone.
    if (item.updatedAt)
        footer = QStringLiteral("Last changed ") + formatDayTime(*item.updatedAt) + QStringLiteral(". ");
    _footer->setText(footer + kHistoryExplanation);
}

QCoro::Task<> PasswordHistorySection::open() {
    // The widget can be destroyed while the load is awaited. The QPointer then turns null, and no
    // member may be touched after the co_await before it is checked.
    QPointer<PasswordHistorySection> self = this;
    AppState* state = &AppScope::read(this);
    const QString itemId = _itemId;
    _setBusy(true);
    // The action captures the state and a copy of the id, not this, so it does not need the widget
    // while it runs.
    auto loading = guard(this, [state, itemId] { return historyLoad(state, itemId); });
    const bool ok = co_await loading;
    if (!self)
        co_return;
    // Set directly and not through _setBusy(), so that the end of loading and the opening of the
    // list appear in one refresh. After a failure _expanded keeps its value, and "Show history"
    // returns if the item is still not loaded.
    _busy = false;
    if (ok)
        _expanded = true;
    refresh();
}

QCoro::Task<> PasswordHistorySection::restore(SecretHistoryEntry entry) {
    QPointer<PasswordHistorySection> self = this;
    AppState& state = AppScope::read(this);
    const VaultItem* item = state.part<ItemQueries>().itemById(_itemId);
    if (!item)
        co_return;
    // Both labels are made before the dialog, while the item pointer is fresh. It points into the
    // app state, which may change during the wait, so it is not used after the co_await.
    const QString fieldLabel = secretHistoryFieldLabel(item->type, entry.field);
    const QString label = fieldLabel.toLower();
    auto asking = confirm(this, QStringLiteral("Restore"),
                          QStringLiteral("The one saved on ") + formatDayTime(entry.changedAt) +
                              QStringLiteral(" becomes the current ") + label +
                              QStringLiteral(" again. The current one is kept in history. Change it at the website or "
                                             "service too."),
                          QStringLiteral("Restore this ") + label + QLatin1Char('?'), false);
    const bool confirmed = co_await asking;
    // The user may have left the page or the widget may be gone by the time the dialog is
    // answered. The null check comes first because the last test uses this.
    if (!self || !confirmed || !isStillShown(this))
        co_return;
    AppState* statePointer = &state;
    const QString itemId = _itemId;
    _setBusy(true);
    auto restoring = guard(
        this, [statePointer, itemId, entry] { return historyRestore(statePointer, itemId, entry); },
        fieldLabel + QStringLiteral(" restored"));
    // The outcome is not needed here: busy ends either way, and the entries shown come from the
    // state.
    co_await restoring;
    if (self)
        _setBusy(false);
}

// The count only words the question; the clearing itself covers the item's whole history, whatever
// number was passed.
QCoro::Task<> PasswordHistorySection::clear(int count) {
    QPointer<PasswordHistorySection> self = this;
    auto asking = confirm(this, QStringLiteral("Clear history"),
                          QStringLiteral("The ") + QString::number(count) + QStringLiteral(" earlier ") +
                              (count == 1 ? QStringLiteral("value") : QStringLiteral("values")) +
                              QStringLiteral(" kept in this item are removed for everyone who can open it. The "
                                             "current secret is not changed. This cannot be undone."),
                          QStringLiteral("Clear password history?"), true);
    const bool confirmed = co_await asking;
    if (!self || !confirmed || !isStillShown(this))
        co_return;
    // Read only after the check above, when the widget is known to exist still.
    AppState* statePointer = &AppScope::read(this);
    const QString itemId = _itemId;
    _setBusy(true);
    auto clearing = guard(
        this, [statePointer, itemId] { return historyClear(statePointer, itemId); }, QStringLiteral("History cleared"));
    co_await clearing;
    if (self)
        _setBusy(false);
}

} // namespace zelvon
