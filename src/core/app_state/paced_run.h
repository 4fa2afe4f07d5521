// Working through a batch of per-item server operations at a fixed pace, so that a batch stays well under the
// server's request limits: one step per item, strictly one after another, a pause between items, one retry of an
// item the server refused for too many requests, and a stop from outside at any moment.
//
// A runner serves one batch and is thrown away after it. Its owner keeps it while the batch runs, so that a
// progress view can read done and total and a lock or a Cancel button can stop it.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <QCoroTask>

#include "base/clock.h"

namespace zelvon {

// The pause between two items.
inline constexpr Microseconds kPacedRunPace = std::chrono::milliseconds(1500);
// The wait before the one retry of an item the server refused with status 429.
inline constexpr Microseconds kPacedRunRetryWait = std::chrono::seconds(30);

namespace detail {
struct PacedPause;
// How one attempt of a step ended (a task cannot answer an exception_ptr itself).
struct PacedAttempt {
    std::exception_ptr failure;
};
} // namespace detail

// Everything of the runner that does not depend on the item type: counters, the stop test and the pauses.
class PacedRunControl {
public:
    // keepGoing is asked afresh whenever the run decides whether to go on. Pauses are timed on the clock.
    explicit PacedRunControl(std::function<bool()> keepGoing, Clock& clock = Clock::defaultClock());
    virtual ~PacedRunControl();
    PacedRunControl(const PacedRunControl&) = delete;
    PacedRunControl& operator=(const PacedRunControl&) = delete;

    // Stops the run for good: a pause under way ends at once, a step under way finishes uncounted, a later run
    // answers false at once. A second call changes nothing.
    void cancel();

    bool cancelled() const { return _cancelled; }
    // Cancelled, or keepGoing answers false.
    bool stopped() const;
    // Items finished in the current run, failed ones included.
    int done() const { return _done; }
    // Items of the current run.
    int total() const { return _total; }

    // The pause between two items; the batch owners leave it at kPacedRunPace (a benchmark sets it to zero).
    Microseconds pace = kPacedRunPace;
    // Called whenever done or total changed.
    std::function<void()> onProgress;

protected:
    void _start(int total);
    void _countOne();
    // Waits for the delay, or until cancel, whichever comes first.
    QCoro::Task<> _pause(Microseconds delay);
    // True when the failure is a server refusal with status 429.
    static bool _tooManyRequests(const std::exception_ptr& failure);

private:
    std::function<bool()> _keepGoing;
    Clock& _clock;
    bool _cancelled = false;
    int _done = 0;
    int _total = 0;
    std::shared_ptr<detail::PacedPause> _pauseState;
};

// The runner over items of one type.
template <typename Item> class PacedRun final : public PacedRunControl {
public:
    using Step = std::function<QCoro::Task<>(const Item&)>;
    using OnError = std::function<void(const Item&, std::exception_ptr)>;

    using PacedRunControl::PacedRunControl;

    // Runs step for each item in order, with the pace between items. A failed step is reported to onError and
    // counted; a step refused with status 429 is tried once more after kPacedRunRetryWait. Failures never leave
    // run, and none is reported while the run is stopping. Answers true when every item was handled and the run
    // was not stopped.
    QCoro::Task<bool> run(std::vector<Item> items, Step step, OnError onError) {
        _start(static_cast<int>(items.size()));
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item& item = items[i];
            if (stopped())
                co_return false;
            if (i > 0) {
                auto pausing = _pause(pace);
                co_await pausing;
                if (stopped())
                    co_return false;
            }
            auto attempting = _attempt(step, item);
            detail::PacedAttempt attempt = co_await attempting;
            std::exception_ptr failure = attempt.failure;
            if (failure && _tooManyRequests(failure)) {
                if (stopped())
                    co_return false;
                auto waiting = _pause(kPacedRunRetryWait);
                co_await waiting;
                if (stopped())
                    co_return false;
                auto retrying = _attempt(step, item);
                detail::PacedAttempt retry = co_await retrying;
                failure = retry.failure;
            }
            if (failure) {
                if (stopped())
                    co_return false;
                if (onError)
                    onError(item, failure);
            }
            if (stopped())
                co_return false;
            _countOne();
        }
        co_return !stopped();
    }

private:
    static QCoro::Task<detail::PacedAttempt> _attempt(const Step& step, const Item& item) {
        detail::PacedAttempt attempt;
        try {
            auto stepping = step(item);
            co_await stepping;
        } catch (...) {
            attempt.failure = std::current_exception();
        }
        co_return attempt;
    }
};

} // namespace zelvon
