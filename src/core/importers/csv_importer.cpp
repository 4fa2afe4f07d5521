#include "core/importers/csv_importer.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/huge_pages.h"
#include "base/secret_text.h"
#include "core/importers/text_decoding.h"

namespace zelvon {

namespace {

// "Row <number>", made in one allocation.
QString rowName(qsizetype number) {
    char16_t text[32] = u"Row ";
    char16_t digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char16_t>(u'0' + number % 10);
        number /= 10;
    } while (number > 0);
    qsizetype length = 4;
    while (count > 0)
        text[length++] = digits[--count];
    return QString(reinterpret_cast<const QChar*>(text), length);
}

// Overwrites the cells of the rows when the scope ends.
struct CsvRowsWipe {
    QList<CsvRow>& rows;
    ~CsvRowsWipe() {
        for (CsvRow& row : rows)
            const CsvRowWipe wiping{row};
    }
};

} // namespace

QStringList CsvImporter::extensions() const {
    return {QStringLiteral("csv")};
}

int CsvImporter::canRead(const ImportInput& input) const {
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"csv" && extension != u"txt")
        return 0;
    const QStringList header = CsvTable::headerOf(sniffText(input.bytes));
    if (header.isEmpty())
        return 0;
    for (const QString& name : excludes())
        if (header.contains(normalizeHeaderName(name)))
            return 0;
    const QStringList sig = signature();
    if (headerHasAll(header, sig)) {
        if (!exactHeader() || header.size() == sig.size())
            return 100 + static_cast<int>(sig.size());
        return 50;
    }
    if (headerHasAll(header, required()) && headerShare(header, sig) >= 0.6)
        return 50;
    return 0;
}

ImportParseResult CsvImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    // Each row is read into a record as soon as it is split, so that a large file is never held as a table of
    // cells beside its records; a row's cells are overwritten once read (a cell the record shares is left to the
    // record, which is wiped with the result). The refusals keep their order: a file the splitter refuses, then
    // one without data rows, then missing columns, then whatever reading a row threw.
    ImportParseResult result;
    result.sourceName = name();
    result.records.reserve(csvRowBound(input.bytes) - 1);
    // A large file fills tens of megabytes of records at once: one fault per huge page instead of one per base page.
    adviseHugePages(result.records.constData(),
                    static_cast<std::size_t>(result.records.capacity()) * sizeof(ImportRecord));
    QStringList missing;
    bool headerHoldsValues = false;
    qsizetype dataRows = 0;
    std::exception_ptr rowError;
    // By header column, whether some entry holds a value there; how many columns do.
    std::vector<bool> holds;
    qsizetype columnsHolding = 0;
    // The rows of an entry written over several lines, held until the row that follows them.
    QList<CsvRow> held;
    QStringList heldWheres;
    const CsvRowsWipe wipingHeld{held};

    const auto readEntry = [&](const CsvTable& table, const CsvRow& row, const QString& where) {
        const qsizetype width = std::min(row.size(), table.header.size());
        if (columnsHolding < table.header.size())
            for (qsizetype c = 0; c < width; ++c)
                if (!holds[static_cast<std::size_t>(c)] && cellHoldsValue(row[c])) {
                    holds[static_cast<std::size_t>(c)] = true;
                    ++columnsHolding;
                }
        std::optional<ImportRecord> record = readRow(table, row, where, result.warnings);
        if (!record)
            return;
        if (record->isEmpty()) {
            result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty row."), where});
            return;
        }
        if (!readsPastHeader() && std::any_of(row.cbegin() + width, row.cend(), cellHoldsValue))
            result.warnings.append({ImportWarningKind::notImported,
                                    QStringLiteral("This row holds more values than the header row names columns; "
                                                   "the values past the last column were not imported."),
                                    where});
        result.records.append(std::move(*record));
    };
    const auto readHeld = [&](const CsvTable& table) {
        if (held.isEmpty())
            return;
        QList<CsvRow> rows = std::exchange(held, {});
        const QStringList wheres = std::exchange(heldWheres, {});
        const CsvRowsWipe wipingRows{rows};
        CsvRow joined = joinRows(table, rows, wheres, result.warnings);
        const CsvRowWipe wipingJoined{joined};
        readEntry(table, joined, wheres.front());
    };
    const auto checkHeader = [&](const CsvTable& table) {
        for (const QString& column : required())
            if (!table.index.contains(normalizeHeaderName(column)))
                missing.append(QLatin1Char('"') + column + QLatin1Char('"'));
        headerHoldsValues = !missing.isEmpty() && rowLooksLikeValues(table.header);
    };
    const auto readOne = [&](const CsvTable& table, CsvRow& row, qsizetype position) {
        const CsvRowWipe wiping{row};
        if (position == 0) {
            checkHeader(table);
            if (missing.isEmpty() && table.runsOn(0))
                result.warnings.append(csvRunOnWarning(QStringLiteral("Row 1")));
            holds.assign(static_cast<std::size_t>(table.header.size()), false);
        }
        ++dataRows;
        if (!missing.isEmpty() || rowError)
            return;
        try {
            const QString where = rowName(position + 2);
            if (table.runsOn(position + 1))
                result.warnings.append(csvRunOnWarning(where));
            if (!held.isEmpty()) {
                if (rowContinues(table, row)) {
                    held.append(std::move(row));
                    heldWheres.append(where);
                    return;
                }
                readHeld(table);
            }
            if (rowIsOpen(table, row)) {
                held.append(std::move(row));
                heldWheres.append(where);
                return;
            }
            readEntry(table, row, where);
        } catch (...) {
            rowError = std::current_exception();
        }
    };
    try {
        std::optional<CsvTable> table = CsvTable::tryStreamFile(input.bytes, readOne);
        // A file of one row has no data rows, but when that row is one of values, what it lacks is its header.
        if (table && dataRows == 0)
            checkHeader(*table);
        if (headerHoldsValues) {
            QStringList columns;
            for (const QString& column : signature())
                columns.append(QLatin1Char('"') + column + QLatin1Char('"'));
            throw ImportFormatException(QStringLiteral("The first row of that file holds values, not the names of its "
                                                       "columns. A ") +
                                        name() + QStringLiteral(" export begins with a row naming them (") +
                                        columns.join(QStringLiteral(", ")) +
                                        QStringLiteral("): export the file again, or add that row at its top."));
        }
        if (dataRows == 0)
            throw ImportFormatException(QStringLiteral("That file has no rows to import."));
        if (!missing.isEmpty())
            throw ImportFormatException(QStringLiteral("That file is missing the column(s) ") +
                                        missing.join(QStringLiteral(", ")) + QStringLiteral(" expected in a ") +
                                        name() + QStringLiteral(" export."));
        if (!rowError) {
            try {
                readHeld(*table);
            } catch (...) {
                rowError = std::current_exception();
            }
        }
        if (rowError)
            std::rethrow_exception(rowError);
        QStringList unread;
        for (qsizetype c = 0; c < table->header.size(); ++c)
            if (holds[static_cast<std::size_t>(c)] && !table->columnRead[static_cast<std::size_t>(c)])
                unread.append(table->header[c].trimmed());
        result.warnings.append(unreadColumnsWarnings(unread));
    } catch (...) {
        result.wipeSecrets();
        throw;
    }
    return result;
}

CsvRow CsvImporter::joinRows(const CsvTable& /*table*/, const QList<CsvRow>& rows, const QStringList& /*wheres*/,
                             QList<ImportWarning>& /*warnings*/) const {
    return rows.front();
}

} // namespace zelvon
