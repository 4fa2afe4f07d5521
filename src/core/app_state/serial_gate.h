// Lets asynchronous operations through one at a time, in the order they arrive: a coroutine waits at the gate
// until every earlier one has left it. Used where a check and the bookkeeping after a long wait must not
// interleave (the count of wrong local secrets).
//
//     SerialGate::Awaiter arrival = gate.arrive();
//     co_await arrival;
//     SerialGate::Turn turn(gate);   // leaves the gate when it goes
#pragma once

#include <coroutine>
#include <deque>
#include <memory>

namespace zelvon {

class SerialGate {
    struct Shared {
        bool taken = false;
        std::deque<std::coroutine_handle<>> waiting;
    };

public:
    // Suspends while another coroutine holds the gate; the caller holds it once resumed.
    class Awaiter {
    public:
        explicit Awaiter(std::shared_ptr<Shared> shared)
            : _shared(std::move(shared)) {}
        bool await_ready() noexcept;
        void await_suspend(std::coroutine_handle<> waiter);
        void await_resume() const noexcept {}

    private:
        std::shared_ptr<Shared> _shared;
    };

    // The holder's turn: leaving (destruction or leave()) passes the gate to the next waiter, resumed from the
    // event loop, or opens it.
    class Turn {
    public:
        explicit Turn(const SerialGate& gate)
            : _shared(gate._shared) {}
        ~Turn() { leave(); }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        void leave();

    private:
        std::shared_ptr<Shared> _shared;
    };

    Awaiter arrive() const { return Awaiter(_shared); }
    // Whether a coroutine holds the gate.
    bool taken() const { return _shared->taken; }
    // The number of coroutines waiting for their turn.
    std::size_t waiting() const { return _shared->waiting.size(); }

private:
    std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
};

} // namespace zelvon
