// The state's side of exporting the vault: the export status that views watch, the one-use authorisation by the
// local password, the run that opens every planned item once on the server, paced, and writes it out, the cancel
// and abort paths, and importing an encrypted export again.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QCoroTask>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/export_state.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/vault_import_access.h"
#include "core/export/export_file.h"
#include "core/export/export_plan.h"

namespace zelvon {

inline constexpr const char* kExportRunningSentence = "An export is already running.";
inline constexpr const char* kExportUnlockFirstSentence = "Unlock the vault first.";
inline constexpr const char* kExportAuthoriseAgainSentence = "Enter your local password again to export.";
inline constexpr const char* kExportShortPasswordSentence =
    "Choose a password of at least 12 characters for the encrypted file.";
inline constexpr const char* kExportWrongPasswordSentence =
    "That password does not open this file, or the file was changed.";
// How long a verified local password authorises an export.
inline constexpr Microseconds kExportAuthorisationLife = std::chrono::seconds(120);
inline constexpr int kExportMinPasswordLength = 12;

// A second export while one runs.
class ExportAlreadyRunning : public std::logic_error {
public:
    ExportAlreadyRunning()
        : std::logic_error(kExportRunningSentence) {}
};

struct ExportResult {
    bool completed = false;
    // 0 unless completed.
    int written = 0;
    // The plan's counts, then couldNotOpen for items that failed.
    ExportSkipCounts skipped{};
    // Only when completed.
    std::optional<QString> path{};
};

class VaultExport final : public AppStatePart {
public:
    static constexpr int kFloor = 12;

    VaultExport(AppState& state, VaultImportAccess& vaultImportAccess, ItemSave& itemSave, ExportState& exportState,
                ItemQueries& itemQueries)
        : _state(state)
        , _vaultImportAccess(vaultImportAccess)
        , _itemSave(itemSave)
        , _exportState(exportState)
        , _itemQueries(itemQueries) {}

    ExportState& exportState() { return _exportState; }

    // Verifies the local password with the keyring (its wrong-password and lock-out failures pass on) and records
    // the time; the authorisation serves one export started within 120 seconds.
    QCoro::Task<> authoriseExport(QString localPassword);
    // The plan over the state's item list.
    ExportPlan exportPlan(const ExportOptions& options) const;
    // True for the personal vault, else only when the user is owner or admin of the vault's organization.
    bool _mayTakeKeyOut(const QString& vaultId) const;
    // Takes the recorded authorisation away; true when it was recorded less than 120 seconds ago.
    bool _takeExportAuthorisation();

    // Writes the export to the path: ExportAlreadyRunning while one runs; ApiException for a locked vault, a
    // missing authorisation, a file password under 12 characters (encrypted format) and a path that cannot be
    // used. Only a completed run leaves a file; the encrypted format reaches the disk once, with the sealed text.
    QCoro::Task<ExportResult> runExport(ExportOptions options, std::optional<QString> filePassword, QString path);
    // Cancels the running export, if any; it then ends not completed.
    void cancelExport();
    // At lock and sign-out: stops a running export and deletes its unfinished file.
    void _abortExport();

    // Saves the items of an encrypted export into the personal vault; answers how many were saved.
    QCoro::Task<std::size_t> importEncryptedExport(std::string text, QString filePassword);

    // One item as its export record, read through a lease of its own (an earlier lease of the item is set aside
    // and put back when still valid).
    QCoro::Task<std::string> _exportRecord(VaultItem item, bool csv);
    // Stage ready, keyring data present and the keyring holding its master key.
    bool _vaultOpen() const;

private:
    AppState& _state;
    VaultImportAccess& _vaultImportAccess;
    ItemSave& _itemSave;
    ExportState& _exportState;
    ItemQueries& _itemQueries;
};

} // namespace zelvon
