// Gives any view below the root access to the one AppState. A view finds the state through its ancestors
// (dialogs through the page they belong to).
#pragma once

#include <functional>

#include <QWidget>

#include "core/app_state/app_state.h"

namespace zelvon {

class AppScope : public QWidget {
    Q_OBJECT
public:
    explicit AppScope(AppState& state, QWidget* parent = nullptr);

    AppState& state() const { return _state; }

    // The state of the nearest scope above the view, and the view's refresh connected to its notifications:
    // many notifications in one turn of the event loop cause one refresh, which runs while the view lives.
    static AppState& of(QWidget* view, std::function<void()> refresh);
    // The same state, without connecting anything (for actions and one-off reads).
    static AppState& read(const QWidget* view);

private:
    AppState& _state;
};

// Calls a view's refresh once per turn of the event loop however often the state notifies.
class RefreshCoalescer : public QObject {
    Q_OBJECT
public:
    RefreshCoalescer(AppState& state, QWidget* view, std::function<void()> refresh);
    // Connected to nothing: the caller connects the signals that call schedule().
    RefreshCoalescer(QWidget* view, std::function<void()> refresh);

    // Asks for one refresh at the next turn of the event loop.
    void schedule();

private:
    std::function<void()> _refresh;
    bool _pending = false;
};

} // namespace zelvon
