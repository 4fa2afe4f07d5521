// The paced import run: saves the planned items of an import plan one at a time, at a fixed pace that keeps the
// client within what the server allows, and records what became of each. The runner knows nothing of the
// application state: it is given four operations (save a new item, overwrite an existing one, add an
// authenticator to a saved login, and whether the import may go on). It runs once; a stop ends it at the next
// safe point and keeps everything already saved.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QString>

#include "base/clock.h"
#include "core/import/import_plan.h"
#include "core/records/vault_item.h"

namespace zelvon {

enum class ImportRunStatus {
    // Created, not yet run.
    idle,
    running,
    // Every selected item was handled.
    done,
    // Three items in a row failed.
    failed,
    // The import could no longer go on: the vault locked, the user signed out, or the wizard closed.
    locked,
    // The user stopped it.
    cancelled,
};

// An item that was not saved, or a remark about an authenticator that was not set up.
struct ImportFailure {
    QString where;
    QString message;

    friend bool operator==(const ImportFailure&, const ImportFailure&) = default;
};

// An operation declined the item and left the vault unchanged; the run records a skip, not a failure.
class ImportSkip : public std::exception {
public:
    explicit ImportSkip(QString message)
        : _message(std::move(message))
        , _what(_message.toStdString()) {}

    const QString& message() const { return _message; }
    const char* what() const noexcept override { return _what.c_str(); }

private:
    QString _message;
    std::string _what;
};

struct ImportOutcome {
    // The planned items the run was given to try.
    int total = 0;
    // Planned items the selection left out as already in the vault.
    int skippedDuplicates = 0;
    ImportRunStatus status = ImportRunStatus::idle;
    int added = 0;
    int updated = 0;
    int authenticators = 0;
    std::vector<ImportFailure> failures;
    std::vector<ImportFailure> skips;
    std::vector<ImportFailure> authenticatorNotes;

    // Items neither saved, skipped nor failed.
    int notReached() const {
        return total - added - updated - static_cast<int>(failures.size()) - static_cast<int>(skips.size());
    }
};

// What the run calls. Every operation but canContinue is asynchronous; canContinue is asked synchronously.
struct ImportOperations {
    // Saves the item as a new item; answers the saved item.
    std::function<QCoro::Task<VaultItem>(VaultItem item)> save;
    // Overwrites the existing item; answers the saved item, or raises ImportSkip when it declines.
    std::function<QCoro::Task<VaultItem>(QString existingId, VaultItem item)> update;
    // Sets up the authenticator beside the saved login; raises ImportSkip when it declines.
    std::function<QCoro::Task<>(VaultItem login, QString key)> addAuthenticator;
    std::function<bool()> canContinue;
};

inline constexpr const char* kImportRunsOnceSentence = "An import runner runs once.";

class ImportRunner {
public:
    // The pace unit: one server request's worth of waiting.
    static constexpr Microseconds defaultPace = std::chrono::milliseconds(400);

    ImportRunner(ImportOperations operations, Clock& clock = Clock::defaultClock(), Microseconds pace = defaultPace);
    ~ImportRunner();
    ImportRunner(const ImportRunner&) = delete;
    ImportRunner& operator=(const ImportRunner&) = delete;

    // Called after every change of processed or status.
    std::function<void()> onChange;

    int processed() const { return _processed; }
    int total() const { return _total; }
    ImportRunStatus status() const { return _status; }

    // Saves the items the plan selects for the mode. Fails at once with std::logic_error "An import runner runs
    // once." unless the runner is idle.
    QCoro::Task<ImportOutcome> run(ImportPlan plan, DuplicateMode mode);
    // Asks the run to stop at its next safe point; cuts a pause or a retry wait short. An operation in flight runs
    // to its end and is recorded. May be called at any time.
    void cancel();

private:
    class StoppableSleep;
    friend class StoppableSleep;

    bool _mayGoOn() const;
    void _changed();
    // Waits the delay, or until a stop is asked for.
    QCoro::Task<> _wait(Microseconds delay);
    void _wake();
    Microseconds _retryDelay(const std::optional<std::int64_t>& retryAfter) const;

    ImportOperations _operations;
    Clock& _clock;
    Microseconds _pace;
    int _processed = 0;
    int _total = 0;
    ImportRunStatus _status = ImportRunStatus::idle;
    bool _stopped = false;
    std::coroutine_handle<> _sleeper;
    TimerHandle _sleepTimer;
};

} // namespace zelvon
