// The records of key maintenance: tasks the server keeps per organization (replace a key, publish the member
// list, split the recovery key again), their summaries, the revocation notices, and the report of one run.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/json.h"

namespace zelvon {

// The task types in rank order and their labels; any other type word ranks 5 and is its own label.
namespace MaintenanceTaskType {
inline constexpr const char* rotateIdentityKey = "rotate_identity_key";
inline constexpr const char* publishRoster = "publish_roster";
inline constexpr const char* resplitRecoveryKey = "resplit_recovery_key";
inline constexpr const char* rotateGroupKey = "rotate_group_key";
inline constexpr const char* rotateItemKey = "rotate_item_key";

// 0 to 4 in the order above; 5 for any other word.
int rank(const QString& type);
// "Replace the organization key", "Publish the member list", "Split the recovery key again",
// "Replace a group key", "Replace an item key"; the word itself for any other.
QString label(const QString& type);
} // namespace MaintenanceTaskType

// The task statuses. A task in one of the first three is open.
namespace MaintenanceTaskStatus {
inline constexpr const char* pending = "pending";
inline constexpr const char* claimed = "claimed";
inline constexpr const char* failed = "failed";
inline constexpr const char* done = "done";
} // namespace MaintenanceTaskStatus

struct MaintenanceTask {
    QString id{};
    QString organizationId{};
    QString type{};
    QString status = QStringLiteral("pending");
    std::optional<QString> reason{};
    std::optional<QString> vaultId{};
    std::optional<QString> groupId{};
    std::optional<QString> itemId{};
    // The state the task starts from (an item-key task carries "item_key_version"); always an object.
    Json baseline = Json::object();
    // The member the task is about.
    std::optional<QString> subjectUserId{};
    std::int64_t attempts = 0;
    std::optional<QString> claimedByUserId{};
    // Claimed, and the claim is still held.
    bool held = false;
    // A partly done task left a checkpoint.
    bool hasCheckpoint = false;
    // That checkpoint belongs to the signed-in user.
    bool checkpointIsMine = false;
    std::optional<QString> checkpoint{};
    std::optional<QString> lastError{};
    std::optional<TimePoint> createdAt{};

    // Reads a task object. "type", "status", "reason", "checkpoint" and "last_error" must be text when present
    // (RecordTypeError otherwise); the other members are read leniently. Unknown keys are ignored.
    static MaintenanceTask fromJson(const Json& json);

    // Status "pending", "claimed" or "failed".
    bool open() const;
    // The id as a whole number, 0 when it is not one; breaks ties of rank in the run order.
    std::int64_t numericId() const;
};

// The order in which a run takes tasks: by rank of type, then by numeric id.
bool runsBefore(const MaintenanceTask& a, const MaintenanceTask& b);

// The answer to listing an organization's tasks, in the server's order.
struct MaintenanceListing {
    std::vector<MaintenanceTask> tasks{};
};

// Counts over an organization's open tasks.
struct MaintenanceSummary {
    std::int64_t open = 0;
    std::int64_t pending = 0;
    std::int64_t claimed = 0;
    std::int64_t failed = 0;
    // Type word to count.
    std::map<QString, std::int64_t> byType{};
    // Creation time of the oldest open task.
    std::optional<TimePoint> oldestOpenAt{};

    // The summary of the open tasks of the list.
    static MaintenanceSummary of(const std::vector<MaintenanceTask>& tasks);
    // Reads a summary object leniently; never fails.
    static MaintenanceSummary fromJson(const Json& json);
};

// What happened to one task in a run: the result text when done, the error sentence when failed, the reason
// code when skipped.
struct MaintenanceOutcome {
    QString taskId{};
    QString detail{};
};

// The result of one key-maintenance run, filled in as the run goes.
struct MaintenanceReport {
    std::vector<MaintenanceOutcome> done{};
    std::vector<MaintenanceOutcome> failed{};
    std::vector<MaintenanceOutcome> skipped{};
    // The run stopped before it went through every task.
    bool interrupted = false;
};

// A maintenance step that cannot be done: a code ("unsupported", "item_unavailable", "metadata_stale",
// "key_unavailable", "group_not_found", "vault_unavailable", "stale_task", "recovery_key_missing",
// "old_key_unavailable", "vault_mismatch", "invalid_state", "admission_required", "identity_not_followed", ...)
// and a sentence for the user.
class MaintenanceError : public std::exception {
public:
    MaintenanceError(QString code, QString message);

    const QString& code() const { return _code; }
    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _code;
    QString _message;
    std::string _what;
};

// Members still waiting for a group vault key.
struct GroupKeyGrants {
    QString vaultId{};
    std::int64_t keyVersion = 1;
    std::vector<QString> pendingUserIds{};
    // A recovery copy of the new key is required.
    bool recoveryRequired = false;
    // Whether that recovery copy exists, when the server says.
    std::optional<bool> recoveryCovered{};
};

// The result of removing a member; it carries nothing.
struct MemberRemoval {};

// One revocation notice.
struct RevocationEntry {
    std::int64_t counter = 0;
    QString scope{};
    std::optional<QString> organizationId{};
    std::optional<QString> deviceId{};
    // Vaults whose keys the revoked party held.
    std::vector<QString> vaultIds{};

    // "counter" (or "id" when "counter" is absent) as a whole number; "scope" text or absent (RecordTypeError
    // for another type); the ids as text; "vault_ids" every element as text.
    static RevocationEntry fromJson(const Json& json);
};

// Device and membership revocations the signed-in user's devices have to act on.
struct RevocationNotices {
    // The newest notice counter.
    std::int64_t counter = 0;
    std::vector<RevocationEntry> revoked{};
    // More notices follow.
    bool hasMore = false;

    static RevocationNotices fromJson(const Json& json);
};

// The notices that come with a vault sync.
struct SyncNotices {
    std::optional<RevocationNotices> revocations{};
    // Organization id to the summary of its open tasks.
    std::map<QString, MaintenanceSummary> maintenance{};
};

} // namespace zelvon
