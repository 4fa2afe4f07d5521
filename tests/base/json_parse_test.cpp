/*
 * Compares the project's JSON readers with the JSON library and with each other. parseJson and
 * parseSortedJson are checked against the library's own parse for accepted texts, and must both
 * return a discarded value for malformed or too deeply nested ones. readJsonEvents, which feeds a
 * BoundedJsonBuilder, is then held to parseJson: it must accept the same texts and build the same
 * values, down to the kind of every number.
 */
#include <gtest/gtest.h>

#include "base/json_builder.h"
#include "base/json_events.h"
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

// The texts are compared as dumps because a dump shows the order of keys. parseJson is measured
// against Json, which keeps the order of the text, and parseSortedJson against nlohmann::json,
// which sorts its keys.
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

// Forty keys are written and two of them repeated at the end, so 42 members must come out as 40. A
// repeat overwrites the value where the key first stood: k3 stays the fourth key although its last
// value is read after k39.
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

// The texts include a second value after the first, a comment, a trailing comma, a surplus closing
// brace, a cut-off literal and a byte that is not valid UTF-8. Both readers report refusal through
// a discarded value, not an exception.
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
    // Arrays and objects count alike towards the depth, so 50,000 repeats of the mixed opening
    // make 100,000 levels. The unclosed case has no closing brackets at all, so a reader that
    // recursed once per opening bracket would go a million calls deep before it found the text
    // incomplete.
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
        // For accepted cases the text has no white space, so the dump further down can be compared
        // with the input itself.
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

// The 10,000 brackets are characters of one string inside a single array, so the real depth is 1.
// A scan that counted brackets without following the quotes would refuse this text.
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

// A value's text with the kind of every number marked, so that 1, 1u and 1.0 tell apart.
std::string typedDump(const Json& value) {
    // A plain dump writes a signed and an unsigned 1 alike, so numbers get a letter in front. The
    // parsed text [1,-2,1.0] becomes "[u1,i-2,f1.0,]". The trailing commas do no harm, because the
    // result is only compared with another typedDump.
    switch (value.type()) {
    case Json::value_t::array: {
        std::string out = "[";
        for (const Json& item : value)
            out += typedDump(item) + ",";
        return out + "]";
    }
    case Json::value_t::object: {
        std::string out = "{";
        // The name goes through a Json string so that it is quoted and escaped; a name holding a
        // quote or a colon cannot then be mistaken for structure.
        for (const auto& [name, member] : value.items())
            out += Json(name).dump() + ":" + typedDump(member) + ",";
        return out + "}";
    }
    case Json::value_t::number_integer:
        return "i" + value.dump();
    case Json::value_t::number_unsigned:
        return "u" + value.dump();
    case Json::value_t::number_float:
        return "f" + value.dump();
    default:
        return value.dump();
    }
}

TEST(ReadJsonEvents, BuildsWhatParseJsonBuildsAndRefusesWhatItRefuses) {
    // The empty object is a level too: 127 arrays around it make 128 levels, and 128 arrays make
    // 129.
    const std::string deep = std::string(127, '[') + "{}" + std::string(127, ']');
    const std::string tooDeep = std::string(128, '[') + "{}" + std::string(128, ']');
    // These are std::string and not char pointers because some texts contain NUL bytes and need an
    // explicit length. No text states whether it should be accepted: parseJson decides that in the
    // loop.
    const std::string texts[] = {
        // Values of every kind, white space of every kind, repeated keys.
        R"({"b":1,"a":[true,false,null,-2,3.5,"x"],"c":{"z":{},"y":[]},"b":[{}]})",
        " \t\r\n[ 1 , { \"a\" : [ ] } ]\n ",
        "\xEF\xBB\xBF{\"marked\":1}",
        "\xEF\xBB\xBF\xEF\xBB\xBF{}",
        R"("plain")",
        // Escapes, pairs of surrogates, and text that is not ASCII.
        R"("\" \\ \/ \b \f \n \r \t \u0000 \u00e9 \u00E9 \u20ac \ud83d\udd11 \uDBFF\uDFFF Zoë 漢字")",
        R"("\ud800")",
        R"("\udc00")",
        R"("\ud800\u0041")",
        R"("\ud800x")",
        R"("\u12")",
        R"("\u12g4")",
        R"("\x")",
        R"("\)",
        "\"tab\there\"",
        "\"line\nbreak\"",
        "\"\x1F\"",
        "\"\x7F\"",
        "\"open",
        // Strings longer than a vector of bytes, with stops at every place of one.
        "\"" + std::string(40, 'a') + "\\n" + std::string(15, 'b') + "\\\"" + std::string(17, 'c') + "\"",
        "\"" + std::string(33, 'a') + "\x01\"",
        // Numbers.
        "[0,-0,1,-1,10,0.5,-0.5,1e2,1E+2,1e-2,2.5e3,1.0,-0.0,123456789012345678]",
        "[9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809]",
        "[18446744073709551615,18446744073709551616,1e308,1e-400,0.1,3.141592653589793]",
        "1e309",
        "-1e400",
        "01",
        "-",
        "-a",
        "1.",
        ".5",
        "1e",
        "1e+",
        "+1",
        "0x10",
        "1.5.2",
        "NaN",
        "Infinity",
        // Literals and structure.
        "true",
        "tru",
        "trueX",
        "nul",
        "null null",
        "",
        " ",
        "{",
        "}",
        "[1,]",
        "[,1]",
        "{\"a\":1,}",
        "{,}",
        "{\"a\" 1}",
        "{\"a\":}",
        "{1:2}",
        "{\"a\":1}}",
        "[1]]",
        "[1}",
        "{\"a\":1]",
        "1 2",
        "/* c */ 1",
        "[] x",
        // A NUL byte ends the text, wherever a value may end.
        std::string("{\"a\":[1]} \0 tail", 16),
        std::string("7\0", 2),
        std::string("[1,\0]", 5),
        std::string("\0", 1),
        std::string("\"a\0b\"", 5),
        // Nesting up to the limit and one past it.
        deep,
        tooDeep,
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const Json whole = parseJson(text);
        // A new builder for each text keeps the remains of a refused one out of the next value.
        BoundedJsonBuilder<Json> builder;
        const bool read = readJsonEvents(text, builder);
        EXPECT_EQ(read, !whole.is_discarded());
        // The value is taken only when both readers accepted the text. A disagreement has already
        // been reported by the check above, and a refused text may leave the builder with an
        // unfinished value.
        if (read && !whole.is_discarded()) {
            EXPECT_EQ(typedDump(builder.take()), typedDump(whole));
        }
    }
}

} // namespace
} // namespace zelvon
