/*
 * Picks the word by the count: exactly 1 takes the singular, so 0 and -1 take the plural.
 */
#include "base/counted_words.h"

namespace zelvon {

QString countedWords(long long count, QStringView one, QStringView many) {
    QString text = QString::number(count) + QLatin1Char(' ');
    if (count == 1)
        text += one;
    else if (many.isEmpty())
        text += one.toString() + QLatin1Char('s');
    else
        text += many;
    return text;
}

} // namespace zelvon
