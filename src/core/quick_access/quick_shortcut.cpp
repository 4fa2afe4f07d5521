/*
 * Builds, stores and checks one key combination around a fixed table that ties a key's USB usage
 * to its toolkit code and X symbol. A key press enters through fromKey, which finds the key's row
 * and makes a display label; encode and decode carry the value to and from text, and xKeysym
 * returns to the table by usage. decode does not consult the table, so a decoded shortcut can hold
 * a usage with no X symbol. Neither fromKey nor decode applies reservedReason, so a caller has to
 * ask for it separately.
 */
#include "core/quick_access/quick_shortcut.h"

#include <QStringList>

namespace zelvon {

namespace {

struct KeyRow {
    std::uint32_t usage;
    int qtKey;
    std::uint32_t keysym;
};

constexpr std::uint32_t hid(std::uint32_t id) {
    return 0x70000 + id;
}

// The keys that a shortcut may use: their USB usage, the toolkit's key code and the X key symbol.
const std::vector<KeyRow>& keyTable() {
    // Built on the first call and kept for the life of the program, so references and row pointers
    // into it stay valid.
    static const std::vector<KeyRow> rows = [] {
        std::vector<KeyRow> made;
        // Letters run in the same order in all three numberings, so one offset serves: i = 2 gives
        // C with usage 0x70006 and symbol 0x63, the lower-case c.
        for (std::uint32_t i = 0; i < 26; ++i)
            made.push_back({hid(4 + i), Qt::Key_A + int(i), 0x61 + i});
        for (std::uint32_t i = 0; i < 9; ++i)
            made.push_back({hid(30 + i), Qt::Key_1 + int(i), 0x31 + i});
        // Zero needs its own row: its usage follows that of 9, while its toolkit code and X symbol
        // come before those of 1.
        made.push_back({hid(39), Qt::Key_0, 0x30});
        for (std::uint32_t i = 0; i < 12; ++i)
            made.push_back({hid(58 + i), Qt::Key_F1 + int(i), 0xffbe + i});
        const KeyRow others[] = {
            {hid(40), Qt::Key_Return, 0xff0d},     {hid(41), Qt::Key_Escape, 0xff1b},
            {hid(42), Qt::Key_Backspace, 0xff08},  {hid(43), Qt::Key_Tab, 0xff09},
            {hid(44), Qt::Key_Space, 0x20},        {hid(45), Qt::Key_Minus, 0x2d},
            {hid(46), Qt::Key_Equal, 0x3d},        {hid(47), Qt::Key_BracketLeft, 0x5b},
            {hid(48), Qt::Key_BracketRight, 0x5d}, {hid(49), Qt::Key_Backslash, 0x5c},
            {hid(51), Qt::Key_Semicolon, 0x3b},    {hid(52), Qt::Key_Apostrophe, 0x27},
            {hid(53), Qt::Key_QuoteLeft, 0x60},    {hid(54), Qt::Key_Comma, 0x2c},
            {hid(55), Qt::Key_Period, 0x2e},       {hid(56), Qt::Key_Slash, 0x2f},
            {hid(73), Qt::Key_Insert, 0xff63},     {hid(74), Qt::Key_Home, 0xff50},
            {hid(75), Qt::Key_PageUp, 0xff55},     {hid(76), Qt::Key_Delete, 0xffff},
            {hid(77), Qt::Key_End, 0xff57},        {hid(78), Qt::Key_PageDown, 0xff56},
            {hid(79), Qt::Key_Right, 0xff53},      {hid(80), Qt::Key_Left, 0xff51},
            {hid(81), Qt::Key_Down, 0xff54},       {hid(82), Qt::Key_Up, 0xff52},
        };
        made.insert(made.end(), std::begin(others), std::end(others));
        return made;
    }();
    return rows;
}

// Flags that are not wanted must be off too, so Ctrl+Shift+V does not match a test for Ctrl alone.
bool exactly(const QuickShortcut& s, bool command, bool control, bool option, bool shift) {
    return s.command() == command && s.control() == control && s.option() == option && s.shift() == shift;
}

} // namespace

QuickShortcut QuickShortcut::defaultShortcut() {
    return QuickShortcut(kHidSpaceUsage, QStringLiteral("Space"), false, true, true, false);
}

bool QuickShortcut::operator==(const QuickShortcut& other) const {
    return _key == other._key && _command == other._command && _control == other._control && _option == other._option &&
           _shift == other._shift;
}

// The flag letters may be empty but both bars are always written. Ctrl+Alt+Space becomes
// "458796|ca|Space", 458796 being 0x7002C in decimal.
QString QuickShortcut::encode() const {
    QString flags;
    if (_command)
        flags += u'm';
    if (_control)
        flags += u'c';
    if (_option)
        flags += u'a';
    if (_shift)
        flags += u's';
    return QString::number(_key) + u'|' + flags + u'|' + _keyLabel;
}

std::optional<QuickShortcut> QuickShortcut::decode(const std::optional<QString>& text) {
    if (!text || *text == QLatin1String("off"))
        return std::nullopt;
    // A label may itself contain the separator, so more than three parts are accepted and the
    // surplus is joined again below.
    QStringList parts = text->split(u'|');
    if (parts.size() < 3)
        return std::nullopt;
    bool number = false;
    const qlonglong usage = parts[0].toLongLong(&number, 10);
    // The number parser tolerates leading blanks and a plus sign; the test of the first character
    // turns those away.
    if (!number || parts[0].isEmpty() || !(parts[0][0].isDigit() || parts[0][0] == u'-'))
        return std::nullopt;
    const QString& flags = parts[1];
    const bool command = flags.contains(u'm');
    const bool control = flags.contains(u'c');
    const bool option = flags.contains(u'a');
    // Shift alone does not count as a modifier here, the same rule reservedReason applies. Flag
    // letters other than the four known ones are ignored.
    if (!command && !control && !option)
        return std::nullopt;
    // With usage and flags removed, the rest is the label: "458796|ca|a|b" gives back "a|b".
    parts.erase(parts.begin(), parts.begin() + 2);
    return QuickShortcut(static_cast<std::uint32_t>(usage), parts.join(u'|'), command, control, option,
                         flags.contains(u's'));
}

QString QuickShortcut::label() const {
    QStringList parts;
    if (_control)
        parts << QStringLiteral("Ctrl");
    if (_option)
        parts << QStringLiteral("Alt");
    if (_shift)
        parts << QStringLiteral("Shift");
    if (_command)
        parts << QStringLiteral("Win");
    parts << _keyLabel;
    return parts.join(u'+');
}

std::optional<QuickShortcut> QuickShortcut::fromKey(int qtKey, Qt::KeyboardModifiers modifiers, const QString& text) {
    switch (qtKey) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_CapsLock:
        return std::nullopt;
    default:
        break;
    }
    const KeyRow* row = nullptr;
    for (const KeyRow& candidate : keyTable())
        if (candidate.qtKey == qtKey)
            row = &candidate;
    // The table is the only source of the usage, so a key without a row cannot become a shortcut.
    if (!row)
        return std::nullopt;
    QString label;
    // The order matters: the space bar also falls in the printable range below and would get a
    // blank label there. Printable keys are named from the key code because held modifiers can
    // change the typed text. A key such as Left that typed nothing ends as "Key 16777234".
    if (qtKey == Qt::Key_Space)
        label = QStringLiteral("Space");
    else if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12)
        label = QStringLiteral("F") + QString::number(qtKey - Qt::Key_F1 + 1);
    else if (qtKey == Qt::Key_Return)
        label = QStringLiteral("Enter");
    else if (qtKey >= Qt::Key_Space && qtKey <= Qt::Key_AsciiTilde)
        label = QString(QChar(qtKey)).toUpper();
    else if (text.trimmed().size() == 1)
        label = text.toUpper();
    else
        label = QStringLiteral("Key ") + QString::number(qtKey);
    return QuickShortcut(row->usage, label, modifiers.testFlag(Qt::MetaModifier),
                         modifiers.testFlag(Qt::ControlModifier), modifiers.testFlag(Qt::AltModifier),
                         modifiers.testFlag(Qt::ShiftModifier));
}

