#include "core/importers/csv.h"

#include <algorithm>
#include <string>

#include "base/secret_text.h"
#include "core/importers/import_record.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

// Grows the rows of one parse and keeps the row and cell limits. A cell is built in one reused buffer and then
// copied once, at its exact size, into the row; an empty cell is a null text, which allocates nothing.
class RowCollector {
public:
    ~RowCollector() { std::fill(_cell.begin(), _cell.end(), u'\0'); }

    void addCell() {
        if (++_cells > kMaxCsvCells)
            throw ImportFormatException(QStringLiteral("That file has too many cells."));
        if (_cell.empty()) {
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
            _rows.append(std::move(_row));
            _row = CsvRow();
            if (_rows.size() > kMaxCsvRows)
                throw ImportFormatException(QStringLiteral("That file has too many rows."));
        }
        pending = false;
    }

    bool hasOpenRow() const { return pending || !_cell.empty() || !_row.isEmpty(); }

    void append(const char16_t* from, const char16_t* to) { _cell.append(from, to); }
    void append(char16_t c) { _cell.push_back(c); }

    QList<CsvRow> take() { return std::move(_rows); }
    // The rows finished so far: the position the current row will have.
    qsizetype rowCount() const { return _rows.size(); }

    bool pending = false;

private:
    QList<CsvRow> _rows;
    CsvRow _row;
    std::u16string _cell;
    qsizetype _cells = 0;
};

bool isSpecial(char16_t c) {
    return c == u',' || c == u'"' || c == u'\r' || c == u'\n';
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
            const char16_t* q = p;
            while (q < end && *q != u'"')
                ++q;
            if (runOnRows && !crossedLine)
                crossedLine = std::any_of(p, q, [](char16_t c) { return c == u'\r' || c == u'\n'; });
            rows.append(p, q);
            if (q == end) {
                p = q;
                break;
            }
            if (q + 1 < end && q[1] == u'"') {
                rows.append(u'"');
                p = q + 2;
            } else {
                inQuotes = false;
                const bool closesCleanly = q + 1 == end || q[1] == u',' || q[1] == u'\r' || q[1] == u'\n';
                if (crossedLine && (openedInside || !closesCleanly))
                    markRunOn();
                p = q + 1;
            }
            continue;
        }
        const char16_t* q = p;
        while (q < end && !isSpecial(*q))
            ++q;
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

QString normalizeHeaderName(QStringView name) {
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
    for (const QStringView name : names) {
        const auto it = index.constFind(normalizeHeaderName(name));
        if (it != index.cend())
            return it.value();
    }
    return -1;
}

int CsvTable::column(const QStringList& names) const {
    for (const QString& name : names) {
        const auto it = index.constFind(normalizeHeaderName(name));
        if (it != index.cend())
            return it.value();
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
