/*
 * Reads CSV text with a header row into login items and reports what it passed over. readCsvLogins
 * parses the table, refuses one without usable column names, finds a column for each value and
 * then takes the rows one at a time, moving each out of the table so that its cells can be
 * overwritten once read. Secrets go from the row into SecretText through views, without a trimmed
 * copy in between. loginsFromCsv runs the same reading and keeps the items alone.
 */
#include "core/importers/vault_csv_logins.h"

#include <algorithm>
#include <array>
#include <optional>

#include <QUrl>

#include "base/secret_text.h"
#include "core/importers/csv.h"

namespace zelvon {

namespace {

// The first candidate present in the header, at its first position; -1 when none is.
int vaultCsvColumn(const QStringList& header, std::initializer_list<const char16_t*> candidates) {
    // The order of the candidates outranks that of the header: with "email,username" the user name
    // comes from column 1, because username is listed before email.
    for (const char16_t* candidate : candidates) {
        const qsizetype at = header.indexOf(QString::fromUtf16(candidate));
        if (at >= 0)
            return static_cast<int>(at);
    }
    return -1;
}

QString vaultCsvCell(const QStringList& row, int column) {
    if (column < 0 || column >= row.size())
        return {};
    return row[column].trimmed();
}

// Marks the columns that none of the logins' values is read from and that hold a value in this row.
void noteVaultCsvLeftOut(const QStringList& row, const int (&usedColumns)[6], QList<bool>& holdsValue) {
    // The list grows to the widest row met so far, which may be wider than the header, and a mark
    // once set stays. A column that was not found is -1 in usedColumns and matches no c.
    if (holdsValue.size() < row.size())
        holdsValue.resize(row.size(), false);
    for (int c = 0; c < static_cast<int>(row.size()); ++c)
        if (!holdsValue[c] && std::find(std::begin(usedColumns), std::end(usedColumns), c) == std::end(usedColumns) &&
            cellHoldsValue(row[c]))
            holdsValue[c] = true;
}

// A secret cell without its surrounding blanks, as a view into the row: no trimmed copy is made.
QStringView vaultCsvSecret(const QStringList& row, int column) {
    if (column < 0 || column >= row.size())
        return {};
    // The view points into the row's cell, so it must be used before the row is overwritten or
    // destroyed.
    return QStringView(row[column]).trimmed();
}

} // namespace

QList<QStringList> parseCsv(QStringView text, QList<qsizetype>* runOnRows) {
    return parseCsvRows(text, runOnRows, CsvLineEnds::lineFeedOnly);
}

namespace {

// The column names a user can give a file, for the refusals.
const QString& vaultCsvNamesUnderstood() {
    static const QString text =
        QStringLiteral("the names understood are name, url, username, password, notes and totp, and also title, "
                       "website, login, email, comments and a few others");
    return text;
}

} // namespace

std::vector<CsvLogin> readCsvLogins(QStringView text, CsvLoginsReport& report) {
    std::optional<CsvTable> table = CsvTable::tryParse(text, CsvLineEnds::lineFeedOnly);
    if (!table)
        throw CsvLoginsError(QStringLiteral("That file has no rows to import."));
    // Declared after the table and so destroyed before it, on a refusal as well as on return.
    const CsvTableWipe wipingTable{*table};
    // Tested before the check for missing rows, so a file with a single row of values is told
    // about the column names and not that it is empty.
    if (rowLooksLikeValues(table->header))
        throw CsvLoginsError(QStringLiteral("The first row of that file holds values, not the names of its columns. "
                                            "Add a first row that names them, such as url,username,password, and "
                                            "import the file again (") +
                             vaultCsvNamesUnderstood() + QStringLiteral(")."));
    if (table->rows.isEmpty())
        throw CsvLoginsError(QStringLiteral("That file has no rows to import."));
    // This list is replaced, while the other two of the report are appended to; a report used
    // twice would gather both files' entries there.
    report.runOnRows = table->runOnRows;
    QStringList header = table->header;
    for (QString& name : header)
        name = name.trimmed().toLower();
    const int nameColumn = vaultCsvColumn(header, {u"name", u"title", u"account", u"entry name"});
    const int urlColumn = vaultCsvColumn(header, {u"url", u"login_uri", u"website", u"uri", u"web site"});
    const int userColumn = vaultCsvColumn(
        header, {u"username", u"login_username", u"user", u"login", u"login name", u"user id", u"email"});
    const int passwordColumn =
        vaultCsvColumn(header, {u"password", u"login_password", u"login password", u"currentpassword"});
    const int notesColumn = vaultCsvColumn(header, {u"note", u"notes", u"comment", u"comments", u"extra"});
    const int totpColumn = vaultCsvColumn(header, {u"totp", u"otp", u"otpauth", u"twofasecret"});
    if (passwordColumn < 0)
        // The first row is not quoted back: in a file without a header row it holds a password.
        throw CsvLoginsError(QStringLiteral("That file has no column named \"password\". If its first row names the "
                                            "columns, name the one that holds the passwords \"password\"; if it has "
                                            "no such row, add one, such as url,username,password. Then import the "
                                            "file again (") +
                             vaultCsvNamesUnderstood() + QStringLiteral(")."));

    // Every column read below must be listed here, or its values would be reported as unused. The
    // helper takes an array of exactly six.
    const int usedColumns[] = {nameColumn, urlColumn, userColumn, passwordColumn, notesColumn, totpColumn};
    QList<bool> unusedHoldsValue;
    std::vector<CsvLogin> logins;
    for (qsizetype r = 0; r < table->rows.size(); ++r) {
        // Each row is let go once read, its cells overwritten.
        CsvRow row = std::exchange(table->rows[r], CsvRow());
        const CsvRowWipe wiping{row};
        noteVaultCsvLeftOut(row, usedColumns, unusedHoldsValue);
        const bool hasPassword = !vaultCsvSecret(row, passwordColumn).isEmpty();
        const QString username = vaultCsvCell(row, userColumn);
        // A row with only an address, say, is reported and skipped; a row without any value is
        // skipped silently. Its columns have been noted above either way.
        if (!hasPassword && username.isEmpty()) {
            if (std::any_of(row.cbegin(), row.cend(), cellHoldsValue))
                report.rowsPassedOver.append(r + 1);
            continue;
        }
        const QString url = vaultCsvCell(row, urlColumn);
        QString name = vaultCsvCell(row, nameColumn);
        // The name falls back to the host of the address, then to the user name, then to a fixed
        // text. An address without a scheme parses as a bare path with no host, so it leads on to
        // the user name.
        if (name.isEmpty() && !url.isEmpty()) {
            const QUrl parsed(url);
            if (parsed.isValid())
                name = parsed.host();
        }
        if (name.isEmpty())
            name = username;
        if (name.isEmpty())
            name = QStringLiteral("Imported login");

        CsvLogin login;
        VaultItem& item = login.item;
        item.type = VaultItemType::login;
        item.name = name;
        item.username = username;
        item.url = url;
        item.password = SecretText(vaultCsvSecret(row, passwordColumn));
        item.notes = SecretText(vaultCsvSecret(row, notesColumn));
        item.secretsLoaded = true;
        item.itemKeyVersion = 1;
        item.canUpdate = true;
        item.canView = true;
        login.totp = SecretText(vaultCsvSecret(row, totpColumn));
        // Data rows are counted from 1 here, since the header is row 0.
        login.row = r + 1;
        logins.push_back(std::move(login));
    }
    if (logins.empty())
        throw CsvLoginsError(QStringLiteral("No logins were found in that file."));
    // With three header cells and a row of five, values in the extra cells are reported at
    // positions 3 and 4 with an empty name. The name comes from table->header, which keeps the
    // spelling that the lower-cased copy lost.
    for (int c = 0; c < static_cast<int>(unusedHoldsValue.size()); ++c)
        if (unusedHoldsValue[c])
            report.unusedColumns.append({c, c < table->header.size() ? table->header[c].trimmed() : QString()});
    return logins;
}

std::vector<VaultItem> loginsFromCsv(QStringView text, CsvLoginsReport* report) {
    CsvLoginsReport ownReport;
    // Without a report from the caller the notes go into a local one and are dropped, as are each
    // login's authenticator key and row number.
    std::vector<CsvLogin> logins = readCsvLogins(text, report ? *report : ownReport);
    std::vector<VaultItem> items;
    items.reserve(logins.size());
    for (CsvLogin& login : logins)
        items.push_back(std::move(login.item));
    return items;
}

} // namespace zelvon
