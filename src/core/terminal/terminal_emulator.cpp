/*
 * Feeds remote bytes to libvterm's parser and keeps the resulting cells, so that a view can read
 * text, colours and the cursor at any time. Parsing calls back into Screen, which edits the shown
 * buffer and moves lines that leave the top of the main one into a ring. Readers address one run
 * of lines, scroll-back first and then the screen. Bytes for the remote side gather in
 * _pendingOutput during a call and are handed out at its end. Changes set _dirty, and a timer
 * turns them into a repaint signal.
 */
#include "core/terminal/terminal_emulator.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include <vterm.h>

namespace zelvon {

namespace {

// This value also has the kCombined bit set, so code that tests for kCombined must rule out a
// continuation first, or it would index the table of sequences with 0x7FFFFFFF.
constexpr std::uint32_t kWideContinuation = 0xFFFFFFFFu;
// A character with combining marks: this bit and the index of its characters in the screen's table of them.
constexpr std::uint32_t kCombined = 0x80000000u;

// Attribute bits of a cell; the underline takes two bits (libvterm's underline style).
constexpr std::uint16_t kBold = 1u << 0;
constexpr int kUnderlineShift = 1;
// Bits 1 and 2, value 6: underline style 2 is stored as 4 and style 3 as 6, which is why the next
// flag starts at bit 3.
constexpr std::uint16_t kUnderlineMask = 3u << kUnderlineShift;
constexpr std::uint16_t kItalic = 1u << 3;
constexpr std::uint16_t kBlink = 1u << 4;
constexpr std::uint16_t kReverse = 1u << 5;
constexpr std::uint16_t kStrike = 1u << 6;
constexpr std::uint16_t kProtected = 1u << 7;

// A screen or scroll-back cell: one character inline (combining marks are rare and kept aside), the pen's colours
// as libvterm gives them and the attribute bits. The width is not stored: as in libvterm's screen, a cell is two
// columns wide when the cell after it is a wide character's continuation.
struct Cell {
    std::uint32_t character; // 0 blank, kWideContinuation, kCombined | index, or a code point
    VTermColor fg;
    VTermColor bg;
    std::uint16_t attrs;
};
// Memory follows this size: 10,000 full scroll-back lines of 80 columns take 10,000 * 80 * 16
// bytes, about 12.8 MB. moveRect also copies cells with memmove, so the type must stay trivially
// copyable.
static_assert(sizeof(Cell) == 16);

using Line = std::vector<Cell>;

// The last cell of a line counts as one column wide because nothing follows it. A wide character
// at the end of a trimmed line keeps its width, since its continuation is not character 0 and so
// is not trimmed.
int cellWidth(const Cell* cells, std::size_t count, std::size_t column) {
    return column + 1 < count && cells[column + 1].character == kWideContinuation ? 2 : 1;
}

// A cell that a scroll-back line drops from its end (its reverse flag already includes the screen's).
bool isBlankCell(const Cell& cell) {
    // A space that was really written has character 0x20 and is kept, and so is an empty cell with
    // a coloured background or reverse video, because both can be seen.
    return cell.character == 0 && VTERM_COLOR_IS_DEFAULT_BG(&cell.bg) && (cell.attrs & kReverse) == 0;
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
    // Reached only by a value outside the enum; with no default case the compiler can warn when a
    // new key is left out of the switch.
    return VTERM_KEY_NONE;
}

} // namespace

// The screen kept on libvterm's state layer: the state parses and calls back with glyphs, scrolls and erases, and
// this keeps the cells of the main and the alternate screen and the scroll-back ring. It does what libvterm's own
// screen does with the same calls, without converting every cell of a line that leaves the screen: a full-screen
// scroll hands the row itself to the scroll-back.
struct TerminalEmulator::Screen {
    Screen(TerminalEmulator& owner, VTermState* state, int rows, int columns)
        : owner(owner)
        , state(state)
        , rows(rows)
        , columns(columns) {
        // Both screens start as zeroed cells, as libvterm's do; the reset that follows erases the main one.
        for (std::vector<Line>& buffer : buffers)
            buffer.assign(static_cast<std::size_t>(rows), Line(static_cast<std::size_t>(columns), Cell{}));
    }

