/*
 * Reads the server's JSON for maintenance tasks, summaries and revocation notices into plain
 * records, and derives order and counts from tasks. A task from fromJson goes through open() into
 * the counts of a summary, and through rank and numericId into the run order of runsBefore.
 * Strictly read texts throw RecordTypeError on a wrong type, while ids, numbers, flags and times
 * fall back to a default or nothing.
 */
#include "core/records/maintenance_records.h"

#include <algorithm>

#include "core/records/json_read.h"

namespace zelvon {

namespace {

// The match is exact and case-sensitive, so "done", an empty text or an unknown word is not open.
// MaintenanceSummary::of relies on this set being exactly these three.
bool isOpenStatus(const QString& status) {
    return status == QLatin1String(MaintenanceTaskStatus::pending) ||
           status == QLatin1String(MaintenanceTaskStatus::claimed) ||
           status == QLatin1String(MaintenanceTaskStatus::failed);
}

} // namespace

int MaintenanceTaskType::rank(const QString& type) {
    // The position in this array is the rank, and label() switches on the same numbers. A new type
    // needs the loop bound, the final 5 and label() changed with it.
    const char* ordered[] = {rotateIdentityKey, publishRoster, resplitRecoveryKey, rotateGroupKey, rotateItemKey};
    for (int i = 0; i < 5; ++i)
        if (type == QLatin1String(ordered[i]))
            return i;
    return 5;
}

QString MaintenanceTaskType::label(const QString& type) {
    switch (rank(type)) {
    case 0:
        return QStringLiteral("Replace the organization key");
    case 1:
        return QStringLiteral("Publish the member list");
    case 2:
        return QStringLiteral("Split the recovery key again");
    case 3:
        return QStringLiteral("Replace a group key");
    case 4:
        return QStringLiteral("Replace an item key");
    default:
        return type;
    }
}

MaintenanceTask MaintenanceTask::fromJson(const Json& json) {
    MaintenanceTask task;
    task.id = readId(memberValue(json, "id"));
    task.organizationId = readId(memberValue(json, "organization_id"));
    // An absent type stays empty and ranks 5, after the known types.
    task.type = strictText(json, "type");
    // The member's own default is the fallback, so a task without a status is pending and
    // therefore open.
    task.status = strictText(json, "status", task.status);
    task.reason = strictOptionalText(json, "reason");
    task.vaultId = readOptionalText(memberValue(json, "vault_id"));
    task.groupId = readOptionalText(memberValue(json, "group_id"));
    task.itemId = readOptionalText(memberValue(json, "item_id"));
    // A baseline of another type is dropped without an error; the empty object set by default
    // stays, which keeps the baseline an object.
    if (const Json* baseline = member(json, "baseline"); baseline && baseline->is_object())
        task.baseline = *baseline;
    task.subjectUserId = readOptionalText(memberValue(json, "subject_user_id"));
    // The explicit 0 replaces readInt's default fallback of 1, which would count an attempt nobody
    // reported.
    task.attempts = readInt(memberValue(json, "attempts"), 0);
    task.claimedByUserId = readOptionalText(memberValue(json, "claimed_by_user_id"));
    task.held = readFlag(memberValue(json, "held"));
    task.hasCheckpoint = readFlag(memberValue(json, "has_checkpoint"));
    task.checkpointIsMine = readFlag(memberValue(json, "checkpoint_is_mine"));
    task.checkpoint = strictOptionalText(json, "checkpoint");
    task.lastError = strictOptionalText(json, "last_error");
    task.createdAt = readTime(memberValue(json, "created_at"));
    return task;
}

bool MaintenanceTask::open() const {
    return isOpenStatus(status);
}

std::int64_t MaintenanceTask::numericId() const {
    // "42" gives 42; "abc", or a number beyond 64 bits, gives 0 and so sorts ahead of positive ids
    // of the same rank.
    return parseDecimalInt(id.toStdString()).value_or(0);
}

bool runsBefore(const MaintenanceTask& a, const MaintenanceTask& b) {
    const int rankA = MaintenanceTaskType::rank(a.type);
    const int rankB = MaintenanceTaskType::rank(b.type);
    if (rankA != rankB)
        return rankA < rankB;
    // Ids compare as numbers: 9 runs before 10, where text order would reverse them. With equal
    // rank and number neither task comes first, as a sort comparison requires.
    return a.numericId() < b.numericId();
}

MaintenanceSummary MaintenanceSummary::of(const std::vector<MaintenanceTask>& tasks) {
    MaintenanceSummary summary;
    for (const MaintenanceTask& task : tasks) {
        if (!task.open())
            continue;
        ++summary.open;
        // The last branch can take the rest as failed only because open() has already let through
        // just three statuses. Thus pending, claimed and failed add up to open.
        if (task.status == QLatin1String(MaintenanceTaskStatus::pending))
            ++summary.pending;
        else if (task.status == QLatin1String(MaintenanceTaskStatus::claimed))
            ++summary.claimed;
        else
            ++summary.failed;
        ++summary.byType[task.type];
        // A task without a creation time is still counted but cannot become the oldest; if none
        // has a time, the field stays empty.
        if (task.createdAt && (!summary.oldestOpenAt || *task.createdAt < *summary.oldestOpenAt))
            summary.oldestOpenAt = task.createdAt;
    }
    return summary;
}

// The counts are taken as sent, with no check that they add up; a missing or unreadable one
// becomes 0.
MaintenanceSummary MaintenanceSummary::fromJson(const Json& json) {
    MaintenanceSummary summary;
    summary.open = readInt(memberValue(json, "open"), 0);
    summary.pending = readInt(memberValue(json, "pending"), 0);
    summary.claimed = readInt(memberValue(json, "claimed"), 0);
    summary.failed = readInt(memberValue(json, "failed"), 0);
    if (const Json* byType = member(json, "by_type"); byType && byType->is_object())
        for (const auto& [key, count] : byType->items())
            summary.byType[QString::fromStdString(key)] = readInt(count, 0);
    summary.oldestOpenAt = readTime(memberValue(json, "oldest_open_at"));
    return summary;
}

// The text for what() comes from _message, because the parameter has already been moved from. This
// needs _message declared before _what, as members are initialized in declaration order.
MaintenanceError::MaintenanceError(QString code, QString message)
    : _code(std::move(code))
    , _message(std::move(message))
    , _what(_message.toStdString()) {}

RevocationEntry RevocationEntry::fromJson(const Json& json) {
    RevocationEntry entry;
    const Json* counter = member(json, "counter");
    // A null counter counts as absent: {"counter": null, "id": 7} gives 7. A present but
    // unreadable one does not fall through to the id: {"counter": "x", "id": 7} gives 0.
    entry.counter = readInt(counter ? *counter : memberValue(json, "id"), 0);
    entry.scope = strictText(json, "scope");
    entry.organizationId = readOptionalText(memberValue(json, "organization_id"));
    entry.deviceId = readOptionalText(memberValue(json, "device_id"));
    if (const Json* vaults = member(json, "vault_ids"); vaults && vaults->is_array())
        for (const Json& vault : *vaults)
            entry.vaultIds.push_back(jsonTextForm(vault));
    return entry;
}

RevocationNotices RevocationNotices::fromJson(const Json& json) {
    RevocationNotices notices;
    notices.counter = readInt(memberValue(json, "counter"), 0);
    // Entries that are not objects are skipped, but a wrongly typed scope in one entry throws and
    // abandons the whole reading.
    for (const Json& entry : readMaps(memberValue(json, "revoked")))
        notices.revoked.push_back(RevocationEntry::fromJson(entry));
    notices.hasMore = readFlag(memberValue(json, "has_more"));
    return notices;
}

} // namespace zelvon
