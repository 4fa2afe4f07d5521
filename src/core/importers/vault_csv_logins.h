// Plain logins of the vault's own model from any CSV file with a header row. It knows a handful of common
// column names and nothing of any particular manager; the generic CSV reader is built on it.
#pragma once

#include <stdexcept>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include "base/secret_text.h"
#include "core/records/vault_item.h"

namespace zelvon {

// A CSV file the login reader cannot use, with one sentence for the user.
class CsvLoginsError : public std::runtime_error {
public:
    explicit CsvLoginsError(QString message)
        : std::runtime_error(message.toStdString())
        , _message(std::move(message)) {}

    const QString& message() const { return _message; }

private:
    QString _message;
};

// The rows of CSV text, read as parseCsvRows reads them (with its row and cell limits) except that a lone CR never
// ends a row: it is dropped outside quotes and kept inside. When runOnRows is given it receives the rows whose
// quoted value ran on past a line end because of a stray quotation mark, as parseCsvRows tells them.
QList<QStringList> parseCsv(QStringView text, QList<qsizetype>* runOnRows = nullptr);

// What loginsFromCsv left out, so that the reader can say so.
struct CsvLoginsReport {
    // A column that holds a value in some data row but is none of those read.
    struct Column {
        int position = 0; // from 0
        QString name;     // the header cell, trimmed, as written; empty for a column without a name
    };

    // Data rows (0 is the header) that hold something, but neither a password nor a user name.
    QList<qsizetype> rowsPassedOver;
    // In header order.
    QList<Column> unusedColumns;
    // Rows (0 is the header) whose quoted value ran on past a line end because of a stray quotation mark.
    QList<qsizetype> runOnRows;
};

// One login of readCsvLogins: the vault item, the authenticator key of its row (a key or an otpauth link, as
// written; empty when the row has none) and the row it was read from (0 is the header).
struct CsvLogin {
    VaultItem item;
    SecretText totp;
    qsizetype row = 0;
};

// One login per data row that has a password or a user name, with what was left out. Column names are compared
// trimmed and lower-cased, each value taking the first of its names the header holds:
//   name: name, title, account, entry name
//   url: url, login_uri, website, uri, web site
//   username: username, login_username, user, login, login name, user id, email
//   password: password, login_password, login password, currentpassword
//   notes: note, notes, comment, comments, extra
//   authenticator key: totp, otp, otpauth, twofasecret
// Throws CsvLoginsError "That file has no rows to import.", a sentence for a file whose first row holds values
// rather than column names and one for a header without a password column (both saying what to add and the names
// understood), or "No logins were found in that file."; past the CSV table's limits, its ImportFormatException
// ("That file has too many rows." or "That file has too many cells.").
std::vector<CsvLogin> readCsvLogins(QStringView text, CsvLoginsReport& report);

// The items of readCsvLogins alone, with the same refusals; what it leaves out is told in the report, when one is
// given.
std::vector<VaultItem> loginsFromCsv(QStringView text, CsvLoginsReport* report = nullptr);

} // namespace zelvon
