/*
 * Turns channel values into bytes and back, and wraps them as method calls and answers. Writing
 * appends to one growing buffer and reading moves one position through the whole message, so both
 * sides count alignment from the same start. The method codec chains several values through
 * writeValue and readValue in a single buffer, with an envelope's mark byte included in the
 * offsets. Malformed input raises ChannelCodecError, and the public entry points other than
 * readValue also refuse bytes left over after the last expected value.
 */
#include "platform/channel_codec.h"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace zelvon {

namespace {

// These numbers are the wire format itself, so changing one breaks the exchange with the other
// side. Type 5 is known here just so that the reader can refuse it with a clear message; nothing
// writes it.
enum Type : std::uint8_t {
    typeNull = 0,
    typeTrue = 1,
    typeFalse = 2,
    typeInt32 = 3,
    typeInt64 = 4,
    typeLargeInt = 5,
    typeFloat64 = 6,
    typeString = 7,
    typeUint8List = 8,
    typeInt32List = 9,
    typeInt64List = 10,
    typeFloat64List = 11,
    typeList = 12,
    typeMap = 13,
    typeFloat32List = 14,
};

// writeScalar, scalar and the typed lists copy memory unchanged. On a big-endian machine the int32
// 1 would go out as 00 00 00 01 instead of 01 00 00 00.
static_assert(std::endian::native == std::endian::little, "the channel codec writes memory in native order");

// The argument is a fragment that completes the sentence. Being noreturn matters to Reader::value,
// where cases end in this call without a return or break.
[[noreturn]] void refuse(const std::string& what) {
    throw ChannelCodecError("The channel message is malformed: " + what + ".");
}

// ----- writing

void writeByte(Bytes& out, std::uint8_t b) {
    out.push_back(b);
}

// Adds no padding of its own: a caller whose type is aligned on the wire has to call
// writeAlignment first.
template <typename T> void writeScalar(Bytes& out, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// The shortest form that fits is chosen. Size 253 becomes FD, 254 becomes FE FE 00, and 65536
// becomes FF 00 00 01 00. The values 254 and 255 cannot be one-byte sizes because they mark the
// longer forms.
void writeSize(Bytes& out, std::size_t size) {
    // Without this check the cast to 32 bits would cut the size short and the reader would lose
    // its place. The type byte is already in the buffer by now, so a throw leaves a partly written
    // value behind.
    if (size > std::numeric_limits<std::uint32_t>::max())
        throw ChannelCodecError("A channel value is too large to be sent: more than 4294967295 elements.");
    if (size < 254) {
        writeByte(out, static_cast<std::uint8_t>(size));
    } else if (size <= 0xffff) {
        writeByte(out, 254);
        writeScalar(out, static_cast<std::uint16_t>(size));
    } else {
        writeByte(out, 255);
        writeScalar(out, static_cast<std::uint32_t>(size));
    }
}

// With 3 bytes in the buffer and an alignment of 8, mod is 3 and 5 zero bytes bring the size to 8.
// A buffer that is already aligned gets none.
void writeAlignment(Bytes& out, std::size_t alignment) {
    const std::size_t mod = out.size() % alignment;
    if (mod != 0)
        out.insert(out.end(), alignment - mod, 0);
}

// The padding sits between the size and the elements. Three int32 values at the start of a message
// take a type byte, a size byte, 2 bytes of padding and 12 bytes of data: 16 in all.
template <typename T> void writeTypedList(Bytes& out, std::uint8_t type, const std::vector<T>& values) {
    writeByte(out, type);
    writeSize(out, values.size());
    // Written for an empty list too, because typedList skips the padding whatever the count is.
    writeAlignment(out, sizeof(T));
    if (!values.empty()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
        out.insert(out.end(), p, p + values.size() * sizeof(T));
    }
}

// ----- reading

class Reader {
public:
    // The position is held by reference, so the caller's variable moves along with the reading and
    // the next readValue continues where this one stopped.
    Reader(ByteView data, std::size_t& position)
        : _data(data)
        , _pos(position) {}

    // Relies on the position being at most the message size; otherwise the unsigned subtraction
    // would wrap to a huge number and every bounds check would pass. readValue establishes this,
    // and the methods below advance only after checking.
    std::size_t remaining() const { return _data.size() - _pos; }

    std::uint8_t byte(const char* what) {
        if (remaining() < 1)
            refuse(std::string("the message ends before ") + what);
        return _data[_pos++];
    }

    // Copies with memcpy because integers have no padding on the wire: an int32 at the start of a
    // message has its bytes at offset 1, where a direct load could be misaligned.
    template <typename T> T scalar(const char* what) {
        if (remaining() < sizeof(T))
            refuse(std::string("the message ends inside ") + what);
        T value;
        std::memcpy(&value, _data.data() + _pos, sizeof(T));
        _pos += sizeof(T);
        return value;
    }

    // Longer forms are accepted for small sizes as well: FE 05 00 reads as 5, the same as a single
    // 05.
    std::size_t size(const char* what) {
        const std::uint8_t b = byte(what);
        if (b < 254)
            return b;
        if (b == 254)
            return scalar<std::uint16_t>(what);
        return scalar<std::uint32_t>(what);
    }

    // Skips the padding without looking at its bytes. At position 9 with an alignment of 8, mod is
    // 1, pad is 7 and reading goes on at 16.
    void align(std::size_t alignment, const char* what) {
        const std::size_t mod = _pos % alignment;
        if (mod == 0)
            return;
        const std::size_t pad = alignment - mod;
        if (remaining() < pad)
            refuse(std::string("the message ends inside the padding of ") + what);
        _pos += pad;
    }

    // The view points into the message and copies nothing, so value() copies the bytes out before
    // it returns them.
    ByteView take(std::size_t count, const char* what) {
        if (remaining() < count)
            refuse(std::string("the size of ") + what + " runs past the end of the message");
        ByteView view = _data.subspan(_pos, count);
        _pos += count;
        return view;
    }

    // Mirrors writeTypedList step for step: size, padding, then elements. With 10 bytes left and
    // 8-byte elements the division gives 1, so a claimed count of 2 is refused.
    template <typename T> std::vector<T> typedList(const char* what) {
        const std::size_t count = size(what);
        align(sizeof(T), what);
        // Compare in elements, so that a huge claimed size cannot overflow the byte count.
        if (remaining() / sizeof(T) < count)
            refuse(std::string("the size of ") + what + " runs past the end of the message");
        // Allocated after the check, so a short message cannot ask for more element storage than
        // it has bytes.
        std::vector<T> values(count);
        // An empty vector may give a null data pointer, which memcpy must not receive even for
        // zero bytes.
        if (count != 0)
            std::memcpy(values.data(), _data.data() + _pos, count * sizeof(T));
        _pos += count * sizeof(T);
        return values;
    }

    // Reads one value and calls itself for the contents of lists and maps. The depth is the number
    // of containers around the value: the outermost list has depth 0, so 64 nested containers are
    // read and the 65th is refused. This bounds the recursion, and with it the stack that a
    // message can use.
    ChannelValue value(int depth) {
        const std::uint8_t type = byte("a value");
        switch (type) {
        case typeNull:
            return ChannelValue();
        case typeTrue:
            return ChannelValue(true);
        case typeFalse:
            return ChannelValue(false);
        case typeInt32:
            return ChannelValue(scalar<std::int32_t>("a 32-bit integer"));
        case typeInt64:
            return ChannelValue(scalar<std::int64_t>("a 64-bit integer"));
        case typeLargeInt:
            refuse("it holds a big integer in text form, which is not supported");
        case typeFloat64:
            // The type byte comes before the padding. A number at the start of a message has its
            // type at offset 0, padding at 1 to 7 and its bytes at 8 to 15.
            align(8, "a floating-point number");
            return ChannelValue(scalar<double>("a floating-point number"));
        case typeString: {
            // The size counts bytes, not characters, which is why the text is cut out first and
            // checked as UTF-8 afterwards.
            const std::size_t n = size("a string");
            const ByteView text = take(n, "a string");
            if (!isValidUtf8(text))
                refuse("a string is not valid UTF-8");
            return ChannelValue(std::string(reinterpret_cast<const char*>(text.data()), text.size()));
        }
        case typeUint8List: {
            const std::size_t n = size("a byte array");
            const ByteView bytes = take(n, "a byte array");
            return ChannelValue(Bytes(bytes.begin(), bytes.end()));
        }
        case typeInt32List:
            return ChannelValue(typedList<std::int32_t>("a 32-bit integer array"));
        case typeInt64List:
            return ChannelValue(typedList<std::int64_t>("a 64-bit integer array"));
        case typeFloat32List:
            return ChannelValue(typedList<float>("a 32-bit floating-point array"));
        case typeFloat64List:
            return ChannelValue(typedList<double>("a floating-point array"));
        case typeList: {
            if (depth >= StandardMessageCodec::maxDepth)
                refuse("lists and maps are nested too deeply");
            const std::size_t n = size("a list");
            // Every element takes at least one byte.
            if (n > remaining())
                refuse("the size of a list runs past the end of the message");
            ChannelList list;
            // The count has been held against the bytes left, so a few bytes claiming four billion
            // elements are refused before any memory is reserved for them.
            list.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
                list.push_back(value(depth + 1));
            return ChannelValue(std::move(list));
        }
        case typeMap: {
            if (depth >= StandardMessageCodec::maxDepth)
                refuse("lists and maps are nested too deeply");
            const std::size_t n = size("a map");
            // Every entry takes at least two bytes.
            if (n > remaining() / 2)
                refuse("the size of a map runs past the end of the message");
            ChannelMap map;
            map.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                // The key and the value are read in separate statements because the order in which
                // function arguments are evaluated is unspecified; as arguments of one call they
                // could be read in swapped order.
                ChannelValue key = value(depth + 1);
                ChannelValue val = value(depth + 1);
                // Appending keeps repeated keys as the wire had them and avoids the search through
                // earlier entries that set would make.
                map.append(std::move(key), std::move(val));
            }
            return ChannelValue(std::move(map));
        }
        default:
            refuse("it holds an unknown value type " + std::to_string(type));
        }
    }

private:
    ByteView _data;
    std::size_t& _pos;
};

// Searches from the back so that the later of two equal keys wins. The result points into the
// vector, so adding entries to the map can invalidate it.
const ChannelValue* findIn(const std::vector<ChannelMap::Entry>& entries, const auto& matches) {
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (matches(it->first))
            return &it->second;
    return nullptr;
}

} // namespace

