// Running coroutines from tests: a wrapper coroutine stores the result or the failure, and a local
// event loop with a time limit runs until it is stored. (QCoro::waitFor hangs on a task that throws.)
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>

namespace zelvon::test {

template <typename T> struct TaskOutcome {
    bool done = false;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;

    // The stored result, or the stored failure raised again.
    decltype(auto) get() {
        if (!done)
            throw std::logic_error("the task has not finished");
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*value);
    }
};

namespace detail {
template <typename T> QCoro::Task<> storeOutcome(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            out->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    out->done = true;
}
} // namespace detail

// Starts a task (QCoro tasks start at once) and answers where its outcome will be stored.
template <typename T> std::shared_ptr<TaskOutcome<T>> startTask(QCoro::Task<T>&& task) {
    auto out = std::make_shared<TaskOutcome<T>>();
    detail::storeOutcome<T>(std::move(task), out);
    return out;
}

// Processes events until the condition holds or the limit passes; answers whether it holds.
template <typename Pred>
bool processEventsUntil(Pred&& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (condition())
        return true;
    QEventLoop loop;
    QTimer poll;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    poll.start(1);
    deadline.start(limit);
    loop.exec();
    return condition();
}

// Lets queued events run (zero-delay timers, finished futures, socket notifications).
inline void processEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Runs the task to its end and answers its result, or raises its failure.
template <typename T> T runTask(QCoro::Task<T>&& task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto out = startTask(std::move(task));
    if (!processEventsUntil([&] { return out->done; }, limit))
        throw std::runtime_error("the task did not finish within the time limit");
    return out->get();
}

} // namespace zelvon::test
