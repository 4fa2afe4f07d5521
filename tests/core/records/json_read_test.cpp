/*
 * Sets out the two ways JSON values are read. The read functions are lenient: they turn a scalar
 * into an id, text, flag, number or time, and give a fallback or nothing when they can't. The
 * strict functions look up a member by key, accept absent or null, and throw RecordTypeError for
 * another type. The record readers' tolerance of odd server data depends on which of the two they
 * use.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/records/json_read.h"

using namespace zelvon;

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();

TEST(ReadInt, TakesNumbersAndDecimalTextElseTheFallback) {
    // Numbers and text differ at the limits. A number too large is clamped, but text one past the
    // limit gives the fallback. Text may have spaces around it and a sign, but no fraction or hex
    // prefix. Fractions of numbers are cut towards zero, so -2.9 gives -2, and true isn't taken as
    // 1.
    const struct {
        Json value;
        std::int64_t expected;
    } cases[] = {
        {3, 3},
        {"3", 3},
        {" 3 ", 3},
        {"+3", 3},
        {"-12", -12},
        {"x", 0},
        {"3.5", 0},
        {"0x10", 0},
        {"", 0},
        {2.9, 2},
        {-2.9, -2},
        {1e300, int64Max},
        {-1e300, int64Min},
        {std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<std::uint64_t>::max(), int64Max},
        {"9223372036854775807", int64Max},
        {"-9223372036854775808", int64Min},
        {"9223372036854775808", 0},
        {"99999999999999999999", 0},
        {true, 0},
        {nullptr, 0},
        {Json::array({1}), 0},
        {Json::object(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(readInt(c.value, 0), c.expected);
    }
    EXPECT_EQ(readInt(Json()), 1); // the fallback is 1 unless given
}

TEST(ReadInt, ClampsHugeNumbersAndRefusesNonFiniteOnes) {
    // The fallback is 5 here, so a clamped result, a real 0 and a refusal can't be mistaken for
    // one another.
    EXPECT_EQ(readInt(Json::parse("1e308"), 5), int64Max);
    EXPECT_EQ(readInt(Json::parse("-1.5e19"), 5), int64Min);
    EXPECT_EQ(readInt(Json::parse("18446744073709551616"), 5), int64Max); // read as a double
    EXPECT_EQ(readInt(Json(-std::numeric_limits<double>::infinity()), 5), 5);
    EXPECT_EQ(numberAsInt(Json(std::numeric_limits<double>::quiet_NaN())), std::nullopt);
    EXPECT_EQ(truncateToInt64(9223372036854775807.0), int64Max); // 2^63 after rounding to a double
    EXPECT_EQ(truncateToInt64(-9223372036854775808.0), int64Min);
    EXPECT_EQ(truncateToInt64(-0.5), 0);
}

TEST(ReadScalars, IdsAndTextsTakeTheTextFormFlagsOnlyTrue) {
    EXPECT_EQ(readId(Json(42)), QStringLiteral("42"));
    EXPECT_EQ(readId(Json("u7")), QStringLiteral("u7"));
    EXPECT_EQ(readId(Json(2.5)), QStringLiteral("2.5"));
    EXPECT_EQ(readId(Json(true)), QStringLiteral("true"));
    // Null gives an empty id, no optional text, but the word "null" from jsonTextForm, so the
    // choice of function matters for missing values.
    EXPECT_EQ(readId(Json()), QString());
    EXPECT_EQ(readOptionalText(Json()), std::nullopt);
    EXPECT_EQ(readOptionalText(Json(7)), QStringLiteral("7"));
    EXPECT_EQ(jsonTextForm(Json()), QStringLiteral("null"));
    EXPECT_EQ(jsonTextForm(Json::parse(R"({"a":[1,"b"]})")), QStringLiteral(R"({"a":[1,"b"]})"));

    EXPECT_TRUE(readFlag(Json(true)));
    for (const Json& notTrue : {Json(1), Json("true"), Json(false), Json()})
        EXPECT_FALSE(readFlag(notTrue)) << notTrue.dump();
}

TEST(ReadScalars, TimesAndUnixSeconds) {
    EXPECT_EQ(readTime(Json("1970-01-01T00:00:10Z")), TimePoint(std::chrono::seconds(10)));
    // A bare number isn't taken as a time here, unlike in readUnixSeconds below.
    EXPECT_EQ(readTime(Json(10)), std::nullopt);
    EXPECT_EQ(readTime(Json("soon")), std::nullopt);

    EXPECT_EQ(readUnixSeconds(Json(30)), 30);
    EXPECT_EQ(readUnixSeconds(Json(30.9)), 30);
    EXPECT_EQ(readUnixSeconds(Json("30")), 30);
    // Text that isn't a number is tried as a date, and its fraction of a second is dropped.
    EXPECT_EQ(readUnixSeconds(Json("2024-03-05T07:08:09.9Z")), 1709622489);
    EXPECT_EQ(readUnixSeconds(Json("later")), std::nullopt);
    EXPECT_EQ(readUnixSeconds(Json()), std::nullopt);
}

TEST(ReadScalars, MapsOfAListAndIdsForRequestBodies) {
    const Json list = Json::parse(R"([{"a":1}, 2, "x", {"b":2}, null])");
    // Entries that aren't objects are left out, so positions shift: {"b":2} is fourth in the list
    // but has index 1 in the result.
    const auto maps = readMaps(list);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[1].get(), Json::parse(R"({"b":2})"));
    EXPECT_TRUE(readMaps(Json::object()).empty());

    // Plain digits become a JSON number. A leading zero, a sign, a space or a value too large for
    // the integer keeps the id as text, so "007" doesn't turn into 7.
    EXPECT_EQ(idValue(QStringLiteral("123")), Json(123));
    EXPECT_EQ(idValue(QStringLiteral("0")), Json(0));
    for (const char* text : {"007", "-5", "+5", "12a", "", " 1", "99999999999999999999"})
        EXPECT_EQ(idValue(QString::fromUtf8(text)), Json(text)) << text;
}

TEST(StrictMembers, AbsentAndNullTakeDefaultsOtherTypesFail) {
    const Json object = Json::parse(R"({"name":"n","count":2.7,"list":[1],"nothing":null,"number":5})");
    EXPECT_EQ(strictText(object, "name"), QStringLiteral("n"));
    EXPECT_EQ(strictText(object, "nothing", QStringLiteral("d")), QStringLiteral("d"));
    EXPECT_EQ(strictText(object, "absent"), QString());
    EXPECT_EQ(strictOptionalText(object, "absent"), std::nullopt);
    // Strict covers the type and not the fraction: 2.7 is a number and is cut to 2.
    EXPECT_EQ(strictOptionalInt(object, "count"), 2);
    EXPECT_EQ(strictOptionalInt(object, "nothing"), std::nullopt);
    EXPECT_NE(strictList(object, "list"), nullptr);
    // An absent list gives a null pointer, which callers must check before use.
    EXPECT_EQ(strictList(object, "absent"), nullptr);

    // The exception is caught by hand because EXPECT_THROW checks only its type, and here the key,
    // code and message matter.
    try {
        strictText(object, "number");
        FAIL() << "a number was read as text";
    } catch (const RecordTypeError& e) {
        EXPECT_EQ(e.key(), "number");
        EXPECT_STREQ(e.code(), "wrong_type");
        EXPECT_EQ(e.message(),
                  QStringLiteral("The record could not be read: \"number\" holds a number where text is expected."));
    }
    EXPECT_THROW(strictOptionalInt(object, "name"), RecordTypeError);
    // A NaN is a number by type but has no integer value, so it throws as well.
    EXPECT_THROW(strictOptionalInt(Json::object({{"n", std::nan("")}}), "n"), RecordTypeError);
    EXPECT_THROW(strictList(object, "name"), RecordTypeError);
    EXPECT_THROW(strictOptionalText(object, "list"), RecordTypeError);
}

} // namespace
