/*
 * Holds the results of a password health scan, derives the screen's lists from them and converts
 * them to and from JSON. Entries and skip counts are the only source: the lists and totals are
 * worked out anew on each call and nothing is cached. Writing goes from HealthReport::toJson down
 * to ItemHealth::toJson, with enums stored by name and times as whole milliseconds. Reading takes
 * the same path back through small typed readers, which throw HealthReportFormatError at the first
 * value that does not fit, so no half-read report is returned. Since storing drops the
 * microseconds, current() compares update times in milliseconds too.
 */
#include "core/app_state/health_report.h"

#include <algorithm>
#include <array>

namespace zelvon {

namespace {

// These names are what a stored report contains. Changing one makes earlier reports unreadable,
// because fromJson refuses a name it does not find here; a new enum value needs its own row and a
// larger array size.
constexpr std::array<std::pair<HealthSkip, const char*>, 5> kHealthSkipNames = {{
    {HealthSkip::approvalGated, "approvalGated"},
    {HealthSkip::cannotView, "cannotView"},
    {HealthSkip::notAPassword, "notAPassword"},
    {HealthSkip::noPassword, "noPassword"},
    {HealthSkip::couldNotOpen, "couldNotOpen"},
}};

constexpr std::array<std::pair<BreachStatus, const char*>, 4> kBreachStatusNames = {{
    {BreachStatus::off, "off"},
    {BreachStatus::notFound, "notFound"},
    {BreachStatus::found, "found"},
    {BreachStatus::unavailable, "unavailable"},
}};

[[noreturn]] void healthReportUnreadable() {
    throw HealthReportFormatError("The stored health report is not in the expected form.");
}

// For required keys only. Optional ones are tested with contains first, since a missing key throws
// here.
const Json& healthField(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end())
        healthReportUnreadable();
    return *found;
}

// Checks the type before get, so that a fraction such as 2.5 is refused and not cut to 2.
std::int64_t healthInteger(const Json& value) {
    if (!value.is_number_integer())
        healthReportUnreadable();
    return value.get<std::int64_t>();
}

bool healthBool(const Json& value) {
    if (!value.is_boolean())
        healthReportUnreadable();
    return value.get<bool>();
}

QString healthText(const Json& value) {
    if (!value.is_string())
        healthReportUnreadable();
    return QString::fromStdString(value.get<std::string>());
}

std::int64_t healthMillis(TimePoint time) {
    // Rounds down, also before the epoch: 1500 microseconds become 1 millisecond and -1
    // microsecond becomes -1 millisecond, where a plain cast would give 0.
    return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

TimePoint healthTimeFromMillis(std::int64_t millis) {
    return TimePoint(std::chrono::milliseconds(millis));
}

std::optional<std::int64_t> healthMillisOf(const std::optional<TimePoint>& time) {
    if (!time)
        return std::nullopt;
    return healthMillis(*time);
}

} // namespace

const char* healthSkipName(HealthSkip skip) {
    for (const auto& [value, name] : kHealthSkipNames)
        if (value == skip)
            return name;
    // Reached only by a value without a row in the table; the empty name would not be accepted
    // when read back.
    return "";
}

std::optional<HealthSkip> healthSkipFromName(std::string_view name) {
    for (const auto& [value, text] : kHealthSkipNames)
        if (name == text)
            return value;
    return std::nullopt;
}

const char* breachStatusName(BreachStatus status) {
    for (const auto& [value, name] : kBreachStatusNames)
        if (value == status)
            return name;
    return "";
}

std::optional<BreachStatus> breachStatusFromName(std::string_view name) {
    for (const auto& [value, text] : kBreachStatusNames)
        if (name == text)
            return value;
    return std::nullopt;
}

// ---- ItemHealth ----

bool ItemHealth::isOld(TimePoint now) const {
    // An entry without an update time never counts as old, and neither does one of exactly 365
    // days.
    return updatedAt && now - *updatedAt > kHealthOldAge;
}

Json ItemHealth::toJson() const {
    Json json = Json::object();
    json["i"] = itemId.toStdString();
    json["v"] = vaultId.toStdString();
    json["s"] = strength;
    json["w"] = weak;
    // Left out when unset, so that reading gives back an empty optional and not a group number 0.
    if (reuseGroup)
        json["r"] = *reuseGroup;
    json["b"] = breachStatusName(breach);
    json["c"] = breachCount;
    if (updatedAt)
        json["t"] = healthMillis(*updatedAt);
    return json;
}

// Fills a local entry and returns it only once every field has passed. Keys it does not know are
// ignored; a missing "r" or "t" leaves its optional empty, while any other missing key throws.
ItemHealth ItemHealth::fromJson(const Json& json) {
    if (!json.is_object())
        healthReportUnreadable();
    ItemHealth entry;
    entry.itemId = healthText(healthField(json, "i"));
    entry.vaultId = healthText(healthField(json, "v"));
    entry.strength = static_cast<int>(healthInteger(healthField(json, "s")));
    entry.weak = healthBool(healthField(json, "w"));
    if (json.contains("r"))
        entry.reuseGroup = static_cast<int>(healthInteger(json.at("r")));
    const Json& breach = healthField(json, "b");
    if (!breach.is_string())
        healthReportUnreadable();
    const std::optional<BreachStatus> status = breachStatusFromName(breach.get<std::string>());
    // An unknown status is refused outright, because falling back to a default would show a breach
    // result that no scan produced.
    if (!status)
        healthReportUnreadable();
    entry.breach = *status;
    entry.breachCount = healthInteger(healthField(json, "c"));
    if (json.contains("t"))
        entry.updatedAt = healthTimeFromMillis(healthInteger(json.at("t")));
    return entry;
}

// ---- HealthReport ----

void HealthReport::countSkipped(HealthSkip reason) {
    // A linear search keeps the order of first appearance. Counting cannotView, noPassword,
    // cannotView gives cannotView 2 followed by noPassword 1.
    for (auto& [counted, count] : skipped) {
        if (counted == reason) {
            ++count;
            return;
        }
    }
    skipped.emplace_back(reason, 1);
}

int HealthReport::skippedCount(HealthSkip reason) const {
    for (const auto& [counted, count] : skipped)
        if (counted == reason)
            return count;
    return 0;
}

std::vector<ItemHealth> HealthReport::breached() const {
    std::vector<ItemHealth> out;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
                 [](const ItemHealth& entry) { return entry.breach == BreachStatus::found; });
    return out;
}

