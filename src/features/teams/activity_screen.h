// "Alerts and access log": the secrets that should be changed because someone who received them lost access or a
// device that held them was revoked, each settled by the user; and the server's log of who received which secret,
// on which device, for the personal vault and for each organization the user manages.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/clock.h"
#include "core/records/server_records.h"
#include "widgets/settings_parts.h"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace zelvon {

class AppState;
class PageBody;

class ActivityScreen final : public SettingsSubPage {
    Q_OBJECT
public:
    explicit ActivityScreen(QWidget* parent = nullptr);

    // The sentence of an alert; item is the item's name, "an item" when it is not in the vault.
    static QString alertText(const SecurityAlert& alert, const QString& item);
    // Local time as year-month-day hour:minute; empty without a time.
    static QString when(std::optional<TimePoint> time);
    // The title and subtitle of a log entry.
    static QString entryTitle(const ReleaseEntry& entry, const QString& item);
    static QString entrySubtitle(const ReleaseEntry& entry);

    // "loading", "failed", "empty" or "loaded".
    QString logState() const;
    const std::optional<QString>& selectedOrganization() const { return _selected; }
    // Selects a log (none is the user's own vault) and requests it.
    void showLog(std::optional<QString> organizationId);
    QCoro::Task<> settle(SecurityAlert alert);

protected:
    void showEvent(QShowEvent* event) override;

private:
    enum class LogState { loading, failed, loaded };

    void refresh();
    void _rebuildLog();
    QCoro::Task<> _load(std::optional<QString> organizationId, std::uint64_t generation);

    PageBody* _body;
    SettingsCard* _alerts;
    QWidget* _chips;
    QHBoxLayout* _chipRow;
    SettingsCard* _log;
    QLabel* _footnote;
    QString _alertSignature;
    QString _chipSignature;
    bool _opened = false;
    std::optional<QString> _selected;
    LogState _logState = LogState::loading;
    std::vector<ReleaseEntry> _entries;
    QString _logError;
    std::uint64_t _generation = 0;
};

} // namespace zelvon
