/*
 * Builds the trash page and the pieces other vault screens use around deletion: day formats, menu
 * entries, and the message with "Undo". Data runs one way on the page: load() and restore() change
 * the trash state through Trash, the state's notifications call refresh(), and refresh() picks the
 * page to show, prunes the selection and lets _rebuildRows() renew the rows. User actions change
 * _selected or _busy and then call refresh() as well, so the widgets are drawn from those members
 * and the state. The coroutines hold a QPointer where they touch a widget after waiting, because
 * the page or window may be gone by then.
 */
#include "features/vault/trash_screen.h"

#include <algorithm>
#include <utility>

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/api/api_exception.h"
#include "core/app_state/app_state.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/trash.h"

#include "features/vault/vault_screen.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Answers local time, so the day can differ from the UTC day: 23:30 UTC on 8 March is already 9
// March one hour east. Fractions of a millisecond are cut off.
QDateTime trashLocal(TimePoint time) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

// One line of text cut with an ellipsis when the row is too narrow for it.
class TrashElidedLabel final : public QLabel {
public:
    TrashElidedLabel(const QString& text, QWidget* parent)
        : QLabel(text, parent) {
        // Plain text keeps a vault name that contains markup characters from being rendered as
        // rich text.
        setTextFormat(Qt::PlainText);
        // Ignored makes the layout disregard the text's natural width, so a long subtitle is cut
        // instead of widening the row; the minimum below keeps a few letters in view.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setMinimumWidth(40);
    }

protected:
    // Cuts the text afresh for the current width at each paint. text() itself stays whole, so
    // widening the row brings the hidden part back.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(foregroundRole()));
        painter.setFont(font());
        const QRect area = contentsRect();
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
    }
};

// Takes the state and not the screen, so nothing here depends on the page still existing when the
// load ends.
QCoro::Task<> trashLoad(AppState* state) {
    auto loading = state->part<Trash>().loadTrash();
    co_await loading;
}

// The id is taken by value because the coroutine's frame must own it while the restore is under
// way. A failure is thrown on to the awaiting caller, which turns it into a sentence.
QCoro::Task<> trashRestoreOne(AppState* state, QString itemId) {
    auto restoring = state->part<Trash>().restoreDeletedItem(std::move(itemId));
    co_await restoring;
}

// Folds a missing name and an empty one into the same empty string, so callers need just isEmpty()
// to choose their "Deleted item" wording.
QString trashNameOf(const std::optional<QString>& name) {
    return name && !name->isEmpty() ? *name : QString();
}

// The one shared slot for the opener, created empty at its first use; setExportOpener() fills it
// and the menu entries read it.
ExportOpener& trashExportOpener() {
    static ExportOpener opener;
    return opener;
}

// The dialog that names the entries that were not restored.
QDialog* trashFailureDialog(QWidget* parent, const QString& title, const QStringList& lines) {
    // Returned without being shown: the caller opens it and waits for it. Until it is deleted the
    // parent owns it.
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("trashRestoreFailures"));
    dialog->setWindowTitle(title);
    dialog->setAccessibleName(title);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(space::xl, space::l + space::xs, space::xl, space::l);
    layout->setSpacing(space::m);
    auto* heading = new Heading(title, dialog);
    heading->setObjectName(QStringLiteral("trashRestoreFailuresTitle"));
    heading->setProperty("textStyle", QStringLiteral("subtitle"));
    layout->addWidget(heading);
    auto* content = new QWidget(dialog);
    // The fixed width keeps the dialog's size independent of how long the failure sentences are.
    content->setFixedWidth(420);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(margins(space::none));
    for (const QString& line : lines)
        column->addWidget(plainTextLabel(line, content, "trashRestoreFailure"));
    layout->addWidget(content);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("OK"), dialog);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setProperty("flat", true);
    row->addWidget(ok);
    layout->addLayout(row);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    return dialog;
}

} // namespace

// The month names come from this table and not from the locale, so the text is English on every
// system. QDate counts months from 1, hence the minus one: March is 3 and reads months[2], "Mar".
QString formatDay(TimePoint time) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDate day = trashLocal(time).date();
    return QString::number(day.day()) + QLatin1Char(' ') + QString::fromLatin1(months[day.month() - 1]) +
           QLatin1Char(' ') + QString::number(day.year());
}

