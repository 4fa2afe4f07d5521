#include "core/app_state/paced_run.h"

#include <coroutine>

#include <QTimer>

#include "core/api/api_exception.h"

namespace zelvon {

namespace detail {

// One pause: ended by its timer or by cancel, whichever comes first; the run waiting on it is resumed once.
struct PacedPause {
    std::coroutine_handle<> waiting{};
    bool over = false;
    TimerHandle timer{};

    void end() {
        over = true;
        timer.cancel();
        if (const std::coroutine_handle<> handle = std::exchange(waiting, nullptr))
            handle.resume();
    }
};

} // namespace detail

namespace {

class PacedPauseAwaiter {
public:
    explicit PacedPauseAwaiter(std::shared_ptr<detail::PacedPause> pause)
        : _pause(std::move(pause)) {}
    bool await_ready() const noexcept { return _pause->over; }
    void await_suspend(std::coroutine_handle<> handle) { _pause->waiting = handle; }
    void await_resume() const noexcept {}

private:
    std::shared_ptr<detail::PacedPause> _pause;
};

} // namespace

PacedRunControl::PacedRunControl(std::function<bool()> keepGoing, Clock& clock)
    : _keepGoing(std::move(keepGoing))
    , _clock(clock) {}

PacedRunControl::~PacedRunControl() {
    // A run still waiting in a pause is never resumed on a runner that is gone.
    if (_pauseState) {
        _pauseState->timer.cancel();
        _pauseState->waiting = nullptr;
        _pauseState->over = true;
    }
}

void PacedRunControl::cancel() {
    if (_cancelled)
        return;
    _cancelled = true;
    const std::shared_ptr<detail::PacedPause> pause = _pauseState;
    if (!pause || pause->over)
        return;
    // The pause ends now, but the run goes on from the event loop, not inside the caller (a lock clearing the
    // vault, a button's handler).
    pause->over = true;
    pause->timer.cancel();
    QTimer::singleShot(0, [pause] { pause->end(); });
}

bool PacedRunControl::stopped() const {
    return _cancelled || (_keepGoing && !_keepGoing());
}

void PacedRunControl::_start(int total) {
    _total = total;
    _done = 0;
    if (onProgress)
        onProgress();
}

void PacedRunControl::_countOne() {
    ++_done;
    if (onProgress)
        onProgress();
}

QCoro::Task<> PacedRunControl::_pause(Microseconds delay) {
    if (_cancelled || delay <= Microseconds::zero())
        co_return;
    auto pause = std::make_shared<detail::PacedPause>();
    _pauseState = pause;
    std::weak_ptr<detail::PacedPause> weak = pause;
    pause->timer = _clock.schedule(delay, [weak] {
        if (auto ending = weak.lock())
            ending->end();
    });
    PacedPauseAwaiter waiter(pause);
    co_await waiter;
    if (_pauseState == pause)
        _pauseState.reset();
}

bool PacedRunControl::_tooManyRequests(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& refusal) {
        return refusal.status() == 429;
    } catch (...) {
        return false;
    }
}

} // namespace zelvon
