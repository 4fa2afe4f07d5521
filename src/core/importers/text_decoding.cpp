/*
 * Turns the bytes of an import file into text and picks apart the loose values found in it.
 * decodeText takes a whole file and sniffText its start; both choose by the leading byte-order
 * mark, then use decodeUtf16 or decodeUtf8Lenient, the second of which replaces malformed input
 * instead of failing. The one piece of shared state is the thread's openSniffCache: the first
 * SniffCache opened on a thread sets it, and sniffText then hands out heads already decoded. The
 * other functions work on text or JSON and keep nothing between calls.
 */
#include "core/importers/text_decoding.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_parse.h"
#include "base/secret_text.h"
#include "core/importers/import_record.h"

namespace zelvon {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool startsWith(ByteView bytes, std::initializer_list<std::uint8_t> prefix) {
    if (bytes.size() < prefix.size())
        return false;
    return std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The code units of UTF-16 text after its two-byte mark; a trailing odd byte is dropped.
QString decodeUtf16(ByteView bytes, bool bigEndian) {
    // The callers have matched the mark first, so at least two bytes exist and the subtraction
    // can't wrap. Seven bytes give (7 - 2) / 2 = 2 units.
    const std::size_t units = (bytes.size() - 2) / 2;
    QString out(static_cast<qsizetype>(units), Qt::Uninitialized);
    char16_t* dst = reinterpret_cast<char16_t*>(out.data());
    const std::uint8_t* p = bytes.data() + 2;
    for (std::size_t k = 0; k < units; ++k) {
        const std::uint8_t a = p[2 * k];
        const std::uint8_t b = p[2 * k + 1];
        dst[k] = bigEndian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
    }
    return out;
}

// Code points from U+10000 up become a surrogate pair. For U+1F600, v is 0xF600: its upper part
// 0x3D gives 0xD83D and its lower ten bits 0x200 give 0xDE00. The code must not exceed U+10FFFF,
// which decodeEntities checks first.
void appendCodePoint(QString& out, char32_t code) {
    if (code < 0x10000) {
        out.append(QChar(static_cast<char16_t>(code)));
    } else {
        const char32_t v = code - 0x10000;
        out.append(QChar(static_cast<char16_t>(0xD800 + (v >> 10))));
        out.append(QChar(static_cast<char16_t>(0xDC00 + (v & 0x3FF))));
    }
}

bool isAsciiLetter(QChar c) {
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

bool isAsciiDigit(QChar c) {
    const char16_t u = c.unicode();
    return u >= u'0' && u <= u'9';
}

bool isAsciiHex(QChar c) {
    const char16_t u = c.unicode();
    return isAsciiDigit(c) || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
}

// A scheme and "://" starting at position `at`: a letter, then letters, digits, "+", "." or "-".
bool schemeAt(const QString& text, qsizetype at) {
    const qsizetype n = text.size();
    if (at >= n || !isAsciiLetter(text[at]))
        return false;
    qsizetype k = at + 1;
    while (k < n) {
        const QChar c = text[k];
        if (isAsciiLetter(c) || isAsciiDigit(c) || c == u'+' || c == u'.' || c == u'-')
            ++k;
        else
            break;
    }
    // Near the end of the text fewer than three characters are left, and the comparison is then
    // false.
    return QStringView(text).mid(k, 3) == u"://";
}

} // namespace

// Alternates between bulk runs of ASCII and single sequences, with i the next byte to read and d
// the next unit to write. d never advances by more units than i does bytes, which keeps the wide
// stores inside the room.
char16_t* decodeUtf8LenientInto(ByteView bytes, char16_t* d) {
    const std::size_t n = bytes.size();
    const std::uint8_t* p = bytes.data();
    std::size_t i = 0;
    // Sixteen bytes are widened at once even when only the first few are ASCII: the units past those are written
    // over by what follows, and whatever is left of them past the end is cleared before returning. The room holds
    // them, since no byte gives more than one unit.
    char16_t* written = d;
    while (i < n) {
        // Runs of ASCII, sixteen or eight bytes at a time.
#if defined(__SSE2__)
        while (i + 16 <= n) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            const __m128i zero = _mm_setzero_si128();
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi8(chunk, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi8(chunk, zero));
            const int mask = _mm_movemask_epi8(chunk);
            // The lowest set bit of the mask counts the leading ASCII bytes. With three of them, d
            // and i move on by 3 although 16 units were stored, so written records how far the
            // store reached.
            if (mask != 0) {
                const int ascii = __builtin_ctz(static_cast<unsigned>(mask));
                written = std::max(written, d + 16);
                d += ascii;
                i += static_cast<std::size_t>(ascii);
                break;
            }
            d += 16;
            i += 16;
        }
#endif
        // Takes the shorter runs the loop above leaves, and all runs where SSE2 is absent. If that
        // loop stopped at a non-ASCII byte, this one breaks at once.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL)
                break;
            for (int k = 0; k < 8; ++k)
                d[k] = p[i + k];
            d += 8;
            i += 8;
        }
        // A run can end exactly at n, where p[i] must not be read.
        if (i >= n)
            break;
        const std::uint8_t c = p[i];
        if (c < 0x80) {
            *d++ = c;
            ++i;
            continue;
        }
        // The common two-byte sequence (U+0080 to U+07FF) at once.
        if (c >= 0xC2 && c <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
            *d++ = static_cast<char16_t>(((c & 0x1F) << 6) | (p[i + 1] & 0x3F));
            i += 2;
            continue;
        }
        // Well-formed sequences (Unicode table 3-7); a malformed one is replaced as its maximal valid prefix.
        int need = 0;
        char32_t code = 0;
        // The range allowed for the second byte, narrowed for four lead bytes: after 0xE0 and 0xF0
        // to refuse overlong forms, after 0xED to refuse surrogates, after 0xF4 to stay within
        // U+10FFFF. Later bytes get the full range back inside the loop.
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            code = c & 0x0F;
            if (c == 0xE0)
                lo = 0xA0;
            else if (c == 0xED)
                hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            code = c & 0x07;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;
        } else {
            *d++ = kReplacement;
            // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF can't begin a sequence, so each is replaced
            // alone.
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        // A byte that doesn't fit is not consumed: j stays on it and decoding resumes there. E2 82
        // 41 gives one U+FFFD and then "A", so a broken sequence never swallows the character
        // after it.
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n || p[j] < lo || p[j] > hi) {
                ok = false;
                break;
            }
            code = (code << 6) | (p[j] & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        i = j;
        if (!ok) {
            *d++ = kReplacement;
        } else if (code >= 0x10000) {
            const char32_t v = code - 0x10000;
            *d++ = static_cast<char16_t>(0xD800 + (v >> 10));
            *d++ = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
        } else {
            *d++ = static_cast<char16_t>(code);
        }
    }
    if (written > d)
        std::fill(d, written, u'\0');
    return d;
}

