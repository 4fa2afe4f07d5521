#include "core/terminal/utf8_repair.h"

#include <cstdint>
#include <cstring>

namespace zelvon {

namespace {

constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Scans one sequence that starts with a non-ASCII byte. Answers its length when it is valid, minus the length of
// its maximal invalid part when it is not, and 0 when the bytes end while the sequence is still a valid prefix.
int scanUtf8Sequence(const std::uint8_t* p, std::size_t avail) {
    const std::uint8_t lead = p[0];
    int need = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        need = 2;
        low = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2;
    } else if (lead == 0xED) {
        need = 2;
        high = 0x9F;
    } else if (lead == 0xF0) {
        need = 3;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        need = 3;
        high = 0x8F;
    } else {
        return -1;
    }
    for (int j = 1; j <= need; ++j) {
        if (static_cast<std::size_t>(j) >= avail)
            return 0;
        const std::uint8_t b = p[j];
        const std::uint8_t lo = j == 1 ? low : 0x80;
        const std::uint8_t hi = j == 1 ? high : 0xBF;
        if (b < lo || b > hi)
            return -j;
    }
    return need + 1;
}

// The index of the first non-ASCII byte at or after i (n when none), eight bytes at a time: shell output is mostly
// ASCII and this scan runs over every byte of it.
std::size_t skipAscii(const std::uint8_t* data, std::size_t i, std::size_t n) {
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, data + i, sizeof(word));
        if (word & kHighBits)
            break;
        i += 8;
    }
    while (i < n && data[i] < 0x80)
        ++i;
    return i;
}

} // namespace

std::string_view Utf8Repair::feed(std::string_view chunk) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(chunk.data());
    const std::size_t n = chunk.size();
    std::size_t i = 0;
    bool repaired = false;
    _buffer.clear();

    if (!_pending.empty()) {
        repaired = true;
        const std::size_t k = _pending.size();
        std::uint8_t joined[8];
        std::size_t avail = 0;
        for (char c : _pending)
            joined[avail++] = static_cast<std::uint8_t>(c);
        for (std::size_t j = 0; j < n && j < 3; ++j)
            joined[avail++] = data[j];
        const int r = scanUtf8Sequence(joined, avail);
        if (r == 0) {
            _pending.assign(reinterpret_cast<const char*>(joined), avail);
            return {};
        }
        const std::size_t length = static_cast<std::size_t>(r > 0 ? r : -r);
        if (r > 0)
            _buffer.append(reinterpret_cast<const char*>(joined), length);
        else
            _buffer.append(kUtf8Replacement);
        i = length - k;
        _pending.clear();
    }

    std::size_t runStart = i;
    while (i < n) {
        i = skipAscii(data, i, n);
        if (i == n)
            break;
        const int r = scanUtf8Sequence(data + i, n - i);
        if (r > 0) {
            i += static_cast<std::size_t>(r);
            continue;
        }
        if (!repaired) {
            repaired = true;
            _buffer.reserve(n + 8);
        }
        _buffer.append(chunk.substr(runStart, i - runStart));
        if (r == 0) {
            _pending.assign(chunk.substr(i));
            return _buffer;
        }
        _buffer.append(kUtf8Replacement);
        i += static_cast<std::size_t>(-r);
        runStart = i;
    }
    if (!repaired)
        return chunk;
    _buffer.append(chunk.substr(runStart));
    return _buffer;
}

std::string_view Utf8Repair::finish() {
    _buffer.clear();
    if (!_pending.empty()) {
        _pending.clear();
        _buffer.assign(kUtf8Replacement);
    }
    return _buffer;
}

} // namespace zelvon
