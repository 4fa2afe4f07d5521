/*
 * Shows the alerts about secrets that need changing and, below them, the log of released secrets
 * for one chosen vault. The first showing connects the page to the app state, and from then on
 * refresh redraws the alerts and chips when their content differs from what is on screen. The log
 * takes its own path: showLog resets it and starts _load, which stores the answer and calls
 * _rebuildLog. Each load carries a generation number, so that a late answer cannot replace a newer
 * choice. Clicking an alert runs settle, which asks in a dialog and then resolves the alert
 * through the state.
 */
#include "features/teams/activity_screen.h"

#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/app_state/alerts.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/organizations.h"
#include "features/teams/teams_parts.h"
#include "features/teams/teams_screen.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The results of the settle dialog start at 2 because QDialog itself uses 0 for rejected and 1 for
// accepted. Closing the dialog can thus not be mistaken for an answer.
constexpr int kActivityDismissed = 2;
constexpr int kActivityRotated = 3;

// Falls back to "an item" both when there is no id and when the id is not found, so the sentences
// built around the name stay readable.
QString activityItemName(AppState& state, const std::optional<QString>& itemId) {
    if (itemId)
        if (const VaultItem* item = state.part<ItemQueries>().itemById(*itemId))
            return item->name;
    return QStringLiteral("an item");
}

QPushButton* activityChip(const QString& text, bool selected, QWidget* parent) {
    auto* chip = new QPushButton(text, parent);
    chip->setObjectName(QStringLiteral("logChip"));
    chip->setCheckable(true);
    chip->setChecked(selected);
    // A checkable button would otherwise be exposed by Qt as a check box.
    setAccessibleRole(chip, QAccessible::Button);
    chip->setProperty("chip", true);
    chip->setProperty("outlined", !selected);
    chip->setAccessibleName(text);
    if (selected)
        chip->setIcon(tintedIcon(Icon::check, chip));
    return chip;
}

// A row of the log card that only shows text and a symbol, read as one element.
SettingsRow* activityRow(const QIcon& icon, const QString& title, const QString& text, QWidget* parent) {
    auto* row = new SettingsRow(Icon::none, title, text, parent);
    row->setIcon(icon);
    // The row has no action, but keyboard users must still be able to reach its text with Tab.
    row->setFocusPolicy(Qt::TabFocus);
    return row;
}

} // namespace

ActivityScreen::ActivityScreen(QWidget* parent)
    : SettingsSubPage(QStringLiteral("Alerts and access log"), parent)
    , _body(new PageBody(this, 760))
    , _alerts(new SettingsCard(_body->column()))
    , _chips(new QWidget(_body->column()))
    , _chipRow(new QHBoxLayout(_chips))
    , _log(new SettingsCard(_body->column())) {
    setObjectName(QStringLiteral("activityScreen"));
    _body->setObjectName(QStringLiteral("activityBody"));
    content()->addWidget(_body, 1);
    QWidget* column = _body->column();
    _body->addChild(new SectionTitle(QStringLiteral("Secrets to change"), column));
    _alerts->setObjectName(QStringLiteral("alertsCard"));
    _body->addChild(_alerts);
    _body->addChild(new SectionTitle(QStringLiteral("Access log"), column));
    _chips->setObjectName(QStringLiteral("logChips"));
    _chipRow->setContentsMargins(space::none, space::none, space::none, space::xs);
    _chipRow->setSpacing(space::s);
    _body->addChild(_chips);
    _log->setObjectName(QStringLiteral("accessLogCard"));
    _body->addChild(_log);
    _footnote = settingsLabel(QStringLiteral("The log is kept by the server and each entry is chained to the one "
                                             "before it, so entries cannot be removed quietly."),
                              column, QStringLiteral("muted"));
    _footnote->setObjectName(QStringLiteral("logFootnote"));
    _body->addChild(_footnote);
    // The page is not under the scope yet. The loading branch of _rebuildLog can be built here
    // because it reads nothing from the app state.
    _rebuildLog();
}

