#include "runner/startup_marks.h"

#include <cstdio>

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace zelvon {

namespace {

// The object name of the sign-in page (the page the root view shows for a signed-out profile).
const QString kSignInPage = QStringLiteral("authScreen");

bool onSignInPage(const QWidget* widget) {
    for (; widget; widget = widget->parentWidget())
        if (widget->objectName() == kSignInPage)
            return true;
    return false;
}

class StartupMarks final : public QObject {
public:
    StartupMarks(std::chrono::steady_clock::time_point started, bool quit, QObject* parent)
        : QObject(parent)
        , _started(started)
        , _quit(quit) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint || !watched->isWidgetType())
            return false;
        // A widget painted into an image while its window is still hidden (the engine's first frame) is not on
        // the screen yet.
        const auto* widget = static_cast<QWidget*>(watched);
        if (!widget->isVisible())
            return false;
        if (!_windowPainted) {
            _windowPainted = true;
            _markAfterPaint("first-paint", false);
        }
        if (!_signInPainted && onSignInPage(widget)) {
            _signInPainted = true;
            _markAfterPaint("sign-in-page", _quit);
        }
        return false;
    }

private:
    // The mark is taken when the event loop turns again, after the whole window has been painted.
    void _markAfterPaint(const char* name, bool thenQuit) {
        QTimer::singleShot(0, this, [this, name, thenQuit] {
            const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - _started);
            std::fprintf(stderr, "zelvon-startup: %s %.1f ms\n", name, elapsed.count());
            if (thenQuit)
                QCoreApplication::exit(0);
        });
    }

    std::chrono::steady_clock::time_point _started;
    bool _quit;
    bool _windowPainted = false;
    bool _signInPainted = false;
};

} // namespace

void installStartupMarks(QApplication& application, std::chrono::steady_clock::time_point started) {
    const QByteArray mode = qgetenv("ZELVON_STARTUP_MARKS");
    if (mode.isEmpty())
        return;
    application.installEventFilter(new StartupMarks(started, mode == "quit", &application));
}

} // namespace zelvon
