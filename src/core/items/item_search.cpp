#include "core/items/item_search.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <QVarLengthArray>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The trimmed query in lower case, without a heap allocation for the usual short query. Empty for a blank query.
QStringView lowerSearchQuery(const QString& query, LowerBuffer& lowered, QString& loweredText) {
    const QStringView trimmed = QStringView(query).trimmed();
    if (trimmed.isEmpty())
        return {};
    if (lowerInto(trimmed, lowered))
        return QStringView(lowered.constData(), lowered.size());
    loweredText = trimmed.toString().toLower();
    return loweredText;
}

// Appends the text in lower case, as QString::toLower writes it.
void appendSearchLowered(std::u16string& out, const QString& text) {
    const std::size_t start = out.size();
    out.append(chars(text), static_cast<std::size_t>(text.size()));
    char16_t all = 0;
    for (std::size_t i = start; i < out.size(); ++i) {
        all |= out[i];
        out[i] = asciiLower(out[i]);
    }
    if (all >= 0x80) {
        const QString lowered = text.toLower();
        out.resize(start);
        out.append(chars(lowered), static_cast<std::size_t>(lowered.size()));
    }
}

// Appends the text in lower case, as QString::toLower writes it, one byte per unit. Answers false, leaving the
// bytes as they were, when a unit of the lower-cased text is beyond Latin-1 (above 0xFF).
bool appendSearchLoweredLatin1(std::string& out, const QString& text) {
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(text.size()));
    const char16_t* s = chars(text);
    char16_t all = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        all |= s[i];
        out[start + static_cast<std::size_t>(i)] = static_cast<char>(asciiLower(s[i]));
    }
    if (all < 0x80)
        return true;
    const QString lowered = text.toLower();
    out.resize(start);
    for (const QChar c : lowered) {
        if (c.unicode() > 0xFF) {
            out.resize(start);
            return false;
        }
        out.push_back(static_cast<char>(c.unicode()));
    }
    return true;
}

void prefetch(const void* at) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(at);
#else
    (void)at;
#endif
}

// How far ahead of the walk over the index its text is asked for from memory. A long list's index does not fit in
// the caches, and the processor's own look-ahead alone leaves the walk waiting for each new stretch of it.
constexpr std::uintptr_t kIndexPrefetchBytes = 4096;

#if defined(__SSE2__)
// Per unit, all ones where a equals b.
__m128i unitsEqual(__m128i a, __m128i b, char) {
    return _mm_cmpeq_epi8(a, b);
}
__m128i unitsEqual(__m128i a, __m128i b, char16_t) {
    return _mm_cmpeq_epi16(a, b);
}
__m128i unitsFilled(char c) {
    return _mm_set1_epi8(c);
}
__m128i unitsFilled(char16_t c) {
    return _mm_set1_epi16(static_cast<short>(c));
}
#endif

// The next start from `from` on where the text holds the query's first unit and, where the query would end, its
// last; npos when there is none. A vector's worth of starts (16 bytes) is tried per step where the processor has
// vectors.
template <typename Unit>
std::size_t nextSearchCandidate(const Unit* text, std::size_t size, std::size_t from, const Unit* query,
                                std::size_t length) {
    if (size < length)
        return std::string::npos;
    const std::size_t last = size - length; // the last possible start
    const Unit first = query[0], final = query[length - 1];
    std::size_t i = from;
#if defined(__SSE2__)
    constexpr std::size_t kStep = sizeof(__m128i) / sizeof(Unit);
    const __m128i firsts = unitsFilled(first);
    const __m128i finals = unitsFilled(final);
    for (; i + kStep <= last + 1; i += kStep) {
        // Past the end of the text this asks for nothing that is read; a prefetch never faults.
        prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(text + i) + kIndexPrefetchBytes));
        const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + length - 1));
        const int mask =
            _mm_movemask_epi8(_mm_and_si128(unitsEqual(head, firsts, Unit{}), unitsEqual(tail, finals, Unit{})));
        if (mask)
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask))) / sizeof(Unit);
    }
#endif
    for (; i <= last; ++i)
        if (text[i] == first && text[i + length - 1] == final)
            return i;
    return std::string::npos;
}

// The items whose fields hold the query, at most `limit`, by one walk over the whole text: each candidate is placed
// in its field (the fields are passed in order, so the walk over their ends is linear too), refused when the match
// would run into the next field, and once an item matches, the search goes on after its last field.
template <typename Unit>
std::vector<std::size_t> searchFields(std::basic_string_view<Unit> text, std::span<const std::uint32_t> fieldEnds,
                                      std::size_t fieldsPerItem, std::basic_string_view<Unit> query,
                                      std::size_t limit) {
    std::vector<std::size_t> found;
    const std::size_t length = query.size();
    std::size_t field = 0;
    std::size_t from = 0;
    while (found.size() < limit) {
        const std::size_t at = nextSearchCandidate(text.data(), text.size(), from, query.data(), length);
        if (at == std::string::npos)
            break;
        while (fieldEnds[field] <= at)
            ++field;
        if (at + length <= fieldEnds[field] &&
            std::equal(text.data() + at + 1, text.data() + at + length, query.data() + 1)) {
            const std::size_t item = field / fieldsPerItem;
            found.push_back(item);
            field = (item + 1) * fieldsPerItem;
            if (field == fieldEnds.size())
                break;
            from = fieldEnds[field - 1];
        } else {
            from = at + 1;
        }
    }
    return found;
}

