#include "core/importers/generic_csv.h"

#include "base/secret_text.h"
#include "core/importers/csv.h"
#include "core/importers/text_decoding.h"
#include "core/importers/vault_csv_logins.h"

namespace zelvon {

QString GenericCsvImporter::id() const {
    return QStringLiteral("generic_csv");
}

QString GenericCsvImporter::name() const {
    return QStringLiteral("Other (CSV)");
}

QStringList GenericCsvImporter::extensions() const {
    return {QStringLiteral("csv")};
}

int GenericCsvImporter::canRead(const ImportInput& input) const {
    const QString extension = input.extension();
    if (!extension.isEmpty() && extension != u"csv" && extension != u"txt")
        return 0;
    const QStringList header = CsvTable::headerOf(sniffText(input.bytes));
    if (header.contains(u"password") || header.contains(u"loginpassword"))
        return 10;
    return 0;
}

ImportParseResult GenericCsvImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    std::vector<VaultItem> items;
    CsvLoginsReport report;
    // The decoded file holds every password in it.
    QString text = decodeText(input.bytes);
    const WipeQStringOnExit wiping(text);
    try {
        items = loginsFromCsv(text, &report);
    } catch (const CsvLoginsError& e) {
        throw ImportFormatException(e.message());
    }
    ImportParseResult result;
    result.sourceName = name();
    int number = 0;
    for (VaultItem& item : items) {
        ImportRecord record(ImportKind::login, QStringLiteral("Login ") + QString::number(++number));
        record.title = std::move(item.name);
        record.username = std::move(item.username);
        record.password = item.password.toQString();
        if (!item.url.isEmpty())
            record.urls.append(std::move(item.url));
        record.notes = item.notes.toQString();
        result.records.append(std::move(record));
    }
    for (const qsizetype row : report.runOnRows)
        result.warnings.append(csvRunOnWarning(QStringLiteral("Row ") + QString::number(row + 1)));
    if (report.rowsPassedOver == 1)
        result.warnings.append({ImportWarningKind::skipped,
                                QStringLiteral("1 row had neither a password nor a user name and was not imported."),
                                QString()});
    else if (report.rowsPassedOver > 1)
        result.warnings.append({ImportWarningKind::skipped,
                                QStringLiteral("%1 rows had neither a password nor a user name and were not imported.")
                                    .arg(report.rowsPassedOver),
                                QString()});
    QStringList unread;
    for (const CsvLoginsReport::Column& column : report.unusedColumns)
        unread.append(column.name);
    result.warnings.append(unreadColumnsWarnings(unread));
    return result;
}

} // namespace zelvon
