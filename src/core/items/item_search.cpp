#include "core/items/item_search.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include <QVarLengthArray>

namespace zelvon {

namespace {

// The vault list asks for every item on each keystroke, so the common case (a text of plain ASCII, whose lower
// case is its ASCII lower case) is searched in place, four UTF-16 units at a time in one 64-bit word.
constexpr std::uint64_t kLaneOnes = 0x0001'0001'0001'0001;
constexpr std::uint64_t kLaneHighs = 0x8000'8000'8000'8000;
constexpr std::uint64_t kNotAscii = 0xff80'ff80'ff80'ff80;
constexpr std::uint64_t kCaseBits = 0x0020'0020'0020'0020;

char16_t asciiLower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

const char16_t* chars(QStringView text) {
    return reinterpret_cast<const char16_t*>(text.data());
}

std::uint64_t load4(const char16_t* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Whether the query stands at s, ASCII letters folded. Half of a surrogate pair never matches here: equal halves
// do not make equal characters once lower-cased, so such a text is left to the whole-text comparison.
bool matchesAt(const char16_t* s, QStringView query) {
    const char16_t* q = chars(query);
    for (qsizetype k = 0; k < query.size(); ++k)
        if (asciiLower(s[k]) != q[k] || QChar::isSurrogate(q[k]))
            return false;
    return true;
}

// Searches the text for the lower-case query, lower-casing only ASCII letters, and tells whether the text is plain
// ASCII. Candidate positions are those whose unit, with bit 0x20 set (which lower-cases a letter), equals the
// query's first unit so treated; the filter may let a few other units through, which the exact comparison then
// refuses. A match found this way is a match of the text lower-cased as a whole, since lower-casing a text
// lower-cases each character on its own and leaves lower-case characters as they are.
bool foldedContains(const char16_t* s, qsizetype size, QStringView query, bool& ascii) {
    const qsizetype last = size - query.size(); // the last possible start
    std::uint64_t all = 0;
    qsizetype start = 0;
    if (last >= 0) {
        const std::uint64_t first = static_cast<std::uint64_t>(chars(query)[0] | 0x20) * kLaneOnes;
        for (; start + 4 <= last + 1; start += 4) {
            const std::uint64_t word = load4(s + start);
            all |= word;
            const std::uint64_t diff = (word | kCaseBits) ^ first;
            // A lane of zero marks a candidate; a borrow may mark a later lane falsely, never miss one.
            std::uint64_t hits = (diff - kLaneOnes) & ~diff & kLaneHighs;
            while (hits) {
                if (matchesAt(s + start + std::countr_zero(hits) / 16, query))
                    return true;
                hits &= hits - 1;
            }
        }
        for (; start <= last; ++start) {
            all |= s[start];
            if (matchesAt(s + start, query))
                return true;
        }
    }
    for (; start < size; ++start)
        all |= s[start];
    ascii = (all & kNotAscii) == 0;
    return false;
}

// Whether the units contain the query exactly; a plain scan is quicker than a general search for texts this short.
bool plainContains(const char16_t* s, qsizetype size, QStringView query) {
    const char16_t* q = chars(query);
    const qsizetype length = query.size();
    for (qsizetype start = 0; start + length <= size; ++start) {
        if (s[start] != q[0])
            continue;
        qsizetype k = 1;
        while (k < length && s[start + k] == q[k])
            ++k;
        if (k == length)
            return true;
    }
    return false;
}

using LowerBuffer = QVarLengthArray<char16_t, 256>;

// Writes the text in lower case, unit by unit, as QString::toLower would. Answers false for a text holding a unit
// whose lower case this cannot write in place: a surrogate (a character beyond the first plane) or U+0130, whose
// lower case is two characters.
bool lowerInto(QStringView text, LowerBuffer& out) {
    out.resize(text.size());
    const char16_t* s = chars(text);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = s[i];
        if (c < 0x80) {
            out[i] = asciiLower(c);
            continue;
        }
        if (QChar::isSurrogate(c) || c == 0x0130)
            return false;
        out[i] = static_cast<char16_t>(QChar::toLower(char32_t(c)));
    }
    return true;
}

// Whether the text in lower case contains the (already lower-case) query.
bool lowerCaseContains(const QString& text, QStringView query) {
    bool ascii = true;
    if (foldedContains(chars(text), text.size(), query, ascii))
        return true;
    if (ascii)
        return false;
    // Beyond ASCII a character's lower case may differ from its ASCII folding (or, for U+0130, be longer).
    LowerBuffer lowered;
    if (lowerInto(text, lowered))
        return plainContains(lowered.constData(), lowered.size(), query);
    return text.toLower().contains(query);
}

} // namespace

bool itemMatchesQuery(const VaultItem& item, const QString& query) {
    const QStringView trimmed = QStringView(query).trimmed();
    if (trimmed.isEmpty())
        return true;
    // The query in lower case, without a heap allocation for the usual short query.
    LowerBuffer lowered;
    QString loweredText;
    QStringView q;
    if (lowerInto(trimmed, lowered)) {
        q = QStringView(lowered.constData(), lowered.size());
    } else {
        loweredText = trimmed.toString().toLower();
        q = loweredText;
    }
    return lowerCaseContains(item.name, q) || lowerCaseContains(item.username, q) || lowerCaseContains(item.url, q);
}

} // namespace zelvon
