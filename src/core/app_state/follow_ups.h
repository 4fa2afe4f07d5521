// What the parts above a part do in answer to one of its signals, for that part to wait for. A part tells the parts
// on higher floors what happened through a signal that carries a FollowUps: each part that connects to it adds the
// task it starts in answer, and the part that emitted the signal waits for them before it goes on, as it would for
// a call:
//
//     FollowUps followUps;
//     Q_EMIT changedOnServer(false, followUps);
//     auto answered = followUps.finish();
//     co_await answered;
#pragma once

#include <vector>

#include <QCoroTask>

namespace zelvon {

class FollowUps {
public:
    FollowUps() = default;
    FollowUps(const FollowUps&) = delete;
    FollowUps& operator=(const FollowUps&) = delete;

    // A task a listener started in answer to the signal.
    void add(QCoro::Task<> task);
    // Waits for every task added, in the order they were added, and then raises the first failure among them. It
    // takes the tasks over at once: a part that does not wait for them may let the FollowUps go right after.
    QCoro::Task<> finish();

private:
    std::vector<QCoro::Task<>> _tasks;
};

} // namespace zelvon
