/*
 * Finds the AppState by walking up a widget's parents, and folds bursts of its change signals into
 * single deferred refresh calls.
 */
#include "widgets/app_scope.h"

#include <stdexcept>

#include <QTimer>

namespace zelvon {

AppScope::AppScope(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state) {}

AppState& AppScope::read(const QWidget* view) {
    for (const QWidget* at = view; at; at = at->parentWidget()) {
        if (const auto* scope = qobject_cast<const AppScope*>(at))
            return scope->state();
    }
    throw std::logic_error("No AppScope above this view");
}

AppState& AppScope::of(QWidget* view, std::function<void()> refresh) {
    AppState& state = read(view);
    // No pointer is kept, because the view owns the object as its QObject parent and deletes it.
    new RefreshCoalescer(state, view, std::move(refresh));
    return state;
}

RefreshCoalescer::RefreshCoalescer(AppState& state, QWidget* view, std::function<void()> refresh)
    : QObject(view)
    , _refresh(std::move(refresh)) {
    connect(&state, &AppState::changed, this, &RefreshCoalescer::schedule);
}

RefreshCoalescer::RefreshCoalescer(QWidget* view, std::function<void()> refresh)
    : QObject(view)
    , _refresh(std::move(refresh)) {}

void RefreshCoalescer::schedule() {
    if (_pending)
        return;
    _pending = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the call, so a change raised by the refresh itself schedules another run
        // instead of being lost.
        _pending = false;
        _refresh();
    });
}

} // namespace zelvon
