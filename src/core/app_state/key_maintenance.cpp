/*
 * Carries out queued key work for the organizations this user manages. After a refresh,
 * _maintainKeys asks _maintenanceWanted which organizations are due, hands them to
 * runKeyMaintenance and then lets _finishRotations pick up a group vault key that is behind;
 * _rotatedByMaintenance enters the same run from a group change. Within a run, _run owns the
 * running flag and the report, _runOrganizationMaintenance lists, claims and settles the tasks,
 * and _runMaintenanceTask picks the worker for each type. They share _record, which holds the
 * cached task lists and the timing of runs. AppState can be destroyed or locked during a wait, so
 * self is tested before state is touched again.
 */
#include "core/app_state/key_maintenance.h"

#include <algorithm>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>
#include <utility>

#include <QLoggingCategory>
#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/group_key_rotation.h"
#include "core/app_state/group_vault_keys.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/key_maintenance_tasks.h"
#include "core/app_state/organizations.h"
#include "core/app_state/vault_recipients.h"
#include "crypto/encoding.h"

namespace zelvon {

Q_LOGGING_CATEGORY(keyMaintenanceLog, "zelvon.state.maintenance")

namespace {

// Only these two exact role strings count as a manager; another role, or a different spelling,
// gives false.
bool maintenanceIsManagerRole(const OrganizationTrust& trust) {
    return trust.role() == "owner" || trust.role() == "admin";
}

// Throws the same type as a failed server call. Code that catches ApiException must therefore test
// for a lock or a destroyed state before it treats the message as a server error.
[[noreturn]] void maintenanceRefuseLocked() {
    throw ApiException(QString::fromUtf8(kVaultLockedSentence));
}

// The readable name of an exception's type.
QString maintenanceTypeName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc buffer, so the pointer must release it with free and not
    // delete. A status other than 0 means there is no usable buffer, and the raw type name is used
    // instead.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    return QString::fromUtf8(status == 0 && demangled ? demangled.get() : type.name());
}

// An empty string means the failure carried no code; both callers then put something else in its
// place, the message for a skipped task and "api_error" in a failure text.
QString maintenanceApiCode(const ApiException& failure) {
    return failure.code() ? QString::fromStdString(*failure.code()) : QString();
}

// The answer points into the given vector, so it must not be used after the list is replaced,
// which can happen during a wait. An unlisted id gives null.
const Vault* maintenanceListedVault(const std::vector<Vault>& vaults, const QString& vaultId) {
    for (const Vault& vault : vaults) {
        if (vault.id == vaultId)
            return &vault;
    }
    return nullptr;
}

} // namespace

// ---- The record ----

std::vector<MaintenanceTask> KeyMaintenanceState::openTasks(const QString& organizationId) const {
    // The tasks are copied out, so the answer stays valid when a later listing replaces the cached
    // one. An organization that was not listed yet gives an empty list.
    std::vector<MaintenanceTask> out;
    const auto found = tasks.find(organizationId);
    if (found == tasks.end())
        return out;
    for (const MaintenanceTask& task : found->second) {
        if (task.open())
            out.push_back(task);
    }
    return out;
}

// The running flag is not cleared because a run may be suspended at this moment: _run clears it
// when it ends, and clearing it here would let a second run start beside the first.
void KeyMaintenanceState::_reset(const QString& forUser) {
    userId = forUser;
    tasks.clear();
    errors.clear();
    lastReport.reset();
    lastStartedAt.reset();
    lastSignature.reset();
    lastInterrupted = false;
}

QString cutMaintenanceText(const QString& text, qsizetype limit) {
    if (text.size() <= limit)
        return text;
    // With the limit of 480, a text whose unit at index 479 is a high surrogate is cut to 479
    // units; otherwise exactly 480 remain. The test for a cut above 0 keeps a limit of 0 from
    // reading index -1.
    qsizetype cut = limit;
    // A high surrogate at the end would lose its partner.
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut);
}

KeyMaintenanceState& KeyMaintenance::keyMaintenance() {
    // Without keyring data there is no user to compare with, so the record is kept as it is. A
    // fresh record has no userId, which differs from every id, so the first call with a keyring
    // fills it in.
    if (_state.keyringData && _record.userId != _state.keyringData->user.id)
        _record._reset(_state.keyringData->user.id);
    return _record;
}

