// The import sources the user can choose from (each with its export instructions), the readers behind them,
// and detection: which readers recognise a file, best first. Immutable once made; safe on any thread.
#pragma once

#include <memory>

#include <QList>
#include <QString>
#include <QStringList>

#include "core/importers/import_record.h"

namespace zelvon {

using ImporterPtr = std::shared_ptr<const Importer>;

// One program whose exports can be imported.
struct ImportSource {
    QString id;
    QString label;
    QString instructions;
    QList<ImporterPtr> importers; // preferred first

    // The extensions of its readers in order, each once.
    QStringList extensions() const;
};

struct Detection {
    ImporterPtr importer;
    int score = 0; // at least 1
};

class ImporterRegistry {
public:
    // The shared registry, made on first use.
    static const ImporterRegistry& instance();

    // A registry with further sources listed before the built-in ones.
    explicit ImporterRegistry(QList<ImportSource> furtherSources = {});

    // The further sources, then the fifteen built-in sources.
    QList<ImportSource> sources() const;
    // Every reader of every source in source order, then reader order, each reader id once.
    QList<ImporterPtr> importers() const;
    // The readers (of one source, or all) that score the file at least 1, highest first; equal scores keep the
    // registry order. A reader that throws counts as 0.
    QList<Detection> detect(const ImportInput& input, const ImportSource* source = nullptr) const;

    // False for a reader that this build lists (for its source's instructions and file types) but cannot
    // read yet: it never recognises a file, and parsing with it is refused with a sentence that says so.
    static bool isReadable(const Importer& importer);

private:
    QList<ImportSource> _sources;
};

} // namespace zelvon