// ----- ChannelMap, ChannelValue

ChannelMap::ChannelMap(std::initializer_list<Entry> entries)
    : _entries(entries) {}

// Compares the text directly, without building a ChannelValue for the key. Keys of other types are
// passed over.
const ChannelValue* ChannelMap::find(std::string_view key) const {
    return findIn(_entries, [&](const ChannelValue& k) {
        const auto* text = k.getIf<std::string>();
        return text && *text == key;
    });
}

// Equality includes the type: an int32 key 1 does not match an int64 key 1.
const ChannelValue* ChannelMap::find(const ChannelValue& key) const {
    return findIn(_entries, [&](const ChannelValue& k) { return k == key; });
}

// Uses the same direction as find, so it changes the entry that find would return. With a=1, a=2
// in the map, setting a to 3 leaves a=1, a=3.
void ChannelMap::set(ChannelValue key, ChannelValue value) {
    for (auto it = _entries.rbegin(); it != _entries.rend(); ++it) {
        if (it->first == key) {
            it->second = std::move(value);
            return;
        }
    }
    _entries.emplace_back(std::move(key), std::move(value));
}

void ChannelMap::append(ChannelValue key, ChannelValue value) {
    _entries.emplace_back(std::move(key), std::move(value));
}

// Compares entry by entry in order: a=1, b=2 differs from b=2, a=1, and repeated keys count.
bool ChannelMap::operator==(const ChannelMap& other) const {
    return _entries == other._entries;
}

