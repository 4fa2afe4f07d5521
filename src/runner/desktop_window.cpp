/*
 * Holds one frame widget and the content inside it, and turns the frame's Qt events into
 * WindowMessage values for the virtual handleMessage. createWindow scales the logical geometry to
 * device pixels, converts it back for Qt and ends in onCreated; destroyWindow begins with
 * onDestroying, so a derived class can build and release its content around the widget's life.
 * Both widgets sit in QPointers, which turn null when Qt deletes the widget.
 */
#include "runner/desktop_window.h"

#include <cmath>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QWidget>

#include "platform/window_system.h"

namespace zelvon {

namespace {

// Truncation goes toward zero: 101 at scale 1.5 is 151.5 and gives 151, and -101 gives -151.
int scaled(int value, double scale) {
    return static_cast<int>(std::trunc(value * scale));
}

// Back from device pixels to the toolkit's device-independent pixels.
int unscaled(int value, double scale) {
    // Rounding makes up for the truncation in scaled: 151 / 1.5 is 100.67 and returns to 101,
    // where truncating again would give 100.
    return static_cast<int>(std::lround(value / scale));
}

} // namespace

QRect scaleRect(QRect logical, double scale) {
    return QRect(scaled(logical.x(), scale), scaled(logical.y(), scale), scaled(logical.width(), scale),
                 scaled(logical.height(), scale));
}

QSize scaleSize(QSize logical, double scale) {
    return QSize(scaled(logical.width(), scale), scaled(logical.height(), scale));
}

// The top-level widget; turns its events into messages for the DesktopWindow.
class DesktopWindow::Frame final : public QWidget {
public:
    explicit Frame(DesktopWindow& owner)
        : _owner(owner) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // Only for a close does the answer matter to the frame; the other events ignore it.
        if (_owner.handleMessage(WindowMessage::close)) {
            event->ignore();
            return;
        }
        event->accept();
        _owner._windowClosed();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        _owner.handleMessage(WindowMessage::resize);
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        switch (event->type()) {
        case QEvent::ActivationChange:
            // Qt sends the same event for gaining and losing activation, so the current state
            // tells which one it was.
            _owner.handleMessage(isActiveWindow() ? WindowMessage::activate : WindowMessage::deactivate);
            break;
        case QEvent::PaletteChange:
        case QEvent::ThemeChange:
            _owner.handleMessage(WindowMessage::themeChange);
            break;
        default:
            break;
        }
    }

private:
    DesktopWindow& _owner;
};

DesktopWindow::DesktopWindow(WindowSystem& windowSystem)
    : _windowSystem(windowSystem) {}

DesktopWindow::~DesktopWindow() {
    // During this destructor onDestroying resolves to the base version, so a derived class that
    // overrides it has to call destroyWindow in its own destructor, as MainWindow does.
    destroyWindow();
}

bool DesktopWindow::createWindow(const QString& title, QPoint origin, QSize size) {
    // This runs onDestroying even before the first window exists, so overrides must cope with
    // having nothing to release.
    destroyWindow();
    _scale = _windowSystem.scaleAt(origin);
    // The negated test also catches NaN, which a plain comparison with zero or less would let
    // through to the divisions below.
    if (!(_scale > 0))
        _scale = 1.0;
    _deviceGeometry = scaleRect(QRect(origin, size), _scale);
    const QSize deviceMinimum = scaleSize(minimumWindowSize, _scale);

    auto* frame = new Frame(*this);
    frame->setAttribute(Qt::WA_DeleteOnClose, false);
    frame->setWindowTitle(title);
    frame->setMinimumSize(unscaled(deviceMinimum.width(), _scale), unscaled(deviceMinimum.height(), _scale));
    frame->move(unscaled(_deviceGeometry.x(), _scale), unscaled(_deviceGeometry.y(), _scale));
    frame->resize(unscaled(_deviceGeometry.width(), _scale), unscaled(_deviceGeometry.height(), _scale));
    // Set before the next two calls, because both the title bar and onCreated reach the window
    // through this member.
    _window = frame;
    applyTitleBarTheme();
    return onCreated();
}

void DesktopWindow::destroyWindow() {
    onDestroying();
    if (_window) {
        QWidget* window = _window;
        _window = nullptr;
        window->hide();
        // Deletion is deferred because this may run inside the frame's own closeEvent.
        window->deleteLater();
    }
}

// Reached only from an accepted close event; calling destroyWindow directly does not end the event
// loop.
void DesktopWindow::_windowClosed() {
    destroyWindow();
    if (_quitOnClose)
        QCoreApplication::exit(0);
}

bool DesktopWindow::showWindow() {
    if (!_window)
        return false;
    const bool wasVisible = _window->isVisible();
    _window->showNormal();
    return wasVisible;
}

void DesktopWindow::embedContent(QWidget* content) {
    if (!_window || !content)
        return;
    _content = content;
    // setParent hides the widget and makes the window its owner, hence the show call below.
    content->setParent(_window);
    content->setGeometry(_window->rect());
    content->show();
    content->update();
    content->setFocus();
}

QWidget* DesktopWindow::handle() const {
    return _window;
}

QRect DesktopWindow::clientArea() const {
    return _window ? _window->rect() : QRect();
}

void DesktopWindow::applyTitleBarTheme() {
    if (!_window)
        return;
    const std::optional<bool> light = _windowSystem.appsUseLightTheme(*_window);
    if (light)
        _windowSystem.setDarkTitleBar(*_window, !*light);
}

bool DesktopWindow::handleMessage(WindowMessage message) {
    switch (message) {
    case WindowMessage::close:
        return false;
    case WindowMessage::resize:
        if (_window && _content)
            _content->setGeometry(_window->rect());
        return true;
    case WindowMessage::activate:
        if (_content)
            _content->setFocus();
        return true;
    case WindowMessage::themeChange:
        applyTitleBarTheme();
        return true;
    case WindowMessage::deactivate:
    case WindowMessage::reopen:
    case WindowMessage::quickSearch:
        return false;
    }
    return false;
}

} // namespace zelvon
