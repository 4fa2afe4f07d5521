// The menu of the notification-area icon: decided from the stage and the working shortcut, drawn by the host.
#pragma once

#include <optional>
#include <vector>

#include <QString>

#include "core/app_state/app_stage.h"
#include "core/quick_access/quick_shortcut.h"

namespace zelvon {

struct TrayMenuEntry {
    // "open", "quickSearch", "lock", "status" or "quit".
    QString id;
    QString label;
    bool enabled = true;
    bool separatorBefore = false;
    // The combination shown beside the label.
    std::optional<QuickShortcut> shortcut;
};

// The entries in order; the shortcut is given only while it is registered.
std::vector<TrayMenuEntry> buildTrayMenu(const std::optional<QuickShortcut>& shortcut, AppStage stage);
// "Unlocked", "Locked", "Signed out", "Starting" or "Setting up this device".
QString trayStatusLabel(AppStage stage);

} // namespace zelvon
