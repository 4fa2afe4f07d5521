// Values that cross a method channel, and the two codecs that put them into bytes: the standard message
// codec (one value) and the standard method codec (a call, or the answer envelope of a call).
//
// Wire form of a value: one type byte, then the value, little-endian throughout.
//   0 null, 1 true, 2 false, 3 int32, 4 int64, 6 float64 (aligned to 8), 7 UTF-8 string, 8 byte array,
//   9 int32 array (aligned to 4), 10 int64 array (aligned to 8), 11 float64 array (aligned to 8),
//   12 list, 13 map (key, value, key, value, ...), 14 float32 array (aligned to 4).
// Sizes (string bytes, array elements, list elements, map entries) are one byte below 254, else 254 and a
// 16-bit size, else 255 and a 32-bit size. Alignment pads with zero bytes up to a multiple of the element
// size, counted from the start of the message.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/utf8.h"

namespace zelvon {

class ChannelValue;

// A list of values, in wire order.
using ChannelList = std::vector<ChannelValue>;

// A map of values. Entries keep their wire order; a key that occurs twice keeps both entries, and lookups
// find the later one (as a map filled in wire order would hold it).
class ChannelMap {
public:
    using Entry = std::pair<ChannelValue, ChannelValue>;

    ChannelMap() = default;
    ChannelMap(std::initializer_list<Entry> entries);

    // The value under a text key, or null when there is none.
    const ChannelValue* find(std::string_view key) const;
    const ChannelValue* find(const ChannelValue& key) const;
    // Sets the value of a key: replaces the last entry with that key, or appends one.
    void set(ChannelValue key, ChannelValue value);

    void append(ChannelValue key, ChannelValue value);
    std::size_t size() const;
    bool empty() const;
    void reserve(std::size_t n);
    const std::vector<Entry>& entries() const { return _entries; }
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    bool operator==(const ChannelMap& other) const;

private:
    std::vector<Entry> _entries;
};

using ChannelValueVariant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, Bytes,
                                         std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<float>,
                                         std::vector<double>, ChannelList, ChannelMap>;

// One value of the standard message codec. Integers keep their width: an int32 is written as an int32, an
// int64 as an int64, whatever its value.
class ChannelValue : public ChannelValueVariant {
public:
    using ChannelValueVariant::ChannelValueVariant;
    ChannelValue() = default;
    ChannelValue(const char* text)
        : ChannelValueVariant(std::string(text)) {}
    ChannelValue(std::string_view text)
        : ChannelValueVariant(std::string(text)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(*this); }

    template <typename T> bool is() const { return std::holds_alternative<T>(*this); }
    template <typename T> const T* getIf() const { return std::get_if<T>(this); }
    template <typename T> T* getIf() { return std::get_if<T>(this); }

    // Either integer width, widened; none for any other type.
    std::optional<std::int64_t> integer() const;
    // For a map with text keys: the value under the key, or null when this is not a map or has no such key.
    const ChannelValue* find(std::string_view key) const;

    bool operator==(const ChannelValue& other) const {
        return static_cast<const ChannelValueVariant&>(*this) == static_cast<const ChannelValueVariant&>(other);
    }
};

// Defined here, where the entries' type is complete.
inline std::size_t ChannelMap::size() const {
    return _entries.size();
}
inline bool ChannelMap::empty() const {
    return _entries.empty();
}
inline void ChannelMap::reserve(std::size_t n) {
    _entries.reserve(n);
}
inline std::vector<ChannelMap::Entry>::const_iterator ChannelMap::begin() const {
    return _entries.begin();
}
inline std::vector<ChannelMap::Entry>::const_iterator ChannelMap::end() const {
    return _entries.end();
}

// A message or value that the codec cannot read, or a value it cannot write.
class ChannelCodecError : public std::exception {
public:
    explicit ChannelCodecError(std::string message)
        : _message(std::move(message)) {}
    const std::string& message() const { return _message; }
    const char* what() const noexcept override { return _message.c_str(); }

private:
    std::string _message;
};

// The standard message codec: one value per message.
class StandardMessageCodec {
public:
    // Deepest nesting of lists and maps that is read; deeper input is refused rather than followed.
    static constexpr int maxDepth = 64;

    static Bytes encode(const ChannelValue& value);
    // An empty message is null. Anything after the value is refused.
    static ChannelValue decode(ByteView message);

    // Writes one value at the end of the buffer (alignment counts from the buffer's start).
    static void writeValue(Bytes& out, const ChannelValue& value);
    // Reads one value at the position and moves the position past it.
    static ChannelValue readValue(ByteView message, std::size_t& position);
};

// A call of a method with its arguments.
struct MethodCall {
    std::string method;
    ChannelValue arguments;

    bool operator==(const MethodCall&) const = default;
};

// The error answer of a call: a code, an optional message and optional details.
struct MethodError {
    std::string code;
    std::optional<std::string> message;
    ChannelValue details;

    bool operator==(const MethodError&) const = default;
};

// The answer to a call as the caller sees it: a result, an error, or "not implemented" (no handler on the
// channel, or the handler does not know the method).
class MethodResponse {
public:
    enum class Kind { success, error, notImplemented };

    static MethodResponse success(ChannelValue result);
    static MethodResponse failure(MethodError error);
    static MethodResponse notImplemented();

    Kind kind() const { return _kind; }
    bool isSuccess() const { return _kind == Kind::success; }
    bool isError() const { return _kind == Kind::error; }
    bool isNotImplemented() const { return _kind == Kind::notImplemented; }
    const ChannelValue& result() const { return _result; }
    const MethodError& error() const { return _error; }

private:
    Kind _kind = Kind::notImplemented;
    ChannelValue _result;
    MethodError _error;
};

// The standard method codec. A call is the method name (a string) followed by the arguments; an answer is
// the byte 0 and the result, or the byte 1 and the error code (a string), message (a string or null) and
// details (any value). The not-implemented answer is the empty message.
class StandardMethodCodec {
public:
    static Bytes encodeMethodCall(const MethodCall& call);
    static MethodCall decodeMethodCall(ByteView message);

    static Bytes encodeSuccessEnvelope(const ChannelValue& result);
    static Bytes encodeErrorEnvelope(const MethodError& error);
    // The empty message reads as not implemented.
    static MethodResponse decodeEnvelope(ByteView envelope);
};

} // namespace zelvon
