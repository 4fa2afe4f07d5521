/*
 * Shows the open key tasks of one organization as a list of rows, with a summary line, a busy bar,
 * the last error and a button that starts a run. The refresh reads the shared app state afresh,
 * hides the whole section when there is nothing to tell, and rebuilds the rows only when a text
 * signature of their data differs from the last one. The row texts come from helpers that look up
 * items, groups and members by id and fall back to broader words. A retry runs the maintenance for
 * this organization alone and reports the result on the page around the section, since the section
 * itself may be gone by then.
 */
#include "features/teams/key_maintenance_section.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/counted_words.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/key_maintenance.h"
#include "features/teams/teams_parts.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The pointer refers into the state's own list, so use it before that list can change and don't
// keep it. Null means the organization isn't in the state.
const Organization* keyMaintenanceOrg(const AppState& state, const QString& organizationId) {
    for (const Organization& organization : state.organizations)
        if (organization.id == organizationId)
            return &organization;
    return nullptr;
}

// No reason gives general words, a listed code gives its phrase, and any other code is shown with
// spaces for underscores, so "role_changed" would read "role changed".
QString keyMaintenanceReasonWords(const std::optional<QString>& reason) {
    if (!reason)
        return QStringLiteral("a membership change");
    static const std::pair<const char*, const char*> words[] = {
        {"removed_from_organization", "removed"},
        {"removed_from_group", "removed from a group"},
        {"suspended", "suspended"},
        {"demoted", "made a member"},
        {"device_revoked", "a device revoked"},
        {"account_deactivated", "account deactivated"},
        {"account_deleted", "account deleted"},
    };
    for (const auto& [code, text] : words)
        if (*reason == QLatin1String(code))
            return QString::fromLatin1(text);
    QString text = *reason;
    return text.replace(QLatin1Char('_'), QLatin1Char(' '));
}

// One open task: its icon, what it does to what, why and how far it got, and its state.
QWidget* keyMaintenanceRow(AppState& state, const MaintenanceTask& task, const Organization& organization,
                           QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("maintenanceTaskRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(margins(space::none, space::xs));
    line->setSpacing(space::m);
    // Neither flag set means the task is waiting; icon and pill below both follow this three-way
    // split.
    const bool failed = task.status == QLatin1String(MaintenanceTaskStatus::failed);
    const bool claimed = task.status == QLatin1String(MaintenanceTaskStatus::claimed);
    auto* icon = new QLabel(row);
    icon->setFixedSize(24, 24);
    if (failed)
        setIconPixmap(icon, tintedIcon(Icon::error, currentTheme().color(ColorRole::error)), 24);
    else
        setIconPixmap(icon, claimed ? Icon::refresh : Icon::timer, 24);
    line->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(space::none);
    const QString title = MaintenanceTaskType::label(task.type) + QStringLiteral(": ") +
                          KeyMaintenanceSection::subjectOf(state, task, organization);
    auto* titleLabel = settingsLabel(title, row);
    titleLabel->setObjectName(QStringLiteral("maintenanceTaskTitle"));
    const QString detail = KeyMaintenanceSection::detailOf(task, organization, state.user ? state.user->id : QString());
    auto* detailLabel = settingsLabel(detail, row, QStringLiteral("muted"));
    detailLabel->setObjectName(QStringLiteral("maintenanceTaskDetail"));
    // An error text can be long, so the detail takes at most three lines of height. The accessible
    // name below still carries it in full.
    detailLabel->setMaximumHeight(detailLabel->fontMetrics().lineSpacing() * 3);
    texts->addWidget(titleLabel);
    texts->addWidget(detailLabel);
    line->addLayout(texts, 1);
    const QString shownState = failed    ? QStringLiteral("Failed")
                               : claimed ? QStringLiteral("In progress")
                                         : QStringLiteral("Waiting");
    auto* pill = new Pill(shownState, row, {}, failed ? QStringLiteral("error") : QStringLiteral("muted"));
    pill->setObjectName(QStringLiteral("maintenanceTaskState"));
    line->addWidget(pill);
    // The row takes keyboard focus as one stop, so its name has to hold title, detail and state
    // together.
    row->setAccessibleName(title + QStringLiteral(", ") + detail + QStringLiteral(", ") + shownState);
    row->setFocusPolicy(Qt::TabFocus);
    return row;
}

} // namespace

