/*
 * Takes an export from a verified password to a finished file, and reads an encrypted export back
 * in. authoriseExport records a time that runExport uses up; runExport then plans the items,
 * creates the file and hands the plan to a paced runner. For an item, exportOneItem gets the text
 * from _exportRecord and passes it to exportWritePiece. Cancel and abort reach a running export
 * through the runner, file and generation number in ExportState. The vault can close, or the state
 * can go, during a wait, so the code checks again before it writes or touches the state.
 */
#include "core/app_state/vault_export.h"

#include <exception>

#include <QPointer>

#include "base/bytes.h"
#include "base/secret_json.h"
#include "base/worker_outcome.h"
#include "core/api/api_exception.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/vault_import_access.h"
#include "core/export/sealed_export.h"
#include "core/importers/import_record.h"
#include "crypto/encoding.h"

namespace zelvon {

namespace {

// What one run carries from item to item.
struct ExportRunContext {
    // The context is a local of runExport and the steps hold a bare pointer to it, so no step may
    // outlive that coroutine.
    VaultExport* owner = nullptr;
    AppState* state = nullptr;
    bool csv = false;
    bool encrypted = false;
    int generation = 0;
    std::shared_ptr<ExportFile> file;
    // The whole JSON text of an encrypted export, sealed at the end; nothing of it reaches the disk unsealed. It
    // wipes what it leaves behind as it grows.
    SecretText buffer;
    // Stays true until a record has been written, not merely tried, so a failed first item leaves
    // no stray comma.
    bool first = true;
    int written = 0;
    int failed = 0;
};

// The open vault alone is not enough: a lock and a quick unlock would look unchanged. A run
// started under generation 4 finds 5 after _abortExport and stays ended, even with the vault open
// again.
bool exportStillUnlocked(const ExportRunContext& run) {
    return run.owner->exportState().generation == run.generation && run.owner->_vaultOpen();
}

// Writes a piece to the file, or to the buffer of an encrypted export; the piece is wiped either way.
void exportWritePiece(ExportRunContext& run, std::string& piece) {
    if (run.encrypted) {
        run.buffer.append(piece);
        wipe(piece);
        return;
    }
    run.file->write(piece);
}

QCoro::Task<> exportOneItem(ExportRunContext* run, VaultItem item) {
    auto recording = run->owner->_exportRecord(std::move(item), run->csv);
    std::string record = co_await recording;
    WipeTextOnExit wiping(record);
    // Reading the record took a wait in which the vault may have closed; throwing here keeps the
    // record out of the file and the buffer.
    if (!exportStillUnlocked(*run))
        throw ApiException(QString::fromLatin1(kVaultIsLockedSentence));
    // An empty record counts neither as written nor as failed.
    if (record.empty())
        co_return;
    // The separator goes before a record, so the list ends without one: A, B and C become A, then
    // comma and B, then comma and C. CSV records get none.
    std::string piece = (run->csv || run->first) ? std::string() : std::string(",\n");
    piece += record;
    exportWritePiece(*run, piece);
    run->first = false;
    ++run->written;
}

QCoro::Task<std::string> exportSealOffThread(SecretText text, QString filePassword) {
    // The text moves into the worker's lambda, which is mutable so that it can clear its own copy
    // once the sealed form exists.
    auto sealing = offThread<std::string>([text = std::move(text), filePassword]() mutable {
        std::string sealed = sealExport(text.view(), filePassword);
        text.clear();
        return sealed;
    });
    std::string sealed = co_await sealing;
    co_return sealed;
}

QCoro::Task<std::string> exportOpenOffThread(std::string text, QString filePassword) {
    auto opening = offThread<std::string>(
        [text = std::move(text), filePassword]() { return openSealedExport(text, filePassword); });
    std::string opened = co_await opening;
    co_return opened;
}

} // namespace

bool VaultExport::_vaultOpen() const {
    return _state.stage == AppStage::ready && _state.keyringData.has_value() && _state.keyringUnlocked();
}

QCoro::Task<> VaultExport::authoriseExport(QString localPassword) {
    QPointer<AppState> self(&_state);
    _state._requireUnlocked();
    auto verifying = _state.keyring().verifyPassword(std::move(localPassword));
    co_await verifying;
    // _state is a plain reference, so this check has to come before any further use of it.
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    // Asked a second time because a lock during the verification must not leave an authorisation
    // behind.
    _state._requireUnlocked();
    exportState().authorisedAt = _state.clock().now();
}

bool VaultExport::_takeExportAuthorisation() {
    // Emptied before the age is looked at, so an expired authorisation is used up as well.
    const std::optional<TimePoint> at = std::exchange(exportState().authorisedAt, std::nullopt);
    if (!at)
        return false;
    const TimePoint now = _state.clock().now();
    // A clock set back makes now earlier than the recorded time, which refuses. The limit itself
    // is excluded: 119 seconds passes, 120 does not.
    return now >= *at && now - *at < kExportAuthorisationLife;
}

bool VaultExport::_mayTakeKeyOut(const QString& vaultId) const {
    if (_state.keyringData && _state.keyringData->personalVaultId == vaultId)
        return true;
    const Organization* organization = _itemQueries._orgOfVault(vaultId);
    // When no organization is found for the vault, the answer is false.
    return organization && (organization->role == OrgRole::owner || organization->role == OrgRole::admin);
}

ExportPlan VaultExport::exportPlan(const ExportOptions& options) const {
    return planExport(std::as_const(_state.items), options,
                      [this](const QString& vaultId) { return _mayTakeKeyOut(vaultId); });
}

QCoro::Task<std::string> VaultExport::_exportRecord(VaultItem item, bool csv) {
    QPointer<AppState> self(&_state);
    ItemSave& items = _itemSave;
    const QString itemId = item.id;
    std::shared_ptr<ItemLease> setAside;
    // With the earlier lease out of the map, _lease and _dropLease, which go by item id, do not
    // find it there while the record is made.
    if (const auto held = _state._leases.find(itemId); held != _state._leases.end()) {
        setAside = held->second;
        _state._leases.erase(held);
    }
    // The earlier lease goes back when it still holds and the vault is open; otherwise it ends here.
    const auto restore = [&] {
        if (!setAside)
            return;
        if (self && setAside->valid() && _state.stage == AppStage::ready)
            _state._leases[itemId] = setAside;
        else
            setAside->drop();
    };

    std::string record;
    // Kept rather than thrown on at once, so that restore runs after success and failure alike.
    std::exception_ptr failure;
    try {
        auto leasing = items._lease(itemId);
        std::shared_ptr<ItemLease> fresh = co_await leasing;
        if (!self || _state.stage != AppStage::ready) {
            fresh->drop();
            throw ApiException(QString::fromLatin1(kVaultIsLockedSentence));
        }
        // A reference into the fresh lease, so the record must be built before that lease is
        // dropped.
        const VaultItem& opened = fresh->item;
        if (csv) {
            record = csvLogin(opened);
        } else {
            Json entry = jsonItem(opened, _itemQueries.vaultLabel(opened.vaultId));
            record = jsonEntry(entry, true);
            // The tree holds the same secrets as the text made from it, so it is wiped separately.
            wipeJson(entry);
        }
        items._dropLease(itemId);
        fresh->drop();
    } catch (...) {
        failure = std::current_exception();
        if (self)
            items._dropLease(itemId);
    }
    restore();
    if (failure)
        std::rethrow_exception(failure);
    co_return record;
}

QCoro::Task<ExportResult> VaultExport::runExport(ExportOptions options, std::optional<QString> filePassword,
                                                 QString path) {
    QPointer<AppState> self(&_state);
    ExportState& status = exportState();
    if (status.run)
        throw ExportAlreadyRunning();
    if (_state.stage != AppStage::ready || !_state.keyringData)
        throw ApiException(QString::fromLatin1(kExportUnlockFirstSentence));
    // Comes before the file password check, so a password that is too short also costs the
    // authorisation. A running export or a locked vault refuses earlier and leaves it in place.
    if (!_takeExportAuthorisation())
        throw ApiException(QString::fromLatin1(kExportAuthoriseAgainSentence));
    const bool encrypted = options.format == ExportFormat::encrypted;
    if (encrypted && (!filePassword || filePassword->size() < kExportMinPasswordLength))
        throw ApiException(QString::fromLatin1(kExportShortPasswordSentence));

    ExportRunContext run;
    run.owner = this;
    run.state = &_state;
    run.csv = options.format == ExportFormat::csv;
    run.encrypted = encrypted;
    run.generation = status.generation;

    ExportResult result;
    const ExportPlan plan = exportPlan(options);
    result.skipped = plan.skipped;

    try {
        run.file = std::make_shared<ExportFile>(ExportFile::create(path));
    } catch (const ExportFileError& refusal) {
        throw ApiException(refusal.message());
    }
    // Stricter than the check at the start, as it also asks for an unlocked keyring. The result is
    // then not completed, with the plan's skips filled in, and no exception is thrown.
    if (!exportStillUnlocked(run)) {
        run.file->discard();
        co_return result;
    }

    ExportRunContext* context = &run;
    auto runner =
        std::make_shared<PacedRun<VaultItem>>([context] { return exportStillUnlocked(*context); }, _state.clock());
    runner->pace = status.pace;
    QPointer<ExportState> watched(&status);
    runner->onProgress = [watched] {
        if (watched)
            watched->notify();
    };
    // From here cancelExport and _abortExport can reach the run. There is no wait between the
    // check of status.run at the top and this point, so two exports cannot both get through.
    status.file = run.file;
    status.run = runner;
    status.notify();

    bool completed = false;
    std::exception_ptr failure;
    try {
        std::string head = run.csv ? csvHeaderLine() : jsonHead(_state.clock().now());
        exportWritePiece(run, head);
        auto running = runner->run(
            plan.items, [context](const VaultItem& item) { return exportOneItem(context, item); },
            [context](const VaultItem&, std::exception_ptr) { ++context->failed; });
        completed = co_await running;
        // Checked again because the vault may have closed after the last item was written.
        if (completed && exportStillUnlocked(run)) {
            if (!run.csv) {
                std::string closing = jsonClosing();
                exportWritePiece(run, closing);
            }
            if (encrypted) {
                // The buffer is swapped for an empty one, so the plain text belongs to the sealing
                // worker alone.
                auto sealing = exportSealOffThread(std::exchange(run.buffer, SecretText()), *filePassword);
                std::string sealed = co_await sealing;
                WipeTextOnExit wipingSealed(sealed);
                // self is tested first, because exportStillUnlocked reads the state.
                if (self && exportStillUnlocked(run))
                    run.file->write(sealed);
                else
                    completed = false;
            }
            if (completed)
                run.file->close();
        } else {
            completed = false;
        }
    } catch (...) {
        failure = std::current_exception();
        completed = false;
    }

    // Success, cancel and exception all pass through here. After _abortExport the file is
    // discarded a second time, so discard has to bear being repeated.
    run.buffer.clear();
    if (!completed)
        run.file->discard();
    if (self) {
        ExportState& after = exportState();
        // _abortExport empties the file entry but leaves run set, so a new export is refused until
        // the stopped one has reached this point.
        if (after.file == run.file)
            after.file.reset();
        if (after.run == runner)
            after.run.reset();
        after.notify();
    }
    if (failure)
        std::rethrow_exception(failure);

    // Failed items are reported even when the run did not complete, whereas written then stays 0.
    if (run.failed > 0)
        result.skipped.add(ExportSkip::couldNotOpen, run.failed);
    result.completed = completed;
    if (completed) {
        result.written = run.written;
        result.path = path;
    }
    co_return result;
}

// Only signals the runner; runExport itself discards the file and clears the status when it
// resumes.
void VaultExport::cancelExport() {
    if (_exportState.run)
        _exportState.run->cancel();
}

void VaultExport::_abortExport() {
    ExportState* status = &_exportState;
    // Raised first, so that a step waking up later sees that its run is over. Clearing the
    // authorisation means that one given before a lock cannot start an export after it.
    ++status->generation;
    status->authorisedAt.reset();
    if (status->run)
        status->run->cancel();
    // Deletes the file at once instead of waiting for runExport to resume.
    if (const std::shared_ptr<ExportFile> file = std::exchange(status->file, nullptr))
        file->discard();
    status->notify();
}

QCoro::Task<std::size_t> VaultExport::importEncryptedExport(std::string text, QString filePassword) {
    QPointer<AppState> self(&_state);
    _state._requireUnlocked();
    std::string opened;
    // Bound to the variable before it is filled, so the opened text is wiped on the failure paths
    // too.
    WipeTextOnExit wipingOpened(opened);
    try {
        auto opening = exportOpenOffThread(std::move(text), filePassword);
        opened = co_await opening;
    } catch (const CryptoError&) {
        throw ApiException(QString::fromLatin1(kExportWrongPasswordSentence));
    } catch (const ImportFormatException& refusal) {
        throw ApiException(refusal.message());
    }
    if (!self)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    _state._requireUnlocked();
    std::vector<VaultItem> items;
    try {
        items = itemsFromExport(opened);
    } catch (const ImportFormatException& refusal) {
        throw ApiException(refusal.message());
    }
    // Wiped ahead of the saves, so the plain text does not stay in memory while they run.
    wipe(opened);
    auto importing = _vaultImportAccess.importItems(std::move(items));
    const std::size_t saved = co_await importing;
    co_return saved;
}

} // namespace zelvon
