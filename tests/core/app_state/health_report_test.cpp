// The health report: its stored JSON form, the lists the screen derives from it, the age rule, the view that
// leaves out items changed since the scan, and which items a scan may open.
#include <gtest/gtest.h>

#include "core/app_state/health_report.h"

namespace zelvon::test {
namespace {

// Checks the health report as plain data, without a server or an event loop: its JSON in both
// directions, the lists worked out from its entries, and the rule that decides which items a scan
// leaves closed. The tests build entries with healthEntry and change only the fields they are
// about. Times are offsets from this fixed moment, a whole number of seconds, so a lost fraction
// of a millisecond is easy to see.
const TimePoint kHealthNow = TimePoint(std::chrono::seconds(1'800'000'000));

// The defaults describe an entry with no reuse group, not found in a breach and updated just now.
// Passing no time gives an entry whose age is unknown.
ItemHealth healthEntry(const QString& id, std::optional<int> group = std::nullopt,
                       BreachStatus breach = BreachStatus::notFound, std::optional<TimePoint> updatedAt = kHealthNow) {
    ItemHealth entry;
    entry.itemId = id;
    entry.vaultId = QStringLiteral("v-personal");
    entry.strength = 2;
    entry.reuseGroup = group;
    entry.breach = breach;
    // The count follows the status, so an entry that is not found, off or unavailable never
    // carries a number of breaches.
    entry.breachCount = breach == BreachStatus::found ? 7 : 0;
    entry.updatedAt = updatedAt;
    return entry;
}

TEST(HealthReportTest, StoredFormReadsBackAndKeepsItsKeyOrder) {
    HealthReport report;
    // 1,234,567 microseconds are 1,234 whole milliseconds, so "at" is stored as 1800000001234 and
    // the last 567 microseconds are lost.
    report.at = kHealthNow + std::chrono::microseconds(1'234'567);
    report.teams = true;
    report.breach = true;
    report.simulated = true;
    // 999 microseconds before a whole second falls within the millisecond 1799999999999, which is
    // the stored "t".
    ItemHealth first =
        healthEntry(QStringLiteral("i1"), 1, BreachStatus::found, kHealthNow - std::chrono::microseconds(999));
    first.weak = true;
    // The second entry has neither a group nor a time, and its JSON leaves out "r" and "t" instead
    // of writing null.
    report.entries = {first, healthEntry(QStringLiteral("i2"), std::nullopt, BreachStatus::unavailable, std::nullopt)};
    // The repeated reason adds to its first entry, giving noPassword 2 and notAPassword 1 in the
    // order in which the reasons were first met.
    report.countSkipped(HealthSkip::noPassword);
    report.countSkipped(HealthSkip::notAPassword);
    report.countSkipped(HealthSkip::noPassword);

    const Json json = report.toJson();
    // Compared as text, because comparing parsed JSON could miss a change in the order of the
    // keys.
    EXPECT_EQ(json.dump(), R"({"version":1,"at":1800000001234,"teams":true,"breach":true,"simulated":true,"entries":[)"
                           R"({"i":"i1","v":"v-personal","s":2,"w":true,"r":1,"b":"found","c":7,"t":1799999999999},)"
                           R"({"i":"i2","v":"v-personal","s":2,"w":false,"b":"unavailable","c":0}],)"
                           R"("skipped":{"noPassword":2,"notAPassword":1}})");

    // Read back, the times lose only their sub-millisecond part.
    HealthReport expected = report;
    expected.at = kHealthNow + std::chrono::milliseconds(1234);
    expected.entries[0].updatedAt = kHealthNow - std::chrono::milliseconds(1);
    EXPECT_EQ(HealthReport::fromJson(json), expected);
}

TEST(HealthReportTest, StoredFormsThatDoNotLoad) {
    // The smallest report that loads; the broken forms below are this one with a single change, so
    // each failure can be put down to that change.
    const Json good = Json::parse(R"({"version":1,"at":5,"teams":false,"breach":false,"entries":[)"
                                  R"({"i":"a","v":"b","s":1,"w":false,"b":"off","c":0}],"skipped":{}})");
    // Without "simulated" the report loads with simulated false.
    EXPECT_FALSE(HealthReport::fromJson(good).simulated);

    EXPECT_THROW(
        {
            try {
                Json other = good;
                other["version"] = 2;
                HealthReport::fromJson(other);
            } catch (const HealthReportFormatError& failure) {
                // The text is checked here and the exception thrown on, so that EXPECT_THROW
                // outside still sees its type.
                EXPECT_STREQ(failure.what(), "Unknown report");
                throw;
            }
        },
        HealthReportFormatError);

    // Each value is a merge patch: the keys it names are replaced and the rest stay. An array is
    // replaced whole, which is why the patches for entries spell out a complete entry.
    const std::vector<std::pair<const char*, Json>> broken = {
        {"at as text", Json::parse(R"({"at":"5"})")},
        {"teams as number", Json::parse(R"({"teams":1})")},
        {"simulated as null", Json::parse(R"({"simulated":null})")},
        {"entries as object", Json::parse(R"({"entries":{}})")},
        {"unknown reason", Json::parse(R"({"skipped":{"tooLong":1}})")},
        {"count as text", Json::parse(R"({"skipped":{"noPassword":"1"}})")},
        {"unknown breach status", Json::parse(R"({"entries":[{"i":"a","v":"b","s":1,"w":false,"b":"x","c":0}]})")},
        {"entry without strength", Json::parse(R"({"entries":[{"i":"a","v":"b","w":false,"b":"off","c":0}]})")},
        {"group as text", Json::parse(R"({"entries":[{"i":"a","v":"b","s":1,"w":false,"r":"1","b":"off","c":0}]})")},
    };
    for (const auto& [name, change] : broken) {
        SCOPED_TRACE(name);
        Json stored = good;
        stored.merge_patch(change);
        // A missing "simulated" is allowed and a null one is not, so the null has to be put in by
        // hand after the merge for this case to test anything.
        if (change.contains("simulated"))
            stored["simulated"] = nullptr; // merge_patch removes keys set to null
        EXPECT_THROW(HealthReport::fromJson(stored), HealthReportFormatError);
    }
}

TEST(HealthReportTest, AnEntryIsOldOnlyMoreThanAYearAfterItsUpdate) {
    // A year is 365 days of 24 hours. Exactly that age is not yet old, and one millisecond more
    // is.
    const TimePoint yearAgo = kHealthNow - std::chrono::hours(365 * 24);
    EXPECT_FALSE(healthEntry(QStringLiteral("a"), {}, BreachStatus::off, yearAgo).isOld(kHealthNow));
    EXPECT_TRUE(healthEntry(QStringLiteral("a"), {}, BreachStatus::off, yearAgo - std::chrono::milliseconds(1))
                    .isOld(kHealthNow));
    // Without an update time the age is unknown, and the entry is never listed as old.
    EXPECT_FALSE(healthEntry(QStringLiteral("a"), {}, BreachStatus::off, std::nullopt).isOld(kHealthNow));

    HealthReport report;
    report.entries = {healthEntry(QStringLiteral("new")),
                      healthEntry(QStringLiteral("old"), {}, BreachStatus::off, yearAgo - std::chrono::hours(1))};
    ASSERT_EQ(report.old(kHealthNow).size(), 1u);
    EXPECT_EQ(report.old(kHealthNow)[0].itemId, QStringLiteral("old"));
}

TEST(HealthReportTest, DerivedListsGroupReuseLargestFirstAndCountWhatWasNotChecked) {
    HealthReport report;
    // Group 1 has two members, group 2 has three and group 3 only one. They are mixed so that
    // neither the order of the groups nor that of their members can come out right by chance.
    report.entries = {
        healthEntry(QStringLiteral("a1"), 1),
        healthEntry(QStringLiteral("b1"), 2, BreachStatus::found),
        healthEntry(QStringLiteral("b2"), 2, BreachStatus::found),
        healthEntry(QStringLiteral("solo"), 3, BreachStatus::unavailable),
        healthEntry(QStringLiteral("a2"), 1),
        healthEntry(QStringLiteral("b3"), 2, BreachStatus::found),
        healthEntry(QStringLiteral("none")),
    };
    report.entries[6].weak = true;
    report.countSkipped(HealthSkip::approvalGated);
    report.countSkipped(HealthSkip::couldNotOpen);
    report.countSkipped(HealthSkip::couldNotOpen);

    const auto groups = report.reused();
    // Group 3 is dropped, as a password used once is not reused. Group 2 comes first because it is
    // larger, although group 1 appears earlier in the entries.
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups[0].size(), 3u);
    // Within a group the members keep the order of the entries: b1, b2, b3.
    EXPECT_EQ(groups[0][0].itemId, QStringLiteral("b1"));
    EXPECT_EQ(groups[0][2].itemId, QStringLiteral("b3"));
    ASSERT_EQ(groups[1].size(), 2u);
    EXPECT_EQ(groups[1][1].itemId, QStringLiteral("a2"));
    // 3 + 2 = 5, counting items and not groups; the single member of group 3 is left out here too.
    EXPECT_EQ(report.reusedItems(), 5);
    EXPECT_EQ(report.breached().size(), 3u);
    ASSERT_EQ(report.breachUnavailable().size(), 1u);
    EXPECT_EQ(report.breachUnavailable()[0].itemId, QStringLiteral("solo"));
    ASSERT_EQ(report.weak().size(), 1u);
    EXPECT_EQ(report.weak()[0].itemId, QStringLiteral("none"));
    // One item behind approval and two that could not be opened. An entry whose breach look-up
    // failed was still checked, so it is not part of this number.
    EXPECT_EQ(report.notCheckedTotal(), 3);
    EXPECT_EQ(report.skippedCount(HealthSkip::couldNotOpen), 2);
    EXPECT_EQ(report.skipped.front().first, HealthSkip::approvalGated);
}

TEST(HealthReportTest, CurrentLeavesOutItemsChangedOrDeletedSinceTheScan) {
    HealthReport report;
    report.at = kHealthNow;
    report.breach = true;
    report.entries = {healthEntry(QStringLiteral("same"), {}, BreachStatus::off, kHealthNow - std::chrono::hours(2)),
                      healthEntry(QStringLiteral("edited")), healthEntry(QStringLiteral("deleted")),
                      healthEntry(QStringLiteral("no time"), {}, BreachStatus::off, std::nullopt)};
    report.countSkipped(HealthSkip::notAPassword);

    // The argument gives the update times as they stand now. An entry stays only if its item is in
    // the list with the same time: "edited" has a later one, and "deleted" is not listed.
    const HealthReport current = report.current({
        // Equal in whole milliseconds.
        {QStringLiteral("same"), kHealthNow - std::chrono::hours(2) + std::chrono::microseconds(300)},
        {QStringLiteral("edited"), kHealthNow + std::chrono::minutes(1)},
        {QStringLiteral("no time"), std::nullopt},
    });
    ASSERT_EQ(current.entries.size(), 2u);
    EXPECT_EQ(current.entries[0].itemId, QStringLiteral("same"));
    // No time in the report and none now count as unchanged.
    EXPECT_EQ(current.entries[1].itemId, QStringLiteral("no time"));
    // Only the entries are filtered; the skipped counts, the time and the flags come over as they
    // were.
    EXPECT_EQ(current.skipped, report.skipped);
    EXPECT_EQ(current.at, report.at);
    EXPECT_TRUE(current.breach);
}

TEST(HealthReportTest, WhichItemsAScanMayOpen) {
    struct Case {
        const char* name;
        VaultItemType type;
        bool onRequest;
        bool byRule;
        bool canView;
        std::optional<HealthSkip> expected;
    };
    // The cases fix which reason wins when several apply. The type comes first, so a passkey on
    // request is not a password; approval comes next, so a login on request that cannot be viewed
    // is gated; a rule gates even a login that can be viewed.
    const Case cases[] = {
        {"plain login", VaultItemType::login, false, false, true, std::nullopt},
        {"note", VaultItemType::note, false, false, true, HealthSkip::notAPassword},
        {"passkey", VaultItemType::passkey, true, false, false, HealthSkip::notAPassword},
        {"on request", VaultItemType::login, true, false, false, HealthSkip::approvalGated},
        {"gated by a rule", VaultItemType::login, false, true, true, HealthSkip::approvalGated},
        {"fill-only", VaultItemType::login, false, false, false, HealthSkip::cannotView},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new item for each case, so nothing set by the one before carries over.
        VaultItem item;
        item.type = c.type;
        item.onRequest = c.onRequest;
        item.approvalByRule = c.byRule;
        item.canView = c.canView;
        EXPECT_EQ(healthSkipFor(item), c.expected);
    }
}

} // namespace
} // namespace zelvon::test
