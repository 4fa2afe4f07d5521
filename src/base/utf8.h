// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <QString>

#include "base/bytes.h"

namespace zelvon {

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(ByteView bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t code);

// The text of UTF-8 bytes exactly as they stand: a leading U+FEFF stays part of it (QString::fromStdString and
// QString::fromUtf8 drop it), so that a text from outside compares as it was sent ("\uFEFFexample.com" is not
// "example.com"). Malformed sequences become U+FFFD.
QString exactUtf8Text(std::string_view utf8);

// The length of a UTF-8 text in UTF-16 code units: how every length limit stated in characters counts.
std::size_t utf16Length(std::string_view text);

} // namespace zelvon
