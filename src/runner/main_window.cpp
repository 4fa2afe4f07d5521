#include "runner/main_window.h"

#include <QLoggingCategory>
#include <QWidget>

#include "platform/clipboard.h"
#include "runner/quick_access_host.h"
#include "runner/secure_clipboard_host.h"

namespace zelvon {

Q_LOGGING_CATEGORY(mainWindowLog, "zelvon.runner")

MainWindow::MainWindow(WindowSystem& windowSystem, EngineProject project, EngineFactory engineFactory)
    : DesktopWindow(windowSystem)
    , _project(std::move(project))
    , _engineFactory(std::move(engineFactory)) {}

MainWindow::~MainWindow() {
    destroyWindow();
}

bool MainWindow::onCreated() {
    if (!DesktopWindow::onCreated())
        return false;
    _engine = _engineFactory ? _engineFactory(_project, clientArea().size()) : nullptr;
    if (!_engine || !_engine->view()) {
        qCWarning(mainWindowLog, "The UI engine could not be started");
        return false;
    }
    embedContent(_engine->view());
    // The runner's own channel hosts. The secure-clipboard host lives on after the window (process-wide).
    SecureClipboardHost::create(_engine->messenger(), Clipboard::defaultClipboard());
    QuickAccessHost::create(_engine->messenger(), handle());
    _engine->onNextFrame([this] {
        showWindow();
        qCDebug(mainWindowLog, "Main window shown after the first frame");
    });
    _engine->forceRedraw();
    return true;
}

void MainWindow::onDestroying() {
    // The quick-access host goes before the engine whose messenger it uses.
    QuickAccessHost::destroy();
    // Releasing the engine ends the module's view and everything the module made.
    _engine.reset();
}

bool MainWindow::handleMessage(WindowMessage message) {
    if (_firstLook && _firstLook(message))
        return true;
    if (message == WindowMessage::reopen)
        qCDebug(mainWindowLog, "Reopen message received");
    if (message == WindowMessage::quickSearch)
        qCDebug(mainWindowLog, "Quick search asked by a later start");
    // The quick-access host shows the window itself, or hands the request to the application in quick mode; it
    // hands quick search to the application.
    if (QuickAccessHost::handleWindowMessage(message))
        return true;
    // Without the host, nobody can open quick search: the window is shown instead.
    if (message == WindowMessage::reopen || message == WindowMessage::quickSearch) {
        _showMainWindow();
        return true;
    }
    return DesktopWindow::handleMessage(message);
}

void MainWindow::_showMainWindow() {
    QWidget* window = handle();
    if (!window)
        return;
    if (!window->isVisible())
        window->show();
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
}

} // namespace zelvon
