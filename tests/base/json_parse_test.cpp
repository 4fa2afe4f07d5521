#include <gtest/gtest.h>

#include "base/json_parse.h"

namespace zelvon {
namespace {

// `depth` copies of `open`, then `inner`, then as many of `close`.
std::string nestedJson(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + inner.size());
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

TEST(ParseJson, ReadsWhatTheLibraryReadsKeepingKeyOrder) {
    const char* const texts[] = {
        R"({"b":1,"a":[true,null,-2,3.5,"x\u00e9"],"c":{"z":{},"y":[]}})",
        "[]",
        "\"text\"",
        "18446744073709551615",
        " 7 ",
        R"({"k":1,"j":2,"k":3})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const Json value = parseJson(std::string_view(text));
        ASSERT_FALSE(value.is_discarded());
        EXPECT_EQ(value.dump(), Json::parse(text).dump());
        EXPECT_EQ(parseSortedJson(text).dump(), nlohmann::json::parse(text).dump());
    }
}

TEST(ParseJson, ARepeatedKeyKeepsItsFirstPlaceAndTakesTheLastValueInLargeObjectsToo) {
    std::string text = "{";
    for (int i = 0; i < 40; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k3":"again","k39":"last"})";
    const Json value = parseJson(text);
    ASSERT_EQ(value.size(), 40u);
    EXPECT_EQ(value.begin().key(), "k0");
    EXPECT_EQ(value.at("k3"), "again");
    EXPECT_EQ(std::next(value.begin(), 3).key(), "k3");
    EXPECT_EQ(value.at("k39"), "last");
    EXPECT_EQ(value.dump(), Json::parse(text).dump());
}

TEST(ParseJson, RefusesTextThatIsNotOneStrictValue) {
    const char* const texts[] = {"", "{", "[1,]", "{\"a\" 1}", "1 2", "/* c */ 1", "\"\xff\"", "{\"a\":1}}", "nul"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(parseJson(std::string_view(text)).is_discarded());
        EXPECT_TRUE(parseSortedJson(text).is_discarded());
    }
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimitBeforeBuildingIt) {
    struct Case {
        const char* name;
        std::size_t depth;
        const char* open;
        const char* close;
        bool accepted;
    };
    const Case cases[] = {
        {"arrays at the limit", kJsonMaxDepth, "[", "]", true},
        {"objects at the limit", kJsonMaxDepth, "{\"a\":", "}", true},
        {"arrays one past the limit", kJsonMaxDepth + 1, "[", "]", false},
        {"objects one past the limit", kJsonMaxDepth + 1, "{\"a\":", "}", false},
        {"arrays 100,000 deep", 100'000, "[", "]", false},
        {"objects 100,000 deep", 100'000, "{\"a\":", "}", false},
        {"mixed 100,000 deep", 50'000, "{\"a\":[", "]}", false},
        {"unclosed 1,000,000 deep", 1'000'000, "[", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = nestedJson(c.depth, c.open, "1", c.close);
        const Json value = parseJson(text);
        EXPECT_EQ(!value.is_discarded(), c.accepted);
        EXPECT_EQ(!parseSortedJson(text).is_discarded(), c.accepted);
        if (c.accepted) {
            // Printing and copying what was accepted stays within the stack.
            EXPECT_EQ(value.dump(), text);
            const Json copy = value;
            EXPECT_EQ(copy, value);
        }
    }
}

TEST(ParseJson, DepthCountsOnlyBracketsOutsideStrings) {
    const std::string text = "[\"" + std::string(10'000, '[') + "\"]";
    const Json value = parseJson(text);
    ASSERT_TRUE(value.is_array());
    EXPECT_EQ(value.at(0).get_ref<const std::string&>().size(), 10'000u);
}

TEST(ParseJson, ReadsBytes) {
    const std::string text = R"({"a":[1]})";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(parseJson(std::span<const std::uint8_t>(bytes)), Json::parse(text));
}

} // namespace
} // namespace zelvon