// The set-up below runs at the first showing only. When the page is shown again it keeps the
// chosen log and the entries already loaded.
void ActivityScreen::showEvent(QShowEvent* event) {
    SettingsSubPage::showEvent(event);
    if (_opened)
        return;
    _opened = true;
    // The page is made before it is placed under the scope: it follows the state from its first showing.
    AppState& state = AppScope::of(this, [this] { refresh(); });
    // The demo server keeps no log: the page does not say that one is kept.
    _footnote->setVisible(!state.isDemo());
    startViewTask(this, state.part<Alerts>().refreshAlerts());
    showLog(std::nullopt);
    // Draws what the state already holds, without waiting for the two requests started above.
    refresh();
}

// The order of the cases matters. Outstanding SSH certificates win over the reason text, and a
// reason that contains both "device" and "due" gets the device sentence. Other reasons end in the
// general sentence about lost access, with "Someone" when no name is known.
QString ActivityScreen::alertText(const SecurityAlert& alert, const QString& item) {
    if (alert.sshCertificatesOutstanding)
        return alert.departedUserName.value_or(QStringLiteral("Someone who left")) +
               QStringLiteral(" still holds SSH certificates for ") + item +
               QStringLiteral(". They run out on their own within the hour.");
    if (alert.reason.contains(QLatin1String("device")))
        return QStringLiteral("A device that was revoked had received ") + item + QStringLiteral(".");
    if (alert.reason.contains(QLatin1String("due")))
        return item + QStringLiteral(" is due to be changed.");
    return alert.departedUserName.value_or(QStringLiteral("Someone")) +
           QStringLiteral(" no longer has access but had received ") + item + QStringLiteral(".");
}

