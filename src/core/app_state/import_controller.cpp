/*
 * Takes a password export from raw bytes to saved vault items. load picks a reader and leaves the
 * input to _parse, which runs the reader and then asks for a password, reports an error or builds
 * the plan for the preview; start feeds that plan to a runner whose operations go through the
 * application state. Input, result and plan hold secrets, so their drop helpers wipe them before
 * letting go. Code that goes on after a wait checks a guarded pointer before it touches members,
 * and the shared _disposed flag before it shows anything.
 */
#include "core/app_state/import_controller.h"

#include <exception>

#include <QPointer>

#include "base/secret_json.h"
#include "base/worker_outcome.h"
#include "core/api/api_exception.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/vault_import_access.h"
#include "crypto/sodium.h"

namespace zelvon {

namespace {

QString controllerTooLarge() {
    return QStringLiteral("That file is too large to be a password export.");
}

QString controllerUnknownFormat() {
    return QStringLiteral(
        "Could not tell which password manager wrote this file. Choose where it comes from and try again.");
}

QString controllerNothingFound() {
    return QStringLiteral("Nothing to import was found in that file.");
}

QString controllerNotOfSource(const ImportSource& source) {
    return QStringLiteral("This file is not one of the formats ") + source.label + QStringLiteral(" exports. ") +
           source.instructions;
}

// The first reader of the source that takes files of this extension, to try a file its detection did not
// recognise. None for a file without extension, and none for a CSV file: its detection reads the whole header line,
// so a CSV file it does not recognise is not of its format, while what marks a JSON export may lie past the part
// of the file that detection reads.
ImporterPtr controllerReaderOfType(const ImportSource& source, const QString& extension) {
    if (extension.isEmpty() || extension == u"csv" || extension == u"txt")
        return nullptr;
    for (const ImporterPtr& reader : source.importers)
        if (reader->extensions().contains(extension))
            return reader;
    return nullptr;
}

// The state's import operations as the run sees them. Plain functions with arguments (no captures), so that
// nothing a coroutine refers to dies before it.
QCoro::Task<VaultItem> controllerSaveImported(QPointer<AppState> state, QString vaultId, VaultItem item,
                                              std::shared_ptr<std::vector<std::string>> saved) {
    if (!state)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    // The fingerprint is taken before the item is moved away, but recorded only after the save has
    // succeeded, so a failed save is not remembered as done.
    const std::string mark = state->part<ImportMemory>().fingerprint(item, vaultId);
    auto saving = state->part<VaultImportAccess>().saveImportedItem(std::move(item), vaultId);
    VaultItem stored = co_await saving;
    saved->push_back(mark);
    co_return stored;
}

QCoro::Task<VaultItem> controllerUpdateImported(QPointer<AppState> state, QString vaultId, QString existingId,
                                                VaultItem item, std::shared_ptr<std::vector<std::string>> saved) {
    if (!state)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    const std::string mark = state->part<ImportMemory>().fingerprint(item, vaultId);
    auto updating = state->part<VaultImportAccess>().updateImportedItem(std::move(existingId), std::move(item));
    ImportedItemUpdate update = co_await updating;
    // A skipped update leaves as an exception before its mark is recorded, and before update.saved
    // is read, which is relied on only when there is no skip.
    if (update.skip)
        throw ImportSkip(*update.skip);
    saved->push_back(mark);
    co_return *update.saved;
}

QCoro::Task<> controllerAddAuthenticator(QPointer<AppState> state, VaultItem login, QString key) {
    if (!state)
        throw ApiException(QString::fromLatin1(kVaultLockedSentence));
    auto adding = state->part<VaultImportAccess>().addImportedAuthenticator(std::move(login), std::move(key));
    std::optional<QString> notice = co_await adding;
    if (notice)
        throw ImportSkip(*notice);
}

QCoro::Task<> controllerFinishImport(QPointer<AppState> state) {
    if (!state)
        co_return;
    auto finishing = state->part<VaultImportAccess>().finishImport();
    co_await finishing;
}

} // namespace

// ---- Background parse ----

QCoro::Task<ImportParseResult> parseImportOffThread(ImporterPtr importer, Bytes bytes, QString name,
                                                    std::optional<QString> password) {
    // The lambda owns the reader and all inputs, so the worker does not depend on the controller
    // staying alive. The file's bytes are wiped whether parsing returns or throws.
    auto parsing = offThread<ImportParseResult>([importer = std::move(importer), bytes = std::move(bytes),
                                                 name = std::move(name), password = std::move(password)]() mutable {
        ImportInput input{std::move(bytes), name};
        try {
            ImportParseResult result = importer->parse(input, ImportOptions{password});
            input.wipe();
            return result;
        } catch (...) {
            input.wipe();
            throw;
        }
    });
    ImportParseResult result = co_await parsing;
    co_return result;
}

// ---- Controller ----

ImportController::ImportController(AppState& state, ImportControllerOptions options, QObject* parent)
    : QObject(parent)
    , _state(state)
    , _registry(options.registry ? *options.registry : ImporterRegistry::instance())
    , _parseOperation(options.parse ? std::move(options.parse) : ImportParseOperation(parseImportOffThread))
    , _pace(options.pace) {
    // The personal vault is the default target, else the first usable one. With neither, _vaultId
    // stays empty and start does nothing until setVault is called.
    if (state.keyringData && state.keyringData->personalVaultId) {
        _vaultId = state.keyringData->personalVaultId;
    } else {
        const std::vector<Vault> usable = state.part<ItemQueries>().usableVaults();
        if (!usable.empty())
            _vaultId = usable.front().id;
    }
}

ImportController::~ImportController() {
    if (!*_disposed)
        dispose();
}

void ImportController::_notify() {
    if (!*_disposed)
        Q_EMIT changed();
}

void ImportController::_dropResult() {
    // The plan holds its own copies: the file's secrets in the records are overwritten as they go.
    if (_result)
        _result->wipeSecrets();
    _result.reset();
}

void ImportController::_dropPlan() {
    if (_plan)
        _plan->wipeSecrets();
    _plan.reset();
}

void ImportController::_dropInput() {
    if (_input)
        _input->wipe();
    _input.reset();
}

std::optional<InterruptedImport> ImportController::lastInterrupted() const {
    if (const ImportMemory* memory = _state.existingPart<ImportMemory>())
        return memory->lastImport;
    return std::nullopt;
}

// Counts in the parsed result rather than the plan, so the number stays the same when cards are
// left out of the plan.
int ImportController::cardsAndIdentities() const {
    if (!_result)
        return 0;
    return static_cast<int>(std::count_if(_result->records.begin(), _result->records.end(), [](const ImportRecord& r) {
        return r.kind == ImportKind::card || r.kind == ImportKind::identity;
    }));
}

// Affects the reader choice of the next load; a file that is already loaded keeps its reader.
void ImportController::chooseSource(std::optional<ImportSource> source) {
    _source = std::move(source);
    _error.reset();
    _notify();
}

// Everything from the previous file is dropped first, so an early return below cannot leave an old
// preview or password prompt beside the new file's error.
QCoro::Task<> ImportController::load(Bytes bytes, QString name) {
    _dropInput();
    _dropResult();
    _dropPlan();
    _error.reset();
    _notice.reset();
    _importer.reset();
    _tentative = false;
    _needsPassword = false;
    _wrongPassword = false;
    _fileName = name;

    if (static_cast<qint64>(bytes.size()) > kImportMaxFileBytes) {
        // These bytes never reach _input, so _dropInput could not wipe them later.
        wipe(bytes);
        _error = controllerTooLarge();
        _notify();
        co_return;
    }
    _input = ImportInput{std::move(bytes), std::move(name)};

    // Without a chosen source the first detection wins whatever its score. With one, its own
    // readers are asked first, and the other formats count only as a fallback.
    if (!_source) {
        const QList<Detection> detected = _registry.detect(*_input);
        if (!detected.isEmpty())
            _importer = detected.front().importer;
        else
            _error = controllerUnknownFormat();
    } else {
        const QList<Detection> ofSource = _registry.detect(*_input, &*_source);
        if (!ofSource.isEmpty()) {
            _importer = ofSource.front().importer;
        } else {
            const QList<Detection> all = _registry.detect(*_input);
            // Another format takes over from the chosen source only with a score of at least 50,
            // and the notice tells the user. A score of 49 falls through to the source's own
            // readers.
            if (!all.isEmpty() && all.front().score >= 50) {
                _importer = all.front().importer;
                _notice = QStringLiteral("This file does not look like a ") + _source->label +
                          QStringLiteral(" export; it was read as ") + _importer->name() + QStringLiteral(".");
            } else if (_source->importers.size() == 1) {
                _importer = _source->importers.front();
            } else if (ImporterPtr reader = controllerReaderOfType(*_source, _input->extension())) {
                // The reader of the chosen source for this file type tries it before it is refused: what its
                // detection sees at the start of a file is not all a valid export may hold there.
                _importer = std::move(reader);
                // Changes the messages _parse gives on failure or an empty result: they then point
                // back to the chosen source.
                _tentative = true;
            } else {
                _error = controllerNotOfSource(*_source);
            }
        }
    }

    // No reader means the file cannot be used, so its bytes are wiped now while the error set
    // above stays for display.
    if (!_importer) {
        _dropInput();
        _notify();
        co_return;
    }
    auto parsing = _parse(std::nullopt);
    co_await parsing;
}

// Tries the same file again with the same reader. It works because _parse keeps the input when a
// password is required; once the input is dropped, the call does nothing.
QCoro::Task<> ImportController::submitPassword(QString password) {
    auto parsing = _parse(std::move(password));
    co_await parsing;
}

QCoro::Task<> ImportController::_parse(std::optional<QString> password) {
    if (!_input || !_importer)
        co_return;
    _busy = true;
    _error.reset();
    _notify();

    // Locals that outlive this object: after the wait the controller may be destroyed, or disposed
    // but still there, and the two need separate checks.
    QPointer<ImportController> self(this);
    const std::shared_ptr<bool> disposed = _disposed;
    const ImporterPtr importer = _importer;
    const bool gavePassword = password.has_value();
    std::optional<ImportParseResult> parsed;
    std::exception_ptr failure;
    try {
        // The bytes are passed without being moved, so _input is still whole if the reader asks
        // for a password and a second try follows.
        auto parsing = _parseOperation(importer, _input->bytes, _input->name, std::move(password));
        ImportParseResult result = co_await parsing;
        parsed = std::move(result);
    } catch (...) {
        // The exception is only stored here and sorted out below, after the check that the
        // controller still exists, because handling it writes to members.
        failure = std::current_exception();
    }
    if (!self || *disposed) {
        if (self)
            _busy = false;
        co_return;
    }

    if (parsed) {
        _needsPassword = false;
        _wrongPassword = false;
        _result = std::move(parsed);
        // The result replaces the file from here on. It is kept after the plan is built, since
        // setIncludeCards builds a new plan from it.
        _dropInput();
        if (_result->records.isEmpty()) {
            // A reader that only tried the file and found nothing in it tells that the file is not its format.
            _error = _tentative && _source ? controllerNotOfSource(*_source) : controllerNothingFound();
        } else {
            _buildPlan();
            _step = ImportStep::preview;
        }
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const ImportPasswordRequired& required) {
            _needsPassword = true;
            // A first try without a password that is refused gives false, unless the reader itself
            // reports a wrong one. A refusal after a password was given always gives true.
            _wrongPassword = required.wrongPassword() || gavePassword;
        } catch (const ImportFormatException& refused) {
            // A reader that only tried the file gives its reason, and the source what export to make.
            _error = _tentative && _source ? refused.message() + QLatin1Char(' ') + _source->instructions
                                           : refused.message();
            // Unlike a missing password, a refused format cannot be cured by another try, so the
            // input goes.
            _dropInput();
        } catch (...) {
            _error = _tentative && _source
                         ? controllerNotOfSource(*_source)
                         : QStringLiteral("That file could not be read as ") + importer->name() + QStringLiteral(".");
            _dropInput();
        }
    }
    _busy = false;
    _notify();
}

