// The pieces of JSON's grammar that every reader of JSON text here shares: white space, the literals, the escapes
// of a string and the text of a number. Each takes the position to read at and the end of the text, and moves the
// position past what it read only when it returns success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/utf8.h"

namespace zelvon {

// The value of a number's text, which the grammar has already checked, read in the C locale whatever the
// process's: none when it is too large for a double.
std::optional<double> jsonFloatOf(std::string_view text);

namespace json_scan {

inline bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline const char* skipSpace(const char* p, const char* end) {
    while (p != end && isSpace(*p))
        ++p;
    return p;
}

inline bool takeLiteral(const char*& p, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word)
        return false;
    p += word.size();
    return true;
}

// Four hexadecimal digits; -1 when they are not.
inline int takeHex4(const char*& p, const char* end) {
    if (end - p < 4)
        return -1;
    int value = 0;
    for (int k = 0; k < 4; ++k) {
        const int digit = asciiHexValue(p[k]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    p += 4;
    return value;
}

// The escape after a backslash (p is past the backslash), resolved onto `out` as UTF-8. A surrogate must come as a
// high and low pair of \u escapes. False when it is not an escape of JSON's.
inline bool takeEscape(const char*& p, const char* end, std::string& out) {
    if (p == end)
        return false;
    switch (*p++) {
    case '"':
        out.push_back('"');
        return true;
    case '\\':
        out.push_back('\\');
        return true;
    case '/':
        out.push_back('/');
        return true;
    case 'b':
        out.push_back('\b');
        return true;
    case 'f':
        out.push_back('\f');
        return true;
    case 'n':
        out.push_back('\n');
        return true;
    case 'r':
        out.push_back('\r');
        return true;
    case 't':
        out.push_back('\t');
        return true;
    case 'u': {
        const int first = takeHex4(p, end);
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF))
            return false;
        auto code = static_cast<std::uint32_t>(first);
        if (first >= 0xD800 && first <= 0xDBFF) {
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
                return false;
            p += 2;
            const int second = takeHex4(p, end);
            if (second < 0xDC00 || second > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + static_cast<std::uint32_t>(second - 0xDC00);
        }
        appendUtf8(out, static_cast<char32_t>(code));
        return true;
    }
    default:
        return false;
    }
}

// The text of a number by JSON's grammar, and what kind of number it is.
struct NumberText {
    std::string_view text;
    bool negative = false;
    bool integer = true; // no fraction and no exponent
};

inline std::optional<NumberText> takeNumber(const char*& p, const char* end) {
    const char* q = p;
    NumberText out;
    out.negative = q != end && *q == '-';
    if (out.negative)
        ++q;
    const auto digits = [&] {
        if (q == end || !isAsciiDigit(*q))
            return false;
        while (q != end && isAsciiDigit(*q))
            ++q;
        return true;
    };
    if (q == end || !isAsciiDigit(*q))
        return std::nullopt;
    if (*q == '0')
        ++q;
    else
        digits();
    if (q != end && *q == '.') {
        out.integer = false;
        ++q;
        if (!digits())
            return std::nullopt;
    }
    if (q != end && (*q == 'e' || *q == 'E')) {
        out.integer = false;
        ++q;
        if (q != end && (*q == '+' || *q == '-'))
            ++q;
        if (!digits())
            return std::nullopt;
    }
    out.text = std::string_view(p, static_cast<std::size_t>(q - p));
    p = q;
    return out;
}

// The value of a run of digits; none when it does not fit.
inline std::optional<std::uint64_t> unsignedOf(std::string_view digits) {
    std::uint64_t value = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The value of "-" and digits; none when it does not fit.
inline std::optional<std::int64_t> signedOf(std::string_view text) {
    const std::optional<std::uint64_t> magnitude = unsignedOf(text.substr(1));
    if (!magnitude || *magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1)
        return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
}

} // namespace json_scan
} // namespace zelvon
