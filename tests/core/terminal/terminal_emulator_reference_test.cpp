// The terminal model against a reference built here from libvterm's own screen, which keeps the lines leaving the
// screen through its scroll-back callbacks: the same byte streams and size changes go into both, and after every
// step each cell of the scroll-back and the screen, the line texts, the cursor, the line count and the alternate
// screen flag must agree.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vterm.h>

#include "base/clock.h"
#include "core/terminal/terminal_emulator.h"

namespace zelvon {
namespace {

// Runs two terminals side by side and looks for the first point where they differ.
// ReferenceTerminal wraps libvterm's screen and keeps its own scroll-back, which libvterm fills
// and empties through callbacks while it handles input or a resize. Both number lines alike, the
// oldest scroll-back line being 0 and the screen following the scroll-back, so firstDifference can
// walk them together. A case is a list of steps, each applied to both sides before they are
// compared. The last test has no reference and checks the model against fixed values.
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

bool blankCell(const VTermScreenCell& cell) {
    // Only a cell that looks the same as no cell counts as blank. An erased cell with a coloured
    // or reversed background is visible and must survive trimming, and a typed space holds a
    // character, so it is kept too.
    return cell.chars[0] == 0 && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) && !cell.attrs.reverse;
}

// libvterm's screen with a scroll-back of whole cells, each line without its trailing blank cells.
class ReferenceTerminal {
public:
    ReferenceTerminal(int columns, int rows)
        : _columns(columns)
        , _rows(rows) {
        // libvterm takes rows before columns, the reverse of this class and of the model.
        _vt = vterm_new(rows, columns);
        // Without this, libvterm would not decode the multi-byte characters in the cases.
        vterm_set_utf8(_vt, 1);
        _screen = vterm_obtain_screen(_vt);
        // Static because libvterm keeps the pointer instead of copying the table. The lambdas
        // capture nothing, so they convert to C function pointers, and the object arrives through
        // the user argument. The entries are positional and must follow the order of the struct.
        static const VTermScreenCallbacks callbacks = {
            nullptr,
            nullptr,
            nullptr,
            [](VTermProp prop, VTermValue* value, void* user) {
                if (prop == VTERM_PROP_ALTSCREEN)
                    static_cast<ReferenceTerminal*>(user)->_alt = value->boolean != 0;
                return 1;
            },
            [](void*) { return 1; },
            [](int, int, void*) { return 1; },
            [](int columns, const VTermScreenCell* cells, void* user) {
                auto* self = static_cast<ReferenceTerminal*>(user);
                // Trims from the right: "ab" on an eight-column screen with default colours is
                // stored as two cells. A line with nothing visible is stored empty but still
                // counts as a line.
                int used = columns;
                while (used > 0 && blankCell(cells[used - 1]))
                    --used;
                self->_scrollback.emplace_back(cells, cells + used);
                // The model's own limit, so both sides lose their oldest line at the same moment.
                if (self->_scrollback.size() > static_cast<std::size_t>(TerminalEmulator::kScrollbackLimit))
                    self->_scrollback.erase(self->_scrollback.begin());
                return 1;
            },
            [](int columns, VTermScreenCell* cells, void* user) {
                auto* self = static_cast<ReferenceTerminal*>(user);
                // Returning 0 tells libvterm that no line is left to pull back.
                if (self->_scrollback.empty())
                    return 0;
                const std::vector<VTermScreenCell>& line = self->_scrollback.back();
                // The stored line may be wider than the screen is now; cells beyond the new width
                // are dropped here.
                const int kept = std::min(columns, static_cast<int>(line.size()));
                for (int col = 0; col < kept; ++col)
                    cells[col] = line[static_cast<std::size_t>(col)];
                VTermScreenCell blank;
                // Zeroing clears characters and attributes in one go, so only the width and the
                // colours remain to be set.
                std::memset(&blank, 0, sizeof(blank));
                blank.width = 1;
                // Taken from the terminal state so that the colours carry their default markers;
                // cell() reports those markers, and plain black or white would differ from a real
                // blank.
                vterm_state_get_default_colors(vterm_obtain_state(self->_vt), &blank.fg, &blank.bg);
                for (int col = kept; col < columns; ++col)
                    cells[col] = blank;
                // The line moves to the screen, so it has to leave the scroll-back or it would be
                // counted twice. This comes last because line refers to the removed element.
                self->_scrollback.pop_back();
                return 1;
            },
        };
        // Registered before the reset below, with this object's address as the user argument.
        vterm_screen_set_callbacks(_screen, &callbacks, this);
        // libvterm's screen layer has no alternate buffer until it is enabled, and the 47 and 1049
        // cases need one.
        vterm_screen_enable_altscreen(_screen, 1);
        // A libvterm screen must be reset once before use; this hard reset puts it into its
        // starting state.
        vterm_screen_reset(_screen, 1);
    }
    // Frees the screen and the state too, since both belong to the VTerm.
    ~ReferenceTerminal() { vterm_free(_vt); }
    // libvterm holds this object's address for its callbacks, and the destructor frees the
    // terminal, so a copy would share the handle and free it twice.
    ReferenceTerminal(const ReferenceTerminal&) = delete;
    ReferenceTerminal& operator=(const ReferenceTerminal&) = delete;

