// One-shot completions: a value set at most once, that listeners and awaiting coroutines learn of. Copies share the
// same completion. An awaiting coroutine resumes on a later turn of the event loop, never inside complete(), so the
// code that completes (a button's click, a timer) finishes before the waiting side goes on.
#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <QTimer>

namespace zelvon {

template <typename T> class OneShot {
    struct State {
        std::optional<T> value;
        std::vector<std::function<void()>> listeners;
    };

public:
    OneShot()
        : _state(std::make_shared<State>()) {}

    bool isCompleted() const { return _state->value.has_value(); }

    // Sets the value the first time; later calls change nothing. Answers whether this call completed it.
    bool complete(T value = T{}) {
        if (_state->value)
            return false;
        _state->value = std::move(value);
        auto listeners = std::move(_state->listeners);
        _state->listeners.clear();
        for (auto& listener : listeners)
            listener();
        return true;
    }

    // The value; only once completed.
    const T& value() const { return *_state->value; }

    // Runs fn when the completion is set, at once when it is set already.
    void onComplete(std::function<void()> fn) const {
        if (_state->value)
            fn();
        else
            _state->listeners.push_back(std::move(fn));
    }

    // co_await completion: the value, once set.
    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<State> state)
            : _state(std::move(state)) {}
        bool await_ready() const noexcept { return _state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) {
            _state->listeners.push_back([handle] { QTimer::singleShot(0, [handle] { handle.resume(); }); });
        }
        T await_resume() const { return *_state->value; }

    private:
        std::shared_ptr<State> _state;
    };

    Awaiter operator co_await() const { return Awaiter(_state); }

    // Two handles to the same completion.
    friend bool operator==(const OneShot& a, const OneShot& b) { return a._state == b._state; }

private:
    std::shared_ptr<State> _state;
};

// A completion without a value: a cancel, stop or end signal.
using Signal = OneShot<std::monostate>;

// A signal that completes at the first of the given ones.
inline Signal firstOf(std::initializer_list<Signal> signals) {
    Signal out;
    for (const Signal& s : signals)
        s.onComplete([out]() mutable { out.complete(); });
    return out;
}

} // namespace zelvon
