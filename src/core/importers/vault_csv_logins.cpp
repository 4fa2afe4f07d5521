#include "core/importers/vault_csv_logins.h"

#include <algorithm>
#include <array>

#include <QUrl>

namespace zelvon {

namespace {

// The first candidate present in the header, at its first position; -1 when none is.
int vaultCsvColumn(const QStringList& header, std::initializer_list<const char16_t*> candidates) {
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

// Whether a cell holds anything but white space; looked at in place, since it may hold a secret.
bool vaultCsvHolds(const QString& cell) {
    return std::any_of(cell.cbegin(), cell.cend(), [](QChar c) { return !c.isSpace(); });
}

// Marks the columns that none of the logins' values is read from and that hold a value in this row.
void noteVaultCsvLeftOut(const QStringList& row, const int (&usedColumns)[5], QList<bool>& holdsValue) {
    if (holdsValue.size() < row.size())
        holdsValue.resize(row.size(), false);
    for (int c = 0; c < static_cast<int>(row.size()); ++c)
        if (!holdsValue[c] && std::find(std::begin(usedColumns), std::end(usedColumns), c) == std::end(usedColumns) &&
            vaultCsvHolds(row[c]))
            holdsValue[c] = true;
}

} // namespace

QList<QStringList> parseCsv(QStringView text, QList<qsizetype>* runOnRows) {
    QList<QStringList> rows;
    QStringList row;
    QString current;
    bool inQuotes = false;
    bool begun = false;
    // Whether the current cell began before its quotes opened, and whether the quoted part holds a line break.
    bool cellBegun = false;
    bool openedInside = false;
    bool crossedLine = false;
    auto markRunOn = [&] {
        if (runOnRows && (runOnRows->isEmpty() || runOnRows->last() != rows.size()))
            runOnRows->append(rows.size());
    };
    auto endRow = [&] {
        row.append(current);
        current.clear();
        if (!(row.size() == 1 && row[0].isEmpty()))
            rows.append(row);
        row.clear();
        begun = false;
    };
    qsizetype i = text.startsWith(u'\uFEFF') ? 1 : 0;
    const qsizetype n = text.size();
    for (; i < n; ++i) {
        const QChar c = text[i];
        if (inQuotes) {
            if (c == u'"') {
                if (i + 1 < n && text[i + 1] == u'"') {
                    current.append(u'"');
                    ++i;
                } else {
                    inQuotes = false;
                    const bool closesCleanly =
                        i + 1 == n || text[i + 1] == u',' || text[i + 1] == u'\r' || text[i + 1] == u'\n';
                    if (crossedLine && (openedInside || !closesCleanly))
                        markRunOn();
                }
            } else {
                crossedLine = crossedLine || c == u'\r' || c == u'\n';
                current.append(c);
            }
            continue;
        }
        if (c == u'"') {
            inQuotes = true;
            begun = true;
            openedInside = cellBegun;
            crossedLine = false;
            cellBegun = true;
        } else if (c == u',') {
            row.append(current);
            current.clear();
            begun = true;
            cellBegun = false;
        } else if (c == u'\r') {
            continue;
        } else if (c == u'\n') {
            endRow();
            cellBegun = false;
        } else {
            current.append(c);
            begun = true;
            cellBegun = true;
        }
    }
    if (inQuotes && crossedLine)
        markRunOn();
    if (begun || !current.isEmpty() || !row.isEmpty())
        endRow();
    return rows;
}

std::vector<VaultItem> loginsFromCsv(QStringView text, CsvLoginsReport* report) {
    QList<QStringList> rows = parseCsv(text, report ? &report->runOnRows : nullptr);
    if (rows.size() < 2)
        throw CsvLoginsError(QStringLiteral("That file has no rows to import."));
    QStringList header = rows[0];
    for (QString& name : header)
        name = name.trimmed().toLower();
    const int nameColumn = vaultCsvColumn(header, {u"name", u"title", u"account"});
    const int urlColumn = vaultCsvColumn(header, {u"url", u"login_uri", u"website", u"uri", u"web site"});
    const int userColumn =
        vaultCsvColumn(header, {u"username", u"login_username", u"user", u"login", u"login name", u"email"});
    const int passwordColumn = vaultCsvColumn(header, {u"password", u"login_password"});
    const int notesColumn = vaultCsvColumn(header, {u"note", u"notes", u"comment", u"comments", u"extra"});
    if (passwordColumn < 0)
        throw CsvLoginsError(
            QStringLiteral("No \"password\" column found. Export your passwords as CSV with a header row."));

    const int usedColumns[] = {nameColumn, urlColumn, userColumn, passwordColumn, notesColumn};
    QList<bool> unusedHoldsValue;
    std::vector<VaultItem> items;
    for (qsizetype r = 1; r < rows.size(); ++r) {
        const QStringList row = std::exchange(rows[r], QStringList());
        if (report)
            noteVaultCsvLeftOut(row, usedColumns, unusedHoldsValue);
        const QString password = vaultCsvCell(row, passwordColumn);
        const QString username = vaultCsvCell(row, userColumn);
        if (password.isEmpty() && username.isEmpty()) {
            if (report && std::any_of(row.cbegin(), row.cend(), vaultCsvHolds))
                ++report->rowsPassedOver;
            continue;
        }
        const QString url = vaultCsvCell(row, urlColumn);
        QString name = vaultCsvCell(row, nameColumn);
        if (name.isEmpty() && !url.isEmpty()) {
            const QUrl parsed(url);
            if (parsed.isValid())
                name = parsed.host();
        }
        if (name.isEmpty())
            name = username;
        if (name.isEmpty())
            name = QStringLiteral("Imported login");

        VaultItem item;
        item.type = VaultItemType::login;
        item.name = name;
        item.username = username;
        item.url = url;
        item.password = SecretText(password);
        item.notes = SecretText(vaultCsvCell(row, notesColumn));
        item.secretsLoaded = true;
        item.itemKeyVersion = 1;
        item.canUpdate = true;
        item.canView = true;
        items.push_back(std::move(item));
    }
    if (items.empty())
        throw CsvLoginsError(QStringLiteral("No logins were found in that file."));
    if (report)
        for (int c = 0; c < static_cast<int>(unusedHoldsValue.size()); ++c)
            if (unusedHoldsValue[c])
                report->unusedColumns.append({c, c < rows[0].size() ? rows[0][c].trimmed() : QString()});
    return items;
}

} // namespace zelvon
