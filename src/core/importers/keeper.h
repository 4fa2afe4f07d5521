// The exports of Keeper: the CSV export (no header row, fixed column positions) and the JSON export.
#pragma once

#include "core/importers/import_record.h"

namespace zelvon {

class KeeperCsvImporter : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    // 100 for Keeper's own header row; 11 for a first row of at least 6 cells that names none of the usual
    // columns of other exports (a header-less Keeper file); else 0.
    int canRead(const ImportInput& input) const override;
    // Options are not used.
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;
};

class KeeperJsonImporter : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    int canRead(const ImportInput& input) const override;
    // Options are not used.
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;
};

} // namespace zelvon