// An int32 of -5 comes back as the int64 -5. A double gives none even when it is whole, such as
// 3.0.
std::optional<std::int64_t> ChannelValue::integer() const {
    if (const auto* v = getIf<std::int32_t>())
        return *v;
    if (const auto* v = getIf<std::int64_t>())
        return *v;
    return std::nullopt;
}

// A key that is present with a null value gives a pointer to that null value, not a null pointer.
const ChannelValue* ChannelValue::find(std::string_view key) const {
    const auto* map = getIf<ChannelMap>();
    return map ? map->find(key) : nullptr;
}

// ----- StandardMessageCodec

void StandardMessageCodec::writeValue(Bytes& out, const ChannelValue& value) {
    // Picks the branch by the exact type held, so an integer keeps its width. Containers write
    // into this same buffer recursively, which keeps the alignment of nested values counted from
    // the message's start.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                writeByte(out, typeNull);
            } else if constexpr (std::is_same_v<T, bool>) {
                writeByte(out, v ? typeTrue : typeFalse);
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                writeByte(out, typeInt32);
                writeScalar(out, v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                writeByte(out, typeInt64);
                writeScalar(out, v);
            } else if constexpr (std::is_same_v<T, double>) {
                writeByte(out, typeFloat64);
                writeAlignment(out, 8);
                writeScalar(out, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                // Checked before the type byte is written, so a refused text adds nothing to the
                // buffer. The reader makes the same check.
                if (!isValidUtf8(asBytes(v)))
                    throw ChannelCodecError("A channel text is not valid UTF-8 and cannot be sent.");
                writeByte(out, typeString);
                writeSize(out, v.size());
                out.insert(out.end(), v.begin(), v.end());
            } else if constexpr (std::is_same_v<T, Bytes>) {
                writeByte(out, typeUint8List);
                writeSize(out, v.size());
                out.insert(out.end(), v.begin(), v.end());
            } else if constexpr (std::is_same_v<T, std::vector<std::int32_t>>) {
                writeTypedList(out, typeInt32List, v);
            } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
                writeTypedList(out, typeInt64List, v);
            } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                writeTypedList(out, typeFloat32List, v);
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                writeTypedList(out, typeFloat64List, v);
            } else if constexpr (std::is_same_v<T, ChannelList>) {
                writeByte(out, typeList);
                writeSize(out, v.size());
                for (const ChannelValue& element : v)
                    writeValue(out, element);
            } else if constexpr (std::is_same_v<T, ChannelMap>) {
                writeByte(out, typeMap);
                writeSize(out, v.size());
                // Entries go out in stored order, repeated keys included, so a decoded map
                // compares equal to the one that was encoded unless it holds a NaN.
                for (const auto& [key, element] : v) {
                    writeValue(out, key);
                    writeValue(out, element);
                }
            } else {
                // The condition is false for any T but depends on it, so it fails just when this
                // branch is instantiated: when a type is added to the variant without a branch
                // here.
                static_assert(sizeof(T) == 0, "every channel value type is written");
            }
        },
        static_cast<const ChannelValueVariant&>(value));
}

