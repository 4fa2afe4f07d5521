// Quick access as other areas see it: the settings section for the tray, the quick-search shortcut and starting
// at login.
#pragma once

class QWidget;

namespace zelvon {

// The section (its heading and its card) over the program's quick-access controller; it shows nothing when the
// program has no controller or the desktop offers neither a tray nor a global shortcut.
QWidget* makeQuickAccessSettingsSection(QWidget* parent);

} // namespace zelvon
