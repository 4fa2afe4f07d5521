/*
 * Runs the trash store's updates in turn through a gate and holds the last refresh's items sorted
 * by id, which sign-out empties.
 */
#include "core/app_state/trash_state.h"

#include <algorithm>
#include <utility>

namespace zelvon {

namespace {

// The by-value parameter keeps the task, with all it captured, alive in this frame until its
// coroutine ends.
QCoro::Task<> trashSerialRun(std::function<QCoro::Task<>()> task) {
    auto run = task();
    co_await run;
}

} // namespace

TrashState::TrashState(AppState& state)
    : _state(state) {
    // Signing out ends the held item set even when the view was cleared while the user was still set.
    QObject::connect(&state, &AppState::changed, this, [this] {
        if (_state.stage == AppStage::signedOut) {
            _lastItems.clear();
            _spareItems.clear();
            _userId.reset();
        }
    });
}

QCoro::Task<> TrashState::_serial(std::function<QCoro::Task<>()> task) {
    SerialGate::Awaiter arrival = _chain.arrive();
    co_await arrival;
    SerialGate::Turn turn(_chain);
    auto run = trashSerialRun(std::move(task));
    co_await run;
}

void TrashState::_clear() {
    ++generation;
    entries.reset();
    loading = false;
    error.reset();
    notify();
}

TrashHeldItem* TrashState::_lastItem(const QString& itemId) {
    const auto found = std::lower_bound(_lastItems.begin(), _lastItems.end(), itemId,
                                        [](const TrashHeldItem& held, const QString& id) { return held.id < id; });
    // The search yields the first id not below the wanted one: among "a" and "c", "b" lands on
    // "c", so equality decides.
    return found != _lastItems.end() && found->id == itemId ? &*found : nullptr;
}

void TrashState::notify() {
    Q_EMIT changed();
    _state.notify();
}

} // namespace zelvon
