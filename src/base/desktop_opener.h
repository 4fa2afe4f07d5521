// Opening a file or folder with the system's default handler: the seam through which the updater opens what it
// downloaded. The application installs the desktop's opener at start (src/platform/desktop_opener.h); without one
// nothing can be opened.
#pragma once

#include <QUrl>

namespace zelvon {

class DesktopOpener {
public:
    virtual ~DesktopOpener() = default;
    // Answers whether the system could open it.
    virtual bool open(const QUrl& fileOrFolder) = 0;

    // The opener installed at start, or one that opens nothing.
    static DesktopOpener& defaultOpener();
    static void setDefault(DesktopOpener* opener);
};

} // namespace zelvon
