// The JSON export of Bitwarden, plain or password-protected (then opened with the file's password first).
#pragma once

#include "base/json.h"
#include "core/importers/import_record.h"

namespace zelvon {

class BitwardenJsonImporter : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    // 100 for a JSON object naming the keys of an export (plain or encrypted) in its first 2048 bytes, or whose
    // members there are an export's first ones, else 0. A zip archive with data.json at its top: 100 with an
    // attachments folder beside it (the export with attachments), 50 without.
    int canRead(const ImportInput& input) const override;
    // A file encrypted with the account key is refused; a password-protected one needs options.password
    // (ImportPasswordRequired without it). Of a zip archive only data.json is read.
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;

    // The records of a plain export object.
    ImportParseResult parseDocument(const Json& document) const;
};

} // namespace zelvon