    std::vector<Line>& shown() { return buffers[alt ? 1 : 0]; }
    const std::vector<Line>& shown() const { return buffers[alt ? 1 : 0]; }

    // Returns null outside the screen, which callers use to skip a glyph or the half of it past
    // the edge. The pointer holds only until rows are scrolled or resized.
    Cell* at(int row, int column) {
        if (row < 0 || row >= rows || column < 0 || column >= columns)
            return nullptr;
        return &shown()[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
    }

    // Returns the cell value for a sequence of characters, adding the sequence to the table when
    // it is new. The input ends at the first zero or at libvterm's limit per cell.
    std::uint32_t combine(const uint32_t* chars) {
        std::u32string key;
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && chars[i] != 0; ++i)
            key.push_back(static_cast<char32_t>(chars[i]));
        // Compacting must come before the index is taken, because it renumbers the table. A
        // sequence that is already known never triggers it, as it does not grow the table.
        if (combined.size() >= combinedLimit && !combinedIndex.contains(key))
            compactCombined();
        const auto [it, added] = combinedIndex.try_emplace(key, static_cast<std::uint32_t>(combined.size()));
        if (added)
            combined.push_back(key);
        return kCombined | it->second;
    }

    // Keeps only the combined characters that cells still hold, so that a stream of ever new sequences cannot
    // grow the table past what the screens and the scroll-back can show.
    void compactCombined() {
        // Builds a new table in the order in which cells are met and rewrites each cell's index to
        // match. The old table has to stay intact until the last cell is done, so the swap comes
        // at the end.
        std::vector<std::u32string> kept;
        std::unordered_map<std::u32string, std::uint32_t> keptIndex;
        const auto remap = [&](Line& line) {
            for (Cell& cell : line) {
                if (cell.character == kWideContinuation || (cell.character & kCombined) == 0)
                    continue;
                const std::u32string& chars = combined[cell.character & ~kCombined];
                const auto [it, added] = keptIndex.try_emplace(chars, static_cast<std::uint32_t>(kept.size()));
                if (added)
                    kept.push_back(chars);
                cell.character = kCombined | it->second;
            }
        };
        // Both screens are visited, the hidden one too: a cell left out would keep an index into
        // the old table and show the wrong characters or read past its end.
        for (std::vector<Line>& buffer : buffers)
            for (Line& line : buffer)
                remap(line);
        for (Line& line : scrollback)
            remap(line);
        combined.swap(kept);
        combinedIndex.swap(keptIndex);
        // Doubling keeps the full scan rare: with 40,000 sequences kept the next scan waits for
        // 80,000, and with 10,000 kept the minimum of 65,536 applies.
        combinedLimit = std::max(kCombinedMinimumLimit, 2 * combined.size());
    }

    // The next slot of the scroll-back ring, dropping the oldest line when it is full.
    Line& pushSlot() {
        // Until the ring is full the head stays at 0, so the index is at most the vector's size
        // and one append is enough. Once full, with the head at 0, slot 0 is reused and the head
        // becomes 1, which makes slot 0 the newest line: (1 + 9999) % 10000 = 0.
        std::size_t index;
        if (scrollbackCount < static_cast<std::size_t>(kScrollbackLimit)) {
            index = (scrollbackHead + scrollbackCount) % kScrollbackLimit;
            if (index >= scrollback.size())
                scrollback.emplace_back();
            ++scrollbackCount;
        } else {
            index = scrollbackHead;
            scrollbackHead = (scrollbackHead + 1) % kScrollbackLimit;
            ++dropped;
        }
        // A reused slot still holds the dropped line's cells, so callers must replace them. The
        // reference must not be kept over another push, since an append can move the vector's
        // elements.
        return scrollback[index];
    }