KeyMaintenanceState KeyMaintenance::status() const {
    // This method is const and cannot reset the record, so it answers a blank copy until
    // keyMaintenance() does the reset. The previous user's tasks and errors are not handed out
    // meanwhile.
    if (_state.keyringData && _record.userId != _state.keyringData->user.id) {
        KeyMaintenanceState empty;
        empty.running = _record.running;
        return empty;
    }
    return _record;
}

// ---- Checks ----

bool KeyMaintenance::_maintenanceLocked() const {
    // The order matters: keyringData is tested before account is read through it. Code that gets
    // false here may dereference keyringData until its next wait.
    return _state.stage != AppStage::ready || !_state.keyringData || !_state.keyringData->account ||
           !_state.keyringUnlocked();
}

bool KeyMaintenance::_manages(const QString& organizationId) const {
    // The role comes from the entry in trusts, not from the organization list, so an organization
    // without such an entry counts as not managed.
    const auto trust = _state.trusts.find(organizationId);
    return trust != _state.trusts.end() && maintenanceIsManagerRole(trust->second);
}

bool KeyMaintenance::_maintenanceCovers(const QString& vaultId) const {
    // Looks through the lists of all cached organizations, and a task claimed by another manager
    // counts too, as long as it is open. _finishRotations relies on this to leave such a vault to
    // its task.
    for (const auto& [organizationId, tasks] : _record.tasks) {
        for (const MaintenanceTask& task : tasks) {
            if (task.open() && task.type == QLatin1String(MaintenanceTaskType::rotateGroupKey) &&
                task.vaultId == vaultId)
                return true;
        }
    }
    return false;
}

// ---- Deciding on a run ----

std::set<QString> KeyMaintenance::_maintenanceWanted() {
    // Fetched through keyMaintenance() so that a change of user clears the old timing and
    // signature before they are compared below.
    KeyMaintenanceState& record = keyMaintenance();
    if (record.running || !_state.keyringData)
        return {};
    const std::map<QString, MaintenanceSummary> summaries =
        _state.api ? _state.api->syncNotices().maintenance : std::map<QString, MaintenanceSummary>{};
    const QString userId = _state.keyringData->user.id;

    // An interrupted run overrides the waiting time, and so does an open task that is still
    // claimed by this user, found in the loop below.
    bool forced = record.lastInterrupted;
    std::set<QString> wanted;
    Json counts = Json::object();
    for (const Organization& organization : _state.organizations) {
        if (!_manages(organization.id))
            continue;
        const auto summary = summaries.find(organization.id);
        const bool hasSummary = summary != summaries.end();
        const std::vector<MaintenanceTask> open = record.openTasks(organization.id);
        // Either source is enough: the summary from the last sync can name work that was not
        // listed yet, and the cached list still counts when there is no summary.
        if ((hasSummary && summary->second.open > 0) || !open.empty())
            wanted.insert(organization.id);
        std::int64_t pending = 0;
        for (const MaintenanceTask& task : open) {
            if (task.status == QLatin1String(MaintenanceTaskStatus::claimed) && task.claimedByUserId == userId)
                forced = true;
            if (task.status == QLatin1String(MaintenanceTaskStatus::pending))
                ++pending;
        }
        // The summary's count replaces the one from the cached tasks, which are only as new as the
        // last listing.
        if (hasSummary)
            pending = summary->second.pending;
        // Organizations with nothing pending are left out, so an empty object means that nothing
        // is pending anywhere and cannot by itself justify an early run.
        if (pending > 0)
            counts[organization.id.toStdString()] = pending;
    }
    if (wanted.empty())
        return {};

    const QString signature = QString::fromStdString(counts.dump());
    const TimePoint now = _state.clock().now();
    const bool recent = record.lastStartedAt && now - *record.lastStartedAt < kMaintenanceInterval;
    // Within the interval, only a forced run or a changed, non-empty count gets through. After a
    // run released at 0 s with {"a":2}, the same counts at 60 s give nothing, {"a":3} at 60 s
    // starts a run, and at 120 s the interval is over and the same counts start one too.
    if (!forced && (counts.empty() || signature == record.lastSignature) && recent)
        return {};
    // Recorded when the run is released, not when it succeeds, so a run that fails also waits out
    // the interval. Runs started by _rotatedByMaintenance do not pass here and leave both values
    // alone.
    record.lastStartedAt = now;
    record.lastSignature = signature;
    return wanted;
}

