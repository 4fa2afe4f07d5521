// Whether the user proved presence in this run of an entry app: the vault went from locked to ready while the
// tracker watched, and has stayed ready since. A vault that was already open when the tracker started never counts.
#pragma once

#include <QMetaObject>

#include "core/app_state/app_stage.h"

namespace zelvon {

class AppState;

// The rule on its own, for the apps that keep the two flags in their own screen state.
struct PresenceFlags {
    bool sawLocked = false;
    bool unlockedHere = false;

    // Applies the rule for the current stage.
    void update(AppStage stage);
};

class FillUnlockTracker {
public:
    // Starts listening to the state and evaluates at once. The state must outlive the tracker.
    explicit FillUnlockTracker(AppState& app);
    // Stops listening.
    ~FillUnlockTracker();
    FillUnlockTracker(const FillUnlockTracker&) = delete;
    FillUnlockTracker& operator=(const FillUnlockTracker&) = delete;

    bool sawLocked() const { return _flags.sawLocked; }
    bool unlockedHere() const { return _flags.unlockedHere; }

private:
    AppState& _app;
    PresenceFlags _flags;
    QMetaObject::Connection _connection;
};

} // namespace zelvon
