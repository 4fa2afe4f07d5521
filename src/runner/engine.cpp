/*
 * Loads the application module as a shared library and wraps the function table it fills in as an
 * Engine. A preload thread may open the library early; createModuleEngine later loads it through
 * QLibrary, calls its entry with the arguments, view size and messenger port, and checks the
 * returned table before connecting the channels. The view and frame methods use that table
 * unchecked, so they need a start that succeeded.
 */
#include "runner/engine.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QLibrary>
#include <QLoggingCategory>
#include <QWidget>

#include "platform/channel_abi.h"
#include "platform/channel_messenger.h"
#include "zelvon_build_settings.h"

namespace zelvon {

// The main window logs under the same category name, so one filter rule covers both.
Q_LOGGING_CATEGORY(engineLog, "zelvon.runner")

QString appModuleFileName() {
    return QStringLiteral("libzelvon_app.so");
}

// RTLD_NOW makes the thread bind all symbols as well, instead of leaving that work to the first
// calls.
ModulePreload::ModulePreload(std::string modulePath) {
    if (modulePath.empty())
        return;
    // The handle is not closed: the engine's load opens the same module, and it stays loaded to the end.
    _thread = std::thread([path = std::move(modulePath)] { ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); });
}

ModulePreload::~ModulePreload() {
    // With an empty path no thread was started; otherwise the join is required, since destroying a
    // joinable std::thread terminates the program.
    if (_thread.joinable())
        _thread.join();
}

std::string appModuleFolderFor(const std::string& executable, const std::string& installedFolderFromProgram) {
    if (executable.empty())
        return {};
    const std::filesystem::path programFolder = std::filesystem::path(executable).parent_path();
    const std::string module = appModuleFileName().toStdString();
    std::error_code error;
    // The error_code overload keeps a failed check from throwing; it counts as the module not
    // being there.
    if (std::filesystem::exists(programFolder / module, error) || installedFolderFromProgram.empty())
        return programFolder.string();
    // For example, /opt/demo/bin/demo with ../lib/demo gives /opt/demo/lib/demo. The dots are
    // folded in the text alone, without reading the disk.
    return (programFolder / installedFolderFromProgram).lexically_normal().string();
}

std::string appModuleFolder() {
    std::error_code error;
    // The link names the running executable whatever argv[0] or the working directory says.
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    return appModuleFolderFor(executable.string(), build_settings::kModuleFolderFromProgram);
}

namespace {

class ModuleEngine final : public Engine {
public:
    ModuleEngine() = default;

    ~ModuleEngine() override {
        // The table is zeroed until the entry succeeds, so after an earlier failure there is
        // nothing to release.
        if (_engine.release)
            _engine.release(_engine.engine);
        // The module has detached from the messenger and dropped its frame callbacks; the library itself
        // stays loaded, as code of it may still sit in the toolkit's tables.
        _frameCallbacks.clear();
    }

    bool start(const EngineProject& project, QSize viewSize) {
        _library.setFileName(QDir(project.dataFolder).filePath(appModuleFileName()));
        if (!_library.load()) {
            qCWarning(engineLog, "The application module could not be loaded: %s",
                      qUtf8Printable(_library.errorString()));
            return false;
        }
        const auto entry = reinterpret_cast<ZelvonAppEntryFn>(_library.resolve(ZELVON_APP_ENTRY_SYMBOL));
        if (!entry) {
            qCWarning(engineLog, "The application module has no entry point");
            return false;
        }
        // Kept in a member so that the character pointers handed to the module stay valid as long
        // as this engine; the argv array itself lasts only for the entry call.
        _arguments = project.entryArguments;
        std::vector<const char*> argv;
        argv.reserve(_arguments.size());
        for (const std::string& a : _arguments)
            argv.push_back(a.c_str());

        ZelvonEngineStart start{};
        start.abiVersion = ZELVON_MODULE_ABI_VERSION;
        start.argumentCount = static_cast<int>(argv.size());
        start.arguments = argv.data();
        start.viewWidth = viewSize.width();
        start.viewHeight = viewSize.height();
        start.runner = _messenger.port();

        ZelvonEngine engine{};
        if (entry(&start, &engine) != 0) {
            qCWarning(engineLog, "The application module could not start");
            return false;
        }
        // Stored before the check, so that a rejected engine is still released by the destructor
        // if it supplied a release function.
        _engine = engine;
        if (_engine.abiVersion != ZELVON_MODULE_ABI_VERSION || !_engine.view || !_engine.onNextFrame ||
            !_engine.forceRedraw || !_engine.release) {
            qCWarning(engineLog, "The application module answered an engine this runner cannot use");
            return false;
        }
        _messenger.connectPeer(_engine.module);
        return true;
    }

    QWidget* view() const override { return static_cast<QWidget*>(_engine.view); }
    ChannelMessenger& messenger() override { return _messenger; }

    void onNextFrame(std::function<void()> callback) override {
        // Each callback has its own heap allocation because the module holds its address, which
        // must not move when the vector grows.
        auto frame = std::make_unique<FrameCallback>(FrameCallback{this, std::move(callback)});
        FrameCallback* context = frame.get();
        _frameCallbacks.push_back(std::move(frame));
        _engine.onNextFrame(_engine.engine, &ModuleEngine::_frameDrawn, context);
    }

    void forceRedraw() override { _engine.forceRedraw(_engine.engine); }

private:
    struct FrameCallback {
        ModuleEngine* owner;
        std::function<void()> callback;
    };

    static void _frameDrawn(void* context) {
        auto* frame = static_cast<FrameCallback*>(context);
        ModuleEngine* self = frame->owner;
        const auto it = std::find_if(self->_frameCallbacks.begin(), self->_frameCallbacks.end(),
                                     [frame](const auto& f) { return f.get() == frame; });
        if (it == self->_frameCallbacks.end())
            return;
        // Ownership leaves the list before the call, so the callback runs once, stays alive while
        // it runs and may itself ask for another frame without disturbing this iterator.
        std::unique_ptr<FrameCallback> owned = std::move(*it);
        self->_frameCallbacks.erase(it);
        owned->callback();
    }

    QLibrary _library;
    ChannelMessenger _messenger;
    std::vector<std::string> _arguments;
    ZelvonEngine _engine{};
    std::vector<std::unique_ptr<FrameCallback>> _frameCallbacks;
};

} // namespace

std::unique_ptr<Engine> createModuleEngine(const EngineProject& project, QSize viewSize) {
    // If start fails, leaving this function destroys the engine, and its destructor undoes
    // whatever had been started.
    auto engine = std::make_unique<ModuleEngine>();
    if (!engine->start(project, viewSize))
        return nullptr;
    return engine;
}

} // namespace zelvon
