/*
 * Checks the records for upkeep work in an organization: tasks, the summary that counts them and
 * the notices of revoked access. A task is read from JSON, ranked by its type and ordered by
 * runsBefore; MaintenanceSummary::of counts a list of tasks, while its fromJson reads counts that
 * are already made. Throughout, ids and counts are read leniently, but a text member such as
 * status or scope throws when it holds a number.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/records/json_read.h"
#include "core/records/maintenance_records.h"
#include "core/records/time_format.h"

using namespace zelvon;

namespace {

TEST(MaintenanceTask, ReadsAFullTask) {
    // Ids come as numbers and as text in the same object and all end up as text. The member
    // "unknown" is there to show that extra keys are ignored.
    const auto task = MaintenanceTask::fromJson(Json::parse(R"({
        "id": 12, "organization_id": 3, "type": "rotate_item_key", "status": "claimed", "reason": "member_removed",
        "vault_id": 40, "group_id": "g1", "item_id": 77, "baseline": {"item_key_version": 2},
        "subject_user_id": 9, "attempts": 1, "claimed_by_user_id": "u1", "held": true, "has_checkpoint": true,
        "checkpoint_is_mine": 1, "checkpoint": "cp", "last_error": "boom", "created_at": "2024-01-02T03:04:05Z",
        "unknown": [1, 2]
    })"));
    EXPECT_EQ(task.id, QStringLiteral("12"));
    EXPECT_EQ(task.organizationId, QStringLiteral("3"));
    EXPECT_EQ(task.type, QStringLiteral("rotate_item_key"));
    EXPECT_EQ(task.status, QStringLiteral("claimed"));
    EXPECT_EQ(task.reason, QStringLiteral("member_removed"));
    EXPECT_EQ(task.vaultId, QStringLiteral("40"));
    EXPECT_EQ(task.groupId, QStringLiteral("g1"));
    EXPECT_EQ(task.itemId, QStringLiteral("77"));
    // The baseline is kept as the JSON object it was, without a look at what is in it.
    EXPECT_EQ(task.baseline, Json::parse(R"({"item_key_version": 2})"));
    EXPECT_EQ(task.subjectUserId, QStringLiteral("9"));
    EXPECT_EQ(task.attempts, 1);
    EXPECT_EQ(task.claimedByUserId, QStringLiteral("u1"));
    EXPECT_TRUE(task.held);
    EXPECT_TRUE(task.hasCheckpoint);
    EXPECT_FALSE(task.checkpointIsMine); // only the value true counts
    EXPECT_EQ(task.checkpoint, QStringLiteral("cp"));
    EXPECT_EQ(task.lastError, QStringLiteral("boom"));
    EXPECT_EQ(task.createdAt, parseIsoTime(std::string_view("2024-01-02T03:04:05Z")));
    EXPECT_TRUE(task.open());
}

TEST(MaintenanceTask, DefaultsAndLenientScalars) {
    // A task without a status is pending and therefore open. A baseline that isn't an object
    // becomes an empty one, so code that looks up its members needn't check the type first.
    const auto bare = MaintenanceTask::fromJson(Json::parse(R"({"id":"t1","baseline":[1],"created_at":5})"));
    EXPECT_EQ(bare.status, QStringLiteral("pending"));
    EXPECT_TRUE(bare.open());
    EXPECT_TRUE(bare.type.isEmpty());
    EXPECT_EQ(bare.baseline, Json::object());
    EXPECT_EQ(bare.vaultId, std::nullopt);
    EXPECT_EQ(bare.attempts, 0);
    EXPECT_EQ(bare.createdAt, std::nullopt);

    // Attempts fall back to 0 when they can't be read, not to the 1 that readInt gives by default.
    const struct {
        Json attempts;
        std::int64_t expected;
    } attempts[] = {{"3", 3}, {"x", 0}, {2.9, 2}, {Json(), 0}, {true, 0}};
    for (const auto& c : attempts)
        EXPECT_EQ(MaintenanceTask::fromJson(Json{{"attempts", c.attempts}}).attempts, c.expected) << c.attempts.dump();

    // A failed task still counts as open. The match is exact, so "Pending" with a capital is
    // closed, as is any status not in this list.
    for (const char* status : {"pending", "claimed", "failed"})
        EXPECT_TRUE(MaintenanceTask::fromJson(Json{{"status", status}}).open()) << status;
    for (const char* status : {"done", "cancelled", "Pending"})
        EXPECT_FALSE(MaintenanceTask::fromJson(Json{{"status", status}}).open()) << status;

    // One member at a time is set to a number, so each is shown to throw by itself.
    for (const char* key : {"type", "status", "reason", "checkpoint", "last_error"})
        EXPECT_THROW(MaintenanceTask::fromJson(Json{{key, 1}}), RecordTypeError) << key;
}

TEST(MaintenanceTaskType, RanksAndLabels) {
    // A lower rank runs earlier. A type that isn't known gets 5, after the known ones, and its own
    // name as the label, so a new type from the server still sorts and shows.
    const struct {
        const char* type;
        int rank;
        const char* label;
    } cases[] = {
        {"rotate_identity_key", 0, "Replace the organization key"},
        {"publish_roster", 1, "Publish the member list"},
        {"resplit_recovery_key", 2, "Split the recovery key again"},
        {"rotate_group_key", 3, "Replace a group key"},
        {"rotate_item_key", 4, "Replace an item key"},
        {"rebuild_index", 5, "rebuild_index"},
        {"", 5, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MaintenanceTaskType::rank(QString::fromUtf8(c.type)), c.rank) << c.type;
        EXPECT_EQ(MaintenanceTaskType::label(QString::fromUtf8(c.type)), QString::fromUtf8(c.label));
    }
}

TEST(MaintenanceTask, RunOrderIsRankThenNumericId) {
    std::vector<MaintenanceTask> tasks;
    // The ids are picked so that text order and number order differ, and one isn't a number.
    for (const auto& [id, type] : std::vector<std::pair<const char*, const char*>>{{"10", "rotate_item_key"},
                                                                                   {"9", "rotate_item_key"},
                                                                                   {"x", "rotate_item_key"},
                                                                                   {"50", "publish_roster"},
                                                                                   {"1", "other"}}) {
        MaintenanceTask task;
        task.id = QString::fromUtf8(id);
        task.type = QString::fromUtf8(type);
        tasks.push_back(task);
    }
    // A stable sort keeps tasks that compare as equal in the order they came.
    std::stable_sort(tasks.begin(), tasks.end(), runsBefore);
    QStringList order;
    for (const auto& task : tasks)
        order << task.id;
    // Rank decides first: 50 is publish_roster with rank 1, and 1 has an unknown type with rank 5,
    // so it goes last despite its low id. Within rank 4, 9 comes before 10 by number, where text
    // order would turn them round, and "x" goes ahead of both.
    EXPECT_EQ(order, QStringList({QStringLiteral("50"), QStringLiteral("x"), QStringLiteral("9"), QStringLiteral("10"),
                                  QStringLiteral("1")}));
}

TEST(MaintenanceSummary, CountsOpenTasksOnly) {
    // The task is built through fromJson. Leaving out created gives a task without a date.
    const auto task = [](const char* status, const char* type, std::optional<const char*> created) {
        Json json{{"status", status}, {"type", type}};
        if (created)
            json["created_at"] = *created;
        return MaintenanceTask::fromJson(json);
    };
    // A finished task leaves no trace: it adds nothing to the counts, makes no entry in byType,
    // and its date isn't used.
    const auto finished = MaintenanceSummary::of({task("done", "publish_roster", "2024-01-01T00:00:00Z")});
    EXPECT_EQ(finished.open, 0);
    EXPECT_EQ(finished.pending + finished.claimed + finished.failed, 0);
    EXPECT_TRUE(finished.byType.empty());
    EXPECT_EQ(finished.oldestOpenAt, std::nullopt);

    const auto summary = MaintenanceSummary::of({
        task("pending", "rotate_item_key", "2024-03-01T00:00:00Z"),
        task("claimed", "rotate_item_key", std::nullopt),
        task("failed", "publish_roster", "2024-02-01T00:00:00Z"),
        task("done", "publish_roster", "2023-01-01T00:00:00Z"),
    });
    // The open count is the sum of the three states, 1 + 1 + 1; the fourth task is done.
    EXPECT_EQ(summary.open, 3);
    EXPECT_EQ(summary.pending, 1);
    EXPECT_EQ(summary.claimed, 1);
    EXPECT_EQ(summary.failed, 1);
    // publish_roster stands at 1 although two tasks have that type, because one of them is done.
    EXPECT_EQ(summary.byType, (std::map<QString, std::int64_t>{{QStringLiteral("rotate_item_key"), 2},
                                                               {QStringLiteral("publish_roster"), 1}}));
    // The 2023 date is older but belongs to the finished task, and the claimed task has no date,
    // so February wins over March.
    EXPECT_EQ(summary.oldestOpenAt, parseIsoTime(std::string_view("2024-02-01T00:00:00Z")));
}

TEST(MaintenanceSummary, ReadsASummaryObjectLeniently) {
    const auto summary = MaintenanceSummary::fromJson(Json::parse(
        R"({"open":"4","pending":2.5,"claimed":null,"failed":"x","by_type":{"rotate_group_key":"3","publish_roster":1.9,"z":[]},"oldest_open_at":"2024-01-01"})"));
    // The total is taken as sent and not added up again: it stays 4 although the three states give
    // 2 + 0 + 0.
    EXPECT_EQ(summary.open, 4);
    EXPECT_EQ(summary.pending, 2);
    EXPECT_EQ(summary.claimed, 0);
    EXPECT_EQ(summary.failed, 0);
    // A type whose count can't be read, like "z", keeps its entry with 0 and isn't dropped.
    EXPECT_EQ(summary.byType, (std::map<QString, std::int64_t>{{QStringLiteral("rotate_group_key"), 3},
                                                               {QStringLiteral("publish_roster"), 1},
                                                               {QStringLiteral("z"), 0}}));
    EXPECT_TRUE(summary.oldestOpenAt.has_value());
    // An array in place of the object gives no entries and doesn't throw.
    EXPECT_TRUE(MaintenanceSummary::fromJson(Json::parse(R"({"by_type":[1]})")).byType.empty());
}

TEST(RevocationNotices, ReadEntriesAndTheirCounters) {
    // The outer counter belongs to the whole answer, and the entries have their own.
    const auto notices = RevocationNotices::fromJson(Json::parse(R"({
        "counter": "12", "has_more": true,
        "revoked": [
            {"id": 7, "scope": "device", "device_id": 31, "vault_ids": [1, "v2"]},
            "skipped",
            {"counter": 9, "id": 8, "organization_id": "o1"}
        ]
    })"));
    EXPECT_EQ(notices.counter, 12);
    EXPECT_TRUE(notices.hasMore);
    ASSERT_EQ(notices.revoked.size(), 2u);
    // The first entry has no counter, so its id 7 is used.
    EXPECT_EQ(notices.revoked[0].counter, 7);
    EXPECT_EQ(notices.revoked[0].scope, QStringLiteral("device"));
    EXPECT_EQ(notices.revoked[0].deviceId, QStringLiteral("31"));
    EXPECT_EQ(notices.revoked[0].organizationId, std::nullopt);
    // The vault ids keep their order, and the number 1 becomes text.
    EXPECT_EQ(notices.revoked[0].vaultIds, (std::vector<QString>{QStringLiteral("1"), QStringLiteral("v2")}));
    // When both are there, the counter 9 wins over the id 8. This entry is third in the input but
    // second here, as the plain text before it is skipped.
    EXPECT_EQ(notices.revoked[1].counter, 9);
    EXPECT_TRUE(notices.revoked[1].scope.isEmpty());
    EXPECT_EQ(notices.revoked[1].organizationId, QStringLiteral("o1"));

    // An object where the list should be reads as no entries, a missing counter as 0, and "yes"
    // isn't true, so no further notices are announced.
    const auto empty = RevocationNotices::fromJson(Json::parse(R"({"revoked":{},"has_more":"yes"})"));
    EXPECT_EQ(empty.counter, 0);
    EXPECT_TRUE(empty.revoked.empty());
    EXPECT_FALSE(empty.hasMore);
    // The scope is one of the strict text members, so a number throws here instead of being turned
    // into text like an id.
    EXPECT_THROW(RevocationEntry::fromJson(Json::parse(R"({"scope":5})")), RecordTypeError);
}

} // namespace