// Lists the entries whose look-up gave no answer, so they can be told apart from those checked and
// not found.
std::vector<ItemHealth> HealthReport::breachUnavailable() const {
    std::vector<ItemHealth> out;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
                 [](const ItemHealth& entry) { return entry.breach == BreachStatus::unavailable; });
    return out;
}

std::vector<ItemHealth> HealthReport::weak() const {
    std::vector<ItemHealth> out;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
                 [](const ItemHealth& entry) { return entry.weak; });
    return out;
}

std::vector<ItemHealth> HealthReport::old(TimePoint now) const {
    std::vector<ItemHealth> out;
    std::copy_if(entries.begin(), entries.end(), std::back_inserter(out),
                 [now](const ItemHealth& entry) { return entry.isOld(now); });
    return out;
}

// The map collects entries by group number in ascending order, and the stable sort then puts
// larger groups first without disturbing ties. Groups 1, 2 and 3 with 2, 3 and 2 entries come out
// as 2, 1, 3.
std::vector<std::vector<ItemHealth>> HealthReport::reused() const {
    std::map<int, std::vector<ItemHealth>> byGroup;
    for (const ItemHealth& entry : entries)
        if (entry.reuseGroup)
            byGroup[*entry.reuseGroup].push_back(entry);
    std::vector<std::vector<ItemHealth>> groups;
    for (auto& [number, members] : byGroup)
        if (members.size() > 1)
            groups.push_back(std::move(members));
    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return groups;
}