QString decodeUtf8Lenient(ByteView bytes) {
    const std::size_t n = bytes.size();
    // Every byte gives at most one code unit (a four-byte sequence gives two).
    QString out(static_cast<qsizetype>(n), Qt::Uninitialized);
    char16_t* const begin = reinterpret_cast<char16_t*>(out.data());
    char16_t* const d = decodeUtf8LenientInto(bytes, begin);
    // 9000 bytes of three-byte characters give 3000 units, under the 4500 of the test below, and
    // are copied out; plain ASCII keeps its block and is only truncated.
    const qsizetype length = d - begin;
    if (length < static_cast<qsizetype>(n) / 2) {
        // Much shorter than the room made for it: copied out at its size, and the room overwritten (squeezing
        // would let the larger block go with the text still in it).
        QString exact(reinterpret_cast<const QChar*>(begin), length);
        std::fill(begin, d, u'\0');
        return exact;
    }
    out.truncate(length);
    return out;
}

QString decodeText(ByteView bytes) {
    if (bytes.size() > kMaxImportTextBytes)
        throw ImportFormatException(QStringLiteral("That file is too large to import."));
    // The mark is never part of the result: decodeUtf16 skips its two bytes, and the UTF-8 branch
    // cuts off three.
    if (startsWith(bytes, {0xFF, 0xFE}))
        return decodeUtf16(bytes, false);
    if (startsWith(bytes, {0xFE, 0xFF}))
        return decodeUtf16(bytes, true);
    if (startsWith(bytes, {0xEF, 0xBB, 0xBF}))
        return decodeUtf8Lenient(bytes.subspan(3));
    return decodeUtf8Lenient(bytes);
}

