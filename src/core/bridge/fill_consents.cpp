/*
 * Puts a question to the user and suspends the asking coroutine until a decision arrives, holding
 * at most one open question at a time. A request first goes through the remembered approvals; if
 * none covers it, a pending request is stored, a timeout is scheduled and the change callback
 * runs. The user's decision, the timeout and a clear all end in the same answering step, which
 * empties the pending place and resumes the coroutine through a shared one-shot slot.
 */
#include "core/bridge/fill_consents.h"

#include <utility>

namespace zelvon {

namespace detail {

// The one-shot answer of a question: completed once; the asking coroutine waits on it.
struct FillAnswerSlot {
    std::optional<FillDecision> decision;
    std::coroutine_handle<> waiter;

    // The decision is stored before resuming because the waiter reads it at once, inside this
    // call. A later completion is ignored, so the first decision stands.
    void complete(FillDecision value) {
        if (decision)
            return;
        decision = value;
        if (auto handle = std::exchange(waiter, {}))
            handle.resume();
    }
};

} // namespace detail

namespace {

struct FillAnswerAwaiter {
    std::shared_ptr<detail::FillAnswerSlot> slot;

    // True when the change callback already answered before the coroutine got to wait; it then
    // goes on without suspending, as nobody would resume it later.
    bool await_ready() const noexcept { return slot->decision.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { slot->waiter = handle; }
    FillDecision await_resume() const noexcept { return *slot->decision; }
};

QString consentSiteKey(const QString& caller, const QString& origin) {
    return caller + QLatin1Char('|') + origin;
}

QString consentItemKey(const QString& caller, const QString& origin, const QString& itemId) {
    return caller + QLatin1Char('|') + origin + QLatin1Char('|') + itemId;
}

// Saving and generating ask every time; an approval for them is never stored.
bool remembersAnswers(BridgeAsk ask) {
    return ask == BridgeAsk::fill || ask == BridgeAsk::totp;
}

} // namespace

FillRequest::FillRequest(BridgeAsk ask, std::optional<QString> topSite, QString userName, QString caller,
                         QString origin, QString itemName)
    : ask(ask)
    , topSite(std::move(topSite))
    , userName(std::move(userName))
    , caller(std::move(caller))
    , origin(std::move(origin))
    , itemName(std::move(itemName))
    , _answer(std::make_shared<detail::FillAnswerSlot>()) {}

// Cuts at the last colon: "example.com:8443" gives "example.com", and "[::1]:443" keeps its inner
// colons. Without a colon the origin is returned whole.
QString FillRequest::host() const {
    const qsizetype colon = origin.lastIndexOf(QLatin1Char(':'));
    return colon < 0 ? origin : origin.left(colon);
}

FillConsents::FillConsents(std::function<void()> changed, Clock& clock)
    : _clock(clock)
    , _changed(std::move(changed)) {}

// A question still waiting when the keeper goes is never answered: its asker may be going away with it.
FillConsents::~FillConsents() = default;

// Gives no decision when another question is open; requests are not queued. Parameters are taken
// by value because they must outlive the suspension.
QCoro::Task<std::optional<FillDecision>> FillConsents::ask(std::function<bool()> connectionClosed, QString caller,
                                                           QString itemId, QString itemName, BridgeAsk ask,
                                                           QString origin, std::optional<QString> topSite,
                                                           QString userName) {
    const bool remembers = remembersAnswers(ask);
    if (remembers && alreadyAllowed(caller, origin, itemId))
        co_return FillDecision::allowOnce;
    if (_pending)
        co_return std::nullopt;

    auto request = std::make_shared<FillRequest>(ask, std::move(topSite), std::move(userName), caller, origin,
                                                 std::move(itemName));
    _pending = request;
    // The timer holds the request weakly, so it does not prolong its life.
    std::weak_ptr<FillRequest> expiring = request;
    _pendingTimer = _clock.schedule(askTimeout, [this, expiring] {
        if (auto waiting = expiring.lock())
            answer(waiting, FillDecision::deny);
    });
    if (_changed)
        _changed();

    FillAnswerAwaiter waiter{request->_answer};
    FillDecision decision = co_await waiter;

    if (!remembers && decision == FillDecision::allowSite)
        decision = FillDecision::allowOnce;
    // The connection went while the user was deciding, so the approval is kept briefly for one
    // retry with the same caller, origin and item.
    if (remembers && decision == FillDecision::allowOnce && connectionClosed && connectionClosed())
        _recentAllowOnce[consentItemKey(caller, origin, itemId)] = _clock.now() + allowOnceGrace;
    co_return decision;
}

void FillConsents::answer(const std::shared_ptr<FillRequest>& request, FillDecision decision) {
    if (!request || request != _pending)
        return;
    _pendingTimer.cancel();
    // Emptied before the coroutine resumes, so code run by the resumption can already ask a new
    // question.
    _pending.reset();
    if (decision == FillDecision::allowSite && remembersAnswers(request->ask))
        _allowedSites.insert(consentSiteKey(request->caller, request->origin));
    request->_answer->complete(decision);
    if (_changed)
        _changed();
}

void FillConsents::noteReleased(const QString& caller, const QString& origin, const QString& itemId) {
    const TimePoint now = _clock.now();
    std::erase_if(_releasedFills, [now](const auto& entry) { return entry.second <= now; });
    // An existing entry keeps its deadline: a second release halfway through the window does not
    // extend it.
    _releasedFills.try_emplace(consentItemKey(caller, origin, itemId), now + releaseWindow);
}

bool FillConsents::isSiteAllowed(const QString& caller, const QString& origin) const {
    return _allowedSites.contains(consentSiteKey(caller, origin));
}

void FillConsents::clear() {
    _allowedSites.clear();
    _recentAllowOnce.clear();
    _releasedFills.clear();
    // A local copy is passed because answering resets the pending pointer while still using its
    // argument.
    if (auto waiting = _pending)
        answer(waiting, FillDecision::deny);
}

bool FillConsents::alreadyAllowed(const QString& caller, const QString& origin, const QString& itemId) {
    if (isSiteAllowed(caller, origin))
        return true;
    const QString key = consentItemKey(caller, origin, itemId);
    const TimePoint now = _clock.now();
    // A released item passes repeatedly until its deadline, unlike the grace entry below, which is
    // erased on first use even if expired.
    if (const auto released = _releasedFills.find(key); released != _releasedFills.end() && released->second > now)
        return true;
    const auto grace = _recentAllowOnce.find(key);
    if (grace == _recentAllowOnce.end())
        return false;
    const bool fresh = grace->second > now;
    _recentAllowOnce.erase(grace);
    return fresh;
}

} // namespace zelvon
