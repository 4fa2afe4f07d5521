// The exports of Proton Pass: the JSON export, alone or as "data.json" inside a zip archive, and the CSV export.
// A PGP-encrypted export is recognised and refused with a sentence that says how to export again.
#pragma once

#include "base/json.h"
#include "core/importers/csv_importer.h"

namespace zelvon {

class ProtonPassJsonImporter : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    // An archive: 100 when it holds a data.json or data.pgp and an entry under "Proton Pass/". A PGP message
    // named .pgp: 50. Otherwise (extension json or none) 100 when the start is an object naming "vaults" and
    // "userId" or "version"; else 0.
    int canRead(const ImportInput& input) const override;
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;

    // Adds one extra field to the record: its TOTP while it has none, else one of its fields (labelled with
    // the section name, when given, and the field name).
    static void _extraField(ImportRecord& record, const Json& field, const QString& sectionName);
    // A content key as a label: "cardholderName" reads "Cardholder name".
    static QString _pretty(const QString& key);
};

class ProtonPassCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    QStringList required() const override;
    QStringList signature() const override;
    // An alias row gives no record, only a warning.
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override;
};

} // namespace zelvon
