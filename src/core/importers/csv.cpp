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

// Grows the rows of one parse and keeps the row and cell limits. A cell that is one piece of the text (no quotes
// inside, no doubled quotation mark) is copied once, at its exact size, straight from the text into the row; any
// other cell is put together in one reused buffer first. An empty cell is a null text, which allocates nothing.
// Each row is made with room for as many cells as the row before it.
class RowCollector {
public:
    ~RowCollector() { std::fill(_cell.begin(), _cell.end(), u'\0'); }

    void addCell() {
        if (++_cells > kMaxCsvCells)
            throw ImportFormatException(QStringLiteral("That file has too many cells."));
        if (_row.isEmpty())
            _row.reserve(_width);
        if (_pieceBegin) {
            _row.append(QString(reinterpret_cast<const QChar*>(_pieceBegin), _pieceEnd - _pieceBegin));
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

    void append(const char16_t* from, const char16_t* to) {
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
    void append(char16_t c) {
        takePiece();
        _cell.push_back(c);
    }

    QList<CsvRow> take() { return std::move(_rows); }
    // The rows finished so far: the position the current row will have.
    qsizetype rowCount() const { return _rows.size(); }

    bool pending = false;

private:
    // Moves the piece of text the cell holds so far into the buffer, before more is added to it.
    void takePiece() {
        if (_pieceBegin) {
            _cell.append(_pieceBegin, _pieceEnd);
            _pieceBegin = _pieceEnd = nullptr;
        }
    }

    QList<CsvRow> _rows;
    CsvRow _row;
    qsizetype _width = 0;
    const char16_t* _pieceBegin = nullptr;
    const char16_t* _pieceEnd = nullptr;
    std::u16string _cell;
    qsizetype _cells = 0;
};

// The first position from p on that holds one of the four code units, else end; eight units at a time where the
// processor allows.
const char16_t* findAny(const char16_t* p, const char16_t* const end, char16_t a, char16_t b, char16_t c, char16_t d) {
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi16(static_cast<short>(a));
    const __m128i vb = _mm_set1_epi16(static_cast<short>(b));
    const __m128i vc = _mm_set1_epi16(static_cast<short>(c));
    const __m128i vd = _mm_set1_epi16(static_cast<short>(d));
    while (end - p >= 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(v, va), _mm_cmpeq_epi16(v, vb)),
                                         _mm_or_si128(_mm_cmpeq_epi16(v, vc), _mm_cmpeq_epi16(v, vd)));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
        p += 8;
    }
#endif
    while (p < end && *p != a && *p != b && *p != c && *p != d)
        ++p;
    return p;
}

} // namespace

QList<CsvRow> parseCsvRows(QStringView text, QList<qsizetype>* runOnRows, CsvLineEnds lineEnds) {
    const char16_t* p = text.utf16();
    const char16_t* const end = p + text.size();
    if (p < end && *p == 0xFEFF)
        ++p;
    RowCollector rows;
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
            const char16_t* q;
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
        const char16_t* const q = findAny(p, end, u',', u'"', u'\r', u'\n');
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

// The column of the name in the index, or -1; no text is allocated for an ASCII name.
int findColumn(const QHash<QString, int>& index, QStringView name) {
    NameBuffer buffer;
    const auto it =
        normalizeAsciiName(name, buffer)
            ? index.constFind(QString::fromRawData(reinterpret_cast<const QChar*>(buffer.constData()), buffer.size()))
            : index.constFind(normalizeHeaderName(name));
    return it != index.cend() ? it.value() : -1;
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

std::optional<CsvTable> CsvTable::tryParse(QStringView text, CsvLineEnds lineEnds) {
    QList<qsizetype> runOnRows;
    QList<CsvRow> all = parseCsvRows(text, &runOnRows, lineEnds);
    if (all.isEmpty())
        return std::nullopt;
    CsvTable table;
    table.runOnRows = std::move(runOnRows);
    table.header = std::move(all.front());
    all.removeFirst();
    table.rows = std::move(all);
    for (int i = 0; i < table.header.size(); ++i)
        table.index.insert(normalizeHeaderName(table.header[i]), i);
    return table;
}

int CsvTable::column(std::initializer_list<QStringView> names) const {
    for (const QStringView name : names)
        if (const int position = findColumn(index, name); position >= 0)
            return position;
    return -1;
}

int CsvTable::column(const QStringList& names) const {
    for (const QString& name : names)
        if (const int position = findColumn(index, name); position >= 0)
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
