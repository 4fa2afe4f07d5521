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
    // 100 for a JSON object naming the keys of an export (plain or encrypted) in its first 2048 bytes, else 0.
    int canRead(const ImportInput& input) const override;
    // A file encrypted with the account key is refused; a password-protected one needs options.password
    // (ImportPasswordRequired without it).
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;

    // The records of a plain export object.
    ImportParseResult parseDocument(const Json& document) const;
};

} // namespace zelvon
