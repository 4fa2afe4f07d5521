#include <memory>

#include <QPointer>

#include "app/app_engine.h"
#include "app/entry_services.h"
#include "app/mobile_entry.h"
#include "app/zelvon_app.h"
#include "core/app_state/app_state.h"
#include "core/device/secret_store.h"
#include "features/passkeys/passkeys.h"
#include "features/quick_access/quick_access_controller.h"
#include "features/quick_access/quick_search_panel.h"
#include "platform/desktop_identity.h"
#include "widgets/clipboard_actions.h"
#include "widgets/secure_clipboard.h"

namespace zelvon {

namespace {

// Runs boot without anyone waiting for it.
QCoro::Task<> startBoot(AppState* state) {
    auto boot = state->boot();
    co_await boot;
}

QCoro::Task<> openQuickSearch(QuickAccessController* controller) {
    auto opening = controller->openQuick();
    co_await opening;
}

// Quick search asked for on the command line opens once boot has told the vault's state (signed out, locked or
// unlocked): while the state is still loading, the controller would only show the main window.
void openQuickSearchWhenSettled(AppState& state, QuickAccessController& controller) {
    if (state.stage != AppStage::loading) {
        openQuickSearch(&controller);
        return;
    }
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = QObject::connect(&state, &AppState::changed, &controller, [&state, &controller, connection] {
        if (state.stage == AppStage::loading)
            return;
        QObject::disconnect(*connection);
        openQuickSearch(&controller);
    });
}

QCoro::Task<> startQuick(QuickAccessController* controller, AppState* state, bool thenQuickSearch) {
    const QPointer<QuickAccessController> alive = controller;
    auto starting = controller->start();
    co_await starting;
    if (thenQuickSearch && alive)
        openQuickSearchWhenSettled(*state, *controller);
}

AppStateOptions stateOptions() {
    AppStateOptions options;
    // A separate set of entries in the operating system's secret store, so that a test run never meets the
    // user's own keyring.
    const QString service = qEnvironmentVariable("ZELVON_SECRET_SERVICE");
    if (!service.isEmpty())
        options.secretStore = std::make_shared<PlatformSecretStore>(service);
    return options;
}

} // namespace

void runApplication(AppEngine& engine) {
    // A phone's platform request runs its own entry app instead (a desktop build is never started for one).
    if (runPlatformEntry(engine, runningPlatform(), stateOptions()))
        return;
    prepareSecretService();
    // Secrets are copied through the runner's secure-clipboard host, and cleared again when the vault locks.
    SecureClipboard::global().attach(engine.messenger());
    entryServices().clearCopiedSecret = [] { clearCopiedSecret(); };
    auto* state = engine.adopt(std::make_unique<AppState>(stateOptions()));
    installPasskeyProvider(*state, engine.messenger());
    installWindowsPasskeys(*state, engine.messenger());
    // The root view stands before boot starts, so that the splash is the first page even when boot ends at once.
    auto* root = new ZelvonApp(*state);
    // Quick access wraps the root view: while the window is the quick-search window, the layer shows the search
    // panel (or the lock screen under its header) in its place.
    auto* quick = engine.adopt(std::make_unique<QuickAccessController>(*state, engine.messenger()));
    quick->setMainView(root);
    engine.setRootPage(new QuickAccessLayer(*quick, root));
    startBoot(state);
    startQuick(quick, state, desktop_identity::asksForQuickSearch(engine.entryArguments()));
    if (entryServices().startQuickAccess)
        entryServices().startQuickAccess(*state);
}

} // namespace zelvon
