// The terminal model over libvterm and the streaming UTF-8 repair in front of it.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/terminal/terminal_emulator.h"
#include "core/terminal/utf8_repair.h"

namespace zelvon {
namespace {

// Feeds the chunks in order and joins the repaired pieces. finish() has to come last: the next
// chunk may still complete a sequence left open by this one, so it can be given up only once the
// stream is over.
std::string feedAll(Utf8Repair& repair, const std::vector<std::string>& chunks) {
    std::string out;
    for (const std::string& chunk : chunks)
        out += std::string(repair.feed(chunk));
    out += std::string(repair.finish());
    return out;
}

TEST(Utf8Repair, KeepsSplitCharactersWholeAndReplacesMalformedSequences) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string expected;
    };
    const std::string euro = "\xE2\x82\xAC";
    const std::string smile = "\xF0\x9F\x98\x80";
    const std::string bad = "\xEF\xBF\xBD";
    // The number of replacements follows from where a sequence stops being possible. E2 82 is a
    // valid start cut short, so it becomes one; C0 can never start a character, A0 cannot follow
    // ED and 90 cannot follow F4, so there each byte gets its own. The long runs place characters
    // around eight-byte boundaries: after "abcdefg" the euro sign starts at offset 7, and after
    // "012345" the next one starts at offset 16.
    const std::vector<Case> cases = {
        {"plain text passes", {"hello", " world"}, "hello world"},
        {"three-byte character split 1+2",
         {"a\xE2", "\x82\xAC"
                   "b"},
         "a" + euro + "b"},
        {"four-byte character split byte by byte", {"\xF0", "\x9F", "\x98", "\x80"}, smile},
        {"lone continuation byte",
         {"a\x80"
          "b"},
         "a" + bad + "b"},
        {"truncated sequence followed by ASCII", {"\xE2\x82", "x"}, bad + "x"},
        {"overlong form", {"\xC0\xAF"}, bad + bad},
        {"surrogate code point", {"\xED\xA0\x80"}, bad + bad + bad},
        {"above U+10FFFF", {"\xF4\x90\x80\x80"}, bad + bad + bad + bad},
        {"incomplete at the end of the stream", {"ok\xF0\x9F"}, "ok" + bad},
        {"empty chunks", {"", "abc", ""}, "abc"},
        {"characters at the end and the start of eight-byte words",
         {"abcdefg" + euro + "012345" + euro + "x"},
         "abcdefg" + euro + "012345" + euro + "x"},
        {"character split after a long ASCII run",
         {"0123456789abcde\xE2", "\x82\xAC" + std::string(20, 'z')},
         "0123456789abcde" + euro + std::string(20, 'z')},
        {"malformed byte after a long ASCII run",
         {"0123456789abcdef\x80"
          "xyz"},
         "0123456789abcdef" + bad + "xyz"},
    };
    for (const Case& c : cases) {
        // A new object for each case, so that bytes held back from one stream cannot leak into the
        // next.
        Utf8Repair repair;
        EXPECT_EQ(feedAll(repair, c.chunks), c.expected) << c.name;
    }
}

TEST(TerminalEmulator, WritesTextAndReadsTheCursorLine) {
    ManualClock clock;
    TerminalEmulator terminal(40, 5, &clock);
    terminal.write(std::string_view("user@host:~$ ls -la   "));
    EXPECT_EQ(terminal.cursorLineText(), QStringLiteral("user@host:~$ ls -la"));
    terminal.write(std::string_view("\r\n\033[1;31mred\033[0m \xE2\x82\xAC wide\xE4\xB8\xAD!"));
    EXPECT_EQ(terminal.cursorLineText(), QStringLiteral("red \u20AC wide\u4E2D!"));
    const TerminalCell red = terminal.cell(1, 0);
    EXPECT_EQ(red.text, QStringLiteral("r"));
    EXPECT_TRUE(red.bold);
    EXPECT_FALSE(red.defaultForeground);
    // "red " fills columns 0 to 3, the euro sign column 4, a blank column 5 and "wide" columns 6
    // to 9, so the Chinese character starts at column 10.
    EXPECT_EQ(terminal.cell(1, 10).width, 2);
}