    void write(const std::string& bytes) { vterm_input_write(_vt, bytes.data(), bytes.size()); }
    void resize(int columns, int rows) {
        _columns = columns;
        _rows = rows;
        // Pushes and pops scroll-back lines through the callbacks before it returns. Rows come
        // first here as well.
        vterm_set_size(_vt, rows, columns);
    }
    void setPalette(const std::array<QRgb, 16>& colours) {
        for (int index = 0; index < 16; ++index) {
            const QRgb colour = colours[static_cast<std::size_t>(index)];
            VTermColor converted;
            vterm_color_rgb(&converted, static_cast<uint8_t>(qRed(colour)), static_cast<uint8_t>(qGreen(colour)),
                            static_cast<uint8_t>(qBlue(colour)));
            // Cells keep the palette index and are turned into RGB when read, so only the first
            // sixteen indexes change and the rest of the 256 keep their values.
            vterm_state_set_palette_color(vterm_obtain_state(_vt), index, &converted);
        }
    }

    bool alt() const { return _alt; }
    // The alternate screen shows no scroll-back, but the stored lines stay and are counted again
    // when the main screen returns.
    int scrollbackLines() const { return _alt ? 0 : static_cast<int>(_scrollback.size()); }
    TerminalPosition cursor() const {
        VTermPos pos;
        vterm_state_get_cursorpos(vterm_obtain_state(_vt), &pos);
        // The row is counted from the top of the screen, not from the oldest scroll-back line as
        // in cell().
        return {pos.row, pos.col};
    }

    TerminalCell cell(int line, int column) const {
        TerminalCell out;
        VTermScreenCell c;
        std::memset(&c, 0, sizeof(c));
        bool found = false;
        if (line < scrollbackLines()) {
            const std::vector<VTermScreenCell>& stored = _scrollback[static_cast<std::size_t>(line)];
            // A column past the stored cells was trimmed or never existed, so it is treated as not
            // found.
            if (column < static_cast<int>(stored.size())) {
                c = stored[static_cast<std::size_t>(column)];
                found = true;
            }
        } else {
            found = vterm_screen_get_cell(_screen, VTermPos{line - scrollbackLines(), column}, &c) != 0;
        }
        // Outside the stored or visible cells the answer is a space in an otherwise default
        // TerminalCell, and the model has to answer the same.
        if (!found) {
            out.text = QStringLiteral(" ");
            return out;
        }
        // An empty cell reads as a space but keeps its own colours and attributes below, as after
        // an erase with a coloured pen.
        if (c.chars[0] == 0) {
            out.text = QStringLiteral(" ");
        } else if (c.chars[0] != kContinuation) {
            // A cell holds a base character and its combining marks; a full cell has no
            // terminating zero, hence the limit.
            for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) {
                const char32_t ch = c.chars[i];
                out.text.append(QString::fromUcs4(&ch, 1));
            }
        }
        out.width = c.width;
        out.bold = c.attrs.bold;
        out.italic = c.attrs.italic;
        out.underline = c.attrs.underline != 0;
        out.blink = c.attrs.blink;
        out.reverse = c.attrs.reverse;
        out.strike = c.attrs.strike;
        // Must be read before the conversion below, which turns the colour into plain RGB and
        // loses the default marker.
        out.defaultForeground = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
        out.defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
        vterm_screen_convert_color_to_rgb(_screen, &c.fg);
        vterm_screen_convert_color_to_rgb(_screen, &c.bg);
        out.foreground = qRgb(c.fg.rgb.red, c.fg.rgb.green, c.fg.rgb.blue);
        out.background = qRgb(c.bg.rgb.red, c.bg.rgb.green, c.bg.rgb.blue);
        return out;
    }

