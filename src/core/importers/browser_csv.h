// The password exports of the browsers: the Chromium family (Chrome, Edge, the web password manager), Firefox,
// and Safari with the Apple Passwords app. One CSV row becomes one login.
#pragma once

#include "core/importers/csv_importer.h"

namespace zelvon {

class ChromiumCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    QStringList required() const override;
    QStringList signature() const override;
    QStringList excludes() const override;
    bool exactHeader() const override { return true; }
    // 105 for a header of exactly name, url, username and password in any order; 50 with further columns;
    // 0 with an excluded one.
    int canRead(const ImportInput& input) const override;
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override;
};

class FirefoxCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    QStringList required() const override;
    QStringList signature() const override;
    // Rows of the browser's own "chrome://" entries are skipped with a warning.
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override;
};

class SafariCsvImporter : public CsvImporter {
public:
    QString id() const override;
    QString name() const override;
    QStringList required() const override;
    QStringList signature() const override;
    QStringList excludes() const override;
    std::optional<ImportRecord> readRow(const CsvTable& table, const CsvRow& row, const QString& where,
                                        QList<ImportWarning>& warnings) const override;
};

} // namespace zelvon
