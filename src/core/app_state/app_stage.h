// The stage of the application state, which picks the screen that fills the window, and the theme modes the
// user can choose.
#pragma once

#include <cstdint>
#include <optional>

#include <QString>

namespace zelvon {

// The order is fixed: the root view and the fill and passkey entry apps select by index.
enum class AppStage {
    loading,
    signedOut,
    setupDevice,
    pendingApproval,
    confirmAccountKey,
    recoveryCode,
    locked,
    ready
};

inline constexpr int kAppStageCount = 8;

// "AppStage." followed by the value's name, for debug output.
QString appStageName(AppStage stage);

// Light or dark look: the system's choice, or the user's. Stored by index (0 system, 1 light, 2 dark).
enum class ThemeMode { system, light, dark };

int themeModeIndex(ThemeMode mode);
// Nothing for an index that names no mode.
std::optional<ThemeMode> themeModeFromIndex(std::int64_t index);

} // namespace zelvon
