/*
 * Tells white space from other characters and trims it from both ends of a text. Trimming tests
 * single UTF-16 units, which suffices because the whole set lies below U+10000.
 */
#include "base/text_space.h"

namespace zelvon {

bool isTextSpace(char32_t c) {
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

QString trimTextSpace(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTextSpace(text[begin].unicode()))
        ++begin;
    // For a text of white space alone, begin has already reached end, so this loop is skipped and
    // the result is empty.
    while (end > begin && isTextSpace(text[end - 1].unicode()))
        --end;
    return text.mid(begin, end - begin).toString();
}

} // namespace zelvon
