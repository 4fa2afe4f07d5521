// The terminal's reading aid for screen readers: the view is labelled with the server's name, its output is
// offered as read-only text to review and told to accessibility clients as it arrives, and one action reads the
// last lines.
#pragma once

#include <chrono>

#include <QString>
#include <QStringList>

class QWidget;

namespace zelvon {

class TerminalEmulator;
class TerminalView;

inline constexpr const char* kReadLastLinesAction = "Read the last lines";
// New output is told once it has paused this long, or this long after it began when it keeps coming; of a long run
// only the last lines.
inline constexpr std::chrono::milliseconds kTerminalOfferAfterPause{150};
inline constexpr std::chrono::milliseconds kTerminalOfferAtLatest{1000};
inline constexpr int kTerminalOfferedLines = 40;

// The output as a screen reader reviews it: every line of the scroll-back and the screen, without trailing white
// space, joined with line breaks and ending at the later of the cursor's line and the last line with text; the
// cursor as an offset into that text.
struct TerminalOutputText {
    QString text;
    int cursorOffset = 0;
};
TerminalOutputText terminalOutput(const TerminalEmulator& emulator);

// Up to the last 10 lines of the current buffer that hold more than white space, trailing white space removed,
// top first.
QStringList lastTerminalLines(const TerminalEmulator& emulator);

// Labels the view for its session's server and makes its accessible interface offer the reading action.
void attachTerminalSemantics(TerminalView* view, const QString& serverName);
// What the reading action announces (politely): the last lines joined with line breaks, or that it is empty.
void readLastTerminalLines(TerminalView* view);

} // namespace zelvon
