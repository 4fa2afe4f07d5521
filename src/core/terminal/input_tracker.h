// Follows the command line being typed into a terminal from the keystrokes sent, without asking the remote shell.
#pragma once

#include <vector>

#include <QString>

namespace zelvon {

class InputLineTracker {
public:
    // The command line so far.
    const QString& line() const { return _line; }
    // Whether the line is known: false after a keystroke whose effect on the remote line cannot be followed
    // (Tab completion, cursor keys, other control characters) until the next line begins.
    bool tracking() const { return _tracking; }

    void reset();
    // Feeds the text being sent; answers the lines it completes, in order (trailing white space removed, none
    // blank).
    std::vector<QString> feed(const QString& text);

private:
    QString _line;
    bool _tracking = true;
};

// The text without its trailing white space.
QString trimTrailingSpace(const QString& text);
// Deletes the last word with the spaces after it (the first match of \S*\s* at the end).
QString deleteLastWord(const QString& line);

} // namespace zelvon
