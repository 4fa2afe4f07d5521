/*
 * Pins down the binary form of channel values, and of the method calls and answers built from
 * them. Values are encoded and compared with literal bytes, then decoded and compared with the
 * value, so a mistake made alike in both directions still shows. A call is two values in a row,
 * the name and the arguments, while an answer starts with a mark byte that tells success from
 * error. Malformed input has to end in a ChannelCodecError. The tests share no state and can run
 * in any order.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "platform/channel_codec.h"

namespace zelvon {
namespace {

// Expected bytes written by an independent encoder of the same wire form.
struct FixedCase {
    const char* name;
    ChannelValue value;
    Bytes bytes;
};

// A type byte comes first and numbers follow with their lowest byte first: -2 is 0xfffffffe and is
// written fe ff ff ff, and 1 << 40 sets only the sixth of its eight bytes.
TEST(StandardMessageCodec, WritesAndReadsFixedBytes) {
    // Padding is counted from the start of the message, not from the value. A lone double has its
    // type byte at offset 0 and needs seven zero bytes to reach offset 8; in the list case the
    // type byte sits at offset 7, so the double follows without padding. An int32 array's elements
    // start at a multiple of 4, here after two zero bytes.
    const std::vector<FixedCase> cases = {
        {"null", ChannelValue(), {0x00}},
        {"true", ChannelValue(true), {0x01}},
        {"false", ChannelValue(false), {0x02}},
        {"int32", ChannelValue(std::int32_t{-2}), {0x03, 0xfe, 0xff, 0xff, 0xff}},
        {"int64", ChannelValue(std::int64_t{1} << 40), {0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
        {"double aligned to 8",
         ChannelValue(1.5),
         {0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x3f}},
        {"utf-8 string", ChannelValue("h\xc3\xa9"), {0x07, 0x03, 0x68, 0xc3, 0xa9}},
        {"list with a double after an int",
         ChannelValue(ChannelList{std::int32_t{1}, 2.5}),
         {0x0c, 0x02, 0x03, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x40}},
        {"map",
         ChannelValue(ChannelMap{{"a", ChannelList{true, ChannelValue()}}, {"b", Bytes{0x01, 0x02}}}),
         {0x0d, 0x02, 0x07, 0x01, 0x61, 0x0c, 0x02, 0x01, 0x00, 0x07, 0x01, 0x62, 0x08, 0x02, 0x01, 0x02}},
        {"int32 array aligned to 4",
         ChannelValue(std::vector<std::int32_t>{7, -1}),
         {0x09, 0x02, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}},
        {"double array aligned to 8",
         ChannelValue(std::vector<double>{0.5}),
         {0x0b, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe0, 0x3f}},
    };
    for (const FixedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StandardMessageCodec::encode(c.value), c.bytes);
        EXPECT_EQ(StandardMessageCodec::decode(c.bytes), c.value);
    }
}

// A size up to 253 fits in one byte. From 254 on, fe announces a two-byte size, and from 65536 on,
// ff announces a four-byte one. The lengths sit on both sides of each change.
TEST(StandardMessageCodec, SizesUseTheEscapesAtTheirBounds) {
    struct SizeCase {
        std::size_t length;
        Bytes head;
    };
    // Sizes too are written lowest byte first: 254 becomes fe 00 after its escape, and 65536
    // becomes 00 00 01 00.
    const std::vector<SizeCase> cases = {
        {253, {0x07, 0xfd}},
        {254, {0x07, 0xfe, 0xfe, 0x00}},
        {65535, {0x07, 0xfe, 0xff, 0xff}},
        {65536, {0x07, 0xff, 0x00, 0x00, 0x01, 0x00}},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.length);
        const ChannelValue text(std::string(c.length, 'x'));
        const Bytes encoded = StandardMessageCodec::encode(text);
        EXPECT_EQ(Bytes(encoded.begin(), encoded.begin() + static_cast<long>(c.head.size())), c.head);
        // Nothing may stand between or after the size and the text, neither padding nor a
        // terminator: 254 characters take 4 + 254 = 258 bytes.
        EXPECT_EQ(encoded.size(), c.head.size() + c.length);
        EXPECT_EQ(StandardMessageCodec::decode(encoded), text);
    }
}

TEST(StandardMessageCodec, RoundTripsEveryType) {
    // Holds the extremes and the empty form of several types, and map keys that are a number and a
    // list, since keys are not limited to strings.
    const ChannelValue nested(ChannelMap{
        {"null", ChannelValue()},
        {"flags", ChannelList{true, false}},
        {"int32", std::numeric_limits<std::int32_t>::min()},
        {"int64 max", std::numeric_limits<std::int64_t>::max()},
        {"int64 min", std::numeric_limits<std::int64_t>::min()},
        {"small int64", std::int64_t{5}},
        {"double", -0.0},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"empty text", ""},
        {"empty bytes", Bytes{}},
        {"bytes", Bytes{0x00, 0xff}},
        {"int32s", std::vector<std::int32_t>{}},
        {"int64s", std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 1}},
        {"floats", std::vector<float>{1.25f, -2.0f, 3.0f}},
        {"doubles", std::vector<double>{}},
        {std::int32_t{7}, "a key that is not a string"},
        {ChannelList{"list", "as key"}, ChannelMap{}},
        {"deep", ChannelList{ChannelList{ChannelMap{{"x", ChannelList{ChannelList{}, std::int64_t{-9}}}}}}},
    });
    // Encoded after an odd number of bytes, so alignment inside nested values is exercised.
    const ChannelValue shifted(ChannelList{true, nested, 0.25, ChannelList{"z", 1.0}});
    for (const ChannelValue& value : {nested, shifted}) {
        const Bytes encoded = StandardMessageCodec::encode(value);
        const ChannelValue decoded = StandardMessageCodec::decode(encoded);
        EXPECT_EQ(decoded, value);
        // Comparing bytes catches what comparing values can miss: -0.0 equals 0.0 as a double, but
        // its sign bit differs. It also requires map entries to keep their order.
        EXPECT_EQ(StandardMessageCodec::encode(decoded), encoded);
    }
    // Integer widths survive even where the value would fit the smaller one.
    EXPECT_TRUE(StandardMessageCodec::decode(StandardMessageCodec::encode(std::int64_t{5})).is<std::int64_t>());
    // The value stays a 64-bit integer in storage, and integer() still reads it as a plain 5.
    EXPECT_EQ(StandardMessageCodec::decode(StandardMessageCodec::encode(std::int64_t{5})).integer(), 5);
}

// NaN is unequal to itself, so the usual comparison of values cannot be used. The double is taken
// out of the list and its memory compared, which covers the sign and payload bits too.
TEST(StandardMessageCodec, RoundTripsNotANumberBitForBit) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ChannelValue decoded = StandardMessageCodec::decode(StandardMessageCodec::encode(ChannelList{nan}));
    const double back = std::get<double>(std::get<ChannelList>(decoded).at(0));
    EXPECT_TRUE(std::isnan(back));
    EXPECT_EQ(std::memcmp(&back, &nan, sizeof nan), 0);
}

// Decoding accepts two spellings of null, no bytes at all and the single byte 00, though encoding
// null writes the latter.
TEST(StandardMessageCodec, EmptyMessageIsNull) {
    EXPECT_TRUE(StandardMessageCodec::decode({}).isNull());
}

TEST(StandardMessageCodec, RefusesMalformedInputWithASentence) {
    Bytes tooDeep;
    // The loop runs maxDepth + 1 times, and each pass opens a list with one element, which gives
    // one level more than the limit.
    for (int i = 0; i <= StandardMessageCodec::maxDepth; ++i)
        tooDeep.insert(tooDeep.end(), {0x0c, 0x01});
    // A null fills the innermost list, so the message is complete and its depth is the only reason
    // to refuse it.
    tooDeep.push_back(0x00);
    struct BadCase {
        const char* name;
        Bytes bytes;
        const char* says;
    };
    // Sizes are refused against the bytes that remain, before the elements are read: the int64
    // array claims 0xffffffff elements with three bytes left. A map entry needs at least two
    // bytes, one for the key and one for the value, so a map of two entries cannot fit in the two
    // bytes that follow its size.
    const std::vector<BadCase> cases = {
        {"truncated int32", {0x03, 0x01, 0x02}, "ends inside a 32-bit integer"},
        {"truncated int64", {0x04, 0x01}, "ends inside a 64-bit integer"},
        {"double without its padding", {0x06, 0x00, 0x00}, "padding"},
        {"unknown type", {0x0f}, "unknown value type 15"},
        {"big integer as text", {0x05, 0x01, 0x31}, "big integer"},
        {"string past the end", {0x07, 0x05, 0x61}, "size of a string"},
        {"string not UTF-8", {0x07, 0x02, 0xc3, 0x28}, "not valid UTF-8"},
        {"escaped size cut off", {0x07, 0xfe, 0x01}, "ends inside a string"},
        {"byte array past the end", {0x08, 0xff, 0xff, 0xff, 0xff, 0xff}, "size of a byte array"},
        {"huge int64 array", {0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0}, "size of a 64-bit integer array"},
        {"list longer than the message", {0x0c, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}, "size of a list"},
        {"map longer than the message", {0x0d, 0x02, 0x00, 0x00}, "size of a map"},
        {"map entry without value", {0x0d, 0x01, 0x07, 0x00}, "ends before a value"},
        {"bytes after the value", {0x00, 0x00}, "bytes follow the value"},
        {"nesting too deep", tooDeep, "nested too deeply"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            StandardMessageCodec::decode(c.bytes);
            // Reached only when decode() returns normally. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const ChannelCodecError& e) {
            EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
            // Searching backwards from position 0 can match only at the start, so this tests the
            // prefix. Each message has the same opening and ends in a full stop, with the cause
            // between them.
            EXPECT_EQ(e.message().rfind("The channel message is malformed: ", 0), 0u);
            EXPECT_EQ(e.message().back(), '.');
        }
    }
}

// The bad text is a map key, so the check on writing has to cover keys as well as values.
TEST(StandardMessageCodec, RefusesToWriteTextThatIsNotUtf8) {
    EXPECT_THROW(StandardMessageCodec::encode(ChannelMap{{std::string("\xff"), 1}}), ChannelCodecError);
}

// The bytes hold the key "k" twice, first with the int32 1 and then with true. Decoding accepts
// the repeated key, and the lookup has to give true.
TEST(ChannelMap, LookupFindsTheLaterOfTwoEqualKeys) {
    const ChannelValue map = StandardMessageCodec::decode(
        Bytes{0x0d, 0x02, 0x07, 0x01, 0x6b, 0x03, 0x01, 0x00, 0x00, 0x00, 0x07, 0x01, 0x6b, 0x01});
    ASSERT_NE(map.find("k"), nullptr);
    EXPECT_EQ(*map.find("k"), ChannelValue(true));
    EXPECT_EQ(map.find("missing"), nullptr);
    // Asking a value that is not a map gives a null pointer, just as a missing key does, so
    // callers need no type check first.
    EXPECT_EQ(ChannelValue(true).find("k"), nullptr);
}

// The call is the string "showTray" followed directly by a map with one entry, with no mark or
// count in front.
TEST(StandardMethodCodec, WritesCallsAndEnvelopesAsFixedBytes) {
    const Bytes call = {0x07, 0x08, 0x73, 0x68, 0x6f, 0x77, 0x54, 0x72, 0x61, 0x79, 0x0d,
                        0x01, 0x07, 0x07, 0x65, 0x6e, 0x61, 0x62, 0x6c, 0x65, 0x64, 0x01};
    const MethodCall expected{"showTray", ChannelMap{{"enabled", true}}};
    EXPECT_EQ(StandardMethodCodec::encodeMethodCall(expected), call);
    EXPECT_EQ(StandardMethodCodec::decodeMethodCall(call), expected);

    // The mark byte counts towards alignment: the type byte is at offset 1, so six zero bytes, not
    // seven, bring the double to offset 8.
    const Bytes success = {0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                           0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x3f};
    EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(1.0), success);
    const MethodResponse ok = StandardMethodCodec::decodeEnvelope(success);
    ASSERT_TRUE(ok.isSuccess());
    EXPECT_EQ(ok.result(), ChannelValue(1.0));

    // After the mark come the code, the message and the details. The absent message is written as
    // a null, 00, so the details keep their place.
    const Bytes error = {0x01, 0x07, 0x06, 0x69, 0x6e, 0x5f, 0x75, 0x73, 0x65, 0x00, 0x03, 0x03, 0x00, 0x00, 0x00};
    const MethodError expectedError{"in_use", std::nullopt, std::int32_t{3}};
    EXPECT_EQ(StandardMethodCodec::encodeErrorEnvelope(expectedError), error);
    const MethodResponse failed = StandardMethodCodec::decodeEnvelope(error);
    ASSERT_TRUE(failed.isError());
    EXPECT_EQ(failed.error(), expectedError);
}

// An answer of no bytes is a third outcome beside success and error, so it must not be read as a
// success holding null.
TEST(StandardMethodCodec, ReadsTheEmptyAnswerAsNotImplemented) {
    EXPECT_TRUE(StandardMethodCodec::decodeEnvelope({}).isNotImplemented());
}

TEST(StandardMethodCodec, ReadsAnErrorWithMessageAndStackTrace) {
    Bytes envelope = StandardMethodCodec::encodeErrorEnvelope({"failed", "It failed.", ChannelMap{{"n", 1}}});
    // The encoder writes three values, so the optional fourth, the stack trace, is appended by
    // hand. Decoding has to accept it and leave the other three unchanged.
    StandardMessageCodec::writeValue(envelope, "trace");
    const MethodResponse r = StandardMethodCodec::decodeEnvelope(envelope);
    ASSERT_TRUE(r.isError());
    EXPECT_EQ(r.error().code, "failed");
    EXPECT_EQ(r.error().message, "It failed.");
    EXPECT_EQ(r.error().details, ChannelValue(ChannelMap{{"n", 1}}));
}

TEST(StandardMethodCodec, RefusesMalformedCallsAndAnswers) {
    // Arguments must be present even when there are none to give: the name alone is refused, and a
    // null has to follow it. Unlike a plain message, an empty call is an error.
    const std::vector<std::pair<const char*, Bytes>> calls = {
        {"method name not a string", {0x03, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"no arguments", {0x07, 0x01, 0x61}},
        {"bytes after the arguments", {0x07, 0x01, 0x61, 0x00, 0x00}},
        {"empty", {}},
    };
    for (const auto& [name, bytes] : calls) {
        SCOPED_TRACE(name);
        EXPECT_THROW(StandardMethodCodec::decodeMethodCall(bytes), ChannelCodecError);
    }
    // A null message or stack trace is distinct from one of the wrong type. In the stack trace
    // case, code "a", null message and null details are all valid, and only the trailing int32 is
    // at fault.
    const std::vector<std::pair<const char*, Bytes>> answers = {
        {"unknown mark", {0x02, 0x00}},
        {"success without a value", {0x00}},
        {"success with trailing bytes", {0x00, 0x00, 0x00}},
        {"error code not a string", {0x01, 0x01, 0x00, 0x00}},
        {"error message a number", {0x01, 0x07, 0x01, 0x61, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"stack trace a number", {0x01, 0x07, 0x01, 0x61, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00}},
        {"error cut short", {0x01, 0x07, 0x01, 0x61}},
    };
    for (const auto& [name, bytes] : answers) {
        SCOPED_TRACE(name);
        EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytes), ChannelCodecError);
    }
}

} // namespace
} // namespace zelvon
