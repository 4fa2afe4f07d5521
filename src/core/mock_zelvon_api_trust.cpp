// The demo server's organization trust, recovery, vault rotation and key-maintenance tasks.
#include "core/mock_zelvon_api.h"

namespace zelvon {

// Waits first and refuses second, so the caller sees its busy state for the length of the pause
// before the error, as it would with a real answer.
QCoro::Task<GroupKeyGrants> MockZelvonApi::groupKeyGrants(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// The upload is held by value across the pause but not inspected; the stored organization keeps
// its trust data as it was.
QCoro::Task<Organization> MockZelvonApi::putOrganizationTrust(QString, QString, TrustUpload) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::putOrganizationPin(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<RecoveryStatus> MockZelvonApi::recoveryStatus(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// The pairs and the number are not checked against each other, so a well-formed and a malformed
// split give the same refusal.
QCoro::Task<> MockZelvonApi::putRecoverySplit(QString, QString, TextPairs, std::int64_t) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::putRecoveryCopies(QString, std::vector<RecoveryVaultCopy>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::putGroupRecoveryCopy(QString, std::int64_t, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Throws instead of listing nothing, which keeps "no open sessions" distinct from "unsupported".
QCoro::Task<std::vector<RecoverySession>> MockZelvonApi::recoverySessions(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Leaving out the optional texts makes no difference: no session is created and no id exists for
// the later session calls.
QCoro::Task<RecoverySession> MockZelvonApi::openRecoverySession(QString, QString, std::optional<QString>,
                                                                std::optional<QString>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<RecoverySession> MockZelvonApi::actOnRecoverySession(QString, QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// No share text is ever produced; the exception takes the place of the QString, so a caller has no
// empty share to guard against here.
QCoro::Task<QString> MockZelvonApi::recoveryShare(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<std::vector<RecoveryVaultCopy>> MockZelvonApi::recoverySessionKeys(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::putRecoveredKeys(QString, QString, std::vector<RecoveredKey>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Rotation needs two calls, this one for the material and rotateVault to store the result. It
// fails at this first step, before a caller has anything to encrypt again.
QCoro::Task<std::vector<RotationItem>> MockZelvonApi::vaultRotationMaterial(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Refused without touching items, keys or the version number, so the vault stays readable with the
// keys its members already hold.
QCoro::Task<> MockZelvonApi::rotateVault(QString, std::vector<RotationItem>, std::int64_t, std::vector<MemberKey>,
                                         std::optional<QString>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// A worker that loops over tasks gets an exception here, not an empty listing, and must not read
// it as "nothing to do".
QCoro::Task<MaintenanceListing> MockZelvonApi::maintenanceTasks(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Claiming, checkpointing, completing and failing a task each refuse on their own, so no order
// among them matters and no task is left half claimed.
QCoro::Task<MaintenanceTask> MockZelvonApi::claimMaintenanceTask(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<MaintenanceTask> MockZelvonApi::checkpointMaintenanceTask(QString, QString, std::optional<QString>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<MaintenanceTask> MockZelvonApi::completeMaintenanceTask(QString, QString, std::vector<QString>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Reporting a failure is itself refused, so an error handler that calls this must expect a second
// exception.
QCoro::Task<MaintenanceTask> MockZelvonApi::failMaintenanceTask(QString, QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

} // namespace zelvon