ChannelValue StandardMessageCodec::readValue(ByteView message, std::size_t& position) {
    // Keeps the subtraction in Reader::remaining from wrapping. A position exactly at the end
    // passes here and is refused when the type byte is read. After a throw the position may stand
    // in the middle of a value.
    if (position > message.size())
        refuse("a value starts past the end of the message");
    Reader reader(message, position);
    return reader.value(0);
}

Bytes StandardMessageCodec::encode(const ChannelValue& value) {
    Bytes out;
    writeValue(out, value);
    return out;
}

ChannelValue StandardMessageCodec::decode(ByteView message) {
    // Encoding a null value gives one zero byte, not an empty message; decoding reads both as
    // null.
    if (message.empty())
        return ChannelValue();
    std::size_t position = 0;
    ChannelValue value = readValue(message, position);
    if (position != message.size())
        refuse("bytes follow the value");
    return value;
}

// ----- MethodResponse

MethodResponse MethodResponse::success(ChannelValue result) {
    MethodResponse r;
    r._kind = Kind::success;
    r._result = std::move(result);
    return r;
}

MethodResponse MethodResponse::failure(MethodError error) {
    MethodResponse r;
    r._kind = Kind::error;
    r._error = std::move(error);
    return r;
}

// A default-made response already has this kind, with a null result and an empty error.
MethodResponse MethodResponse::notImplemented() {
    return MethodResponse();
}