// Gives local time to the minute, such as 2026-03-07 09:05, and an empty text when there is no
// time.
QString ActivityScreen::when(std::optional<TimePoint> time) {
    if (!time)
        return QString();
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(millis).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// An entry without a user name is shown as the user's own. Item "Mail" with no user name and the
// device "Laptop" gives "Mail · You on Laptop".
QString ActivityScreen::entryTitle(const ReleaseEntry& entry, const QString& item) {
    QString title = item + QStringLiteral(" · ") + (entry.userName.isEmpty() ? QStringLiteral("You") : entry.userName);
    if (!entry.deviceName.isEmpty())
        title += QStringLiteral(" on ") + entry.deviceName;
    return title;
}

// Missing parts are left out before joining, so no separator stands alone. An action that is not
// one of the two named here reads as a released secret.
QString ActivityScreen::entrySubtitle(const ReleaseEntry& entry) {
    QStringList parts;
    if (entry.createdAt)
        parts << when(entry.createdAt);
    if (entry.action == QLatin1String("ssh_certificate"))
        parts << QStringLiteral("SSH certificate");
    else if (entry.action == QLatin1String("move_to_personal"))
        parts << QStringLiteral("moved to a personal vault");
    else
        parts << QStringLiteral("secret released");
    if (!entry.ip.isEmpty())
        parts << entry.ip;
    return parts.join(QStringLiteral(" · "));
}

// "empty" is not a state of its own: it is a finished load without entries. A failed load reports
// "failed" even though it has no entries either.
QString ActivityScreen::logState() const {
    switch (_logState) {
    case LogState::loading:
        return QStringLiteral("loading");
    case LogState::failed:
        return QStringLiteral("failed");
    case LogState::loaded:
        break;
    }
    return _entries.empty() ? QStringLiteral("empty") : QStringLiteral("loaded");
}

// Runs on changes of the app state, so it must be cheap to repeat. The alerts and the chips each
// have a signature made of the values they show, and their widgets are rebuilt only when it
// changes. The log card is not touched here.
void ActivityScreen::refresh() {
    AppState& state = AppScope::read(this);
    const std::vector<SecurityAlert> alerts = state.part<Alerts>().openAlerts();

    // Secrets to change.
    QStringList alertParts;
    // The signature holds the finished sentence and not just the id, so a renamed item also causes
    // a rebuild.
    for (const SecurityAlert& alert : alerts)
        alertParts << alert.id << alertText(alert, activityItemName(state, alert.itemId)) << when(alert.createdAt);
    // The leading "a" makes the signature of an empty list differ from an empty string. Without it
    // the first refresh with no alerts would see no change and never add the "Nothing needs
    // changing" row. The control character keeps neighbouring parts apart, so "ab", "c" and "a",
    // "bc" do not give the same text.
    const QString alertSignature = QStringLiteral("a") + alertParts.join(QChar(0x1f));
    if (alertSignature != _alertSignature) {
        _alertSignature = alertSignature;
        _alerts->clear();
        if (alerts.empty()) {
            auto* none = activityRow(tintedIcon(Icon::shieldCheck, currentTheme().color(ColorRole::tertiary)),
                                     QStringLiteral("Nothing needs changing"),
                                     QStringLiteral("You are told here when someone who received a secret leaves a "
                                                    "group, or a device that held one is revoked."),
                                     _alerts);
            none->setObjectName(QStringLiteral("noAlertsRow"));
            _alerts->addRow(none);
        }
        for (const SecurityAlert& alert : alerts) {
            const bool ssh = alert.sshCertificatesOutstanding;
            auto* row = new SettingsRow(Icon::none, alertText(alert, activityItemName(state, alert.itemId)),
                                        when(alert.createdAt), _alerts);
            row->setObjectName(QStringLiteral("alertRow"));
            row->setIcon(ssh ? tintedIcon(Icon::timer, currentTheme().color(ColorRole::onSurfaceVariant))
                             : tintedIcon(Icon::warning, currentTheme().color(ColorRole::error)));
            row->setAccessibleDescription(ssh ? QStringLiteral("Nothing to change") : QStringLiteral("Change needed"));
            // The handler keeps its own copy of the alert, because the list it comes from ends
            // with this call.
            row->setAction([this, alert] { startViewTask(this, settle(alert)); });
            _alerts->addRow(row);
        }
    }

    // The chips: the user's own vault and each organization the user manages.
    QStringList chipParts{_selected.value_or(QString())};
    std::vector<std::pair<QString, QString>> managed;
    for (const Organization& organization : state.organizations)
        if (state.part<Organizations>().canManage(organization)) {
            managed.emplace_back(organization.id, organization.name);
            chipParts << organization.id << organization.name;
        }
    const QString chipSignature = chipParts.join(QChar(0x1f));
    if (chipSignature != _chipSignature) {
        _chipSignature = chipSignature;
        // takeAt hands over the layout item but not its widget, so both have to be removed. The
        // stretch at the end is an item without a widget.
        while (QLayoutItem* old = _chipRow->takeAt(0)) {
            if (QWidget* widget = old->widget()) {
                // The rebuild can be running inside the click handler of one of these chips, so
                // the widget is hidden at once and deleted only when control is back in the event
                // loop.
                widget->hide();
                widget->deleteLater();
            }
            delete old;
        }
        if (!managed.empty()) {
            QPushButton* own = activityChip(QStringLiteral("My vault"), !_selected, _chips);
            connect(own, &QPushButton::clicked, this, [this] { showLog(std::nullopt); });
            _chipRow->addWidget(own);
            for (const auto& [id, name] : managed) {
                // Without a selection this comparison is false for every organization, and "My
                // vault" is the checked chip.
                QPushButton* chip = activityChip(name, _selected == id, _chips);
                // The handler needs its own string, since id refers to an entry of the local list.
                const QString organizationId = id;
                connect(chip, &QPushButton::clicked, this, [this, organizationId] { showLog(organizationId); });
                _chipRow->addWidget(chip);
            }
            _chipRow->addStretch(1);
        }
    }
    // Without a managed organization there is only the user's own log, so there is nothing to
    // choose.
    _chips->setVisible(!managed.empty());
}

// Empties the log and shows it as loading before the request starts, so that entries of the
// previous choice never stand under the new one. No value means the user's own vault.
void ActivityScreen::showLog(std::optional<QString> organizationId) {
    _selected = std::move(organizationId);
    _logState = LogState::loading;
    _entries.clear();
    _logError.clear();
    _rebuildLog();
    // A click toggles a checkable chip by itself, also when it was the selected one. Clearing the
    // signature makes refresh rebuild the chips even though the selection may be the same, which
    // restores the right check mark.
    _chipSignature.clear();
    // Before the page is visible it may not be under the scope that refresh reads from.
    if (isVisible())
        refresh();
    // The number is raised for each request. If one log is requested as 4 and another as 5 before
    // the first answers, the first finds 4 unequal to 5 and drops its result.
    startViewTask(this, _load(_selected, ++_generation));
}

// The id is taken by value because _selected can change while the request is running.
QCoro::Task<> ActivityScreen::_load(std::optional<QString> organizationId, std::uint64_t generation) {
    // The page can be closed during the wait, so self must be tested before _generation or another
    // member is read.
    QPointer<ActivityScreen> self = this;
    AppState* state = &AppScope::read(this);
    // The answer and the error are collected in locals, so an outdated request leaves the members
    // as they are.
    std::vector<ReleaseEntry> entries;
    QString error;
    try {
        auto loading = state->part<Alerts>().releaseLog(organizationId);
        entries = co_await loading;
    } catch (...) {
        error = describeError(std::current_exception());
    }
    // A later choice replaced this request.
    if (!self || generation != _generation)
        co_return;
    _entries = std::move(entries);
    _logError = error;
    // The error text alone decides the outcome: empty means loaded, and otherwise _rebuildLog
    // shows the text as the row's title.
    _logState = error.isEmpty() ? LogState::loaded : LogState::failed;
    _rebuildLog();
}

// Clears the card and fills it for exactly one case: loading, failed, empty or a list of entries.
// The state must be set before the call, and the failed case has to be tested before the empty one
// because a failed load has no entries.
void ActivityScreen::_rebuildLog() {
    _log->clear();
    if (_logState == LogState::loading) {
        auto* holder = new QWidget(_log);
        holder->setObjectName(QStringLiteral("logLoading"));
        auto* line = new QHBoxLayout(holder);
        line->setContentsMargins(margins(space::l));
        auto* ring = new QProgressBar(holder);
        ring->setRange(0, 0);
        ring->setTextVisible(false);
        ring->setMaximumWidth(160);
        ring->setAccessibleName(QStringLiteral("Loading the access log"));
        line->addStretch(1);
        line->addWidget(ring);
        line->addStretch(1);
        _log->addRow(holder);
        return;
    }
    if (_logState == LogState::failed) {
        auto* row = activityRow(tintedIcon(Icon::cloudOff, currentTheme().color(ColorRole::error)), _logError,
                                QString(), nullptr);
        row->setObjectName(QStringLiteral("logError"));
        // The row was made without a parent because it is handed to the region, which itself
        // belongs to the card.
        auto* region = new LiveRegion(row, _logError, false, _log);
        _log->addRow(region);
        return;
    }
    if (_entries.empty()) {
        auto* none = activityRow(QIcon(),
                                 AppScope::read(this).isDemo()
                                     ? QStringLiteral("The demo server keeps no access log: nothing opened in the "
                                                      "demo is recorded.")
                                     : QStringLiteral("No secrets were released yet."),
                                 QString(), _log);
        none->setObjectName(QStringLiteral("logEmpty"));
        _log->addRow(none);
        return;
    }
    AppState& state = AppScope::read(this);
    const QColor muted = currentTheme().color(ColorRole::onSurfaceVariant);
    // Item names are looked up while the rows are built, so they are the names known at that
    // moment.
    for (const ReleaseEntry& entry : _entries) {
        // These action names are the same ones that entrySubtitle turns into words. A new action
        // needs a case in both places, or it appears as an ordinary released secret.
        const Icon icon = entry.action == QLatin1String("ssh_certificate")    ? Icon::terminal
                          : entry.action == QLatin1String("move_to_personal") ? Icon::folderOpen
                                                                              : Icon::key;
        auto* row = activityRow(tintedIcon(icon, muted), entryTitle(entry, activityItemName(state, entry.itemId)),
                                entrySubtitle(entry), _log);
        row->setObjectName(QStringLiteral("logEntryRow"));
        if (entry.firstRelease) {
            auto* first = new Pill(QStringLiteral("First"), row);
            first->setToolTip(QStringLiteral("The first time this device received it."));
            row->addTrailing(first);
        }
        _log->addRow(row);
    }
}

// The alert is taken by value because the row that started this can be rebuilt while the dialog is
// open.
QCoro::Task<> ActivityScreen::settle(SecurityAlert alert) {
    QPointer<ActivityScreen> self = this;
    AppState* state = &AppScope::read(this);
    // The pointer is used only for the title, before the wait. The state may change while the
    // dialog is open, so it must not be used after that.
    const VaultItem* item = alert.itemId ? state->part<ItemQueries>().itemById(*alert.itemId) : nullptr;
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("settleAlertDialog"));
    teamsPrepareDialog(dialog, item ? item->name : QStringLiteral("This item"), 380);
    // The cast is unchecked and relies on teamsPrepareDialog having given the dialog a
    // QVBoxLayout.
    auto* column = static_cast<QVBoxLayout*>(dialog->layout());
    const bool ssh = alert.sshCertificatesOutstanding;
    column->addWidget(settingsLabel(ssh ? QStringLiteral("Only short-lived certificates were handed out, never the "
                                                         "secret itself. Nothing needs changing.")
                                        : QStringLiteral("Change the secret where it is used (the website, the "
                                                         "server), then save the new one in the item. Saving a new "
                                                         "secret settles this by itself."),
                                    dialog));
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("Close"), dialog);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setProperty("flat", true);
    // Push buttons in a dialog react to Enter by default. Turning this off here and for "Dismiss"
    // keeps Enter from choosing either by accident.
    close->setAutoDefault(false);
    QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    row->addWidget(close);
    auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), dialog);
    dismiss->setObjectName(QStringLiteral("dismissButton"));
    dismiss->setProperty("flat", true);
    dismiss->setAutoDefault(false);
    QObject::connect(dismiss, &QPushButton::clicked, dialog, [dialog] { dialog->done(kActivityDismissed); });
    row->addWidget(dismiss);
    // With SSH certificates the secret itself was never handed out, so "Already changed" would
    // make no sense and the dialog has no default button.
    if (!ssh) {
        auto* changed = new QPushButton(QStringLiteral("Already changed"), dialog);
        changed->setObjectName(QStringLiteral("alreadyChangedButton"));
        changed->setDefault(true);
        QObject::connect(changed, &QPushButton::clicked, dialog, [dialog] { dialog->done(kActivityRotated); });
        row->addWidget(changed);
    }
    column->addLayout(row);
    auto shown = teamsAwaitDialog(dialog);
    const int result = co_await shown;
    // Close and Escape give neither of the two codes and leave the alert open. The page is checked
    // as well, since it may have gone while the dialog was up.
    if ((result != kActivityDismissed && result != kActivityRotated) || !self || !isStillShown(self))
        co_return;
    const QString resolution = result == kActivityRotated ? QStringLiteral("rotated") : QStringLiteral("dismissed");
    // The lambda captures the alert and the resolution by value, so it does not depend on the
    // locals of this coroutine.
    auto running = guard(
        this, [state, alert, resolution] { return state->part<Alerts>().resolveAlert(alert, resolution); },
        QStringLiteral("Alert settled"));
    co_await running;
}

QCoro::Task<> openActivityScreen(QWidget* view) {
    // The page is created without a parent and finds the app state only when it is first shown,
    // after it has been placed.
    auto opening = openSettingsPage(view, new ActivityScreen);
    co_await opening;
}

} // namespace zelvon
