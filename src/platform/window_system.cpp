#include "platform/window_system.h"

#include <cmath>
#include <limits>

#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QWidget>

namespace zelvon {

double LinuxWindowSystem::scaleAt(QPoint logicalPoint) const {
    const QScreen* nearest = QGuiApplication::screenAt(logicalPoint);
    if (!nearest) {
        double best = std::numeric_limits<double>::max();
        for (const QScreen* screen : QGuiApplication::screens()) {
            const QRect g = screen->geometry();
            const double dx = std::max({g.left() - logicalPoint.x(), 0, logicalPoint.x() - g.right()});
            const double dy = std::max({g.top() - logicalPoint.y(), 0, logicalPoint.y() - g.bottom()});
            const double distance = std::hypot(dx, dy);
            if (distance < best) {
                best = distance;
                nearest = screen;
            }
        }
    }
    if (!nearest)
        nearest = QGuiApplication::primaryScreen();
    return nearest ? nearest->devicePixelRatio() : 1.0;
}

std::optional<bool> LinuxWindowSystem::appsUseLightTheme(const QWidget& window) const {
    // The desktop's theme reaches the window as its palette: light text on a dark window means dark.
    const QPalette& palette = window.palette();
    return palette.color(QPalette::Window).lightness() >= palette.color(QPalette::WindowText).lightness();
}

void LinuxWindowSystem::setDarkTitleBar(QWidget& /*window*/, bool /*dark*/) {
    // The window manager draws the title bar, in the desktop's own theme: already the rule's answer.
}

bool LinuxWindowSystem::attachToParentConsole() {
    // Standard output and error are inherited from the starting process.
    return true;
}

bool LinuxWindowSystem::debuggerAttached() const {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("TracerPid:"))
            return line.mid(10).trimmed().toLongLong() != 0;
    return false;
}

void LinuxWindowSystem::openDebugConsole() {
    // Never needed: the inherited standard streams are the console.
}

} // namespace zelvon
