/*
 * Turns single rows of browser password exports in CSV form into login records, for the Chromium
 * family, Firefox and Safari. Each importer declares the column names that identify its format and
 * maps one row's cells onto an ImportRecord in readRow. Only the Chromium importer adds its own
 * scoring on top of CsvImporter::canRead, because its plain column names also turn up in other
 * exports. The importers keep no state: results go back through the returned optional, and remarks
 * about a row are appended to the caller's warnings list.
 */
#include "core/importers/browser_csv.h"

#include "core/importers/text_decoding.h"

namespace zelvon {

// Chromium family

QString ChromiumCsvImporter::id() const {
    return QStringLiteral("chromium_csv");
}

QString ChromiumCsvImporter::name() const {
    return QStringLiteral("Chrome, Edge or Google Password Manager (CSV)");
}

QStringList ChromiumCsvImporter::required() const {
    return {QStringLiteral("url"), QStringLiteral("username"), QStringLiteral("password")};
}

QStringList ChromiumCsvImporter::signature() const {
    return {QStringLiteral("name"), QStringLiteral("url"), QStringLiteral("username"), QStringLiteral("password")};
}

// None of these names is among the five that canRead knows, so a header carrying one cannot reach
// 105 there even if the base class scores it 100.
QStringList ChromiumCsvImporter::excludes() const {
    return {QStringLiteral("login_uri"),       QStringLiteral("grouping"), QStringLiteral("httprealm"),
            QStringLiteral("additional_urls"), QStringLiteral("otpauth"),  QStringLiteral("type"),
            QStringLiteral("folder"),          QStringLiteral("email")};
}

// Refines only a base score of 100 or more; a lower one is passed on unchanged. A header of name,
// url, username, password and note gives 105, which outranks a plain 100, while a single column
// outside the known five drops the score to 50.
int ChromiumCsvImporter::canRead(const ImportInput& input) const {
    const int base = CsvImporter::canRead(input);
    if (base < 100)
        return base;
    const QStringList known = {QStringLiteral("name"), QStringLiteral("url"), QStringLiteral("username"),
                               QStringLiteral("password"), QStringLiteral("note")};
    const QStringList header = CsvTable::headerOf(sniffText(input.bytes));
    for (const QString& column : header)
        if (!known.contains(column))
            return 50;
    return 105;
}

std::optional<ImportRecord> ChromiumCsvImporter::readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                                         QList<ImportWarning>& warnings) const {
    const QString url = cell(row, table.column({u"url"}));
    const bool android = url.startsWith(u"android://");
    QString app;
    if (android) {
        const qsizetype at = url.indexOf(u'@');
        if (at >= 0)
            app = url.mid(at + 1).remove(u'/');
        warnings.append(
            {ImportWarningKind::note, QStringLiteral("Android app login: imported without a website."), where});
    }
    // Made in place in the answer, so that it is moved only once, into the result's list.
    std::optional<ImportRecord> answer(std::in_place, ImportKind::login, where);
    ImportRecord& record = *answer;
    record.title = cell(row, table.column({u"name"}));
    if (record.title.isEmpty())
        record.title = app;
    if (!url.isEmpty() && !android)
        record.urls.append(url);
    record.username = cell(row, table.column({u"username"}));
    record.password = cell(row, table.column({u"password"}), false);
    record.notes = cell(row, table.column({u"note", u"notes"}));
    if (!app.isEmpty())
        record.fields.append({QStringLiteral("Android app"), app, false});
    return answer;
}

// Firefox

QString FirefoxCsvImporter::id() const {
    return QStringLiteral("firefox_csv");
}

QString FirefoxCsvImporter::name() const {
    return QStringLiteral("Firefox (CSV)");
}

// The address is not required by itself, since readRow takes it from either url or hostname. The
// guid is required for recognition only; readRow does not use it.
QStringList FirefoxCsvImporter::required() const {
    return {QStringLiteral("username"), QStringLiteral("password"), QStringLiteral("guid")};
}

QStringList FirefoxCsvImporter::signature() const {
    return {QStringLiteral("url"),       QStringLiteral("username"),         QStringLiteral("password"),
            QStringLiteral("httpRealm"), QStringLiteral("formActionOrigin"), QStringLiteral("guid")};
}

std::optional<ImportRecord> FirefoxCsvImporter::readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                                        QList<ImportWarning>& warnings) const {
    const QString url = cell(row, table.column({u"url", u"hostname"}));
    // Tested before a record is built: returning nullopt drops the row, and the warning tells the
    // user why.
    if (url.startsWith(u"chrome://")) {
        warnings.append({ImportWarningKind::skipped, QStringLiteral("Firefox internal entry (not a website)."), where});
        return std::nullopt;
    }
    std::optional<ImportRecord> answer(std::in_place, ImportKind::login, where);
    // Refers into the optional, so every write below lands in the value returned. No title is set,
    // as no column is read for one.
    ImportRecord& record = *answer;
    if (!url.isEmpty())
        record.urls.append(url);
    record.username = cell(row, table.column({u"username"}));
    record.password = cell(row, table.column({u"password"}), false);
    const QString realm = cell(row, table.column({u"httpRealm"}));
    // The final false marks the field as not secret; an empty realm adds no field.
    if (!realm.isEmpty())
        record.fields.append({QStringLiteral("HTTP realm"), realm, false});
    return answer;
}

// Safari and Apple Passwords

QString SafariCsvImporter::id() const {
    return QStringLiteral("safari_csv");
}

QString SafariCsvImporter::name() const {
    return QStringLiteral("Safari or Apple Passwords (CSV)");
}

QStringList SafariCsvImporter::required() const {
    return {QStringLiteral("Title"), QStringLiteral("URL"), QStringLiteral("Username"), QStringLiteral("Password")};
}

QStringList SafariCsvImporter::signature() const {
    return {QStringLiteral("Title"),    QStringLiteral("URL"),   QStringLiteral("Username"),
            QStringLiteral("Password"), QStringLiteral("Notes"), QStringLiteral("OTPAuth")};
}

QStringList SafariCsvImporter::excludes() const {
    return {QStringLiteral("Favorite"), QStringLiteral("Archived"), QStringLiteral("Tags")};
}

// Returns a record for every row, even one whose cells are all empty, and reports no warnings.
std::optional<ImportRecord> SafariCsvImporter::readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                                       QList<ImportWarning>& /*warnings*/) const {
    std::optional<ImportRecord> answer(std::in_place, ImportKind::login, where);
    ImportRecord& record = *answer;
    record.title = cell(row, table.column({u"Title"}));
    const QString url = cell(row, table.column({u"URL"}));
    if (!url.isEmpty())
        record.urls.append(url);
    record.username = cell(row, table.column({u"Username"}));
    record.password = cell(row, table.column({u"Password"}), false);
    record.notes = cell(row, table.column({u"Notes"}));
    // Stored as the cell gives it; an otpauth address is not taken apart here.
    record.totp = cell(row, table.column({u"OTPAuth"}));
    return answer;
}

} // namespace zelvon
