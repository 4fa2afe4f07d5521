// The findings of a vault health scan: one entry per checked password (strength, weakness, shared use, breach
// outcome, age) and the counts of items that were not checked, the lists the health screen derives from them,
// and the JSON form in which a report is stored on the device. A report holds no password and no hash of one:
// shared passwords are small group numbers that mean something only inside one report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"
#include "core/records/vault_item.h"

namespace zelvon {

// Why an item was not checked. The declaration order is the order of the screen's texts; storage uses the names.
enum class HealthSkip {
    // A login whose secret needs another member's approval to open.
    approvalGated,
    // A login the user may fill but not view.
    cannotView,
    // Any item that is not a login.
    notAPassword,
    // A login that opened with an empty password.
    noPassword,
    // A login whose password failed to open.
    couldNotOpen,
};

// The outcome of the breach look-up of one password.
enum class BreachStatus { off, notFound, found, unavailable };

// The state of one scan.
enum class HealthScanStatus { idle, running, done, cancelled };

const char* healthSkipName(HealthSkip skip);
std::optional<HealthSkip> healthSkipFromName(std::string_view name);
const char* breachStatusName(BreachStatus status);
std::optional<BreachStatus> breachStatusFromName(std::string_view name);

// A stored report that cannot be read.
class HealthReportFormatError : public std::runtime_error {
public:
    explicit HealthReportFormatError(const std::string& message)
        : std::runtime_error(message) {}
};

// How much older than now an entry's update time must be for the entry to count as old.
inline constexpr Microseconds kHealthOldAge = std::chrono::hours(365 * 24);

// One checked password.
struct ItemHealth {
    QString itemId{};
    // The vault the item was in when scanned.
    QString vaultId{};
    // 0 to 4.
    int strength = 0;
    bool weak = false;
    // Set only when two or more checked items of the scan share the password; numbers start at 1.
    std::optional<int> reuseGroup{};
    BreachStatus breach = BreachStatus::off;
    // 0 unless breach is found.
    std::int64_t breachCount = 0;
    // The item's update time when it was scanned.
    std::optional<TimePoint> updatedAt{};

    // True when updatedAt lies strictly more than 365 days before now.
    bool isOld(TimePoint now) const;

    // "i", "v", "s", "w", "r" (only when set), "b", "c", "t" (only when set); times in whole milliseconds.
    Json toJson() const;
    // Raises HealthReportFormatError on a missing key or a value of the wrong type.
    static ItemHealth fromJson(const Json& json);

    bool operator==(const ItemHealth&) const = default;
};

// One scan's result.
struct HealthReport {
    // When the scan finished.
    TimePoint at{};
    // Shared team vaults were included.
    bool teams = false;
    // A breach checker took part.
    bool breach = false;
    // Breach results came from the demo's simulated source.
    bool simulated = false;
    // In the order the scan met the items.
    std::vector<ItemHealth> entries{};
    // Items not checked, per reason, in the order each reason was first counted.
    std::vector<std::pair<HealthSkip, int>> skipped{};

    // Adds one to the reason's count (a new reason goes last).
    void countSkipped(HealthSkip reason);
    // The count of the reason, 0 when it was never counted.
    int skippedCount(HealthSkip reason) const;

    // ---- Derived lists, in the order of entries ----
    std::vector<ItemHealth> breached() const;
    std::vector<ItemHealth> breachUnavailable() const;
    std::vector<ItemHealth> weak() const;
    std::vector<ItemHealth> old(TimePoint now) const;
    // The entries with a reuse group, grouped by it; only groups of more than one; largest group first (equal sizes
    // keep the order of their group numbers).
    std::vector<std::vector<ItemHealth>> reused() const;
    int reusedItems() const;
    int notCheckedTotal() const;

    // A copy whose entries are only those of items still listed with the same update time (whole milliseconds;
    // both absent counts as equal); everything else is kept.
    HealthReport current(const std::map<QString, std::optional<TimePoint>>& updateTimes) const;

    // "version" (1), "at", "teams", "breach", "simulated", "entries", "skipped".
    Json toJson() const;
    // Raises HealthReportFormatError: "Unknown report" for another version, and for any value of the wrong type
    // or an unknown reason or breach status.
    static HealthReport fromJson(const Json& json);

    bool operator==(const HealthReport&) const = default;
};

// Whether a scan may open the item, decided from the item alone: notAPassword for anything but a login, then
// approvalGated for an on-request item or one gated by a rule, then cannotView for a fill-only item; nothing for a
// candidate.
std::optional<HealthSkip> healthSkipFor(const VaultItem& item);

} // namespace zelvon
