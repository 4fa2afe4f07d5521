#include <gtest/gtest.h>

#include <cctype>
#include <random>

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

// A plain six-bits-at-a-time codec to hold the fast one against.
std::string referenceBase64Url(const Bytes& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::uint8_t b : bytes) {
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += alphabet[(bits >> held) & 63];
        }
    }
    if (held > 0)
        out += alphabet[(bits << (6 - held)) & 63];
    return out;
}

// Long texts go through the vector path in steps of 32 characters and the plain loop for the rest; every length
// and every position of a fault must come out as it does for a short text.
TEST(Base64Url, LongTextsAgreeWithAPlainCodecAtEveryLength) {
    std::mt19937 random(4711);
    for (std::size_t n = 0; n <= 300; ++n) {
        Bytes b(n);
        for (auto& x : b)
            x = static_cast<std::uint8_t>(random());
        const std::string text = toBase64Url(b);
        ASSERT_EQ(text, referenceBase64Url(b)) << n;
        ASSERT_EQ(fromBase64Url(text), b) << n;
        std::string written(base64UrlLength(n), '?');
        ASSERT_EQ(writeBase64Url(b, written.data()), written.data() + written.size());
        ASSERT_EQ(written, text);
    }
    // Every character value, at a position that moves through the steps: only the 64 of the alphabet decode.
    int accepted = 0;
    for (int c = 0; c < 256; ++c) {
        std::string text(96, 'A');
        text[static_cast<std::size_t>(c % 96)] = static_cast<char>(c);
        const bool inAlphabet = (c < 0x80 && std::isalnum(c)) || c == '-' || c == '_';
        if (inAlphabet) {
            EXPECT_EQ(toBase64Url(fromBase64Url(text)), text) << c;
            ++accepted;
        } else {
            EXPECT_EQ(messageOf([&] { fromBase64Url(text); }), kInvalid) << c;
        }
    }
    EXPECT_EQ(accepted, 64);
}

TEST(Base64Url, LongTextsKeepEveryStrictnessRule) {
    // 299 bytes: 399 characters, the last three a partial group. The vector path reads the first 384 characters in
    // whole steps and then the 32 that end with the last whole group (364 to 395), over the step before.
    const std::string valid = toBase64Url(Bytes(299, 0x5A));
    ASSERT_EQ(valid.size(), 399u);
    // The characters on each side of the alphabet's ranges, at the start, inside and at the end of a vector step,
    // and in the tail the plain loop reads.
    const char neighbours[] = {',', '.', '/', ':',  '@',  '[',    '^',    '`',   '{',
                               '=', '+', ' ', '\n', '\0', '\x7f', '\x80', '\xff'};
    for (std::size_t at : {0, 31, 32, 200, 364, 383, 384, 395, 396, 398})
        for (char c : neighbours) {
            std::string text = valid;
            text[at] = c;
            EXPECT_EQ(messageOf([&] { fromBase64Url(text); }), kInvalid) << at << ' ' << int(c);
        }
    // A last character with stray bits is refused; a bad character anywhere is reported before it, and a length of
    // 4k+1 before either.
    const std::string stray = valid.substr(0, 398) + "p"; // "o" with a stray low bit
    EXPECT_EQ(messageOf([&] { fromBase64Url(stray); }), kNonCanonical);
    for (std::size_t at : {5, 300, 390}) {
        std::string text = stray;
        text[at] = '+';
        EXPECT_EQ(messageOf([&] { fromBase64Url(text); }), kInvalid) << at;
    }
    EXPECT_EQ(messageOf([&] { fromBase64Url(valid.substr(0, 397)); }), kInvalid);
    EXPECT_EQ(fromBase64Url(valid), Bytes(299, 0x5A));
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

// ASCII runs are skipped many bytes at a time; a fault right after, inside or at the end of a long run must still
// be found, and text after a multi-byte character must still be checked.
TEST(Utf8, FaultsAfterLongAsciiRunsAreFound) {
    const std::vector<Bytes> faults = {
        bytesOf({0x80}),
        bytesOf({0xC0, 0x80}),
        bytesOf({0xED, 0xA0, 0x80}),
        bytesOf({0xF4, 0x90, 0x80, 0x80}),
        bytesOf({0xE2, 0x28, 0xA1}),
        bytesOf({0xFF}),
    };
    for (std::size_t before : {0, 1, 15, 16, 31, 32, 33, 63, 64, 100})
        for (std::size_t after : {0, 1, 40})
            for (const Bytes& fault : faults) {
                Bytes text(before, 'a');
                text.insert(text.end(), fault.begin(), fault.end());
                text.insert(text.end(), after, 'b');
                EXPECT_EQ(messageOf([&] { utf8String(text); }), "Invalid UTF-8")
                    << before << ' ' << toHex(fault) << ' ' << after;
                // The same behind a valid multi-byte character and a long run.
                Bytes later = utf8Bytes(QStringLiteral("\u00e9"));
                later.insert(later.end(), text.begin(), text.end());
                EXPECT_EQ(messageOf([&] { utf8QString(later); }), "Invalid UTF-8") << before << ' ' << toHex(fault);
            }
    // A truncated character as the last byte of a long text.
    Bytes truncated(70, 'x');
    truncated.push_back(0xE2);
    EXPECT_EQ(messageOf([&] { utf8String(truncated); }), "Invalid UTF-8");
    // Long valid texts mixing runs and characters are kept as they are.
    std::string mixed;
    for (int i = 0; i < 20; ++i)
        mixed += std::string(static_cast<std::size_t>(i * 7), 'q') + "\u00e9\u20ac\U0001F511";
    EXPECT_EQ(utf8String(asBytes(mixed)), mixed);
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
