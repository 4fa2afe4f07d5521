// The idle lock: a one-shot timer on the state's clock that tells the unlock-and-lock part to lock the open vault
// after autoLockMinutes without user activity, and the check on coming back from the background. The state passes
// the activity watcher's calls on to it.
#pragma once

#include <optional>

#include <QObject>

#include "base/clock.h"
#include "core/app_state/app_state.h"

namespace zelvon {

class IdleLock final : public QObject, public AppStatePart {
    Q_OBJECT
public:
    static constexpr int kFloor = 1;

    explicit IdleLock(AppState& state);
    ~IdleLock() override;

    // Cancels the timer and, while the vault is open, starts it again for autoLockMinutes (none for 0). A stay
    // in the background that is under way starts again from now.
    void _restartAutoLock();
    // User activity: restarts the timer while the vault is open; nothing in any other stage.
    void noteActivity();
    // The application went to the background (paused or hidden).
    void onBackgrounded();
    // The application came back: locks when the stay in the background lasted at least autoLockMinutes whole
    // minutes (never with 0).
    void onResumed();

    // Whether the timer that locks the vault is running.
    bool autoLockPending() const { return _autoLockTimer.isActive(); }
    // When the application went to the background, while it stays there.
    std::optional<TimePoint> backgroundedAt() const { return _backgroundedAt; }

    // The timer that locks the vault, and when the application went to the background during a stay there.
    TimerHandle _autoLockTimer;
    std::optional<TimePoint> _backgroundedAt;

Q_SIGNALS:
    // The vault should lock: no activity for autoLockMinutes, or back from a stay in the background that long.
    void lockDue();

private:
    AppState& _state;
};

} // namespace zelvon