std::optional<std::uint32_t> QuickShortcut::xKeysym() const {
    for (const KeyRow& row : keyTable())
        if (row.usage == _key)
            return row.keysym;
    return std::nullopt;
}

std::optional<QString> QuickShortcut::menuKeyEquivalent() const {
    // Decided by the key, since the label "Space" is longer than the single character accepted
    // below.
    if (_key == kHidSpaceUsage)
        return QStringLiteral(" ");
    if (_keyLabel.size() == 1) {
        const char16_t c = _keyLabel[0].unicode();
        // Only ASCII letters and digits pass: label "Q" gives "q", while "-" and "F5" give none.
        if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))
            return _keyLabel.toLower();
    }
    return std::nullopt;
}

std::optional<QString> QuickShortcut::reservedReason() const {
    if (!_command && !_control && !_option)
        return QStringLiteral("Use Command, Control or Option with the key.");
    // Usage 0x4C is Delete in the table, so this is Ctrl+Alt+Delete.
    if (exactly(*this, false, true, true, false) && _key == hid(0x4C))
        return QStringLiteral("The system uses this shortcut.");
    // Alt+Tab (0x2B) and Alt+F4 (0x3D, the fourth key counting from F1 at 58).
    if (exactly(*this, false, false, true, false) && (_key == hid(0x2B) || _key == hid(0x3D)))
        return QStringLiteral("The system uses this shortcut.");
    if (exactly(*this, false, true, false, false)) {
        for (std::uint32_t letter : {hid(6), hid(25), hid(27), hid(29), hid(4)}) // C V X Z A
            if (_key == letter)
                return QStringLiteral("Every app uses this shortcut.");
    }
    return std::nullopt;
}

} // namespace zelvon
