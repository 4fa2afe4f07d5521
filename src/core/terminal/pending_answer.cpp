/*
 * Lets one side await a yes or no that another gives later; a new question first answers an open
 * one with no.
 */
#include "core/terminal/pending_answer.h"

#include <utility>

namespace zelvon {

QFuture<bool> PendingAnswer::ask() {
    answer(false);
    _promise = std::make_shared<QPromise<bool>>();
    _promise->start();
    return _promise->future();
}

void PendingAnswer::answer(bool yes) {
    if (!_promise)
        return;
    // _promise is cleared before finishing, so a continuation that asks again does not meet the
    // old question.
    std::shared_ptr<QPromise<bool>> promise = std::exchange(_promise, nullptr);
    promise->addResult(yes);
    promise->finish();
}

QCoro::Task<> saveHostKeyPinQuietly(std::function<QCoro::Task<>(QString pinLine)> save, QString pinLine) {
    try {
        QCoro::Task<> saving = save(std::move(pinLine));
        co_await saving;
    } catch (...) {
        // The session keeps the new pin for its own reconnects.
    }
}

} // namespace zelvon
