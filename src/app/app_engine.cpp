#include "app/app_engine.h"

#include <QLayout>
#include <QMetaObject>
#include <QVBoxLayout>
#include <QWidget>

#include "widgets/theme.h"

namespace zelvon {

AppEngine::AppEngine(std::vector<std::string> entryArguments, QSize viewSize)
    : _entryArguments(std::move(entryArguments))
    , _messenger(std::make_unique<ChannelMessenger>()) {
    _view = new QWidget;
    _view->setObjectName(QStringLiteral("engineView"));
    _view->resize(viewSize);
    auto* layout = new QVBoxLayout(_view);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::none);
}

AppEngine::~AppEngine() {
    *_alive = false;
    _frameCallbacks.clear();
    // The view may already be gone with the runner's window; otherwise it goes now, with every page.
    delete _view.data();
    while (!_adopted.empty())
        _adopted.pop_back();
    _messenger.reset();
}

void AppEngine::setRootPage(QWidget* page) {
    if (!_view)
        return;
    if (_page) {
        _view->layout()->removeWidget(_page);
        _page->deleteLater();
    }
    _page = page;
    if (page)
        _view->layout()->addWidget(page);
}

void AppEngine::onNextFrame(std::function<void()> callback) {
    _frameCallbacks.push_back(std::move(callback));
    _scheduleFrame();
}

void AppEngine::forceRedraw() {
    if (_view)
        _view->update();
    _scheduleFrame();
}

void AppEngine::_scheduleFrame() {
    if (_frameScheduled || !_view)
        return;
    _frameScheduled = true;
    QMetaObject::invokeMethod(
        _view,
        [this, alive = std::weak_ptr<bool>(_alive)] {
            if (alive.lock())
                _drawFrame();
        },
        Qt::QueuedConnection);
}

void AppEngine::_drawFrame() {
    _frameScheduled = false;
    if (!_view)
        return;
    // Polishes and lays out the page tree, so that the window's first paint draws the finished page. The painting
    // itself is the window's own, when it is shown or updated: a picture drawn here before that would be thrown away.
    _view->ensurePolished();
    if (_view->layout())
        _view->layout()->activate();

    auto callbacks = std::move(_frameCallbacks);
    _frameCallbacks.clear();
    std::weak_ptr<bool> alive = _alive;
    for (auto& callback : callbacks) {
        if (!alive.lock())
            return;
        callback();
    }
}

} // namespace zelvon
