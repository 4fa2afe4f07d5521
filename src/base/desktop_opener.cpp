#include "base/desktop_opener.h"

namespace zelvon {

namespace {

// Without a desktop nothing can be opened.
class NoDesktopOpener final : public DesktopOpener {
public:
    bool open(const QUrl&) override { return false; }
};

DesktopOpener* installedOpener = nullptr;

} // namespace

DesktopOpener& DesktopOpener::defaultOpener() {
    static NoDesktopOpener none;
    return installedOpener ? *installedOpener : none;
}

void DesktopOpener::setDefault(DesktopOpener* opener) {
    installedOpener = opener;
}

} // namespace zelvon
