/*
 * While the stage is ready a one-shot countdown runs; a background stay is instead measured from
 * its recorded start. Both end in lockDue, and the locking is left to its receiver.
 */
#include "core/app_state/idle_lock.h"

#include <chrono>

namespace zelvon {

IdleLock::IdleLock(AppState& state)
    : _state(state) {}

IdleLock::~IdleLock() {
    _autoLockTimer.cancel();
}

void IdleLock::_restartAutoLock() {
    _autoLockTimer.cancel();
    if (_state.stage != AppStage::ready)
        return;
    if (_backgroundedAt)
        _backgroundedAt = _state.clock().now();
    if (_state.autoLockMinutes > 0) {
        // The timer belongs to this part, which the state owns, so it never outlives it.
        _autoLockTimer =
            _state.clock().schedule(std::chrono::minutes(_state.autoLockMinutes), [this] { Q_EMIT lockDue(); });
    }
}

void IdleLock::noteActivity() {
    if (_state.stage == AppStage::ready)
        _restartAutoLock();
}

void IdleLock::onBackgrounded() {
    _backgroundedAt = _state.clock().now();
}

void IdleLock::onResumed() {
    // Taking the start out ends the stay, so a second resume in a row does nothing.
    const std::optional<TimePoint> since = std::exchange(_backgroundedAt, std::nullopt);
    if (!since || _state.autoLockMinutes == 0)
        return;
    // The cast drops the partial minute: with a limit of 5, 4 min 59 s away counts as 4 and does
    // not lock.
    const auto away = std::chrono::duration_cast<std::chrono::minutes>(_state.clock().now() - *since);
    if (away.count() >= _state.autoLockMinutes)
        Q_EMIT lockDue();
}

} // namespace zelvon
