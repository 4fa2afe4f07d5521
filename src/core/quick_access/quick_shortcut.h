// The key combination that opens quick search from any program: a small value that is recorded from a key
// press, checked against combinations the system or every program uses, stored as one line of text, turned
// into an X key symbol for the key grab and shown as a label.
#pragma once

#include <cstdint>
#include <optional>

#include <QString>
#include <Qt>

namespace zelvon {

// The position of a key, as its USB HID usage on the keyboard page (0x70000 plus the usage id).
inline constexpr std::uint32_t kHidSpaceUsage = 0x7002C;

class QuickShortcut {
public:
    QuickShortcut(std::uint32_t key, QString keyLabel, bool command, bool control, bool option, bool shift)
        : _key(key)
        , _keyLabel(std::move(keyLabel))
        , _command(command)
        , _control(control)
        , _option(option)
        , _shift(shift) {}

    // Ctrl+Alt+Space.
    static QuickShortcut defaultShortcut();

    std::uint32_t key() const { return _key; }
    const QString& keyLabel() const { return _keyLabel; }
    // The Super (Windows) key.
    bool command() const { return _command; }
    bool control() const { return _control; }
    // Alt.
    bool option() const { return _option; }
    bool shift() const { return _shift; }

    // The key and the four flags; the label takes no part.
    bool operator==(const QuickShortcut& other) const;

    // "off" is never an encoding: it is what is stored when the user turned the shortcut off.
    QString encode() const;
    static std::optional<QuickShortcut> decode(const std::optional<QString>& text);
    // "Ctrl", "Alt", "Shift", "Win" for the flags set, in this order, then the key's label, joined with "+".
    QString label() const;
    // From a pressed key (the toolkit's key code, the text it typed and the modifiers held). None for a
    // modifier key on its own, and for a key whose position is not known.
    static std::optional<QuickShortcut> fromKey(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text);
    // The X key symbol of the key; none when the key has none in our table.
    std::optional<std::uint32_t> xKeysym() const;
    // A single space for the space bar, a lower-case letter or digit for such a key label, else none.
    std::optional<QString> menuKeyEquivalent() const;
    // Why the combination cannot be used, or none.
    std::optional<QString> reservedReason() const;

private:
    std::uint32_t _key;
    QString _keyLabel;
    bool _command;
    bool _control;
    bool _option;
    bool _shift;
};

} // namespace zelvon