    // A pushed line keeps the screen's reverse mode in its cells and drops its trailing blank cells.
    void finishPushed(Line& line) const {
        // The flip has to precede the trimming: under screen-wide reverse an empty cell becomes
        // visible, so the line then keeps its full width. A cell that was itself reversed turns
        // back to normal.
        if (globalReverse)
            for (Cell& cell : line)
                cell.attrs ^= kReverse;
        std::size_t used = line.size();
        while (used > 0 && isBlankCell(line[used - 1]))
            --used;
        line.resize(used);
    }

    // Fills the part of the rectangle that lies on the screen with the current pen. A selective
    // erase passes over protected cells.
    void erase(VTermRect rect, bool selective) {
        std::vector<Line>& buffer = shown();
        const int endRow = std::min(rect.end_row, rows);
        const int endCol = std::min(rect.end_col, columns);
        for (int row = std::max(0, rect.start_row); row < endRow; ++row) {
            Line& line = buffer[static_cast<std::size_t>(row)];
            for (int col = std::max(0, rect.start_col); col < endCol; ++col) {
                Cell& cell = line[static_cast<std::size_t>(col)];
                if (selective && (cell.attrs & kProtected) != 0)
                    continue;
                cell = pen;
            }
        }
    }

    void moveRect(VTermRect dest, VTermRect src) {
        std::vector<Line>& buffer = shown();
        // Lines leaving the top of a full-width area on the main screen go to the scroll-back.
        if (dest.start_row == 0 && dest.start_col == 0 && dest.end_col == columns && !alt) {
            // These rows are about to be overwritten by the move. They are copied rather than
            // swapped out, because the move still needs a full row of cells in each place. A
            // sideways move has src.start_row 0 and pushes nothing.
            for (int row = 0; row < src.start_row; ++row) {
                const Line& line = buffer[static_cast<std::size_t>(row)];
                Line& slot = pushSlot();
                slot.assign(line.begin(), line.end());
                finishPushed(slot);
            }
        }
        const int cols = src.end_col - src.start_col;
        const int downward = src.start_row - dest.start_row;
        if (cols <= 0)
            return;
        const auto move = [&](int row) {
            std::memmove(&buffer[static_cast<std::size_t>(row)][static_cast<std::size_t>(dest.start_col)],
                         &buffer[static_cast<std::size_t>(row + downward)][static_cast<std::size_t>(src.start_col)],
                         static_cast<std::size_t>(cols) * sizeof(Cell));
        };
        // Row order protects sources that are still to be read. Moving rows 0-2 to 1-3 gives
        // downward = -1 and copies 2 to 3, 1 to 2, then 0 to 1; from the top, row 0 would end up
        // in all three. Overlap within one row is left to memmove.
        if (downward < 0) {
            for (int row = dest.end_row - 1; row >= dest.start_row; --row)
                move(row);
        } else {
            for (int row = dest.start_row; row < dest.end_row; ++row)
                move(row);
        }
    }

