// The exports of Dashlane: the current one, a zip archive of CSV files (or its credentials CSV alone), and the
// JSON file of older applications. Every entry becomes one record; neither reader asks for a password.
#pragma once

#include "core/importers/csv.h"
#include "core/importers/import_record.h"

namespace zelvon {

// The member of Dashlane's export zip that a lone CSV file is, judged by its normalised header: "payments.csv",
// "ids.csv", "personalInfo.csv" or "securenotes.csv"; the empty text for any other header. The credentials file is
// not among them: it is read on its own.
QString dashlaneMemberOfHeader(const QStringList& header);

class DashlaneCsvImporter : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    // An archive: 100 when it holds credentials.csv or securenotes.csv (in any folder), else 0. A lone file
    // (extension csv or none): 107 when its header has every column of the credentials file, 100 when it is another
    // member of the archive (which parse refuses, asking for the whole archive), else 0.
    int canRead(const ImportInput& input) const override;
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;

    // The readers of the archive's members; each appends records, or "Empty row." warnings for empty ones.
    // Locations read "credentials.csv row 2", "securenotes.csv row 2", and so on.
    static void _credentials(const CsvTable& table, QList<ImportRecord>& records, QList<ImportWarning>& warnings);
    static void _notes(const CsvTable& table, QList<ImportRecord>& records, QList<ImportWarning>& warnings);
    static void _labelled(const QString& memberName, ImportKind kind, const CsvTable& table,
                          QList<ImportRecord>& records, QList<ImportWarning>& warnings);
};

class DashlaneJsonImporter : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    // 100 for a file named .json (or without extension) whose start is an object naming "AUTHENTIFIANT" or
    // "SECURENOTE", else 0.
    int canRead(const ImportInput& input) const override;
    // Reads the logins, secure notes, cards and identities; every other list that holds entries is named in a
    // warning with their count.
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;
};

} // namespace zelvon
