/*
 * Gives each stage a debug text and converts theme modes to and from the integer that
 * app_state.cpp keeps in the settings store.
 */
#include "core/app_state/app_stage.h"

namespace zelvon {

QString appStageName(AppStage stage) {
    switch (stage) {
    case AppStage::loading:
        return QStringLiteral("AppStage.loading");
    case AppStage::signedOut:
        return QStringLiteral("AppStage.signedOut");
    case AppStage::setupDevice:
        return QStringLiteral("AppStage.setupDevice");
    case AppStage::pendingApproval:
        return QStringLiteral("AppStage.pendingApproval");
    case AppStage::confirmAccountKey:
        return QStringLiteral("AppStage.confirmAccountKey");
    case AppStage::recoveryCode:
        return QStringLiteral("AppStage.recoveryCode");
    case AppStage::locked:
        return QStringLiteral("AppStage.locked");
    case AppStage::ready:
        return QStringLiteral("AppStage.ready");
    }
    // Only a value outside the enumeration gets here. The switch has no default, so a compiler can
    // warn when a new stage has no case.
    return QStringLiteral("AppStage.unknown");
}

int themeModeIndex(ThemeMode mode) {
    return static_cast<int>(mode);
}

// The reverse of themeModeIndex, so the cases must follow the order of the enumerators. A stored 3
// or -1 gives nothing instead of an invalid ThemeMode.
std::optional<ThemeMode> themeModeFromIndex(std::int64_t index) {
    switch (index) {
    case 0:
        return ThemeMode::system;
    case 1:
        return ThemeMode::light;
    case 2:
        return ThemeMode::dark;
    default:
        return std::nullopt;
    }
}

} // namespace zelvon
