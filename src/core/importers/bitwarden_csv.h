// The CSV export of Bitwarden, which carries only logins and secure notes.
#pragma once

#include "core/importers/csv_importer.h"

namespace zelvon {

class BitwardenCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    QStringList required() const override;
    QStringList signature() const override;
    // Rows of another type than login or note are skipped with a warning.
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override;
};

} // namespace zelvon
