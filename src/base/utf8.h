// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include "base/bytes.h"

namespace zelvon {

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(ByteView bytes);

} // namespace zelvon
