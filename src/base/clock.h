// The one source of time and the seam every delay and timer goes through, so that tests drive time.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace zelvon {

using Microseconds = std::chrono::microseconds;
using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

namespace detail {
struct TimerState;
}

// A scheduled call. Destroying or resetting the handle cancels the call if it has not run yet.
class TimerHandle {
public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerState> state)
        : _state(std::move(state)) {}
    TimerHandle(TimerHandle&&) noexcept = default;
    TimerHandle& operator=(TimerHandle&& other) noexcept;
    TimerHandle(const TimerHandle&) = delete;
    TimerHandle& operator=(const TimerHandle&) = delete;
    ~TimerHandle() { cancel(); }

    void cancel();
    // True until the call has run or was cancelled.
    bool isActive() const;

private:
    std::shared_ptr<detail::TimerState> _state;
};

class Clock;

// co_await clock.sleep(delay): resumes after the delay on the clock's thread; a delay <= 0 does not suspend.
class SleepAwaiter {
public:
    SleepAwaiter(Clock& clock, Microseconds delay)
        : _clock(clock)
        , _delay(delay) {}
    bool await_ready() const noexcept { return _delay <= Microseconds::zero(); }
    void await_suspend(std::coroutine_handle<> handle);
    void await_resume() const noexcept {}

private:
    Clock& _clock;
    Microseconds _delay;
    TimerHandle _timer;
};

class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time at microsecond precision.
    virtual TimePoint now() const = 0;

    // Runs fn once after the delay, on the thread's event loop. Keep the handle: dropping it cancels.
    [[nodiscard]] virtual TimerHandle schedule(Microseconds delay, std::function<void()> fn) = 0;

    SleepAwaiter sleep(Microseconds delay) { return SleepAwaiter(*this, delay); }

    // Seconds since the Unix epoch.
    std::int64_t nowSeconds() const;

    // The real clock, unless a test or the start-up code installed another with setDefault.
    static Clock& defaultClock();
    static void setDefault(Clock* clock);
};

// Real time; timers are Qt timers on the calling thread's event loop.
class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    [[nodiscard]] TimerHandle schedule(Microseconds delay, std::function<void()> fn) override;
};

// Time that moves only when told. Timers run, in order of due time, inside advance().
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)));

    TimePoint now() const override { return _now; }
    [[nodiscard]] TimerHandle schedule(Microseconds delay, std::function<void()> fn) override;

    // Moves time forward, running every timer that falls due on the way at its due time.
    void advance(Microseconds by);
    // Sets the time without running timers (a wall-clock jump).
    void set(TimePoint to) { _now = to; }
    // Runs the timers that are already due.
    void runDue() { advance(Microseconds::zero()); }
    // The number of scheduled calls that have neither run nor been cancelled.
    std::size_t pendingTimers() const;

private:
    TimePoint _now;
    std::uint64_t _sequence = 0;
    std::multimap<std::pair<TimePoint, std::uint64_t>, std::weak_ptr<detail::TimerState>> _queue;
};

} // namespace zelvon