TEST(TerminalEmulator, KeepsTenThousandLinesOfScrollback) {
    ManualClock clock;
    TerminalEmulator terminal(20, 4, &clock);
    std::string text;
    for (int i = 0; i < TerminalEmulator::kScrollbackLimit + 50; ++i)
        text += "line " + std::to_string(i) + "\r\n";
    terminal.write(text);
    EXPECT_EQ(terminal.scrollbackLines(), TerminalEmulator::kScrollbackLimit);
    EXPECT_EQ(terminal.lineText(0), QStringLiteral("line 47"));
    EXPECT_EQ(terminal.lineText(terminal.scrollbackLines() - 1), QStringLiteral("line 10046"));
    EXPECT_EQ(terminal.text({1, 2}, {2, 4}), QStringLiteral("ne 48\nline"));
    terminal.clearScrollback();
    EXPECT_EQ(terminal.scrollbackLines(), 0);
    EXPECT_EQ(terminal.lineText(0), QStringLiteral("line 10047"));
}

// Everything the view paints of a cell, as one comparable string.
std::string paintedCell(const TerminalCell& c) {
    return c.text.toStdString() + "|" + std::to_string(c.width) + "|" + std::to_string(c.bold) +
           std::to_string(c.italic) + std::to_string(c.underline) + std::to_string(c.blink) +
           std::to_string(c.reverse) + std::to_string(c.strike) + "|" + std::to_string(c.foreground) + "/" +
           std::to_string(c.background) + "|" + std::to_string(c.defaultForeground) +
           std::to_string(c.defaultBackground);
}

std::vector<std::string> paintedLine(const TerminalEmulator& terminal, int line, int columns) {
    std::vector<std::string> cells;
    for (int column = 0; column < columns; ++column)
        cells.push_back(paintedCell(terminal.cell(line, column)));
    return cells;
}

TEST(TerminalEmulator, ScrollbackKeepsCellsAsTheScreenShowedThem) {
    struct Case {
        const char* name;
        std::string line;
        // The columns up to the last one that is not blank (a line keeps no trailing blanks in the scroll-back).
        int columns;
    };
    // The widths count cells, not characters or bytes: two wide characters between a and b make 1
    // + 2 + 2 + 1 = 6, and the combining accent shares the cell of its e, which leaves 7.
    const std::vector<Case> cases = {
        {"plain text", "plain text", 10},
        {"colours and attributes",
         "\033[1;3;4;31;42mbold\033[0m \033[7;9;38;5;208mrev\033[0m \033[38;2;1;2;3;48;5;17mrgb", 12},
        {"wide characters",
         "a\xE4\xB8\xAD\xE6\x96\x87"
         "b",
         6},
        {"a combining character", "cafe\xCC\x81 ok", 7},
        {"coloured background to the last column", "\033[44m" + std::string(12, ' ') + "\033[0m", 12},
    };
    for (const Case& c : cases) {
        ManualClock clock;
        TerminalEmulator terminal(12, 3, &clock);
        terminal.write(std::string_view(c.line));
        const QString text = terminal.lineText(0);
        const std::vector<std::string> onScreen = paintedLine(terminal, 0, c.columns);
        // The cursor is on the first of three rows, so two line feeds reach the last row and the
        // third pushes exactly one line out.
        terminal.write(std::string_view("\r\n\r\n\r\n"));
        ASSERT_EQ(terminal.scrollbackLines(), 1) << c.name;
        EXPECT_EQ(terminal.lineText(0), text) << c.name;
        EXPECT_EQ(paintedLine(terminal, 0, c.columns), onScreen) << c.name << ": in the scroll-back";
        // A fourth row pulls the line back out of the scroll-back, so the cells are also compared
        // after the return trip.
        terminal.resize(12, 4);
        ASSERT_EQ(terminal.scrollbackLines(), 0) << c.name;
        EXPECT_EQ(terminal.lineText(0), text) << c.name;
        EXPECT_EQ(paintedLine(terminal, 0, c.columns), onScreen) << c.name << ": back on the screen";
    }
}

