#include "core/app_state/follow_ups.h"

#include <exception>
#include <utility>

namespace zelvon {

void FollowUps::add(QCoro::Task<> task) {
    _tasks.push_back(std::move(task));
}

QCoro::Task<> FollowUps::finish() {
    std::vector<QCoro::Task<>> tasks = std::exchange(_tasks, {});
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

} // namespace zelvon
