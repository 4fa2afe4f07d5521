#pragma once

#include <functional>
#include <memory>

#include <QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QString>

namespace zelvon {

// The one yes-or-no question a session may have open (a host key to trust): asking again, or closing the
// session, answers the earlier question "no" so no caller waits for ever.
class PendingAnswer {
public:
    PendingAnswer() = default;
    PendingAnswer(const PendingAnswer&) = delete;
    PendingAnswer& operator=(const PendingAnswer&) = delete;
    ~PendingAnswer() { answer(false); }

    // Opens a new question and answers any earlier one "no".
    QFuture<bool> ask();
    // Answers the open question; nothing happens when none is open.
    void answer(bool yes);
    bool isOpen() const { return _promise != nullptr; }

private:
    std::shared_ptr<QPromise<bool>> _promise;
};

// Saves a newly trusted host-key pin; a failure to save leaves the session's own copy of the pin in place.
QCoro::Task<> saveHostKeyPinQuietly(std::function<QCoro::Task<>(QString pinLine)> save, QString pinLine);

} // namespace zelvon