    // The columns to read of a line: one past the screen's edge, or past a longer line kept from a wider screen.
    int readWidth(int line) const {
        // Reading one column too far checks what both sides answer outside the line.
        int width = _columns + 1;
        if (line < scrollbackLines())
            width = std::max(width, static_cast<int>(_scrollback[static_cast<std::size_t>(line)].size()) + 1);
        return width;
    }

    QString lineText(int line) const {
        QString out;
        for (int column = 0; column < readWidth(line); ++column)
            out += cell(line, column).text;
        // Trailing spaces are dropped whether they were typed or never written, so padding can't
        // make the texts differ.
        while (!out.isEmpty() && out.back().isSpace())
            out.chop(1);
        return out;
    }

    int columns() const { return _columns; }
    int rows() const { return _rows; }

private:
    VTerm* _vt = nullptr;
    VTermScreen* _screen = nullptr;
    int _columns;
    int _rows;
    // Set only by the property callback, as libvterm switches buffers.
    bool _alt = false;
    // Oldest line first; lines are pushed and pulled back at the end and dropped from the front.
    std::vector<std::vector<VTermScreenCell>> _scrollback;
};

// Writes each compared property into one string, so equality is a string comparison and a failure
// shows both cells in full. The six digits are bold, italic, underline, blink, reverse and strike.
std::string describe(const TerminalCell& c) {
    return c.text.toStdString() + "|w" + std::to_string(c.width) + "|" + std::to_string(c.bold) +
           std::to_string(c.italic) + std::to_string(c.underline) + std::to_string(c.blink) +
           std::to_string(c.reverse) + std::to_string(c.strike) + "|" + std::to_string(c.foreground) + "/" +
           std::to_string(c.background) + "|" + std::to_string(c.defaultForeground) +
           std::to_string(c.defaultBackground);
}

// Compares everything a reader of the model sees; returns the first difference, empty when they agree.
std::string firstDifference(const TerminalEmulator& model, const ReferenceTerminal& reference) {
    // The flag and the counts come first because the loop below numbers lines by them; with
    // different scroll-back sizes each later line would be compared with the wrong one.
    if (model.isAltScreen() != reference.alt())
        return "alternate screen flag";
    if (model.scrollbackLines() != reference.scrollbackLines())
        return "scroll-back lines " + std::to_string(model.scrollbackLines()) + " vs " +
               std::to_string(reference.scrollbackLines());
    if (model.lineCount() != reference.scrollbackLines() + reference.rows())
        return "line count";
    if (model.cursor() != reference.cursor())
        return "cursor " + std::to_string(model.cursor().line) + "," + std::to_string(model.cursor().column) + " vs " +
               std::to_string(reference.cursor().line) + "," + std::to_string(reference.cursor().column);
    for (int line = 0; line < model.lineCount(); ++line) {
        const int columns = reference.readWidth(line);
        // Checked apart from the cells because lineText is a separate way to read the model, and a
        // differing text is easier to read than a differing cell.
        if (model.lineText(line) != reference.lineText(line))
            return "text of line " + std::to_string(line) + ": \"" + model.lineText(line).toStdString() + "\" vs \"" +
                   reference.lineText(line).toStdString() + "\"";
        // Runs to the reference's read width, so cells kept from a wider screen and one column
        // past the edge are compared too.
        for (int column = 0; column < columns; ++column) {
            const std::string got = describe(model.cell(line, column));
            const std::string want = describe(reference.cell(line, column));
            if (got != want)
                return "cell " + std::to_string(line) + "," + std::to_string(column) + ": " + got + " vs " + want;
        }
    }
    return {};
}