QCoro::Task<> KeyMaintenance::_maintainKeys() {
    // QPointer turns null when the AppState is destroyed during a wait; the _state reference gives
    // no such sign.
    QPointer<AppState> self(&_state);
    std::set<QString> wanted;
    try {
        wanted = _maintenanceWanted();
    } catch (const std::exception& failure) {
        // A failed decision leaves wanted empty, so the run is skipped but the outstanding
        // rotations below still get their turn.
        qCDebug(keyMaintenanceLog, "Deciding on key maintenance failed: %s", failure.what());
    }
    if (!wanted.empty()) {
        try {
            auto run = runKeyMaintenance(std::move(wanted));
            co_await run;
        } catch (const std::exception& failure) {
            qCDebug(keyMaintenanceLog, "Key maintenance ended with an error: %s", failure.what());
        }
        if (!self)
            co_return;
    }
    if (_maintenanceLocked())
        co_return;
    auto finish = _finishRotations();
    co_await finish;
}

QCoro::Task<> KeyMaintenance::_finishRotations() {
    QPointer<AppState> self(&_state);
    GroupVaultKeys& keys = _groupVaultKeys;
    auto resume = keys._resumeRewraps();
    co_await resume;
    if (!self || _state.stage != AppStage::ready || !_state.keyringData || !_state.keyringData->account)
        co_return;

    const std::vector<ItemQueries::ManagedGroupVault> managed = _itemQueries._managedGroupVaults();
    for (const ItemQueries::ManagedGroupVault& groupVault : managed) {
        const QString& vaultId = groupVault.vaultId;
        const Vault* vault = maintenanceListedVault(_state.vaults, vaultId);
        const auto key = _state._vaultKeys.find(vaultId);
        // Only a device key older than the listed version needs work: holding 3 while the server
        // lists 4 goes on with target 4, holding 4 is skipped. A vault whose key this device lacks
        // is skipped too.
        if (!vault || key == _state._vaultKeys.end() || key->second.version() >= vault->keyVersion)
            continue;
        if (_maintenanceCovers(vaultId))
            continue;
        const QString attempt = vaultId + QLatin1Char(':') + QString::number(vault->keyVersion);
        if (_finishedRotations.contains(attempt))
            continue;
        // Marked before the wait, so one vault and version is tried once by this object even if
        // the attempt fails. A higher listed version makes a new entry, for example "v:5" after
        // "v:4".
        _finishedRotations.insert(attempt);
        const std::vector<QString> recipients = _vaultRecipients._knownRecipients(vaultId, groupVault.group->memberIds);
        // The trust, the id and the version are copied before the wait, because a refresh in the
        // meantime could replace the state they were read from.
        const OrganizationTrust held = *groupVault.trust;
        const QString rotatedVault = vaultId;
        const std::int64_t target = vault->keyVersion;
        try {
            auto rotate = keys._rotateVault(rotatedVault, recipients, held, target);
            co_await rotate;
        } catch (const std::exception& failure) {
            qCDebug(keyMaintenanceLog, "An outstanding vault key rotation failed: %s", failure.what());
        }
        // Ends the pass after one attempt, whether it worked or not. Going on with the loop would
        // use pointers gathered before the wait; the remaining vaults are looked at again after a
        // later refresh.
        co_return;
    }
}

// ---- A run ----

QCoro::Task<MaintenanceReport> KeyMaintenance::runKeyMaintenance(std::set<QString> organizationIds) {
    KeyMaintenanceState& record = keyMaintenance();
    if (record.running)
        co_return record.lastReport.value_or(MaintenanceReport{});
    // _run sets the running flag before its first wait, so no second caller can slip in between
    // the check above and the flag.
    auto run = _run(std::move(organizationIds));
    MaintenanceReport report = co_await run;
    co_return report;
}

