#include "core/importers/csv.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <QVarLengthArray>

#include "base/secret_text.h"
#include "core/importers/import_record.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

// A piece of the input as text: UTF-16 copied, UTF-8 decoded as decodeUtf8Lenient does. Pieces are cut only at
// ASCII marks, where no UTF-8 sequence can run across, so decoding piece by piece gives what decoding the whole
// input first would.
QString textOf(const char16_t* from, const char16_t* to) {
    return QString(reinterpret_cast<const QChar*>(from), to - from);
}

QString textOf(const std::uint8_t* from, const std::uint8_t* to) {
    return decodeUtf8Lenient(ByteView(from, to));
}

// A growing buffer that overwrites what it held when it grows, when it is emptied and when it goes: it holds cells
// of the file.
template <typename T> class WipedBuffer {
public:
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    ~WipedBuffer() { std::fill(_data.begin(), _data.end(), T{}); }

    std::size_t size() const { return _size; }
    const T* data() const { return _data.data(); }
    T back() const { return _data[_size - 1]; }

    // Where `count` more elements go, the buffer grown for them if need be; moved() then says how many went there.
    T* room(std::size_t count) {
        if (_data.size() - _size < count) {
            std::vector<T> larger(std::max(2 * _data.size(), _size + count));
            std::copy(_data.begin(), _data.begin() + static_cast<std::ptrdiff_t>(_size), larger.begin());
            std::fill(_data.begin(), _data.end(), T{});
            _data.swap(larger);
        }
        return _data.data() + _size;
    }
    void moved(std::size_t count) { _size += count; }

    template <typename From> void append(const From* from, const From* to) {
        std::copy(from, to, room(static_cast<std::size_t>(to - from)));
        moved(static_cast<std::size_t>(to - from));
    }

    void clear() {
        std::fill(_data.begin(), _data.begin() + static_cast<std::ptrdiff_t>(_size), T{});
        _size = 0;
    }

private:
    std::vector<T> _data;
    std::size_t _size = 0;
};

// The characters of a cell put together from several pieces of the input. UTF-16 pieces are copied as they are.
// UTF-8 pieces are joined as bytes and decoded together: in the input a quotation mark stands between two pieces,
// so each is decoded as if alone, and joining changes nothing unless a sequence cut at the end of what is there
// would take the leading continuation bytes of the new piece; the bytes so far are then decoded first.
class CellBuffer {
public:
    bool empty() const { return _units.size() == 0 && _bytes.size() == 0; }

    void append(const char16_t* from, const char16_t* to) { _units.append(from, to); }
    void append(const std::uint8_t* from, const std::uint8_t* to) {
        if (_bytes.size() > 0 && _bytes.back() >= 0x80 && (*from & 0xC0) == 0x80)
            decodeBytes();
        _bytes.append(from, to);
    }

    QString take() {
        QString text;
        if (_units.size() == 0) {
            text = decodeUtf8Lenient(ByteView(_bytes.data(), _bytes.size()));
        } else {
            decodeBytes();
            text = QString(reinterpret_cast<const QChar*>(_units.data()), static_cast<qsizetype>(_units.size()));
        }
        _units.clear();
        _bytes.clear();
        return text;
    }

private:
    // Every byte gives at most one code unit.
    void decodeBytes() {
        char16_t* const at = _units.room(_bytes.size());
        _units.moved(static_cast<std::size_t>(decodeUtf8LenientInto(ByteView(_bytes.data(), _bytes.size()), at) - at));
        _bytes.clear();
    }

    WipedBuffer<char16_t> _units;
    WipedBuffer<std::uint8_t> _bytes;
};