// One step of a case: bytes fed in small chunks, or a new size when columns is set.
struct Step {
    std::string bytes;
    // A value above 0 makes the step a resize, and its bytes are then ignored.
    int columns = 0;
    int rows = 0;
};

Step resizeTo(int columns, int rows) {
    return Step{{}, columns, rows};
}

// Each line ends with a line break, so the cursor is left on an empty row. Six lines on a four-row
// screen take seven rows and push three into the scroll-back.
std::string lines(int count, const std::string& prefix = "line ") {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += prefix + std::to_string(i) + "\r\n";
    return out;
}

TEST(TerminalEmulatorReference, AgreesWithLibvtermScreenCellForCell) {
    struct Case {
        const char* name;
        int columns;
        int rows;
        std::vector<Step> steps;
        bool palette = false;
    };
    const std::string wide = "\xE4\xB8\xAD";                                      // U+4E2D, two columns
    const std::string acute = "e\xCC\x81";                                        // e + combining acute
    const std::string many = "a\xCC\x81\xCC\x82\xCC\x83\xCC\x84\xCC\x85\xCC\x86"; // more marks than a cell keeps
    // Covers the ways to name a colour: the basic and bright palette, an index out of 256 and
    // direct RGB, then a return to the default foreground and background one at a time.
    const std::string colours = "\033[31mr\033[42mg\033[91;102mb\033[38;5;208;48;5;17mx\033[38;2;1;2;3;48;2;250;"
                                "128;7my\033[39mz\033[49mw\033[0m";
    // Attributes pile up letter by letter until one sequence clears them all, so "n" must come out
    // plain.
    const std::string attributes = "\033[1mb\033[3mi\033[4mu\033[5mk\033[7mr\033[9ms\033[22;23;24;25;27;29mn\033[0m";
    // Cases are chosen for moments when cells change hands: lines leaving the screen, returning to
    // it, or being cut and erased. In the first, 25 x on ten columns fill rows of 10, 10 and 5.
    // Ten y then fill a row exactly, and the cursor waits at its edge until "z" wraps to the next.
    // Resizes come both before and after output, so later text also tests the cursor and pen they
    // leave behind.
    const std::vector<Case> cases = {
        {"plain lines and long wrapping lines",
         10,
         4,
         {{lines(6)}, {std::string(25, 'x') + "\r\n" + std::string(10, 'y') + "z\r\nend"}}},
        {"colours and attributes, scrolled off", 12, 3, {{colours + "\r\n" + attributes}, {"\r\n\r\n\r\n"}}},
        {"coloured pen at the end of lines leaving the screen",
         8,
         3,
         {{"ab\033[44m\r\ncd\033[0;1m  \r\n\033[7m\033[0m\033[43m" + std::string(8, ' ') + "\033[0m\r\n"},
          {"\033[41mx\033[K\r\n\033[0m\r\n\r\n"}}},
        {"wide and combining characters",
         9,
         3,
         {{"a" + wide + acute + many + wide + wide + "\r\n"},
          {"1234567" + wide + wide + "\r\n"},
          {"12345678" + wide + "\033[31m" + wide + "\033[0m\r\n\r\n\r\n"}}},
        {"a wide character over a wide character's half", 8, 3, {{wide + wide + "\033[1;2Hx\033[1;4H" + acute}}},
        {"carriage return, line feed, tabs, backspace",
         16,
         4,
         {{"ab\tc\bd\r\nx\ty\tz\tq\b\b!\r\n\x08\x08k\n\nlf\rCR\r\n\t\t\t\t\tend"}}},
        {"scroll region scrolling up and down",
         10,
         6,
         {{lines(6)},
          {"\033[2;4r\033[4;1Hnew\r\nmore\r\n\033[2;1H\033MrevA\033MrevB"},
          {"\033[2S\033[1T\033[r\033[6;1H\r\nout"}}},
        {"scroll region from the top row keeps what leaves it",
         10,
         5,
         {{lines(5)}, {"\033[1;3r\033[3;1H\r\n\033[44mblue\r\n\r\n\033[0m\033[2S\033[r\033[5;1Hend"}}},
        {"left and right margins",
         10,
         5,
         {{"\033[44m" + lines(5, "abcdefgh")},
          {"\033[?69h\033[3;6s\033[2;4r\033[2;3Hxy\033[2S\033[1T\033[4;3H\r\n\r\n\033[1;10s\033[S"},
          {"\033[?69l\033[r\033[5;1H\r\n\r\n"}}},
        {"insert and delete lines and characters",
         10,
         5,
         {{"\033[45m" + lines(5, "0123456")},
          {"\033[2;3H\033[2@\033[3P\033[1;5H\033[2X\033[3;1H\033[2L\033[1M\033[5;8H\033[4@\033[20P"},
          {"\033[0m\033[1;1H\033[L\033[9L\033[9M\r\n\r\n\r\n"}}},
        {"erase in line and display in every mode with a coloured background",
         8,
         4,
         {{lines(4, "abcdef")},
          {"\033[46;1;4m\033[1;3H\033[K\033[2;4H\033[1K\033[3;2H\033[2K"},
          {"\033[4;4H\033[J\033[2;2H\033[1J\033[0m" + lines(3, "z")},
          {"\033[42m\033[2J\033[3J\033[0mafter"}}},
        {"selective erase keeps protected cells",
         10,
         4,
         {{"ab\033[1\"qPRO\033[0\"qcd\r\n\033[1\"qXY\033[2\"qzz\r\nfree\r\n\033[43m"},
          {"\033[1;9H\033[?K\033[2;1H\033[?1K\033[?2J\033[1;1H\033[?J"},
          {"\033[0m\033[1;1H\033[K\033[2;1H\033[2J\r\nrest"}}},
        {"alternate screen on and off (1049)",
         10,
         3,
         {{lines(4, "main")},
          {"\033[?1049h\033[41malt\r\n\r\n\r\n\r\nalt2\033[0m"},
          {resizeTo(12, 4)},
          {"\033[?1049l"},
          {"\r\nback"}}},
        {"alternate screen on and off (47)",
         10,
         3,
         {{"\033[44m" + lines(4, "main")}, {"\033[?47hA\r\nB\r\n\r\n\r\nC"}, {"\033[?47lD\033[?47h"}, {"\033[?47l"}}},
        {"full reset and soft reset",
         10,
         3,
         {{"\033[1;41m" + lines(4, "x") + "\033[2;3r\033[?5h\033[?1049hin alt"},
          {"\033c"},
          {"\033[1;42mx\r\ny\r\n\033[?6h\033[!p\r\nsoft\r\n\r\n"}}},
        {"double-width line", 10, 3, {{"\033[44m0123456789\r\nabc\033#6\033[1;1H\033#6\r\n\033#5\r\n\r\n\r\n"}}},
        {"screen alignment pattern", 6, 3, {{"\033[44mx\r\n\033#8"}, {"\r\n\r\n\r\n\r\n"}}},
        {"reverse screen mode",
         8,
         3,
         {{"\033[?5h\033[31mred\r\n\033[7mrev\033[0m\r\nplain\r\n\r\n"}, {"\033[?5l"}, {"x\r\n\r\n"}}},
        {"scroll by the whole screen and more", 8, 3, {{lines(3)}, {"\033[3S"}, {lines(3) + "\033[9S\033[9T"}}},
        {"smaller rows, cursor at the bottom",
         10,
         6,
         {{lines(5) + "bottom"}, {resizeTo(10, 3)}, {resizeTo(10, 2)}, {resizeTo(10, 8)}}},
        {"smaller rows, cursor in the middle",
         10,
         6,
         {{lines(2) + "mid\033[6;1Hlast\033[3;2H"},
          {resizeTo(10, 4)},
          {"\033[1;41m"},
          {resizeTo(10, 2)},
          {resizeTo(10, 5)}}},
        {"larger rows pull lines back from the scroll-back",
         10,
         3,
         {{"\033[41m" + lines(3, "a") + "\033[0m" + wide + "x" + wide + "\r\n" + lines(3) + "\033[1;43m"},
          {resizeTo(10, 5)},
          {resizeTo(10, 12)},
          {"more"},
          {resizeTo(10, 2)}}},
        {"columns smaller and larger",
         10,
         4,
         {{lines(6, "0123456789") + "abcdefghij" + wide},
          {resizeTo(5, 4)},
          {"xyz\r\n"},
          {resizeTo(14, 4)},
          {"\033[42mwide line here\r\n"},
          {resizeTo(3, 2)},
          {resizeTo(9, 6)}}},
        {"resize without scroll-back", 10, 4, {{"one\r\ntwo"}, {resizeTo(10, 2)}, {resizeTo(6, 7)}, {resizeTo(12, 3)}}},
        {"resize on the alternate screen",
         10,
         4,
         {{lines(6)},
          {"\033[?1049h\033[44m" + lines(3, "alt")},
          {resizeTo(8, 2)},
          {resizeTo(12, 6)},
          {"\033[?1049l"},
          {resizeTo(10, 9)}}},
        {"palette colours", 10, 3, {{"\033[31mr\033[92mG\033[44mb\033[38;5;3my\033[0m\r\n\r\n\r\n"}}, true},
    };
    // All sixteen values differ, so two swapped indexes can't go unnoticed.
    const std::array<QRgb, 16> palette = {0x010101, 0x110000, 0x001100, 0x111100, 0x000011, 0x110011,
                                          0x001111, 0x111111, 0x220000, 0x002200, 0x000022, 0x222200,
                                          0x220022, 0x002222, 0x222222, 0x333333};
    for (const Case& c : cases) {
        // Terminals and clock are new for each case, so modes such as margins or reverse video
        // don't leak into the next.
        ManualClock clock;
        TerminalEmulator model(c.columns, c.rows, &clock);
        ReferenceTerminal reference(c.columns, c.rows);
        if (c.palette) {
            model.setAnsiPalette(palette);
            reference.setPalette(palette);
        }
        // Shows that both start alike, so a later difference comes from a step.
        EXPECT_EQ(firstDifference(model, reference), "") << c.name << ": before any step";
        for (std::size_t index = 0; index < c.steps.size(); ++index) {
            const Step& step = c.steps[index];
            if (step.columns > 0) {
                model.resize(step.columns, step.rows);
                reference.resize(step.columns, step.rows);
            } else {
                // Chunks of about three bytes cut escape sequences in the middle; characters stay whole, as the
                // session's UTF-8 repair hands them over.
                std::size_t offset = 0;
                while (offset < step.bytes.size()) {
                    std::size_t end = std::min(offset + 3, step.bytes.size());
                    // A byte of the form 10xxxxxx continues a character, so the chunk grows past
                    // it. For "a" followed by U+4E2D the cut at 3 would fall before the last byte,
                    // AD, and moves to 4.
                    while (end < step.bytes.size() && (static_cast<unsigned char>(step.bytes[end]) & 0xC0) == 0x80)
                        ++end;
                    model.write(std::string_view(step.bytes).substr(offset, end - offset));
                    offset = end;
                }
                // The reference gets the bytes in one piece, so agreement also shows that the
                // model doesn't depend on where its input is cut.
                reference.write(step.bytes);
            }
            // The index counts from 0. The case goes on after a failure, so the first one reported
            // is the step to look at.
            EXPECT_EQ(firstDifference(model, reference), "") << c.name << ": after step " << index;
        }
    }
}

