// A CTAP2 authenticator over the vault's passkeys, answering raw commands as a roaming security key would: the
// command byte and a CBOR parameter map in, a status byte (and a CBOR map on success) out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/bytes.h"
#include "base/clock.h"
#include "core/passkeys/cbor.h"
#include "core/passkeys/ctap2_request.h"
#include "core/passkeys/one_shot.h"
#include "core/passkeys/passkey_authenticator.h"
#include "core/records/vault_item.h"

namespace zelvon {

// What the user is asked about: save a new passkey, sign in with one, or choose this authenticator.
enum class SecurityKeyAskKind { register_, signIn, select };

// The description of one request shown to the user.
struct SecurityKeyAsk {
    SecurityKeyAskKind kind = SecurityKeyAskKind::signIn;
    QString rpId{};
    QString rpName{};
    QString userName{};
    QString displayName{};

    SecurityKeyAsk withUser(QString newUserName, QString newDisplayName) const {
        SecurityKeyAsk copy = *this;
        copy.userName = std::move(newUserName);
        copy.displayName = std::move(newDisplayName);
        return copy;
    }
    // The user name, else the display name.
    QString account() const { return userName.isEmpty() ? displayName : userName; }
};

// How the authenticator asks the user. Each question gets the request's stop signal, which completes when the
// request ends (cancelled, timed out or finished): the question then closes and answers its fallback.
class SecurityKeyUser {
public:
    virtual ~SecurityKeyUser() = default;

    // Gets the vault unlocked: true when it is; false when the user declines or the request ends.
    virtual QCoro::Task<bool> unlock(SecurityKeyAsk ask, Signal stopped) = 0;
    // Picks one of several passkey items; none when declined.
    virtual QCoro::Task<std::optional<VaultItem>> choose(SecurityKeyAsk ask, std::vector<VaultItem> items,
                                                         Signal stopped) = 0;
    // Approves the request. verifiedJustNow: the user proved who they are within this request (by unlocking).
    virtual QCoro::Task<bool> confirm(SecurityKeyAsk ask, Signal stopped, bool verifiedJustNow) = 0;
    // Shows a message until the user dismisses it or the request ends.
    virtual QCoro::Task<> inform(SecurityKeyAsk ask, QString message, Signal stopped) = 0;
};

// The state of one request, made and kept by the transport.
class CtapRequestContext {
public:
    // CTAPHID keep-alive codes.
    static constexpr int processing = 1;
    static constexpr int upNeeded = 2;

    // Completes the cancel signal: the request ends with 0x2D.
    void cancel() { _cancelled.complete(); }
    bool isCancelled() const { return _cancelled.isCompleted(); }
    const Signal& cancelSignal() const { return _cancelled; }

    // 2 while a question to the user is open, 1 otherwise.
    int keepaliveStatus() const { return _keepalive; }
    void setKeepaliveStatus(int status) { _keepalive = status; }

private:
    Signal _cancelled;
    int _keepalive = processing;
};

class Ctap2Authenticator {
public:
    static constexpr std::chrono::seconds defaultTimeout{180};

    // The vault, signer and user must outlive every call of cbor(). vaultReady: the stage is ready and the
    // vault's first load has finished.
    Ctap2Authenticator(PasskeyVault& vault, PasskeySigner& signer, SecurityKeyUser& user, QString name,
                       std::function<bool()> vaultReady, Microseconds timeout = defaultTimeout,
                       Clock& clock = Clock::defaultClock(), PasskeyRandom random = passkeySecureRandom);

    // The whole authenticator: the status byte, followed by the CBOR answer map for a successful MakeCredential,
    // GetAssertion or GetInfo. Fails only for an empty request, and for failures no status stands for (a
    // failing signer, for example).
    QCoro::Task<Bytes> cbor(Bytes request, std::shared_ptr<CtapRequestContext> context);

    // The GetInfo map.
    static CborMap info() { return ctap2Info(); }

    struct Request;

private:
    QCoro::Task<Bytes> makeCredential(std::shared_ptr<Request> request, CborMap params);
    QCoro::Task<Bytes> getAssertion(std::shared_ptr<Request> request, CborMap params);
    QCoro::Task<Bytes> select(std::shared_ptr<Request> request, std::uint8_t successStatus);
    QCoro::Task<bool> unlocked(std::shared_ptr<Request> request, SecurityKeyAsk ask);

    // The user's questions, each with the keep-alive status 2 while open and the cancel check after it.
    QCoro::Task<bool> askConfirm(std::shared_ptr<Request> request, SecurityKeyAsk ask, bool verifiedJustNow);
    // The picked item is also kept in chosen.
    QCoro::Task<std::optional<VaultItem>> askChooseInto(std::shared_ptr<Request> request, SecurityKeyAsk ask,
                                                        std::vector<VaultItem> items,
                                                        std::shared_ptr<std::optional<VaultItem>> chosen);
    QCoro::Task<bool> askConfirmChosen(std::shared_ptr<Request> request, SecurityKeyAsk ask,
                                       std::shared_ptr<std::optional<VaultItem>> chosen, bool verifiedJustNow);

    // The answer for a failure of the passkey work, or the failure raised again.
    Bytes guardFailure(const std::shared_ptr<Request>& request, const SecurityKeyAsk& ask, std::exception_ptr failure);
    // Shows a message without waiting for it to be dismissed.
    void tell(const SecurityKeyAsk& ask, const QString& message);

    PasskeyVault& _vault;
    PasskeySigner& _signer;
    SecurityKeyUser& _user;
    QString _name;
    std::function<bool()> _vaultReady;
    Microseconds _timeout;
    Clock& _clock;
    PasskeyRandom _random;
};

} // namespace zelvon
