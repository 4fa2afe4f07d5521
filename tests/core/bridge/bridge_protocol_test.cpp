#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/bridge/bridge_protocol.h"

namespace zelvon {
namespace {

const std::string kChromeId(32, 'a');

TEST(BridgeProtocolTest, CallerIdsOfChromeOriginsAndFirefoxIds) {
    const struct {
        Json caller;
        std::optional<const char*> id;
    } cases[] = {
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/", "abcdefghijklmnopabcdefghijklmnop"},
        {"chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP/", std::nullopt},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnoq/", std::nullopt},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", std::nullopt},
        {"chrome-extension://abcdefghijklmnopabcdefghijklmnop/\n", std::nullopt},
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
            ASSERT_TRUE(id.has_value()) << c.caller.dump();
            EXPECT_EQ(id->toStdString(), *c.id);
        } else {
            EXPECT_FALSE(id.has_value()) << c.caller.dump();
        }
    }
}

TEST(BridgeProtocolTest, TokensAreFreshPaddedBase64UrlAndCompareWhole) {
    const QString token = makeBridgeToken();
    EXPECT_EQ(token.size(), 44);
    EXPECT_TRUE(token.endsWith(QLatin1Char('=')));
    EXPECT_FALSE(token.contains(QLatin1Char('+')) || token.contains(QLatin1Char('/')));
    EXPECT_NE(makeBridgeToken(), token);

    EXPECT_TRUE(bridgeTokenMatches(token.toStdString(), token));
    EXPECT_FALSE(bridgeTokenMatches(token.left(43).toStdString(), token));
    EXPECT_FALSE(bridgeTokenMatches((token.left(43) + QLatin1Char('A')).toStdString(), token));
    EXPECT_FALSE(bridgeTokenMatches(Json(), token));
    EXPECT_FALSE(bridgeTokenMatches(Json(44), token));
    EXPECT_FALSE(bridgeTokenMatches("", QString()));
}

std::vector<std::string> feedAll(BridgeLineReader& reader, std::initializer_list<std::string_view> chunks) {
    std::vector<std::string> lines;
    for (auto chunk : chunks)
        reader.feed(chunk, lines);
    return lines;
}

TEST(BridgeProtocolTest, LinesEndAtLineFeedCarriageReturnOrBoth) {
    BridgeLineReader reader;
    const auto lines = feedAll(reader, {"a\nb\r", "\nc\rd\r\n", "\n", "e"});
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", ""}));
    EXPECT_EQ(reader.status(), BridgeLineReader::Status::reading);
    EXPECT_EQ(reader.pendingBytes(), 1u);
}

TEST(BridgeProtocolTest, LineLengthCountsUtf16UnitsUpToTheLimit) {
    // 262,144 units pass, whatever the encoding takes in bytes; one more stops the reader.
    BridgeLineReader atLimit;
    std::vector<std::string> lines;
    std::string longest;
    for (std::size_t i = 0; i < kBridgeMaxLineLength / 2; ++i)
        longest += "\xF0\x9F\x98\x80"; // one character, two UTF-16 units
    EXPECT_EQ(atLimit.feed(longest + "\n", lines), BridgeLineReader::Status::reading);
    ASSERT_EQ(lines.size(), 1u);

    BridgeLineReader overLimit;
    lines.clear();
    EXPECT_EQ(overLimit.feed(std::string(kBridgeMaxLineLength + 1, 'a') + "\n{}\n", lines),
              BridgeLineReader::Status::tooLong);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(overLimit.pendingBytes(), 0u);
}

TEST(BridgeProtocolTest, EndlessLineHoldsBoundedMemory) {
    BridgeLineReader reader;
    std::vector<std::string> lines;
    const std::string chunk(64 * 1024, 'x');
    std::size_t fed = 0;
    std::size_t peak = 0;
    while (fed < 64u * 1024 * 1024 && reader.feed(chunk, lines) == BridgeLineReader::Status::reading) {
        fed += chunk.size();
        peak = std::max(peak, reader.pendingBytes());
    }
    EXPECT_EQ(reader.status(), BridgeLineReader::Status::tooLong);
    EXPECT_LE(peak, kBridgeMaxLineLength);
    EXPECT_LE(fed, kBridgeMaxLineLength);
    // Once stopped it takes nothing more.
    EXPECT_EQ(reader.feed("\n{}\n", lines), BridgeLineReader::Status::tooLong);
    EXPECT_TRUE(lines.empty());
}

TEST(BridgeProtocolTest, MalformedUtf8StopsTheReader) {
    for (const std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"}) {
        BridgeLineReader reader;
        std::vector<std::string> lines;
        EXPECT_EQ(reader.feed("{}\n" + bad + "\n{}\n", lines), BridgeLineReader::Status::malformed);
        EXPECT_EQ(lines, std::vector<std::string>{"{}"});
    }
}

TEST(BridgeProtocolTest, RequestsAreJsonObjects) {
    EXPECT_TRUE(parseBridgeRequest(R"({"type":"status"})").has_value());
    for (const char* line : {"", "[]", "\"status\"", "{", "{\"a\":1}x", "nul"})
        EXPECT_FALSE(parseBridgeRequest(line).has_value()) << line;
    EXPECT_EQ(bridgeAnswerLine(bridge_answer::refused("busy")),
              "{\"ok\":false,\"state\":\"ready\",\"error\":\"busy\"}\n");
    EXPECT_EQ(bridgeAnswerLine(bridge_answer::unpaired(QStringLiteral("abc"))),
              "{\"ok\":true,\"state\":\"unpaired\",\"extension\":\"abc\"}\n");
}

} // namespace
} // namespace zelvon