// ----- StandardMethodCodec

Bytes StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
    // The method "ab" with null arguments becomes 07 02 61 62 00.
    Bytes out;
    StandardMessageCodec::writeValue(out, ChannelValue(call.method));
    StandardMessageCodec::writeValue(out, call.arguments);
    return out;
}

MethodCall StandardMethodCodec::decodeMethodCall(ByteView message) {
    std::size_t position = 0;
    ChannelValue method = StandardMessageCodec::readValue(message, position);
    auto* name = method.getIf<std::string>();
    if (!name)
        refuse("a method call does not start with the method name");
    // The arguments are not optional: a message that ends after the name is refused, so a call
    // without arguments has to carry an explicit null.
    ChannelValue arguments = StandardMessageCodec::readValue(message, position);
    if (position != message.size())
        refuse("bytes follow the arguments of a method call");
    return MethodCall{std::move(*name), std::move(arguments)};
}

Bytes StandardMethodCodec::encodeSuccessEnvelope(const ChannelValue& result) {
    // The braces make one byte of value 0, the success mark; parentheses would make an empty
    // buffer. A null result gives 00 00, which stays distinct from the empty not-implemented
    // answer.
    Bytes out{0};
    StandardMessageCodec::writeValue(out, result);
    return out;
}

Bytes StandardMethodCodec::encodeErrorEnvelope(const MethodError& error) {
    Bytes out{1};
    StandardMessageCodec::writeValue(out, ChannelValue(error.code));
    // A missing message is written as null, while an empty text is still written as a string, so
    // decodeEnvelope can tell them apart.
    StandardMessageCodec::writeValue(out, error.message ? ChannelValue(*error.message) : ChannelValue());
    StandardMessageCodec::writeValue(out, error.details);
    return out;
}

MethodResponse StandardMethodCodec::decodeEnvelope(ByteView envelope) {
    if (envelope.empty())
        return MethodResponse::notImplemented();
    // Reading starts at 1 within the whole envelope rather than at 0 in a shortened view, because
    // the mark byte counts for alignment. A double result has its type at 1, padding from 2 to 7
    // and its bytes at 8.
    std::size_t position = 1;
    if (envelope[0] == 0) {
        ChannelValue result = StandardMessageCodec::readValue(envelope, position);
        if (position != envelope.size())
            refuse("bytes follow the result of an answer");
        return MethodResponse::success(std::move(result));
    }
    if (envelope[0] != 1)
        refuse("an answer starts with neither the success nor the error mark");
    // The three values have to be read in wire order. Their types are checked further down, once
    // everything has been read.
    ChannelValue code = StandardMessageCodec::readValue(envelope, position);
    ChannelValue message = StandardMessageCodec::readValue(envelope, position);
    ChannelValue details = StandardMessageCodec::readValue(envelope, position);
    // Some senders add a stack trace (a string or null) after the details; it is read and dropped.
    if (position != envelope.size()) {
        const ChannelValue trace = StandardMessageCodec::readValue(envelope, position);
        if (!trace.isNull() && !trace.is<std::string>())
            refuse("the stack trace of an error answer is not a string");
    }
    if (position != envelope.size())
        refuse("bytes follow an error answer");
    auto* codeText = code.getIf<std::string>();
    if (!codeText)
        refuse("the code of an error answer is not a string");
    if (!message.isNull() && !message.is<std::string>())
        refuse("the message of an error answer is neither a string nor null");
    // The message starts out absent and is filled in below if it was a text, so null on the wire
    // stays an absent message.
    MethodError error{std::move(*codeText), std::nullopt, std::move(details)};
    if (auto* text = message.getIf<std::string>())
        error.message = std::move(*text);
    return MethodResponse::failure(std::move(error));
}

} // namespace zelvon
