// The terminal's own keyboard commands (copy, paste, tabs, text size ...), which the pane takes before the remote
// shell sees a key; every other key, every Ctrl+letter included, goes to the shell. Also the shell's control keys
// and the symbol keys that the on-screen key bar offers.
#pragma once

#include <map>
#include <optional>
#include <utility>
#include <vector>

#include <QString>
#include <Qt>

class QKeyEvent;

namespace zelvon {

enum class TerminalAction {
    copy,
    paste,
    selectAll,
    clear,
    acceptSuggestion,
    fontLarger,
    fontSmaller,
    fontReset,
    newTab,
    closeTab,
    nextTab,
    previousTab,
    help,
    // The terminal takes Tab and Shift+Tab for the shell: these move the focus on to the window's other controls.
    leaveForward,
    leaveBackward,
};

// One logical key and exactly which of Ctrl, Shift, Alt and the meta key are held.
struct KeyCombination {
    Qt::Key key = Qt::Key_unknown;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
    // Only the key on the numeric keypad matches.
    bool keypad = false;
};

// The actions in their order, each with its combinations (the first is the one shown).
using TerminalShortcutTable = std::vector<std::pair<TerminalAction, std::vector<KeyCombination>>>;

TerminalShortcutTable terminalShortcuts();
QString terminalActionLabel(TerminalAction action);
// The first action whose combination matches the key press; none for a release or an unmatched key.
std::optional<TerminalAction> matchTerminalAction(const QKeyEvent& event, const TerminalShortcutTable& table);
// "Ctrl+Shift+C", "Ctrl+Space", "Ctrl++", "F1" ...
QString describeActivator(const KeyCombination& combination);

// A control key of the shell.
struct ShellKey {
    QString letter;
    QString description;
    bool onKeyBar = true;
};
const std::vector<ShellKey>& shellKeys();

// A symbol key of the key bar and the name a screen reader speaks.
struct SymbolKey {
    QString symbol;
    QString spokenName;
};
const std::vector<SymbolKey>& symbolKeys();

} // namespace zelvon
