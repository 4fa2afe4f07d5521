// Opening files and folders with the desktop's default handler (QDesktopServices: xdg-open on Linux).
#pragma once

#include "base/desktop_opener.h"

namespace zelvon {

class QtDesktopOpener final : public DesktopOpener {
public:
    bool open(const QUrl& fileOrFolder) override;
};

// Installs the desktop's opener as the default for the life of the process; the start-up code calls it once.
void installDesktopOpener();

} // namespace zelvon