QString formatDayTime(TimePoint time) {
    return formatDay(time) + QStringLiteral(", ") + trashLocal(time).toString(QStringLiteral("HH:mm"));
}

// Zero and negative counts share the first sentence, so an entry that is past its date but still
// listed reads "today" and not "in -2 days".
QString trashRetentionText(std::int64_t daysLeft) {
    if (daysLeft <= 0)
        return QStringLiteral("Permanently removed today");
    if (daysLeft == 1)
        return QStringLiteral("Permanently removed in 1 day");
    return QStringLiteral("Permanently removed in ") + QString::number(daysLeft) + QStringLiteral(" days");
}

// Rethrows the stored exception so that the catch clauses can sort it by type. The pointer must
// hold an exception, since rethrowing a null one is undefined.
QString trashRestoreFailureSentence(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& refusal) {
        // A refusal without a code becomes an empty string, matches none of the cases below and
        // ends with the server's own message.
        const std::string code = refusal.code().value_or(std::string());
        if (code == "restore_blocked")
            return QString::fromLatin1(kRestoreBlockedSentence);
        if (code == "no_access")
            return QString::fromLatin1(kRestoreNoAccessSentence);
        if (code == "pending_deletion")
            return QString::fromLatin1(kRestorePendingDeletionSentence);
        return refusal.message();
    } catch (...) {
        // Failures that are not an ApiException get the fixed sentence, so their internal text
        // does not reach the user.
        return QString::fromLatin1(kRestoreFailedSentence);
    }
}

