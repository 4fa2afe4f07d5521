// Plain logins of the vault's own model from any CSV file with a header row. It knows a handful of common
// column names and nothing of any particular manager; the generic CSV reader is built on it.
#pragma once

#include <stdexcept>
#include <vector>

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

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
// ends a row: it is dropped outside quotes and kept inside.
QList<QStringList> parseCsv(QStringView text);

// One login per data row that has a password or a user name. Throws CsvLoginsError "That file has no rows to
// import.", "No "password" column found. Export your passwords as CSV with a header row." or "No logins were
// found in that file."; past the CSV table's limits, its ImportFormatException ("That file has too many rows." or
// "That file has too many cells.").
std::vector<VaultItem> loginsFromCsv(QStringView text);

} // namespace zelvon
