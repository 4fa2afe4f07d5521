/*
 * Pins down what the bridge accepts from a browser extension and the exact bytes it answers with.
 * Caller ids and tokens are checked with single calls, while the line tests push chunks through a
 * BridgeLineReader, which keeps unfinished input between feed() calls and appends finished lines
 * to a vector owned by the test. A line over the limit costs only that line, but malformed UTF-8
 * ends reading for good. The last test covers the step after line reading, turning text into a
 * request and an answer into one line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bridge/bridge_protocol.h"

namespace zelvon {
namespace {

const std::string kChromeId(32, 'a');

// A Chrome origin passes only as a whole: the scheme, 32 letters from a to p, and the closing
// slash. The rejected rows each break one part, such as a q as the last letter, 31 letters, or a
// trailing line feed. A Firefox id keeps its prefix in the result, while a Chrome id is returned
// bare.
TEST(BridgeProtocolTest, CallerIdsOfChromeOriginsAndFirefoxIds) {
    const struct {
        Json caller;
        // nullopt means the caller must be refused.
        std::optional<const char*> id;
    } cases[] = {
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "abcdefghijklmnopabcdefghijklmnop"},
        {"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/", std::nullopt},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnoq/", std::nullopt},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", std::nullopt},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\n", std::nullopt},
        {"\xEF\xBB\xBF"
         "chrome-extension://abcdefghijklmnopabcdefghijklmnop/",
         std::nullopt},
        {"\xEF\xBB\xBF"
         "firefox:fill@zelvon.example",
         std::nullopt},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmno/", std::nullopt},
        {"firefox:{0f7a4a2e-5b41-4c55-9a1e-2c3d4e5f6a7b}", "firefox:{0f7a4a2e-5b41-4c55-9a1e-2c3d4e5f6a7b}"},
        {"firefox:fill@zelvon.example", "firefox:fill@zelvon.example"},
        {"firefox:fill+beta@zelvon.example", "firefox:fill+beta@zelvon.example"},
        {"firefox:", std::nullopt},
        {"firefox:no-at-sign", std::nullopt},
        {"firefox:a@b@c", std::nullopt},
        {"firefox:{0f7a4a2e-5b41-4c55-9a1e}", std::nullopt},
        {"firefox:fill@zelvon.example\n", std::nullopt},
        {"Firefox:fill@zelvon.example", std::nullopt},
        {"fill@zelvon.example", std::nullopt},
        {42, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto id = bridgeCallerId(c.caller);
        if (c.id) {
            // ASSERT rather than EXPECT, because the next line dereferences the id.
            ASSERT_TRUE(id.has_value()) << c.caller.dump();
            EXPECT_EQ(id->toStdString(), *c.id);
        } else {
            EXPECT_FALSE(id.has_value()) << c.caller.dump();
        }
    }
}

TEST(BridgeProtocolTest, TokensAreFreshPaddedBase64UrlAndCompareWhole) {
    const SecretText token = makeBridgeToken();
    const std::string text(token.view());
    EXPECT_EQ(text.size(), 44u);
    EXPECT_EQ(text.back(), '=');
    // Plus and slash belong to the standard base64 alphabet; the URL-safe one uses minus and
    // underscore instead.
    EXPECT_EQ(text.find_first_of("+/"), std::string::npos);
    EXPECT_FALSE(makeBridgeToken() == token);

    EXPECT_TRUE(bridgeTokenMatches(text, token));
    // Cutting to 43 characters drops only the padding, and the next check keeps the length at 44
    // but changes the last character. Both must fail, so the padding is part of the comparison.
    EXPECT_FALSE(bridgeTokenMatches(text.substr(0, 43), token));
    EXPECT_FALSE(bridgeTokenMatches(text.substr(0, 43) + "A", token));
    // Compared as sent: a byte order mark in front is not dropped on the way.
    EXPECT_FALSE(bridgeTokenMatches("\xEF\xBB\xBF" + text, token));
    EXPECT_FALSE(bridgeTokenMatches(Json(), token));
    // A number equal to the token's length is still not a string, so it cannot match.
    EXPECT_FALSE(bridgeTokenMatches(Json(44), token));
    // An empty token matches nothing, not even an equally empty text, so a token that was never
    // set lets no caller in.
    EXPECT_FALSE(bridgeTokenMatches("", SecretText()));
}

// The lines a reader gave, a too-long line written as "<too long>".
std::vector<std::string> lineTexts(const std::vector<BridgeLine>& lines) {
    std::vector<std::string> out;
    for (const BridgeLine& line : lines)
        out.push_back(line.tooLong ? std::string("<too long>") : std::string(line.text.view()));
    return out;
}

// The chunks go through one reader in order, so state left by one chunk, such as a half line or a
// pending carriage return, carries into the next.
std::vector<std::string> feedAll(BridgeLineReader& reader, std::initializer_list<std::string_view> chunks) {
    std::vector<BridgeLine> lines;
    for (auto chunk : chunks)
        reader.feed(chunk, lines);
    return lineTexts(lines);
}

TEST(BridgeProtocolTest, LinesEndAtLineFeedCarriageReturnOrBoth) {
    BridgeLineReader reader;
    // The line feed opening the second chunk completes the carriage return that ended "b", so it
    // adds no empty line. The lone line feed in the third chunk follows a finished line and does
    // give one. "e" has no end yet and stays as the one pending byte.
    const auto lines = feedAll(reader, {"a\nb\r", "\nc\rd\r\n", "\n", "e"});
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", ""}));
    EXPECT_EQ(reader.status(), BridgeLineReader::Status::reading);
    EXPECT_EQ(reader.pendingBytes(), 1u);
}

TEST(BridgeProtocolTest, LineLengthCountsUtf16UnitsUpToTheLimit) {
    // 262,144 units pass, whatever the encoding takes in bytes; one more is reported once and dropped up to its end,
    // and the next line is read as usual.
    BridgeLineReader atLimit;
    std::vector<BridgeLine> lines;
    std::string longest;
    for (std::size_t i = 0; i < kBridgeMaxLineLength / 2; ++i)
        longest += "\xF0\x9F\x98\x80"; // one character, two UTF-16 units
    // The line takes 524,288 bytes, twice the limit, so a reader that counted bytes would wrongly
    // report it as too long.
    EXPECT_EQ(atLimit.feed(longest + "\n", lines), BridgeLineReader::Status::reading);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_FALSE(lines[0].tooLong);

    BridgeLineReader overLimit;
    // The first chunk is already one unit over. "aaa" still belongs to that line and is dropped
    // with it, and reading starts again after the line end.
    EXPECT_EQ(feedAll(overLimit, {std::string(kBridgeMaxLineLength + 1, 'a'), "aaa\r\n{}\n"}),
              (std::vector<std::string>{"<too long>", "{}"}));
    EXPECT_EQ(overLimit.status(), BridgeLineReader::Status::reading);
    EXPECT_EQ(overLimit.pendingBytes(), 0u);
}

TEST(BridgeProtocolTest, EndlessLineHoldsBoundedMemory) {
    BridgeLineReader reader;
    std::vector<BridgeLine> lines;
    const std::string chunk(64 * 1024, 'x');
    std::size_t peak = 0;
    // 16 MiB arrive in 256 chunks without a line end. Four chunks fill the limit exactly and the
    // fifth goes over it, after which nothing more needs to be kept.
    for (std::size_t fed = 0; fed < 16u * 1024 * 1024; fed += chunk.size()) {
        ASSERT_EQ(reader.feed(chunk, lines), BridgeLineReader::Status::reading);
        peak = std::max(peak, reader.pendingBytes());
    }
    EXPECT_LE(peak, kBridgeMaxLineLength);
    EXPECT_EQ(reader.pendingBytes(), 0u);
    // The too-long line is reported although its end has not arrived, and only once however many
    // chunks follow.
    EXPECT_EQ(lineTexts(lines), std::vector<std::string>{"<too long>"});
    // The first line feed only closes the dropped line and adds no second entry.
    reader.feed("\n{}\n", lines);
    EXPECT_EQ(lineTexts(lines), (std::vector<std::string>{"<too long>", "{}"}));
}

TEST(BridgeProtocolTest, MalformedUtf8StopsTheReaderAtOnce) {
    // Overlong, surrogate, past U+10FFFF, never valid, a sequence cut by the line end, a stray continuation byte.
    for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xE2\x82\n", "\x80"}) {
        BridgeLineReader reader;
        std::vector<BridgeLine> lines;
        // No line end after the bad bytes: the reader does not wait for one.
        EXPECT_EQ(reader.feed("{}\n\"" + bad, lines), BridgeLineReader::Status::malformed);
        // The line completed before the bad bytes is still handed over.
        EXPECT_EQ(lineTexts(lines), std::vector<std::string>{"{}"});
        // The malformed state is final: even a valid line fed afterwards is not read.
        EXPECT_EQ(reader.feed("\n{}\n", lines), BridgeLineReader::Status::malformed);
        EXPECT_EQ(lines.size(), 1u);
    }
    // Well-formed sequences split between reads are fine.
    BridgeLineReader split;
    // The three-byte character is cut after two bytes and the four-byte one in its middle, so the
    // check must carry a partial sequence across feeds instead of judging each chunk alone.
    EXPECT_EQ(feedAll(split, {"\xE2\x82", "\xAC\xF0\x9F", "\x98\x80\n"}),
              std::vector<std::string>{"\xE2\x82\xAC\xF0\x9F\x98\x80"});
    EXPECT_EQ(split.status(), BridgeLineReader::Status::reading);
}

TEST(BridgeProtocolTest, RequestsAreJsonObjects) {
    EXPECT_TRUE(parseBridgeRequest(R"({"type":"status"})").has_value());
    // The array and the string are valid JSON but not objects; the others do not parse, including
    // an object with text after it.
    for (const char* line : {"", "[]", "\"status\"", "{", "{\"a\":1}x", "nul"})
        EXPECT_FALSE(parseBridgeRequest(line).has_value()) << line;
    // The answers are compared byte for byte, so key order and the closing line feed are fixed
    // too. Being unpaired is a state reported with ok true, not a refusal.
    EXPECT_EQ(bridgeAnswerLine(bridge_answer::refused("busy")).view(),
              "{\"ok\":false,\"state\":\"ready\",\"error\":\"busy\"}\n");
    EXPECT_EQ(bridgeAnswerLine(bridge_answer::unpaired(QStringLiteral("abc"))).view(),
              "{\"ok\":true,\"state\":\"unpaired\",\"extension\":\"abc\"}\n");
}

} // namespace
} // namespace zelvon