// Grows the rows of one parse, keeps the row and cell limits and hands each finished row (blank lines left out) to
// `take` with its position. A cell that is one piece of the input (no quotes inside, no doubled quotation mark) is
// made at once, at its exact size, straight from the input; any other cell is put together in one reused buffer
// first. An empty cell is a null text, which allocates nothing. The list of a row handed over is emptied and
// reused for the next one, unless `take` moved it away; then the next row is made with room for as many cells.
template <typename Unit, typename Take> class RowCollector {
public:
    explicit RowCollector(Take& take)
        : _take(take) {}
    ~RowCollector() {
        for (QString& text : _row)
            wipeText(text);
    }

    void addCell() {
        if (++_cells > kMaxCsvCells)
            throw ImportFormatException(QStringLiteral("That file has too many cells."));
        if (_row.isEmpty())
            _row.reserve(_width);
        if (_pieceBegin) {
            _row.append(textOf(_pieceBegin, _pieceEnd));
            _pieceBegin = _pieceEnd = nullptr;
        } else if (_cell.empty()) {
            _row.append(QString());
        } else {
            _row.append(_cell.take());
        }
    }

    void endRow() {
        addCell();
        if (_row.size() == 1 && _row.front().isEmpty()) {
            _row.clear();
        } else {
            _width = _row.size();
            if (++_count > kMaxCsvRows)
                throw ImportFormatException(QStringLiteral("That file has too many rows."));
            _take(_row, _count - 1);
            _row.clear();
        }
        pending = false;
    }

    bool hasOpenRow() const { return pending || _pieceBegin || !_cell.empty() || !_row.isEmpty(); }

    void append(const Unit* from, const Unit* to) {
        if (from == to)
            return;
        if (!_pieceBegin && _cell.empty()) {
            _pieceBegin = from;
            _pieceEnd = to;
            return;
        }
        takePiece();
        _cell.append(from, to);
    }

    // The rows finished so far: the position the current row will have.
    qsizetype rowCount() const { return _count; }

    bool pending = false;

private:
    // Moves the piece of text the cell holds so far into the buffer, before more is added to it.
    void takePiece() {
        if (_pieceBegin) {
            _cell.append(_pieceBegin, _pieceEnd);
            _pieceBegin = _pieceEnd = nullptr;
        }
    }

    Take& _take;
    CsvRow _row;
    qsizetype _count = 0;
    qsizetype _width = 0;
    const Unit* _pieceBegin = nullptr;
    const Unit* _pieceEnd = nullptr;
    CellBuffer _cell;
    qsizetype _cells = 0;
};

// The first position from p on that holds one of the four code units (UTF-16 units or bytes), else end; sixteen
// bytes at a time where the processor allows.
// Inlined where it is called, so that the marks it looks for are set up once per splitter, not once per search.
template <typename Unit>
[[gnu::always_inline]] inline const Unit* findAny(const Unit* p, const Unit* const end, char16_t a, char16_t b,
                                                  char16_t c, char16_t d) {
#if defined(__SSE2__)
    constexpr bool bytes = sizeof(Unit) == 1;
    const auto splat = [](char16_t unit) {
        return bytes ? _mm_set1_epi8(static_cast<char>(unit)) : _mm_set1_epi16(static_cast<short>(unit));
    };
    const auto equal = [](__m128i x, __m128i y) { return bytes ? _mm_cmpeq_epi8(x, y) : _mm_cmpeq_epi16(x, y); };
    const __m128i va = splat(a);
    const __m128i vb = splat(b);
    const __m128i vc = splat(c);
    const __m128i vd = splat(d);
    constexpr std::ptrdiff_t lanes = 16 / sizeof(Unit);
    while (end - p >= lanes) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(equal(v, va), equal(v, vb)), _mm_or_si128(equal(v, vc), equal(v, vd)));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask)) / sizeof(Unit);
        p += lanes;
    }
#endif
    while (p < end && *p != a && *p != b && *p != c && *p != d)
        ++p;
    return p;
}

// Whether a quotation mark inside a value, with `from` just after it, closes nowhere on its line: the end of the line
// or of the text comes first. A plain scan: such marks are rare, and the searches of the splitter stay as they are.
template <typename Unit>
[[gnu::noinline]] bool quoteStaysOpen(const Unit* from, const Unit* const end, CsvLineEnds lineEnds) {
    for (const Unit* p = from; p < end; ++p) {
        if (*p == u'"')
            return false;
        if (*p == u'\n' || (*p == u'\r' && lineEnds == CsvLineEnds::lineFeedOrCarriageReturn))
            return true;
    }
    return true;
}

