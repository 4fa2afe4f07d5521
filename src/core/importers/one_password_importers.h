// The exports of 1Password: the 1PUX archive (a zip whose member "export.data" holds the whole export as
// JSON) and the CSV export of logins. Neither reader asks for a password.
#pragma once

#include <optional>

#include "base/json.h"
#include "core/importers/csv_importer.h"

namespace zelvon {

class OnePuxImporter : public Importer {
public:
    QString id() const override;
    QString name() const override;
    QStringList extensions() const override;
    // 100 for an archive with the members "export.data" and "export.attributes" at its top, else 0. The file
    // name is not consulted.
    int canRead(const ImportInput& input) const override;
    ImportParseResult parse(const ImportInput& input, const ImportOptions& options) const override;

    // The records of the decoded "export.data" object (which must hold a list "accounts").
    static ImportParseResult parseExportData(const Json& data);
    // One item object to a record, or none when it is skipped (with a warning that says why).
    static std::optional<ImportRecord> _item(const Json& item, const QString& where, QList<ImportWarning>& warnings);
    // Adds one field of an item's section to the record: to its fields, or to the value it fills.
    static void _sectionField(ImportRecord& record, const QString& sectionTitle, const Json& field);
    // The record kind of a category code; none for a document, which is not imported.
    static std::optional<ImportKind> _kind(const QString& categoryUuid);
};

class OnePasswordCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    // The base's score; else, for the older layouts (logins with Title, Username, Password, a web address and
    // notes, or version 7's cards and identities, from the Mac or from Windows), the score of a file brought by its
    // own source.
    int canRead(const ImportInput& input) const override;
    QStringList required() const override;
    QStringList signature() const override;
    // A row is of the kind its category names (the Mac's "type" column); without one, a card or an identity when
    // it fills a card's or a person's columns, else a login. Every column it fills that is none of the login
    // values becomes a field, labelled as the header cell reads without the Mac's key or Windows' number.
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override;
};

} // namespace zelvon
