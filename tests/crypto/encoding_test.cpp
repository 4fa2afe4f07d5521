#include <gtest/gtest.h>

#include "base/json.h"
#include "crypto/encoding.h"

using namespace zelvon;

namespace {

Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CryptoError& e) {
        return e.message().toStdString();
    }
    return "(no failure)";
}

struct Base64Case {
    std::string text;
    std::string error; // empty: accepted
    Bytes bytes{};
};

void PrintTo(const Base64Case& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class Base64UrlDecode : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64UrlDecode, AcceptsOnlyTheCanonicalForm) {
    const auto& c = GetParam();
    if (c.error.empty()) {
        EXPECT_EQ(fromBase64Url(c.text), c.bytes);
        EXPECT_EQ(fromBase64Url(QString::fromStdString(c.text)), c.bytes);
    } else {
        EXPECT_EQ(messageOf([&] { fromBase64Url(c.text); }), c.error);
        EXPECT_EQ(messageOf([&] { fromBase64Url(QString::fromStdString(c.text)); }), c.error);
    }
}

const char* const kInvalid = "Invalid base64url string";
const char* const kNonCanonical = "Non-canonical base64url string";

INSTANTIATE_TEST_SUITE_P(Table, Base64UrlDecode,
                         ::testing::Values(Base64Case{"", "", {}}, Base64Case{"AA", "", bytesOf({0})},
                                           Base64Case{"AAE", "", bytesOf({0, 1})},
                                           Base64Case{"AAEC", "", bytesOf({0, 1, 2})},
                                           Base64Case{"-_8", "", bytesOf({0xfb, 0xff})},
                                           Base64Case{"AB", kNonCanonical}, Base64Case{"AAB", kNonCanonical},
                                           Base64Case{"AA==", kInvalid}, Base64Case{" AA", kInvalid},
                                           Base64Case{"AA\n", kInvalid}, Base64Case{"AA+B", kInvalid},
                                           Base64Case{"AA/B", kInvalid}, Base64Case{"A", kInvalid},
                                           Base64Case{"AAAAA", kInvalid}, Base64Case{std::string("A\0A", 3), kInvalid},
                                           Base64Case{"\xc3\xa9"
                                                      "A",
                                                      kInvalid}));

TEST(Base64Url, RefusesValuesThatAreNotText) {
    for (const Json& value : {Json(5), Json::array({"AA"}), Json(nullptr), Json(true), Json::object()})
        EXPECT_EQ(messageOf([&] { fromBase64Url(value); }), kInvalid) << value.dump();
    EXPECT_EQ(fromBase64Url(Json("AAE")), bytesOf({0, 1}));
}

TEST(Base64Url, EncodesWithoutPaddingAndRoundTripsEveryLength) {
    EXPECT_EQ(toBase64Url(Bytes(32, 0xAB)).size(), 43u);
    EXPECT_EQ(toBase64Url(Bytes(16, 1)).size(), 22u);
    EXPECT_EQ(toBase64Url(Bytes(24, 1)).size(), 32u);
    EXPECT_EQ(toBase64Url(Bytes(64, 1)).size(), 86u);
    EXPECT_EQ(toBase64Url(bytesOf({0xfb, 0xff})), "-_8");
    for (std::size_t n = 0; n < 70; ++n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i)
            b[i] = static_cast<std::uint8_t>(i * 37 + n);
        const std::string text = toBase64Url(b);
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_EQ(fromBase64Url(text), b) << n;
    }
}

