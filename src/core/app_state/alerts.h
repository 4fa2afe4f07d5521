// The account's security alerts as the server raises them (a secret that may have been exposed, an unusual
// sign-in), loaded with each refresh and kept while the vault is open, and the server's release log of who opened
// which secret.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/records/server_records.h"

namespace zelvon {

class Alerts final : public AppStatePart {
public:
    static constexpr int kFloor = 1;

    // How long loaded alerts count as current, unless a full refresh or the alerts screen asks.
    static constexpr Microseconds kAlertsMaxAge = std::chrono::minutes(1);

    explicit Alerts(AppState& state);

    // Reloads the alerts at once and notifies.
    QCoro::Task<> refreshAlerts();
    // Closes the alert on the server ("rotated" or "dismissed") and reloads the alerts.
    QCoro::Task<> resolveAlert(SecurityAlert alert, QString resolution);
    // The loaded alerts that are open.
    std::vector<SecurityAlert> openAlerts() const;
    // The server's release log of the personal vault, or of one organization; nothing is kept.
    QCoro::Task<std::vector<ReleaseEntry>> releaseLog(std::optional<QString> organizationId = std::nullopt);

    // ---- Used by the refresh and the lock ----

    // Loads the alerts unless those loaded are younger than kAlertsMaxAge; full loads them anyway. A refusal
    // leaves the loaded ones.
    QCoro::Task<> _loadAlerts(bool full);
    // Forgets the loaded alerts; the lock calls it.
    void _forgetAlerts();

    // The alerts as last loaded, and when.
    std::vector<SecurityAlert> _alerts;
    std::optional<TimePoint> _alertsLoadedAt;

private:
    AppState& _state;
};

} // namespace zelvon
