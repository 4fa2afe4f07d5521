/*
 * Collects the listeners' tasks and hands them to awaitAll, leaving an empty list behind.
 */
#include "core/app_state/follow_ups.h"

#include <utility>

#include "base/await_all.h"

namespace zelvon {

void FollowUps::add(QCoro::Task<> task) {
    _tasks.push_back(std::move(task));
}

QCoro::Task<> FollowUps::finish() {
    return awaitAll(std::exchange(_tasks, {}));
}

} // namespace zelvon
