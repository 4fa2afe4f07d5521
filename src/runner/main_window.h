// The runner's one top-level window: hosts the UI engine's view, shows itself once the engine has drawn its
// first frame, and releases the engine when it is destroyed.
#pragma once

#include <functional>
#include <memory>

#include "runner/desktop_window.h"
#include "runner/engine.h"

namespace zelvon {

class MainWindow final : public DesktopWindow {
public:
    // A look at every message before the engine and the window; answers true when it handled the message.
    using MessageHook = std::function<bool(WindowMessage message)>;

    MainWindow(WindowSystem& windowSystem, EngineProject project, EngineFactory engineFactory);
    ~MainWindow() override;

    Engine* engine() const { return _engine.get(); }
    void setFirstLook(MessageHook hook) { _firstLook = std::move(hook); }

protected:
    bool handleMessage(WindowMessage message) override;
    bool onCreated() override;
    void onDestroying() override;

private:
    void _showMainWindow();

    EngineProject _project;
    EngineFactory _engineFactory;
    std::unique_ptr<Engine> _engine;
    MessageHook _firstLook;
};

} // namespace zelvon
