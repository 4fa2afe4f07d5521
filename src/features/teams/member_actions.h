// The changes of membership an owner or admin makes to someone else (the "More" menu at the end of a member row)
// and the one a user makes to themself (leaving the organization). Each asks first what it will do, and all but
// making someone an admin ask for the local password as well; the state checks the password and does the work.
#pragma once

#include <vector>

#include <QCoroTask>
#include <QPushButton>
#include <QToolButton>

class QMenu;

#include "core/records/server_records.h"

namespace zelvon {

class AppState;

enum class MemberAction { makeAdmin, makeMember, suspend, reinstate, remove };

// The entries the menu offers for the member, in menu order.
std::vector<MemberAction> offeredMemberActions(AppState& state, const Organization& organization, const Member& member);

class MemberActionsMenu final : public QToolButton {
    Q_OBJECT
public:
    MemberActionsMenu(const Organization& organization, const Member& member, QWidget* parent);

    // The entries, in menu order.
    QMenu* actionsMenu() const { return _menu; }
    // Runs the action with its questions; every refusal or cancel ends it quietly.
    QCoro::Task<> run(MemberAction action);

private:
    Organization _organization;
    Member _member;
    QMenu* _menu = nullptr;
};

class LeaveOrganizationButton final : public QPushButton {
    Q_OBJECT
public:
    LeaveOrganizationButton(const Organization& organization, QWidget* parent);
    QCoro::Task<> leave();

private:
    Organization _organization;
};

} // namespace zelvon