TrashScreen::TrashScreen(std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , _onClose(std::move(onClose)) {
    setObjectName(QStringLiteral("trashScreen"));
    setProperty("page", true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->setSpacing(space::none);

    const PageBar pageBar = makePageBar(this, symbolIcon(Symbol::back, this), QStringLiteral("Trash"), [this] {
        if (_onClose)
            _onClose();
    });
    QWidget* bar = pageBar.bar;
    QHBoxLayout* barRow = pageBar.row;
    // Without a close handler the back button would do nothing, so it is hidden.
    pageBar.back->setVisible(static_cast<bool>(_onClose));
    _refresh = makeBarButton(symbolIcon(Symbol::refresh, this), QStringLiteral("Refresh"),
                             QStringLiteral("refreshTrashButton"), bar);
    _refresh->setIconSize(QSize(22, 22));
    connect(_refresh, &QToolButton::clicked, this, [this] { startViewTask(this, load()); });
    barRow->addWidget(_refresh);
    outer->addWidget(bar);

    _pages = new QStackedWidget(this);
    outer->addWidget(_pages, 1);

    const LoadingPage loading = makeLoadingPage(_pages, QStringLiteral("Loading trash"), 120);
    loading.ring->setObjectName(QStringLiteral("trashLoading"));
    _loading = loading.page;
    _pages->addWidget(_loading);

    // Stays empty until a load fails; refresh() fills it with the sentence and a "Try again"
    // button.
    _failed = new QWidget(_pages);
    auto* failedLayout = new QVBoxLayout(_failed);
    failedLayout->setContentsMargins(margins(space::none));
    _pages->addWidget(_failed);
    // Must be null before the first refresh() below, which reads it to decide whether the failure
    // page has to be built.
    _failedMessage = nullptr;

    _body = new PageBody(_pages, 760);
    QWidget* column = _body->column();
    _body->addChild(
        plainTextLabel(QStringLiteral("Deleted items stay here until the date shown, then the server removes "
                                      "them for good. Until then you can restore them, secrets included. Items "
                                      "in shared vaults can be restored by the organization's owners and "
                                      "admins."),
                       column, "trashIntro", "muted"));
    _empty = new EmptyState(symbolIcon(Symbol::bin, this), QStringLiteral("Trash is empty"),
                            QStringLiteral("Items you delete appear here."), column);
    _empty->setObjectName(QStringLiteral("trashEmpty"));
    _empty->setMinimumHeight(260);
    _body->addChild(_empty);

    _listHost = new QWidget(column);
    auto* list = new QVBoxLayout(_listHost);
    list->setContentsMargins(margins(space::none));
    list->setSpacing(space::s);
    auto* header = new QWidget(_listHost);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(space::xs, space::s, space::none, space::none);
    _count = plainTextLabel(QString(), header, "trashCount");
    _count->setWordWrap(false);
    // Wraps the visible count label, so a changed count can also be spoken; refresh() gives the
    // same text to both.
    _countLive = new LiveRegion(_count, QString(), false, header);
    headerRow->addWidget(_countLive, 1);
    _restoreSelected = new QPushButton(QString(), header);
    _restoreSelected->setIcon(symbolIcon(Symbol::restore, _restoreSelected));
    _restoreSelected->setObjectName(QStringLiteral("restoreSelectedButton"));
    _restoreSelected->setProperty("tonal", true);
    // The selection is collected at the moment of the click, so it matches the rows then on show.
    connect(_restoreSelected, &QPushButton::clicked, this,
            [this] { startViewTask(this, restore(_selectionInOrder())); });
    headerRow->addWidget(_restoreSelected);
    list->addWidget(header);
    _card = new QFrame(_listHost);
    _card->setObjectName(QStringLiteral("trashList"));
    _card->setProperty("card", true);
    static_cast<QFrame*>(_card)->setFrameShape(QFrame::StyledPanel);
    _rows = new QVBoxLayout(_card);
    _rows->setContentsMargins(margins(space::xs));
    _rows->setSpacing(space::none);
    list->addWidget(_card);
    _body->addChild(_listHost);

    _reloading = new QProgressBar(column);
    _reloading->setObjectName(QStringLiteral("trashReloading"));
    // A range from 0 to 0 makes Qt show a busy bar without a percentage.
    _reloading->setRange(0, 0);
    _reloading->setAccessibleName(QStringLiteral("Loading trash"));
    _body->addChild(_reloading);
    _pages->addWidget(_body);

    // Subscribing needs the parent chain up to the scope, so the screen has to be made with its
    // parent already set. One change may arrive through both connections; a second refresh() finds
    // the same row key and leaves the rows alone.
    AppState& state = AppScope::of(this, [this] { refresh(); });
    // The trash state notifies on its own as well as through the application state.
    connect(&state.part<TrashState>(), &TrashState::changed, this, [this] { refresh(); });
    // Runs after all widgets exist, since refresh() uses them without null checks, and before the
    // load, so the page shows the present state at once.
    refresh();
    startViewTask(this, load());
}

QCoro::Task<> TrashScreen::load() {
    // The state is looked up before the wait, and the lambda captures that pointer instead of the
    // screen. After the wait nothing here touches the page.
    AppState* state = &AppScope::read(this);
    auto loading = guard(this, [state] { return trashLoad(state); });
    co_await loading;
}

// The flag takes effect through refresh(), which disables the reload button, the check boxes and
// the restore buttons while it is set.
void TrashScreen::_setBusy(bool busy) {
    _busy = busy;
    refresh();
}

// _selected is a set sorted by id, so the rows are walked instead to get the order the user sees.
// This order also decides the order of the lines in the failure dialog.
std::vector<QString> TrashScreen::_selectionInOrder() const {
    std::vector<QString> ids;
    for (const Row& row : _rowWidgets)
        if (_selected.contains(row.id))
            ids.push_back(row.id);
    return ids;
}

// Brings the whole page in line with the state, _selected and _busy. It may be called at any time
// and repeatedly; steps that would replace widgets are skipped while their content is unchanged.
void TrashScreen::refresh() {
    AppState& state = AppScope::read(this);
    const TrashState& trash = state.part<TrashState>();
    _refresh->setEnabled(!trash.loading && !_busy);

    // The selection keeps only what is listed.
    if (!trash.entries) {
        _selected.clear();
    } else {
        std::set<QString> listed;
        for (const TrashEntry& entry : *trash.entries)
            listed.insert(entry.id);
        // An entry that was restored elsewhere or purged leaves the selection here; otherwise the
        // count and "Restore N" would include rows nobody can see.
        std::erase_if(_selected, [&](const QString& id) { return !listed.contains(id); });
    }

    if (!trash.entries) {
        // Neither entries nor an error means that no load has finished yet, so the loading page is
        // shown.
        if (!trash.error) {
            _pages->setCurrentWidget(_loading);
            return;
        }
        const QString error = *trash.error;
        // The failure page is rebuilt when its sentence differs from the one shown. With the same
        // error the "Try again" button stays the same widget and keeps its focus.
        if (!_failedMessage || _failedMessage->text() != error) {
            while (QLayoutItem* child = _failed->layout()->takeAt(0)) {
                if (QWidget* widget = child->widget()) {
                    // Hidden at once but deleted later, because this can run inside a click on the
                    // very button being removed. Deleting the layout item below does not delete
                    // its widget.
                    widget->hide();
                    widget->deleteLater();
                }
                delete child;
            }
            // The button's handler checks this pointer before it uses the screen.
            QPointer<TrashScreen> self = this;
            auto* failed =
                new EmptyState(symbolIcon(Symbol::cloudOff, this), QStringLiteral("Trash could not be loaded"), error,
                               _failed, QStringLiteral("Try again"), [self] {
                                   if (self)
                                       startViewTask(self.data(), self->load());
                               });
            failed->setObjectName(QStringLiteral("trashFailed"));
            _failed->layout()->addWidget(failed);
            // The message label is found by its text, as EmptyState makes it internally. If no
            // label matches, this stays null and the next refresh() with an error builds the page
            // again.
            _failedMessage = nullptr;
            for (QLabel* label : failed->findChildren<QLabel*>())
                if (label->text() == error)
                    _failedMessage = label;
        }
        _pages->setCurrentWidget(_failed);
        return;
    }

    // Once there are entries the list stays on view during a reload, with the busy bar below it,
    // instead of falling back to the loading page.
    _pages->setCurrentWidget(_body);
    const std::vector<TrashEntry>& entries = *trash.entries;
    _empty->setVisible(entries.empty());
    _listHost->setVisible(!entries.empty());
    _reloading->setVisible(trash.loading);
    // Has to come before the loop over _rowWidgets below, because it may replace the widgets that
    // loop updates.
    _rebuildRows(state, entries);

    // With nothing selected this counts the entries, "1 deleted item" or "3 deleted items"; with
    // two rows checked it becomes "2 selected".
    QString count;
    if (_selected.empty())
        count = QString::number(entries.size()) + QStringLiteral(" deleted ") +
                (entries.size() == 1 ? QStringLiteral("item") : QStringLiteral("items"));
    else
        count = QString::number(_selected.size()) + QStringLiteral(" selected");
    _count->setText(count);
    _countLive->setMessage(count);
    _restoreSelected->setVisible(!_selected.empty());
    _restoreSelected->setText(QStringLiteral("Restore ") + QString::number(_selected.size()));
    _restoreSelected->setAccessibleName(_restoreSelected->text());
    _restoreSelected->setEnabled(!_busy);
    for (const Row& row : _rowWidgets) {
        // Without the blocker, setChecked() would emit toggled, whose handler edits _selected and
        // calls refresh() again from inside this loop.
        const QSignalBlocker quiet(row.check);
        row.check->setChecked(_selected.contains(row.id));
        row.check->setEnabled(!_busy);
        row.restore->setEnabled(!_busy);
    }
}

// Replaces all rows when something they display has changed. Checked and enabled states are not
// part of this; refresh() sets them afterwards on old and new rows alike.
void TrashScreen::_rebuildRows(AppState& state, const std::vector<TrashEntry>& entries) {
    const TimePoint now = state.clock().now();
    auto& queries = state.part<ItemQueries>();
    // The key gathers what the rows show. The days left are included because they change with the
    // clock alone: an entry going from 4 days to 3 needs a new text and colour though its record
    // is the same. The vault label is included so that a renamed vault shows up.
    Json key = Json::array();
    for (const TrashEntry& entry : entries) {
        const auto stamp = [](const std::optional<TimePoint>& t) {
            return t ? std::int64_t(t->time_since_epoch().count()) : std::int64_t(-1);
        };
        key.push_back({entry.id.toStdString(), trashNameOf(entry.name).toStdString(),
                       entry.type ? int(*entry.type) : -1, stamp(entry.deletedAt), stamp(entry.purgeAt),
                       entry.daysLeft(now).value_or(-1), queries.vaultLabel(entry.vaultId).toStdString()});
    }
    const QString rowsKey = QString::fromStdString(key.dump());
    // An unchanged key keeps the widgets, so ticking a box does not destroy the row being used.
    if (rowsKey == _rowsKey)
        return;
    _rowsKey = rowsKey;
    // These are plain pointers to the widgets removed below, so they are dropped first.
    _rowWidgets.clear();
    while (QLayoutItem* child = _rows->takeAt(0)) {
        if (QWidget* widget = child->widget()) {
            // Deletion waits for the event loop, since a check box or button of this row may still
            // be in the middle of its own signal.
            widget->hide();
            widget->deleteLater();
        }
        delete child;
    }
    const Theme& theme = currentTheme();
    for (const TrashEntry& entry : entries) {
        // A divider goes before each row but the first: three entries give five widgets. The count
        // works as a test because the layout has just been emptied.
        if (_rows->count() > 0) {
            auto* divider = new QFrame(_card);
            divider->setFrameShape(QFrame::HLine);
            _rows->addWidget(divider);
        }
        const QString name = trashNameOf(entry.name);
        // Used in the accessible names, so an entry without a name is still announced, as in
        // "Restore deleted item".
        const QString spoken = name.isEmpty() ? QStringLiteral("deleted item") : name;
        auto* tile = new QWidget(_card);
        tile->setObjectName(QStringLiteral("trashTile"));
        tile->setProperty("itemId", entry.id);
        auto* row = new QHBoxLayout(tile);
        row->setContentsMargins(margins(space::s));
        row->setSpacing(space::m);
        auto* check = new QCheckBox(tile);
        check->setObjectName(QStringLiteral("trashSelect"));
        check->setAccessibleName(QStringLiteral("Select ") + spoken);
        // The handlers keep their own copy of the id, because the entry belongs to the state's
        // list and may be gone after the next load.
        const QString id = entry.id;
        // The user's tick changes the set first and the page second: refresh() then updates the
        // count and shows or hides the restore button.
        connect(check, &QCheckBox::toggled, this, [this, id](bool on) {
            if (on)
                _selected.insert(id);
            else
                _selected.erase(id);
            refresh();
        });
        row->addWidget(check, 0, Qt::AlignVCenter);

        auto* texts = new QVBoxLayout;
        texts->setSpacing(space::xxs);
        auto* title = plainTextLabel(name.isEmpty() ? QStringLiteral("Deleted item") : name, tile, "trashTitle");
        title->setWordWrap(false);
        if (name.isEmpty()) {
            title->setProperty("textStyle", QStringLiteral("muted"));
            QFont italic = title->font();
            italic.setItalic(true);
            title->setFont(italic);
        }
        texts->addWidget(title);
        auto* subtitleRow = new QHBoxLayout;
        subtitleRow->setSpacing(space::xs);
        // Put together as type, vault and deletion day, separated by dots. The type or the day is
        // left out when the entry lacks it.
        QString subtitle;
        if (entry.type) {
            auto* symbol = new QLabel(tile);
            setIconPixmap(symbol, itemKindIcon(*entry.type, symbol), 14);
            symbol->setFixedSize(14, 14);
            subtitleRow->addWidget(symbol);
            subtitle = vaultItemTypeDisplayName(*entry.type) + QStringLiteral(" · ");
        }
        subtitle += queries.vaultLabel(entry.vaultId);
        if (entry.deletedAt)
            subtitle += QStringLiteral(" · deleted ") + formatDay(*entry.deletedAt);
        auto* subtitleLabel = new TrashElidedLabel(subtitle, tile);
        subtitleLabel->setObjectName(QStringLiteral("trashSubtitle"));
        subtitleLabel->setProperty("textStyle", QStringLiteral("muted"));
        // Gives the full text when the label itself is cut.
        subtitleLabel->setToolTip(subtitle);
        QFont small = subtitleLabel->font();
        small.setPointSizeF(small.pointSizeF() * 0.9);
        subtitleLabel->setFont(small);
        subtitleRow->addWidget(subtitleLabel, 1);
        texts->addLayout(subtitleRow);
        // An entry without a known number of days gets no retention line. The tooltip reads
        // purgeAt directly, so daysLeft() may give a value just for entries that have that date.
        if (const std::optional<std::int64_t> days = entry.daysLeft(now)) {
            auto* retention = plainTextLabel(trashRetentionText(*days), tile, "trashRetention");
            retention->setFont(small);
            retention->setToolTip(formatDayTime(*entry.purgeAt));
            // The last days stand out: 3 days left is shown in the error colour, 4 is still muted.
            if (*days <= 3)
                retention->setStyleSheet(QStringLiteral("color: %1;").arg(theme.color(ColorRole::error).name()));
            else
                retention->setProperty("textStyle", QStringLiteral("muted"));
            texts->addWidget(retention);
        }
        row->addLayout(texts, 1);

        auto* restoreButton = new QPushButton(symbolIcon(Symbol::restore, this, theme.color(ColorRole::primary)),
                                              QStringLiteral("Restore"), tile);
        restoreButton->setObjectName(QStringLiteral("trashRestore"));
        restoreButton->setProperty("flat", true);
        restoreButton->setAccessibleName(QStringLiteral("Restore ") + spoken);
        connect(restoreButton, &QPushButton::clicked, this, [this, id] { startViewTask(this, restore({id})); });
        row->addWidget(restoreButton, 0, Qt::AlignVCenter);
        _rows->addWidget(tile);
        // Rows are stored in the order they are displayed, which _selectionInOrder() relies on.
        _rowWidgets.push_back({id, check, restoreButton});
    }
}

// Restores the ids as one request, then reports by a short message if all came back or by a dialog
// that names those that did not. The ids are taken by value because they are needed again after
// the wait.
QCoro::Task<> TrashScreen::restore(std::vector<QString> ids) {
    // One restore at a time: a second call while _busy is set ends without doing anything.
    if (ids.empty() || _busy)
        co_return;
    QPointer<TrashScreen> self = this;
    AppState& state = AppScope::read(this);
    // Set before the wait, so the controls are already disabled when control returns to the event
    // loop.
    _setBusy(true);
    std::map<QString, QString> failures;
    try {
        auto restoring = state.part<Trash>().restoreDeletedItems(ids);
        failures = co_await restoring;
    } catch (...) {
        // When the request as a whole throws, each id gets the same sentence, so the code below
        // handles a total failure like a partial one. The dialog waits until after this block
        // because co_await is not allowed inside a handler.
        const QString sentence = describeError(std::current_exception());
        for (const QString& id : ids)
            failures[id] = sentence;
    }
    // The page may have been closed during the wait; from here on members are used, so the
    // coroutine must stop.
    if (!self)
        co_return;
    // Set directly and not through _setBusy(), so that the flag and the reduced selection are
    // drawn by the single refresh() below.
    _busy = false;
    // Restored ids leave the selection while failed ones stay in it, ready for another try if they
    // are still listed.
    for (const QString& id : ids)
        if (!failures.contains(id))
            _selected.erase(id);
    refresh();
    if (failures.empty()) {
        showMessage(this, ids.size() == 1
                              ? QStringLiteral("Restored")
                              : QStringLiteral("Restored ") + QString::number(ids.size()) + QStringLiteral(" items"));
        co_return;
    }
    // Five ids with two failures give "Restored 3, 2 not restored". The subtraction is unsigned,
    // so it needs ids without duplicates and failures whose keys all come from ids.
    const std::size_t restored = ids.size() - failures.size();
    const QString title = restored > 0
                              ? QStringLiteral("Restored ") + QString::number(restored) + QStringLiteral(", ") +
                                    QString::number(failures.size()) + QStringLiteral(" not restored")
                              : QStringLiteral("Not restored");
    const TrashState& trash = state.part<TrashState>();
    QStringList lines;
    // Walks ids and not the map, whose order is by id, so the lines follow the order of the
    // request.
    for (const QString& id : ids) {
        const auto failed = failures.find(id);
        if (failed == failures.end())
            continue;
        // The name is looked up in the list as it is now; an entry no longer in it is called
        // "Deleted item".
        QString name;
        if (trash.entries)
            for (const TrashEntry& entry : *trash.entries)
                if (entry.id == id)
                    name = trashNameOf(entry.name);
        lines << (name.isEmpty() ? QStringLiteral("Deleted item") : name) + QStringLiteral(": ") + failed->second;
    }
    auto shown = awaitDialog(trashFailureDialog(dialogParent(this), title, lines));
    co_await shown;
}

// Does nothing when the context is not inside a vault screen.
void openTrash(QWidget* context) {
    VaultScreen* screen = VaultScreen::of(context);
    if (!screen)
        return;
    // The back button's handler may outlive the screen, so it checks this pointer before popping
    // the page.
    QPointer<VaultScreen> alive = screen;
    // Made inside the screen, so that it finds the state above it.
    auto* page = new TrashScreen(
        [alive] {
            if (alive)
                alive->popPage();
        },
        screen);
    screen->pushPage(page);
}

// Affects menus made afterwards: an action's enabled state is set when it is created. Installing
// an empty function disables the entry in later menus again.
void setExportOpener(ExportOpener opener) {
    trashExportOpener() = std::move(opener);
}

// The actions belong to the menu but are not added to it; the caller does that with the returned
// list. The handlers watch the context, which may disappear before the menu does.
QList<QAction*> trashAndExportMenuItems(QWidget* context, QWidget* menu) {
    QPointer<QWidget> at = context;
    auto* trash = new QAction(symbolIcon(Symbol::bin, context), QStringLiteral("Trash"), menu);
    trash->setObjectName(QStringLiteral("trashAction"));
    QObject::connect(trash, &QAction::triggered, menu, [at] {
        if (at)
            openTrash(at);
    });
    auto* exporting = new QAction(QStringLiteral("Export or back up the vault"), menu);
    exporting->setObjectName(QStringLiteral("exportAction"));
    exporting->setEnabled(static_cast<bool>(trashExportOpener()));
    QObject::connect(exporting, &QAction::triggered, menu, [at] {
        // The opener is tested again at the click, as it can have been replaced since the action
        // was made.
        if (at && trashExportOpener())
            trashExportOpener()(at);
    });
    return {trash, exporting};
}

// The state must outlive the message and a restore begun from it, because the "Undo" handler keeps
// a plain pointer to it.
void showDeletedWithUndo(QWidget* messageHost, AppState& state, const QString& itemId, const QString& itemName) {
    if (!messageHost)
        return;
    QWidget* window = messageHost->window();
    SnackBar* bar = SnackBar::of(window);
    if (!bar)
        return;
    // The window is watched and not messageHost, since the page that was showing the item may
    // close while the message is still up.
    QPointer<QWidget> host = window;
    AppState* statePointer = &state;
    const QString quoted = QLatin1Char('"') + itemName + QLatin1Char('"');
    const QString text = quoted + QStringLiteral(" moved to Trash");
    bar->showText(
        text, std::chrono::seconds(8), QStringLiteral("Undo"),
        [host, statePointer, itemId, quoted] {
            // This lambda is a coroutine and a temporary, so it captures nothing and gets its data
            // as parameters: those are copied into the coroutine's frame, while captures would
            // vanish with the lambda at the first suspension.
            startViewTask(host, [](QPointer<QWidget> at, AppState* s, QString id, QString name) -> QCoro::Task<> {
                QString result;
                bool failed = false;
                try {
                    auto restoring = trashRestoreOne(s, id);
                    co_await restoring;
                    result = name + QStringLiteral(" restored");
                } catch (...) {
                    // Only the result is recorded here; success and failure then share the
                    // reporting below.
                    failed = true;
                    result = QStringLiteral("Could not restore ") + name + QStringLiteral(": ") +
                             trashRestoreFailureSentence(std::current_exception());
                }
                // With the window gone there is no place left to show or announce the result.
                if (!at)
                    co_return;
                // The snack bar is looked up anew, because the one that offered "Undo" may no
                // longer exist after the wait.
                if (SnackBar* shown = SnackBar::of(at))
                    shown->showText(result, failed, s->clock());
                announce(at, result, failed);
            }(host, statePointer, itemId, quoted));
        },
        state.clock());
    announce(messageHost, text);
}

} // namespace zelvon
