// The terminal model over libvterm: remote text is parsed as it arrives, the screen is repainted on a timer, and
// the view only reads. Keeps 10,000 lines of scroll-back, an alternate screen, named-key and paste input, and
// reports what it wants sent and its size changes through callbacks.
#pragma once

#ifndef Q_MOC_RUN // moc cannot parse the C++20 standard headers
#include <chrono>
#endif
#ifndef Q_MOC_RUN // moc cannot parse the C++20 standard headers
#include <compare>
#endif
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QRgb>
#include <QString>

#ifndef Q_MOC_RUN // moc cannot parse the C++20 standard headers
#include "base/clock.h"
#endif

struct VTerm;

namespace zelvon {

// Keys that the emulator turns into their escape sequences.
enum class TerminalKey {
    escape,
    tab,
    enter,
    backspace,
    up,
    down,
    left,
    right,
    home,
    end,
    pageUp,
    pageDown,
    insert,
    del
};

// A place in the current buffer: line 0 is the oldest scroll-back line; the screen follows the scroll-back.
struct TerminalPosition {
    int line = 0;
    int column = 0;
    auto operator<=>(const TerminalPosition&) const = default;
};

// A selected stretch of the buffer, from start up to end (end's column excluded).
struct TerminalSelection {
    TerminalPosition start{};
    TerminalPosition end{};
};

// One cell as the view paints it.
struct TerminalCell {
    QString text{};
    int width = 1;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool blink = false;
    bool reverse = false;
    bool strike = false;
    QRgb foreground = 0;
    QRgb background = 0;
    bool defaultForeground = true;
    bool defaultBackground = true;
};

class TerminalEmulator : public QObject {
    Q_OBJECT
public:
    static constexpr int kScrollbackLimit = 10000;
    static constexpr std::chrono::milliseconds kPaintInterval{33};

    explicit TerminalEmulator(int columns = 80, int rows = 24, Clock* clock = nullptr, QObject* parent = nullptr);
    ~TerminalEmulator() override;
    TerminalEmulator(const TerminalEmulator&) = delete;
    TerminalEmulator& operator=(const TerminalEmulator&) = delete;

    // What the emulator wants sent to the remote side: typed text, key sequences, pastes and answers to status
    // queries. Called after the operation that produced it, never in the middle of parsing.
    std::function<void(const std::string& bytes)> onOutput;
    // A new size (columns, rows).
    std::function<void(int columns, int rows)> onResize;

    // Parses remote output (valid UTF-8) at once; the screen is repainted on the next paint tick.
    void write(std::string_view bytes);
    void write(const QString& text);
    // Replaces the 16 ANSI colours (0-7 and their bright forms 8-15); the 256-colour cube and greys stay.
    void setAnsiPalette(const std::array<QRgb, 16>& colours);
    // Changes the size; reports it through onResize when it changed.
    void resize(int columns, int rows);
    // Turns a named key into its sequence, with the ctrl, alt and shift flags.
    void pressKey(TerminalKey key, bool ctrl = false, bool alt = false, bool shift = false);
    // Keyboard text, one character at a time, with the ctrl and alt flags.
    void typeText(const QString& text, bool ctrl = false, bool alt = false);
    // A paste: wrapped in bracketed-paste markers when the remote side turned that mode on; line ends become CR.
    void paste(const QString& text);

    int columns() const { return _columns; }
    int rows() const { return _rows; }
    // Whether the alternate screen (of a full-screen program) is shown.
    bool isAltScreen() const;
    // The cursor on the screen (row 0 is the top screen row).
    TerminalPosition cursor() const;
    // The text of the cursor's screen line without its trailing white space.
    QString cursorLineText() const;

    // Scroll-back lines of the current buffer (none while the alternate screen shows).
    int scrollbackLines() const;
    // Scroll-back plus screen lines of the current buffer.
    int lineCount() const { return scrollbackLines() + _rows; }
    // How many lines have left the top of the scroll-back so far (dropped at its limit, or cleared): the lines of
    // the main buffer are numbered from the first line ever written minus this.
    std::uint64_t linesDropped() const;
    // The text of a line of the current buffer without its trailing white space.
    QString lineText(int line) const;
    TerminalCell cell(int line, int column) const;
    // The text between two positions (end column excluded), lines joined with "\n", each without trailing space.
    QString text(TerminalPosition from, TerminalPosition to) const;
    // Empties the scroll-back of the current buffer.
    void clearScrollback();

    // Whether anything changed since the last call; the painter calls it on repaintDue.
    bool takeDirty();

Q_SIGNALS:
    // The screen changed; emitted at most once per paint interval.
    void repaintDue();

private:
    struct Callbacks;
    friend struct Callbacks;
    struct Screen;

    void markDirty();
    void flushOutput();

    VTerm* _vt = nullptr;
    Clock& _clock;
    int _columns;
    int _rows;
    bool _dirty = false;
    TimerHandle _paintTimer;
    std::string _pendingOutput;
    // The cells of both screens and the scroll-back, kept on libvterm's state layer.
    std::unique_ptr<Screen> _screen;
};

// Holds the selection of a terminal view.
class TerminalViewController {
public:
    bool hasSelection() const { return _selection.has_value(); }
    const std::optional<TerminalSelection>& selection() const { return _selection; }
    void select(TerminalSelection selection) { _selection = selection; }
    void clearSelection() { _selection.reset(); }

private:
    std::optional<TerminalSelection> _selection;
};

} // namespace zelvon
