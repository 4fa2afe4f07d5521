/*
 * Works through the selected items of an import plan in order, awaiting each server operation
 * before the next begins. A pause sized by the previous item's work separates the items, and a
 * rate-limited item gets one more attempt after a wait. Both waits suspend through one sleeper
 * slot, which the timer or cancel empties by resuming the run on the spot. Permission to go on is
 * asked again after each wait and before an authenticator is added, so a stop takes effect between
 * operations. Results gather in an outcome, while the status and counters are kept in the runner
 * for the change callback.
 */
#include "core/import/import_run.h"

#include <algorithm>

#include "core/api/api_exception.h"

namespace zelvon {

namespace {

// Only an unbroken series counts: failure, failure, skip, failure goes on, because a skip or a
// save sets the count back to zero.
constexpr int kRunFailuresInARowLimit = 3;
// Weights are multiples of the pace. At the default 400 ms, a plain item is followed by 800 ms of
// waiting and one with an authenticator key by 2 seconds.
constexpr int kRunPlainItemWeight = 2;
constexpr int kRunAuthenticatorItemWeight = 5;
constexpr std::int64_t kRunDefaultRetrySeconds = 30;
constexpr std::int64_t kRunMinRetrySeconds = 1;
constexpr std::int64_t kRunMaxRetrySeconds = 120;
// A retry-after value this large is a point in time (Unix seconds), not a number of seconds.
constexpr std::int64_t kRunRetryAfterIsATime = 1'000'000'000;

const QString kRunNotEncryptedOrSaved = QStringLiteral("Could not be encrypted or saved.");
const QString kRunAuthenticatorStopped = QStringLiteral("Authenticator not added: the import stopped.");
const QString kRunAuthenticatorNotAdded = QStringLiteral("The authenticator key could not be added.");

// The result of one attempt at an item; retry exists only between the first attempt and the
// second.
enum class RunAttempt { saved, skipped, failed, stopped, retry };

} // namespace

// Suspends until the delay has passed on the runner's clock or a stop wakes it.
class ImportRunner::StoppableSleep {
public:
    StoppableSleep(ImportRunner& runner, Microseconds delay)
        : _runner(runner)
        , _delay(delay) {}
    // With no delay, or after a stop, the coroutine does not suspend at all. Without the stop
    // check, a wait begun after cancel would sleep its full time, since cancel wakes only once.
    bool await_ready() const noexcept { return _delay <= Microseconds::zero() || _runner._stopped; }
    void await_suspend(std::coroutine_handle<> handle) {
        // The callback captures the runner and not this object, which lives in the frame of the
        // waiting coroutine.
        ImportRunner& runner = _runner;
        runner._sleeper = handle;
        runner._sleepTimer = runner._clock.schedule(_delay, [&runner] { runner._wake(); });
    }
    void await_resume() const noexcept {}

private:
    ImportRunner& _runner;
    Microseconds _delay;
};

ImportRunner::ImportRunner(ImportOperations operations, Clock& clock, Microseconds pace)
    : _operations(std::move(operations))
    , _clock(clock)
    , _pace(pace) {}

ImportRunner::~ImportRunner() {
    // The timer callback holds a reference to the runner, so it must not fire once the runner is
    // gone.
    _sleepTimer.cancel();
}

void ImportRunner::cancel() {
    if (_stopped)
        return;
    // Set before waking, because the resumed run checks this flag at once, inside the call to
    // _wake.
    _stopped = true;
    _wake();
}

void ImportRunner::_wake() {
    _sleepTimer.cancel();
    // The slot is emptied before resuming: the run may reach its next pause within resume() and
    // store a new handle there, which clearing afterwards would lose.
    if (auto sleeper = std::exchange(_sleeper, {}))
        sleeper.resume();
}

bool ImportRunner::_mayGoOn() const {
    // A missing canContinue counts as no permission, so such a run ends as locked before its first
    // item.
    return !_stopped && _operations.canContinue && _operations.canContinue();
}

void ImportRunner::_changed() {
    if (onChange)
        onChange();
}

QCoro::Task<> ImportRunner::_wait(Microseconds delay) {
    StoppableSleep sleeping(*this, delay);
    co_await sleeping;
}

Microseconds ImportRunner::_retryDelay(const std::optional<std::int64_t>& retryAfter) const {
    std::int64_t seconds = retryAfter.value_or(kRunDefaultRetrySeconds);
    // With the clock at 1,700,000,000, a value of 1,700,000,045 becomes 45 seconds. A time already
    // past gives a negative number, which the clamp raises to 1 second; a value of 600 is lowered
    // to 120.
    if (seconds >= kRunRetryAfterIsATime)
        seconds -= _clock.nowSeconds();
    seconds = std::clamp(seconds, kRunMinRetrySeconds, kRunMaxRetrySeconds);
    return std::chrono::seconds(seconds);
}

QCoro::Task<ImportOutcome> ImportRunner::run(ImportPlan plan, DuplicateMode mode) {
    // The status leaves idle before the first suspension and does not return to it, so a second
    // call is refused during the run as well as after it.
    if (_status != ImportRunStatus::idle)
        throw std::logic_error(kImportRunsOnceSentence);

    auto selection = plan.select(mode);
    const std::vector<PlannedItem> selected = std::move(selection.second);
    ImportOutcome outcome;
    outcome.total = static_cast<int>(selected.size());
    outcome.skippedDuplicates = selection.first;
    outcome.status = ImportRunStatus::running;
    _total = outcome.total;
    _status = ImportRunStatus::running;
    _changed();

    // The stop came from cancel when the import could still go on; otherwise the vault or the wizard closed.
    auto endByStop = [this, &outcome] {
        // Asked afresh here, so when the user cancels and the vault has also locked, the run ends
        // as locked.
        const bool couldGoOn = _operations.canContinue && _operations.canContinue();
        _status = couldGoOn ? ImportRunStatus::cancelled : ImportRunStatus::locked;
        outcome.status = _status;
        _changed();
    };

    int weight = 0;
    int failuresInARow = 0;
    for (const PlannedItem& planned : selected) {
        if (!_mayGoOn()) {
            endByStop();
            co_return outcome;
        }
        // The weight still belongs to the previous item here; zero marks the first item, which
        // starts without a pause.
        if (weight > 0) {
            auto pausing = _wait(weight * _pace);
            co_await pausing;
            if (!_mayGoOn()) {
                endByStop();
                co_return outcome;
            }
        }
        // Set before the outcome is known, so a skipped or failed item is followed by the same
        // pause as a saved one.
        weight = planned.totp.isEmpty() ? kRunPlainItemWeight : kRunAuthenticatorItemWeight;

        // In update mode, an item without a match is still saved as new.
        const bool isUpdate = mode == DuplicateMode::update && planned.existingId.has_value();
        RunAttempt result = RunAttempt::failed;
        std::optional<VaultItem> saved;
        QString message;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            std::optional<std::int64_t> retryAfter;
            try {
                if (isUpdate) {
                    auto updating = _operations.update(*planned.existingId, planned.item);
                    VaultItem stored = co_await updating;
                    saved = std::move(stored);
                } else {
                    auto saving = _operations.save(planned.item);
                    VaultItem stored = co_await saving;
                    saved = std::move(stored);
                }
                result = RunAttempt::saved;
            } catch (const ImportSkip& skip) {
                result = RunAttempt::skipped;
                message = skip.message();
            } catch (const ApiException& failure) {
                // The stop is checked first, so an error raised after the vault locked is not
                // recorded as a failure of the item; it then counts as not reached.
                if (!_mayGoOn()) {
                    result = RunAttempt::stopped;
                } else if (failure.status() == 429 && attempt == 1) {
                    result = RunAttempt::retry;
                    retryAfter = failure.retryAfter();
                } else {
                    result = RunAttempt::failed;
                }
                message = failure.message();
            } catch (...) {
                result = _mayGoOn() ? RunAttempt::failed : RunAttempt::stopped;
                message = kRunNotEncryptedOrSaved;
            }
            if (result != RunAttempt::retry)
                break;
            // The wait stands outside the try statement because a catch handler may not contain
            // co_await; retryAfter carries the server's value out of the handler.
            auto backingOff = _wait(_retryDelay(retryAfter));
            co_await backingOff;
            if (!_mayGoOn()) {
                result = RunAttempt::stopped;
                break;
            }
        }

        switch (result) {
        case RunAttempt::stopped:
        // The second attempt cannot yield retry, and a stop during the wait turns it into stopped,
        // so this label only completes the switch.
        case RunAttempt::retry:
            endByStop();
            co_return outcome;
        case RunAttempt::skipped:
            outcome.skips.push_back({planned.where, message});
            failuresInARow = 0;
            ++_processed;
            _changed();
            continue;
        case RunAttempt::failed:
            outcome.failures.push_back({planned.where, message});
            ++_processed;
            // The third failure is recorded and counted before the run ends. With 10 items, 2
            // added and 3 failed, notReached() gives 5.
            if (++failuresInARow >= kRunFailuresInARowLimit) {
                _status = ImportRunStatus::failed;
                outcome.status = _status;
                _changed();
                co_return outcome;
            }
            _changed();
            continue;
        case RunAttempt::saved:
            break;
        }

        if (isUpdate)
            ++outcome.updated;
        else
            ++outcome.added;
        if (!planned.totp.isEmpty()) {
            // The login is already saved and counted as added, so a stop here loses only the key.
            // A note tells the user, and the item counts as processed before endByStop reports the
            // change.
            if (!_mayGoOn()) {
                ++_processed;
                outcome.authenticatorNotes.push_back({planned.where, kRunAuthenticatorStopped});
                endByStop();
                co_return outcome;
            }
            // A failure from here on becomes a note: the login stays saved, and the series of
            // failures is reset all the same.
            std::optional<QString> note;
            try {
                auto adding = _operations.addAuthenticator(*saved, planned.totp);
                co_await adding;
                ++outcome.authenticators;
            } catch (const ImportSkip& skip) {
                note = skip.message();
            } catch (const ApiException& failure) {
                note = failure.message();
            } catch (...) {
                note = kRunAuthenticatorNotAdded;
            }
            if (note)
                outcome.authenticatorNotes.push_back({planned.where, *note});
        }
        ++_processed;
        _changed();
        failuresInARow = 0;
    }

    // No stop check follows the loop, so a cancel during the save of a last item without a key
    // still ends as done.
    _status = ImportRunStatus::done;
    outcome.status = _status;
    _changed();
    co_return outcome;
}

} // namespace zelvon
