#include "app/activity_watcher.h"

#include <QApplication>
#include <QEvent>
#include <QInputEvent>

#include "app/entry_services.h"

namespace zelvon {

namespace {

// The desktop build never covers its window when it goes to the background.
bool privacyCoverFor(Qt::ApplicationState) {
    return false;
}

} // namespace

ActivityWatcher::ActivityWatcher(AppState& state, QObject* parent)
    : QObject(parent)
    , _state(state) {
    qApp->installEventFilter(this);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &ActivityWatcher::_onApplicationState);
    // Clearing the vault's secrets clears a secret copied to the clipboard too.
    state.clearClipboardHook = [] {
        if (entryServices().clearCopiedSecret)
            entryServices().clearCopiedSecret();
    };
}

ActivityWatcher::~ActivityWatcher() {
    if (qApp)
        qApp->removeEventFilter(this);
}

bool ActivityWatcher::isActivity(const QEvent& event) {
    switch (event.type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::TabletPress:
    case QEvent::TouchBegin:
    case QEvent::Wheel:
    case QEvent::NativeGesture:
        return true;
    default:
        return false;
    }
}

bool ActivityWatcher::eventFilter(QObject* watched, QEvent* event) {
    // Input reaches the window first and then its widgets; only the widgets' deliveries are counted.
    auto* receiver = qobject_cast<QWidget*>(watched);
    if (receiver && isActivity(*event)) {
        const auto* input = dynamic_cast<const QInputEvent*>(event);
        const quint64 timestamp = input ? input->timestamp() : 0;
        // An event the receiver left unhandled travels on to its parents: the same input, counted once.
        const bool propagated = _lastReceiver && event->type() == _lastType && timestamp == _lastTimestamp &&
                                receiver != _lastReceiver && receiver->isAncestorOf(_lastReceiver);
        _lastReceiver = receiver;
        _lastTimestamp = timestamp;
        _lastType = event->type();
        if (!propagated)
            _state.noteActivity();
    }
    return QObject::eventFilter(watched, event);
}

void ActivityWatcher::_onApplicationState(Qt::ApplicationState state) {
    const bool cover = privacyCoverFor(state);
    if (cover != _cover) {
        _cover = cover;
        Q_EMIT coverChanged(cover);
    }
    switch (state) {
    case Qt::ApplicationSuspended:
    case Qt::ApplicationHidden:
        _state.onBackgrounded();
        break;
    case Qt::ApplicationActive:
        _state.onResumed();
        break;
    case Qt::ApplicationInactive:
        break;
    }
}

} // namespace zelvon
