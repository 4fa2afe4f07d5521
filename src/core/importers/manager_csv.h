// The one-file CSV exports of LastPass, NordPass and RoboForm, in which a row may be a login, a secure note, a
// card or an identity.
#pragma once

#include "core/importers/csv_importer.h"

namespace zelvon {

// LastPass writes some values HTML-escaped; they are turned back, with one warning for the file. A row whose
// url is "http://sn" is a secure note, whose typed body may make it a card, an identity or an SSH key.
class LastPassCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    QStringList required() const override;
    QStringList signature() const override;
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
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
