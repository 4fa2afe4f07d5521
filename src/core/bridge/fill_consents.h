// The user's consent before a secret leaves the vault for the browser extension: the one question that may be
// waiting, the answers that let later fills of the same site pass without asking, and nothing of it after a lock.
#pragma once

#include <chrono>
#include <coroutine>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QCoroTask>
#include <QString>

#include "base/clock.h"

namespace zelvon {

// What a bridge request asks for.
enum class BridgeAsk {
    fill,     // a login's user name and password
    totp,     // a login's two-factor code
    save,     // a new login from a typed password
    update,   // a new password for an existing login
    generate, // a new login with a generated password
};

// The user's answer.
enum class FillDecision { allowOnce, allowSite, deny };

namespace detail {
struct FillAnswerSlot;
}

// The question waiting for the user.
class FillRequest {
public:
    FillRequest(BridgeAsk ask, std::optional<QString> topSite, QString userName, QString caller, QString origin,
                QString itemName);

    BridgeAsk ask;
    // The site of the top-level page when the page is inside a frame of another site.
    std::optional<QString> topSite;
    QString userName;
    // The extension's caller id.
    QString caller;
    // The page's consent origin (host:port).
    QString origin;
    QString itemName;

    // The origin without its port.
    QString host() const;

private:
    friend class FillConsents;
    std::shared_ptr<detail::FillAnswerSlot> _answer;
};

class FillConsents {
public:
    static constexpr std::chrono::seconds releaseWindow{180};
    static constexpr std::chrono::seconds askTimeout{60};
    static constexpr std::chrono::seconds allowOnceGrace{120};

    // `changed` is called whenever the waiting question appears or goes.
    explicit FillConsents(std::function<void()> changed, Clock& clock = Clock::defaultClock());
    ~FillConsents();
    FillConsents(const FillConsents&) = delete;
    FillConsents& operator=(const FillConsents&) = delete;

    // Asks the user, unless an earlier answer already covers a fill or code of this item for this caller and
    // origin (then allowOnce at once). None when another question is already waiting. Unanswered questions are
    // denied after askTimeout. `connectionClosed` tells, once answered, whether the asking connection went away.
    QCoro::Task<std::optional<FillDecision>> ask(std::function<bool()> connectionClosed, QString caller, QString itemId,
                                                 QString itemName, BridgeAsk ask, QString origin,
                                                 std::optional<QString> topSite, QString userName);

    // The user's choice for a request; ignored when the request is no longer the waiting one.
    void answer(const std::shared_ptr<FillRequest>& request, FillDecision decision);

    // A secret of the item was handed to the caller for the origin: fills of it pass for releaseWindow.
    void noteReleased(const QString& caller, const QString& origin, const QString& itemId);

    bool isSiteAllowed(const QString& caller, const QString& origin) const;

    // Forgets every remembered answer and denies the waiting question.
    void clear();

    // The question waiting for the user, or null.
    std::shared_ptr<FillRequest> pending() const { return _pending; }

private:
    bool alreadyAllowed(const QString& caller, const QString& origin, const QString& itemId);

    Clock& _clock;
    std::function<void()> _changed;
    std::set<QString> _allowedSites;
    std::map<QString, TimePoint> _releasedFills;
    std::map<QString, TimePoint> _recentAllowOnce;
    std::shared_ptr<FillRequest> _pending;
    TimerHandle _pendingTimer;
};

} // namespace zelvon
