/*
 * Turns CborValue trees into bytes and bytes back into trees. Encoding runs from cborEncode
 * through the recursive write, which puts a head from writeHead before the content. Decoding runs
 * from cborDecode into Decoder::item, which calls itself for nested items and moves one shared
 * position forward through the buffer. Lengths are checked against the bytes left before they are
 * read, and malformed input ends in a CborFormatError. The CborMap functions keep insertion order,
 * which write then puts on the wire unchanged.
 */
#include "core/passkeys/cbor.h"

#include <map>
#include <optional>
#include <utility>

namespace zelvon {

// There is no default case, so a compiler can warn about a kind added to the enum but not here.
// The last return covers a value outside the enumerators.
const char* cborKindName(CborKind kind) {
    switch (kind) {
    case CborKind::null:
        return "null";
    case CborKind::boolean:
        return "boolean";
    case CborKind::integer:
        return "integer";
    case CborKind::bytes:
        return "bytes";
    case CborKind::text:
        return "text";
    case CborKind::array:
        return "array";
    case CborKind::map:
        return "map";
    }
    return "unknown";
}

CborValue::CborValue(const CborValue& other) = default;
CborValue::CborValue(CborValue&& other) noexcept = default;
CborValue& CborValue::operator=(const CborValue& other) = default;
CborValue& CborValue::operator=(CborValue&& other) noexcept = default;
CborValue::~CborValue() = default;

CborMap::CborMap() = default;
CborMap::CborMap(const CborMap& other) = default;
CborMap::CborMap(CborMap&& other) noexcept = default;
CborMap& CborMap::operator=(const CborMap& other) = default;
CborMap& CborMap::operator=(CborMap&& other) noexcept = default;
CborMap::~CborMap() = default;

// A linear scan using deep equality; the kind is part of it, so integer 1 does not match text "1".
// The pointer aims into the entry vector and may dangle after the next append.
const CborValue* CborMap::find(const CborValue& key) const {
    for (const CborEntry& entry : _entries)
        if (entry.key == key)
            return &entry.value;
    return nullptr;
}

CborValue* CborMap::find(const CborValue& key) {
    for (CborEntry& entry : _entries)
        if (entry.key == key)
            return &entry.value;
    return nullptr;
}

// Keeps the entry's position: setting key 1 to c in {1: a, 2: b} gives {1: c, 2: b}.
void CborMap::set(CborValue key, CborValue value) {
    if (CborValue* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    append(std::move(key), std::move(value));
}

// An equal key added this way stays as a second entry: find returns the first, while write emits
// both.
void CborMap::append(CborValue key, CborValue value) {
    _entries.push_back(CborEntry{std::move(key), std::move(value)});
}

bool operator==(const CborMap& a, const CborMap& b) {
    return a._entries == b._entries;
}

namespace {

constexpr std::uint8_t majorUnsigned = 0;
constexpr std::uint8_t majorNegative = 1;
constexpr std::uint8_t majorBytes = 2;
constexpr std::uint8_t majorText = 3;
constexpr std::uint8_t majorArray = 4;
constexpr std::uint8_t majorMap = 5;
constexpr std::uint8_t majorTag = 6;

// The head of an item in its shortest form: the major type in the top three bits, the argument after it.
void writeHead(Bytes& out, std::uint8_t major, std::uint64_t n) {
    const auto first = static_cast<std::uint8_t>(major << 5);
    int width = 0;
    // Arguments up to 23 sit in the first byte itself, because 24 to 27 there announce 1, 2, 4 or
    // 8 bytes that follow.
    if (n < 24) {
        out.push_back(static_cast<std::uint8_t>(first | n));
        return;
    }
    if (n <= 0xFF) {
        out.push_back(first | 24);
        width = 1;
    } else if (n <= 0xFFFF) {
        out.push_back(first | 25);
        width = 2;
    } else if (n <= 0xFFFFFFFFu) {
        out.push_back(first | 26);
        width = 4;
    } else {
        out.push_back(first | 27);
        width = 8;
    }
    // Big-endian, high byte first: unsigned 500 (0x01F4) becomes 19 01 F4.
    for (int i = width - 1; i >= 0; --i)
        out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

void write(Bytes& out, const CborValue& value) {
    switch (value.kind()) {
    case CborKind::null:
        out.push_back(0xF6);
        return;
    case CborKind::boolean:
        out.push_back(value.asBool() ? 0xF5 : 0xF4);
        return;
    case CborKind::integer: {
        const std::int64_t i = value.asInt();
        // CBOR stores a negative i as -1 - i. Flipping the bits gives that without overflow: -500
        // is stored as 499, and the lowest 64-bit value as 2^63 - 1.
        if (i >= 0)
            writeHead(out, majorUnsigned, static_cast<std::uint64_t>(i));
        else
            writeHead(out, majorNegative, ~static_cast<std::uint64_t>(i)); // -1 - i
        return;
    }
    case CborKind::bytes: {
        const Bytes& bytes = value.asBytes();
        writeHead(out, majorBytes, bytes.size());
        out.insert(out.end(), bytes.begin(), bytes.end());
        return;
    }
    case CborKind::text: {
        const std::string& text = value.asText();
        // The length counts UTF-8 bytes, not characters.
        writeHead(out, majorText, text.size());
        out.insert(out.end(), text.begin(), text.end());
        return;
    }
    case CborKind::array:
        writeHead(out, majorArray, value.asArray().size());
        for (const CborValue& item : value.asArray())
            write(out, item);
        return;
    case CborKind::map:
        // The head counts pairs, so a map of two entries is followed by four items.
        writeHead(out, majorMap, value.asMap().size());
        for (const CborEntry& entry : value.asMap()) {
            write(out, entry.key);
            write(out, entry.value);
        }
        return;
    }
}

// Keys that decoding merges when they repeat: integers, texts, booleans and null, compared by value.
using MergeKey = std::variant<std::monostate, bool, std::int64_t, std::string>;

// Byte-string, array and map keys give nullopt, which keeps them out of merging. Variants compare
// by alternative first, so true and 1 remain different keys.
std::optional<MergeKey> mergeKey(const CborValue& key) {
    switch (key.kind()) {
    case CborKind::null:
        return MergeKey(std::monostate{});
    case CborKind::boolean:
        return MergeKey(key.asBool());
    case CborKind::integer:
        return MergeKey(key.asInt());
    case CborKind::text:
        return MergeKey(key.asText());
    default:
        return std::nullopt;
    }
}

// Holds a view, not a copy, so the buffer must outlive the decoder.
class Decoder {
public:
    explicit Decoder(ByteView bytes)
        : _bytes(bytes) {}

    // Reads one item at pos and leaves pos just after it. The depth is the number of arrays and
    // maps around the item.
    CborValue item(std::size_t& pos, int depth) {
        if (pos >= _bytes.size())
            throw CborFormatError("Truncated CBOR");
        const std::uint8_t initial = _bytes[pos++];
        const std::uint8_t major = initial >> 5;
        const std::uint8_t info = initial & 0x1F;

        if (major == majorTag)
            throw CborFormatError("Unsupported CBOR type");
        // Handled before readArgument, because here the low bits select a value, not a length.
        // Floats, undefined and the break byte all reach the default and are refused.
        if (major == 7) {
            switch (info) {
            case 20:
                return false;
            case 21:
                return true;
            case 22:
                return nullptr;
            default:
                throw CborFormatError("Unsupported CBOR simple value");
            }
        }

        const std::uint64_t argument = readArgument(pos, info);
        switch (major) {
        case majorUnsigned:
            return static_cast<std::int64_t>(checkedInteger(argument));
        case majorNegative:
            // The largest accepted argument, 2^63 - 1, gives exactly the lowest signed 64-bit
            // value, so the subtraction cannot overflow.
            return -1 - static_cast<std::int64_t>(checkedInteger(argument));
        case majorBytes:
            return content(pos, argument);
        case majorText: {
            Bytes raw = content(pos, argument);
            if (!isValidUtf8(raw))
                throw CborFormatError("Invalid UTF-8");
            return std::string(raw.begin(), raw.end());
        }
        case majorArray: {
            const std::uint64_t count = checkedCount(argument, depth);
            // The count is not trusted for allocation: the list grows as items arrive, and each item takes at
            // least one byte, so a count beyond the buffer ends in "Truncated CBOR".
            CborArray items;
            for (std::uint64_t i = 0; i < count; ++i)
                items.push_back(item(pos, depth + 1));
            return items;
        }
        default: { // majorMap
            const std::uint64_t count = checkedCount(argument, depth);
            CborMap map;
            std::map<MergeKey, std::size_t> seen; // merged key -> entry index, so repeated keys cost no scan
            std::vector<CborEntry> entries;
            for (std::uint64_t i = 0; i < count; ++i) {
                // Separate statements fix the reading order; as arguments of one call, the value
                // could be read before its key.
                CborValue key = item(pos, depth + 1);
                CborValue value = item(pos, depth + 1);
                std::optional<MergeKey> merged = mergeKey(key);
                if (merged) {
                    // entries.size() is the index this entry gets if it is pushed below. For 1: a,
                    // 2: b, 1: c the third pair finds index 0 and overwrites a, giving {1: c, 2:
                    // b}.
                    const auto [at, inserted] = seen.emplace(std::move(*merged), entries.size());
                    if (!inserted) {
                        entries[at->second].value = std::move(value);
                        continue;
                    }
                }
                entries.push_back(CborEntry{std::move(key), std::move(value)});
            }
            for (CborEntry& entry : entries)
                map.append(std::move(entry.key), std::move(entry.value));
            return map;
        }
        }
    }

private:
    std::uint64_t readArgument(std::size_t& pos, std::uint8_t info) {
        if (info < 24)
            return info;
        // 28 to 30 are reserved and 31 marks an indefinite length.
        if (info > 27)
            throw CborFormatError("Unsupported CBOR length");
        const std::size_t width = std::size_t{1} << (info - 24);
        // item has already checked pos against the size, so this subtraction cannot wrap below
        // zero.
        if (_bytes.size() - pos < width)
            throw CborFormatError("Truncated CBOR");
        std::uint64_t n = 0;
        for (std::size_t i = 0; i < width; ++i)
            n = (n << 8) | _bytes[pos++];
        return n;
    }

    // An integer argument must fit a signed 64-bit value; a larger one is refused rather than wrapped.
    static std::uint64_t checkedInteger(std::uint64_t argument) {
        if (argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw CborFormatError("CBOR integer out of range");
        return argument;
    }

    // A count of 2^63 or more can never be met by the buffer; it is refused rather than read as empty.
    static std::uint64_t checkedCount(std::uint64_t count, int depth) {
        if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw CborFormatError("Truncated CBOR");
        // Limits the recursion and so the stack use. The outermost container has depth 0, so 64
        // nested containers pass and a 65th is refused.
        if (depth >= cborMaxDepth)
            throw CborFormatError("CBOR nested too deeply");
        return count;
    }

    Bytes content(std::size_t& pos, std::uint64_t length) {
        // Compares with the bytes left instead of adding length to pos, which could wrap for a
        // huge length.
        if (length > _bytes.size() - pos)
            throw CborFormatError("Truncated CBOR");
        const auto begin = _bytes.begin() + static_cast<std::ptrdiff_t>(pos);
        pos += static_cast<std::size_t>(length);
        return Bytes(begin, begin + static_cast<std::ptrdiff_t>(length));
    }

    ByteView _bytes;
};

} // namespace

Bytes cborEncode(const CborValue& value) {
    Bytes out;
    write(out, value);
    return out;
}

// An offset at or past the end fails as truncated. For the bytes 01 02 and offset 0, the result is
// 1 with next equal to 1.
CborDecoded cborDecode(ByteView bytes, std::size_t offset) {
    Decoder decoder(bytes);
    std::size_t pos = offset;
    CborValue value = decoder.item(pos, 0);
    return CborDecoded{std::move(value), pos};
}

} // namespace zelvon
