/*
 * Runs the coroutines of views so that a failure ends as a message or a log line. startViewTask is
 * for work nobody awaits: it hands the task to a watcher that logs an escaped failure and tells
 * the window. guard is for awaited actions and turns the outcome into a bool. BusyState::run goes
 * through begin, guard and end. A view can die during each wait, so the code holds QPointers and
 * tests them afterwards.
 */
#include "widgets/guard.h"

#include <exception>
#include <typeinfo>

#include <QLoggingCategory>

#include "widgets/error_text.h"
#include "widgets/snack_bar.h"

namespace zelvon {

Q_LOGGING_CATEGORY(viewTaskLog, "zelvon.view")

namespace {

// What the log says of a failure: its type only. Texts of failures can quote what the user typed or a server
// answered, and diagnostics never carry such text.
const char* failureKind(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return typeid(error).name();
    } catch (...) {
        return "unknown";
    }
}

QCoro::Task<> watchViewTask(QPointer<QWidget> window, QCoro::Task<> task) {
    std::exception_ptr failure;
    try {
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    qCWarning(viewTaskLog, "A screen's task ended with an unexpected failure (%s)", failureKind(failure));
    if (window)
        showMessage(window, generalFailureSentence(), true);
}

} // namespace

void startViewTask(QWidget* view, QCoro::Task<> task) {
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle. The window is looked up now, because the view may be gone when a failure arrives.
    watchViewTask(view ? view->window() : nullptr, std::move(task));
}

bool isStillShown(const QWidget* view) {
    // isVisible is also false when a parent is hidden, so a view on a hidden page counts as not
    // shown.
    return view && view->isVisible();
}

QCoro::Task<bool> guard(QWidget* context, ViewAction action, QString successText) {
    QPointer<QWidget> view = context;
    std::exception_ptr failure;
    try {
        // Thrown inside the try, so an empty action is reported like any other failure.
        if (!action)
            throw std::logic_error("no action");
        auto task = action();
        co_await task;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (isStillShown(view))
            showMessage(view, describeError(failure), true);
        co_return false;
    }
    if (!successText.isEmpty() && isStillShown(view))
        showMessage(view, successText, false);
    co_return true;
}

BusyState::BusyState(QWidget* view, Clock& clock)
    : QObject(view)
    , _view(view)
    , _clock(clock) {}

void BusyState::addControl(QWidget* control) {
    _controls.emplace_back(control);
    _apply();
}

void BusyState::setIndicator(QWidget* indicator) {
    _indicator = indicator;
    _apply();
}

void BusyState::_apply() {
    // Controls destroyed meanwhile leave null pointers, which are skipped.
    for (const QPointer<QWidget>& control : _controls)
        if (control)
            control->setEnabled(!_busy);
    if (_indicator)
        _indicator->setVisible(_busy);
}

QCoro::Task<bool> BusyState::begin() {
    QPointer<BusyState> self = this;
    _busy = true;
    _apply();
    Q_EMIT changed();
    co_await _clock.sleep(std::chrono::duration_cast<Microseconds>(drawDelay));
    if (!self)
        co_return false;
    if (!isStillShown(_view)) {
        // Clears the flag before refusing, so a view that is hidden now and shown later isn't left
        // with disabled controls.
        end();
        co_return false;
    }
    co_return true;
}

void BusyState::end() {
    if (!_busy)
        return;
    _busy = false;
    _apply();
    Q_EMIT changed();
}

QCoro::Task<bool> BusyState::run(ViewAction action, QString successText) {
    if (_busy)
        co_return false;
    QPointer<BusyState> self = this;
    QPointer<QWidget> view = _view;
    auto started = begin();
    const bool shown = co_await started;
    if (!shown)
        co_return false;
    auto work = guard(view, std::move(action), std::move(successText));
    const bool ok = co_await work;
    // The action may have destroyed the view and this child with it, so members are used only
    // while self is set.
    if (self)
        end();
    co_return ok;
}

} // namespace zelvon