// The splitter of parseCsvRows over UTF-16 code units or UTF-8 bytes, from p (after any byte-order mark) to end;
// each row goes to `take` as soon as it ends (see RowCollector).
template <typename Unit, typename Take>
void splitRows(const Unit* p, const Unit* const end, QList<qsizetype>* runOnRows, CsvLineEnds lineEnds, Take& take) {
    RowCollector<Unit, Take> rows(take);
    bool inQuotes = false;
    // What tells a stray quotation mark from a value quoted on purpose: whether the current value began before
    // the mark, and whether the quoted part holds a line break.
    bool cellBegun = false;
    bool crossedLine = false;
    auto markRunOn = [&] {
        const qsizetype row = rows.rowCount();
        if (runOnRows && (runOnRows->isEmpty() || runOnRows->last() != row))
            runOnRows->append(row);
    };
    while (p < end) {
        if (inQuotes) {
            const Unit* q;
            if (runOnRows && !crossedLine) {
                q = findAny(p, end, u'"', u'"', u'\r', u'\n');
                if (q < end && *q != u'"') {
                    crossedLine = true;
                    q = findAny(q, end, u'"', u'"', u'"', u'"');
                }
            } else {
                q = findAny(p, end, u'"', u'"', u'"', u'"');
            }
            if (q == end) {
                rows.append(p, q);
                p = q;
                break;
            }
            if (q + 1 < end && q[1] == u'"') {
                // The first of the two marks is the one kept.
                rows.append(p, q + 1);
                p = q + 2;
            } else {
                rows.append(p, q);
                inQuotes = false;
                const bool closesCleanly = q + 1 == end || q[1] == u',' || q[1] == u'\r' || q[1] == u'\n';
                if (crossedLine && !closesCleanly)
                    markRunOn();
                p = q + 1;
            }
            continue;
        }
        const Unit* q = findAny(p, end, u',', u'"', u'\r', u'\n');
        // A mark inside a value that opens no quotes on its line is part of the value: the search goes on past it.
        while (q < end && *q == u'"' && (cellBegun || q > p) && quoteStaysOpen(q + 1, end, lineEnds))
            q = findAny(q + 1, end, u',', u'"', u'\r', u'\n');
        if (q > p) {
            rows.append(p, q);
            rows.pending = true;
            cellBegun = true;
        }
        if (q == end) {
            p = q;
            break;
        }
        switch (*q) {
        case u'"':
            inQuotes = true;
            crossedLine = false;
            cellBegun = true;
            rows.pending = true;
            p = q + 1;
            break;
        case u',':
            rows.addCell();
            rows.pending = true;
            cellBegun = false;
            p = q + 1;
            break;
        case u'\r':
            if (lineEnds == CsvLineEnds::lineFeedOnly) {
                p = q + 1;
                break;
            }
            rows.endRow();
            cellBegun = false;
            p = (q + 1 < end && q[1] == u'\n') ? q + 2 : q + 1;
            break;
        default: // LF
            rows.endRow();
            cellBegun = false;
            p = q + 1;
            break;
        }
    }
    if (inQuotes && crossedLine)
        markRunOn();
    if (rows.hasOpenRow())
        rows.endRow();
}

// The rows of splitRows in a list.
template <typename Unit>
QList<CsvRow> parseRows(const Unit* p, const Unit* const end, QList<qsizetype>* runOnRows, CsvLineEnds lineEnds) {
    QList<CsvRow> rows;
    auto keep = [&rows](CsvRow& row, qsizetype) { rows.append(std::move(row)); };
    splitRows(p, end, runOnRows, lineEnds, keep);
    return rows;
}

} // namespace

QList<CsvRow> parseCsvRows(QStringView text, QList<qsizetype>* runOnRows, CsvLineEnds lineEnds) {
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    if (p < end && *p == 0xFEFF)
        ++p;
    return parseRows(p, end, runOnRows, lineEnds);
}

qsizetype csvRowBound(ByteView bytes) {
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    qsizetype ends = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time; the byte after them tells whether a carriage return in the last place ends its
    // line alone. Most stretches hold no line end at all.
    const __m128i lineFeed = _mm_set1_epi8('\n');
    const __m128i carriageReturn = _mm_set1_epi8('\r');
    while (end - p > 16 && ends < kMaxCsvRows) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned lf = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, lineFeed)));
        const unsigned cr = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, carriageReturn)));
        if ((lf | cr) != 0) {
            const unsigned lfNext = (lf >> 1) | (p[16] == '\n' ? 0x8000u : 0u);
            ends += std::popcount(lf) + std::popcount(cr & ~lfNext);
        }
        p += 16;
    }
#endif
    for (; p < end && ends < kMaxCsvRows; ++p)
        if (*p == '\n' || (*p == '\r' && (p + 1 == end || p[1] != '\n')))
            ++ends;
    return std::min(ends + 1, kMaxCsvRows);
}

ImportWarning csvRunOnWarning(const QString& where) {
    return {ImportWarningKind::note,
            QStringLiteral("A quotation mark in this row opens a value that runs on past the end of its line, so the "
                           "lines after it were read into this row. Check this entry against the file."),
            where};
}

