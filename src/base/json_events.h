// A fast reader of JSON text that hands each value to a handler as it meets it, with the events and the grammar
// of parseJson's reader (the same handler interface, the same texts accepted and refused, the same values), for
// readers of large files that take a document apart as they go instead of building its whole tree. Strings are
// copied a run at a time between escapes, where the general reader takes one character at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "base/json_scan.h"

namespace zelvon {

namespace json_events_detail {

class JsonEventReader {
public:
    explicit JsonEventReader(std::string_view text)
        : _p(text.data())
        , _end(text.data() + text.size()) {
        // A byte-order mark before the value is passed over, as the general reader does.
        if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
            _p += 3;
    }

    template <typename Handler> bool run(Handler& handler) {
        std::vector<bool> open; // for each array or object open, whether it is an object
        for (;;) {
            // A value.
            skipSpace();
            if (_p == _end)
                return false;
            switch (*_p) {
            case '{':
                ++_p;
                if (!handler.start_object(static_cast<std::size_t>(-1)))
                    return false;
                skipSpace();
                if (_p != _end && *_p == '}') {
                    ++_p;
                    if (!handler.end_object())
                        return false;
                    break;
                }
                open.push_back(true);
                if (!key(handler))
                    return false;
                continue;
            case '[':
                ++_p;
                if (!handler.start_array(static_cast<std::size_t>(-1)))
                    return false;
                skipSpace();
                if (_p != _end && *_p == ']') {
                    ++_p;
                    if (!handler.end_array())
                        return false;
                    break;
                }
                open.push_back(false);
                continue;
            case '"':
                if (!string() || !handler.string(_text))
                    return false;
                break;
            case 't':
                if (!json_scan::takeLiteral(_p, _end, "true") || !handler.boolean(true))
                    return false;
                break;
            case 'f':
                if (!json_scan::takeLiteral(_p, _end, "false") || !handler.boolean(false))
                    return false;
                break;
            case 'n':
                if (!json_scan::takeLiteral(_p, _end, "null") || !handler.null())
                    return false;
                break;
            default:
                if (!number(handler))
                    return false;
                break;
            }
            // What follows a complete value: the next member or element, or the ends of the containers it closes.
            for (;;) {
                skipSpace();
                // The general reader takes a NUL byte as the end of the text.
                if (open.empty())
                    return _p == _end || *_p == '\0';
                if (_p == _end)
                    return false;
                const char c = *_p++;
                if (c == ',') {
                    if (open.back() && !key(handler))
                        return false;
                    break;
                }
                if (c != (open.back() ? '}' : ']'))
                    return false;
                const bool object = open.back();
                open.pop_back();
                if (!(object ? handler.end_object() : handler.end_array()))
                    return false;
            }
        }
    }

private:
    void skipSpace() { _p = json_scan::skipSpace(_p, _end); }

    // A member name and its colon.
    template <typename Handler> bool key(Handler& handler) {
        skipSpace();
        if (_p == _end || *_p != '"' || !string() || !handler.key(_text))
            return false;
        skipSpace();
        if (_p == _end || *_p != ':')
            return false;
        ++_p;
        return true;
    }

    // Where the run of plain characters of a string that starts at p ends: at a quote, a backslash, a control
    // character or the end of the text.
    const char* plainRunEnd(const char* p) const {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i control = _mm_set1_epi8(0x1F);
        while (_end - p >= 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i stop =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                             _mm_cmpeq_epi8(_mm_max_epu8(chunk, control), control));
            const int mask = _mm_movemask_epi8(stop);
            if (mask != 0)
                return p + __builtin_ctz(static_cast<unsigned>(mask));
            p += 16;
        }
#endif
        while (p != _end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20)
            ++p;
        return p;
    }

    // The string at _p (its opening quote) into _text, escapes resolved. Surrogates must come as a pair; the text
    // between escapes is taken as it is (the caller's text is UTF-8).
    bool string() {
        ++_p;
        const char* run = plainRunEnd(_p);
        if (run != _end && *run == '"') {
            // Without escapes, as most strings are: copied once, at its size.
            _text.assign(_p, run);
            _p = run + 1;
            return true;
        }
        // Otherwise resolved into a buffer that keeps its room from string to string, then copied at its size.
        _scratch.clear();
        for (;;) {
            _scratch.append(_p, run);
            _p = run;
            if (_p == _end)
                return false;
            const char c = *_p++;
            if (c == '"') {
                _text.assign(_scratch);
                return true;
            }
            // A control character, or an escape JSON does not have.
            if (c != '\\' || !json_scan::takeEscape(_p, _end, _scratch))
                return false;
            run = plainRunEnd(_p);
        }
    }

    // A number by the JSON grammar: integers without sign as number_unsigned, with a minus as number_integer,
    // either as a float when it does not fit; fractions and exponents as floats.
    template <typename Handler> bool number(Handler& handler) {
        const std::optional<json_scan::NumberText> number = json_scan::takeNumber(_p, _end);
        if (!number)
            return false;
        if (number->integer) {
            if (number->negative) {
                if (const std::optional<std::int64_t> value = json_scan::signedOf(number->text))
                    return handler.number_integer(*value);
            } else if (const std::optional<std::uint64_t> value = json_scan::unsignedOf(number->text)) {
                return handler.number_unsigned(*value);
            }
        }
        const std::optional<double> value = jsonFloatOf(number->text);
        if (!value)
            return false;
        _text.assign(number->text);
        return handler.number_float(*value, _text);
    }

    const char* _p;
    const char* _end;
    std::string _text;    // the last string, member name or number read
    std::string _scratch; // a string with escapes, as they are resolved
};

} // namespace json_events_detail

// Reads `utf8` (which must be valid UTF-8) as one JSON value, handing its parts to `handler` in order: the
// interface of nlohmann's SAX handlers (null, boolean, number_integer, number_unsigned, number_float, string, key,
// start_object, end_object, start_array, end_array). False when the text is not one JSON value with nothing but
// white space after it, or when the handler returns false; the handler is then not called again.
template <typename Handler> bool readJsonEvents(std::string_view utf8, Handler& handler) {
    return json_events_detail::JsonEventReader(utf8).run(handler);
}

} // namespace zelvon
