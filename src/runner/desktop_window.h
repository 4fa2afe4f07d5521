// A top-level window of the runner: created hidden at a scaled position and size, with a minimum size, a
// title bar that follows the system theme and one child view that fills it.
#pragma once

#include <memory>

#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

namespace zelvon {

class WindowSystem;

// What the window passes to handleMessage.
enum class WindowMessage {
    close,       // the user or the program asks the window to close
    resize,      // the client area changed size
    activate,    // the window became the active window
    deactivate,  // the window stopped being the active window
    themeChange, // the system theme or colours changed
    reopen,      // a later start of the program asks this window to show itself
    quickSearch, // a later start of the program asks for the quick-search window
};

// Logical minimum size of a window.
inline constexpr QSize minimumWindowSize{360, 400};

// A logical rectangle on a screen with the given scale, in device pixels (each value truncated).
QRect scaleRect(QRect logical, double scale);
// A logical size in device pixels (each value truncated).
QSize scaleSize(QSize logical, double scale);

class DesktopWindow {
public:
    explicit DesktopWindow(WindowSystem& windowSystem);
    virtual ~DesktopWindow();
    DesktopWindow(const DesktopWindow&) = delete;
    DesktopWindow& operator=(const DesktopWindow&) = delete;

    // Creates the window, hidden, with its origin and size (logical pixels) scaled for the screen nearest to
    // the origin; answers onCreated().
    bool createWindow(const QString& title, QPoint origin, QSize size);
    // Runs onDestroying() and closes the window, if there is one.
    void destroyWindow();
    // Shows the window in its normal state; answers whether it was visible before.
    bool showWindow();
    // Makes the widget the child that fills the window, and gives it the keyboard focus.
    void embedContent(QWidget* content);
    // When set, the program's event loop ends when the window is destroyed.
    void setQuitOnClose(bool quitOnClose) { _quitOnClose = quitOnClose; }
    // Hands a message to the window as if the system had sent it; answers whether it was handled.
    bool sendMessage(WindowMessage message) { return handleMessage(message); }

    QWidget* handle() const;
    QRect clientArea() const;
    // The window's geometry in device pixels, as created.
    QRect deviceGeometry() const { return _deviceGeometry; }
    double scale() const { return _scale; }
    // Dark title bar when the system asks for the dark theme; left alone when it does not say.
    void applyTitleBarTheme();

protected:
    // Answers true when the message was handled and goes no further (a handled close keeps the window).
    virtual bool handleMessage(WindowMessage message);
    virtual bool onCreated() { return true; }
    virtual void onDestroying() {}

    WindowSystem& windowSystem() { return _windowSystem; }

private:
    class Frame;
    friend class Frame;

    void _windowClosed();

    WindowSystem& _windowSystem;
    QPointer<QWidget> _window;
    QPointer<QWidget> _content;
    bool _quitOnClose = false;
    double _scale = 1.0;
    QRect _deviceGeometry;
};

} // namespace zelvon
