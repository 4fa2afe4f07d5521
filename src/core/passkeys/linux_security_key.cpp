#include "core/passkeys/linux_security_key.h"

namespace zelvon {

namespace {

// One CBOR request of the framing, answered by the authenticator with a request context that the framing cancels
// and reads the keep-alive status of.
QCoro::Task<Bytes> answerCbor(Ctap2Authenticator* authenticator, Bytes request,
                              std::shared_ptr<CtapHidExchange> exchange) {
    auto context = std::make_shared<CtapRequestContext>();
    exchange->cancel = [context] { context->cancel(); };
    exchange->keepaliveStatus = [context] { return static_cast<std::uint8_t>(context->keepaliveStatus()); };
    auto answering = authenticator->cbor(std::move(request), context);
    Bytes answer = co_await answering;
    co_return answer;
}

} // namespace

LinuxSecurityKey::LinuxSecurityKey(PasskeyVault& vault, PasskeySigner& signer, SecurityKeyUser& user, QString name,
                                   std::function<bool()> vaultReady, CtapHidServer::Send send, Clock& clock,
                                   Microseconds timeout)
    : _authenticator(vault, signer, user, std::move(name), std::move(vaultReady), timeout, clock)
    , _hid(
          std::move(send),
          [authenticator = &_authenticator](Bytes request, std::shared_ptr<CtapHidExchange> exchange) {
              return answerCbor(authenticator, std::move(request), std::move(exchange));
          },
          clock) {}

} // namespace zelvon
