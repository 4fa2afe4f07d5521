/*
 * Builds the page widget for a navigation index: 0, 1 and 2 have their own screens, and any other
 * value, negative or too large included, gives the settings screen.
 */
#include "features/shell/shell_pages.h"

#include "features/servers/servers_screen.h"
#include "features/settings/settings_screen.h"
#include "features/teams/teams_screen.h"
#include "features/vault/vault_screen.h"

namespace zelvon {

QWidget* makeShellPage(int index, AppState& state, QWidget* parent) {
    switch (index) {
    case 0:
        return new VaultScreen(state, parent);

    case 1:
        return new ServersScreen(state, parent);

    case 2:
        return new TeamsScreen(state, parent);

    default:
        return new SettingsScreen(state, parent);
    }
}

} // namespace zelvon
