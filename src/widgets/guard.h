// Running a view's actions: guard turns every failure into a message, and BusyState is the one busy
// convention of all screens (flag on, buttons off, a short wait so the indicator is drawn, then the work, and a
// "still shown?" test after every wait).
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "base/clock.h"

namespace zelvon {

// An action of a view: an asynchronous operation without arguments. (Return the task of a member coroutine
// from a plain lambda; a lambda that is a coroutine must capture nothing.)
using ViewAction = std::function<QCoro::Task<>()>;

// Whether the view still exists and is shown. Every wait in a view is followed by this test.
bool isStillShown(const QWidget* view);

// Starts a coroutine of a view that nobody waits for (a click, a first show, a timer). A failure that escapes it
// never ends the program: it is logged, and "Something went wrong. Please try again." shows in the snack bar of
// the window the view was in when the task started, while that window lives. The view may be gone by then.
void startViewTask(QWidget* view, QCoro::Task<> task);

namespace detail {
template <typename T> QCoro::Task<> viewTaskWithoutResult(QCoro::Task<T> task) {
    co_await task;
}
} // namespace detail

template <typename T> void startViewTask(QWidget* view, QCoro::Task<T> task) {
    startViewTask(view, detail::viewTaskWithoutResult<T>(std::move(task)));
}

// Runs the action. On success shows the success text (when given and the view is still shown) and answers
// true; on any failure shows describeError of it as an error (when the view is still shown) and answers false.
// Nothing is raised.
QCoro::Task<bool> guard(QWidget* context, ViewAction action, QString successText = {});

// The busy flag of one view. Made as a child of the view; the controls it is given are disabled while busy and
// the indicator is shown while busy.
class BusyState final : public QObject {
    Q_OBJECT
public:
    // The wait after the flag is set, so that the indicator is drawn before the work starts.
    static constexpr std::chrono::milliseconds drawDelay{50};

    explicit BusyState(QWidget* view, Clock& clock = Clock::defaultClock());

    bool busy() const { return _busy; }
    void addControl(QWidget* control);
    void setIndicator(QWidget* indicator);

    // Sets the flag, disables the controls and waits 50 ms; answers whether the view is still shown (when not,
    // the flag is already off again and the caller stops).
    QCoro::Task<bool> begin();
    // Drops the flag and enables the controls again.
    void end();

    // begin, then guard(view, action, successText), then end. Answers false when the view went away before
    // the work could start, else guard's answer. Refuses (false) while busy already.
    QCoro::Task<bool> run(ViewAction action, QString successText = {});

Q_SIGNALS:
    void changed();

private:
    void _apply();

    QPointer<QWidget> _view;
    Clock& _clock;
    bool _busy = false;
    std::vector<QPointer<QWidget>> _controls;
    QPointer<QWidget> _indicator;
};

} // namespace zelvon
