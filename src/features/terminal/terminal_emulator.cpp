/*
 * Runs a libvterm terminal without a window: output bytes go in through write(), and cells and
 * text are read back out. libvterm calls Callbacks while it parses, which moves lines between the
 * screen and a ring of scroll-back lines and gathers the bytes to send in _pendingOutput;
 * flushOutput() hands these to onOutput once libvterm has returned. Line numbers start at the
 * oldest scroll-back line and run on into the screen, except in cursor(), which counts from the
 * top of the screen. Changes set _dirty, markDirty() turns them into a paced repaintDue, and
 * takeDirty() resets the flag.
 */
#include "features/terminal/terminal_emulator.h"

#include <algorithm>
#include <cstring>

#include <vterm.h>

namespace zelvon {

namespace {

// What libvterm puts in the second cell of a double-width character; appendCellText() skips it, so
// no space follows the character.
constexpr std::uint32_t kWideContinuation = 0xFFFFFFFFu;

// A scroll-back cell with one character: half the size of a libvterm cell. Streaming output pushes every line that
// leaves the screen into the scroll-back, and copying full cells into a ring of 10,000 lines costs as much memory
// traffic as a good part of the parsing.
struct PackedCell {
    std::uint32_t character;
    VTermColor fg;
    VTermColor bg;
    VTermScreenCellAttrs attrs;
    char width;
};

} // namespace

// A line that left the screen, without its trailing blank cells: packed when no cell holds a combining character,
// otherwise the libvterm cells as they came.
struct TerminalEmulator::ScrollbackLine {
    // At most one of the two holds cells: a non-empty full wins in size() and at(), so store()
    // must empty the other one on both of its ways out.
    std::vector<PackedCell> packed;
    std::vector<VTermScreenCell> full;

    std::size_t size() const { return full.empty() ? packed.size() : full.size(); }

    void store(const VTermScreenCell* cells, std::size_t count) {
        packed.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const VTermScreenCell& c = cells[i];
            // A second code point means a combining character, such as an accent after its letter,
            // which PackedCell has no room for; the whole line then moves to full and the cells
            // packed so far are dropped.
            if (c.chars[0] != 0 && c.chars[1] != 0) {
                packed.clear();
                full.assign(cells, cells + count);
                return;
            }
            packed[i] = PackedCell{c.chars[0], c.fg, c.bg, c.attrs, c.width};
        }
        full.clear();
    }

    VTermScreenCell at(std::size_t column) const {
        if (!full.empty())
            return full[column];
        const PackedCell& p = packed[column];
        VTermScreenCell c;
        std::memset(&c, 0, sizeof(c));
        c.chars[0] = p.character;
        c.width = p.width;
        c.attrs = p.attrs;
        c.fg = p.fg;
        c.bg = p.bg;
        return c;
    }

    void clear() {
        packed.clear();
        full.clear();
    }
};

namespace {

// An empty cell with a coloured or reversed background still shows on the screen, so it does not
// count as blank and pushScrollback() keeps it.
bool isBlankCell(const VTermScreenCell& cell) {
    return cell.chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) && !cell.attrs.reverse;
}

void appendCellText(QString& out, const VTermScreenCell& cell) {
    if (cell.chars[0] == kWideContinuation)
        return;
    if (cell.chars[0] == 0) {
        out.append(QLatin1Char(' '));
        return;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) {
        const char32_t c = cell.chars[i];
        out.append(QString::fromUcs4(&c, 1));
    }
}

QString trimCellLineRight(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace())
        --end;
    text.truncate(end);
    return text;
}

VTermKey vtermKeyFor(TerminalKey key) {
    switch (key) {
    case TerminalKey::escape:
        return VTERM_KEY_ESCAPE;
    case TerminalKey::tab:
        return VTERM_KEY_TAB;
    case TerminalKey::enter:
        return VTERM_KEY_ENTER;
    case TerminalKey::backspace:
        return VTERM_KEY_BACKSPACE;
    case TerminalKey::up:
        return VTERM_KEY_UP;
    case TerminalKey::down:
        return VTERM_KEY_DOWN;
    case TerminalKey::left:
        return VTERM_KEY_LEFT;
    case TerminalKey::right:
        return VTERM_KEY_RIGHT;
    case TerminalKey::home:
        return VTERM_KEY_HOME;
    case TerminalKey::end:
        return VTERM_KEY_END;
    case TerminalKey::pageUp:
        return VTERM_KEY_PAGEUP;
    case TerminalKey::pageDown:
        return VTERM_KEY_PAGEDOWN;
    case TerminalKey::insert:
        return VTERM_KEY_INS;
    case TerminalKey::del:
        return VTERM_KEY_DEL;
    }
    return VTERM_KEY_NONE;
}

} // namespace