namespace {

// The cache that serves sniffText on this thread, if any.
thread_local SniffCache* openSniffCache = nullptr;

QString decodeHead(ByteView bytes, std::size_t limit) {
    const std::size_t n = std::min(limit, bytes.size());
    const ByteView head = bytes.first(n);
    if (startsWith(head, {0xFF, 0xFE}))
        return decodeUtf16(head, false);
    if (startsWith(head, {0xFE, 0xFF}))
        return decodeUtf16(head, true);
    if (startsWith(head, {0xEF, 0xBB, 0xBF}))
        return decodeUtf8Lenient(head.subspan(3));
    return decodeUtf8Lenient(head);
}

} // namespace

SniffCache::SniffCache() {
    // Only the first cache on the thread registers itself. A nested one keeps _serving false, so
    // its destructor leaves the outer cache in place.
    if (!openSniffCache) {
        openSniffCache = this;
        _serving = true;
    }
}

SniffCache::~SniffCache() {
    if (_serving)
        openSniffCache = nullptr;
    // A reader that kept a head past its look at the file holds the last copy, and wipes it.
    for (Head& head : _heads)
        wipeText(head.text);
}

QString sniffText(ByteView bytes, std::size_t limit) {
    SniffCache* cache = openSniffCache;
    if (!cache)
        return decodeHead(bytes, limit);
    // A head is recognised by address, size and limit, not by content, so the file's bytes must
    // stay in place and unchanged while the cache is open.
    for (const SniffCache::Head& head : cache->_heads)
        if (head.limit == limit && head.bytes.data() == bytes.data() && head.bytes.size() == bytes.size())
            return head.text;
    // The text is returned by value, so a later push_back that moves the heads doesn't disturb a
    // caller.
    cache->_heads.push_back({bytes, limit, decodeHead(bytes, limit)});
    return cache->_heads.back().text;
}

QString str(const Json& value, std::string_view key) {
    if (!value.is_object())
        return {};
    const auto it = value.find(std::string(key));
    if (it == value.end())
        return {};
    const Json& v = *it;
    switch (v.type()) {
    case Json::value_t::string:
        return QString::fromStdString(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
        return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    // Signed and unsigned integers are read separately because a value above the signed 64-bit
    // range would come out wrong through int64_t.
    case Json::value_t::number_integer:
        return QString::number(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
        return QString::number(v.get<std::uint64_t>());
    case Json::value_t::number_float:
        // The shortest text that reads back as the same number ("1.5", "5.0", "1e+21").
        return QString::fromStdString(v.dump());
    default:
        return {};
    }
}

bool truthy(const QString& text) {
    const QString t = text.trimmed().toLower();
    return t == u"1" || t == u"true" || t == u"yes" || t == u"y" || t == u"x" || t == u"on";
}

// Numbers and texts differ here: the number 2 is a yes, the text "2" is not.
bool truthy(const Json& value) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
        return value.get<double>() != 0.0;
    case Json::value_t::string:
        return truthy(QString::fromStdString(value.get_ref<const std::string&>()));
    default:
        // None, lists and objects never spell a yes.
        return false;
    }
}

