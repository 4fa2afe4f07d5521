/*
 * Feeds each stage the state announces into PresenceFlags, where sawLocked sticks and unlockedHere
 * falls at any stage but ready.
 */
#include "core/app_state/fill_unlock_tracker.h"

#include "core/app_state/app_state.h"

namespace zelvon {

void PresenceFlags::update(AppStage stage) {
    if (stage == AppStage::locked)
        sawLocked = true;
    if (stage == AppStage::ready && sawLocked)
        unlockedHere = true;
    if (stage != AppStage::ready)
        unlockedHere = false;
}

FillUnlockTracker::FillUnlockTracker(AppState& app)
    : _app(app) {
    _connection = QObject::connect(&app, &AppState::changed, [this] { _flags.update(_app.stage); });
    // Notes a vault that is already locked, before any change arrives.
    _flags.update(app.stage);
}

FillUnlockTracker::~FillUnlockTracker() {
    QObject::disconnect(_connection);
}

} // namespace zelvon