TEST(Utf8, StrictDecodingRefusesEveryIllFormedSequence) {
    const std::vector<Bytes> refused = {
        bytesOf({0xC0, 0x80}),             // overlong NUL
        bytesOf({0xC1, 0xBF}),             // overlong
        bytesOf({0xE0, 0x80, 0x80}),       // overlong three-byte
        bytesOf({0xED, 0xA0, 0x80}),       // encoded surrogate
        bytesOf({0xF0, 0x80, 0x80, 0x80}), // overlong four-byte
        bytesOf({0xF4, 0x90, 0x80, 0x80}), // above U+10FFFF
        bytesOf({0xF5, 0x80, 0x80, 0x80}), // lead byte out of range
        bytesOf({0x80}),                   // stray continuation
        bytesOf({0x61, 0xE2, 0x82}),       // truncated
        bytesOf({0xE2, 0x28, 0xA1}),       // bad continuation
        bytesOf({0xFF}),
    };
    for (const auto& b : refused) {
        EXPECT_EQ(messageOf([&] { utf8String(b); }), "Invalid UTF-8") << toHex(b);
        EXPECT_EQ(messageOf([&] { utf8QString(b); }), "Invalid UTF-8") << toHex(b);
    }
    const std::vector<Bytes> accepted = {
        {},
        bytesOf({0x00}),
        bytesOf({0x7F}),
        bytesOf({0xC2, 0x80}),
        bytesOf({0xED, 0x9F, 0xBF}),
        bytesOf({0xEE, 0x80, 0x80}),
        bytesOf({0xF0, 0x90, 0x80, 0x80}),
        bytesOf({0xF4, 0x8F, 0xBF, 0xBF}),
    };
    for (const auto& b : accepted)
        EXPECT_EQ(utf8String(b), std::string(b.begin(), b.end())) << toHex(b);
    EXPECT_EQ(utf8QString(utf8Bytes(QStringLiteral("caf\u00e9 \U0001F511"))), QStringLiteral("caf\u00e9 \U0001F511"));
}

TEST(Bytes, HexConcatAndConstantTimeEquality) {
    EXPECT_EQ(toHex(bytesOf({0x0F, 0xA0})), "0fa0");
    EXPECT_EQ(toHex({}), "");
    EXPECT_EQ(concatBytes({bytesOf({1}), {}, bytesOf({2, 3})}), bytesOf({1, 2, 3}));
    EXPECT_TRUE(equalBytes({}, {}));
    EXPECT_TRUE(equalBytes(bytesOf({1, 2}), bytesOf({1, 2})));
    EXPECT_FALSE(equalBytes(bytesOf({1, 2}), bytesOf({1, 3})));
    EXPECT_FALSE(equalBytes(bytesOf({1, 2}), bytesOf({1, 2, 3})));
    EXPECT_FALSE(equalBytes(bytesOf({1, 2, 3}), bytesOf({1, 2})));
}

TEST(Bytes, WipeZeroesInPlaceAndSkipsAbsentEntries) {
    Bytes a = bytesOf({1, 2, 3});
    Bytes b(100, 0xFF);
    wipe({&a, nullptr, &b});
    EXPECT_EQ(a, Bytes(3, 0));
    EXPECT_EQ(b, Bytes(100, 0));
    Bytes c = bytesOf({9});
    { WipeOnExit guard{&c}; }
    EXPECT_EQ(c, Bytes(1, 0));
}

TEST(CryptoErrorText, NamesCodeAndMessage) {
    try {
        fail(CryptoErrorCode::keyWiped, "This key was wiped when the vault locked");
        FAIL();
    } catch (const CryptoError& e) {
        EXPECT_EQ(e.toString(), QStringLiteral("CryptoError(key_wiped): This key was wiped when the vault locked"));
        EXPECT_STREQ(e.what(), "CryptoError(key_wiped): This key was wiped when the vault locked");
        EXPECT_EQ(e.code(), CryptoErrorCode::keyWiped);
    }
    const std::pair<CryptoErrorCode, const char*> names[] = {
        {CryptoErrorCode::malformed, "malformed"},
        {CryptoErrorCode::unsupported, "unsupported"},
        {CryptoErrorCode::invalidArgument, "invalid_argument"},
        {CryptoErrorCode::decryptFailed, "decrypt_failed"},
        {CryptoErrorCode::signatureInvalid, "signature_invalid"},
        {CryptoErrorCode::contextMismatch, "context_mismatch"},
        {CryptoErrorCode::keyMismatch, "key_mismatch"},
        {CryptoErrorCode::keyWiped, "key_wiped"},
        {CryptoErrorCode::untrusted, "untrusted"},
        {CryptoErrorCode::stale, "stale"},
        {CryptoErrorCode::leaseExpired, "lease_expired"},
    };
    for (const auto& [code, name] : names)
        EXPECT_STREQ(cryptoErrorCodeName(code), name);
}

} // namespace
