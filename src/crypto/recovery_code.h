// Recovery codes: 160 random bits written as 32 characters of a Crockford-like alphabet, shown in 8 groups of 4.
#pragma once

#include <QString>

namespace zelvon {

// The 32 characters of a code: the digits and the upper-case letters without I, L, O and U.
inline constexpr char kRecoveryCodeAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr int kRecoveryCodeLength = 32;

// A new code in its grouped form: 8 groups of 4 characters joined by "-" (39 characters).
QString generateRecoveryCode();

// The 32-character form that keys are derived from. Tolerates lower case, white space (Unicode spaces and
// non-breaking spaces included) and dashes anywhere, and reads O as 0 and I and L as 1. Anything else
// (U, other letters, a wrong length) is refused with malformed "Not a valid recovery code".
QString normalizeRecoveryCode(const QString& text);

} // namespace zelvon
