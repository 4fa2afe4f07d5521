// CSV text to rows and cells (comma and double quotation mark, no other dialect), and the table of a file with
// a header row whose columns are found by a forgiving name. Plain code without state; safe on any thread.
#pragma once

#include <initializer_list>
#include <optional>

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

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
// trimmed, and text that ends inside quotes ends its cell there. Throws ImportFormatException
// "That file has too many rows." past 100,001 rows and "That file has too many cells." past 3,000,030 cells.
QList<CsvRow> parseCsvRows(QStringView text, CsvLineEnds lineEnds = CsvLineEnds::lineFeedOrCarriageReturn);

// The forgiving form of a header name: lower case, without white space, "_" and "-".
QString normalizeHeaderName(QStringView name);

struct CsvTable {
    CsvRow header;             // the first row as it stands
    QList<CsvRow> rows;        // every further row; rows may differ in length
    QHash<QString, int> index; // normalised header name to column position (the last one wins)

    // The table of the text, or none when it has no row; refused past the limits of parseCsvRows.
    static std::optional<CsvTable> tryParse(QStringView text,
                                            CsvLineEnds lineEnds = CsvLineEnds::lineFeedOrCarriageReturn);

    // The position of the first candidate name present, else -1.
    int column(std::initializer_list<QStringView> names) const;
    int column(const QStringList& names) const;

    // The normalised cells of the first line of the text, or an empty list (also when a quoted cell runs on
    // past that line).
    static QStringList headerOf(QStringView text);
};

// The cell at a position, trimmed unless asked otherwise; the empty text for a position outside the row.
QString cell(const CsvRow& row, int position, bool trim = true);

// Whether the normalised form of every name is in the (normalised) header.
bool headerHasAll(const QStringList& header, const QStringList& names);
// The share of the names whose normalised form is in the header, 0.0 to 1.0 (0.0 for no names).
double headerShare(const QStringList& header, const QStringList& names);

} // namespace zelvon
