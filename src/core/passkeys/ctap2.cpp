/*
 * Answers CTAP2 commands from the passkeys in a vault, asking the user through SecurityKeyUser.
 * cbor settles the simple commands at once and runs the others under a shared Request that joins
 * the time limit with the transport's cancel signal. makeCredential and getAssertion first make
 * sure the vault is unlocked, then hand the work to a PasskeyAuthenticator whose callbacks lead
 * back to the ask functions here. Those report that the user is needed while a question is open
 * and check for cancellation after it. Refusals travel as Ctap2Failure up to cbor, which turns
 * them into a status byte.
 */
#include "core/passkeys/ctap2.h"

#include <stdexcept>

#include "core/api/api_exception.h"
#include "core/passkeys/webauthn.h"
#include "crypto/encoding.h"

namespace zelvon {

// One timed command: it ends when its work finishes, when the time limit passes or when the transport cancels it.
struct Ctap2Authenticator::Request {
    // Shared with the transport, which cancels through it and sees the keepalive status set on it.
    std::shared_ptr<CtapRequestContext> context;
    Signal stop;
    bool timedOut = false;
    // Completes at the first of the context's cancel signal and stop.
    Signal stopped;
    TimerHandle timer;

    // Also used for the normal finish: it closes open questions without setting timedOut, so
    // endStatus does not report a time-out.
    void end() { stop.complete(); }
    void timeOut() {
        timedOut = true;
        end();
    }
    // 0x2D once cancelled, else 0x2F once timed out.
    std::optional<std::uint8_t> endStatus() const {
        if (context->isCancelled())
            return ctap2Status::keepaliveCancel;
        if (timedOut)
            return ctap2Status::userActionTimeout;
        return std::nullopt;
    }
    // A cancel or time-out overrides whatever the user answered.
    void checkCancelled() const {
        if (const auto status = endStatus())
            throw Ctap2Failure(*status);
    }
};

namespace {

Bytes ctapAnswer(std::uint8_t status) {
    return Bytes{status};
}

// The status byte comes first, followed directly by the encoded map.
Bytes ctapAnswer(std::uint8_t status, const CborMap& map) {
    Bytes out{status};
    const Bytes body = cborEncode(map);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

QCoro::Task<std::optional<VaultItem>> ctapNoChoice(std::vector<VaultItem>) {
    co_return std::nullopt;
}

// Requires an item with a passkey, which ctapMatches checks beforehand. A stored id that does not
// decode gives nullopt and so matches no allow list, instead of failing the whole request.
std::optional<Bytes> ctapStoredId(const VaultItem& item) {
    try {
        return fromB64url(item.passkey->credentialId.toStdString());
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

// The passkeys of the relying party, kept when the allow list is empty or names their credential id.
std::vector<VaultItem> ctapMatches(PasskeyVault& vault, const QString& rpId, const std::vector<Bytes>& allowList) {
    std::vector<VaultItem> out;
    for (VaultItem& item : vault.passkeysFor(rpId)) {
        // Checks the relying party again on each item, so a wider result from the vault cannot let
        // another site's passkey through.
        if (!item.passkey || item.passkey->rpId != rpId)
            continue;
        if (!allowList.empty()) {
            const std::optional<Bytes> id = ctapStoredId(item);
            bool listed = false;
            // The comparison stands before "|| listed", so the loop goes on comparing the
            // remaining entries after a match.
            for (const Bytes& allowed : allowList)
                listed = (id && passkeySameBytes(*id, allowed)) || listed;
            if (!listed)
                continue;
        }
        out.push_back(std::move(item));
    }
    return out;
}

} // namespace

Ctap2Authenticator::Ctap2Authenticator(PasskeyVault& vault, PasskeySigner& signer, SecurityKeyUser& user, QString name,
                                       std::function<bool()> vaultReady, Microseconds timeout, Clock& clock,
                                       PasskeyRandom random)
    : _vault(vault)
    , _signer(signer)
    , _user(user)
    , _name(std::move(name))
    , _vaultReady(std::move(vaultReady))
    , _timeout(timeout)
    , _clock(clock)
    , _random(std::move(random)) {}

// The coroutines and the callbacks they create use this, so the authenticator must outlive a
// request in progress. An empty request is a caller's error and throws, while an unknown command
// gets a status byte.
QCoro::Task<Bytes> Ctap2Authenticator::cbor(Bytes request, std::shared_ptr<CtapRequestContext> context) {
    if (request.empty())
        throw std::invalid_argument("A CTAP2 request needs a command byte");
    const std::uint8_t command = request[0];
    switch (command) {
    case ctap2Command::getInfo:
        co_return ctapAnswer(ctap2Status::ok, info());
    case ctap2Command::reset:
        co_return ctapAnswer(ctap2Status::operationDenied); // nothing is erased
    // getAssertion lets the user settle on one account and returns one assertion, so there is
    // never a next one to hand out.
    case ctap2Command::getNextAssertion:
        co_return ctapAnswer(ctap2Status::notAllowed);
    case ctap2Command::makeCredential:
    case ctap2Command::getAssertion:
    case ctap2Command::selection:
        break;
    default:
        co_return ctapAnswer(ctap2Status::invalidCommand);
    }

    auto timed = std::make_shared<Request>();
    // Without a context from the caller, a fresh one stands in, so the code below need not test
    // for null.
    timed->context = context ? context : std::make_shared<CtapRequestContext>();
    timed->stopped = firstOf({timed->context->cancelSignal(), timed->stop});
    // The timer's callback holds a weak pointer, so a pending timer does not keep a finished
    // request alive.
    std::weak_ptr<Request> weak = timed;
    timed->timer = _clock.schedule(_timeout, [weak] {
        if (auto live = weak.lock())
            live->timeOut();
    });

    // The outcome is stored, not returned from inside the try, so that the timer and any open
    // questions are closed on success and failure alike.
    std::optional<Bytes> answer;
    std::exception_ptr failure;
    try {
        if (command == ctap2Command::makeCredential) {
            auto task = makeCredential(timed, ctap2Parameters(request));
            answer = co_await task;
        } else if (command == ctap2Command::getAssertion) {
            auto task = getAssertion(timed, ctap2Parameters(request));
            answer = co_await task;
        } else {
            auto task = select(timed, ctap2Status::ok);
            answer = co_await task;
        }
    } catch (const Ctap2Failure& refusal) {
        answer = ctapAnswer(refusal.status());
    } catch (...) {
        failure = std::current_exception();
    }
    // Every question still open closes.
    timed->timer.cancel();
    // Completing stop also completes stopped, the signal that the questions were given.
    timed->end();
    if (failure)
        std::rethrow_exception(failure);
    // Without a failure the answer is set: each branch assigns it, and so does the Ctap2Failure
    // handler.
    co_return *answer;
}

// The parameters are taken by value so that they live in the coroutine frame while the user
// decides. The keepalive status returns to processing on both paths, before the check for
// cancellation can throw.
QCoro::Task<bool> Ctap2Authenticator::askConfirm(std::shared_ptr<Request> request, SecurityKeyAsk ask,
                                                 bool verifiedJustNow) {
    request->context->setKeepaliveStatus(CtapRequestContext::upNeeded);
    bool agreed = false;
    try {
        auto task = _user.confirm(ask, request->stopped, verifiedJustNow);
        agreed = co_await task;
    } catch (...) {
        request->context->setKeepaliveStatus(CtapRequestContext::processing);
        throw;
    }
    request->context->setKeepaliveStatus(CtapRequestContext::processing);
    request->checkCancelled();
    co_return agreed;
}

QCoro::Task<bool> Ctap2Authenticator::askConfirmChosen(std::shared_ptr<Request> request, SecurityKeyAsk ask,
                                                       std::shared_ptr<std::optional<VaultItem>> chosen,
                                                       bool verifiedJustNow) {
    SecurityKeyAsk named = ask;
    // Read when the question is asked, not when the callback is made, so an account picked in
    // askChooseInto is named here. If none is set, the question goes out without a user.
    if (*chosen) {
        const VaultItem& item = **chosen;
        named = ask.withUser(item.username, item.passkey ? item.passkey->userDisplayName : QString());
    }
    auto task = askConfirm(request, named, verifiedJustNow);
    const bool agreed = co_await task;
    co_return agreed;
}

QCoro::Task<std::optional<VaultItem>>
Ctap2Authenticator::askChooseInto(std::shared_ptr<Request> request, SecurityKeyAsk ask, std::vector<VaultItem> items,
                                  std::shared_ptr<std::optional<VaultItem>> chosen) {
    request->context->setKeepaliveStatus(CtapRequestContext::upNeeded);
    std::optional<VaultItem> picked;
    try {
        auto task = _user.choose(ask, std::move(items), request->stopped);
        picked = co_await task;
    } catch (...) {
        request->context->setKeepaliveStatus(CtapRequestContext::processing);
        throw;
    }
    request->context->setKeepaliveStatus(CtapRequestContext::processing);
    // Runs before the choice is stored, so a pick that arrives after a cancel or time-out is not
    // passed on to the confirmation.
    request->checkCancelled();
    *chosen = picked;
    co_return picked;
}

// Returns false if the vault was already open and true if the user has just unlocked it; a refusal
// throws. Callers pass the result to askConfirm as verifiedJustNow.
QCoro::Task<bool> Ctap2Authenticator::unlocked(std::shared_ptr<Request> request, SecurityKeyAsk ask) {
    if (_vaultReady())
        co_return false;
    request->context->setKeepaliveStatus(CtapRequestContext::upNeeded);
    bool done = false;
    try {
        auto task = _user.unlock(ask, request->stopped);
        done = co_await task;
    } catch (...) {
        request->context->setKeepaliveStatus(CtapRequestContext::processing);
        throw;
    }
    request->context->setKeepaliveStatus(CtapRequestContext::processing);
    request->checkCancelled();
    // Asks the vault again, so a prompt that reports success does not count while the vault is
    // still not ready.
    if (done && _vaultReady())
        co_return true;
    throw Ctap2Failure(ctap2Status::operationDenied);
}

// Serves two cases: the selection command answers ok after consent, while a selectionOnly request
// answers pinNotSet. A refusal gives operationDenied in both.
QCoro::Task<Bytes> Ctap2Authenticator::select(std::shared_ptr<Request> request, std::uint8_t successStatus) {
    const SecurityKeyAsk ask{SecurityKeyAskKind::select, {}, {}, {}, {}};
    auto task = askConfirm(request, ask, true);
    const bool agreed = co_await task;
    co_return ctapAnswer(agreed ? successStatus : ctap2Status::operationDenied);
}

void Ctap2Authenticator::tell(const SecurityKeyAsk& ask, const QString& message) {
    // The answer goes back at once; the message stays until the user dismisses it.
    auto task = _user.inform(ask, message, Signal{});
    (void)task;
}

// Sorts a failure from the authenticator: a status byte for those known here, a new throw for the
// rest. The checkCancelled calls come before the mapping, so a question closed by a time-out
// reports the time-out, not a denial.
Bytes Ctap2Authenticator::guardFailure(const std::shared_ptr<Request>& request, const SecurityKeyAsk& ask,
                                       std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Ctap2Failure&) {
        // Passed on unchanged, because cbor turns it into its status.
        throw;
    } catch (const PasskeyError& error) {
        request->checkCancelled();
        if (error.error() == "invalid_state")
            return ctapAnswer(ctap2Status::credentialExcluded);
        if (error.error() == "not_supported")
            return ctapAnswer(ctap2Status::unsupportedAlgorithm);
        return ctapAnswer(ctap2Status::operationDenied);
    } catch (...) {
    }
    if (_vault.isApprovalRefusal(failure)) {
        request->checkCancelled();
        tell(ask, QStringLiteral("This passkey needs approval. Ask for access in Zelvon, then try again."));
        return ctapAnswer(ctap2Status::operationDenied);
    }
    // Raised a second time to pick out ApiException. Any other type leaves this function here, and
    // cbor raises it again after its cleanup.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& error) {
        request->checkCancelled();
        tell(ask, error.message());
        return ctapAnswer(ctap2Status::operationDenied);
    }
    // Anything else was raised again above.
    return {};
}

QCoro::Task<Bytes> Ctap2Authenticator::makeCredential(std::shared_ptr<Request> request, CborMap params) {
    const Ctap2MakeCredential p = readMakeCredential(params);
    // Only asks for a touch; the vault is neither unlocked nor searched.
    if (p.selectionOnly) {
        auto task = select(request, ctap2Status::pinNotSet);
        Bytes answer = co_await task;
        co_return answer;
    }
    const SecurityKeyAsk ask{SecurityKeyAskKind::register_, p.rpId, p.rpName, p.userName, p.displayName};
    auto unlockTask = unlocked(request, ask);
    const bool unlockedJustNow = co_await unlockTask;

    PasskeyVerifyUser verify = [this, request, ask, unlockedJustNow](QString) {
        return askConfirm(request, ask, unlockedJustNow);
    };
    // Creating a passkey offers no accounts to pick from, so the choice callback is one that picks
    // nothing.
    PasskeyAuthenticator authenticator(ctapNoChoice, _name, _signer, _vault, std::move(verify), _clock, _random);
    PasskeyCreateRequest create;
    create.rpId = p.rpIdReceived;
    create.rpName = p.rpName;
    create.userHandle = p.userId;
    create.userName = p.userName;
    create.userDisplayName = p.displayName;
    create.clientDataHash = p.clientDataHash;
    create.excludeCredentials = p.excludeList;
    create.algorithms = p.algorithms;

    PasskeyCreateResult result;
    std::exception_ptr failure;
    try {
        auto task = authenticator.create(std::move(create));
        result = co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return guardFailure(request, ask, failure);
    // The keys are the numbers CTAP2 gives to format, authenticator data and attestation
    // statement. Format "none" goes with an empty statement.
    co_return ctapAnswer(ctap2Status::ok,
                         CborMap{{1, "none"}, {2, std::move(result.authenticatorData)}, {3, CborMap{}}});
}

QCoro::Task<Bytes> Ctap2Authenticator::getAssertion(std::shared_ptr<Request> request, CborMap params) {
    const Ctap2GetAssertion p = readGetAssertion(params);
    if (p.selectionOnly) {
        auto task = select(request, ctap2Status::pinNotSet);
        Bytes answer = co_await task;
        co_return answer;
    }
    const SecurityKeyAsk ask{SecurityKeyAskKind::signIn, p.rpId, {}, {}, {}};
    // A locked vault is unlocked first, also for a silent probe.
    auto unlockTask = unlocked(request, ask);
    const bool unlockedJustNow = co_await unlockTask;

    if (!p.userPresence) {
        // Silent probe: nothing is signed and no key is released.
        if (p.allowList.empty())
            co_return ctapAnswer(ctap2Status::unsupportedOption);
        const std::vector<VaultItem> found = ctapMatches(_vault, p.rpId, p.allowList);
        if (found.empty())
            co_return ctapAnswer(ctap2Status::noCredentials);
        // Cannot fail to decode: the allow list is not empty here, so ctapMatches kept only items
        // whose id decoded and matched.
        const Bytes credentialId = fromB64url(found.front().passkey->credentialId.toStdString());
        // The flags 0x18 leave WebAuthn's user-present bit (0x01) and user-verified bit (0x04)
        // clear, as nobody was asked to confirm. The signature is empty.
        co_return ctapAnswer(ctap2Status::ok, CborMap{{1, CborMap{{"id", credentialId}, {"type", "public-key"}}},
                                                      {2, authenticatorData(p.rpId.toStdString(), 0x18)},
                                                      {3, Bytes{}}});
    }

    const std::vector<VaultItem> found = ctapMatches(_vault, p.rpId, p.allowList);
    // The message holds the answer back until the user closes it or the request ends. If time runs
    // out first, checkCancelled answers with the time-out, not with noCredentials.
    if (found.empty()) {
        request->context->setKeepaliveStatus(CtapRequestContext::upNeeded);
        try {
            auto task = _user.inform(ask, QStringLiteral("Zelvon has no passkey for ") + p.rpId + QStringLiteral("."),
                                     request->stopped);
            co_await task;
        } catch (...) {
            request->context->setKeepaliveStatus(CtapRequestContext::processing);
            throw;
        }
        request->context->setKeepaliveStatus(CtapRequestContext::processing);
        request->checkCancelled();
        co_return ctapAnswer(ctap2Status::noCredentials);
    }

    // Shared by the two callbacks below: the choice writes it and the confirmation reads it. A
    // single match is filled in now, so the confirmation can name the account without a choice.
    auto chosen = std::make_shared<std::optional<VaultItem>>();
    if (found.size() == 1)
        *chosen = found.front();
    PasskeyChoose choose = [this, request, ask, chosen](std::vector<VaultItem> items) {
        return askChooseInto(request, ask, std::move(items), chosen);
    };
    PasskeyVerifyUser verify = [this, request, ask, chosen, unlockedJustNow](QString) {
        return askConfirmChosen(request, ask, chosen, unlockedJustNow);
    };
    PasskeyAuthenticator authenticator(std::move(choose), _name, _signer, _vault, std::move(verify), _clock, _random);
    PasskeyGetRequest get;
    get.rpId = p.rpId;
    get.clientDataHash = p.clientDataHash;
    get.allowCredentials = p.allowList;
    // Ties the request to the one record found above, the same one that the confirmation names.
    if (found.size() == 1)
        get.recordId = found.front().id;

    PasskeyGetResult result;
    std::exception_ptr failure;
    try {
        auto task = authenticator.get(std::move(get));
        result = co_await task;
        // Signing follows the questions, so a cancel may arrive during it. Throwing here discards
        // the finished assertion, and guardFailure passes the status on to cbor.
        request->checkCancelled();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return guardFailure(request, ask, failure);

    // The encoder does not sort, so the order here is the one sent: id, name, displayName, shorter
    // keys first as CTAP2 requires. Empty names are left out, not sent as empty text.
    CborMap user{{"id", result.userHandle}};
    if (*chosen) {
        const VaultItem& item = **chosen;
        if (!item.username.isEmpty())
            user.append("name", item.username);
        if (item.passkey && !item.passkey->userDisplayName.isEmpty())
            user.append("displayName", item.passkey->userDisplayName);
    }
    co_return ctapAnswer(ctap2Status::ok, CborMap{{1, CborMap{{"id", result.credentialId}, {"type", "public-key"}}},
                                                  {2, std::move(result.authenticatorData)},
                                                  {3, std::move(result.signature)},
                                                  {4, std::move(user)}});
}

} // namespace zelvon
