// A small CBOR codec for the subset that CTAP2 messages and WebAuthn structures use: integers, byte and text
// strings, arrays, maps (kept in insertion order), booleans and null. No tags, floats or indefinite lengths.
//
// The encoder writes maps in the order their entries were added; callers build their maps with the keys already in
// CTAP2 canonical order. Heads always take their shortest form.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <QString>

#include "crypto/encoding.h"

namespace zelvon {

// The decoder's one failure: malformed or unsupported input. The message is one of "Truncated CBOR",
// "Unsupported CBOR length", "Unsupported CBOR type", "Unsupported CBOR simple value", "Invalid UTF-8",
// "CBOR integer out of range" and "CBOR nested too deeply".
class CborFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CborValue;
struct CborEntry;

using CborArray = std::vector<CborValue>;

// A CBOR map: entries in insertion order, no sorting. Lookups compare keys by value.
class CborMap {
public:
    CborMap();
    CborMap(std::initializer_list<CborEntry> entries);
    // Out of line, like CborValue's: an entry is complete only once CborValue is.
    CborMap(const CborMap& other);
    CborMap(CborMap&& other) noexcept;
    CborMap& operator=(const CborMap& other);
    CborMap& operator=(CborMap&& other) noexcept;
    ~CborMap();

    std::size_t size() const;
    bool empty() const;

    // The value of the first entry whose key equals `key`, or null when there is none.
    const CborValue* find(const CborValue& key) const;
    CborValue* find(const CborValue& key);
    bool contains(const CborValue& key) const { return find(key) != nullptr; }

    // Replaces the value of an entry with an equal key in place, else appends a new entry.
    void set(CborValue key, CborValue value);
    // Appends an entry without looking for an equal key.
    void append(CborValue key, CborValue value);

    const std::vector<CborEntry>& entries() const { return _entries; }
    std::vector<CborEntry>::const_iterator begin() const;
    std::vector<CborEntry>::const_iterator end() const;

    // Equal when both hold equal entries in the same order.
    friend bool operator==(const CborMap& a, const CborMap& b);

private:
    std::vector<CborEntry> _entries;
};

enum class CborKind { null, boolean, integer, bytes, text, array, map };

// "null", "boolean", "integer", "bytes", "text", "array", "map".
const char* cborKindName(CborKind kind);

// One CBOR data item. Only the kinds the codec supports can be held: floating-point numbers, pointers and other
// objects do not convert to a CborValue, so they are refused when the program is compiled.
class CborValue {
public:
    CborValue() = default; // null
    CborValue(std::nullptr_t) {}
    template <typename B>
    requires std::same_as<B, bool> CborValue(B value)
        : _value(value) {}
    template <typename I>
    requires std::integral<I> &&(!std::same_as<I, bool>)&&(!std::same_as<I, char>)CborValue(I value)
        : _value(_toInt64(value)) {}
    template <typename F>
    requires std::floating_point<F> CborValue(F)
    = delete;
    CborValue(Bytes bytes)
        : _value(std::move(bytes)) {}
    CborValue(ByteView bytes)
        : _value(Bytes(bytes.begin(), bytes.end())) {}
    // Text in UTF-8.
    CborValue(std::string text)
        : _value(std::move(text)) {}
    CborValue(std::string_view text)
        : _value(std::string(text)) {}
    CborValue(const char* text)
        : _value(std::string(text)) {}
    CborValue(const QString& text)
        : _value(text.toStdString()) {}
    CborValue(CborArray items)
        : _value(std::move(items)) {}
    CborValue(CborMap map)
        : _value(std::move(map)) {}

    // Out of line: the copies and moves of the nested variant are compiled once, in one place.
    CborValue(const CborValue& other);
    CborValue(CborValue&& other) noexcept;
    CborValue& operator=(const CborValue& other);
    CborValue& operator=(CborValue&& other) noexcept;
    ~CborValue();

    CborKind kind() const { return static_cast<CborKind>(_value.index()); }
    bool isNull() const { return kind() == CborKind::null; }
    bool isBool() const { return kind() == CborKind::boolean; }
    bool isInt() const { return kind() == CborKind::integer; }
    bool isBytes() const { return kind() == CborKind::bytes; }
    bool isText() const { return kind() == CborKind::text; }
    bool isArray() const { return kind() == CborKind::array; }
    bool isMap() const { return kind() == CborKind::map; }

    // Typed access; asking for another kind than the one held raises std::bad_variant_access.
    bool asBool() const { return std::get<bool>(_value); }
    std::int64_t asInt() const { return std::get<std::int64_t>(_value); }
    const Bytes& asBytes() const { return std::get<Bytes>(_value); }
    Bytes& asBytes() { return std::get<Bytes>(_value); }
    const std::string& asText() const { return std::get<std::string>(_value); }
    const CborArray& asArray() const { return std::get<CborArray>(_value); }
    CborArray& asArray() { return std::get<CborArray>(_value); }
    const CborMap& asMap() const { return std::get<CborMap>(_value); }
    CborMap& asMap() { return std::get<CborMap>(_value); }

    // Deep equality: same kind and equal contents (maps compare entry by entry, in order).
    friend bool operator==(const CborValue& a, const CborValue& b) { return a._value == b._value; }

private:
    template <typename I> static std::int64_t _toInt64(I value) {
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)) {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                throw std::invalid_argument("Cannot encode an integer above 2^63 - 1 as CBOR");
        }
        return static_cast<std::int64_t>(value);
    }

    // The order of the alternatives follows CborKind.
    std::variant<std::nullptr_t, bool, std::int64_t, Bytes, std::string, CborArray, CborMap> _value;
};

struct CborEntry {
    CborValue key;
    CborValue value;

    friend bool operator==(const CborEntry& a, const CborEntry& b) = default;
};

inline CborMap::CborMap(std::initializer_list<CborEntry> entries)
    : _entries(entries) {}
inline std::size_t CborMap::size() const {
    return _entries.size();
}
inline bool CborMap::empty() const {
    return _entries.empty();
}
inline std::vector<CborEntry>::const_iterator CborMap::begin() const {
    return _entries.begin();
}
inline std::vector<CborEntry>::const_iterator CborMap::end() const {
    return _entries.end();
}

// The CBOR encoding of one value (nested arrays and maps included).
Bytes cborEncode(const CborValue& value);

struct CborDecoded {
    CborValue value;
    // The offset of the first byte after the item.
    std::size_t next = 0;
};

// The deepest nesting of arrays and maps that cborDecode accepts.
inline constexpr int cborMaxDepth = 64;

// Decodes exactly one data item that starts at `offset`; what follows it is not looked at. A caller that wants a
// single item filling the buffer compares `next` with the length itself. Fails with CborFormatError.
//
// Map keys that repeat an earlier integer, text, boolean or null key keep the earlier position and take the later
// value; entries with byte-string, array or map keys are never merged.
CborDecoded cborDecode(ByteView bytes, std::size_t offset = 0);

} // namespace zelvon