QCoro::Task<MaintenanceReport> KeyMaintenance::_run(std::set<QString> organizationIds) {
    QPointer<AppState> self(&_state);
    _record.running = true;
    _state.notify();

    // The ids are copied out first because _reloadOrganizations replaces _state.organizations
    // during the run, which would invalidate a loop over that list. Ids that are not listed or not
    // managed drop out here.
    std::vector<QString> order;
    for (const Organization& organization : _state.organizations) {
        if (organizationIds.contains(organization.id) && _manages(organization.id))
            order.push_back(organization.id);
    }

    MaintenanceReport report;
    std::exception_ptr escaped;
    try {
        for (const QString& organizationId : order) {
            if (_maintenanceLocked()) {
                report.interrupted = true;
                break;
            }
            // The report lives in this coroutine's frame and is filled through the pointer. That
            // is sound only because the call is awaited before the frame ends.
            auto one = _runOrganizationMaintenance(organizationId, &report);
            co_await one;
            if (!self)
                co_return report;
            if (report.interrupted)
                break;
        }
    } catch (...) {
        // Held back so that the flag is cleared, the report stored and the screens notified before
        // it is thrown again. Without this, one unexpected exception would leave running set and
        // block later runs.
        escaped = std::current_exception();
    }
    if (!self)
        co_return report;
    _record.running = false;
    _record.lastReport = report;
    _record.lastInterrupted = report.interrupted;
    _state.notify();
    if (escaped)
        std::rethrow_exception(escaped);
    co_return report;
}

