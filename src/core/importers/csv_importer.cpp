#include "core/importers/csv_importer.h"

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
    qsizetype dataRows = 0;
    std::exception_ptr rowError;
    const auto readOne = [&](const CsvTable& table, CsvRow& row, qsizetype position) {
        const CsvRowWipe wiping{row};
        if (position == 0) {
            for (const QString& column : required())
                if (!table.index.contains(normalizeHeaderName(column)))
                    missing.append(QLatin1Char('"') + column + QLatin1Char('"'));
            if (missing.isEmpty() && table.runsOn(0))
                result.warnings.append(csvRunOnWarning(QStringLiteral("Row 1")));
        }
        ++dataRows;
        if (!missing.isEmpty() || rowError)
            return;
        try {
            const QString where = rowName(position + 2);
            if (table.runsOn(position + 1))
                result.warnings.append(csvRunOnWarning(where));
            std::optional<ImportRecord> record = readRow(table, row, where, result.warnings);
            if (!record)
                return;
            if (record->isEmpty()) {
                result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty row."), where});
                return;
            }
            result.records.append(std::move(*record));
        } catch (...) {
            rowError = std::current_exception();
        }
    };
    try {
        CsvTable::tryStreamFile(input.bytes, readOne);
        if (dataRows == 0)
            throw ImportFormatException(QStringLiteral("That file has no rows to import."));
        if (!missing.isEmpty())
            throw ImportFormatException(QStringLiteral("That file is missing the column(s) ") +
                                        missing.join(QStringLiteral(", ")) + QStringLiteral(" expected in a ") +
                                        name() + QStringLiteral(" export."));
        if (rowError)
            std::rethrow_exception(rowError);
    } catch (...) {
        result.wipeSecrets();
        throw;
    }
    return result;
}

} // namespace zelvon