    void scrollRect(VTermRect rect, int downward, int rightward) {
        // The shortcut needs the whole screen and a distance below its height, so that the row
        // indexes and the rotation point stay inside the buffer.
        if (rightward == 0 && downward > 0 && downward < rows && rect.start_row == 0 && rect.end_row == rows &&
            rect.start_col == 0 && rect.end_col == columns) {
            // The whole screen scrolls up: its top rows become scroll-back lines as they are, and the rows that
            // the scroll-back gives back come in at the bottom, erased.
            std::vector<Line>& buffer = shown();
            if (!alt) {
                for (int row = 0; row < downward; ++row) {
                    Line& slot = pushSlot();
                    // The swap leaves the slot's old cells, of any length, in the buffer. That is
                    // harmless because the rotation takes this row to the bottom, where it is
                    // refilled to full width, often in memory it already has.
                    slot.swap(buffer[static_cast<std::size_t>(row)]);
                    finishPushed(slot);
                }
            }
            // With 24 rows and a scroll by 2, old row 2 becomes row 0 and the two emptied rows
            // become 22 and 23.
            std::rotate(buffer.begin(), buffer.begin() + downward, buffer.end());
            for (int row = rows - downward; row < rows; ++row)
                buffer[static_cast<std::size_t>(row)].assign(static_cast<std::size_t>(columns), pen);
            return;
        }
        // Other scrolls are split by libvterm into a move and an erase, which come back through
        // moveRect and erase; partial scrolls of the main screen thus feed the scroll-back there.
        vterm_scroll_rect(rect, downward, rightward, &Screen::moverectCallback, &Screen::eraseCallback, this);
    }

    // Looks at the main screen whichever is shown, and at characters alone: a written space counts
    // as content, a coloured empty cell does not.
    bool rowIsBlank(int row) const {
        for (const Cell& cell : buffers[0][static_cast<std::size_t>(row)])
            if (cell.character != 0)
                return false;
        return true;
    }

    // Called from within vterm_set_size. What is added to delta tells libvterm how far the
    // cursor's line has moved, so each line scrolled here must be counted in it.
    void resize(int newRows, int newColumns, VTermPos* delta) {
        const int oldRows = rows;
        const int oldColumns = columns;
        if (!alt && newRows < oldRows) {
            // Fewer rows: the blank rows below the cursor go first, then lines leave at the top.
            VTermPos cursor;
            vterm_state_get_cursorpos(state, &cursor);
            int row = oldRows - 1;
            for (; row >= newRows; --row)
                if (!rowIsBlank(row) || cursor.row == row)
                    break;
            // Going from 24 to 20 rows with the cursor on row 21 and rows 22 and 23 blank, the
            // search stops at 21 and this is 22. Two lines then scroll off and the cursor moves to
            // row 19, the new last row.
            const int firstBlankRow = row + 1;
            if (firstBlankRow > newRows) {
                // This must run before rows and columns change, because scrollRect compares the
                // rectangle with them to recognise a full-screen scroll.
                scrollRect(VTermRect{0, oldRows, 0, oldColumns}, firstBlankRow - newRows, 0);
                delta->row -= firstBlankRow - newRows;
            }
        }
        for (std::vector<Line>& buffer : buffers) {
            const std::size_t kept = std::min(buffer.size(), static_cast<std::size_t>(newRows));
            for (std::size_t row = 0; row < kept; ++row)
                buffer[row].resize(static_cast<std::size_t>(newColumns), pen);
            buffer.resize(static_cast<std::size_t>(newRows), Line(static_cast<std::size_t>(newColumns), pen));
        }
        rows = newRows;
        columns = newColumns;
        if (alt || newRows <= oldRows)
            return;
        // More rows: lines come back from the scroll-back at the top.
        for (int wanted = newRows - oldRows; wanted > 0 && scrollbackCount > 0; --wanted) {
            // Frees the top row by pushing the rest down one. The row lost at the bottom is one of
            // those just added, because the loop runs at most once for each added row.
            scrollRect(VTermRect{0, rows, 0, columns}, -1, 0);
            Line& stored = scrollback[(scrollbackHead + scrollbackCount - 1) % kScrollbackLimit];
            Line& top = shown()[0];
            const std::size_t kept = std::min(static_cast<std::size_t>(columns), stored.size());
            VTermColor defaultFg;
            VTermColor defaultBg;
            vterm_state_get_default_colors(state, &defaultFg, &defaultBg);
            // Stored cells already include the reverse mode that was on when they left the screen.
            // Applying today's mode here cancels out when cell() applies it again, so the line
            // looks as it did in the scroll-back.
            const std::uint16_t reverse = globalReverse ? kReverse : 0;
            for (std::size_t col = 0; col < static_cast<std::size_t>(columns);) {
                if (col >= kept) {
                    top[col] = Cell{0, defaultFg, defaultBg, reverse};
                    ++col;
                    continue;
                }
                Cell cell = stored[col];
                // Protection is dropped, so a later selective erase can clear a line that has come
                // back.
                cell.attrs = static_cast<std::uint16_t>((cell.attrs & ~kProtected) ^ reverse);
                top[col] = cell;
                const int width = cellWidth(stored.data(), stored.size(), col);
                // On a narrower screen a wide character may sit in the last column; its second
                // half is then left out instead of being written past the row.
                if (width == 2 && col + 1 < static_cast<std::size_t>(columns))
                    top[col + 1].character = kWideContinuation;
                col += static_cast<std::size_t>(width);
            }
            // Emptying the slot keeps its memory for the next push and takes its cells out of
            // compactCombined's scan, so their sequences are not kept alive.
            stored.clear();
            --scrollbackCount;
            ++delta->row;
        }
    }