struct TerminalEmulator::Callbacks {
    static int settermprop(VTermProp prop, VTermValue* value, void* user) {
        auto* self = static_cast<TerminalEmulator*>(user);
        if (prop == VTERM_PROP_ALTSCREEN)
            self->_altScreen = value->boolean != 0;
        self->_dirty = true;
        return 1;
    }
    static int bell(void*) { return 1; }
    static int resize(int, int, void*) { return 1; }
    static int pushline(int columns, const VTermScreenCell* cells, void* user) {
        static_cast<TerminalEmulator*>(user)->pushScrollback(columns, cells);
        return 1;
    }
    static int popline(int columns, VTermScreenCell* cells, void* user) {
        return static_cast<TerminalEmulator*>(user)->popScrollback(columns, cells) ? 1 : 0;
    }
    static void output(const char* bytes, size_t length, void* user) {
        static_cast<TerminalEmulator*>(user)->_pendingOutput.append(bytes, length);
    }
    static const VTermScreenCallbacks* table() {
        // No damage, move or cursor reports: every write marks the screen dirty, and the painter redraws it whole
        // on its tick, which keeps libvterm from tracking damage while output streams in.
        static const VTermScreenCallbacks callbacks = {nullptr, nullptr, nullptr,   &settermprop,
                                                       &bell,   &resize, &pushline, &popline};
        return &callbacks;
    }
};

TerminalEmulator::TerminalEmulator(int columns, int rows, Clock* clock, QObject* parent)
    : QObject(parent)
    , _clock(clock ? *clock : Clock::defaultClock())
    , _columns(std::max(1, columns))
    , _rows(std::max(1, rows)) {
    _vt = vterm_new(_rows, _columns);
    vterm_set_utf8(_vt, 1);
    vterm_output_set_callback(_vt, &Callbacks::output, this);
    _screen = vterm_obtain_screen(_vt);
    vterm_screen_set_callbacks(_screen, Callbacks::table(), this);
    vterm_screen_enable_altscreen(_screen, 1);
    vterm_screen_reset(_screen, 1);
}

TerminalEmulator::~TerminalEmulator() {
    vterm_free(_vt);
}

void TerminalEmulator::write(std::string_view bytes) {
    if (bytes.empty())
        return;
    vterm_input_write(_vt, bytes.data(), bytes.size());
    _dirty = true;
    markDirty();
    // Parsing can produce replies, such as an answer to a cursor position query; they leave here,
    // after libvterm has finished with the input, so onOutput does not run in the middle of
    // parsing.
    flushOutput();
}

