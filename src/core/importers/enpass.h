// The JSON export of Enpass: items typed by a template, with all their values in a list of typed fields.
#pragma once

#include "core/importers/import_record.h"

namespace zelvon {

class EnpassJsonImporter : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    // 100 for a JSON object whose start names "items" and "sensitive" or "template_type", else 0.
    int canRead(const ImportInput& input) const override;
    // Options are not used.
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;
};

} // namespace zelvon
