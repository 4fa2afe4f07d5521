#include "core/item_search.h"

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

bool isAscii(const char16_t* s, qsizetype size) {
    std::uint64_t all = 0;
    qsizetype i = 0;
    for (; i + 4 <= size; i += 4)
        all |= load4(s + i);
    for (; i < size; ++i)
        all |= s[i];
    return (all & kNotAscii) == 0;
}

bool matchesAt(const char16_t* s, QStringView query) {
    const char16_t* q = chars(query);
    for (qsizetype k = 0; k < query.size(); ++k)
        if (asciiLower(s[k]) != q[k])
            return false;
    return true;
}

// Whether an ASCII text contains the lower-case query under ASCII lower-casing. Candidate positions are those
// whose unit, with bit 0x20 set (which lower-cases a letter), equals the query's first unit so treated; the
// filter may let a few other characters through, which the exact comparison then refuses.
bool asciiContains(const char16_t* s, qsizetype size, QStringView query) {
    const qsizetype last = size - query.size(); // the last possible start
    if (last < 0)
        return false;
    const std::uint64_t first = static_cast<std::uint64_t>(chars(query)[0] | 0x20) * kLaneOnes;
    qsizetype start = 0;
    for (; start + 4 <= last + 1; start += 4) {
        const std::uint64_t diff = (load4(s + start) | kCaseBits) ^ first;
        // A lane of zero marks a candidate; a borrow may mark a later lane falsely, never miss one.
        std::uint64_t hits = (diff - kLaneOnes) & ~diff & kLaneHighs;
        while (hits) {
            const qsizetype lane = std::countr_zero(hits) / 16;
            if (matchesAt(s + start + lane, query))
                return true;
            hits &= hits - 1;
        }
    }
    for (; start <= last; ++start)
        if (matchesAt(s + start, query))
            return true;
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
    const char16_t* s = chars(text);
    if (isAscii(s, text.size()))
        return asciiContains(s, text.size(), query);
    LowerBuffer lowered;
    if (lowerInto(text, lowered))
        return QStringView(lowered.constData(), lowered.size()).contains(query);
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
