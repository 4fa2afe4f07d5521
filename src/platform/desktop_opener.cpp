/*
 * Passes URLs to Qt's desktop services; the opener is static so that the installed pointer stays
 * valid.
 */
#include "platform/desktop_opener.h"

#include <QDesktopServices>

namespace zelvon {

bool QtDesktopOpener::open(const QUrl& fileOrFolder) {
    return QDesktopServices::openUrl(fileOrFolder);
}

void installDesktopOpener() {
    static QtDesktopOpener opener;
    DesktopOpener::setDefault(&opener);
}

} // namespace zelvon