    static int putglyphCallback(VTermGlyphInfo* info, VTermPos pos, void* user) {
        auto* self = static_cast<Screen*>(user);
        Cell* cell = self->at(pos.row, pos.col);
        if (!cell)
            return 0;
        *cell = self->pen;
        // A second character means combining marks, so the sequence goes to the table; a lone
        // character is stored as it is.
        cell->character = info->chars[0] != 0 && info->chars[1] != 0 ? self->combine(info->chars) : info->chars[0];
        if (info->protected_cell)
            cell->attrs |= kProtected;
        for (int col = 1; col < info->width; ++col)
            if (Cell* next = self->at(pos.row, pos.col + col))
                next->character = kWideContinuation;
        return 1;
    }
    static int scrollrectCallback(VTermRect rect, int downward, int rightward, void* user) {
        static_cast<Screen*>(user)->scrollRect(rect, downward, rightward);
        return 1;
    }
    static int moverectCallback(VTermRect dest, VTermRect src, void* user) {
        static_cast<Screen*>(user)->moveRect(dest, src);
        return 1;
    }
    static int eraseCallback(VTermRect rect, int selective, void* user) {
        static_cast<Screen*>(user)->erase(rect, selective != 0);
        return 1;
    }
    static int setpenattrCallback(VTermAttr attr, VTermValue* value, void* user) {
        Cell& pen = static_cast<Screen*>(user)->pen;
        // Sets or clears one bit of the pen by libvterm's boolean and leaves the others alone.
        const auto flag = [&](std::uint16_t bit) {
            pen.attrs = static_cast<std::uint16_t>(value->boolean ? (pen.attrs | bit) : (pen.attrs & ~bit));
        };
        switch (attr) {
        case VTERM_ATTR_BOLD:
            flag(kBold);
            return 1;
        case VTERM_ATTR_UNDERLINE:
            pen.attrs =
                static_cast<std::uint16_t>((pen.attrs & ~kUnderlineMask) | ((value->number & 3) << kUnderlineShift));
            return 1;
        case VTERM_ATTR_ITALIC:
            flag(kItalic);
            return 1;
        case VTERM_ATTR_BLINK:
            flag(kBlink);
            return 1;
        case VTERM_ATTR_REVERSE:
            flag(kReverse);
            return 1;
        case VTERM_ATTR_STRIKE:
            flag(kStrike);
            return 1;
        case VTERM_ATTR_FONT:
            return 1;
        case VTERM_ATTR_FOREGROUND:
            pen.fg = value->color;
            return 1;
        case VTERM_ATTR_BACKGROUND:
            pen.bg = value->color;
            return 1;
        default:
            return 0;
        }
    }
    // Switching screens only changes which buffer shown() returns, and reverse mode only sets a
    // flag that readers apply, so no cell is rewritten. The paint timer is not started here;
    // write() does that once the bytes are parsed.
    static int settermpropCallback(VTermProp prop, VTermValue* value, void* user) {
        auto* self = static_cast<Screen*>(user);
        if (prop == VTERM_PROP_ALTSCREEN)
            self->alt = value->boolean != 0;
        else if (prop == VTERM_PROP_REVERSE)
            self->globalReverse = value->boolean != 0;
        self->owner._dirty = true;
        return 1;
    }
    static int resizeCallback(int rows, int columns, VTermPos* delta, void* user) {
        static_cast<Screen*>(user)->resize(rows, columns, delta);
        return 1;
    }
    static int setlineinfoCallback(int row, const VTermLineInfo* newInfo, const VTermLineInfo* oldInfo, void* user) {
        // A line turning double-width loses its right half, as on libvterm's screen.
        auto* self = static_cast<Screen*>(user);
        // On 80 columns this clears columns 40 to 79, and only at the change, so setting the same
        // line double-width again erases nothing.
        if (newInfo->doublewidth && !oldInfo->doublewidth)
            self->erase(VTermRect{row, row + 1, self->columns / 2, self->columns}, false);
        return 1;
    }
    static const VTermStateCallbacks* table() {
        // No cursor, pen-reset or bell callbacks: the painter reads the cursor from the state and redraws the
        // whole screen on its tick.
        static const VTermStateCallbacks callbacks = {
            &putglyphCallback, nullptr,         &scrollrectCallback, &moverectCallback,
            &eraseCallback,    nullptr,         &setpenattrCallback, &settermpropCallback,
            nullptr,           &resizeCallback, &setlineinfoCallback};
        return &callbacks;
    }

