// CSV text to rows and cells (comma and double quotation mark, no other dialect), and the table of a file with
// a header row whose columns are found by a forgiving name. Plain code without state; safe on any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "core/importers/import_record.h"

namespace zelvon {

using CsvRow = QStringList;

// At most this many rows are read: a header and 100,000 records.
inline constexpr qsizetype kMaxCsvRows = 100'001;

// At most this many cells are read, blank lines included: thirty columns for each of the rows above. A file of
// nothing but separators would otherwise hold tens of millions of empty cells.
inline constexpr qsizetype kMaxCsvCells = 3'000'030;

// Where a row ends outside quotes: at a line feed, a carriage return or the two together (the importers' rule), or
// only at a line feed, a lone carriage return being dropped (the vault's own logins reader).
enum class CsvLineEnds { lineFeedOrCarriageReturn, lineFeedOnly };

// Splits CSV text into rows of cells in one pass. A leading U+FEFF is skipped, blank lines vanish, nothing is
// trimmed, and text that ends inside quotes ends its cell there. A quotation mark inside a value quotes what
// follows it only up to a closing mark on the same line (a"b"c reads abc); with no such mark it is part of the
// value, so that it cannot swallow the rows after it. Throws ImportFormatException
// "That file has too many rows." past 100,001 rows and "That file has too many cells." past 3,000,030 cells.
// When runOnRows is given it receives, in order, the positions (in the returned list) of the rows in which a
// value quoted from its start ran on past the end of a line and then closed on a mark that no separator or line
// end follows, or never closed. A value quoted from its start that closes before a separator keeps its line
// breaks as written and is not counted.
QList<CsvRow> parseCsvRows(QStringView text, QList<qsizetype>* runOnRows = nullptr,
                           CsvLineEnds lineEnds = CsvLineEnds::lineFeedOrCarriageReturn);

// At most how many rows CSV bytes in any of the readers' encodings give: one more than their line ends (a line
// feed, a carriage return, or the two together), and no more than kMaxCsvRows. One quick look at every byte, to
// make room for the rows before they are read.
qsizetype csvRowBound(ByteView bytes);

// The warning for a row that parseCsvRows found running on past the end of its line.
ImportWarning csvRunOnWarning(const QString& where);

// The forgiving form of a header name: lower case, without white space, "_" and "-".
QString normalizeHeaderName(QStringView name);

struct CsvTable {
    CsvRow header;               // the first row as it stands
    QList<CsvRow> rows;          // every further row; rows may differ in length
    QHash<QString, int> index;   // normalised header name to column position (the last one wins)
    QStringList normalizedNames; // the normalised header names in column order, for column()
    QList<qsizetype> runOnRows;  // rows (0 is the header) whose quoted value ran on past its line, in order
    // By position, whether column() has found the column: a column a reader looks up is a column it reads. Marked
    // through the const table that readers are handed.
    mutable std::vector<char> columnRead;

    // The table of the text, or none when it has no row; refused past the limits of parseCsvRows.
    static std::optional<CsvTable> tryParse(QStringView text,
                                            CsvLineEnds lineEnds = CsvLineEnds::lineFeedOrCarriageReturn);
    // tryParse(decodeText(bytes)), with the same refusals, but a UTF-8 file is split as it stands and only its cells
    // are decoded: no text of the whole file is made.
    static std::optional<CsvTable> tryParseFile(ByteView bytes,
                                                CsvLineEnds lineEnds = CsvLineEnds::lineFeedOrCarriageReturn);

    // tryParseFile without a list of every row: each row after the header goes to `take` as soon as it is split,
    // with the table (its header, index and the rows so far that ran on past their line; `rows` stays empty) and
    // the row's position in `rows`. `take` may take the cells; the list is then emptied and reused for the next
    // row. The answer is the table without rows, or none when the file has no row. Refuses what tryParseFile
    // refuses, once the rows before the refusal have been handed over.
    using RowTaker = std::function<void(const CsvTable& table, CsvRow& row, qsizetype position)>;
    static std::optional<CsvTable> tryStreamFile(ByteView bytes, const RowTaker& take,
                                                 CsvLineEnds lineEnds = CsvLineEnds::lineFeedOrCarriageReturn);

    // The position of the first candidate name present, else -1.
    int column(std::initializer_list<QStringView> names) const;
    int column(const QStringList& names) const;

    // Marks the column at that position as read, as column() does when it finds it.
    void markRead(int position) const {
        if (static_cast<std::size_t>(position) < columnRead.size())
            columnRead[static_cast<std::size_t>(position)] = 1;
    }

    // Whether a quoted value of the row at that position (0 is the header) ran on past the end of its line.
    bool runsOn(qsizetype position) const;

    // The normalised cells of the first line of the text, or an empty list (also when a quoted cell runs on
    // past that line).
    static QStringList headerOf(QStringView text);
    // headerOf the first 4,096 bytes of a file; the text read for it, which may hold secrets of the first rows, is
    // overwritten once the header is taken.
    static QStringList headerOfFile(ByteView bytes);
};

// Whether a cell holds anything but white space; looked at in place, since it may hold a secret.
bool cellHoldsValue(const QString& cell);

// Whether the cells of a first row look like values rather than column names: one holds a web address, an e-mail
// address or a host name. A file without a header row starts with such a row.
bool rowLooksLikeValues(const CsvRow& cells);

// The warnings for columns that hold values but were not read, by their header cell as written (trimmed; empty for
// a column without a name): the columns of the export's own bookkeeping (dates, ids, icons and settings such as
// "guid", "created" or "reprompt") in one note, any other named column in one warning that it was not imported,
// and the columns without a name counted.
QList<ImportWarning> unreadColumnsWarnings(const QStringList& headerCells);
// The same for a whole table whose rows have been read, at a location (the member of an archive, say): the
// columns that hold a value in some row and that column() never found.
QList<ImportWarning> unreadColumnsWarnings(const CsvTable& table, const QString& where);

// Overwrites the cells of a row when the scope ends, on every way out (a cell still shared with what was read from
// it is left to its last holder).
struct CsvRowWipe {
    CsvRow& row;
    ~CsvRowWipe();
};

// Overwrites every cell of a table (header and rows) when the scope ends, on every way out.
struct CsvTableWipe {
    CsvTable& table;
    ~CsvTableWipe();
};

// The cell at a position, trimmed unless asked otherwise; the empty text for a position outside the row.
QString cell(const CsvRow& row, int position, bool trim = true);

// Whether the normalised form of every name is in the (normalised) header.
bool headerHasAll(const QStringList& header, const QStringList& names);
// The share of the names whose normalised form is in the header, 0.0 to 1.0 (0.0 for no names).
double headerShare(const QStringList& header, const QStringList& names);

} // namespace zelvon
