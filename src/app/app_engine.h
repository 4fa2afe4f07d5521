// The application module's side of the engine: its end of the channels, the view the runner embeds, the
// page tree inside it, and its frames.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include "platform/channel_messenger.h"

namespace zelvon {

class AppEngine {
public:
    AppEngine(std::vector<std::string> entryArguments, QSize viewSize);
    // Ends the page tree, then detaches the channels from the runner.
    ~AppEngine();
    AppEngine(const AppEngine&) = delete;
    AppEngine& operator=(const AppEngine&) = delete;

    // The module's end of the channels; handlers of module channels are registered here.
    ChannelMessenger& messenger() { return *_messenger; }
    // The command line after the program name, UTF-8.
    const std::vector<std::string>& entryArguments() const { return _entryArguments; }

    // The view that the runner embeds; the root page fills it.
    QWidget* view() const { return _view; }
    // Replaces the root page (the view takes it over).
    void setRootPage(QWidget* page);
    QWidget* rootPage() const { return _page; }

    // Keeps an object of the application (its state, its controllers) until the engine ends; objects go after
    // the view, newest first.
    template <typename T> T* adopt(std::unique_ptr<T> object) {
        T* kept = object.get();
        _adopted.push_back(std::move(object));
        return kept;
    }

    // Runs callback once, after the view's next frame has been made: polished and laid out, ready for the window
    // to paint.
    void onNextFrame(std::function<void()> callback);
    // Asks for a new frame.
    void forceRedraw();

private:
    void _scheduleFrame();
    void _drawFrame();

    std::vector<std::string> _entryArguments;
    std::unique_ptr<ChannelMessenger> _messenger;
    QPointer<QWidget> _view;
    QPointer<QWidget> _page;
    std::vector<std::unique_ptr<QObject>> _adopted;
    std::vector<std::function<void()>> _frameCallbacks;
    bool _frameScheduled = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// What the application does once its engine stands: shows the first page.
void runApplication(AppEngine& engine);

} // namespace zelvon
