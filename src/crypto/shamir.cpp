/*
 * Splits a secret into shares and puts it together again, in a field of 256 elements where adding
 * and subtracting are both XOR. Splitting evaluates one polynomial per secret byte at x = 1, 2 and
 * so on; combining weights the shares so that the value at zero, the secret byte, comes out. Both
 * use gfMul, and combining divides by means of gfInv.
 */
#include "crypto/shamir.h"

#include "crypto/sodium.h"

namespace zelvon {

std::uint8_t gfMul(std::uint8_t a, std::uint8_t b) {
    // Over the bits of b from the lowest: add a where the bit is set, then multiply a by x. Masks instead of
    // branches, so that share bytes do not steer the timing.
    std::uint8_t result = 0;
    for (int bit = 0; bit < 8; ++bit) {
        // -(b & 1) becomes 0x00 or 0xFF, so a is either dropped or kept whole.
        result ^= static_cast<std::uint8_t>(a & static_cast<std::uint8_t>(-(b & 1)));
        const auto carry = static_cast<std::uint8_t>(-(a >> 7));
        // A bit shifted out at the top is replaced by 0x1B: 0x80 becomes 0x1B, while 0x40 simply
        // becomes 0x80.
        a = static_cast<std::uint8_t>((a << 1) ^ (0x1B & carry));
        b = static_cast<std::uint8_t>(b >> 1);
    }
    return result;
}

std::uint8_t gfInv(std::uint8_t a) {
    // a^254 = a^2 · a^4 · ... · a^128; 0 stays 0.
    std::uint8_t square = a;
    std::uint8_t result = 1;
    // The exponents 2 + 4 + ... + 128 add up to 254. Since a^255 = 1 for non-zero a, a^254 is the
    // inverse.
    for (int i = 0; i < 7; ++i) {
        square = gfMul(square, square);
        result = gfMul(result, square);
    }
    return result;
}

namespace detail {

std::vector<Bytes> shamirSplit(const std::function<Bytes(std::size_t)>& random, ByteView secret, int shares,
                               int threshold) {
    if (secret.empty())
        fail(CryptoErrorCode::invalidArgument, "secret must not be empty");
    // x is one byte and cannot be 0, where the polynomial is the secret itself; that leaves 255
    // shares.
    if (threshold < 1 || threshold > shares || shares > kShamirMaxShares)
        fail(CryptoErrorCode::invalidArgument, "Require 1 <= threshold <= shares <= 255");

    const std::size_t length = secret.size();
    const auto degree = static_cast<std::size_t>(threshold - 1);
    Bytes coefficients;
    // Set up before the buffer is filled, so the wrong-length failure wipes it too.
    WipeOnExit guard{&coefficients};
    // With threshold 1 there are no coefficients, and each share carries the secret unchanged
    // after its x byte.
    if (degree > 0) {
        // A 32-byte secret with threshold 3 draws 2 * 32 = 64 bytes, two neighbouring ones per
        // secret byte.
        coefficients = random(degree * length);
        if (coefficients.size() != degree * length)
            fail(CryptoErrorCode::invalidArgument, "random() returned the wrong length");
    }

    std::vector<Bytes> out;
    out.reserve(static_cast<std::size_t>(shares));
    for (int xi = 1; xi <= shares; ++xi) {
        const auto x = static_cast<std::uint8_t>(xi);
        Bytes share(length + 1);
        share[0] = x;
        for (std::size_t j = 0; j < length; ++j) {
            // Horner's rule from the highest coefficient c_{j,k-1} down to the secret byte.
            const std::uint8_t* c = coefficients.data() + degree * j; // c[m - 1] = c_{j,m}
            std::uint8_t y = 0;
            for (std::size_t m = degree; m >= 1; --m)
                y = static_cast<std::uint8_t>(gfMul(y, x) ^ c[m - 1]);
            // For degree 2 the loop leaves c2·x ^ c1, and this step gives c2·x^2 ^ c1·x ^ secret
            // byte.
            share[j + 1] = static_cast<std::uint8_t>(gfMul(y, x) ^ secret[j]);
        }
        out.push_back(std::move(share));
    }
    return out;
}

} // namespace detail

std::vector<Bytes> shamirSplit(ByteView secret, int shares, int threshold) {
    return detail::shamirSplit([](std::size_t n) { return randomBytes(n); }, secret, shares, threshold);
}

Bytes shamirCombine(const std::vector<Bytes>& shares) {
    if (shares.empty())
        fail(CryptoErrorCode::invalidArgument, "No shares");
    const std::size_t shareLength = shares.front().size();
    bool seen[256] = {};
    for (const Bytes& share : shares) {
        if (share.size() != shareLength || share.size() < 2)
            fail(CryptoErrorCode::malformed, "Shares have inconsistent lengths");
        const std::uint8_t x = share[0];
        // A repeated x would make a denominator zero, and as gfInv(0) is 0 the result would be
        // wrong without an error.
        if (x == 0 || seen[x])
            fail(CryptoErrorCode::malformed, "Shares must have distinct non-zero x");
        seen[x] = true;
    }

    // Lagrange coefficients at zero: l_i = prod_{m != i} x_m / (x_m - x_i); subtraction is XOR.
    std::vector<std::uint8_t> lagrange(shares.size());
    // The weights depend only on the x values, so one set serves all secret bytes. For x = 1 and 2
    // they are 2/3 and 1/3, with 2 ^ 1 = 3.
    for (std::size_t i = 0; i < shares.size(); ++i) {
        std::uint8_t numerator = 1;
        std::uint8_t denominator = 1;
        for (std::size_t m = 0; m < shares.size(); ++m) {
            if (m == i)
                continue;
            numerator = gfMul(numerator, shares[m][0]);
            denominator = gfMul(denominator, static_cast<std::uint8_t>(shares[m][0] ^ shares[i][0]));
        }
        lagrange[i] = gfMul(numerator, gfInv(denominator));
    }

    Bytes secret(shareLength - 1);
    for (std::size_t j = 0; j < secret.size(); ++j) {
        std::uint8_t value = 0;
        for (std::size_t i = 0; i < shares.size(); ++i)
            value ^= gfMul(lagrange[i], shares[i][j + 1]);
        secret[j] = value;
    }
    return secret;
}

} // namespace zelvon
