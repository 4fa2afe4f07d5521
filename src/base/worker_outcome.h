// Blocking work run on a worker thread, whose result or failure comes back through a future. Await the future by
// name (`WorkerOutcome<T> outcome = co_await future;`): GCC 12 destroys temporaries of a co_await expression twice.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <QCoroFuture>
#include <QCoroTask>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

namespace zelvon {

template <typename T> struct WorkerOutcome {
    std::optional<T> value;
    std::exception_ptr error;

    // The result, or the work's failure raised again.
    T take() {
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <typename T, typename Work> QFuture<WorkerOutcome<T>> startOnWorker(Work work) {
    return QtConcurrent::run([work = std::move(work)]() mutable {
        WorkerOutcome<T> outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
}

// Runs blocking work (Argon2id, file walks, archive extraction) off the UI thread and answers its result, or
// raises its failure. The result is moved from the worker to the caller, never copied: awaiting a future's result
// copies it, and a copy of a secret text freed with the future would be left unwiped.
template <typename T, typename Work> QCoro::Task<T> offThread(Work work) {
    auto outcome = std::make_shared<WorkerOutcome<T>>();
    QFuture<void> finished = QtConcurrent::run([work = std::move(work), outcome]() mutable {
        try {
            outcome->value.emplace(work());
        } catch (...) {
            outcome->error = std::current_exception();
        }
    });
    co_await finished;
    co_return outcome->take();
}

} // namespace zelvon
