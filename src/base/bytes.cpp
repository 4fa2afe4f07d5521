/*
 * Converts, joins, compares and wipes byte buffers; the Bytes overload of wipe goes through the
 * span one.
 */
#include "base/bytes.h"

#include <string.h> // explicit_bzero: a wipe the compiler may not leave out

namespace zelvon {

std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high four bits come first: 0xaf gives index 10, 'a', then index 15, 'f'.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 15];
    }
    return out;
}

Bytes concatBytes(std::initializer_list<ByteView> parts) {
    std::size_t total = 0;
    for (const auto& part : parts)
        total += part.size();
    Bytes out;
    // Reserving the full size avoids regrowth, which would leave copies of a secret in freed
    // memory.
    out.reserve(total);
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

bool equalBytes(ByteView a, ByteView b) {
    if (a.size() != b.size())
        return false;
    // Differences are gathered with OR and read only at the end; volatile keeps the loop from
    // being cut short. Two empty views are equal.
    volatile std::uint8_t acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        acc = acc | static_cast<std::uint8_t>(a[i] ^ b[i]);
    return acc == 0;
}

void wipe(std::span<std::uint8_t> buffer) {
    if (!buffer.empty())
        explicit_bzero(buffer.data(), buffer.size());
}

void wipe(Bytes& buffer) {
    wipe(std::span<std::uint8_t>(buffer));
}

void wipe(std::string& text) {
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
}

void wipe(std::initializer_list<Bytes*> buffers) {
    for (Bytes* b : buffers)
        if (b)
            wipe(*b);
}

} // namespace zelvon
