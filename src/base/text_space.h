// White space for every reader that trims or skips it in text typed or pasted by the user (recovery codes,
// invite codes, authenticator secrets): one set everywhere, the one a regular expression's \s matches in
// JavaScript. That is tab, line feed, vertical tab, form feed, carriage return, the Unicode space separators
// (U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000), U+2028, U+2029 and the byte order mark
// U+FEFF; it is not U+0085 (next line), which QChar::isSpace and QString::trimmed count as space.
#pragma once

#include <QString>
#include <QStringView>

namespace zelvon {

bool isTextSpace(char32_t c);
// The text without leading and trailing white space of that set.
QString trimTextSpace(QStringView text);

} // namespace zelvon
