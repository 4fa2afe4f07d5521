#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "crypto/shamir.h"
#include "crypto/sodium.h"

using namespace zelvon;

namespace {

template <typename F> std::pair<std::string, std::string> failureOf(F&& action) {
    try {
        action();
    } catch (const CryptoError& e) {
        return {e.codeName(), e.message().toStdString()};
    }
    return {"", "(no failure)"};
}

Bytes hexBytes(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A fixed coefficient source, so that a split is reproducible.
std::function<Bytes(std::size_t)> fixedRandom(Bytes bytes) {
    return [bytes](std::size_t) { return bytes; };
}

std::vector<Bytes> pick(const std::vector<Bytes>& shares, const std::vector<std::size_t>& indices) {
    std::vector<Bytes> out;
    for (std::size_t i : indices)
        out.push_back(shares[i]);
    return out;
}

// A random choice of count distinct indices below n, in random order.
std::vector<std::size_t> randomSubset(std::size_t n, std::size_t count) {
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), 0);
    for (std::size_t i = n - 1; i > 0; --i)
        std::swap(all[i], all[randomUniform(static_cast<std::uint32_t>(i + 1))]);
    all.resize(count);
    return all;
}

TEST(GaloisField, MultipliesInTheAesField) {
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(gfMul(static_cast<std::uint8_t>(a), 1), a);
        EXPECT_EQ(gfMul(1, static_cast<std::uint8_t>(a)), a);
        EXPECT_EQ(gfMul(static_cast<std::uint8_t>(a), 0), 0);
    }
    // x^7 · x = x^8, which reduces to x^4 + x^3 + x + 1.
    EXPECT_EQ(gfMul(0x80, 0x02), 0x1B);
    EXPECT_EQ(gfMul(0x02, 0x80), 0x1B);
    EXPECT_EQ(gfMul(0x57, 0x83), 0xC1);
    EXPECT_EQ(gfMul(0x57, 0x13), 0xFE);
}

TEST(GaloisField, InvertsEveryNonZeroByte) {
    EXPECT_EQ(gfInv(0), 0);
    EXPECT_EQ(gfInv(1), 1);
    for (int a = 1; a < 256; ++a)
        EXPECT_EQ(gfMul(static_cast<std::uint8_t>(a), gfInv(static_cast<std::uint8_t>(a))), 1) << a;
}

TEST(ShamirSplit, MatchesAnIndependentEvaluation) {
    // Shares computed with log/exp tables and power sums: secret A0..A4, k = 3, n = 4,
    // coefficient c_{j,m} at (k - 1)·j + m - 1.
    const Bytes secret = hexBytes("a0a1a2a3a4");
    const Bytes coefficients = hexBytes("010253caff00801b117e");
    const std::vector<Bytes> shares = detail::shamirSplit(fixedRandom(coefficients), secret, 4, 3);
    const std::vector<Bytes> expected = {hexBytes("01a3385d38cb"), hexBytes("02aa0247d465"), hexBytes("03a99bb84f0a"),
                                         hexBytes("0484e2733e41")};
    EXPECT_EQ(shares, expected);
    EXPECT_EQ(shamirCombine(pick(shares, {3, 0, 2})), secret);
}

TEST(ShamirSplit, WithThresholdOneEveryShareIsTheSecret) {
    const Bytes secret = randomBytes(32);
    const std::vector<Bytes> shares = shamirSplit(secret, 5, 1);
    ASSERT_EQ(shares.size(), 5u);
    for (std::size_t i = 0; i < shares.size(); ++i) {
        ASSERT_EQ(shares[i].size(), 33u);
        EXPECT_EQ(shares[i][0], i + 1);
        EXPECT_EQ(Bytes(shares[i].begin() + 1, shares[i].end()), secret);
        EXPECT_EQ(shamirCombine({shares[i]}), secret);
    }
}

