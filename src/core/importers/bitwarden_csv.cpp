/*
 * Turns one row of a Bitwarden CSV export into an import record. The type is settled first, since
 * a row of another type ends with a warning and no record. The folder, address and custom field
 * cells each pack several values into one text and are split here, while the other cells are
 * carried over as single values.
 */
#include "core/importers/bitwarden_csv.h"

#include "core/importers/text_decoding.h"

namespace zelvon {

QString BitwardenCsvImporter::id() const {
    return QStringLiteral("bitwarden_csv");
}

QString BitwardenCsvImporter::name() const {
    return QStringLiteral("Bitwarden (CSV)");
}

QStringList BitwardenCsvImporter::required() const {
    return {QStringLiteral("login_password")};
}

QStringList BitwardenCsvImporter::signature() const {
    return {QStringLiteral("type"),          QStringLiteral("name"),      QStringLiteral("notes"),
            QStringLiteral("fields"),        QStringLiteral("login_uri"), QStringLiteral("login_username"),
            QStringLiteral("login_password")};
}

std::optional<ImportRecord> BitwardenCsvImporter::readRow(const CsvTable& table, const CsvRow& row,
                                                          const QString& where, QList<ImportWarning>& warnings) const {
    const QString type = cell(row, table.column({u"type"})).toLower();
    // The type is compared in lower case, and an empty one is let through and becomes a login
    // below.
    if (!type.isEmpty() && type != u"login" && type != u"note") {
        warnings.append({ImportWarningKind::skipped,
                         QStringLiteral("Bitwarden CSV only carries logins and notes; this row's type is not one."),
                         where});
        return std::nullopt;
    }
    ImportRecord record(type == u"note" ? ImportKind::note : ImportKind::login, where);

    QString folder = cell(row, table.column({u"folder", u"collections"}));
    // Only the text before the first comma is kept, so "Work/Mail,Home" becomes "Work/Mail", which
    // is then split at the slash.
    const qsizetype comma = folder.indexOf(u',');
    if (comma >= 0)
        folder.truncate(comma);
    record.folder = splitFolder(folder, QStringLiteral("/"));

    record.title = cell(row, table.column({u"name"}));
    record.notes = cell(row, table.column({u"notes"}));
    record.favorite = truthy(cell(row, table.column({u"favorite"})));

    const QString uris = cell(row, table.column({u"login_uri"}));
    qsizetype start = 0;
    // Runs one step past the last character so that the final address is closed without a
    // separator after it. "a.com, b.com," gives a.com and b.com; the empty piece at the end is
    // dropped.
    for (qsizetype i = 0; i <= uris.size(); ++i) {
        if (i == uris.size() || uris[i] == u',' || uris[i] == u'\n') {
            const QString uri = uris.mid(start, i - start).trimmed();
            if (!uri.isEmpty())
                record.urls.append(uri);
            start = i + 1;
        }
    }

    const QString fields = cell(row, table.column({u"fields"}), false);
    if (!fields.isEmpty()) {
        // Read through views of the cell: only the values kept are copied. A line without a name of its own
        // continues the value of the field above it (or is a field without a name).
        const qsizetype before = record.fields.size();
        for (QStringView line : QStringView(fields).tokenize(u'\n')) {
            // Drops the carriage return of a CRLF line end, so values spanning several lines are
            // joined by a plain line feed.
            if (line.endsWith(u'\r'))
                line.chop(1);
            // The first ": " divides name from value, so "Site: a: b" gives the name Site and the
            // value "a: b". With the lines "PIN: 12" and "34", the second has no separator and
            // extends PIN to 12, a line feed and 34.
            const qsizetype separator = line.indexOf(u": ");
            if (separator >= 0)
                record.fields.append(
                    {line.left(separator).trimmed().toString(), line.mid(separator + 2).toString(), true});
            else if (record.fields.size() > before)
                (record.fields.back().value += u'\n') += line;
            else if (!line.trimmed().isEmpty())
                record.fields.append({QString(), line.toString(), true});
        }
    }

    record.username = cell(row, table.column({u"login_username"}));
    record.password = cell(row, table.column({u"login_password"}), false);
    record.totp = cell(row, table.column({u"login_totp"}));
    return record;
}

} // namespace zelvon
