/*
 * Schedules one-shot calls on real time or on a hand-driven clock. Both clocks put the call in a
 * shared TimerState: the returned handle holds it strongly, the clock's side only weakly, so a
 * timer lives no longer than its handle. SystemClock fires from Qt's event loop, ManualClock only
 * inside advance.
 */
#include "base/clock.h"

#include <QTimer>

namespace zelvon {

namespace detail {
struct TimerState {
    std::function<void()> fn;
    bool active = true;
    // deleteLater is needed because the state may be released while its QTimer is still emitting
    // timeout.
    std::unique_ptr<QTimer, void (*)(QTimer*)> qtimer{nullptr, [](QTimer* t) { t->deleteLater(); }};

    // Runs the call once. The caller holds a reference to the state, so the state outlives the call
    // even when the call drops the last handle.
    void fire() {
        if (!active)
            return;
        // The state is marked spent and the function moved out before the call, so the callback
        // can cancel or replace its own handle without destroying the code that is running.
        active = false;
        auto call = std::move(fn);
        call();
    }
};
} // namespace detail

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
        // The timer held so far is cancelled, not left to run beside the new one.
        cancel();
        _state = std::move(other._state);
    }
    return *this;
}

void TimerHandle::cancel() {
    if (!_state)
        return;
    _state->active = false;
    if (_state->qtimer)
        _state->qtimer->stop();
    _state.reset();
}

bool TimerHandle::isActive() const {
    return _state && _state->active;
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> handle) {
    // Resumes the coroutine from the timer's callback; keeping the handle in the awaiter keeps the
    // timer alive meanwhile.
    _timer = _clock.schedule(_delay, [handle] { handle.resume(); });
}

std::int64_t Clock::nowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

namespace {
Clock* installedClock = nullptr;
} // namespace

Clock& Clock::defaultClock() {
    static SystemClock systemClock;
    return installedClock ? *installedClock : systemClock;
}

// The clock is not owned and must outlive its use as the default; null brings back the system
// clock.
void Clock::setDefault(Clock* clock) {
    installedClock = clock;
}

TimePoint SystemClock::now() const {
    return std::chrono::time_point_cast<Microseconds>(std::chrono::system_clock::now());
}

TimerHandle SystemClock::schedule(Microseconds delay, std::function<void()> fn) {
    auto state = std::make_shared<detail::TimerState>();
    state->fn = std::move(fn);
    state->qtimer.reset(new QTimer);
    state->qtimer->setSingleShot(true);
    state->qtimer->setTimerType(Qt::PreciseTimer);
    // A strong reference here would form a cycle, since the state owns the timer that owns this
    // closure.
    std::weak_ptr<detail::TimerState> weak = state;
    QObject::connect(state->qtimer.get(), &QTimer::timeout, state->qtimer.get(), [weak] {
        if (auto s = weak.lock())
            s->fire();
    });
    // Rounding up keeps a timer from being set short: 1500 µs becomes 2 ms. A negative delay
    // counts as zero.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Microseconds::zero()));
    state->qtimer->start(ms);
    return TimerHandle(std::move(state));
}

ManualClock::ManualClock(TimePoint start)
    : _now(start) {}

TimerHandle ManualClock::schedule(Microseconds delay, std::function<void()> fn) {
    auto state = std::make_shared<detail::TimerState>();
    state->fn = std::move(fn);
    // The sequence number orders calls due at the same moment by when they were scheduled.
    _queue.emplace(std::make_pair(_now + std::max(delay, Microseconds::zero()), _sequence++), state);
    return TimerHandle(std::move(state));
}

// Time steps from one due call to the next, so callbacks see their own due time. From 0, advancing
// by 10 with a call at 4 that schedules another 3 later also runs that one, at 7, before time
// reaches 10.
void ManualClock::advance(Microseconds by) {
    const TimePoint target = _now + std::max(by, Microseconds::zero());
    while (!_queue.empty() && _queue.begin()->first.first <= target) {
        auto it = _queue.begin();
        const TimePoint due = it->first.first;
        auto state = it->second.lock();
        // The entry leaves the queue before the call, which may itself change the queue.
        _queue.erase(it);
        if (due > _now)
            _now = due;
        if (state)
            state->fire();
    }
    // A callback that advanced the clock itself may already have passed the target; time must not
    // go back.
    if (target > _now)
        _now = target;
}

std::size_t ManualClock::pendingTimers() const {
    std::size_t n = 0;
    // Cancelled or dropped timers stay queued until their due time, so they are left out of the
    // count.
    for (const auto& [key, weak] : _queue)
        if (auto s = weak.lock(); s && s->active)
            ++n;
    return n;
}

} // namespace zelvon