void ImportController::_buildPlan() {
    if (!_result)
        return;
    _dropPlan();
    _plan = buildImportPlan(*_result, _includeCards);
    _markPlan();
}

// Compares the plan with the target vault's present items, then adds what an interrupted import
// already saved there. Both depend on the vault, so this runs again whenever the vault or the plan
// changes.
void ImportController::_markPlan() {
    if (!_plan)
        return;
    if (!_vaultId) {
        _plan->findDuplicates({});
        return;
    }
    _plan->findDuplicates(_state.part<VaultImportAccess>().importExisting(*_vaultId));
    if (const ImportMemory* memory = _state.existingPart<ImportMemory>())
        memory->markSavedBefore(*_plan, *_vaultId);
}

// Giving up on the password also gives up the file: its bytes are wiped, and importing it needs a
// new load.
void ImportController::cancelPassword() {
    _needsPassword = false;
    _wrongPassword = false;
    _dropInput();
    _notify();
}

// The plan's entries do not depend on the vault, so only their marks are made again.
void ImportController::setVault(QString vaultId) {
    _vaultId = std::move(vaultId);
    _markPlan();
    _notify();
}

void ImportController::setDuplicates(DuplicateMode mode) {
    _duplicates = mode;
    _notify();
}

void ImportController::setIncludeCards(bool include) {
    _includeCards = include;
    _buildPlan();
    _notify();
}