QCoro::Task<> KeyMaintenance::_runOrganizationMaintenance(QString organizationId, MaintenanceReport* report) {
    QPointer<AppState> self(&_state);
    // The shared pointer keeps this API object alive over the waits, even if the state drops or
    // replaces its own.
    std::shared_ptr<ZelvonApi> api = _state.api;
    std::optional<MaintenanceListing> listing;
    try {
        auto fetch = api->maintenanceTasks(organizationId);
        listing = co_await fetch;
    } catch (const ApiException& failure) {
        // A failed listing is recorded for this organization only, and the run goes on with the
        // next one. Exceptions of other types pass up to _run and end the whole run.
        if (self)
            _record.errors[organizationId] = failure.message();
        co_return;
    }
    if (!self)
        co_return;
    if (_maintenanceLocked()) {
        report->interrupted = true;
        co_return;
    }
    _record.errors.erase(organizationId);
    _record.tasks[organizationId] = listing->tasks;

    std::vector<MaintenanceTask> open;
    for (const MaintenanceTask& task : listing->tasks) {
        if (task.open())
            open.push_back(task);
    }
    // Only the copy is sorted, so the cached list keeps the server's order. The sort is stable, so
    // tasks that runsBefore does not separate also stay in that order.
    std::stable_sort(open.begin(), open.end(), runsBefore);
    if (open.empty())
        co_return;

    // One open task of rank 2 or lower is enough to reload the organizations, once for the whole
    // list: ranks 2 and 4 cause one reload, ranks 3 and 4 none.
    const bool needsMembers = std::any_of(open.begin(), open.end(), [](const MaintenanceTask& task) {
        return MaintenanceTaskType::rank(task.type) <= 2;
    });
    if (needsMembers) {
        std::optional<QString> reloadFailure;
        try {
            auto reload = _reloadOrganizations(true);
            co_await reload;
        } catch (const ApiException& failure) {
            reloadFailure = failure.message();
        }
        if (!self)
            co_return;
        // A lock during the reload is an interruption, not a listing error.
        if (_maintenanceLocked()) {
            report->interrupted = true;
            co_return;
        }
        if (reloadFailure) {
            _record.errors[organizationId] = *reloadFailure;
            co_return;
        }
    }

    const QString userId = _state.keyringData->user.id;
    bool completedAny = false;
    for (const MaintenanceTask& task : open) {
        if (_maintenanceLocked()) {
            report->interrupted = true;
            break;
        }
        // A task held under this user's own claim is not skipped, so work left from an interrupted
        // run is taken up again.
        if (task.held && task.claimedByUserId != userId) {
            report->skipped.push_back({task.id, QString::fromLatin1(kClaimedByAnotherManager)});
            continue;
        }
        if (task.hasCheckpoint && !task.checkpointIsMine) {
            report->skipped.push_back({task.id, QString::fromLatin1(kCheckpointOwnedByAnotherManager)});
            continue;
        }

        std::optional<MaintenanceTask> claimed;
        try {
            auto claim = api->claimMaintenanceTask(organizationId, task.id);
            claimed = co_await claim;
        } catch (const ApiException& refusal) {
            if (!self)
                co_return;
            const QString code = maintenanceApiCode(refusal);
            // A refused claim counts as skipped, not failed, so nothing is reported to the server
            // and the loop moves on.
            report->skipped.push_back({task.id, code.isEmpty() ? refusal.message() : code});
            continue;
        }
        if (!self)
            co_return;
        if (_maintenanceLocked()) {
            report->interrupted = true;
            break;
        }

        // C++ does not allow co_await inside a catch handler, so the exception is stored here and
        // reported to the server after the block.
        std::exception_ptr failure;
        try {
            // The worker gets the task as the claim returned it, not the entry from the earlier
            // listing.
            auto work = _runMaintenanceTask(*claimed);
            const QString message = co_await work;
            if (!self)
                co_return;
            // A vault that closed during the work must not lead to a completion call. The throw
            // lands in the handler below, where the lock test turns it into an interruption
            // instead of a failed task.
            if (!_state.keyringData || !_state.keyringUnlocked() || _state.stage == AppStage::locked)
                maintenanceRefuseLocked();
            std::vector<QString> awaiting;
            // _groupKeyRotation leaves this list under the task id, and it is taken out here to go
            // along with the completion. A task without an entry sends an empty list.
            std::map<QString, std::vector<QString>>& awaitingGrant = _groupKeyRotation.awaitingGrant;
            if (const auto entry = awaitingGrant.find(task.id); entry != awaitingGrant.end()) {
                awaiting = std::move(entry->second);
                awaitingGrant.erase(entry);
            }
            auto complete = api->completeMaintenanceTask(organizationId, task.id, std::move(awaiting));
            co_await complete;
            if (!self)
                co_return;
            // Reached only once the server has accepted the completion; if that call throws, the
            // task is handled as failed although its work was done.
            report->done.push_back({task.id, message});
            completedAny = true;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            co_return;
        if (!failure)
            continue;
        if (_maintenanceLocked()) {
            // The claim stays with the server; the next run takes the task up again.
            report->interrupted = true;
            break;
        }
        const QString text = _maintenanceErrorText(failure);
        report->failed.push_back({task.id, text});
        try {
            auto fail = api->failMaintenanceTask(organizationId, task.id, text);
            co_await fail;
        } catch (const std::exception& ignored) {
            // The task is already in report.failed, so a lost failure report is only logged and
            // the next task still gets its turn.
            qCDebug(keyMaintenanceLog, "Reporting a failed task failed too: %s", ignored.what());
        }
        if (!self)
            co_return;
    }

    if (_maintenanceLocked())
        co_return;
    // The statuses changed during the run, so the cache is filled again for the screens and for
    // the next decision. If this fails, the list from the start of the run stays.
    try {
        auto again = api->maintenanceTasks(organizationId);
        MaintenanceListing fresh = co_await again;
        if (!self)
            co_return;
        _record.tasks[organizationId] = std::move(fresh.tasks);
    } catch (const ApiException& ignored) {
        qCDebug(keyMaintenanceLog, "Listing the tasks again failed: %s", ignored.what());
    }
    if (!self)
        co_return;
    if (completedAny && !_maintenanceLocked()) {
        try {
            auto reload = _reloadOrganizations(false);
            co_await reload;
        } catch (const std::exception& ignored) {
            qCDebug(keyMaintenanceLog, "Reloading the organizations after maintenance failed: %s", ignored.what());
        }
    }
}

QCoro::Task<QString> KeyMaintenance::_runMaintenanceTask(MaintenanceTask task) {
    // This refers into the by-value parameter, which lives in the coroutine frame and so stays
    // valid over the waits below.
    const QString& kind = task.type;
    if (kind == QLatin1String(MaintenanceTaskType::rotateGroupKey)) {
        auto rotate = _groupKeyRotation._rotateGroupKeyTask(task);
        QString message = co_await rotate;
        co_return message;
    }
    KeyMaintenanceTasks& tasks = _keyMaintenanceTasks;
    if (kind == QLatin1String(MaintenanceTaskType::rotateIdentityKey)) {
        auto work = tasks._rotateIdentityTask(task.organizationId);
        QString message = co_await work;
        co_return message;
    }
    if (kind == QLatin1String(MaintenanceTaskType::publishRoster)) {
        auto work = tasks._publishRosterTask(task.organizationId);
        QString message = co_await work;
        co_return message;
    }
    if (kind == QLatin1String(MaintenanceTaskType::resplitRecoveryKey)) {
        auto work = tasks._resplitRecoveryTask(task.organizationId);
        QString message = co_await work;
        co_return message;
    }
    if (kind == QLatin1String(MaintenanceTaskType::rotateItemKey)) {
        auto work = tasks._rotateItemKeyTask(task);
        QString message = co_await work;
        co_return message;
    }
    // The caller catches this like any other failure, so the server is told "unsupported: ..." for
    // a type this app cannot carry out.
    throw MaintenanceError(QStringLiteral("unsupported"),
                           QStringLiteral("This app does not know the task type ") + kind + QStringLiteral("."));
}

QString KeyMaintenance::_maintenanceErrorText(const std::exception_ptr& failure) {
    QString text;
    try {
        // Rethrowing is the way to get at the type inside an exception_ptr. The specific handlers
        // must stay ahead of the one for std::exception, which would otherwise take those derived
        // from it.
        std::rethrow_exception(failure);
    } catch (const MaintenanceError& error) {
        text = error.code() + QStringLiteral(": ") + error.message();
    } catch (const CryptoError& error) {
        text = QString::fromLatin1(error.codeName()) + QStringLiteral(": ") + error.message();
    } catch (const ApiException& error) {
        const QString code = maintenanceApiCode(error);
        text = (code.isEmpty() ? QStringLiteral("api_error") : code) + QStringLiteral(": ") + error.message();
    } catch (const std::exception& error) {
        // Only the type name is sent, not the what() text, which could contain details from the
        // device. typeid on the reference names the actual derived type.
        text = QStringLiteral("error: ") + maintenanceTypeName(typeid(error));
    } catch (...) {
        text = QStringLiteral("error: unknown");
    }
    return cutMaintenanceText(text);
}

// ---- Group changes and organizations ----

QCoro::Task<bool> KeyMaintenance::_rotatedByMaintenance(QString organizationId, QString vaultId) {
    QPointer<AppState> self(&_state);
    std::shared_ptr<ZelvonApi> api = _state.api;
    std::optional<MaintenanceListing> listing;
    try {
        auto fetch = api->maintenanceTasks(organizationId);
        listing = co_await fetch;
    } catch (const ApiException&) {
        // False tells the caller that no task covers the vault, so a failed listing leaves the
        // rotation to the caller.
        co_return false;
    }
    // Throws instead of answering, because false would send the caller on to rotate a key with the
    // state gone.
    if (!self)
        maintenanceRefuseLocked();
    _state._requireUnlocked();
    keyMaintenance().tasks[organizationId] = listing->tasks;

    const auto task = std::find_if(listing->tasks.begin(), listing->tasks.end(), [&](const MaintenanceTask& t) {
        return t.open() && t.type == QLatin1String(MaintenanceTaskType::rotateGroupKey) && t.vaultId == vaultId;
    });
    if (task == listing->tasks.end())
        co_return false;
    const QString taskId = task->id;

    // When another run is already going, this does not wait for it: the answer is true at once,
    // and the task is left to that run or a later one.
    if (!_record.running) {
        auto run = runKeyMaintenance({organizationId});
        const MaintenanceReport report = co_await run;
        if (!self)
            maintenanceRefuseLocked();
        _state._requireUnlocked();
        // Only a failure of this very task is raised. If it was skipped or the run did not reach
        // it, the answer is still true, since the open task keeps covering the vault.
        for (const MaintenanceOutcome& outcome : report.failed) {
            if (outcome.taskId == taskId) {
                throw ApiException(
                    QStringLiteral("Members were updated, but the group key could not be replaced yet (") +
                    outcome.detail +
                    QStringLiteral("). It is retried automatically; see Key maintenance under Teams."));
            }
        }
    }
    co_return true;
}

QCoro::Task<> KeyMaintenance::_reloadOrganizations(bool fresh) {
    QPointer<AppState> self(&_state);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto list = api->organizations(fresh);
    std::vector<Organization> organizations = co_await list;
    if (!self)
        maintenanceRefuseLocked();
    _state._requireUnlocked();
    // The new list is stored before _openTrust runs, since that call gets no list of its own. The
    // checks above come first so that a reply arriving after a lock does not replace the state's
    // list.
    _state.organizations = std::move(organizations);
    auto trust = _organizations._openTrust();
    co_await trust;
}

} // namespace zelvon