namespace {

// Room for the normalised form of a name without going to the heap.
using NameBuffer = QVarLengthArray<char16_t, 64>;

// The normalised form of a name of ASCII characters only, written into out; false (out left unfinished) for a name
// with any other character, which takes the full case mapping of normalizeHeaderName.
bool normalizeAsciiName(QStringView name, NameBuffer& out) {
    out.clear();
    for (const QChar qc : name) {
        const char16_t c = qc.unicode();
        if (c >= 0x80)
            return false;
        if (c == u' ' || (c >= u'\t' && c <= u'\r') || c == u'_' || c == u'-')
            continue;
        out.append(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c);
    }
    return true;
}

// Whether the name is its own normalised form: ASCII without capitals, white space, "_" or "-".
bool isNormalAsciiName(QStringView name) {
    return std::all_of(name.begin(), name.end(), [](QChar qc) {
        const char16_t c = qc.unicode();
        return c > u' ' && c < 0x80 && !(c >= u'A' && c <= u'Z') && c != u'_' && c != u'-';
    });
}

// The last position of the key among the names, or -1.
int lastPosition(const QStringList& names, QStringView key) {
    const std::size_t bytes = static_cast<std::size_t>(key.size()) * sizeof(char16_t);
    for (qsizetype i = names.size() - 1; i >= 0; --i) {
        const QString& name = names[i];
        if (name.size() == key.size() && (bytes == 0 || std::memcmp(name.constData(), key.data(), bytes) == 0))
            return static_cast<int>(i);
    }
    return -1;
}

// The last position of the name among the normalised header names, or -1; no text is allocated for an ASCII name.
int findColumn(const QStringList& names, QStringView name) {
    // A name given in its normalised ASCII form, as the readers mostly give them, is found as it stands.
    if (isNormalAsciiName(name))
        return lastPosition(names, name);
    NameBuffer buffer;
    if (normalizeAsciiName(name, buffer))
        return lastPosition(names, QStringView(buffer.constData(), buffer.size()));
    return lastPosition(names, normalizeHeaderName(name));
}

} // namespace

QString normalizeHeaderName(QStringView name) {
    NameBuffer buffer;
    if (normalizeAsciiName(name, buffer))
        return QString(reinterpret_cast<const QChar*>(buffer.constData()), buffer.size());
    const QString lower = name.toString().toLower();
    QString out;
    out.reserve(lower.size());
    for (const QChar c : lower) {
        if (c.isSpace() || c == u'_' || c == u'-')
            continue;
        out.append(c);
    }
    return out;
}

namespace {

// The table of a header row, without rows.
CsvTable headerTable(CsvRow header) {
    CsvTable table;
    table.header = std::move(header);
    table.columnRead.assign(static_cast<std::size_t>(table.header.size()), false);
    table.normalizedNames.reserve(table.header.size());
    for (int i = 0; i < table.header.size(); ++i) {
        table.normalizedNames.append(normalizeHeaderName(table.header[i]));
        table.index.insert(table.normalizedNames.back(), i);
    }
    return table;
}

std::optional<CsvTable> tableOf(QList<CsvRow> all, QList<qsizetype> runOnRows) {
    if (all.isEmpty())
        return std::nullopt;
    CsvTable table = headerTable(std::move(all.front()));
    table.runOnRows = std::move(runOnRows);
    all.removeFirst();
    table.rows = std::move(all);
    return table;
}

bool startsWithUtf8Mark(const std::uint8_t* p, const std::uint8_t* end) {
    return end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
}

// splitRows over a file: decodeText(bytes) as parseCsvRows splits it, with the same refusals. A UTF-8 file is split
// as it stands and only its cells are decoded: no text of the whole file is made.
template <typename Take> void splitFile(ByteView bytes, CsvLineEnds lineEnds, QList<qsizetype>* runOnRows, Take& take) {
    const bool utf16 =
        bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF));
    if (utf16 || bytes.size() > kMaxImportTextBytes) {
        // decodeText refuses a file that is too large. The decoded file holds every password in it: overwritten
        // once the cells are copied out.
        QString text = decodeText(bytes);
        const WipeQStringOnExit wiping(text);
        const char16_t* p = reinterpret_cast<const char16_t*>(text.utf16());
        const char16_t* const end = p + text.size();
        if (p < end && *p == 0xFEFF)
            ++p;
        splitRows(p, end, runOnRows, lineEnds, take);
        return;
    }
    // The mark that decodeText drops, then the U+FEFF that parseCsvRows skips, are skipped here.
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    for (int mark = 0; mark < 2 && startsWithUtf8Mark(p, end); ++mark)
        p += 3;
    splitRows(p, end, runOnRows, lineEnds, take);
}

} // namespace

