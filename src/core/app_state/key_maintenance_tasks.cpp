#include "core/app_state/key_maintenance_tasks.h"

namespace zelvon {

namespace {

[[noreturn]] void tasksNotYet(const QString& kind) {
    throw MaintenanceError(QStringLiteral("unsupported"),
                           QStringLiteral("This app does not know the task type ") + kind + QStringLiteral("."));
}

} // namespace

QCoro::Task<QString> KeyMaintenanceTasks::_rotateItemKeyTask(MaintenanceTask task) {
    tasksNotYet(task.type);
    co_return QString();
}

QCoro::Task<QString> KeyMaintenanceTasks::_rotateIdentityTask(QString) {
    tasksNotYet(QString::fromLatin1(MaintenanceTaskType::rotateIdentityKey));
    co_return QString();
}

QCoro::Task<QString> KeyMaintenanceTasks::_resplitRecoveryTask(QString) {
    tasksNotYet(QString::fromLatin1(MaintenanceTaskType::resplitRecoveryKey));
    co_return QString();
}

QCoro::Task<QString> KeyMaintenanceTasks::_publishRosterTask(QString) {
    tasksNotYet(QString::fromLatin1(MaintenanceTaskType::publishRoster));
    co_return QString();
}

std::vector<MemberCertificate> KeyMaintenanceTasks::_liveMembers(const Organization&, const OrganizationTrust&,
                                                                 const std::set<QString>&) const {
    return {};
}

QCoro::Task<> KeyMaintenanceTasks::_publishNextRoster(Organization, OrganizationTrust, Reissue) {
    co_return;
}

bool KeyMaintenanceTasks::_rosterOutdated(const Organization&, const OrganizationTrust&) const {
    return false;
}

} // namespace zelvon
