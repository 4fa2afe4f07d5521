// The terminal area as the other areas see it: opening the terminal screen and the state's terminal host (the part
// through which sessions reach the vault, the pinned host keys and the clipboard).
#pragma once

#include <optional>

#include "core/records/vault_item.h"
#include "features/terminal/server_terminals.h"

class QWidget;

namespace zelvon {

// Opens a terminal session for the server when one is given, then shows the terminal screen (over the page stack
// the context lies in, else in a window of its own).
void openTerminalScreen(QWidget* context, std::optional<Server> server);

// Shows the terminal's keyboard shortcuts in a sheet over the context's window.
void showShortcutHelp(QWidget* context);

} // namespace zelvon