    // Everything a reader sees of a cell.
    TerminalCell toTerminalCell(const Cell& c, int width, bool reverse) const {
        TerminalCell out;
        appendText(out.text, c);
        out.width = width;
        out.bold = (c.attrs & kBold) != 0;
        out.italic = (c.attrs & kItalic) != 0;
        out.underline = (c.attrs & kUnderlineMask) != 0;
        out.blink = (c.attrs & kBlink) != 0;
        out.reverse = reverse;
        out.strike = (c.attrs & kStrike) != 0;
        out.defaultForeground = VTERM_COLOR_IS_DEFAULT_FG(&c.fg);
        out.defaultBackground = VTERM_COLOR_IS_DEFAULT_BG(&c.bg);
        // The conversion rewrites a colour in place, so it works on copies and the cell keeps its
        // palette index. Looking the index up at each read lets a new palette recolour old lines
        // too.
        VTermColor fg = c.fg;
        VTermColor bg = c.bg;
        vterm_state_convert_color_to_rgb(state, &fg);
        vterm_state_convert_color_to_rgb(state, &bg);
        out.foreground = qRgb(fg.rgb.red, fg.rgb.green, fg.rgb.blue);
        out.background = qRgb(bg.rgb.red, bg.rgb.green, bg.rgb.blue);
        return out;
    }

    void appendText(QString& out, const Cell& cell) const {
        // The wide character before it has already supplied the text, so a continuation adds
        // nothing; this test must stay ahead of the kCombined one.
        if (cell.character == kWideContinuation)
            return;
        if (cell.character == 0) {
            out.append(QLatin1Char(' '));
            return;
        }
        if ((cell.character & kCombined) != 0) {
            const std::u32string& chars = combined[cell.character & ~kCombined];
            out.append(QString::fromUcs4(chars.data(), static_cast<qsizetype>(chars.size())));
            return;
        }
        const char32_t c = cell.character;
        out.append(QString::fromUcs4(&c, 1));
    }

    int scrollbackLines() const { return alt ? 0 : static_cast<int>(scrollbackCount); }

    const Line* scrollbackLine(int line) const {
        if (line < 0 || line >= scrollbackLines())
            return nullptr;
        return &scrollback[(scrollbackHead + static_cast<std::size_t>(line)) % kScrollbackLimit];
    }

