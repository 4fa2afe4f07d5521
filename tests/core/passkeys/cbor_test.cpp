/*
 * Checks the CBOR codec against wire bytes written as hex text. Inputs go through cborHex into
 * cborDecode and results of cborEncode come back through toHex, so a failure shows readable bytes.
 * Tables of rows drive the tests for round trips, head sizes, repeated map keys and refusals, the
 * last with the exact error text; the others go through map order, offsets and typed access step
 * by step. The tests share no state, so they can run in any order.
 */
#include "core/passkeys/cbor.h"

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

namespace zelvon {
namespace {

// Hexadecimal with optional spaces between bytes.
Bytes cborHex(std::string_view text) {
    std::string digits(text);
    // Spaces must go first because the loop cuts fixed pairs: "18 19" becomes "1819" and gives the
    // bytes 0x18 and 0x19.
    std::erase(digits, ' ');
    Bytes out;
    // The bound is written as i + 1 because size() - 1 would wrap around for empty text. A lone
    // last digit is left out: "123" gives just 0x12.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Floating-point numbers, pointers and other objects cannot become CBOR values at all.
static_assert(!std::is_constructible_v<CborValue, double>);
static_assert(!std::is_constructible_v<CborValue, float>);
// In plain C++ a pointer converts to bool, so a value type that also accepts bool could take one
// as true.
static_assert(!std::is_constructible_v<CborValue, const void*>);
static_assert(!std::is_constructible_v<CborValue, int*>);
// Shows that the refusals above do not hold merely because nothing can be turned into a value.
static_assert(std::is_constructible_v<CborValue, std::int64_t>);

struct Example {
    const char* hex;
    CborValue value;
};

// An array of 25 items is past the 23 that fit in the head byte, so its length takes a byte of its
// own: 98 19. The items 24 and 25 need a second byte as well, 1818 and 1819.
CborArray oneToTwentyFive() {
    CborArray items;
    for (int i = 1; i <= 25; ++i)
        items.push_back(i);
    return items;
}

// The examples of RFC 8949 appendix A whose types the codec carries, plus the ends of the 64-bit range.
TEST(Cbor, EncodesAndDecodesTheStandardExamples) {
    // Each row is checked in both directions, so the hex must be the shortest form; 1800 would
    // decode to 0 but never come out of the encoder. A negative number n is carried as -1 - n: 38
    // 63 holds 99 and means -100.
    const Example examples[] = {
        {"00", 0},
        {"01", 1},
        {"0a", 10},
        {"17", 23},
        {"18 18", 24},
        {"18 19", 25},
        {"18 64", 100},
        {"19 03e8", 1000},
        {"1a 000f4240", 1000000},
        {"1b 000000e8d4a51000", std::int64_t{1000000000000}},
        {"20", -1},
        {"29", -10},
        {"38 63", -100},
        {"39 03e7", -1000},
        {"1b 7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
        {"3b 7fffffffffffffff", std::numeric_limits<std::int64_t>::min()},
        {"f4", false},
        {"f5", true},
        {"f6", nullptr},
        {"40", Bytes{}},
        {"44 01020304", Bytes{1, 2, 3, 4}},
        {"60", ""},
        {"61 61", "a"},
        {"64 49455446", "IETF"},
        {"62 225c", "\"\\"},
        {"62 c3bc", "\u00fc"},
        {"63 e6b0b4", "\u6c34"},
        {"64 f0908591", "\U00010151"},
        {"80", CborArray{}},
        {"83 010203", CborArray{1, 2, 3}},
        {"83 01 820203 820405", CborArray{1, CborArray{2, 3}, CborArray{4, 5}}},
        {"98 19 0102030405060708090a0b0c0d0e0f1011121314151617 1818 1819", oneToTwentyFive()},
        {"a0", CborMap{}},
        {"a2 0102 0304", CborMap{{1, 2}, {3, 4}}},
        {"a2 6161 01 6162 820203", CborMap{{"a", 1}, {"b", CborArray{2, 3}}}},
        {"82 6161 a1 6162 6163", CborArray{"a", CborMap{{"b", "c"}}}},
        {"a5 6161 6141 6162 6142 6163 6143 6164 6144 6165 6145",
         CborMap{{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}}},
    };
    for (const Example& example : examples) {
        // The spaces are for the reader of the table. The encoder's hex is compared with this
        // text, so they have to be removed here, not just inside cborHex.
        std::string compact(example.hex);
        std::erase(compact, ' ');
        const Bytes encoded = cborHex(compact);
        EXPECT_EQ(toHex(cborEncode(example.value)), compact);
        const CborDecoded decoded = cborDecode(encoded);
        EXPECT_EQ(decoded.value, example.value) << compact;
        // The position after the item must be the end of the input, which shows that no byte was
        // left over.
        EXPECT_EQ(decoded.next, encoded.size()) << compact;
    }
}

TEST(Cbor, HeadsTakeTheirShortestForm) {
    const struct {
        // The 64-bit type is needed for the rows around 4294967296. The rows sit on both sides of
        // each step in size: -24 carries 23 and fits in one byte as 37, while -25 carries 24 and
        // needs 38 18.
        std::int64_t value;
        const char* hex;
    } cases[] = {
        {23, "17"},
        {24, "1818"},
        {255, "18ff"},
        {256, "190100"},
        {65535, "19ffff"},
        {65536, "1a00010000"},
        {4294967295, "1affffffff"},
        {4294967296, "1b0000000100000000"},
        {-1, "20"},
        {-7, "26"},
        {-24, "37"},
        {-25, "3818"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(cborEncode(c.value)), c.hex) << c.value;
    // A text's head counts bytes, not characters.
    EXPECT_EQ(toHex(cborEncode("a\u00e9b")), "6461c3a962");
    // Lengths of byte strings, arrays and maps use the same heads.
    EXPECT_EQ(toHex(cborEncode(Bytes(24, 0))).substr(0, 4), "5818");
    // 256 is 0x0100 and needs a two-byte length after 59. Six hex digits are the three bytes of
    // the head; the content is not compared.
    EXPECT_EQ(toHex(cborEncode(Bytes(256, 0))).substr(0, 6), "590100");
}

TEST(Cbor, MapsKeepInsertionOrder) {
    // Sixteen bytes, so the head expected below is 0x40 + 16 = 0x50.
    const Bytes id = cborHex("000102030405060708090a0b0c0d0e0f");
    const CborMap map{{1, "none"}, {2, id}, {3, CborMap{}}};
    EXPECT_EQ(toHex(cborEncode(map)), "a3"
                                      "01"
                                      "646e6f6e65"
                                      "02"
                                      "50000102030405060708090a0b0c0d0e0f"
                                      "03"
                                      "a0");

    // Keys in a non-canonical order stay in that order, both ways.
    const CborMap reversed{{"b", 1}, {"a", 2}, {-1, 3}, {1, 4}};
    const Bytes encoded = cborEncode(reversed);
    EXPECT_EQ(toHex(encoded), "a4"
                              "616201"
                              "616102"
                              "2003"
                              "0104");
    EXPECT_EQ(cborDecode(encoded).value, CborValue(reversed));
}

// In the second row key 1 arrives as 1, then key 2 as 3, then key 1 again as 2. The result is 1 to
// 2 followed by 2 to 3: the later value moves into the earlier place.
TEST(Cbor, RepeatedMapKeysKeepTheFirstPlaceAndTheLastValue) {
    const struct {
        const char* hex;
        CborMap expected;
    } cases[] = {
        {"a2 0101 0102", CborMap{{1, 2}}},
        {"a3 0101 0203 0102", CborMap{{1, 2}, {2, 3}}},
        {"a2 616101 616102", CborMap{{"a", 2}}},
        {"a2 f501 f502", CborMap{{true, 2}}},
        // Byte-string keys are never merged.
        {"a2 410101 410102", CborMap{{Bytes{1}, 1}, {Bytes{1}, 2}}},
    };
    for (const auto& c : cases) {
        std::string compact(c.hex);
        std::erase(compact, ' ');
        const CborDecoded decoded = cborDecode(cborHex(compact));
        EXPECT_EQ(decoded.value, CborValue(c.expected)) << compact;
    }
}

TEST(Cbor, DecodesOneItemAtAnOffset) {
    const Bytes two = cborHex("0102");
    const CborDecoded first = cborDecode(two, 0);
    EXPECT_EQ(first.value, CborValue(1));
    EXPECT_EQ(first.next, 1u);
    // Handing next of one call to the following call walks through items that stand one after
    // another.
    const CborDecoded second = cborDecode(two, first.next);
    EXPECT_EQ(second.value, CborValue(2));
    EXPECT_EQ(second.next, 2u);

    // A command byte in front, trailing bytes after: only the one item is read.
    const CborDecoded params = cborDecode(cborHex("04a10102ff"), 1);
    EXPECT_EQ(params.value, CborValue(CborMap{{1, 2}}));
    // The position counts from the start of the buffer, not from the offset: the map takes the
    // three bytes 1 to 3, so next is 4. The ff there would be refused if it were read as an item.
    EXPECT_EQ(params.next, 4u);
}

// Repeats the opening head and puts the leaf innermost: two levels of "81" around "00" give
// "818100", an array holding an array holding 0. Nothing has to be closed because the heads state
// their lengths. With "a101" each level is a map whose key 1 holds the next level.
std::string nested(int levels, const char* open, const char* leaf) {
    std::string out;
    for (int i = 0; i < levels; ++i)
        out += open;
    return out + leaf;
}

TEST(Cbor, RefusesMalformedAndUnsupportedInput) {
    // The rows pin the message as well as the failure, so an input refused for the wrong reason
    // fails too. The 100000 levels must end in the same exception as 65, not in an exhausted
    // stack.
    const struct {
        std::string hex;
        const char* message;
    } cases[] = {
        // Truncation
        {"", "Truncated CBOR"},
        {"18", "Truncated CBOR"},
        {"19 01", "Truncated CBOR"},
        {"1b 00000000000000", "Truncated CBOR"},
        {"42 01", "Truncated CBOR"},
        {"63 6161", "Truncated CBOR"},
        {"82 01", "Truncated CBOR"},
        {"a1 01", "Truncated CBOR"},
        {"9a ffffffff 00", "Truncated CBOR"}, // a huge count over a short buffer, without a huge allocation
        {"5b 8000000000000000", "Truncated CBOR"},
        {"5b ffffffffffffffff", "Truncated CBOR"},
        // Arguments of 2^63 or more: never negative numbers or empty containers
        {"1b 8000000000000000", "CBOR integer out of range"},
        {"1b ffffffffffffffff", "CBOR integer out of range"}, // RFC 8949 A: 18446744073709551615
        {"3b 8000000000000000", "CBOR integer out of range"},
        {"3b ffffffffffffffff", "CBOR integer out of range"}, // RFC 8949 A: -18446744073709551616
        {"9b 8000000000000000", "Truncated CBOR"},
        {"9b ffffffffffffffff", "Truncated CBOR"},
        {"bb 8000000000000000", "Truncated CBOR"},
        {"bb ffffffffffffffff", "Truncated CBOR"},
        // Reserved additional information and indefinite lengths
        {"1c", "Unsupported CBOR length"},
        {"3e", "Unsupported CBOR length"},
        {"5f 42 0102 43 030405 ff", "Unsupported CBOR length"},
        {"7f 657374726561 646d696e67 ff", "Unsupported CBOR length"},
        {"9f ff", "Unsupported CBOR length"},
        {"bf 6161 01 6162 9f 0203 ff ff", "Unsupported CBOR length"},
        // Tags
        {"c0 74 323031332d30332d32315432303a30343a30305a", "Unsupported CBOR type"},
        {"c2 49 010000000000000000", "Unsupported CBOR type"},
        {"d8 18 45 6449455446", "Unsupported CBOR type"},
        {"82 01 c1 00", "Unsupported CBOR type"},
        // Other simple values and floats
        {"f7", "Unsupported CBOR simple value"},
        {"f0", "Unsupported CBOR simple value"},
        {"f8 ff", "Unsupported CBOR simple value"},
        {"f9 3c00", "Unsupported CBOR simple value"},
        {"fa 47c35000", "Unsupported CBOR simple value"},
        {"fb 3ff199999999999a", "Unsupported CBOR simple value"},
        {"ff", "Unsupported CBOR simple value"},
        // Text must be UTF-8
        {"62 c328", "Invalid UTF-8"},
        {"63 eda080", "Invalid UTF-8"},
        // Nesting
        {nested(64, "81", "00"), ""},
        {nested(65, "81", "00"), "CBOR nested too deeply"},
        {nested(65, "a101", "00"), "CBOR nested too deeply"},
        {nested(100000, "81", "00"), "CBOR nested too deeply"},
    };
    for (const auto& c : cases) {
        std::string compact(c.hex);
        std::erase(compact, ' ');
        const Bytes input = cborHex(compact);
        // The label is cut because the deepest row has 200002 digits.
        const std::string label = compact.substr(0, 40);
        // A row with an empty message has to decode; continue keeps it away from the part that
        // demands an exception.
        if (*c.message == '\0') {
            EXPECT_NO_THROW(cborDecode(input)) << label;
            continue;
        }
        try {
            cborDecode(input);
            // Reached when the decoder accepted the input. Without this line such a row would pass
            // unnoticed.
            ADD_FAILURE() << label << " decoded";
        } catch (const CborFormatError& error) {
            // Compares the characters; == on two C strings would compare their addresses.
            EXPECT_STREQ(error.what(), c.message) << label;
        }
    }
    // An offset at or beyond the end
    EXPECT_THROW(cborDecode(cborHex("01"), 1), CborFormatError);
    // Beyond the end, a plain size minus offset would wrap to a huge remainder, so this offset is
    // tried as well as the one exactly at the end.
    EXPECT_THROW(cborDecode(cborHex("01"), 5), CborFormatError);
}

TEST(Cbor, ValuesAnswerTheirKind) {
    // The decoded value is kept in a local so that whatever map refers to lives until the end of
    // the test.
    const CborValue value = cborDecode(cborHex("a4 01f6 0242aabb 03 6178 04 80")).value;
    const CborMap& map = value.asMap();
    // A wrong size ends the test here, before results of find are dereferenced. For an absent key
    // find gives null, as key 5 shows.
    ASSERT_EQ(map.size(), 4u);
    EXPECT_TRUE(map.find(1)->isNull());
    EXPECT_EQ(map.find(2)->asBytes(), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(map.find(3)->asText(), "x");
    EXPECT_EQ(map.find(4)->kind(), CborKind::array);
    EXPECT_EQ(map.find(5), nullptr);
    EXPECT_FALSE(map.contains("1")); // a text key is not the integer key
    // Asking for the wrong kind throws; text is not handed out as bytes.
    EXPECT_THROW(map.find(3)->asBytes(), std::bad_variant_access);
    EXPECT_STREQ(cborKindName(map.find(2)->kind()), "bytes");

    // The edits go to a copy because map is const. Setting key 3 replaces its value in third
    // place, setting the new key 6 adds it at the end, and the head grows from a4 to a5.
    CborMap edited = map;
    edited.set(3, "y");
    edited.set(6, true);
    EXPECT_EQ(toHex(cborEncode(edited)), "a5"
                                         "01f6"
                                         "0242aabb"
                                         "036179"
                                         "0480"
                                         "06f5");

    // The largest unsigned number does not fit the signed 64-bit range and must be refused, not
    // wrapped to -1.
    EXPECT_THROW((void)CborValue(std::numeric_limits<std::uint64_t>::max()), std::invalid_argument);
    EXPECT_EQ(CborValue(std::uint64_t{5}), CborValue(5));
    // A QString becomes UTF-8 text: one character here, two bytes on the wire.
    EXPECT_EQ(CborValue(QStringLiteral("\u00fc")), CborValue("\u00fc"));
}

} // namespace
} // namespace zelvon