bool matchesLowered(const VaultItem& item, QStringView q) {
    if (q.isEmpty())
        return true;
    return lowerCaseContains(item.name, q) || lowerCaseContains(item.username, q) || lowerCaseContains(item.url, q);
}

// The parts of the item record the search reads: the name, user name and URL, which sit close together.
void prefetchRecord(const VaultItem& item) {
    prefetch(&item.name);
    prefetch(&item.url);
}

void prefetchTexts(const VaultItem& item) {
    prefetch(item.name.constData());
    prefetch(item.username.constData());
    prefetch(item.url.constData());
}

} // namespace

bool itemMatchesQuery(const VaultItem& item, const QString& query) {
    LowerBuffer lowered;
    QString loweredText;
    const QStringView q = lowerSearchQuery(query, lowered, loweredText);
    return matchesLowered(item, q);
}

ItemQuery::ItemQuery(const QString& query) {
    LowerBuffer lowered;
    QString loweredText;
    const QStringView q = lowerSearchQuery(query, lowered, loweredText);
    _lowered = loweredText.isEmpty() ? q.toString() : std::move(loweredText);
}

bool ItemQuery::matches(const VaultItem& item) const {
    return matchesLowered(item, _lowered);
}

std::vector<std::size_t> matchingItems(std::span<const VaultItem> items, const QString& query, std::size_t limit) {
    const ItemQuery prepared(query);
    std::vector<std::size_t> found;
    // Each item's texts lie in blocks of their own, reached through the item: without help the walk waits for
    // memory at every step once the list outgrows the caches. The item records are asked for two strides ahead
    // and, once those have arrived, their texts one stride ahead.
    constexpr std::size_t kStride = 16;
    const std::size_t count = items.size();
    for (std::size_t i = 0; i < count && found.size() < limit; ++i) {
        if (i + 2 * kStride < count)
            prefetchRecord(items[i + 2 * kStride]);
        if (i + kStride < count)
            prefetchTexts(items[i + kStride]);
        if (prepared.matches(items[i]))
            found.push_back(i);
    }
    return found;
}

void ItemSearchIndex::rebuild(std::span<const VaultItem> items) {
    _latin1.clear();
    _utf16.clear();
    _utf16.shrink_to_fit();
    _wide = false;
    _fieldEnds.clear();
    std::size_t units = 0;
    for (const VaultItem& item : items)
        units += static_cast<std::size_t>(item.name.size() + item.username.size() + item.url.size());
    _latin1.reserve(units);
    _fieldEnds.reserve(items.size() * kFields);
    for (const VaultItem& item : items)
        for (const QString* field : {&item.name, &item.username, &item.url}) {
            if (!_wide && !appendSearchLoweredLatin1(_latin1, *field)) {
                // A text beyond Latin-1: the whole index goes over to UTF-16.
                _wide = true;
                _utf16.reserve(std::max(units, _latin1.size()));
                for (const char c : _latin1)
                    _utf16.push_back(static_cast<unsigned char>(c));
                _latin1.clear();
                _latin1.shrink_to_fit();
            }
            if (_wide)
                appendSearchLowered(_utf16, *field);
            _fieldEnds.push_back(static_cast<std::uint32_t>(_wide ? _utf16.size() : _latin1.size()));
        }
}

std::vector<std::size_t> ItemSearchIndex::matching(const QString& query, std::size_t limit) const {
    LowerBuffer lowered;
    QString loweredText;
    const QStringView q = lowerSearchQuery(query, lowered, loweredText);
    if (q.isEmpty()) {
        std::vector<std::size_t> all(std::min(size(), limit));
        for (std::size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        return all;
    }
    if (_wide)
        return searchFields(std::u16string_view(_utf16), _fieldEnds, kFields,
                            std::u16string_view(chars(q), static_cast<std::size_t>(q.size())), limit);
    // Every unit of the index is Latin-1, so a query holding a unit beyond it is found nowhere.
    QVarLengthArray<char, 256> narrow(q.size());
    for (qsizetype i = 0; i < q.size(); ++i) {
        if (q[i].unicode() > 0xFF)
            return {};
        narrow[i] = static_cast<char>(q[i].unicode());
    }
    return searchFields(std::string_view(_latin1), _fieldEnds, kFields,
                        std::string_view(narrow.constData(), static_cast<std::size_t>(narrow.size())), limit);
}

} // namespace zelvon