TEST(TerminalEmulator, AlternateScreenHidesTheScrollback) {
    ManualClock clock;
    TerminalEmulator terminal(20, 3, &clock);
    terminal.write(std::string_view("a\r\nb\r\nc\r\nd"));
    EXPECT_EQ(terminal.scrollbackLines(), 1);
    // Mode 1049 switches to the alternate screen. The scroll-back is hidden, not deleted: "a",
    // pushed out by the fourth line, is there again after the switch back.
    terminal.write(std::string_view("\033[?1049h"));
    EXPECT_TRUE(terminal.isAltScreen());
    EXPECT_EQ(terminal.scrollbackLines(), 0);
    terminal.write(std::string_view("\033[?1049l"));
    EXPECT_FALSE(terminal.isAltScreen());
    EXPECT_EQ(terminal.lineText(0), QStringLiteral("a"));
}

TEST(TerminalEmulator, ReportsInputAnswersAndSizeChanges) {
    ManualClock clock;
    TerminalEmulator terminal(80, 24, &clock);
    std::vector<std::string> sent;
    std::vector<std::pair<int, int>> sizes;
    // A key press, a typed text, a paste or an answer arrives here as one call, so the six entries
    // below follow the order of the actions.
    terminal.onOutput = [&](const std::string& bytes) { sent.push_back(bytes); };
    terminal.onResize = [&](int columns, int rows) { sizes.emplace_back(columns, rows); };

    terminal.pressKey(TerminalKey::up);
    // The last argument yields modifier 3 in the sequence, which is how xterm encodes Alt (1 plus
    // 2).
    terminal.pressKey(TerminalKey::left, false, true);
    terminal.typeText(QStringLiteral("h\u00E9"));
    terminal.paste(QStringLiteral("echo 1\necho 2"));
    // Turns on bracketed paste, so the next paste is wrapped in markers while the one before went
    // out bare, its line feed sent as a carriage return.
    terminal.write(std::string_view("\033[?2004h"));
    terminal.paste(QStringLiteral("x"));
    // The answer is still row 1, column 1, because pressed, typed and pasted input goes out
    // without being drawn.
    terminal.write(std::string_view("\033[6n"));
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0], "\033[A");
    EXPECT_EQ(sent[1], "\033[1;3D");
    EXPECT_EQ(sent[2], "h\xC3\xA9");
    EXPECT_EQ(sent[3], "echo 1\recho 2");
    EXPECT_EQ(sent[4], "\033[200~x\033[201~");
    EXPECT_EQ(sent[5], "\033[1;1R") << "the answer to a cursor-position query is sent after parsing";

    terminal.resize(100, 30);
    terminal.resize(100, 30);
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{100, 30}}));
}

TEST(TerminalEmulator, RepaintsOnTheTimerNotOnEveryWrite) {
    ManualClock clock;
    TerminalEmulator terminal(80, 24, &clock);
    int repaints = 0;
    QObject::connect(&terminal, &TerminalEmulator::repaintDue, [&] { ++repaints; });
    for (int i = 0; i < 100; ++i)
        terminal.write(std::string_view("x"));
    EXPECT_EQ(repaints, 0);
    // The clock stood still during the hundred writes, so they share one paint interval, and 32 ms
    // is one short of its end.
    clock.advance(std::chrono::milliseconds(32));
    EXPECT_EQ(repaints, 0);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(repaints, 1);
    // takeDirty() answers whether something changed and clears that state, so asking again gives
    // false.
    EXPECT_TRUE(terminal.takeDirty());
    EXPECT_FALSE(terminal.takeDirty());
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(repaints, 1) << "nothing changed, nothing to paint";
    terminal.write(std::string_view("y"));
    clock.advance(TerminalEmulator::kPaintInterval);
    EXPECT_EQ(repaints, 2);
}

} // namespace
} // namespace zelvon
