#pragma once

class QWidget;

namespace zelvon {

class AppState;

// The page of each destination of the navigation shell, in the shell's order: vault, servers, teams, settings.
// A destination without its screen yet shows a placeholder page under the same object name.
QWidget* makeShellPage(int index, AppState& state, QWidget* parent);

} // namespace zelvon
