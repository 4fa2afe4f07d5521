#include "core/importers/csv_importer.h"

#include <utility>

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
    std::optional<CsvTable> table = CsvTable::tryParseFile(input.bytes);
    if (!table || table->rows.isEmpty())
        throw ImportFormatException(QStringLiteral("That file has no rows to import."));

    QStringList missing;
    for (const QString& name : required())
        if (!table->index.contains(normalizeHeaderName(name)))
            missing.append(QLatin1Char('"') + name + QLatin1Char('"'));
    if (!missing.isEmpty())
        throw ImportFormatException(QStringLiteral("That file is missing the column(s) ") +
                                    missing.join(QStringLiteral(", ")) + QStringLiteral(" expected in a ") + name() +
                                    QStringLiteral(" export."));

    ImportParseResult result;
    result.sourceName = name();
    result.records.reserve(table->rows.size());
    if (table->runsOn(0))
        result.warnings.append(csvRunOnWarning(QStringLiteral("Row 1")));
    for (qsizetype i = 0; i < table->rows.size(); ++i) {
        const QString where = rowName(i + 2);
        if (table->runsOn(i + 1))
            result.warnings.append(csvRunOnWarning(where));
        // Each row is let go once read, so that a large file is not held twice over, and its cells overwritten
        // (a cell the record shares is left to the record, which is wiped with the result).
        CsvRow row = std::exchange(table->rows[i], CsvRow());
        std::optional<ImportRecord> record = readRow(*table, row, where, result.warnings);
        for (QString& cell : row)
            wipeText(cell);
        if (!record)
            continue;
        if (record->isEmpty()) {
            result.warnings.append({ImportWarningKind::skipped, QStringLiteral("Empty row."), where});
            continue;
        }
        result.records.append(std::move(*record));
    }
    return result;
}

} // namespace zelvon
