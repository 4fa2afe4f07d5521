// Byte buffers: the plain buffer type, views, comparison and the wiping of secrets.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvon {

// A plain byte buffer. Secrets in it are overwritten with wipe() as soon as they are no longer needed.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Lower-case hexadecimal, no separator.
std::string toHex(ByteView bytes);

Bytes concatBytes(std::initializer_list<ByteView> parts);

// Constant-time comparison (no early exit over equal lengths).
bool equalBytes(ByteView a, ByteView b);

// Overwrites every present buffer with zeros; null entries are skipped. Lengths are kept.
void wipe(std::initializer_list<Bytes*> buffers);
void wipe(Bytes& buffer);
void wipe(std::span<std::uint8_t> buffer);
void wipe(std::string& text);

// Wipes the given buffers when the scope ends, on every exit path.
class WipeOnExit {
public:
    WipeOnExit(std::initializer_list<Bytes*> buffers)
        : _buffers(buffers) {}
    ~WipeOnExit() {
        for (Bytes* b : _buffers)
            if (b)
                wipe(*b);
    }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<Bytes*> _buffers;
};

// Overwrites a text that held a secret when the scope ends, on every exit path.
class WipeTextOnExit {
public:
    explicit WipeTextOnExit(std::string& text)
        : _text(text) {}
    ~WipeTextOnExit() { wipe(_text); }
    WipeTextOnExit(const WipeTextOnExit&) = delete;
    WipeTextOnExit& operator=(const WipeTextOnExit&) = delete;

private:
    std::string& _text;
};

// Views on text as bytes, for hashing and associated data.
inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

} // namespace zelvon
