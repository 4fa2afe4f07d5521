/*
 * Writes JSON by running the serializer twice over the same value, once to count bytes and once to
 * fill a SecretText of that size, and reads it by recursive descent over a borrowed text. The
 * reading methods share one cursor: on success a method leaves it just past what it read, and a
 * false goes straight up to parseSecretJson, which answers with a discarded value. Containers are
 * gathered in local vectors and handed to their parent only when complete. The failure paths, the
 * scope guards, repeated keys and SecretJson's move assignment go through wipeJson before the old
 * value is let go.
 */
#include "base/secret_json.h"

#include <array>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_parse.h"
#include "base/json_scan.h"

namespace zelvon {

namespace {

// ---- Writing ----

// Counts what the serializer writes, for the size of the one buffer.
class SecretJsonCounter : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char) override { ++count; }
    void write_characters(const char*, std::size_t length) override { count += length; }
    std::size_t count = 0;
};

// Writes into a SecretText reserved at the counted size.
class SecretJsonWriter : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit SecretJsonWriter(SecretText& out)
        : _out(out) {}
    void write_character(char c) override { _out.push_back(c); }
    void write_characters(const char* s, std::size_t length) override { _out.append(std::string_view(s, length)); }

private:
    SecretText& _out;
};

// Both passes of dumpSecretJson come through here, so they share the same settings (compact,
// non-ASCII kept as it is, same error handler). A setting that differed between them would make
// the counted size wrong.
void serializeSecretJson(const Json& value, const std::shared_ptr<nlohmann::detail::output_adapter_protocol<char>>& out,
                         Json::error_handler_t errors) {
    nlohmann::detail::serializer<Json> serializer(out, ' ', errors);
    serializer.dump(value, false, false, 0);
}

// ---- Reading ----

// A strict reader that builds the value bottom up. Every string is decoded into a string reserved at the length of
// its raw text (the decoded text is never longer), and every partly built value is wiped when a frame unwinds.
class SecretJsonReader {
public:
    explicit SecretJsonReader(std::string_view text)
        : _p(text.data())
        , _end(text.data() + text.size()) {}

    bool read(Json& out) {
        // The length is tested first, so a text shorter than three bytes is not read past its end.
        // The casts matter where char is signed: there the byte 0xEF would compare as -17.
        if (_end - _p >= 3 && static_cast<unsigned char>(_p[0]) == 0xEF && static_cast<unsigned char>(_p[1]) == 0xBB &&
            static_cast<unsigned char>(_p[2]) == 0xBF)
            _p += 3;
        skipSpace();
        if (!value(out, 0))
            return false;
        skipSpace();
        // The library's reader, and so the bounded reader, takes a NUL byte as the end of the text.
        return _p == _end || *_p == '\0';
    }

private:
    // Wipes the values of a frame when it unwinds; values moved into their parent are empty by then.
    struct WipeMembers {
        // Held by reference, so the guard wipes what the vector holds when the scope ends,
        // including members added after the guard was made.
        std::vector<std::pair<std::string, Json>>& members;
        ~WipeMembers() {
            for (auto& member : members)
                wipeJson(member.second);
        }
    };
    struct WipeItems {
        std::vector<Json>& items;
        ~WipeItems() {
            for (Json& item : items)
                wipeJson(item);
        }
    };

    void skipSpace() { _p = json_scan::skipSpace(_p, _end); }

    bool literal(std::string_view word) { return json_scan::takeLiteral(_p, _end, word); }

    // `depth` counts the containers already open around this value. In [[1]] the outer array runs
    // at depth 1, the inner one at 2, and the number is read with depth 2.
    bool value(Json& out, std::size_t depth) {
        if (_p >= _end)
            return false;
        switch (*_p) {
        case '{':
            return object(out, depth + 1);
        case '[':
            return array(out, depth + 1);
        case '"': {
            std::string text;
            if (!string(text))
                return false;
            out = Json(std::move(text));
            return true;
        }
        case 't':
            // The result is set before the word is checked. A misspelt word still returns false,
            // and the caller then drops what was set.
            out = true;
            return literal("true");
        case 'f':
            out = false;
            return literal("false");
        case 'n':
            out = nullptr;
            return literal("null");
        default:
            return number(out);
        }
    }

