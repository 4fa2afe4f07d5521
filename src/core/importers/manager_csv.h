// The one-file CSV exports of LastPass, NordPass and RoboForm, in which a row may be a login, a secure note, a
// card or an identity.
#pragma once

#include "core/importers/csv_importer.h"

namespace zelvon {

// LastPass writes some values HTML-escaped; they are turned back, with one warning for the file. A row whose
// url is "http://sn" is a secure note, whose typed body may make it a card, an identity or an SSH key.
// Some exports write notes without quotation marks: a note over several lines splits its entry into a first row
// that ends in the notes, rows of the note's further lines, and a last row that ends with the name, folder and
// favourite mark; commas in a note split its cells. Such rows are joined back into one entry and said so; a row
// with fewer cells than the header is never read without a word.
class LastPassCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    QStringList required() const override;
    QStringList signature() const override;
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override;

    // A row that begins with a web address and ends in its notes column (or holds too many cells, its last the
    // favourite mark) is held; the rows after it that have fewer cells than the header and do not begin with a web
    // address continue it.
    bool rowIsOpen(const CsvTable& table, const CsvRow& row) const override;
    bool rowContinues(const CsvTable& table, const CsvRow& row) const override;
    CsvRow joinRows(const CsvTable& table, const QList<CsvRow>& rows, const QStringList& wheres,
                    QList<ImportWarning>& warnings) const override;
};

// Rows typed as password, note, credit card, identity or folder (folder rows are left out silently).
class NordPassCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    QStringList required() const override;
    QStringList signature() const override;
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override;
};

// Logins and notes; the extra form fields follow in the cells from the fields column on.
class RoboFormCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    QStringList required() const override;
    QStringList signature() const override;
    // The form fields run on past the header's last column.
    bool readsPastHeader() const override { return true; }
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override;
};

} // namespace zelvon
