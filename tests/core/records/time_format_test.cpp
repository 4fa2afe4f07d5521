#include <gtest/gtest.h>

#include <QDateTime>

#include "core/records/time_format.h"

using namespace zelvon;

namespace {

TimePoint micros(std::int64_t count) {
    return TimePoint(Microseconds(count));
}

// Expected instants computed independently (Python datetime).
TEST(ParseIsoTime, ReadsTheFormsItIsGivenLeniently) {
    const struct {
        const char* text;
        std::int64_t micros;
    } cases[] = {
        {"2024-03-05T07:08:09.123456Z", 1709622489123456},
        {"2024-03-05 07:08:09.123456Z", 1709622489123456},
        {"2024-03-05T07:08:09,123456z", 1709622489123456},
        {"2024-03-05T07:08:09.123456789Z", 1709622489123456}, // digits past the sixth are dropped
        {"2024-03-05T07:08:09.1234564Z", 1709622489123456},
        {"20240305T070809.123456Z", 1709622489123456},
        {"2024-03-05T07:08:09+02:00", 1709615289000000},
        {"2024-03-05T07:08:09+0200", 1709615289000000},
        {"2024-03-05T07:08:09+02", 1709615289000000},
        {"2024-03-05T07:08:09 +02:00", 1709615289000000},
        {"2024-03-05T07:08:09-05:30", 1709642289000000},
        {"2024-03-05T07Z", 1709622000000000},
        {"2024-03-05T07:08Z", 1709622480000000},
        {"2024-02-29T23:59:59.999999Z", 1709251199999999},
        {"1969-12-31T23:59:59.5Z", -500000},
        {"0001-01-01T00:00:00Z", -62135596800000000},
        {"9999-12-31T23:59:59.999999Z", 253402300799999999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto time = parseIsoTime(std::string_view(c.text));
        ASSERT_TRUE(time.has_value());
        EXPECT_EQ(*time, micros(c.micros));
    }
}

TEST(ParseIsoTime, RefusesWhatIsNotADateOrTime) {
    const char* cases[] = {
        "",
        "yesterday",
        "2024-03-05T",
        "2024-03-05 ",
        "2024-03-05T07:Z", // a separator without digits after it
        "2024-03-05T07:08:Z",
        "2024-03-05T07:08:09.Z", // a fraction point without digits
        "2024-03-05T07:08:09+2",
        "2024-03-05T07:08:09+02:",
        "2024-03-05T07:08:09+24:00",
        "2024-03-05T07:08:09Zjunk",
        "2024-03-05T07:08:09Z\n",
        "2024-13-01",
        "2023-02-29",
        "2024-04-31",
        "2024-03-05T24:00:00Z",
        "2024-03-05T07:60:00Z",
        "2024-03-05T07:08:60Z",
        "024-03-05",
        "99999-01-01T00:00:00Z", // beyond the calendar's years
        "+032767-12-31T23:00:00-05:00",
        "1709622489",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseIsoTime(std::string_view(text)).has_value());
    }
}

TEST(ParseIsoTime, ATextWithoutZoneIsLocalTime) {
    const auto expected = QDateTime(QDate(2024, 7, 1), QTime(12, 30, 15), Qt::LocalTime).toSecsSinceEpoch();
    EXPECT_EQ(parseIsoTime(QStringLiteral("2024-07-01 12:30:15.25")), micros(expected * 1'000'000 + 250'000));
    const auto midnight = QDateTime(QDate(2024, 7, 1), QTime(0, 0), Qt::LocalTime).toSecsSinceEpoch();
    EXPECT_EQ(parseIsoTime(QStringLiteral("2024-07-01")), micros(midnight * 1'000'000));
}

TEST(FormatIsoUtc, WritesMillisecondsAndMicrosecondsOnlyWhenNeeded) {
    const struct {
        std::int64_t micros;
        const char* text;
    } cases[] = {
        {1709622489123456, "2024-03-05T07:08:09.123456Z"},
        {1709622489123000, "2024-03-05T07:08:09.123Z"},
        {1709622489000000, "2024-03-05T07:08:09.000Z"},
        {1709622489000001, "2024-03-05T07:08:09.000001Z"},
        {-500000, "1969-12-31T23:59:59.500Z"},
        {-62135596800000000, "0001-01-01T00:00:00.000Z"},
        {-62167219200000000, "0000-01-01T00:00:00.000Z"},
        {-62198755200000000, "-0001-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatIsoUtc(micros(c.micros)), c.text);
        EXPECT_EQ(parseIsoTime(std::string_view(c.text)), micros(c.micros));
    }
    EXPECT_EQ(formatIsoUtcText(micros(0)), QStringLiteral("1970-01-01T00:00:00.000Z"));
}

TEST(FormatIsoUtc, WritesFarYearsWithSignAndSixDigitsAndClampsBeyondTheCalendar) {
    const auto far = parseIsoTime(std::string_view("+012345-06-07T08:09:10Z"));
    ASSERT_TRUE(far.has_value());
    EXPECT_EQ(formatIsoUtc(*far), "+012345-06-07T08:09:10.000Z");
    EXPECT_EQ(formatIsoUtc(TimePoint::max()), "+032767-12-31T23:59:59.999999Z");
    EXPECT_EQ(formatIsoUtc(TimePoint::min()), "-032767-01-01T00:00:00.000Z");
}

} // namespace
