/*
 * Reads logins from a CSV table by handing the decoded text to readCsvLogins and translating its
 * outcome. The logins become records, and the rows and columns named in its report become
 * warnings. Detection uses low scores so that a more specific reader wins. The text lives in one
 * local variable with a wiping guard, which has to stay in scope for as long as the text is read.
 */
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
    // A txt file is accepted here although extensions() names only csv.
    if (!extension.isEmpty() && extension != u"csv" && extension != u"txt")
        return 0;
    const QStringList header = CsvTable::headerOfFile(input.bytes);
    if (header.contains(u"password") || header.contains(u"loginpassword") || header.contains(u"currentpassword"))
        return 10;
    // Any other table of two columns or more: read by no other reader, it gets this reader's account of what it
    // lacks rather than no answer at all.
    return header.size() >= 2 ? 1 : 0;
}

ImportParseResult GenericCsvImporter::parse(const ImportInput& input, const ImportOptions& /*options*/) const {
    std::vector<CsvLogin> logins;
    CsvLoginsReport report;
    // The decoded file holds every password in it.
    QString text = decodeText(input.bytes);
    // Declared outside the try block, so it covers the normal return as well as the exception
    // thrown below.
    const WipeQStringOnExit wiping(text);
    try {
        logins = readCsvLogins(text, report);
    } catch (const CsvLoginsError& e) {
        // The Importer interface promises ImportFormatException for a refused file, so the table
        // reader's own error is converted with its message unchanged.
        throw ImportFormatException(e.message());
    }
    ImportParseResult result;
    result.sourceName = name();
    int number = 0;
    for (CsvLogin& login : logins) {
        VaultItem& item = login.item;
        // Counts logins, not rows: when a row is passed over, the login after it still takes the
        // next number.
        ImportRecord record(ImportKind::login, QStringLiteral("Login ") + QString::number(++number));
        // The texts are moved out of the login, which is not read again afterwards.
        record.title = std::move(item.name);
        record.username = std::move(item.username);
        record.password = item.password.toQString();
        // Without this check, a login without an address would get an empty first URL, which is
        // the place of the main one.
        if (!item.url.isEmpty())
            record.urls.append(std::move(item.url));
        record.notes = item.notes.toQString();
        record.totp = login.totp.toQString();
        result.records.append(std::move(record));
    }
    // Row indexes in the report start at 0 and are shown from 1, so index 4 reads "Row 5".
    for (const qsizetype row : report.runOnRows)
        result.warnings.append(csvRunOnWarning(QStringLiteral("Row ") + QString::number(row + 1)));
    for (const qsizetype row : report.rowsPassedOver)
        result.warnings.append({ImportWarningKind::skipped,
                                QStringLiteral("This row holds neither a password nor a user name; it was not "
                                               "imported."),
                                QStringLiteral("Row ") + QString::number(row + 1)});
    QStringList unread;
    for (const CsvLoginsReport::Column& column : report.unusedColumns)
        unread.append(column.name);
    result.warnings.append(unreadColumnsWarnings(unread));
    return result;
}

} // namespace zelvon