TEST(ShamirSplit, AnyThresholdSubsetInAnyOrderReconstructsAndFewerDoNot) {
    const Bytes secret = randomBytes(32);
    const std::vector<Bytes> shares = shamirSplit(secret, 5, 3);
    // Every 3 of the 5, in every order.
    std::vector<std::size_t> order = {0, 1, 2, 3, 4};
    int subsets = 0;
    do {
        if (!std::is_sorted(order.begin() + 3, order.end()))
            continue; // each choice of the first three once per order of them
        ++subsets;
        EXPECT_EQ(shamirCombine(pick(shares, {order[0], order[1], order[2]})), secret);
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(subsets, 60);
    EXPECT_EQ(shamirCombine(shares), secret);
    EXPECT_EQ(shamirCombine(pick(shares, {4, 1, 3, 0})), secret);
    // Two shares combine without failing, to something else.
    for (std::size_t a = 0; a < 5; ++a)
        for (std::size_t b = a + 1; b < 5; ++b)
            EXPECT_NE(shamirCombine(pick(shares, {a, b})), secret);
}

TEST(ShamirSplit, UpTo255SharesWithAnyThreshold) {
    struct Case {
        int shares;
        int threshold;
    };
    const Bytes secret = randomBytes(32);
    for (const Case c : {Case{255, 255}, Case{255, 17}, Case{255, 2}, Case{40, 39}}) {
        SCOPED_TRACE(testing::Message() << c.shares << " shares, threshold " << c.threshold);
        const std::vector<Bytes> shares = shamirSplit(secret, c.shares, c.threshold);
        ASSERT_EQ(shares.size(), static_cast<std::size_t>(c.shares));
        EXPECT_EQ(shares.back()[0], c.shares);
        for (int round = 0; round < 4; ++round) {
            const auto k = static_cast<std::size_t>(c.threshold);
            EXPECT_EQ(shamirCombine(pick(shares, randomSubset(shares.size(), k))), secret);
            EXPECT_NE(shamirCombine(pick(shares, randomSubset(shares.size(), k - 1))), secret);
        }
        EXPECT_EQ(shamirCombine(shares), secret);
    }
}

TEST(ShamirSplit, RefusesBadArguments) {
    const std::string range = "Require 1 <= threshold <= shares <= 255";
    struct Case {
        std::size_t secretLength;
        int shares;
        int threshold;
        std::string message;
    };
    const Case cases[] = {
        {32, 5, 0, range},
        {32, 3, 4, range},
        {32, 256, 2, range},
        {32, 256, 256, range},
        {32, 0, 0, range},
        {32, -1, -2, range},
        {1, 255, 255, ""},
        {0, 3, 2, "secret must not be empty"},
        {0, 256, 0, "secret must not be empty"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.secretLength << " bytes, n " << c.shares << ", k " << c.threshold);
        const Bytes secret = randomBytes(c.secretLength);
        const auto failure = failureOf([&] { shamirSplit(secret, c.shares, c.threshold); });
        if (c.message.empty()) {
            EXPECT_EQ(failure.first, "");
        } else {
            EXPECT_EQ(failure.first, "invalid_argument");
            EXPECT_EQ(failure.second, c.message);
        }
    }
    for (std::size_t length : {0u, 31u, 33u}) {
        EXPECT_EQ(failureOf([&] { detail::shamirSplit(fixedRandom(Bytes(length)), randomBytes(16), 3, 3); }),
                  std::make_pair(std::string("invalid_argument"), std::string("random() returned the wrong length")));
    }
}

TEST(ShamirCombine, RefusesBrokenShareSets) {
    const std::vector<Bytes> shares = shamirSplit(randomBytes(32), 3, 2);
    const auto lengths = std::make_pair(std::string("malformed"), std::string("Shares have inconsistent lengths"));
    const auto distinct = std::make_pair(std::string("malformed"), std::string("Shares must have distinct non-zero x"));
    Bytes zeroX = shares[1];
    zeroX[0] = 0;
    Bytes shorter = shares[1];
    shorter.pop_back();
    struct Case {
        const char* name;
        std::vector<Bytes> shares;
        std::pair<std::string, std::string> failure;
    };
    const Case cases[] = {
        {"empty list", {}, {"invalid_argument", "No shares"}},
        {"same x twice", {shares[0], shares[1], shares[0]}, distinct},
        {"zero x", {shares[0], zeroX}, distinct},
        {"zero x first", {zeroX}, distinct},
        {"32 beside 33 bytes", {shares[0], shorter}, lengths},
        {"a single byte", {Bytes{1}}, lengths},
        {"empty share", {Bytes{}}, lengths},
        // Each share is checked for its length before its x.
        {"short share with a repeated x", {shares[0], Bytes(shares[0].begin(), shares[0].end() - 1)}, lengths},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { shamirCombine(c.shares); }), c.failure);
    }
}

} // namespace
