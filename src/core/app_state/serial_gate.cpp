#include "core/app_state/serial_gate.h"

#include <QCoreApplication>
#include <QTimer>

namespace zelvon {

bool SerialGate::Awaiter::await_ready() noexcept {
    if (_shared->taken)
        return false;
    _shared->taken = true;
    return true;
}

void SerialGate::Awaiter::await_suspend(std::coroutine_handle<> waiter) {
    _shared->waiting.push_back(waiter);
}

void SerialGate::Turn::leave() {
    if (!_shared)
        return;
    const std::shared_ptr<Shared> shared = std::move(_shared);
    if (shared->waiting.empty()) {
        shared->taken = false;
        return;
    }
    // The gate stays taken: it passes straight to the next waiter. It resumes from the event loop, so that it
    // never runs inside the unwinding of the coroutine that left.
    const std::coroutine_handle<> next = shared->waiting.front();
    shared->waiting.pop_front();
    QTimer::singleShot(0, QCoreApplication::instance(), [next] { next.resume(); });
}

} // namespace zelvon
