// The demo server's organizations, members, groups and invitations.
#include "core/mock_zelvon_api.h"

namespace zelvon {

// The flag is not read, so both values end in the same exception after the pause, not in an empty
// list.
QCoro::Task<std::vector<Organization>> MockZelvonApi::organizations(bool) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<Organization> MockZelvonApi::createOrganization(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::leaveOrganization(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<Organization> MockZelvonApi::inviteMember(QString, QString, OrgRole) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<Organization> MockZelvonApi::withdrawInvitation(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Fails for any invitation, with or without the optional text, and no membership is created. The
// exception surfaces when the task is awaited.
QCoro::Task<> MockZelvonApi::acceptInvitation(QString, std::optional<QString>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::declineInvitation(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<MemberRemoval> MockZelvonApi::removeMember(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<Organization> MockZelvonApi::updateMemberRole(QString, QString, OrgRole) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// The new status is plain text and is not examined, so an unknown status gets the same
// "unsupported" refusal as a known one.
QCoro::Task<Organization> MockZelvonApi::updateMemberStatus(QString, QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::approveOrganizationDevice(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<Organization> MockZelvonApi::createGroup(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Both vectors are owned by the coroutine, so the caller may change or destroy its own lists
// during the pause. The ids and keys are not compared with each other.
QCoro::Task<Organization> MockZelvonApi::setGroupMembers(QString, QString, std::vector<QString>,
                                                         std::vector<MemberKey>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<std::vector<QString>> MockZelvonApi::groupMemberIds(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Throws at the call itself, without the pause and without a task, so a try block around the plain
// call is enough. No id is returned.
QString MockZelvonApi::addDemoMember(const QString&, const QString&, const QString&, OrgRole) {
    MockServerCore::refuseNotInDemo();
}

// Takes no input and throws on each call; the [[noreturn]] refusal is what lets a function with a
// QString result end without a return.
QString MockZelvonApi::addForeignOrganization() {
    MockServerCore::refuseNotInDemo();
}

} // namespace zelvon
