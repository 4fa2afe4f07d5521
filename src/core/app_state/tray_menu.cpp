/*
 * Turns the app's stage and the quick-search shortcut into the tray menu's entries, as plain data
 * without drawing anything.
 */
#include "core/app_state/tray_menu.h"

namespace zelvon {

QString trayStatusLabel(AppStage stage) {
    switch (stage) {
    case AppStage::ready:
        return QStringLiteral("Unlocked");
    case AppStage::locked:
        return QStringLiteral("Locked");
    case AppStage::signedOut:
        return QStringLiteral("Signed out");
    case AppStage::loading:
        return QStringLiteral("Starting");
    // Stages such as pendingApproval and confirmAccountKey end here.
    default:
        return QStringLiteral("Setting up this device");
    }
}

std::vector<TrayMenuEntry> buildTrayMenu(const std::optional<QuickShortcut>& shortcut, AppStage stage) {
    std::vector<TrayMenuEntry> entries;
    entries.push_back({QStringLiteral("open"), QStringLiteral("Open Zelvon"), true, false, std::nullopt});
    QString quickLabel = QStringLiteral("Quick search");
    // The combination is spelled out in the label only if it has no menu key equivalent; otherwise
    // the entry's shortcut field alone carries it.
    if (shortcut && !shortcut->menuKeyEquivalent())
        quickLabel += QStringLiteral(" (") + shortcut->label() + u')';
    entries.push_back({QStringLiteral("quickSearch"), quickLabel, true, false, shortcut});
    // Locking is offered only while unlocked, so the menu has five entries then and four in any
    // other stage.
    if (stage == AppStage::ready)
        entries.push_back({QStringLiteral("lock"), QStringLiteral("Lock now"), true, false, std::nullopt});
    entries.push_back(
        {QStringLiteral("status"), QStringLiteral("Status: ") + trayStatusLabel(stage), false, true, std::nullopt});
    entries.push_back({QStringLiteral("quit"), QStringLiteral("Quit Zelvon"), true, true, std::nullopt});
    return entries;
}

} // namespace zelvon