std::optional<Json> tryJson(const QString& text) {
    std::string utf8 = text.toStdString();
    Json value = parseJson(utf8);
    // Wiped before the result is looked at, so the UTF-8 copy is overwritten for invalid JSON too.
    wipe(utf8);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

QStringList splitFolder(const QString& text, const QString& separators) {
    QStringList parts;
    qsizetype start = 0;
    const qsizetype n = text.size();
    // Runs one step past the last character so that the final piece is closed as well; i == n is
    // tested first, so text[n] is not read. With the default separators "/Work/ Mail //" gives
    // "Work" and "Mail".
    for (qsizetype i = 0; i <= n; ++i) {
        if (i == n || separators.contains(text[i])) {
            const QString part = text.mid(start, i - start).trimmed();
            if (!part.isEmpty())
                parts.append(part);
            start = i + 1;
        }
    }
    return parts;
}

QStringList splitUrls(const QString& text) {
    QStringList parts;
    const qsizetype n = text.size();
    qsizetype start = 0;
    auto finish = [&](qsizetype end) {
        const QString part = text.mid(start, end - start).trimmed();
        if (!part.isEmpty())
            parts.append(part);
    };
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text[i];
        if (c == u'\r' || c == u'\n') {
            finish(i);
            while (i < n && (text[i] == u'\r' || text[i] == u'\n'))
                ++i;
            start = i;
            continue;
        }
        if (c == u',') {
            qsizetype k = i + 1;
            while (k < n && text[k].isSpace())
                ++k;
            if (schemeAt(text, k)) {
                finish(i);
                start = k;
                i = k;
                continue;
            }
        }
        ++i;
    }
    finish(n);
    return parts;
}

// One pass from left to right that never rereads its output, so "&amp;lt;" becomes "&lt;" and not
// "<".
QString decodeEntities(const QString& text) {
    if (!text.contains(u'&'))
        return text;
    const qsizetype n = text.size();
    QString out;
    out.reserve(n);
    qsizetype i = 0;
    while (i < n) {
        const qsizetype amp = text.indexOf(u'&', i);
        if (amp < 0) {
            out.append(QStringView(text).mid(i));
            break;
        }
        out.append(QStringView(text).mid(i, amp - i));
        qsizetype end = -1; // one past the ";" of a reference
        bool replaced = false;
        const qsizetype j = amp + 1;
        if (j < n && text[j] == u'#') {
            qsizetype k = j + 1;
            // Seven digits are enough for 1114111, the decimal form of U+10FFFF, and can't
            // overflow toUInt. In a longer run the character after the seventh digit is not ";",
            // so it isn't taken as a reference.
            while (k < n && k - (j + 1) < 7 && isAsciiDigit(text[k]))
                ++k;
            if (k > j + 1 && k < n && text[k] == u';') {
                end = k + 1;
                const std::uint32_t code = QStringView(text).mid(j + 1, k - j - 1).toUInt();
                if (code >= 1 && code <= 0x10FFFF) {
                    appendCodePoint(out, code);
                    replaced = true;
                }
            } else if (j + 1 < n && (text[j + 1] == u'x' || text[j + 1] == u'X')) {
                k = j + 2;
                while (k < n && k - (j + 2) < 6 && isAsciiHex(text[k]))
                    ++k;
                if (k > j + 2 && k < n && text[k] == u';') {
                    end = k + 1;
                    const std::uint32_t code = QStringView(text).mid(j + 2, k - j - 2).toUInt(nullptr, 16);
                    if (code >= 1 && code <= 0x10FFFF) {
                        appendCodePoint(out, code);
                        replaced = true;
                    }
                }
            }
        } else {
            qsizetype k = j;
            while (k < n && k - j < 8 && isAsciiLetter(text[k]))
                ++k;
            if (k - j >= 2 && k < n && text[k] == u';') {
                end = k + 1;
                const QString name = text.mid(j, k - j).toLower();
                static constexpr struct {
                    char16_t name[5];
                    char16_t value;
                } kNamed[] = {{u"amp", u'&'},  {u"lt", u'<'},    {u"gt", u'>'},
                              {u"quot", u'"'}, {u"apos", u'\''}, {u"nbsp", 0x00A0}};
                for (const auto& entry : kNamed) {
                    // The view ends at the first zero unit of the array, so "lt" is compared as
                    // two letters and not as five units.
                    if (name == QStringView(entry.name)) {
                        out.append(QChar(entry.value));
                        replaced = true;
                        break;
                    }
                }
            }
        }
        // Without a complete reference only the "&" is copied and the scan resumes right after it,
        // so the second "&" of "&&amp;" is still resolved. A complete one that has no replacement,
        // such as "&#0;", is copied whole.
        if (end < 0) {
            out.append(u'&');
            i = amp + 1;
        } else {
            if (!replaced)
                out.append(QStringView(text).mid(amp, end - amp));
            i = end;
        }
    }
    return out;
}

} // namespace zelvon