std::optional<CsvTable> CsvTable::tryParse(QStringView text, CsvLineEnds lineEnds) {
    QList<qsizetype> runOnRows;
    QList<CsvRow> all = parseCsvRows(text, &runOnRows, lineEnds);
    return tableOf(std::move(all), std::move(runOnRows));
}

std::optional<CsvTable> CsvTable::tryParseFile(ByteView bytes, CsvLineEnds lineEnds) {
    QList<qsizetype> runOnRows;
    QList<CsvRow> all;
    auto keep = [&all](CsvRow& row, qsizetype) { all.append(std::move(row)); };
    splitFile(bytes, lineEnds, &runOnRows, keep);
    return tableOf(std::move(all), std::move(runOnRows));
}

std::optional<CsvTable> CsvTable::tryStreamFile(ByteView bytes, const RowTaker& take, CsvLineEnds lineEnds) {
    std::optional<CsvTable> table;
    QList<qsizetype> runOnRows;
    auto pass = [&](CsvRow& row, qsizetype position) {
        // A row that ran on was noted before it ended.
        const bool ranOn = !runOnRows.isEmpty() && runOnRows.last() == position;
        if (!table) {
            table = headerTable(std::move(row));
            if (ranOn)
                table->runOnRows.append(position);
            return;
        }
        if (ranOn)
            table->runOnRows.append(position);
        take(*table, row, position - 1);
    };
    splitFile(bytes, lineEnds, &runOnRows, pass);
    return table;
}

int CsvTable::column(std::initializer_list<QStringView> names) const {
    for (const QStringView name : names)
        if (const int position = findColumn(normalizedNames, name); position >= 0) {
            markRead(position);
            return position;
        }
    return -1;
}

int CsvTable::column(const QStringList& names) const {
    for (const QString& name : names)
        if (const int position = findColumn(normalizedNames, name); position >= 0) {
            markRead(position);
            return position;
        }
    return -1;
}

bool CsvTable::runsOn(qsizetype position) const {
    return std::binary_search(runOnRows.cbegin(), runOnRows.cend(), position);
}

QStringList CsvTable::headerOf(QStringView text) {
    qsizetype lineEnd = 0;
    while (lineEnd < text.size() && text[lineEnd] != u'\r' && text[lineEnd] != u'\n')
        ++lineEnd;
    const QStringView line = text.first(lineEnd);
    if (line.count(u'"') % 2 != 0)
        return {};
    // In a file with no header the first line is a record, passwords and all: its cells are overwritten.
    QList<CsvRow> rows = parseCsvRows(line);
    if (rows.isEmpty())
        return {};
    const CsvRowWipe wiping{rows.front()};
    QStringList cells;
    cells.reserve(rows.front().size());
    for (const QString& c : rows.front())
        cells.append(normalizeHeaderName(c));
    return cells;
}

QStringList CsvTable::headerOfFile(ByteView bytes) {
    QString head = sniffText(bytes);
    QStringList header = headerOf(head);
    wipeText(head);
    return header;
}

bool cellHoldsValue(const QString& cell) {
    return std::any_of(cell.cbegin(), cell.cend(), [](QChar c) { return !c.isSpace(); });
}

bool rowLooksLikeValues(const CsvRow& cells) {
    const auto hostCharacter = [](QChar c) { return c.isLetterOrNumber() || c == u'-' || c == u'.'; };
    const auto letter = [](QChar c) { return c.isLetter(); };
    for (const QString& cell : cells) {
        const QStringView text = QStringView(cell).trimmed();
        if (text.contains(u"://"))
            return true;
        const qsizetype at = text.indexOf(u'@');
        if (at > 0 && text.indexOf(u'.', at) > at + 1)
            return true;
        // A host name: labels of letters, digits and "-" joined by dots, the last of two letters or more.
        const qsizetype dot = text.lastIndexOf(u'.');
        if (dot <= 0 || text.size() - dot - 1 < 2)
            continue;
        const QStringView top = text.mid(dot + 1);
        if (std::all_of(text.begin(), text.end(), hostCharacter) && std::all_of(top.begin(), top.end(), letter))
            return true;
    }
    return false;
}