// The scroll-back ring keeps its last 10,000 lines, cell for cell, with colours and wide characters.
TEST(TerminalEmulatorReference, AgreesOverAFullScrollback) {
    ManualClock clock;
    TerminalEmulator model(12, 3, &clock);
    ReferenceTerminal reference(12, 3);
    std::string text;
    for (int i = 0; i < TerminalEmulator::kScrollbackLimit + 30; ++i)
        text += "\033[3" + std::to_string(i % 8) + "m" + std::to_string(i) + (i % 3 == 0 ? "\xE4\xB8\xAD" : "") +
                (i % 7 == 0 ? "\033[44m  " : "") + "\033[0m\r\n";
    model.write(text);
    reference.write(text);
    EXPECT_EQ(firstDifference(model, reference), "");
    // Growing the screen pulls lines back out of a scroll-back that has already dropped its oldest
    // ones.
    model.resize(12, 8);
    reference.resize(12, 8);
    EXPECT_EQ(firstDifference(model, reference), "");
}

// Characters with combining marks are kept aside from the cells; ever new ones, more than that store keeps before
// it drops those no cell shows any more, still read back as they were written.
TEST(TerminalEmulatorReference, AgreesAfterManyDistinctCombiningSequences) {
    ManualClock clock;
    TerminalEmulator model(16, 4, &clock);
    ReferenceTerminal reference(16, 4);
    // Encodes a single code point, as the marks are computed rather than written out.
    const auto utf8 = [](char32_t c) { return QString::fromUcs4(&c, 1).toStdString(); };
    std::string text;
    for (int i = 0; i < 70000; ++i) {
        // The letter changes fastest, then the first mark, then the second, so no combination
        // repeats: 2912, which is 26 times 112, gives "a" again with the first mark back at its
        // start but the second one further on.
        text += static_cast<char>('a' + i % 26) + utf8(0x300 + (i / 26) % 112) + utf8(0x300 + i / (26 * 112));
        // Sixteen characters fill a row exactly, and the line break then moves down just one row.
        // The 70,000 characters take 4,375 rows, fewer than the scroll-back limit, so all of them
        // are still there to compare.
        if (i % 16 == 15)
            text += "\r\n";
    }
    model.write(text);
    reference.write(text);
    EXPECT_EQ(firstDifference(model, reference), "");
}