void TerminalEmulator::write(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    write(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

void TerminalEmulator::setAnsiPalette(const std::array<QRgb, 16>& colours) {
    VTermState* state = vterm_obtain_state(_vt);
    for (int index = 0; index < 16; ++index) {
        const QRgb colour = colours[static_cast<std::size_t>(index)];
        VTermColor converted;
        vterm_color_rgb(&converted, static_cast<uint8_t>(qRed(colour)), static_cast<uint8_t>(qGreen(colour)),
                        static_cast<uint8_t>(qBlue(colour)));
        vterm_state_set_palette_color(state, index, &converted);
    }
    _dirty = true;
    markDirty();
}

// onResize comes last, when _columns, _rows and libvterm agree. The sizes are clamped to 1 before
// the comparison, so a request for 0 rows on a one-row terminal of the same width changes nothing.
void TerminalEmulator::resize(int columns, int rows) {
    columns = std::max(1, columns);
    rows = std::max(1, rows);
    if (columns == _columns && rows == _rows)
        return;
    _columns = columns;
    _rows = rows;
    vterm_set_size(_vt, rows, columns);
    _dirty = true;
    markDirty();
    flushOutput();
    if (onResize)
        onResize(columns, rows);
}

void TerminalEmulator::pressKey(TerminalKey key, bool ctrl, bool alt, bool shift) {
    int mod = VTERM_MOD_NONE;
    if (ctrl)
        mod |= VTERM_MOD_CTRL;
    if (alt)
        mod |= VTERM_MOD_ALT;
    if (shift)
        mod |= VTERM_MOD_SHIFT;
    vterm_keyboard_key(_vt, vtermKeyFor(key), static_cast<VTermModifier>(mod));
    flushOutput();
}

void TerminalEmulator::typeText(const QString& text, bool ctrl, bool alt) {
    int mod = VTERM_MOD_NONE;
    if (ctrl)
        mod |= VTERM_MOD_CTRL;
    if (alt)
        mod |= VTERM_MOD_ALT;
    for (char32_t c : text.toUcs4())
        vterm_keyboard_unichar(_vt, c, static_cast<VTermModifier>(mod));
    flushOutput();
}

void TerminalEmulator::paste(const QString& text) {
    QString normalized = text;
    // The order matters: "a\r\nb\nc" becomes "a\rb\rc", while replacing \n first would leave two
    // returns after the a. A carriage return is what the Enter key sends.
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    normalized.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    // libvterm adds the paste brackets around the text when the program has asked for them; they
    // pass through output() into the same _pendingOutput, so the three calls must stay in this
    // order.
    vterm_keyboard_start_paste(_vt);
    _pendingOutput.append(normalized.toUtf8().toStdString());
    vterm_keyboard_end_paste(_vt);
    flushOutput();
}

TerminalPosition TerminalEmulator::cursor() const {
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(_vt), &pos);
    return {pos.row, pos.col};
}

QString TerminalEmulator::cursorLineText() const {
    return lineText(scrollbackLines() + cursor().line);
}

int TerminalEmulator::scrollbackLines() const {
    return _altScreen ? 0 : static_cast<int>(_scrollbackCount);
}

const TerminalEmulator::ScrollbackLine* TerminalEmulator::scrollbackLine(int line) const {
    if (line < 0 || line >= scrollbackLines())
        return nullptr;
    return &_scrollback[(_scrollbackHead + static_cast<std::size_t>(line)) % kScrollbackLimit];
}

QString TerminalEmulator::lineText(int line) const {
    QString out;
    if (const ScrollbackLine* stored = scrollbackLine(line)) {
        for (std::size_t col = 0; col < stored->size(); ++col)
            appendCellText(out, stored->at(col));
        return trimCellLineRight(std::move(out));
    }
    const int row = line - scrollbackLines();
    if (row < 0 || row >= _rows)
        return out;
    VTermScreenCell c;
    for (int col = 0; col < _columns; ++col) {
        if (vterm_screen_get_cell(_screen, VTermPos{row, col}, &c))
            appendCellText(out, c);
    }
    return trimCellLineRight(std::move(out));
}

TerminalCell TerminalEmulator::cell(int line, int column) const {
    TerminalCell out;
    VTermScreenCell c;
    std::memset(&c, 0, sizeof(c));
    bool found = false;
    if (const ScrollbackLine* stored = scrollbackLine(line)) {
        // Trailing blanks were cut off when the line was stored, so a column beyond its end is
        // normal and gives the plain space below.
        if (column >= 0 && static_cast<std::size_t>(column) < stored->size()) {
            c = stored->at(static_cast<std::size_t>(column));
            found = true;
        }
    } else {
        const int row = line - scrollbackLines();
        if (row >= 0 && row < _rows && column >= 0 && column < _columns)
            found = vterm_screen_get_cell(_screen, VTermPos{row, column}, &c) != 0;
    }
    if (!found) {
        out.text = QStringLiteral(" ");
        return out;
    }
    appendCellText(out.text, c);
    out.width = c.width;
    out.bold = c.attrs.bold;
    out.italic = c.attrs.italic;
    out.underline = c.attrs.underline != 0;
    out.blink = c.attrs.blink;
    out.reverse = c.attrs.reverse;
    out.strike = c.attrs.strike;
    out.defaultForeground = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
    out.defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
    // The conversion writes RGB over its argument, so it gets copies; the default flags above are
    // read from the unconverted colours.
    VTermColor fg = c.fg;
    VTermColor bg = c.bg;
    vterm_screen_convert_color_to_rgb(_screen, &fg);
    vterm_screen_convert_color_to_rgb(_screen, &bg);
    out.foreground = qRgb(fg.rgb.red, fg.rgb.green, fg.rgb.blue);
    out.background = qRgb(bg.rgb.red, bg.rgb.green, bg.rgb.blue);
    return out;
}

QString TerminalEmulator::text(TerminalPosition from, TerminalPosition to) const {
    if (to < from)
        std::swap(from, to);
    const int last = std::min(to.line, lineCount() - 1);
    QStringList lines;
    for (int line = std::max(0, from.line); line <= last; ++line) {
        const QString full = lineText(line);
        const int start = line == from.line ? from.column : 0;
        const int end = line == to.line ? to.column : static_cast<int>(full.size());
        lines.append(trimCellLineRight(full.mid(start, std::max(0, end - start))));
    }
    return lines.join(QLatin1Char('\n'));
}

void TerminalEmulator::clearScrollback() {
    if (_altScreen)
        return;
    // The head and the count go back to 0 together with the vector, since pushScrollback() appends
    // a slot when its index reaches the vector's size.
    _scrollback.clear();
    _scrollback.shrink_to_fit();
    _scrollbackHead = 0;
    _scrollbackCount = 0;
    _dirty = true;
    markDirty();
}

bool TerminalEmulator::takeDirty() {
    const bool was = _dirty;
    _dirty = false;
    return was;
}

// The timer is not restarted while it runs, so steady output gives a signal about once per
// kPaintInterval instead of putting it off. If takeDirty() has cleared the flag before the timer
// ends, no signal follows.
void TerminalEmulator::markDirty() {
    if (!_dirty || _paintTimer.isActive())
        return;
    _paintTimer = _clock.schedule(std::chrono::duration_cast<Microseconds>(kPaintInterval), [this] {
        if (_dirty)
            Q_EMIT repaintDue();
    });
}

void TerminalEmulator::flushOutput() {
    if (_pendingOutput.empty())
        return;
    std::string out;
    // Emptied before the call, so output that onOutput itself causes gathers in a fresh buffer and
    // is not sent twice.
    out.swap(_pendingOutput);
    if (onOutput)
        onOutput(out);
}

void TerminalEmulator::pushScrollback(int columns, const void* raw) {
    const auto* cells = static_cast<const VTermScreenCell*>(raw);
    std::size_t index;
    // The ring grows a slot at a time with the head at 0 and reuses slots afterwards, also those
    // freed by popScrollback(). Once it is full, the oldest line is overwritten and the head moves
    // on to the next oldest.
    if (_scrollbackCount < static_cast<std::size_t>(kScrollbackLimit)) {
        index = (_scrollbackHead + _scrollbackCount) % kScrollbackLimit;
        if (index >= _scrollback.size())
            _scrollback.emplace_back();
        ++_scrollbackCount;
    } else {
        index = _scrollbackHead;
        _scrollbackHead = (_scrollbackHead + 1) % kScrollbackLimit;
    }
    int used = columns;
    while (used > 0 && isBlankCell(cells[used - 1]))
        --used;
    _scrollback[index].store(cells, static_cast<std::size_t>(used));
}

// Gives back the newest line, for example when the screen grows taller. Cells beyond columns are
// dropped, and a shorter line is filled up with blanks in the default colours: 80 columns and 30
// stored cells take 50 blanks.
bool TerminalEmulator::popScrollback(int columns, void* raw) {
    if (_scrollbackCount == 0)
        return false;
    auto* cells = static_cast<VTermScreenCell*>(raw);
    const std::size_t index = (_scrollbackHead + _scrollbackCount - 1) % kScrollbackLimit;
    ScrollbackLine& stored = _scrollback[index];
    const int kept = std::min(columns, static_cast<int>(stored.size()));
    for (int col = 0; col < kept; ++col)
        cells[col] = stored.at(static_cast<std::size_t>(col));
    VTermScreenCell blank;
    std::memset(&blank, 0, sizeof(blank));
    blank.width = 1;
    vterm_state_get_default_colors(vterm_obtain_state(_vt), &blank.fg, &blank.bg);
    for (int col = kept; col < columns; ++col)
        cells[col] = blank;
    stored.clear();
    --_scrollbackCount;
    return true;
}

} // namespace zelvon
