#include "core/importers/csv.h"

#include <algorithm>
#include <string>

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

void appendText(std::u16string& cell, const char16_t* from, const char16_t* to) {
    cell.append(from, to);
}

void appendText(std::u16string& cell, const std::uint8_t* from, const std::uint8_t* to) {
    const std::size_t start = cell.size();
    const std::size_t room = static_cast<std::size_t>(to - from);
    cell.resize(start + room);
    char16_t* const written = decodeUtf8LenientInto(ByteView(from, to), cell.data() + start);
    // The room left over is cleared before the text is cut back to what was written.
    std::fill(written, cell.data() + start + room, u'\0');
    cell.resize(static_cast<std::size_t>(written - cell.data()));
}

// Grows the rows of one parse and keeps the row and cell limits. A cell that is one piece of the input (no quotes
// inside, no doubled quotation mark) is made at once, at its exact size, straight from the input; any other cell
// is put together in one reused buffer first. An empty cell is a null text, which allocates nothing. Each row is
// made with room for as many cells as the row before it.
template <typename Unit> class RowCollector {
public:
    ~RowCollector() { std::fill(_cell.begin(), _cell.end(), u'\0'); }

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
            _row.append(QString(reinterpret_cast<const QChar*>(_cell.data()), static_cast<qsizetype>(_cell.size())));
            std::fill(_cell.begin(), _cell.end(), u'\0');
            _cell.clear();
        }
    }

    void endRow() {
        addCell();
        if (_row.size() == 1 && _row.front().isEmpty()) {
            _row.clear();
        } else {
            _width = _row.size();
            _rows.append(std::move(_row));
            _row = CsvRow();
            if (_rows.size() > kMaxCsvRows)
                throw ImportFormatException(QStringLiteral("That file has too many rows."));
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
        appendText(_cell, from, to);
    }

    QList<CsvRow> take() { return std::move(_rows); }
    // The rows finished so far: the position the current row will have.
    qsizetype rowCount() const { return _rows.size(); }

    bool pending = false;

private:
    // Moves the piece of text the cell holds so far into the buffer, before more is added to it.
    void takePiece() {
        if (_pieceBegin) {
            appendText(_cell, _pieceBegin, _pieceEnd);
            _pieceBegin = _pieceEnd = nullptr;
        }
    }

    QList<CsvRow> _rows;
    CsvRow _row;
    qsizetype _width = 0;
    const Unit* _pieceBegin = nullptr;
    const Unit* _pieceEnd = nullptr;
    std::u16string _cell;
    qsizetype _cells = 0;
};

// The first position from p on that holds one of the four code units (UTF-16 units or bytes), else end; sixteen
// bytes at a time where the processor allows.
template <typename Unit>
const Unit* findAny(const Unit* p, const Unit* const end, char16_t a, char16_t b, char16_t c, char16_t d) {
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

// The splitter of parseCsvRows over UTF-16 code units or UTF-8 bytes, from p (after any byte-order mark) to end.
template <typename Unit>
QList<CsvRow> parseRows(const Unit* p, const Unit* const end, QList<qsizetype>* runOnRows, CsvLineEnds lineEnds) {
    RowCollector<Unit> rows;
    bool inQuotes = false;
    // What tells a stray quotation mark from a value quoted on purpose: whether the current value began before
    // its quotes opened, and whether the quoted part holds a line break.
    bool cellBegun = false;
    bool openedInside = false;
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
                if (crossedLine && (openedInside || !closesCleanly))
                    markRunOn();
                p = q + 1;
            }
            continue;
        }
        const Unit* const q = findAny(p, end, u',', u'"', u'\r', u'\n');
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
            openedInside = cellBegun;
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
    return rows.take();
}

} // namespace

QList<CsvRow> parseCsvRows(QStringView text, QList<qsizetype>* runOnRows, CsvLineEnds lineEnds) {
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    if (p < end && *p == 0xFEFF)
        ++p;
    return parseRows(p, end, runOnRows, lineEnds);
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

// The last position of the name among the normalised header names, or -1; no text is allocated for an ASCII name.
int findColumn(const QStringList& names, QStringView name) {
    NameBuffer buffer;
    QString normalized;
    QStringView key = name;
    if (!isNormalAsciiName(name)) {
        if (normalizeAsciiName(name, buffer)) {
            key = QStringView(buffer.constData(), buffer.size());
        } else {
            normalized = normalizeHeaderName(name);
            key = normalized;
        }
    }
    for (qsizetype i = names.size() - 1; i >= 0; --i)
        if (names[i].size() == key.size() && QStringView(names[i]) == key)
            return static_cast<int>(i);
    return -1;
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

std::optional<CsvTable> tableOf(QList<CsvRow> all, QList<qsizetype> runOnRows) {
    if (all.isEmpty())
        return std::nullopt;
    CsvTable table;
    table.runOnRows = std::move(runOnRows);
    table.header = std::move(all.front());
    all.removeFirst();
    table.rows = std::move(all);
    table.normalizedNames.reserve(table.header.size());
    for (int i = 0; i < table.header.size(); ++i) {
        table.normalizedNames.append(normalizeHeaderName(table.header[i]));
        table.index.insert(table.normalizedNames.back(), i);
    }
    return table;
}

bool startsWithUtf8Mark(const std::uint8_t* p, const std::uint8_t* end) {
    return end - p >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
}

} // namespace

std::optional<CsvTable> CsvTable::tryParse(QStringView text, CsvLineEnds lineEnds) {
    QList<qsizetype> runOnRows;
    QList<CsvRow> all = parseCsvRows(text, &runOnRows, lineEnds);
    return tableOf(std::move(all), std::move(runOnRows));
}

std::optional<CsvTable> CsvTable::tryParseFile(ByteView bytes, CsvLineEnds lineEnds) {
    const bool utf16 =
        bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF));
    if (utf16 || bytes.size() > kMaxImportTextBytes) {
        // decodeText refuses a file that is too large. The decoded file holds every password in it: overwritten
        // once the cells are copied out.
        QString text = decodeText(bytes);
        const WipeQStringOnExit wiping(text);
        return tryParse(text, lineEnds);
    }
    // UTF-8 is split as it stands and each cell decoded on its own; no text of the whole file is made. The mark
    // that decodeText drops, then the U+FEFF that parseCsvRows skips, are skipped here.
    const std::uint8_t* p = bytes.data();
    const std::uint8_t* const end = p + bytes.size();
    for (int mark = 0; mark < 2 && startsWithUtf8Mark(p, end); ++mark)
        p += 3;
    QList<qsizetype> runOnRows;
    QList<CsvRow> all = parseRows(p, end, &runOnRows, lineEnds);
    return tableOf(std::move(all), std::move(runOnRows));
}

int CsvTable::column(std::initializer_list<QStringView> names) const {
    for (const QStringView name : names)
        if (const int position = findColumn(normalizedNames, name); position >= 0)
            return position;
    return -1;
}

int CsvTable::column(const QStringList& names) const {
    for (const QString& name : names)
        if (const int position = findColumn(normalizedNames, name); position >= 0)
            return position;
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
    return trim ? row[position].trimmed() : row[position];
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
