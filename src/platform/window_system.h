// The window-system layer of the runner: the scale of a screen, the system's light or dark theme for the
// title bar, and where debug output goes.
#pragma once

#include <optional>

#include <QPoint>

class QWidget;

namespace zelvon {

class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // The scale factor (dots per inch / 96) of the screen nearest to a point given in logical pixels.
    virtual double scaleAt(QPoint logicalPoint) const = 0;

    // Whether the system asks applications for the light theme; none when it does not say.
    virtual std::optional<bool> appsUseLightTheme(const QWidget& window) const = 0;
    // Draws the window's title bar dark or light.
    virtual void setDarkTitleBar(QWidget& window, bool dark) = 0;

    // Debug output: keep writing to the console of the process that started this one (false when there is
    // none), whether a debugger is attached, and a console of our own.
    virtual bool attachToParentConsole() = 0;
    virtual bool debuggerAttached() const = 0;
    virtual void openDebugConsole() = 0;
};

// Linux: scale from the toolkit's screens, the theme from the window's palette; the window manager draws
// the title bar.
class LinuxWindowSystem final : public WindowSystem {
public:
    double scaleAt(QPoint logicalPoint) const override;
    std::optional<bool> appsUseLightTheme(const QWidget& window) const override;
    void setDarkTitleBar(QWidget& window, bool dark) override;
    bool attachToParentConsole() override;
    bool debuggerAttached() const override;
    void openDebugConsole() override;
};

} // namespace zelvon
