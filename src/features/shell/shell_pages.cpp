#include "features/shell/shell_pages.h"

#include "app/stage_pages.h"
#include "features/servers/servers_screen.h"
#include "features/settings/settings_screen.h"
#include "features/teams/teams_screen.h"
#include "features/vault/vault_screen.h"

namespace zelvon {

namespace {

QWidget* shellPlaceholder(const char* objectName, const char* title, QWidget* parent) {
    return new PlaceholderPage(QString::fromLatin1(objectName), QString::fromLatin1(title), parent);
}

} // namespace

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