// A line kept from a wider screen with a wide character on what is now the last column comes back from the
// scroll-back with that character cut to its one column (libvterm's own screen writes its second half past the row,
// so it cannot be the reference here).
TEST(TerminalEmulatorReference, WideCharacterOnTheLastColumnComesBackFromTheScrollbackCut) {
    ManualClock clock;
    TerminalEmulator model(10, 2, &clock);
    // The wide character takes columns 4 and 5 and "x" column 6. Three line breaks make four rows,
    // so this line and an empty one leave the two-row screen.
    model.write(std::string_view("abcd\xE4\xB8\xAD"
                                 "x\r\n\r\n\r\n"));
    ASSERT_EQ(model.scrollbackLines(), 2);
    // Narrowed while the line is still in the scroll-back, where it keeps its full width; the cut
    // happens when the next resize brings it back.
    model.resize(5, 2);
    model.resize(5, 4);
    EXPECT_EQ(model.scrollbackLines(), 0);
    // The "x" on column 6 lies beyond the five columns and is gone, while the character on column
    // 4 keeps its text although just one column is left for it.
    EXPECT_EQ(model.lineText(0), QStringLiteral("abcd\u4E2D"));
    EXPECT_EQ(model.cell(0, 4).width, 1);
    EXPECT_EQ(model.lineText(1), QString());
}

} // namespace
} // namespace zelvon
