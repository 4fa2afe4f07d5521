// Starting the program when the user logs in: an XDG autostart entry in the user's configuration folder, named
// after the application id, that starts the installed program by its name.
#pragma once

#include <QString>

namespace zelvon {

class AutostartEntry {
public:
    // $XDG_CONFIG_HOME/autostart/com.zelvon.Zelvon.desktop ($HOME/.config when the variable is not set).
    static QString path();
    // The entry that earlier versions wrote, zelvon.desktop in the same folder, with the path of the program that
    // wrote it.
    static QString earlierPath();
    // The text of the entry: the installed program, found on the search path, with the program's icon.
    static QByteArray entryText();

    // True when the entry exists, is not hidden and starts the installed program.
    bool enabled() const;
    // Writes (atomically) or removes the entry; answers enabled() afterwards.
    bool set(bool enabled);
    // Replaces an entry of an earlier version with the current one, so that a user who turned start-at-login on
    // keeps exactly one entry and one start: the current entry is written when the earlier one was on, then the
    // earlier one is removed. An entry of that name that this program did not write is left alone.
    void moveEarlierEntry();
};

} // namespace zelvon
