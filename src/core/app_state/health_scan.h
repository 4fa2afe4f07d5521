// The vault health scan and the application state's side of password health. A scan opens the password of every
// login in scope once, one at a time and paced (every opening is a server release, recorded in the access log),
// checks each on the device (strength, weakness, shared use, breach look-up, age) and keeps only the findings: in
// memory in the vault health state, and sealed in the keyring's side data "health", so a report survives a lock
// or a restart until the user signs out. Each distinct password is looked up at most once per scan, through a
// keyed fingerprint under a fresh random key that is wiped when the scan ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include "base/secret_text.h"
#include "core/app_state/app_state.h"
#include "core/app_state/breach_check.h"
#include "core/app_state/health_report.h"
#include "core/app_state/item_save.h"

namespace zelvon {

// The pause between two password openings.
inline constexpr Microseconds kHealthScanPace = std::chrono::milliseconds(1500);
// The one wait after the server limited requests while a password was opened.
inline constexpr Microseconds kHealthRateLimitWait = std::chrono::seconds(30);
// Breach look-ups that fail in a row before the scan stops asking.
inline constexpr int kHealthBreachFailureRun = 3;

inline constexpr const char* kHealthScanRunningSentence = "A scan is already running.";
inline constexpr const char* kHealthUnlockFirstSentence = "Unlock the vault first.";
inline constexpr const char* kHealthScannerOnceSentence = "A scanner runs once.";
inline constexpr const char* kHealthScanStoppedPrefix = "The scan stopped: ";
// The settings-store key of the breach check.
inline constexpr const char* kBreachCheckSetting = "breach_check";
// The keyring side data that holds the stored report.
inline constexpr const char* kHealthSideData = "health";

// One scan. A scanner runs once; the state keeps the last one (with its final status and counters) until the
// next scan or a clear.
class HealthScanner final : public QObject {
    Q_OBJECT
public:
    // Opens one item's password; nothing or the empty text when it has none.
    using OpenPassword = std::function<QCoro::Task<std::optional<SecretText>>(VaultItem item)>;
    // The scan's keyed fingerprint of a password: equal for equal passwords within one scan.
    using ReuseKey = std::function<QString(const SecretText& password)>;

    HealthScanner(Clock& clock, OpenPassword openPassword, ReuseKey reuseKey, std::function<bool()> stillUnlocked,
                  std::shared_ptr<BreachChecker> checker, Microseconds pace = kHealthScanPace);

    // Checks the candidates among the items, in order; the report, or nothing when the scan was cancelled or the
    // vault closed under it. A second run fails with HealthStateError.
    QCoro::Task<std::optional<HealthReport>> run(std::vector<VaultItem> items, bool includeTeams);
    // Stops the scan at its next check; a pause or the back-off ends at once.
    void cancel();
    // True when cancelled or the vault is no longer open for this scan.
    bool _stop() const;

    HealthScanStatus status() const { return _status; }
    int done() const { return _done; }
    int total() const { return _total; }
    bool cancelled() const { return _cancelled; }
    Microseconds pace() const { return _pace; }
    const std::shared_ptr<BreachChecker>& checker() const { return _checker; }

    // Called after every change of status or counters.
    std::function<void()> onChanged;

private:
    struct Pause;
    friend struct Pause;

    void _changed();
    // Marks the scan cancelled; run then answers nothing.
    void _end();
    void _wake();

    Clock& _clock;
    OpenPassword _openPassword;
    ReuseKey _reuseKey;
    std::function<bool()> _stillUnlocked;
    std::shared_ptr<BreachChecker> _checker;
    Microseconds _pace;
    HealthScanStatus _status = HealthScanStatus::idle;
    int _done = 0;
    int _total = 0;
    bool _cancelled = false;
    std::coroutine_handle<> _pauseWaiter{};
    TimerHandle _pauseTimer;
};

// The vault health of one application state: the current or last scanner, the last report and whether the stored
// report was read since the last unlock. Views rebuild when it notifies.
class VaultHealthState final : public QObject {
    Q_OBJECT
public:
    std::shared_ptr<HealthScanner> scanner;
    std::optional<HealthReport> report;
    bool loaded = false;
    // Why the last scan stopped.
    std::optional<QString> error;
    // Raised by every clear: work started under an older generation drops its result.
    int generation = 0;
    Microseconds pace = kHealthScanPace;

    void notify() { Q_EMIT changed(); }
    // A new generation; the scanner is cancelled and everything else forgotten.
    void _clear();

Q_SIGNALS:
    void changed();
};

// The state's password-health and breach-check operations.
class HealthScan final : public AppStatePart {
public:
    static constexpr int kFloor = 4;

    HealthScan(AppState& state, ItemSave& itemSave);
    ~HealthScan() override;

    // Where range queries go; tests point it at a local server.
    QUrl breachRangeUrl = QUrl(QString::fromLatin1(kBreachRangeUrl));

    // ---- Breach check ----

    // The stored setting; false when absent or while the settings store is not open.
    bool breachCheckEnabled() const;
    // True in the demo, else the setting.
    bool breachCheckAvailable() const;
    // Stores the setting (nothing while the settings store is not open) and notifies the vault health listeners.
    QCoro::Task<> setBreachCheckEnabled(bool enabled);
    // A new checker over the demo's source in the demo, over the range service when the check is on, else none.
    // The caller closes it.
    std::shared_ptr<BreachChecker> _newBreachChecker();
    // How often the password was seen in breaches. Fails with HealthStateError while the check is off, and with
    // BreachCheckUnavailable when the look-up fails.
    QCoro::Task<std::int64_t> checkPasswordBreach(QString password);

    // ---- Health scan ----

    // Made on first use.
    VaultHealthState& vaultHealth();
    // Scans the personal vault's items, or all items with includeTeams. The new report, or nothing when the scan
    // was cancelled, ended by a lock, or failed (then the state's error tells why).
    QCoro::Task<std::optional<HealthReport>> startHealthScan(bool includeTeams);
    void cancelHealthScan();
    // The report without the entries of items changed or deleted since the scan.
    std::optional<HealthReport> healthReport() const;
    // The number of entries healthReport leaves out.
    int healthChangedSinceScan() const;
    // Reads the stored report once after each unlock.
    QCoro::Task<> loadHealthReport();
    // Seals the report in memory again (after the keyring's master key changed).
    QCoro::Task<> _rewriteHealthCache();
    // Forgets everything of the vault's health; the secrets of the state are being cleared.
    void _clearVaultHealth();
    // Opens one item's password through a release lease; a lease that was not held before is dropped at once.
    QCoro::Task<std::optional<SecretText>> _openPasswordForHealth(VaultItem item);

private:
    // The generation is still gen and the vault is open.
    bool _healthLive(int gen) const;
    QCoro::Task<> _storeHealthReport(HealthReport report);

    AppState& _state;
    ItemSave& _itemSave;
    std::unique_ptr<VaultHealthState> _health;
};

} // namespace zelvon