    bool object(Json& out, std::size_t depth) {
        // Checked before anything is consumed, which bounds the recursion: a container at exactly
        // kJsonMaxDepth is read, one level deeper fails the whole text.
        if (depth > kJsonMaxDepth)
            return false;
        ++_p;
        // Keys are plain strings here, not the constant keys of a finished object, so the vector
        // moves its members when it grows instead of copying their values.
        std::vector<std::pair<std::string, Json>> members;
        // Declared after `members`, so it is destroyed first and still finds the vector alive.
        // Swapping the two lines would make it walk a destroyed vector.
        WipeMembers wipeMembers{members};
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> positions;
        skipSpace();
        // The empty object is settled before the loop. Inside the loop a key must follow, so {} is
        // accepted while {"a":1,} fails at the closing brace.
        if (_p < _end && *_p == '}') {
            ++_p;
            out = Json::object();
            return true;
        }
        for (;;) {
            skipSpace();
            std::string key;
            if (_p >= _end || *_p != '"' || !string(key))
                return false;
            skipSpace();
            if (_p >= _end || *_p != ':')
                return false;
            ++_p;
            skipSpace();
            Json member;
            if (!value(member, depth)) {
                // This member is not in `members` yet, so the guard would not reach it.
                wipeJson(member);
                return false;
            }
            place(members, positions, std::move(key), std::move(member));
            skipSpace();
            if (_p < _end && *_p == ',') {
                ++_p;
                continue;
            }
            if (_p < _end && *_p == '}') {
                ++_p;
                break;
            }
            return false;
        }
        out = Json::object();
        auto& object = out.get_ref<Json::object_t&>();
        // Room for every member is made first, since growing the finished object would copy them.
        // emplace_back does no search for an equal key, which is fine because place() has already
        // made the keys unique.
        object.reserve(members.size());
        for (auto& [name, member] : members)
            object.emplace_back(std::move(name), std::move(member));
        return true;
    }

    // A repeated key keeps its first place and takes the last value; large objects find keys through a hash.
    static void place(std::vector<std::pair<std::string, Json>>& members,
                      std::unique_ptr<std::unordered_map<std::string, std::size_t>>& positions, std::string&& key,
                      Json&& member) {
        // Up to 16 members a key is found by comparing one by one. The 17th distinct key builds
        // the hash, with positions 0 to 15 for the held members and 16 for the new one.
        constexpr std::size_t linearKeys = 16;
        if (positions) {
            // Stores an index, not a pointer, because `members` may move its elements as it grows.
            // A new key gets the current size, which is where the emplace_back at the end puts it.
            const auto [it, added] = positions->try_emplace(key, members.size());
            if (!added) {
                // The earlier value is overwritten before it is replaced. {"a":"x","b":1,"a":"y"}
                // wipes "x" and ends as a = "y", b = 1, in that order.
                wipeJson(members[it->second].second);
                members[it->second].second = std::move(member);
                return;
            }
        } else {
            for (auto& [name, held] : members) {
                if (name == key) {
                    wipeJson(held);
                    held = std::move(member);
                    return;
                }
            }
            if (members.size() + 1 > linearKeys) {
                positions = std::make_unique<std::unordered_map<std::string, std::size_t>>();
                for (std::size_t i = 0; i < members.size(); ++i)
                    positions->emplace(members[i].first, i);
                positions->emplace(key, members.size());
            }
        }
        members.emplace_back(std::move(key), std::move(member));
    }

    bool array(Json& out, std::size_t depth) {
        if (depth > kJsonMaxDepth)
            return false;
        ++_p;
        std::vector<Json> items;
        WipeItems wipeItems{items};
        skipSpace();
        if (_p < _end && *_p == ']') {
            ++_p;
            out = Json::array();
            return true;
        }
        for (;;) {
            skipSpace();
            Json item;
            if (!value(item, depth)) {
                wipeJson(item);
                return false;
            }
            items.push_back(std::move(item));
            skipSpace();
            if (_p < _end && *_p == ',') {
                ++_p;
                continue;
            }
            if (_p < _end && *_p == ']') {
                ++_p;
                break;
            }
            return false;
        }
        // Each item is moved out singly into an array allocated at its final size. That leaves
        // nulls in `items`, so the guard then finds no strings to wipe.
        out = Json::array_t(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return true;
    }

    // The length of one well-formed UTF-8 sequence at p (shortest form, no surrogates, at most U+10FFFF), or 0.
    std::size_t utf8Sequence(const char* p) const {
        const auto byte = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
        const auto available = _end - p;
        const unsigned char b0 = byte(0);
        // Tests one following byte against a range, and fails when the text ends before it, so a
        // sequence cut short gives 0. The caller must make sure that p itself is before the end.
        const auto cont = [&](std::ptrdiff_t i, unsigned char low, unsigned char high) {
            return i < available && byte(i) >= low && byte(i) <= high;
        };
        if (b0 >= 0xC2 && b0 <= 0xDF)
            return cont(1, 0x80, 0xBF) ? 2 : 0;
        // The second byte starts at 0xA0 because a lower one would encode a value that fits in two
        // bytes; the 0x90 after 0xF0 does the same for four-byte sequences.
        if (b0 == 0xE0)
            return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
        if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)
            return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
        // Stopping at 0x9F keeps out the surrogates: ED A0 80 would be U+D800.
        if (b0 == 0xED)
            return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
        if (b0 == 0xF0)
            return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
        if (b0 >= 0xF1 && b0 <= 0xF3)
            return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
        // F4 8F BF BF is U+10FFFF, the last code point, so a second byte above 0x8F is refused.
        if (b0 == 0xF4)
            return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
        return 0;
    }

