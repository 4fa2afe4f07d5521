/*
 * Checks how account data from the server is read and shown: two-factor status, the enrolment
 * secret, the email address and the time left in the trash. The readers differ in strictness,
 * since most odd values fall back to a default but an email of the wrong type throws.
 */
#include <gtest/gtest.h>

#include "core/records/account_records.h"
#include "core/records/json_read.h"
#include "core/records/time_format.h"

using namespace zelvon;
using namespace std::chrono_literals;

namespace {

TEST(TwoFactorStatus, ReadsFlagsTimesAndCountsLeniently) {
    const auto status = TwoFactorStatus::fromJson(Json::parse(
        R"({"enabled":true,"pending":false,"confirmed_at":"2024-05-06T07:08:09Z","recovery_codes_left":4.0})"));
    EXPECT_TRUE(status.enabled);
    EXPECT_FALSE(status.pending);
    EXPECT_EQ(status.confirmedAt, parseIsoTime(std::string_view("2024-05-06T07:08:09Z")));
    EXPECT_EQ(status.recoveryCodesLeft, 4);

    // Each value here is close to valid but has the wrong JSON type. Only true sets a flag, only
    // text gives a time, and the count "5" becomes 0 although the number 4.0 above reads as 4.
    const auto odd = TwoFactorStatus::fromJson(
        Json::parse(R"({"enabled":1,"pending":"true","confirmed_at":1714979289,"recovery_codes_left":"5"})"));
    EXPECT_FALSE(odd.enabled);
    EXPECT_FALSE(odd.pending);
    EXPECT_EQ(odd.confirmedAt, std::nullopt);
    EXPECT_EQ(odd.recoveryCodesLeft, 0);
    EXPECT_EQ(TwoFactorStatus::fromJson(Json::parse(R"({"confirmed_at":"not a date"})")).confirmedAt, std::nullopt);
}

TEST(TwoFactorEnrolment, GroupsTheSecretInFours) {
    // Spaces go between groups only: ten characters give 4, 4 and 2, and a length that divides by
    // four gets no trailing space.
    const struct {
        const char* secret;
        const char* grouped;
    } cases[] = {
        {"JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", "JBSW Y3DP EHPK 3PXP JBSW Y3DP EHPK 3PXP"},
        {"JBSWY3DPEH", "JBSW Y3DP EH"},
        {"ABCD", "ABCD"},
        {"", ""},
    };
    for (const auto& c : cases) {
        TwoFactorEnrolment enrolment;
        enrolment.secret = SecretText(c.secret);
        EXPECT_EQ(enrolment.groupedSecret(), QString::fromUtf8(c.grouped)) << c.secret;
    }
}

TEST(AccountEmail, KeepsOnlyANonEmptyPendingAddress) {
    const auto pending = AccountEmail::fromJson(
        Json::parse(R"({"email":"a@example.test","email_verified":true,"pending_email":"b@example.test"})"));
    EXPECT_EQ(pending.email, QStringLiteral("a@example.test"));
    EXPECT_TRUE(pending.verified);
    EXPECT_EQ(pending.pendingEmail, QStringLiteral("b@example.test"));

    const auto none = AccountEmail::fromJson(Json::parse(R"({"email_verified":"yes","pending_email":""})"));
    EXPECT_TRUE(none.email.isEmpty());
    EXPECT_FALSE(none.verified);
    EXPECT_EQ(none.pendingEmail, std::nullopt);
    // A wrong type counts as no pending address, while the main address on the next line is read
    // strictly.
    EXPECT_EQ(AccountEmail::fromJson(Json::parse(R"({"pending_email":7})")).pendingEmail, std::nullopt);
    EXPECT_THROW(AccountEmail::fromJson(Json::parse(R"({"email":7})")), RecordTypeError);
}

TEST(TrashEntry, DaysLeftUntilPurge) {
    const TimePoint now = TimePoint(1'800'000'000s);
    // Whole days are counted, with the rest dropped: 36 hours give 1, and 48 hours less a
    // microsecond still give 1. A purge time one minute ago gives 0 rather than -1, and no purge
    // time gives no count.
    const struct {
        std::optional<TimePoint> purgeAt;
        std::optional<std::int64_t> days;
    } cases[] = {
        {now + 36h, 1},       {now + 20h, 0},       {now - 1min, 0}, {std::nullopt, std::nullopt},
        {now + 30 * 24h, 30}, {now + 48h - 1us, 1}, {now, 0},
    };
    for (const auto& c : cases) {
        TrashEntry entry;
        entry.purgeAt = c.purgeAt;
        EXPECT_EQ(entry.daysLeft(now), c.days);
    }
}

} // namespace
