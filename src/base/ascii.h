// ASCII character classes, independent of the locale (unlike <cctype>).
#pragma once

namespace zelvon {

constexpr bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool isAsciiLower(char c) {
    return c >= 'a' && c <= 'z';
}
constexpr bool isAsciiUpper(char c) {
    return c >= 'A' && c <= 'Z';
}
constexpr bool isAsciiAlnum(char c) {
    return isAsciiDigit(c) || isAsciiLower(c) || isAsciiUpper(c);
}

} // namespace zelvon
