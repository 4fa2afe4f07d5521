// Shamir's secret sharing over GF(2^8), byte by byte.
//
// A share is the byte x (1 ... n) followed by one byte y = f_j(x) for each byte j of the secret, where f_j is a
// random polynomial of degree k - 1 whose constant term is that secret byte. Any k shares give the secret back;
// fewer give unrelated bytes without failing (combining does not know the threshold).
//
// The field is the AES field: polynomials over GF(2) reduced modulo x^8 + x^4 + x^3 + x + 1 (0x11B).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "crypto/encoding.h"

namespace zelvon {

inline constexpr int kShamirMaxShares = 255;

// Multiplication in GF(2^8) modulo 0x11B. Runs in the same time for every input.
std::uint8_t gfMul(std::uint8_t a, std::uint8_t b);
// The multiplicative inverse a^254; gfInv(0) is 0.
std::uint8_t gfInv(std::uint8_t a);

// Splits the secret into n shares of which any k reconstruct it; shares in order of x = 1 ... n. The caller owns
// (and wipes) the shares. Failures: invalid_argument "secret must not be empty",
// invalid_argument "Require 1 <= threshold <= shares <= 255".
std::vector<Bytes> shamirSplit(ByteView secret, int shares, int threshold);

// Interpolates all given shares at zero; the result is one byte shorter than a share. Failures, each share checked
// in list order for length, then a zero x, then a repeated x: invalid_argument "No shares",
// malformed "Shares have inconsistent lengths", malformed "Shares must have distinct non-zero x".
Bytes shamirCombine(const std::vector<Bytes>& shares);

namespace detail {
// shamirSplit with its coefficients drawn from the given source. A source that answers another length than asked
// is refused with invalid_argument "random() returned the wrong length".
std::vector<Bytes> shamirSplit(const std::function<Bytes(std::size_t)>& random, ByteView secret, int shares,
                               int threshold);
} // namespace detail

} // namespace zelvon
