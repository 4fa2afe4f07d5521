// Awaiting tasks that were started together, so that calls which do not depend on each other wait at once.
#pragma once

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

namespace zelvon {

// Awaits every task, in the order they were started, so none is left running; the results come back in that
// order, and the first failure in that order is then thrown.
template <typename T> QCoro::Task<std::vector<T>> awaitAll(std::vector<QCoro::Task<T>> tasks) {
    std::vector<T> results;
    results.reserve(tasks.size());
    std::exception_ptr failure;
    for (QCoro::Task<T>& task : tasks) {
        try {
            T result = co_await task;
            results.push_back(std::move(result));
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return results;
}

// The same for tasks that answer nothing.
inline QCoro::Task<> awaitAll(std::vector<QCoro::Task<>> tasks) {
    std::exception_ptr failure;
    for (QCoro::Task<>& task : tasks) {
        try {
            co_await task;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Awaits the task and puts its result where `out` points, so tasks that answer different types can be awaited
// together as tasks that answer nothing.
template <typename T> QCoro::Task<> awaitInto(QCoro::Task<T> task, T* out) {
    *out = co_await task;
}

} // namespace zelvon
