// KeePass exports: the XML export of KeePass 2, the CSV export of KeePassXC, and the encrypted database file,
// which is recognised and never opened.
#pragma once

#include "core/importers/csv_importer.h"

namespace zelvon {

class KeePassXmlImporter : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    // 100 when the first 1024 bytes hold "<KeePassFile", else 0 (also for another extension than xml).
    int canRead(const ImportInput& input) const override;
    // Walks the group tree: the top group's name is no folder, the recycle bin is counted and left out,
    // values stored encrypted are counted and left out. Options are not used. Any other XML is refused with the
    // export to make instead; the XML export of KeePassX 0.4 by name.
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;
};

class KeePassXcCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    // The base's score; for KeePass 2's own CSV export, which has no group column and is not read here, the score
    // of a file brought by its own source only, so that parse can say how to export it instead.
    int canRead(const ImportInput& input) const override;
    // Refuses KeePass 2's own CSV export with how to export XML instead; reads KeePassXC's.
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;
    QStringList required() const override;
    QStringList signature() const override;
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override;
};

// An encrypted KeePass database: recognised by its signature, whatever its name, and answered with how to
// export it instead.
class KdbxNotice : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    int canRead(const ImportInput& input) const override;
    // Always throws ImportFormatException.
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;
};

} // namespace zelvon
