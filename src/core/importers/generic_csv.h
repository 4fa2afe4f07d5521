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
    // 0 for another extension than csv or txt; 10 when a header cell is password, loginpassword or currentpassword
    // (normalised); 1 for any other first line of two cells or more, so that a table no reader knows (one without a
    // header row, or without a password column) is told what it lacks.
    int canRead(const ImportInput& input) const override;
    // Options are not used. Records are located "Login 1", "Login 2", ... in the order of the logins read; a row
    // passed over, and the columns not read, are warned of.
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;
};

} // namespace zelvon
