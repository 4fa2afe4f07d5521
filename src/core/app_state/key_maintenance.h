// Key maintenance: the server keeps a queue of key work per organization (replace a group key, an item key or the
// organization key, split the recovery key again, sign the member list again). The server never holds a key, so
// the app of an owner or admin claims each task, does the work on the device and reports the task done or failed.
//
// A run starts after each refresh that leaves the vault open, at most once per 120 seconds unless the last run
// was interrupted, a task is still claimed by this user or the pending counts changed; only one run goes at a
// time. Every wait for the server is followed by a check that the vault is still open; when it closed, the run
// stops quietly and the next one starts without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/group_key_rotation.h"
#include "core/app_state/group_vault_keys.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/key_maintenance_tasks.h"
#include "core/app_state/organizations.h"
#include "core/app_state/vault_recipients.h"
#include "core/records/maintenance_records.h"

namespace zelvon {

// The reason codes of tasks left to another manager.
inline constexpr const char* kClaimedByAnotherManager = "claimed_by_another_manager";
inline constexpr const char* kCheckpointOwnedByAnotherManager = "checkpoint_owned_by_another_manager";
// The longest failure text sent to the server, in UTF-16 units.
inline constexpr qsizetype kMaintenanceErrorTextLimit = 480;
// A run is not released again within this time unless something forces it.
inline constexpr Microseconds kMaintenanceInterval = std::chrono::seconds(120);

// What the screens read about key maintenance; one per state, kept across locking.
struct KeyMaintenanceState {
    // The signed-in user this record belongs to.
    std::optional<QString> userId{};
    bool running = false;
    // Organization id to its task list as last fetched (all statuses, server order).
    std::map<QString, std::vector<MaintenanceTask>> tasks{};
    // Organization id to the message of its last failed task listing.
    std::map<QString, QString> errors{};
    std::optional<MaintenanceReport> lastReport{};
    // When the last run was released, and the pending counts (JSON text) at that moment.
    std::optional<TimePoint> lastStartedAt{};
    std::optional<QString> lastSignature{};
    bool lastInterrupted = false;

    // The cached open tasks of the organization, in cached order.
    std::vector<MaintenanceTask> openTasks(const QString& organizationId) const;
    // Forgets everything of a previous user; running is left as it is.
    void _reset(const QString& forUser);
};

// The failure text sent to the server: cut to at most limit UTF-16 units, never inside a surrogate pair.
QString cutMaintenanceText(const QString& text, qsizetype limit = kMaintenanceErrorTextLimit);

class KeyMaintenance final : public AppStatePart {
public:
    static constexpr int kFloor = 7;

    KeyMaintenance(AppState& state, KeyMaintenanceTasks& keyMaintenanceTasks, GroupKeyRotation& groupKeyRotation,
                   Organizations& organizations, GroupVaultKeys& groupVaultKeys, VaultRecipients& vaultRecipients,
                   ItemQueries& itemQueries)
        : _state(state)
        , _keyMaintenanceTasks(keyMaintenanceTasks)
        , _groupKeyRotation(groupKeyRotation)
        , _organizations(organizations)
        , _groupVaultKeys(groupVaultKeys)
        , _vaultRecipients(vaultRecipients)
        , _itemQueries(itemQueries) {}

    // Runs the open tasks of the managed organizations among the ids. While a run goes on, answers the last
    // report (or an empty one) at once and starts nothing.
    QCoro::Task<MaintenanceReport> runKeyMaintenance(std::set<QString> organizationIds);
    // The record, reset first when the keyring names another user.
    KeyMaintenanceState& keyMaintenance();
    // What the screens show: the record of the signed-in user; an empty record (running as it is) while the record
    // still belongs to another user.
    KeyMaintenanceState status() const;

    // ---- Used by the refresh and the groups ----

    // After a refresh: the wanted run, then the outstanding rotations of the groups.
    QCoro::Task<> _maintainKeys();
    // Resumes interrupted re-wraps, then tries at most one outstanding rotation of a group key (one the server
    // lists a newer version of than this device holds, and no task covers); never fails for that attempt.
    QCoro::Task<> _finishRotations();
    // The organizations a run should take now; empty when none is due.
    std::set<QString> _maintenanceWanted();
    // True when an open group-key task covers the vault, so the caller must not rotate the key itself; runs that
    // task when no run goes on, and fails when it failed.
    QCoro::Task<bool> _rotatedByMaintenance(QString organizationId, QString vaultId);
    // An open group-key task for the vault is in any cached task list.
    bool _maintenanceCovers(const QString& vaultId) const;
    // The vault is not usable: stage not ready, no keyring data or account keys, or the keyring locked.
    bool _maintenanceLocked() const;
    // Lists the organizations again (fresh or cached), checks the vault is open and reopens their trust.
    QCoro::Task<> _reloadOrganizations(bool fresh = true);

    // ---- Steps of a run ----

    QCoro::Task<> _runOrganizationMaintenance(QString organizationId, MaintenanceReport* report);
    // Carries out one claimed task; answers what it did.
    QCoro::Task<QString> _runMaintenanceTask(MaintenanceTask task);
    // "code: message" for the failure, at most 480 UTF-16 units.
    static QString _maintenanceErrorText(const std::exception_ptr& failure);

    // The group-key rotations this device finished, by vault id and key version; kept as long as the state.
    std::set<QString> _finishedRotations;

private:
    // Owners and admins of the organization.
    bool _manages(const QString& organizationId) const;
    QCoro::Task<MaintenanceReport> _run(std::set<QString> organizationIds);

    AppState& _state;
    KeyMaintenanceTasks& _keyMaintenanceTasks;
    GroupKeyRotation& _groupKeyRotation;
    Organizations& _organizations;
    GroupVaultKeys& _groupVaultKeys;
    VaultRecipients& _vaultRecipients;
    ItemQueries& _itemQueries;
    KeyMaintenanceState _record;
};

} // namespace zelvon