namespace {

// Columns in which exports keep their own records of an entry rather than any of its values (normalised names).
bool isBookkeepingColumn(const QString& normalized) {
    for (const char16_t* name :
         {u"guid", u"id", u"uuid", u"icon", u"created", u"createtime", u"creationdate", u"timecreated", u"modified",
          u"lastmodified", u"modifytime", u"modificationdate", u"timelastused", u"lastused", u"timepasswordchanged",
          u"passwordchanged", u"formactionorigin", u"reprompt"})
        if (normalized == QStringView(name))
            return true;
    return false;
}

QString quotedNameList(QStringList names) {
    for (QString& name : names)
        name = QLatin1Char('"') + name + QLatin1Char('"');
    if (names.size() == 1)
        return names.front();
    const QString last = names.takeLast();
    return names.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

} // namespace

QList<ImportWarning> unreadColumnsWarnings(const QStringList& headerCells) {
    QStringList bookkeeping;
    QStringList unknown;
    int unnamed = 0;
    for (const QString& name : headerCells) {
        if (name.isEmpty())
            ++unnamed;
        else if (isBookkeepingColumn(normalizeHeaderName(name)))
            bookkeeping.append(name);
        else
            unknown.append(name);
    }
    QList<ImportWarning> warnings;
    if (!unknown.isEmpty())
        warnings.append({ImportWarningKind::notImported,
                         (unknown.size() == 1 ? QStringLiteral("The column %1 was not imported, because the importer "
                                                               "does not know what it holds.")
                                              : QStringLiteral("The columns %1 were not imported, because the "
                                                               "importer does not know what they hold."))
                             .arg(quotedNameList(unknown)),
                         QString()});
    if (!bookkeeping.isEmpty())
        warnings.append({ImportWarningKind::note,
                         (bookkeeping.size() == 1
                              ? QStringLiteral("The column %1 holds the export's own record of each entry (such as "
                                               "dates or ids); it was not imported.")
                              : QStringLiteral("The columns %1 hold the export's own records of each entry (such as "
                                               "dates or ids); they were not imported."))
                             .arg(quotedNameList(bookkeeping)),
                         QString()});
    if (unnamed == 1)
        warnings.append({ImportWarningKind::notImported,
                         QStringLiteral("The values of 1 column without a name in the header row were not imported."),
                         QString()});
    else if (unnamed > 1)
        warnings.append({ImportWarningKind::notImported,
                         QStringLiteral("The values of %1 columns without a name in the header row were not imported.")
                             .arg(unnamed),
                         QString()});
    return warnings;
}

QList<ImportWarning> unreadColumnsWarnings(const CsvTable& table, const QString& where) {
    QStringList unread;
    for (qsizetype c = 0; c < table.header.size(); ++c) {
        if (static_cast<std::size_t>(c) < table.columnRead.size() && table.columnRead[static_cast<std::size_t>(c)])
            continue;
        if (std::any_of(table.rows.cbegin(), table.rows.cend(),
                        [c](const CsvRow& row) { return c < row.size() && cellHoldsValue(row[c]); }))
            unread.append(table.header[c].trimmed());
    }
    QList<ImportWarning> warnings = unreadColumnsWarnings(unread);
    for (ImportWarning& warning : warnings)
        warning.where = where;
    return warnings;
}

CsvRowWipe::~CsvRowWipe() {
    for (QString& text : row)
        wipeText(text);
}

CsvTableWipe::~CsvTableWipe() {
    for (QString& text : table.header)
        wipeText(text);
    for (CsvRow& row : table.rows)
        for (QString& text : row)
            wipeText(text);
}

QString cell(const CsvRow& row, int position, bool trim) {
    if (position < 0 || position >= row.size())
        return {};
    const QString& text = row[position];
    if (!trim || text.isEmpty())
        return text;
    // Most cells start and end with a visible ASCII character: nothing to trim, and nothing to look up.
    const auto plain = [](QChar c) { return c.unicode() > u' ' && c.unicode() < 0x80; };
    if (plain(text.front()) && plain(text.back()))
        return text;
    return text.trimmed();
}

bool headerHasAll(const QStringList& header, const QStringList& names) {
    for (const QString& name : names)
        if (!header.contains(normalizeHeaderName(name)))
            return false;
    return true;
}

double headerShare(const QStringList& header, const QStringList& names) {
    if (names.isEmpty())
        return 0.0;
    qsizetype present = 0;
    for (const QString& name : names)
        if (header.contains(normalizeHeaderName(name)))
            ++present;
    return static_cast<double>(present) / static_cast<double>(names.size());
}

} // namespace zelvon
