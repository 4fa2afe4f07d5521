// The last resort for a CSV file of a program no other reader knows: logins from a few common column names.
// It scores at most 10, so any reader that recognises the file comes first.
#pragma once

#include "core/importers/import_record.h"

namespace zelvon {

class GenericCsvImporter : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    // 10 when a header cell is password or loginpassword (normalised); 0 for another extension than csv or txt.
    int canRead(const ImportInput& input) const override;
    // Options are not used. Records are located "Login 1", "Login 2", ... in the order of the logins read.
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;
};

} // namespace zelvon