// Counts entries, not groups: a group of three and a group of two give 5.
int HealthReport::reusedItems() const {
    int total = 0;
    for (const auto& group : reused())
        total += static_cast<int>(group.size());
    return total;
}

int HealthReport::notCheckedTotal() const {
    int total = 0;
    for (const auto& [reason, count] : skipped)
        total += count;
    return total;
}

// Drops findings that no longer describe the item, either because it is gone or because it was
// updated after the scan. Skip counts cannot be filtered this way, as they carry no item ids, so
// they are copied whole. A new report field has to be added to the copies below or it is lost
// here.
HealthReport HealthReport::current(const std::map<QString, std::optional<TimePoint>>& updateTimes) const {
    HealthReport copy;
    copy.at = at;
    copy.teams = teams;
    copy.breach = breach;
    copy.simulated = simulated;
    copy.skipped = skipped;
    for (const ItemHealth& entry : entries) {
        const auto found = updateTimes.find(entry.itemId);
        if (found == updateTimes.end())
            continue;
        // A report read from storage has whole milliseconds while the live item may carry
        // microseconds; comparing the exact times would drop an unchanged entry, for instance one
        // at .123456 s stored as .123 s.
        if (healthMillisOf(found->second) != healthMillisOf(entry.updatedAt))
            continue;
        copy.entries.push_back(entry);
    }
    return copy;
}

Json HealthReport::toJson() const {
    Json json = Json::object();
    json["version"] = 1;
    json["at"] = healthMillis(at);
    json["teams"] = teams;
    json["breach"] = breach;
    json["simulated"] = simulated;
    Json list = Json::array();
    for (const ItemHealth& entry : entries)
        list.push_back(entry.toJson());
    json["entries"] = std::move(list);
    Json counts = Json::object();
    // Becomes an object keyed by reason name, which works because countSkipped keeps one pair per
    // reason.
    for (const auto& [reason, count] : skipped)
        counts[healthSkipName(reason)] = count;
    json["skipped"] = std::move(counts);
    return json;
}

HealthReport HealthReport::fromJson(const Json& json) {
    if (!json.is_object())
        healthReportUnreadable();
    const auto version = json.find("version");
    // Checked ahead of the other fields, so a report in another layout is reported as unknown and
    // not as a missing or mistyped field.
    if (version == json.end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
        throw HealthReportFormatError("Unknown report");
    HealthReport report;
    report.at = healthTimeFromMillis(healthInteger(healthField(json, "at")));
    report.teams = healthBool(healthField(json, "teams"));
    report.breach = healthBool(healthField(json, "breach"));
    // Optional on reading: a report without this key keeps the default, false.
    if (json.contains("simulated"))
        report.simulated = healthBool(json.at("simulated"));
    const Json& entries = healthField(json, "entries");
    if (!entries.is_array())
        healthReportUnreadable();
    for (const Json& entry : entries)
        report.entries.push_back(ItemHealth::fromJson(entry));
    const Json& skipped = healthField(json, "skipped");
    if (!skipped.is_object())
        healthReportUnreadable();
    // The pairs follow the order in which the JSON object yields its items.
    for (const auto& [name, count] : skipped.items()) {
        const std::optional<HealthSkip> reason = healthSkipFromName(name);
        if (!reason)
            healthReportUnreadable();
        report.skipped.emplace_back(*reason, static_cast<int>(healthInteger(count)));
    }
    return report;
}

std::optional<HealthSkip> healthSkipFor(const VaultItem& item) {
    // The order decides the reason when several apply: a gated item that is not a login counts as
    // notAPassword, and a login both gated and not viewable as approvalGated.
    if (item.type != VaultItemType::login)
        return HealthSkip::notAPassword;
    if (item.onRequest || item.approvalByRule)
        return HealthSkip::approvalGated;
    if (!item.canView)
        return HealthSkip::cannotView;
    return std::nullopt;
}

} // namespace zelvon
