/*
 * Defines the terminal's shortcut table, matches key presses against it and turns its entries into
 * text for display. terminalShortcuts builds the table, which the caller passes to
 * matchTerminalAction together with a key event; describeActivator and terminalActionLabel supply
 * the wording for a combination and its action. The shell control keys and symbol keys are
 * separate fixed lists and take no part in the matching.
 */
#include "core/terminal/terminal_shortcuts.h"

#include <QKeyEvent>
#include <QKeySequence>

namespace zelvon {

namespace {

// Builds a combination with Ctrl held and Alt, meta and keypad left false. As matching compares
// every flag, such an entry does not fire when Alt is also down.
KeyCombination shortcutCtrl(Qt::Key key, bool shift = false) {
    return KeyCombination{.key = key, .ctrl = true, .shift = shift};
}

} // namespace

TerminalShortcutTable terminalShortcuts() {
    // The keypad keys need entries of their own, because matchTerminalAction compares the keypad
    // flag exactly: Ctrl with the keypad's plus key does not match the plain Ctrl and plus entry.
    KeyCombination keypadPlus = shortcutCtrl(Qt::Key_Plus);
    keypadPlus.keypad = true;
    KeyCombination keypadMinus = shortcutCtrl(Qt::Key_Minus);
    keypadMinus.keypad = true;
    // Order matters twice: matching walks the actions from top to bottom and stops at the first
    // hit, and the first combination of an action is the one shown. Put a new alternative after
    // the combination users should see, and do not give two actions the same combination, as the
    // later one would never be reached.
    return {
        {TerminalAction::copy, {shortcutCtrl(Qt::Key_C, true)}},
        {TerminalAction::paste, {shortcutCtrl(Qt::Key_V, true), KeyCombination{.key = Qt::Key_Insert, .shift = true}}},
        {TerminalAction::selectAll, {shortcutCtrl(Qt::Key_A, true)}},
        {TerminalAction::clear, {shortcutCtrl(Qt::Key_K, true)}},
        {TerminalAction::acceptSuggestion, {shortcutCtrl(Qt::Key_Space)}},
        // Qt reports Shift and the equals key as the plus key, so that form is listed too.
        {TerminalAction::fontLarger,
         {shortcutCtrl(Qt::Key_Equal), shortcutCtrl(Qt::Key_Equal, true), shortcutCtrl(Qt::Key_Plus, true),
          shortcutCtrl(Qt::Key_Plus), keypadPlus}},
        {TerminalAction::fontSmaller, {shortcutCtrl(Qt::Key_Minus), keypadMinus}},
        {TerminalAction::fontReset, {shortcutCtrl(Qt::Key_0)}},
        {TerminalAction::newTab, {shortcutCtrl(Qt::Key_T, true)}},
        {TerminalAction::closeTab, {shortcutCtrl(Qt::Key_W, true)}},
        {TerminalAction::nextTab, {shortcutCtrl(Qt::Key_Tab)}},
        // Qt reports Shift and Tab as the back-tab key.
        {TerminalAction::previousTab, {shortcutCtrl(Qt::Key_Tab, true), shortcutCtrl(Qt::Key_Backtab, true)}},
        {TerminalAction::help, {KeyCombination{.key = Qt::Key_F1}}},
        {TerminalAction::leaveForward, {KeyCombination{.key = Qt::Key_F6}}},
        {TerminalAction::leaveBackward, {KeyCombination{.key = Qt::Key_F6, .shift = true}}},
    };
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out an
// action added without a label.
QString terminalActionLabel(TerminalAction action) {
    switch (action) {
    case TerminalAction::copy:
        return QStringLiteral("Copy selection");
    case TerminalAction::paste:
        return QStringLiteral("Paste");
    case TerminalAction::selectAll:
        return QStringLiteral("Select all");
    case TerminalAction::clear:
        return QStringLiteral("Clear scrollback");
    case TerminalAction::acceptSuggestion:
        return QStringLiteral("Accept first suggestion");
    case TerminalAction::fontLarger:
        return QStringLiteral("Larger text");
    case TerminalAction::fontSmaller:
        return QStringLiteral("Smaller text");
    case TerminalAction::fontReset:
        return QStringLiteral("Reset text size");
    case TerminalAction::newTab:
        return QStringLiteral("New session to the same server");
    case TerminalAction::closeTab:
        return QStringLiteral("Close session");
    case TerminalAction::nextTab:
        return QStringLiteral("Next session");
    case TerminalAction::previousTab:
        return QStringLiteral("Previous session");
    case TerminalAction::help:
        return QStringLiteral("Show keyboard shortcuts");
    case TerminalAction::leaveForward:
        return QStringLiteral("Move the focus out of the terminal");
    case TerminalAction::leaveBackward:
        return QStringLiteral("Move the focus out of the terminal, backwards");
    }
    // Reached only for a value outside the listed enumerators; the answer is then a null QString.
    return {};
}

// With the table above, Ctrl+Shift+C gives copy, while Ctrl+C has shift false, matches no entry
// and answers none, which leaves the key to the shell.
std::optional<TerminalAction> matchTerminalAction(const QKeyEvent& event, const TerminalShortcutTable& table) {
    if (event.type() != QEvent::KeyPress)
        return std::nullopt;
    const Qt::KeyboardModifiers held = event.modifiers();
    const bool ctrl = held.testFlag(Qt::ControlModifier);
    const bool shift = held.testFlag(Qt::ShiftModifier);
    const bool alt = held.testFlag(Qt::AltModifier);
    const bool meta = held.testFlag(Qt::MetaModifier);
    // Qt reports the keypad as a modifier of the event, so it is read here like Ctrl or Shift.
    const bool keypad = held.testFlag(Qt::KeypadModifier);
    for (const auto& [action, combinations] : table) {
        for (const KeyCombination& combination : combinations) {
            // All five flags must be equal, not merely present. F6 with Shift therefore skips
            // leaveForward, whose shift is false, and goes on to leaveBackward.
            if (combination.key == event.key() && combination.ctrl == ctrl && combination.shift == shift &&
                combination.alt == alt && combination.meta == meta && combination.keypad == keypad)
                return action;
        }
    }
    return std::nullopt;
}

// Writes the modifiers in the fixed order Ctrl, Alt, Shift, Win and the key last, joined by plus
// signs. The keypad flag is not shown, so the keypad and main minus keys both read "Ctrl+-".
QString describeActivator(const KeyCombination& combination) {
    QString key;
    switch (combination.key) {
    case Qt::Key_Space:
        key = QStringLiteral("Space");
        break;
    case Qt::Key_Tab:
    // Back-tab is shown as Tab, since Shift is added separately: Ctrl, Shift and Key_Backtab give
    // "Ctrl+Shift+Tab".
    case Qt::Key_Backtab:
        key = QStringLiteral("Tab");
        break;
    case Qt::Key_Equal:
    // The equals key is shown as a plus sign, so the first fontLarger combination, Ctrl and
    // Key_Equal, reads "Ctrl++".
    case Qt::Key_Plus:
        key = QStringLiteral("+");
        break;
    case Qt::Key_Minus:
        key = QStringLiteral("-");
        break;
    case Qt::Key_Slash:
        key = QStringLiteral("/");
        break;
    case Qt::Key_Insert:
        key = QStringLiteral("Insert");
        break;
    default:
        // Letters, digits and function keys take Qt's own portable name, such as "C", "0" or "F1",
        // which does not change with the user's language.
        key = QKeySequence(combination.key).toString(QKeySequence::PortableText);
    }
    QStringList parts;
    if (combination.ctrl)
        parts << QStringLiteral("Ctrl");
    if (combination.alt)
        parts << QStringLiteral("Alt");
    if (combination.shift)
        parts << QStringLiteral("Shift");
    if (combination.meta)
        parts << QStringLiteral("Win");
    parts << key;
    return parts.join(QLatin1Char('+'));
}

// The list is built on the first call and kept until the program ends, so callers may hold the
// reference. Entries that omit the third value take onKeyBar as true; the backslash entry passes
// false, which marks it as not for the key bar.
const std::vector<ShellKey>& shellKeys() {
    static const std::vector<ShellKey> keys = {
        {QStringLiteral("c"), QStringLiteral("Interrupt the running command")},
        {QStringLiteral("d"), QStringLiteral("End of input / log out")},
        {QStringLiteral("z"), QStringLiteral("Suspend the running command")},
        {QStringLiteral("q"), QStringLiteral("Resume paused output (XON)")},
        {QStringLiteral("s"), QStringLiteral("Pause output (XOFF)")},
        {QStringLiteral("l"), QStringLiteral("Clear the screen")},
        {QStringLiteral("r"), QStringLiteral("Search command history")},
        {QStringLiteral("a"), QStringLiteral("Jump to start of line")},
        {QStringLiteral("e"), QStringLiteral("Jump to end of line")},
        {QStringLiteral("w"), QStringLiteral("Delete the previous word")},
        {QStringLiteral("u"), QStringLiteral("Delete to start of line")},
        {QStringLiteral("k"), QStringLiteral("Delete to end of line")},
        {QStringLiteral("x"), QStringLiteral("Exit (nano) / prefix (emacs)")},
        {QStringLiteral("o"), QStringLiteral("Save (nano)")},
        {QStringLiteral("b"), QStringLiteral("tmux prefix / back one character")},
        {QStringLiteral("\\"), QStringLiteral("Quit and dump core (SIGQUIT)"), false},
    };
    return keys;
}

// Like shellKeys, this builds its list once and hands out a reference to it. Each entry pairs the
// symbol with its spoken name, in that order.
const std::vector<SymbolKey>& symbolKeys() {
    static const std::vector<SymbolKey> keys = {
        {QStringLiteral("/"), QStringLiteral("Slash")},
        {QStringLiteral("|"), QStringLiteral("Pipe")},
        {QStringLiteral("-"), QStringLiteral("Dash")},
        {QStringLiteral("~"), QStringLiteral("Tilde")},
        {QStringLiteral("_"), QStringLiteral("Underscore")},
        {QStringLiteral("\\"), QStringLiteral("Backslash")},
        {QStringLiteral(":"), QStringLiteral("Colon")},
        {QStringLiteral(";"), QStringLiteral("Semicolon")},
        {QStringLiteral("&"), QStringLiteral("Ampersand")},
        {QStringLiteral("*"), QStringLiteral("Asterisk")},
        {QStringLiteral("$"), QStringLiteral("Dollar")},
        {QStringLiteral("`"), QStringLiteral("Backtick")},
        {QStringLiteral("'"), QStringLiteral("Single quote")},
        {QStringLiteral("\""), QStringLiteral("Double quote")},
        {QStringLiteral("<"), QStringLiteral("Less than")},
        {QStringLiteral(">"), QStringLiteral("Greater than")},
        {QStringLiteral("("), QStringLiteral("Open parenthesis")},
        {QStringLiteral(")"), QStringLiteral("Close parenthesis")},
        {QStringLiteral("{"), QStringLiteral("Open brace")},
        {QStringLiteral("}"), QStringLiteral("Close brace")},
        {QStringLiteral("["), QStringLiteral("Open bracket")},
        {QStringLiteral("]"), QStringLiteral("Close bracket")},
        {QStringLiteral("="), QStringLiteral("Equals")},
        {QStringLiteral("!"), QStringLiteral("Exclamation mark")},
        {QStringLiteral("#"), QStringLiteral("Hash")},
        {QStringLiteral("@"), QStringLiteral("At sign")},
        {QStringLiteral("%"), QStringLiteral("Percent")},
        {QStringLiteral("^"), QStringLiteral("Caret")},
    };
    return keys;
}

} // namespace zelvon