QCoro::Task<> ImportController::start() {
    // _runner stays set after a run has ended, so one plan cannot be started twice; startOver
    // clears it.
    if (!_plan || !_vaultId || _runner)
        co_return;

    QPointer<AppState> state(&_state);
    const std::shared_ptr<bool> disposed = _disposed;
    const QString vaultId = *_vaultId;
    // Shared by the save and update operations, which add a fingerprint for each item stored. It
    // is read after the run, even if the controller is gone by then.
    auto saved = std::make_shared<std::vector<std::string>>();
    ImportOperations operations;
    operations.save = [state, vaultId, saved](VaultItem item) {
        return controllerSaveImported(state, vaultId, std::move(item), saved);
    };
    operations.update = [state, vaultId, saved](QString existingId, VaultItem item) {
        return controllerUpdateImported(state, vaultId, std::move(existingId), std::move(item), saved);
    };
    operations.addAuthenticator = [state](VaultItem login, QString key) {
        return controllerAddAuthenticator(state, std::move(login), std::move(key));
    };
    // Ends the run when the state is gone, the controller is disposed or the state no longer
    // allows importing.
    operations.canContinue = [state, disposed] {
        return state && !*disposed && state->part<VaultImportAccess>().importCanContinue();
    };

    auto runner = std::make_shared<ImportRunner>(std::move(operations), _state.clock(), _pace);
    QPointer<ImportController> self(this);
    runner->onChange = [self] {
        if (self)
            self->_notify();
    };
    // The member lets cancel and dispose reach the runner, while the local pointer keeps it alive
    // for this coroutine if startOver resets the member during the run.
    _runner = runner;
    _step = ImportStep::running;
    _notify();

    auto running = runner->run(*_plan, _duplicates);
    ImportOutcome outcome = co_await running;
    if (self)
        _outcome = outcome;

    // Needs the state but not the controller, so an import cut short by closing the view is still
    // remembered. With 30 added and 5 updated of 100, it records 35 of 100, and the fingerprints
    // let a later plan mark those items. A completed run clears the memory instead.
    if (state) {
        ImportMemory& memory = state->part<ImportMemory>();
        if (outcome.status == ImportRunStatus::done) {
            memory.forget();
        } else {
            memory.lastImport = InterruptedImport{outcome.added + outcome.updated, outcome.total};
            memory.rememberSaved(*saved);
        }
    }
    // Runs after an interrupted import too, as long as at least one authenticator was added.
    if (outcome.authenticators > 0) {
        auto finishing = controllerFinishImport(state);
        co_await finishing;
    }
    if (!self || *disposed)
        co_return;
    _step = ImportStep::summary;
    _notify();
}

// Only asks the runner to stop. start then continues with the outcome reached so far and still
// moves to the summary.
void ImportController::cancel() {
    if (_runner)
        _runner->cancel();
}

// The chosen source, vault, duplicate mode and card setting survive, so the next file starts with
// the same choices.
void ImportController::startOver() {
    _dropInput();
    _dropResult();
    _dropPlan();
    _outcome.reset();
    _runner.reset();
    _error.reset();
    _notice.reset();
    _step = ImportStep::source;
    _notify();
}

// The flag is set first, so changes the runner reports while being cancelled are no longer
// emitted, and waiting coroutines see it when they resume. The destructor calls this if nobody did
// before.
void ImportController::dispose() {
    *_disposed = true;
    if (_runner)
        _runner->cancel();
    _dropInput();
    _dropResult();
    _dropPlan();
    disconnect(this, nullptr, nullptr, nullptr);
}

} // namespace zelvon
