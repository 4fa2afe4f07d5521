/*
 * Tests secret sharing over bytes, from field arithmetic up to rebuilding an organization's
 * recovery key. The first tests cover gfMul and gfInv; the next split a secret into shares, an x
 * byte followed by one y byte per secret byte, and combine subsets again. The OrgRecovery fixture
 * adds holders and a signing creator: createOrganizationRecovery seals one share per holder,
 * openRecoveryShare opens it, and reconstructRecoveryKey joins shares and compares the result with
 * the expected key. That last step wipes its shares, so another attempt needs them opened afresh.
 * Failures are compared as pairs of error kind and message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "crypto/envelope.h"
#include "crypto/key_wrap.h"
#include "crypto/org_recovery.h"
#include "crypto/shamir.h"
#include "support/crypto_test_support.h"

using namespace zelvon;

namespace {

using test::Failure;
using test::failureOf;

// Reads two digits per byte, so "01a3" gives 01 a3. An odd last digit is dropped, and std::stoi
// throws if a pair does not start with a hex digit.
Bytes hexBytes(std::string_view hex) {
    Bytes out;
    // Comparing i + 1 with the size, rather than i with size - 1, keeps an empty string from
    // wrapping the unsigned bound.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A fixed coefficient source, so that a split is reproducible.
std::function<Bytes(std::size_t)> fixedRandom(Bytes bytes) {
    // The requested length is ignored on purpose: RefusesBadArguments uses this to hand the split
    // too few or too many coefficients.
    return [bytes](std::size_t) { return bytes; };
}

// Copies the chosen shares in the order of the indices, which lets a test vary both the subset and
// its order. Indices are not checked and must lie below shares.size().
std::vector<Bytes> pick(const std::vector<Bytes>& shares, const std::vector<std::size_t>& indices) {
    std::vector<Bytes> out;
    for (std::size_t i : indices)
        out.push_back(shares[i]);
    return out;
}

// A random choice of count distinct indices below n, in random order.
std::vector<std::size_t> randomSubset(std::size_t n, std::size_t count) {
    // Needs n >= 1, since n - 1 below would wrap for 0, and count <= n, since resize would
    // otherwise append zeros that repeat index 0.
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), 0);
    // A Fisher-Yates shuffle: position i swaps with a position from 0 to i, itself included, so
    // that each order is equally likely when the draws are uniform. Cutting the shuffled list to
    // count then gives the subset.
    for (std::size_t i = n - 1; i > 0; --i)
        std::swap(all[i], all[randomUniform(static_cast<std::uint32_t>(i + 1))]);
    all.resize(count);
    return all;
}

TEST(GaloisField, MultipliesInTheAesField) {
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int a = 0; a < 256; ++a) {
        EXPECT_EQ(gfMul(static_cast<std::uint8_t>(a), 1), a);
        EXPECT_EQ(gfMul(1, static_cast<std::uint8_t>(a)), a);
        EXPECT_EQ(gfMul(static_cast<std::uint8_t>(a), 0), 0);
    }
    // x^7 · x = x^8, which reduces to x^4 + x^3 + x + 1.
    EXPECT_EQ(gfMul(0x80, 0x02), 0x1B);
    EXPECT_EQ(gfMul(0x02, 0x80), 0x1B);
    // Addition in this field is XOR, so a product is the XOR of shifted and reduced copies. For
    // the next line, 0x13 = 0x10 ^ 0x02 ^ 0x01, and 0x57 times those is 0x07, 0xAE and 0x57, which
    // XOR to 0xFE.
    EXPECT_EQ(gfMul(0x57, 0x83), 0xC1);
    EXPECT_EQ(gfMul(0x57, 0x13), 0xFE);
}

TEST(GaloisField, InvertsEveryNonZeroByte) {
    // Zero has no inverse; the function maps it to 0 instead of failing. The loop below therefore
    // starts at 1, as no product with 0 can be 1.
    EXPECT_EQ(gfInv(0), 0);
    EXPECT_EQ(gfInv(1), 1);
    for (int a = 1; a < 256; ++a)
        EXPECT_EQ(gfMul(static_cast<std::uint8_t>(a), gfInv(static_cast<std::uint8_t>(a))), 1) << a;
}

TEST(ShamirSplit, MatchesAnIndependentEvaluation) {
    // Shares computed with log/exp tables and power sums: secret A0..A4, k = 3, n = 4,
    // coefficient c_{j,m} at (k - 1)·j + m - 1.
    const Bytes secret = hexBytes("a0a1a2a3a4");
    // Five secret bytes with k = 3 take (3 - 1) · 5 = 10 coefficients, two per byte. The first
    // byte's polynomial is a0 + 01·x + 02·x², which gives a3 at x = 1 and aa at x = 2 (a0 ^ 02 ^
    // 08), the first y bytes of the first two expected shares.
    const Bytes coefficients = hexBytes("010253caff00801b117e");
    const std::vector<Bytes> shares = detail::shamirSplit(fixedRandom(coefficients), secret, 4, 3);
    const std::vector<Bytes> expected = {hexBytes("01a3385d38cb"), hexBytes("02aa0247d465"), hexBytes("03a99bb84f0a"),
                                         hexBytes("0484e2733e41")};
    EXPECT_EQ(shares, expected);
    // Shares with x = 4, 1, 3 suffice: three points fix a polynomial of degree 2, whichever they
    // are and in whatever order they come.
    EXPECT_EQ(shamirCombine(pick(shares, {3, 0, 2})), secret);
}

// With k = 1 there are no coefficients besides the secret byte itself, so the polynomial is
// constant and hides nothing.
TEST(ShamirSplit, WithThresholdOneEveryShareIsTheSecret) {
    const Bytes secret = randomBytes(32);
    const std::vector<Bytes> shares = shamirSplit(secret, 5, 1);
    ASSERT_EQ(shares.size(), 5u);
    for (std::size_t i = 0; i < shares.size(); ++i) {
        // One x byte and 32 y bytes. This is an ASSERT because the next lines index the share and
        // step past its first byte.
        ASSERT_EQ(shares[i].size(), 33u);
        EXPECT_EQ(shares[i][0], i + 1);
        EXPECT_EQ(Bytes(shares[i].begin() + 1, shares[i].end()), secret);
        EXPECT_EQ(shamirCombine({shares[i]}), secret);
    }
}

// Two points of a degree 2 polynomial interpolate to the wrong value at x = 0 unless the top
// coefficient is zero. For that to happen in all 32 bytes of a random secret's split is too
// unlikely to matter, so the inequality checks at the end are dependable.
TEST(ShamirSplit, AnyThresholdSubsetInAnyOrderReconstructsAndFewerDoNot) {
    const Bytes secret = randomBytes(32);
    const std::vector<Bytes> shares = shamirSplit(secret, 5, 3);
    // Every 3 of the 5, in every order.
    std::vector<std::size_t> order = {0, 1, 2, 3, 4};
    // There are 120 permutations of five indices. The last two positions are unused and can stand
    // in two orders, so keeping just the sorted one leaves 120 / 2 = 60 cases, which is 5 · 4 · 3.
    // The final count proves that the filter skipped no more than that.
    int subsets = 0;
    do {
        if (!std::is_sorted(order.begin() + 3, order.end()))
            continue; // each choice of the first three once per order of them
        ++subsets;
        EXPECT_EQ(shamirCombine(pick(shares, {order[0], order[1], order[2]})), secret);
    } while (std::next_permutation(order.begin(), order.end()));
    EXPECT_EQ(subsets, 60);
    // More shares than the threshold also work, because the extra points lie on the same
    // polynomial.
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
    // The largest n is 255 because x is a non-zero byte. Threshold 1 is left out since the k - 1
    // check below would then combine an empty list, which is refused with an error instead of
    // giving a wrong secret.
    for (const Case c : {Case{255, 255}, Case{255, 17}, Case{255, 2}, Case{40, 39}}) {
        SCOPED_TRACE(testing::Message() << c.shares << " shares, threshold " << c.threshold);
        const std::vector<Bytes> shares = shamirSplit(secret, c.shares, c.threshold);
        ASSERT_EQ(shares.size(), static_cast<std::size_t>(c.shares));
        // The last x equals n, so numbering runs up to 255 without wrapping to 0.
        EXPECT_EQ(shares.back()[0], c.shares);
        for (int round = 0; round < 4; ++round) {
            const auto k = static_cast<std::size_t>(c.threshold);
            // Each round draws new subsets, as trying all of them is out of reach for 255 shares.
            // For 255 of 255 the subset is the whole set and just its order varies.
            EXPECT_EQ(shamirCombine(pick(shares, randomSubset(shares.size(), k))), secret);
            EXPECT_NE(shamirCombine(pick(shares, randomSubset(shares.size(), k - 1))), secret);
        }
        EXPECT_EQ(shamirCombine(shares), secret);
    }
}

TEST(ShamirSplit, RefusesBadArguments) {
    const std::string range = "Require 1 <= threshold <= shares <= 255";
    // An empty message marks a case that must succeed.
    struct Case {
        std::size_t secretLength;
        int shares;
        int threshold;
        std::string message;
    };
    // The rows also pin the order of the checks: 0 bytes with n = 256 and k = 0 breaks both rules,
    // and the empty secret is the one reported. In the row with n = -1 and k = -2 the threshold is
    // below the share count, so just the lower bound can refuse it.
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
        // failureOf gives an empty kind when the action throws nothing.
        if (c.message.empty()) {
            EXPECT_EQ(failure.first, "");
        } else {
            EXPECT_EQ(failure.first, "invalid_argument");
            EXPECT_EQ(failure.second, c.message);
        }
    }
    // A 16 byte secret with k = 3 takes (3 - 1) · 16 = 32 random bytes, so 31 and 33 miss by one
    // on either side.
    for (std::size_t length : {0u, 31u, 33u}) {
        EXPECT_EQ(failureOf([&] { detail::shamirSplit(fixedRandom(Bytes(length)), randomBytes(16), 3, 3); }),
                  std::make_pair(std::string("invalid_argument"), std::string("random() returned the wrong length")));
    }
}

TEST(ShamirCombine, RefusesBrokenShareSets) {
    const std::vector<Bytes> shares = shamirSplit(randomBytes(32), 3, 2);
    const auto lengths = std::make_pair(std::string("malformed"), std::string("Shares have inconsistent lengths"));
    const auto distinct = std::make_pair(std::string("malformed"), std::string("Shares must have distinct non-zero x"));
    // The first byte of a share is its x. Zero is refused because the polynomial's value at x = 0
    // is the secret itself.
    Bytes zeroX = shares[1];
    zeroX[0] = 0;
    Bytes shorter = shares[1];
    shorter.pop_back();
    struct Case {
        const char* name;
        std::vector<Bytes> shares;
        std::pair<std::string, std::string> failure;
    };
    // A repeated x must be refused because interpolation divides by the difference of two x
    // values, which would be zero. A single byte is an x with no y, so it counts as a length error
    // even though it stands alone.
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

// ---- Organization recovery ----

// Sealed by an independent implementation (PyNaCl, hashlib): to the X25519 key 22 x 32, signed by the Ed25519 seed
// 33 x 32. The share for user "u7" of organization "o5" under recovery key id "rk-id-1" holds format 1, threshold 2,
// count 3 and the share x = 2 with y bytes 80..9f; the recovery copy holds the vault key 00..1f of "vault-1" at
// version 3.
constexpr const char* kShareVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4MjU1MTktc2VhbCIsInAiOiJyZWNvdmVyeS1zaGFyZSIsImtpZCI6IkkyQ1FyUmxlU3N4dkVPNG9ZUjBGUXciLCJz"
    "aWciOiJtTGpVNEt1SHAxeXcwaUNxemtrZEtnIn0.3072KDY6pODCYqh-NJr-dyzjfgxdXWcxOhnqeafSRGcKY1nfySjEpAkwuV5_loN-rkDQq9eCo"
    "1c2jRs0EaJbhECpI7Y0KpoCHhWO46gcz71f9w7IWfrEruT_Ubjq0hGra8MOqZyMXvB6V8cX_jxV9dyj5qM.9j2eRymvtOjp8_f_rxudRlwV6srwn4V"
    "Fm65vi2fVNwzBxjHDik_9kpXDdO9ld9SfcktCT504uo6wBNHxuDnDDQ";
constexpr const char* kRecoveryCopyVector =
    "znv1.eyJ2IjoxLCJhbGciOiJ4MjU1MTktc2VhbCIsInAiOiJ2YXVsdC1rZXktcmVjb3ZlcnkiLCJraWQiOiJJMkNRclJsZVNzeHZFTzRvWVIwRlF3"
    "Iiwia3YiOjMsInNpZyI6Im1MalU0S3VIcDF5dzBpQ3F6a2tkS2cifQ.b_QAlyjHjgMmu6o1YFtZtAlTJhSSVcyQx6QU2dgnXEd1Xee6l5l_4HfT4ha"
    "Hm4ppQlXe8FMp5nrsmOPNS1Y6LR0C0HQKG4yduD1kU0UKxqewk1pSmSGMlXo6brXcjh8swbP9VVhJETIw2djgb_Ag_g.WI7q1QVSSKB-mCQK9otvJr"
    "q9mpJe4cG_jVMLLg4YjGvC430Bk1WUyhj13h7q29_GpV-7qfwuizwQTnBJ_1g0BQ";

// Holds for an empty buffer too, so callers also check the size to tell a wiped share from a
// missing one.
bool allZero(const Bytes& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// A recovery admin with private keys, so a test can both seal to and open as this user.
struct Holder {
    std::string userId;
    KeySet keys;
};

// The framework builds a new fixture for each test, so holders and creator have fresh keys every
// time.
class OrgRecovery : public testing::Test {
protected:
    std::vector<Holder> holders = {{"u1", KeySet::generate()}, {"u2", KeySet::generate()}, {"u3", KeySet::generate()}};
    SignKeyPair creator = SignKeyPair::fromSeed(randomBytes(32));

    // Keeps the order of holders, on which open() and the x values depend: holder i receives the
    // share with x = i + 1.
    std::vector<RecoveryHolder> recoveryHolders() const {
        std::vector<RecoveryHolder> out;
        for (const Holder& h : holders)
            out.push_back({h.userId, h.keys.box});
        return out;
    }

    // The index picks both the share and its holder, so the split must come from recoveryHolders()
    // or a leading part of it. The organization is fixed as "o5" and must match the one given at
    // set-up.
    OpenedShare open(const RecoverySplit& split, std::size_t i) const {
        return openRecoveryShare(split.shares[i].sealedShare, holders[i].keys.box, "o5", split.recoveryKey.id(),
                                 holders[i].userId, creator);
    }
};

TEST_F(OrgRecovery, OpensSharesAndCopiesSealedByAnotherImplementation) {
    const BoxKeyPair own = BoxKeyPair::fromPrivate(Bytes(32, 0x22));
    const SignKeyPair signer = SignKeyPair::fromSeed(Bytes(32, 0x33));
    OpenedShare opened = openRecoveryShare(kShareVector, own, "o5", "rk-id-1", "u7", signer);
    EXPECT_EQ(opened.threshold, 2);
    EXPECT_EQ(opened.count, 3);
    // The share is 33 bytes: x = 2, then y bytes counting up from 0x80.
    Bytes expected = {2};
    for (int i = 0; i < 32; ++i)
        expected.push_back(static_cast<std::uint8_t>(0x80 + i));
    EXPECT_EQ(opened.share, expected);

    const SymmetricKey vaultKey = unwrapVaultKeyWithRecovery(kRecoveryCopyVector, own, "o5", "vault-1", signer, 3);
    EXPECT_EQ(vaultKey.id(), "vault-1");
    EXPECT_EQ(vaultKey.version(), 3);
    Bytes expectedKey(32);
    std::iota(expectedKey.begin(), expectedKey.end(), 0);
    EXPECT_TRUE(equalBytes(vaultKey.bytes(), expectedKey));
    // The copy binds the organization, the vault and the version.
    EXPECT_EQ(failureOf([&] { unwrapVaultKeyWithRecovery(kRecoveryCopyVector, own, "o6", "vault-1", signer, 3); }),
              (Failure{"signature_invalid", "Envelope signature does not verify"}));
    // A wrong version has an error of its own, while the wrong organization above appears as a
    // signature that does not verify.
    EXPECT_EQ(failureOf([&] { unwrapVaultKeyWithRecovery(kRecoveryCopyVector, own, "o5", "vault-1", signer, 2); }),
              (Failure{"context_mismatch", "Envelope is for a different key version"}));
}

TEST_F(OrgRecovery, AnyTwoOfThreeHoldersRecoverTheGroupVaultKeys) {
    const RecoverySplit split = createOrganizationRecovery(recoveryHolders(), "o5", creator, 2);
    EXPECT_EQ(split.threshold, 2);
    ASSERT_EQ(split.shares.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(split.shares[i].userId, holders[i].userId);
        const ParsedEnvelope parsed = parseEnvelope(split.shares[i].sealedShare);
        EXPECT_EQ(parsed.header().purpose(), purposes::recoveryShare);
        EXPECT_EQ(parsed.header().keyId(), holders[i].keys.box.id());
        // Shares carry no key version, unlike the copies of vault keys, which are opened against
        // one.
        EXPECT_FALSE(parsed.header().keyVersion());
        EXPECT_EQ(parsed.header().signer(), creator.id());
        OpenedShare opened = open(split, i);
        EXPECT_EQ(opened.threshold, 2);
        EXPECT_EQ(opened.count, 3);
        ASSERT_EQ(opened.share.size(), 33u);
        EXPECT_EQ(opened.share[0], i + 1) << "x follows the holders' order";
    }

    // Group vault keys were copied to the recovery key by a member.
    const SignKeyPair member = SignKeyPair::fromSeed(randomBytes(32));
    const SymmetricKey groupKey = SymmetricKey::generate("g-vault", 4);
    const std::string copy = wrapVaultKeyForRecovery(groupKey, split.recoveryKey, "o5", member);

    // All three pairs of holders, one of them in reverse order. The shares are opened again for
    // each pair because reconstruction zeroes them.
    for (const auto& pair : std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {2, 0}, {1, 2}}) {
        std::vector<OpenedShare> shares = {open(split, pair.first), open(split, pair.second)};
        BoxKeyPair recovered = reconstructRecoveryKey(shares, split.recoveryKey);
        EXPECT_EQ(recovered.id(), split.recoveryKey.id());
        for (const OpenedShare& s : shares)
            EXPECT_TRUE(allZero(s.share) && s.share.size() == 33u) << "shares are wiped after use";
        // The copy is checked against the member who made it, not against the creator who signed
        // the shares.
        const SymmetricKey opened = unwrapVaultKeyWithRecovery(copy, recovered, "o5", "g-vault", member, 4);
        EXPECT_TRUE(equalBytes(opened.bytes(), groupKey.bytes()));
        recovered.wipeKey();
    }
}

TEST_F(OrgRecovery, SetUpRefusesBadHolderListsBeforeMakingAKey) {
    const auto admins = recoveryHolders();
    const Failure threshold{"invalid_argument", "threshold must be between 1 and the number of admins"};
    // The threshold of 1 exceeds the zero holders as well, so this also shows that the empty list
    // is reported first.
    EXPECT_EQ(failureOf([&] { createOrganizationRecovery({}, "o5", creator, 1); }),
              (Failure{"invalid_argument", "At least one recovery admin is required"}));
    EXPECT_EQ(failureOf([&] { createOrganizationRecovery(admins, "o5", creator, 0); }), threshold);
    EXPECT_EQ(failureOf([&] { createOrganizationRecovery(admins, "o5", creator, 4); }), threshold);
    EXPECT_EQ(failureOf([&] { createOrganizationRecovery(admins, "o5", creator, -1); }), threshold);

    // A threshold of 2 fits 256 holders, so the check against the number of admins passes and the
    // limit of 255 shares is what refuses the list.
    std::vector<RecoveryHolder> many;
    for (int i = 0; i < 256; ++i)
        many.push_back({"u" + std::to_string(i), PublicKey(randomBytes(32))});
    EXPECT_EQ(failureOf([&] { createOrganizationRecovery(many, "o5", creator, 2); }),
              (Failure{"invalid_argument", "Require 1 <= threshold <= shares <= 255"}));
    // With one holder the share is the whole key, and threshold 1 is allowed.
    const RecoverySplit single = createOrganizationRecovery({admins[0]}, "o5", creator, 1);
    std::vector<OpenedShare> one = {open(single, 0)};
    EXPECT_EQ(reconstructRecoveryKey(one, single.recoveryKey).id(), single.recoveryKey.id());
}

TEST_F(OrgRecovery, SharesOpenOnlyForTheirHolderKeyAndSigner) {
    const RecoverySplit split = createOrganizationRecovery(recoveryHolders(), "o5", creator, 2);
    const std::string& sealed = split.shares[0].sealedShare;
    const BoxKeyPair& own = holders[0].keys.box;
    const std::string rk = split.recoveryKey.id();
    const Failure signatureFails{"signature_invalid", "Envelope signature does not verify"};
    // User, recovery key id and organization are each changed alone. None has a message of its
    // own: a share opened in another context fails as a bad signature.
    EXPECT_EQ(failureOf([&] { openRecoveryShare(sealed, own, "o5", rk, "u2", creator); }), signatureFails);
    EXPECT_EQ(failureOf([&] { openRecoveryShare(sealed, own, "o5", "another-rk", "u1", creator); }), signatureFails);
    EXPECT_EQ(failureOf([&] { openRecoveryShare(sealed, own, "o6", rk, "u1", creator); }), signatureFails);
    // Another box key is reported as a key mismatch, and another signer below as an unexpected
    // signer, so both can be told apart from a wrong context.
    EXPECT_EQ(failureOf([&] { openRecoveryShare(sealed, holders[1].keys.box, "o5", rk, "u1", creator); }),
              (Failure{"context_mismatch", "Envelope is for a different key"}));
    EXPECT_EQ(failureOf([&] { openRecoveryShare(sealed, own, "o5", rk, "u1", holders[0].keys.sign); }),
              (Failure{"signature_invalid", "Envelope is not signed by the expected key"}));

    // Plaintexts of another format or size.
    const Bytes share = randomBytes(33);
    // A valid plaintext is format, threshold and count, one byte each, then the 33 byte share: 36
    // bytes. These have format 2, 37 bytes, 35 bytes and none.
    for (const Bytes& plaintext : {concatBytes({Bytes{2, 2, 3}, share}), concatBytes({Bytes{1, 2, 3}, share, Bytes{0}}),
                                   concatBytes({Bytes{1, 2, 3}, ByteView(share).first(32)}), Bytes{}}) {
        // Sealed with the right context, purpose, recipient and signer, so that opening gets as
        // far as the plaintext and fails there.
        const std::string forged = boxSeal({{"org", "o5"}, {"rk", rk}, {"user", "u1"}}, plaintext,
                                           purposes::recoveryShare, own, {.signer = creator});
        EXPECT_EQ(failureOf([&] { openRecoveryShare(forged, own, "o5", rk, "u1", creator); }),
                  (Failure{"malformed", "Invalid recovery share"}));
    }
}

TEST_F(OrgRecovery, ReconstructionRefusesBadShareSetsAndWipesThemAllTheSame) {
    const RecoverySplit split = createOrganizationRecovery(recoveryHolders(), "o5", creator, 2);
    // A second split for the same holders has its own recovery key. Its shares open correctly but
    // belong to a different polynomial.
    const RecoverySplit earlier = createOrganizationRecovery(recoveryHolders(), "o5", creator, 2);
    const auto opened = [&](const RecoverySplit& s, std::size_t i) { return open(s, i); };
    // The threshold is altered after opening, since an edited envelope would already fail at its
    // signature.
    OpenedShare three = opened(split, 2);
    three.threshold = 3;
    // A separate opening of share 0, giving a second copy with x = 1.
    OpenedShare sameX = opened(split, 0);

    struct Case {
        const char* name;
        std::vector<OpenedShare> shares;
        Failure failure;
    };
    std::vector<Case> cases;
    cases.push_back({"no shares", {}, {"invalid_argument", "No shares"}});
    cases.push_back(
        {"thresholds 2 and 3", {opened(split, 0), three}, {"malformed", "Shares disagree on the threshold"}});
    cases.push_back({"one share of threshold 2", {opened(split, 1)}, {"invalid_argument", "Need 2 shares, got 1"}});
    cases.push_back({"an earlier split",
                     {opened(earlier, 0), opened(earlier, 2)},
                     {"key_mismatch", "Shares do not reconstruct the organisation recovery key"}});
    // These have x = 1 and x = 2 and agree on the threshold, so they combine without complaint.
    // The mix shows just when the rebuilt key is compared with the expected one.
    cases.push_back({"one share of each split",
                     {opened(split, 0), opened(earlier, 1)},
                     {"key_mismatch", "Shares do not reconstruct the organisation recovery key"}});
    cases.push_back(
        {"the same share twice", {opened(split, 0), sameX}, {"malformed", "Shares must have distinct non-zero x"}});
    // The cases are not const because reconstruction wipes the shares in place, which the inner
    // loop then checks after each failure.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf([&] { reconstructRecoveryKey(c.shares, split.recoveryKey); }), c.failure);
        for (const OpenedShare& s : c.shares)
            EXPECT_TRUE(s.share.size() == 33u && allZero(s.share));
    }
}

} // namespace