    TerminalEmulator& owner;
    VTermState* state;
    int rows;
    int columns;
    // The main screen and the alternate one, as rows of cells.
    std::array<std::vector<Line>, 2> buffers;
    bool alt = false;
    bool globalReverse = false;
    // What erased and written cells take: character 0, the pen's colours and attributes.
    Cell pen{};
    // The characters of cells with combining marks, each sequence kept once.
    static constexpr std::size_t kCombinedMinimumLimit = 1u << 16;
    // The position here is the index held in cells and in combinedIndex, so the two must change
    // together and nothing may be removed from the middle without remapping the cells.
    std::vector<std::u32string> combined;
    std::unordered_map<std::u32string, std::uint32_t> combinedIndex;
    std::size_t combinedLimit = kCombinedMinimumLimit;
    // The scroll-back ring: lines without their trailing blank cells, the oldest at scrollbackHead.
    std::vector<Line> scrollback;
    std::size_t scrollbackHead = 0;
    std::size_t scrollbackCount = 0;
    // Lines that have left the top of the scroll-back, at its limit or cleared.
    std::uint64_t dropped = 0;
};

struct TerminalEmulator::Callbacks {
    static void output(const char* bytes, size_t length, void* user) {
        // Runs while libvterm is still parsing or encoding a key, so it only collects; flushOutput
        // hands the bytes over afterwards.
        static_cast<TerminalEmulator*>(user)->_pendingOutput.append(bytes, length);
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
    VTermState* state = vterm_obtain_state(_vt);
    _screen = std::make_unique<Screen>(*this, state, _rows, _columns);
    // The callbacks need a finished Screen, and the reset has to follow them: it is through them
    // that the pen gets its default colours and the main screen is erased.
    vterm_state_set_callbacks(state, Screen::table(), _screen.get());
    vterm_state_reset(state, 1);
}

TerminalEmulator::~TerminalEmulator() {
    // Runs before the members are destroyed, so the Screen that libvterm points to outlives the
    // parser.
    vterm_free(_vt);
}

void TerminalEmulator::write(std::string_view bytes) {
    if (bytes.empty())
        return;
    vterm_input_write(_vt, bytes.data(), bytes.size());
    _dirty = true;
    markDirty();
    // Comes last so that the receiver of an answer finds the whole chunk already on the screen.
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

void TerminalEmulator::resize(int columns, int rows) {
    columns = std::max(1, columns);
    rows = std::max(1, rows);
    if (columns == _columns && rows == _rows)
        return;
    _columns = columns;
    _rows = rows;
    // libvterm takes rows before columns. The call reaches Screen::resize through its callback, so
    // the cells have the new size when it returns.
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
    // Only produces bytes for the remote side; the screen changes when its reply arrives through
    // write().
    vterm_keyboard_key(_vt, vtermKeyFor(key), static_cast<VTermModifier>(mod));
    flushOutput();
}

void TerminalEmulator::typeText(const QString& text, bool ctrl, bool alt) {
    int mod = VTERM_MOD_NONE;
    if (ctrl)
        mod |= VTERM_MOD_CTRL;
    if (alt)
        mod |= VTERM_MOD_ALT;
    // Going through UCS-4 sends a character outside the basic plane once, not as two surrogates.
    for (char32_t c : text.toUcs4())
        vterm_keyboard_unichar(_vt, c, static_cast<VTermModifier>(mod));
    flushOutput();
}

void TerminalEmulator::paste(const QString& text) {
    QString normalized = text;
    // Pairs are replaced first: "a\r\nb\nc" becomes "a\rb\rc", while the other order would turn
    // the pair into two returns.
    normalized.replace(QStringLiteral("\r\n"), QStringLiteral("\r"));
    normalized.replace(QLatin1Char('\n'), QLatin1Char('\r'));
    vterm_keyboard_start_paste(_vt);
    // Appended directly to the buffer that the output callback fills, so the text falls between
    // the start and end markers.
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

bool TerminalEmulator::isAltScreen() const {
    return _screen->alt;
}

int TerminalEmulator::scrollbackLines() const {
    return _screen->scrollbackLines();
}

std::uint64_t TerminalEmulator::linesDropped() const {
    return _screen->dropped;
}

QString TerminalEmulator::lineText(int line) const {
    QString out;
    if (const Line* stored = _screen->scrollbackLine(line)) {
        for (const Cell& cell : *stored)
            _screen->appendText(out, cell);
        return trimCellLineRight(std::move(out));
    }
    const int row = line - scrollbackLines();
    if (row < 0 || row >= _rows)
        return out;
    for (const Cell& cell : _screen->shown()[static_cast<std::size_t>(row)])
        _screen->appendText(out, cell);
    return trimCellLineRight(std::move(out));
}

TerminalCell TerminalEmulator::cell(int line, int column) const {
    if (const Line* stored = _screen->scrollbackLine(line)) {
        // A column past the trimmed end of a stored line falls through to the default blank cell
        // below, as does a position outside the screen.
        if (column >= 0 && static_cast<std::size_t>(column) < stored->size()) {
            const Cell& c = (*stored)[static_cast<std::size_t>(column)];
            return _screen->toTerminalCell(c, cellWidth(stored->data(), stored->size(), column),
                                           (c.attrs & kReverse) != 0);
        }
    } else {
        const int row = line - scrollbackLines();
        if (row >= 0 && row < _rows && column >= 0 && column < _columns) {
            const Line& cells = _screen->shown()[static_cast<std::size_t>(row)];
            const Cell& c = cells[static_cast<std::size_t>(column)];
            return _screen->toTerminalCell(c, cellWidth(cells.data(), cells.size(), static_cast<std::size_t>(column)),
                                           ((c.attrs & kReverse) != 0) != _screen->globalReverse);
        }
    }
    TerminalCell out;
    out.text = QStringLiteral(" ");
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
        // The start can lie past the trimmed text: from column 8 in a line of 5 characters the
        // length would be -3, and the clamp makes it an empty piece.
        lines.append(trimCellLineRight(full.mid(start, std::max(0, end - start))));
    }
    return lines.join(QLatin1Char('\n'));
}

void TerminalEmulator::clearScrollback() {
    // The ring belongs to the main screen, so it is left alone while the alternate one hides it.
    if (_screen->alt)
        return;
    _screen->dropped += _screen->scrollbackCount;
    _screen->scrollback.clear();
    _screen->scrollback.shrink_to_fit();
    // The head must return to 0 with the emptied vector: pushSlot appends one slot at a time and
    // would otherwise index past the end.
    _screen->scrollbackHead = 0;
    _screen->scrollbackCount = 0;
    _dirty = true;
    markDirty();
}

bool TerminalEmulator::takeDirty() {
    const bool was = _dirty;
    _dirty = false;
    return was;
}

void TerminalEmulator::markDirty() {
    // Changes made while a tick is pending join it: writes at 0, 10 and 20 ms give one signal at
    // about 33 ms.
    if (!_dirty || _paintTimer.isActive())
        return;
    _paintTimer = _clock.schedule(std::chrono::duration_cast<Microseconds>(kPaintInterval), [this] {
        // The flag may have been taken since the timer was set, and then there is nothing left to
        // paint.
        if (_dirty)
            Q_EMIT repaintDue();
    });
}

void TerminalEmulator::flushOutput() {
    if (_pendingOutput.empty())
        return;
    std::string out;
    // The buffer is emptied before the handler runs, so a handler that calls back into the
    // emulator cannot send the same bytes twice. Without a handler the bytes are discarded.
    out.swap(_pendingOutput);
    if (onOutput)
        onOutput(out);
}

} // namespace zelvon