// The rows' layout is built on _list, and members are initialized in the order they are declared,
// so _list must stay declared before _rows.
KeyMaintenanceSection::KeyMaintenanceSection(const QString& organizationId, QWidget* parent)
    : QWidget(parent)
    , _organizationId(organizationId)
    , _summary(settingsLabel(QString(), this, QStringLiteral("muted")))
    , _progress(new QProgressBar(this))
    , _error(settingsLabel(QString(), this))
    , _list(new QWidget(this))
    , _rows(new QVBoxLayout(_list)) {
    setObjectName(QStringLiteral("keyMaintenanceSection"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::xs);
    auto* title = new SectionTitle(QStringLiteral("Key maintenance"), this);
    _retry = title->setAction(QStringLiteral("Retry now"), [this] { startViewTask(this, retryNow()); });
    _retry->setObjectName(QStringLiteral("retryMaintenanceButton"));
    _retry->setIcon(tintedIcon(Icon::refresh, _retry));
    column->addWidget(title);
    _summary->setObjectName(QStringLiteral("maintenanceSummary"));
    column->addWidget(_summary);
    _progress->setObjectName(QStringLiteral("maintenanceProgress"));
    // A range of 0 to 0 makes Qt draw a moving busy bar, as no share of the work is known here.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setMaximumHeight(4);
    _progress->setAccessibleName(QStringLiteral("Key maintenance running"));
    column->addWidget(_progress);
    _error->setObjectName(QStringLiteral("maintenanceError"));
    _error->setProperty("state", QStringLiteral("error"));
    // The region takes over the error label, so the region goes into the column and refresh()
    // shows or hides it rather than the label.
    _errorRegion = new LiveRegion(_error, QString(), false, this);
    column->addWidget(_errorRegion);
    _rows->setContentsMargins(margins(space::none));
    _rows->setSpacing(space::none);
    column->addWidget(_list);
    AppScope::of(this, [this] { refresh(); });
    // Fills the section for the first time. It must come after the retry button and the error
    // region are made, because refresh() uses both.
    refresh();
}

void KeyMaintenanceSection::refresh() {
    AppState& state = AppScope::read(this);
    const Organization* organization = keyMaintenanceOrg(state, _organizationId);
    const KeyMaintenanceState status = state.part<KeyMaintenance>().status();
    const std::vector<MaintenanceTask> tasks = status.openTasks(_organizationId);
    const auto failure = status.errors.find(_organizationId);
    const QString error = failure == status.errors.end() ? QString() : failure->second;
    // The running flag isn't kept per organization, unlike tasks and errors, so a run shows the
    // section even when this organization has no open task.
    const bool shown = organization && (!tasks.empty() || !error.isEmpty() || status.running);
    setVisible(shown);
    // Rows and signature stay as they were while hidden; the comparison further down decides on
    // the next showing whether they still fit.
    if (!shown)
        return;
    const MaintenanceSummary summary = MaintenanceSummary::of(tasks);
    _retry->setEnabled(!status.running);
    _summary->setText(
        status.running ? QStringLiteral("Replacing keys after a membership change. Nothing is needed from anyone else.")
                       : QString::number(summary.open) + QStringLiteral(" open · ") + QString::number(summary.claimed) +
                             QStringLiteral(" in progress · ") + QString::number(summary.failed) +
                             QStringLiteral(" failed. Runs by itself whenever an owner or admin is online."));
    _progress->setVisible(status.running);
    _error->setText(error);
    _errorRegion->setMessage(error);
    _errorRegion->setVisible(!error.isEmpty());

    // The rows are made again only when what they show changed.
    QStringList parts{state.user ? state.user->id : QString(), organization->name};
    // Whatever can change in a row's text has to go into these parts: a newly shown field left out
    // here would keep its old text on screen.
    for (const MaintenanceTask& task : tasks) {
        const VaultItem* item = task.itemId ? state.part<ItemQueries>().itemById(*task.itemId) : nullptr;
        parts << task.id << task.type << task.status << QString::number(task.attempts)
              << task.claimedByUserId.value_or(QString()) << (task.held ? QStringLiteral("h") : QStringLiteral("-"))
              << task.lastError.value_or(QString()) << (item ? item->name : QString());
    }
    // Member and group names count too, because a row's cause names a member and its title may
    // name a group; a rename must rebuild the rows.
    for (const Member& member : organization->members)
        parts << member.id << member.name;
    for (const Group& group : organization->groups)
        parts << group.id << group.name;
    // The separator keeps neighbouring fields apart: without it "ab", "c" and "a", "bc" would give
    // the same signature.
    const QString signature = parts.join(QChar(0x1f));
    if (signature == _signature)
        return;
    _signature = signature;
    // takeAt() hands over the layout item but not its widget, so both are disposed of separately.
    // deleteLater() waits for the event loop, and hiding first keeps the old row from showing
    // among the new ones until then.
    while (QLayoutItem* old = _rows->takeAt(0)) {
        if (QWidget* widget = old->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete old;
    }
    for (const MaintenanceTask& task : tasks)
        _rows->addWidget(keyMaintenanceRow(state, task, *organization, _list));
}

// Everything needed later is copied into locals before the first wait, and no member is touched
// after it, because this section may be deleted during the run.
QCoro::Task<> KeyMaintenanceSection::retryNow() {
    AppState* state = &AppScope::read(this);
    QWidget* context = teamsGuardContext(this);
    QPointer<QWidget> page = context;
    const QString organizationId = _organizationId;
    // The guarded task yields only a bool, so the report travels through this shared slot, which
    // each holder keeps alive. It stays empty if the run ends without a report.
    auto report = std::make_shared<std::optional<MaintenanceReport>>();
    auto running = guard(context, [state, organizationId, report]() -> QCoro::Task<> {
        // The inner coroutine captures nothing and takes its values as parameters: those are
        // copied into its frame, while captures would die with the lambda object, possibly before
        // the coroutine resumes.
        return [](AppState* maintaining, QString org,
                  std::shared_ptr<std::optional<MaintenanceReport>> out) -> QCoro::Task<> {
            auto run = maintaining->part<KeyMaintenance>().runKeyMaintenance({org});
            *out = co_await run;
        }(state, organizationId, report);
    });
    const bool ok = co_await running;
    // The card makes its sections again when the organization changes, as a run may make it: the report goes to the
    // page that holds the card.
    if (!ok || !*report || !isStillShown(page))
        co_return;
    const MaintenanceReport& done = **report;
    // Failures take the whole message: with 4 done and 1 failed, only "1 could not be done yet"
    // appears.
    if (!done.failed.empty()) {
        showMessage(page, QString::number(done.failed.size()) + QStringLiteral(" could not be done yet"), true);
        co_return;
    }
    QString text = QString::number(done.done.size()) + QStringLiteral(" done");
    // Only skips caused by another manager are counted. With 2 done and 3 skipped, one of them
    // claimed elsewhere, the message is "2 done, 1 left to another admin"; the other two go
    // unmentioned.
    const auto leftToOthers = std::count_if(done.skipped.begin(), done.skipped.end(), [](const MaintenanceOutcome& o) {
        return o.detail == QLatin1String(kClaimedByAnotherManager) ||
               o.detail == QLatin1String(kCheckpointOwnedByAnotherManager);
    });
    if (leftToOthers > 0)
        text += QStringLiteral(", ") + QString::number(leftToOthers) + QStringLiteral(" left to another admin");
    showMessage(page, text);
}

// Goes from narrow to broad: the item's name if it can be found, else the first group matching by
// group id or vault id, else the organization. An item id that finds nothing falls through to the
// group.
QString KeyMaintenanceSection::subjectOf(AppState& state, const MaintenanceTask& task,
                                         const Organization& organization) {
    if (task.itemId)
        if (const VaultItem* item = state.part<ItemQueries>().itemById(*task.itemId))
            return item->name;
    for (const Group& group : organization.groups)
        if ((task.groupId && group.id == *task.groupId) || (task.vaultId && group.vaultId == *task.vaultId))
            return teamsGroupName(group);
    return organization.name;
}

// Gives "After: Ann removed from a group". Someone no longer among the members can't be named,
// which leaves "After: removed from a group".
QString KeyMaintenanceSection::causeOf(const MaintenanceTask& task, const Organization& organization) {
    QString text = QStringLiteral("After: ");
    if (task.subjectUserId)
        for (const Member& member : organization.members)
            if (member.id == *task.subjectUserId) {
                text += member.name + QLatin1Char(' ');
                break;
            }
    return text + keyMaintenanceReasonWords(task.reason);
}

// Optional parts appear only when they say something: no attempts at zero, no claim note for the
// user's own claim, and an error only while the task is failed. With an empty userId, any holder
// counts as another admin.
QString KeyMaintenanceSection::detailOf(const MaintenanceTask& task, const Organization& organization,
                                        const QString& userId) {
    QStringList parts{causeOf(task, organization)};
    if (task.attempts > 0)
        parts << countedWords(task.attempts, u"attempt");
    if (task.held && task.claimedByUserId && *task.claimedByUserId != userId)
        parts << QStringLiteral("another admin is on it");
    if (task.status == QLatin1String(MaintenanceTaskStatus::failed) && task.lastError && !task.lastError->isEmpty())
        parts << *task.lastError;
    return parts.join(QStringLiteral(" · "));
}

} // namespace zelvon
