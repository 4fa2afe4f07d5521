// The terminal's reading aid for screen readers: the view is one container labelled with the server's name, its
// output is not read out as it arrives, and one action reads the last lines on request.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace zelvon {

class TerminalEmulator;
class TerminalView;

inline constexpr const char* kReadLastLinesAction = "Read the last lines";

// Up to the last 10 lines of the current buffer that hold more than white space, trailing white space removed,
// top first.
QStringList lastTerminalLines(const TerminalEmulator& emulator);

// Labels the view for its session's server and makes its accessible interface offer the reading action.
void attachTerminalSemantics(TerminalView* view, const QString& serverName);
// What the reading action announces (politely): the last lines joined with line breaks, or that it is empty.
void readLastTerminalLines(TerminalView* view);

} // namespace zelvon
