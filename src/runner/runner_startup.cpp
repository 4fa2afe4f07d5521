#include "runner/runner_startup.h"

#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMetaObject>

#include "base/clock.h"
#include "base/utf8.h"
#include "platform/desktop_identity.h"
#include "platform/quit_signals.h"
#include "platform/single_instance.h"
#include "platform/window_system.h"
#include "runner/main_window.h"

namespace zelvon {

Q_LOGGING_CATEGORY(startupLog, "zelvon.runner")

bool protectProcessMemory() {
    const rlimit noCore{0, 0};
    const bool coreOff = ::setrlimit(RLIMIT_CORE, &noCore) == 0;
    const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return coreOff && notDumpable;
}

FontConfigPreload::FontConfigPreload() {
    // Looked up among the libraries already loaded (the toolkit's own dependency), so that nothing is opened.
    using FcInitFn = int (*)();
    const auto init = reinterpret_cast<FcInitFn>(::dlsym(RTLD_DEFAULT, "FcInit"));
    if (init)
        _thread = std::thread(init);
}

FontConfigPreload::~FontConfigPreload() {
    if (_thread.joinable())
        _thread.join();
}

bool hasPluginActivationMarker(const std::vector<std::string>& commandLine) {
    for (const std::string& argument : commandLine)
        if (argument.find(runner::pluginActivatedMarker) != std::string::npos)
            return true;
    return false;
}

StartRole decideStartRole(bool anotherInstanceRuns, const std::vector<std::string>& commandLine) {
    if (!anotherInstanceRuns)
        return StartRole::firstInstance;
    return hasPluginActivationMarker(commandLine) ? StartRole::endAtOnce : StartRole::handOff;
}

std::string toEntryArgument(std::string_view raw) {
    if (!isValidUtf8(asBytes(raw)))
        return {};
    QString text = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
    if (text.size() > runner::maxArgumentUnits) {
        text.truncate(runner::maxArgumentUnits);
        if (text.back().isHighSurrogate())
            return {};
    }
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
}

std::vector<std::string> commandLineArguments(const std::vector<std::string>& commandLine) {
    std::vector<std::string> arguments;
    for (std::size_t i = 1; i < commandLine.size(); ++i)
        arguments.push_back(toEntryArgument(commandLine[i]));
    return arguments;
}

InstanceRequest requestOfLaterStart(const std::vector<std::string>& commandLine) {
    return desktop_identity::asksForQuickSearch(commandLine) ? InstanceRequest::quickSearch : InstanceRequest::reopen;
}

QCoro::Task<int> handOffToRunningInstance(SingleInstance& instance, Clock& clock, InstanceRequest request) {
    bool found = false;
    for (int attempt = 0; attempt < runner::findWindowAttempts && !found; ++attempt) {
        found = instance.findRunningWindow();
        if (!found)
            co_await clock.sleep(runner::findWindowPause);
    }
    if (!found) {
        qCDebug(startupLog, "No running window found; ending");
        co_return 0;
    }
    instance.allowForeground();
    if (!instance.postRequest(request))
        instance.showRunningWindow();
    co_return 0;
}

namespace {

QCoro::Task<> handOffAndExit(SingleInstance& instance, Clock& clock, InstanceRequest request) {
    auto handOff = handOffToRunningInstance(instance, clock, request);
    const int code = co_await handOff;
    // Posted, so that it reaches the event loop even when the hand-off finished before the loop started.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
}

} // namespace

int runRunner(const std::vector<std::string>& commandLine, RunnerServices services) {
    const SingleInstance::Claim claim = services.instance.claim();
    switch (decideStartRole(claim == SingleInstance::Claim::alreadyRunning, commandLine)) {
    case StartRole::endAtOnce:
        return 0;
    case StartRole::handOff:
        handOffAndExit(services.instance, services.clock, requestOfLaterStart(commandLine));
        return QCoreApplication::exec();
    case StartRole::firstInstance:
        break;
    }

    if (!services.windowSystem.attachToParentConsole() && services.windowSystem.debuggerAttached())
        services.windowSystem.openDebugConsole();

    EngineProject project{services.dataFolder, commandLineArguments(commandLine)};
    auto window = std::make_unique<MainWindow>(services.windowSystem, std::move(project), services.engineFactory);
    if (!window->createWindow(runner::windowTitle, runner::windowOrigin, runner::windowSize))
        return 1;
    window->setQuitOnClose(true);
    MainWindow* target = window.get();
    // A first start with the quick-search switch hands it to the application module among its arguments, which
    // opens quick search once it knows the vault's state; later starts arrive here.
    services.instance.listen([target](InstanceRequest request) {
        target->sendMessage(request == InstanceRequest::quickSearch ? WindowMessage::quickSearch
                                                                    : WindowMessage::reopen);
    });
    // Asked by the system to end: the same way out as closing the window, whatever closing would do instead.
    const QuitSignals quitSignals([](int) { QCoreApplication::exit(0); });

    QCoreApplication::exec();
    // Releasing the window releases the engine, and with it the application: the bridge file goes, secrets are wiped.
    window.reset();
    return 0;
}

} // namespace zelvon
