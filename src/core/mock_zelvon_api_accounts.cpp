// The demo server's accounts, account keys and their copies, devices, two-factor sign-in and e-mail.
#include "core/mock_zelvon_api.h"

namespace zelvon {

// The co_await makes this a coroutine, so the exception from refuseNotInDemo is held in the task
// and reaches the caller where the task is awaited, not at the call. Because refuseNotInDemo is
// [[noreturn]], no AuthResult has to be returned.
QCoro::Task<AuthResult> MockZelvonApi::login(DeviceRegistration, QString, QString, std::optional<QString>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Signing out fails like the other calls instead of completing quietly, so a caller must handle
// the exception before any steps that follow the await.
QCoro::Task<> MockZelvonApi::logout() {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// The texts are taken by value because a coroutine can outlive the expression that called it; a
// reference parameter could dangle once the pause suspends.
QCoro::Task<Device> MockZelvonApi::createAccountKeys(Json, QString, QString, QString, QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<AccountKeyCopies> MockZelvonApi::accountKeyCopies() {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// An empty optional is not used for the refusal, so a caller can tell "no such copy" from
// "unsupported in the demo".
QCoro::Task<std::optional<AccountKeyCopy>> MockZelvonApi::accountKeyCopy(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::storeDeviceCopy(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::replaceMasterPasswordCopy(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::replaceRecoveryCodeCopy(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::sendAccountKeyProof(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Throws instead of answering an empty state, which a caller could take for an account without a
// proof.
QCoro::Task<std::optional<AccountKeyProofState>> MockZelvonApi::accountKeyProofState() {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::publishAccountStatement(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<std::optional<QString>> MockZelvonApi::ownAccountStatement() {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// The device list is refused as a whole; an empty vector would wrongly say that the account has no
// devices.
QCoro::Task<std::vector<Device>> MockZelvonApi::devices() {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<Device> MockZelvonApi::device(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<Device> MockZelvonApi::approveDevice(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::revokeDevice(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<TwoFactorStatus> MockZelvonApi::twoFactorStatus() {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<TwoFactorEnrolment> MockZelvonApi::startTwoFactor(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<TwoFactorRecoveryCodes> MockZelvonApi::confirmTwoFactor(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// The arguments are unnamed and unread, so a right and a wrong code get the same refusal and no
// two-factor state changes.
QCoro::Task<TwoFactorStatus> MockZelvonApi::disableTwoFactor(QString, std::optional<QString>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<TwoFactorRecoveryCodes> MockZelvonApi::renewTwoFactorRecoveryCodes(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<AccountEmail> MockZelvonApi::accountEmail() {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<AccountEmail> MockZelvonApi::changeEmail(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<AccountEmail> MockZelvonApi::resendEmail() {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<AccountEmail> MockZelvonApi::cancelEmailChange() {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Not a coroutine: there is no pause, and the exception leaves the call directly instead of
// through a task. References are fine as parameters here because nothing suspends.
QString MockZelvonApi::addDemoDevice(const QString&, const QString&, Microseconds, DeviceStatus) {
    MockServerCore::refuseNotInDemo();
}

} // namespace zelvon
