// The demo server's access requests and their automatic approval, alerts, authenticator codes, SSH certificates
// and passkey assertions.
#include "core/mock_zelvon_api.h"

namespace zelvon {

// The refusal is stored in the task and rethrown on await; a caller that drops the task without
// awaiting it does not see the exception.
QCoro::Task<std::vector<AccessRequest>> MockZelvonApi::accessRequests() {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<AccessRequest> MockZelvonApi::requestAccess(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// The time is not compared with the clock, so a past and a future expiry are refused alike, and no
// request changes its status.
QCoro::Task<AccessRequest> MockZelvonApi::approveRequest(QString, TimePoint, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<AccessRequest> MockZelvonApi::denyRequest(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Neither value of the flag yields a list. A caller must not treat the failure as "no alerts".
QCoro::Task<std::vector<SecurityAlert>> MockZelvonApi::securityAlerts(bool) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::resolveAlert(QString, bool) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<TotpInfo> MockZelvonApi::enrolTotp(QString, QString, QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<TotpInfo> MockZelvonApi::verifyTotp(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<TotpInfo> MockZelvonApi::linkTotp(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Each call waits for the pause before it fails, so a caller that polls for codes pays that delay
// every time and never gets a code.
QCoro::Task<TotpCode> MockZelvonApi::totpCode(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<> MockZelvonApi::reportTotpViews(QString, std::vector<TotpViewReport>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// The refusal is an exception and not an empty key record, so a caller cannot go on to encrypt to
// a blank key by mistake.
QCoro::Task<TotpEscrowKeyInfo> MockZelvonApi::totpEscrowKey(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<TotpEscrowKeyInfo> MockZelvonApi::putTotpEscrowStatement(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<SshAuthority> MockZelvonApi::sshAuthority(QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

QCoro::Task<SshCertificate> MockZelvonApi::sshCertificate(QString, QString) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Success would carry no value, so the exception is the caller's only sign that the connection was
// not recorded.
QCoro::Task<> MockZelvonApi::setSshCertificateConnection(QString, std::optional<QString>, std::int64_t,
                                                         std::optional<QString>) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// The bytes are moved or copied into the coroutine and then left unread; no release comes back,
// whatever they hold.
QCoro::Task<ItemRelease> MockZelvonApi::passkeyAssertion(QString, Bytes) {
    co_await _pause();
    MockServerCore::refuseNotInDemo();
}

// Runs synchronously and throws straight from the call, so setup code that uses it must catch the
// exception there and gets no request id.
QString MockZelvonApi::addDemoRequest(const QString&, const QString&, const QString&) {
    MockServerCore::refuseNotInDemo();
}

} // namespace zelvon
