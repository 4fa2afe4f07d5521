// The state of an organization's key maintenance, for its owners and admins: what is open, what is in progress,
// what failed and why, and "Retry now", which runs the organization's tasks at once. Shows nothing while there is
// nothing to tell.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include "core/records/maintenance_records.h"
#include "core/records/server_records.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace zelvon {

class AppState;
class LiveRegion;

class KeyMaintenanceSection final : public QWidget {
    Q_OBJECT
public:
    KeyMaintenanceSection(const QString& organizationId, QWidget* parent);

    QPushButton* retryButton() const { return _retry; }
    void refresh();
    QCoro::Task<> retryNow();

    // What the task is about: the item, else the group of its group or vault id, else the organization.
    static QString subjectOf(AppState& state, const MaintenanceTask& task, const Organization& organization);
    // "After: ", the causing member's name and a blank when they are still a member, then the reason in words.
    static QString causeOf(const MaintenanceTask& task, const Organization& organization);
    // The cause, the attempts, "another admin is on it" and the last error of a failed task, joined by " · ".
    static QString detailOf(const MaintenanceTask& task, const Organization& organization, const QString& userId);

private:
    QString _organizationId;
    QPushButton* _retry;
    QLabel* _summary;
    QProgressBar* _progress;
    QLabel* _error;
    LiveRegion* _errorRegion;
    QWidget* _list;
    QVBoxLayout* _rows;
    QString _signature;
};

} // namespace zelvon
