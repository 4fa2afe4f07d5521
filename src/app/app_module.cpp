// The application module's one exported function: the runner calls it with its end of the channels, and
// gets back the engine with the view to embed.
#include <QApplication>
#include <QLoggingCategory>
#include <QWidget>

#include "app/app_engine.h"
#include "platform/channel_abi.h"

namespace zelvon {

Q_LOGGING_CATEGORY(moduleLog, "zelvon.app")

namespace {

// The C interface carries the engine as a bare pointer, so it must be exactly the AppEngine* that
// zelvon_app_entry stored; the cast checks nothing.
AppEngine* engineOf(void* engine) {
    return static_cast<AppEngine*>(engine);
}

// The callback and its context are copied into the closure, so the context must stay valid until
// that frame has run.
void onNextFrame(void* engine, void (*callback)(void* context), void* context) {
    engineOf(engine)->onNextFrame([callback, context] { callback(context); });
}

void forceRedraw(void* engine) {
    engineOf(engine)->forceRedraw();
}

// The runner owns the engine once the entry has returned 0, and gives it up here; the handle and
// the view must not be used afterwards.
void release(void* engine) {
    delete engineOf(engine);
}

} // namespace

} // namespace zelvon

extern "C" __attribute__((visibility("default"))) int zelvon_app_entry(const ZelvonEngineStart* start,
                                                                       ZelvonEngine* engine) {
    using namespace zelvon;
    // The version is compared before the other fields are read, because their layout is only
    // agreed on when it matches.
    if (!start || !engine || start->abiVersion != ZELVON_MODULE_ABI_VERSION) {
        qCWarning(moduleLog, "The runner speaks another version of the module interface");
        return 1;
    }
    // The cast gives null both when no application object exists and when it is not a
    // QApplication, which widgets need.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        qCWarning(moduleLog, "The application module needs the runner's toolkit application");
        return 1;
    }
    std::vector<std::string> arguments;
    // A null array or a null entry becomes an empty string, so later arguments keep their
    // positions.
    for (int i = 0; i < start->argumentCount; ++i)
        arguments.emplace_back(start->arguments && start->arguments[i] ? start->arguments[i] : "");

    auto* app = new AppEngine(std::move(arguments), QSize(start->viewWidth, start->viewHeight));
    app->messenger().connectPeer(start->runner);
    // A standard exception is turned into the return value 1 here instead of unwinding into the C
    // caller, and the runner's struct is still untouched then.
    try {
        runApplication(*app);
    } catch (const std::exception& e) {
        qCWarning(moduleLog, "The application could not start: %s", e.what());
        delete app;
        return 1;
    }

    *engine = ZelvonEngine{};
    engine->abiVersion = ZELVON_MODULE_ABI_VERSION;
    engine->engine = app;
    engine->module = app->messenger().port();
    engine->view = app->view();
    engine->onNextFrame = &onNextFrame;
    engine->forceRedraw = &forceRedraw;
    engine->release = &release;
    return 0;
}

static_assert(std::is_same_v<decltype(&zelvon_app_entry), ZelvonAppEntryFn>);
