// What the import and export pages share: opening them, the open and save dialogs and a seam that answers in
// their place (tests give the path directly), reading a picked export file, and the counted words.
#pragma once

#include <functional>
#include <optional>

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "base/bytes.h"
#include "core/importers/importer_registry.h"

class QFrame;
class QWidget;

namespace zelvon {

class AppState;
class SettingsSubPage;

// Shows the page made by `makePage` over the screen whose page stack holds the context (the vault's, until the
// page goes), else over the settings.
QCoro::Task<> openTransferPage(QWidget* context, std::function<SettingsSubPage*(AppState& state)> makePage);

// What a file dialog is asked.
struct FileChoice {
    // A save-location dialog; else an open-file dialog.
    bool save = false;
    // The filter group's label and its extensions (without dots).
    QString filterLabel;
    QStringList extensions;
    // The confirm button.
    QString confirmLabel;
    // The file name offered by a save dialog.
    QString suggestedName;

    friend bool operator==(const FileChoice&, const FileChoice&) = default;
};

// Answers the chosen path, or none when the user cancelled; may raise when no dialog can be shown.
using FileChooser = std::function<std::optional<QString>(const FileChoice& choice)>;

// Installs the chooser that answers in place of the dialogs (none restores the dialogs).
void setFileChooser(FileChooser chooser);

// Shows the dialog (or asks the installed chooser) and answers the chosen path.
QCoro::Task<std::optional<QString>> chooseFile(QWidget* context, FileChoice choice);

// A picked export file: its bytes and its name without folders.
struct PickedImportFile {
    Bytes bytes;
    QString name;
};

// The extensions offered for the source (its readers', each once), or for every reader of the registry followed
// by "txt" without one.
QStringList importFileExtensions(const std::optional<ImportSource>& source,
                                 const ImporterRegistry& registry = ImporterRegistry::instance());

// Asks for an export file to import. None when the user cancelled. A file over 100 MiB is refused with
// ImportFormatException before it is read.
QCoro::Task<std::optional<PickedImportFile>> pickImportFile(QWidget* context, std::optional<ImportSource> source);

// Draws the card as a highlighted one (the primary container colours of the theme in use).
void transferHighlightCard(QFrame* card);
// Marks the checked button of a row of checkable buttons (a segmented choice) in the theme in use.
void transferSegmentStyle(QWidget* segments);

// The count, a blank, and the word for 1, else the plural (the word with "s" when none is given).
QString transferPlural(long long count, const QString& word, const QString& plural = {});
QString transferPlural(long long count, const char* word, const char* plural = nullptr);

} // namespace zelvon
