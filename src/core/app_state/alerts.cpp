/*
 * Keeps the last loaded alerts together with their load time and replaces both only when an answer
 * arrives while the state is ready. Resolving an alert does not edit the list but reloads it, so
 * what is shown comes from the server.
 */
#include "core/app_state/alerts.h"

#include <memory>
#include <utility>

#include <QLoggingCategory>
#include <QPointer>

#include "core/api/api_exception.h"

namespace zelvon {

Q_LOGGING_CATEGORY(alertsLog, "zelvon.state.alerts")

Alerts::Alerts(AppState& state)
    : _state(state) {}

QCoro::Task<> Alerts::_loadAlerts(bool full) {
    const TimePoint now = _state.clock().now();
    // Alerts loaded at 12:00:00 are kept at 12:00:59 and loaded again at 12:01:00.
    if (!full && _alertsLoadedAt && now - *_alertsLoadedAt < kAlertsMaxAge)
        co_return;
    QPointer<AppState> self(&_state);
    bool managesAny = false;
    // Managing one organization is enough to set the flag for the whole request.
    for (const auto& [organizationId, trust] : _state.trusts)
        managesAny = managesAny || trust.isManager();
    std::shared_ptr<ZelvonApi> api = _state.api;
    try {
        auto load = api->securityAlerts(managesAny);
        std::vector<SecurityAlert> alerts = co_await load;
        // An answer that arrives after a lock is dropped, or it would refill what _forgetAlerts
        // cleared.
        if (!self || _state.stage != AppStage::ready)
            co_return;
        _alerts = std::move(alerts);
        _alertsLoadedAt = _state.clock().now();
    } catch (const ApiException& refusal) {
        qCDebug(alertsLog, "The alerts were not loaded: %s", refusal.what());
    }
}

QCoro::Task<> Alerts::refreshAlerts() {
    QPointer<AppState> self(&_state);
    auto load = _loadAlerts(true);
    co_await load;
    // Notifies even when the load was refused.
    if (self)
        _state.notify();
}

QCoro::Task<> Alerts::resolveAlert(SecurityAlert alert, QString resolution) {
    QPointer<AppState> self(&_state);
    std::shared_ptr<ZelvonApi> api = _state.api;
    // Any resolution other than "rotated" is sent as false.
    auto resolve = api->resolveAlert(alert.id, resolution == QStringLiteral("rotated"));
    co_await resolve;
    if (!self)
        co_return;
    auto reload = refreshAlerts();
    co_await reload;
}

std::vector<SecurityAlert> Alerts::openAlerts() const {
    std::vector<SecurityAlert> open;
    for (const SecurityAlert& alert : _alerts) {
        if (alert.open)
            open.push_back(alert);
    }
    return open;
}

QCoro::Task<std::vector<ReleaseEntry>> Alerts::releaseLog(std::optional<QString> organizationId) {
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto load = api->releaseLog(organizationId);
    std::vector<ReleaseEntry> entries = co_await load;
    co_return entries;
}

void Alerts::_forgetAlerts() {
    // Clearing the time as well makes the next load ask the server, however recent the last one
    // was.
    _alerts.clear();
    _alertsLoadedAt.reset();
}

} // namespace zelvon
