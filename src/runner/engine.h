// The UI engine as the runner's window sees it: the application module, loaded from the program's folder,
// with its view, its end of the channels and its frames.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QSize>
#include <QString>

class QWidget;

namespace zelvon {

class ChannelMessenger;

// What the engine is started with.
struct EngineProject {
    QString dataFolder;                      // the folder that holds the application module
    std::vector<std::string> entryArguments; // handed to the module's entry, UTF-8
};

class Engine {
public:
    // Releases the engine: the module's view and everything the module made.
    virtual ~Engine() = default;

    // The view to embed in the window.
    virtual QWidget* view() const = 0;
    // The runner's end of the channels to the module.
    virtual ChannelMessenger& messenger() = 0;
    // Runs callback once, after the view's next frame has been drawn.
    virtual void onNextFrame(std::function<void()> callback) = 0;
    // Asks the view for a new frame.
    virtual void forceRedraw() = 0;
};

// Creates the engine with a view of the given size (device-independent pixels); null when the engine or its
// view cannot be created.
using EngineFactory = std::function<std::unique_ptr<Engine>(const EngineProject& project, QSize viewSize)>;

// The file name of the application module in the data folder.
QString appModuleFileName();

// Opens the application module on a thread of its own, so that loading and linking it and its libraries runs
// while the toolkit starts. The engine's load then finds the module open (or waits for the thread's open to end),
// so nothing else changes: when the preload fails, the engine's own load fails and says why. An empty path
// preloads nothing. The module stays open for the rest of the program, as the engine keeps it open too.
class ModulePreload {
public:
    explicit ModulePreload(std::string modulePath);
    // Waits for the thread.
    ~ModulePreload();
    ModulePreload(const ModulePreload&) = delete;
    ModulePreload& operator=(const ModulePreload&) = delete;

private:
    std::thread _thread;
};

// The folder that holds the application module, found from the running executable's path without the toolkit's
// application object: the executable's own folder when the module lies beside it (a build), else the library
// folder of an installed program (its path from the executable's folder fixed when the program was built).
// Empty when the executable's path cannot be read.
std::string appModuleFolder();
// The same choice from a given executable path and the relative path of the installed library folder.
std::string appModuleFolderFor(const std::string& executable, const std::string& installedFolderFromProgram);

// The real engine: loads the application module from the project's data folder and runs its entry.
std::unique_ptr<Engine> createModuleEngine(const EngineProject& project, QSize viewSize);

} // namespace zelvon
