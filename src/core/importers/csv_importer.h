// The base of the readers of header-row CSV exports: scores a file by its header, refuses a file that lacks a
// needed column, numbers the data rows ("Row 2" is the first) and hands each to the concrete reader.
#pragma once

#include <optional>

#include "core/importers/csv.h"
#include "core/importers/import_record.h"

namespace zelvon {

// The score of a layout that a reader takes only when the user has chosen its source: an older or partial form of
// the export that another reader may read as well. It stays below the generic reader's 10, so that with no source
// chosen the readers that know the file better come first.
inline constexpr int kOwnSourceScore = 5;

class CsvImporter : public Importer {
public:
    QStringList extensions() const override;
    // 0 for a name with another extension than csv or txt, an empty header, or an excluded column;
    // 100 plus the signature length when every signature column is present (with exactHeader, only when the
    // header has no other column, else 50); 50 when every required column and at least 60% of the signature
    // are present; else 0.
    int canRead(const ImportInput& input) const override;
    // Options are not used. Besides the records and the warnings of readRow, the result warns of what no record
    // holds: values past the header's last column (by row) and the columns that readRow never looked up but that
    // hold values (once, at the end).
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;

    // Header names as the format spells them; compared in normalised form.
    virtual QStringList required() const = 0;
    virtual QStringList signature() const = 0;
    virtual QStringList excludes() const { return {}; }
    virtual bool exactHeader() const { return false; }

    // One data row to a record, or none when the row is left out (after adding a warning that says why).
    virtual std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                                QList<ImportWarning>& warnings) const = 0;

    // Whether readRow reads cells past the header's last column; otherwise values there are warned of by row.
    virtual bool readsPastHeader() const { return false; }

    // An entry that the exporter wrote over several lines without quotation marks: a row that rowIsOpen holds
    // back, with the rows after it for which rowContinues answers yes, becomes the one row that joinRows makes of
    // them (`wheres` locates each; a held row that nothing continues comes alone). By default that row is the first.
    virtual bool rowIsOpen(const CsvTable& /*table*/, const CsvRow& /*row*/) const { return false; }
    virtual bool rowContinues(const CsvTable& /*table*/, const CsvRow& /*row*/) const { return false; }
    virtual CsvRow joinRows(const CsvTable& table, const QList<CsvRow>& rows, const QStringList& wheres,
                            QList<ImportWarning>& warnings) const;
};

} // namespace zelvon
