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
// The value of a hexadecimal digit in either case, or -1.
constexpr int asciiHexValue(char c) {
    if (isAsciiDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace zelvon
