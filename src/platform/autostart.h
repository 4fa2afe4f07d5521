// Starting the program when the user logs in: an XDG autostart entry in the user's configuration folder.
#pragma once

#include <QString>

namespace zelvon {

class AutostartEntry {
public:
    // The program to start; its full path.
    explicit AutostartEntry(QString program);

    // $XDG_CONFIG_HOME/autostart/zelvon.desktop ($HOME/.config when the variable is not set).
    static QString path();

    // True when the entry exists, is not hidden and starts this program.
    bool enabled() const;
    // Writes (atomically) or removes the entry; answers enabled() afterwards.
    bool set(bool enabled);

private:
    QString _execLine() const;
    QString _program;
};

} // namespace zelvon