    // Reads a string at the opening quote into `out`, reserved once at the raw length. On failure the part read
    // is wiped.
    bool string(std::string& out) {
        // The first pass only finds the closing quote, to learn the raw length; decode() then
        // starts again from the first character. The raw text a\"b reserves four bytes and decodes
        // to three.
        const char* start = ++_p;
        const char* close = start;
        while (close < _end && *close != '"') {
            if (*close == '\\' && close + 1 < _end)
                ++close;
            ++close;
        }
        if (close >= _end)
            return false;
        out.reserve(static_cast<std::size_t>(close - start));
        if (!decode(out, close)) {
            wipe(out);
            return false;
        }
        _p = close + 1;
        return true;
    }

    bool decode(std::string& out, const char* close) {
        while (_p < close) {
            const auto c = static_cast<unsigned char>(*_p);
            // Raw control characters are refused; strict JSON allows them only as escapes.
            if (c < 0x20)
                return false;
            if (c == '\\') {
                ++_p;
                if (!json_scan::takeEscape(_p, close, out))
                    return false;
            } else if (c < 0x80) {
                // A run of plain characters goes in at once.
                const char* run = _p + 1;
                while (run < close && static_cast<unsigned char>(*run) >= 0x20 &&
                       static_cast<unsigned char>(*run) < 0x80 && *run != '\\')
                    ++run;
                out.append(_p, static_cast<std::size_t>(run - _p));
                _p = run;
            } else {
                const std::size_t length = utf8Sequence(_p);
                // utf8Sequence measures against the end of the whole text, so the length is
                // checked here against this string's closing quote.
                if (length == 0 || _p + length > close)
                    return false;
                out.append(_p, length);
                _p += length;
            }
        }
        return true;
    }

    bool number(Json& out) {
        const std::optional<json_scan::NumberText> number = json_scan::takeNumber(_p, _end);
        if (!number)
            return false;
        // Non-negative integers are stored unsigned and negative ones signed. One that does not
        // convert is no error: it falls through and is stored as a double, as are numbers with a
        // fraction or exponent.
        if (number->integer) {
            if (number->negative) {
                if (const std::optional<std::int64_t> value = json_scan::signedOf(number->text)) {
                    out = *value;
                    return true;
                }
            } else if (const std::optional<std::uint64_t> value = json_scan::unsignedOf(number->text)) {
                out = *value;
                return true;
            }
        }
        const std::optional<double> value = jsonFloatOf(number->text);
        if (!value)
            return false;
        out = *value;
        return true;
    }

    // Both point into the caller's text, which must outlive the reader.
    const char* _p;
    const char* _end;
};

} // namespace

SecretText dumpSecretJson(const Json& value, Json::error_handler_t errors) {
    auto counter = std::make_shared<SecretJsonCounter>();
    // Under the strict handler invalid UTF-8 throws in this counting pass, before any buffer for
    // the text exists.
    serializeSecretJson(value, counter, errors);
    SecretText out = SecretText::withCapacity(counter->count);
    serializeSecretJson(value, std::make_shared<SecretJsonWriter>(out), errors);
    return out;
}

Json parseSecretJson(std::string_view text) {
    Json value;
    SecretJsonReader reader(text);
    if (!reader.read(value)) {
        wipeJson(value);
        // Discarded is distinct from null, so a caller can tell a failed read from the valid text
        // null.
        return Json(Json::value_t::discarded);
    }
    return value;
}

Json parseSecretJson(std::span<const std::uint8_t> bytes) {
    return parseSecretJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Json reservedObject(std::size_t members) {
    Json object = Json::object();
    object.get_ref<Json::object_t&>().reserve(members);
    return object;
}

void wipeJson(Json& value) {
    if (!value.is_structured()) {
        if (value.is_string())
            wipe(value.get_ref<std::string&>());
        return;
    }
    // Containers still to visit: a few on the stack, more (deep values) in a list.
    std::array<Json*, 32> near{};
    std::size_t nearCount = 0;
    std::vector<Json*> far;
    const auto push = [&](Json* container) {
        if (nearCount < near.size())
            near[nearCount++] = container;
        else
            far.push_back(container);
    };
    push(&value);
    while (nearCount > 0 || !far.empty()) {
        Json* current = nullptr;
        if (!far.empty()) {
            current = far.back();
            far.pop_back();
        } else {
            current = near[--nearCount];
        }
        for (Json& child : *current) {
            if (child.is_string())
                wipe(child.get_ref<std::string&>());
            else if (child.is_structured())
                push(&child);
        }
    }
}

SecretJson& SecretJson::operator=(SecretJson&& other) noexcept {
    // Without this test, assigning a value to itself would wipe the strings it is meant to keep.
    if (this != &other) {
        wipeJson(_value);
        _value = std::move(other._value);
    }
    return *this;
}

const Json& SecretJson::operator[](std::string_view key) const {
    // Static, because the answer is a reference that must outlive the call. A member that holds
    // null looks the same as a missing one; at() tells them apart.
    static const Json none;
    if (!_value.is_object())
        return none;
    const auto found = _value.find(key);
    return found != _value.end() ? *found : none;
}

} // namespace zelvon
