// The observable object behind the import wizard: the chosen source, the file as read, the parse result, the plan,
// the user's options (target vault, duplicates, cards and identities), the running import and its outcome. It parses
// on a background worker, asks for a password when a file is protected, plans, runs the paced import against the
// application state, and remembers per application state how far an import that did not finish got, so that the
// same file imported again carries on where it stopped. Views call its operations and rebuild on changed().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QString>

#include "core/app_state/app_state.h"
#include "core/app_state/import_memory.h"
#include "core/import/import_plan.h"
#include "core/import/import_run.h"
#include "core/importers/importer_registry.h"

namespace zelvon {

enum class ImportStep { source, preview, running, summary };

// Parses a file off the UI thread: the reader, a copy of the bytes, the file name and the password (none on the
// first attempt). Answers the result or raises the reader's failure unchanged.
using ImportParseOperation = std::function<QCoro::Task<ImportParseResult>(
    ImporterPtr importer, Bytes bytes, QString name, std::optional<QString> password)>;

// The parse on a background worker; the worker wipes its copy of the bytes when the parse ends, also by failure.
QCoro::Task<ImportParseResult> parseImportOffThread(ImporterPtr importer, Bytes bytes, QString name,
                                                    std::optional<QString> password);

struct ImportControllerOptions {
    // The shared registry when none is given.
    const ImporterRegistry* registry = nullptr;
    // parseImportOffThread when none is given.
    ImportParseOperation parse{};
    // The run's pace unit.
    Microseconds pace = ImportRunner::defaultPace;
};

inline constexpr qint64 kImportMaxFileBytes = 104'857'600;

class ImportController : public QObject {
    Q_OBJECT
public:
    explicit ImportController(AppState& state, ImportControllerOptions options = {}, QObject* parent = nullptr);
    ~ImportController() override;
    ImportController(const ImportController&) = delete;
    ImportController& operator=(const ImportController&) = delete;

    AppState& state() const { return _state; }
    ImportStep step() const { return _step; }
    const std::optional<ImportSource>& source() const { return _source; }
    bool busy() const { return _busy; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& notice() const { return _notice; }
    bool needsPassword() const { return _needsPassword; }
    bool wrongPassword() const { return _wrongPassword; }
    const QString& fileName() const { return _fileName; }
    // The file while it is read or while a password is asked for.
    const std::optional<ImportInput>& input() const { return _input; }
    const ImporterPtr& importer() const { return _importer; }
    const std::optional<ImportParseResult>& result() const { return _result; }
    const std::optional<ImportPlan>& plan() const { return _plan; }
    const std::optional<QString>& vaultId() const { return _vaultId; }
    DuplicateMode duplicates() const { return _duplicates; }
    bool includeCards() const { return _includeCards; }
    const std::shared_ptr<ImportRunner>& runner() const { return _runner; }
    const std::optional<ImportOutcome>& outcome() const { return _outcome; }

    // The import kept for this state that did not finish, if any.
    std::optional<InterruptedImport> lastInterrupted() const;
    // Records of kind card or identity in the result.
    int cardsAndIdentities() const;

    // None means "detect it from the file".
    void chooseSource(std::optional<ImportSource> source);
    // Reads a picked file: checks its size, picks the reader and parses it.
    QCoro::Task<> load(Bytes bytes, QString name);
    // Parses the kept file again with the password.
    QCoro::Task<> submitPassword(QString password);
    void cancelPassword();
    void setVault(QString vaultId);
    void setDuplicates(DuplicateMode mode);
    void setIncludeCards(bool include);
    // Runs the import of the plan into the target vault.
    QCoro::Task<> start();
    // Asks the running import to stop.
    void cancel();
    void startOver();
    // The wizard closed: stops a running import, wipes the kept file and drops the plan; no notification follows.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    void _notify();
    void _dropInput();
    void _dropResult();
    void _dropPlan();
    QCoro::Task<> _parse(std::optional<QString> password);
    void _buildPlan();
    void _markPlan();

    AppState& _state;
    const ImporterRegistry& _registry;
    ImportParseOperation _parseOperation;
    Microseconds _pace;

    ImportStep _step = ImportStep::source;
    std::optional<ImportSource> _source;
    bool _busy = false;
    std::optional<QString> _error;
    std::optional<QString> _notice;
    bool _needsPassword = false;
    bool _wrongPassword = false;
    QString _fileName;
    std::optional<ImportInput> _input;
    ImporterPtr _importer;
    // The reader was not chosen by its detection but tried as the chosen source's reader of the file's type: its
    // refusal is followed by the source's instructions, and a file in which it finds nothing is the source's
    // refusal.
    bool _tentative = false;
    std::optional<ImportParseResult> _result;
    std::optional<ImportPlan> _plan;
    std::optional<QString> _vaultId;
    DuplicateMode _duplicates = DuplicateMode::skip;
    bool _includeCards = false;
    std::shared_ptr<ImportRunner> _runner;
    std::optional<ImportOutcome> _outcome;
    // Shared with the run's operations, which may outlive the controller.
    std::shared_ptr<bool> _disposed = std::make_shared<bool>(false);
};

} // namespace zelvon
