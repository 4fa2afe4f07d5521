/*
 * Starts the program as a small entry app when a phone's platform request launched it.
 * runPlatformEntry picks the request, and the chosen run function makes the state and its vaults,
 * sets the root page and only then starts boot. The engine adopts the state and the vaults, so the
 * references handed to the page and back to the caller stay good while the engine keeps them.
 */
#include "app/mobile_entry.h"

#include <QObject>

#include "app/app_engine.h"
#include "core/app_state/device_platform.h"
#include "core/app_state/passkey_vaults.h"
#include "features/passkeys/entry/android_fill_app.h"
#include "features/passkeys/entry/android_passkey_app.h"
#include "features/passkeys/entry/ios_fill_app.h"

namespace zelvon {

namespace {

// The state's vaults as the entry apps use them; the engine keeps them after the view and before the state.
class EntryVaults final : public QObject {
public:
    // Both vaults work on the same state, which must outlive this object.
    explicit EntryVaults(AppState& state)
        : passkeys(state)
        , autofill(state) {}

    AppPasskeyVault passkeys;
    AppAutofillVault autofill;
};

// The pointer is copied into the coroutine's frame, so boot can go on after the caller has
// returned. The callers drop the returned task, so a failure of boot does not reach them.
QCoro::Task<> bootWithoutWaiting(AppState* state) {
    auto boot = state->boot();
    co_await boot;
}

struct EntryParts {
    AppState& state;
    EntryVaults& vaults;
};

// The state is adopted first because the vaults are built on it. The options are moved into the
// state, so the caller's copy is used up.
EntryParts makeEntryState(AppEngine& engine, AppStateOptions options) {
    AppState* state = engine.adopt(std::make_unique<AppState>(std::move(options)));
    EntryVaults* vaults = engine.adopt(std::make_unique<EntryVaults>(*state));
    return {*state, *vaults};
}

} // namespace

AppState& runAndroidPasskey(AppEngine& engine, AppStateOptions options) {
    EntryParts made = makeEntryState(engine, std::move(options));
    engine.setRootPage(new AndroidPasskeyApp(made.state, engine.messenger(), made.vaults.passkeys));
    bootWithoutWaiting(&made.state);
    return made.state;
}

AppState& runAndroidFill(AppEngine& engine, AppStateOptions options) {
    EntryParts made = makeEntryState(engine, std::move(options));
    engine.setRootPage(new AndroidFillApp(made.state, engine.messenger(), made.vaults.autofill));
    bootWithoutWaiting(&made.state);
    return made.state;
}

AppState& runIosFill(AppEngine& engine, AppStateOptions options) {
    EntryParts made = makeEntryState(engine, std::move(options));
    // This request gets both vaults, while each Android entry gets just the one it needs.
    engine.setRootPage(new IosFillApp(made.state, engine.messenger(), made.vaults.passkeys, made.vaults.autofill));
    bootWithoutWaiting(&made.state);
    return made.state;
}

// The tests run in order and the first match wins. On false nothing has been made or adopted, so
// the caller can go on to start the full application on the same engine.
bool runPlatformEntry(AppEngine& engine, const DevicePlatform& platform, AppStateOptions options) {
    if (platform.startedForAndroidPasskey())
        runAndroidPasskey(engine, std::move(options));
    else if (platform.startedForAndroidAutofill())
        runAndroidFill(engine, std::move(options));
    else if (platform.startedForIosAutofill())
        runIosFill(engine, std::move(options));
    else
        return false;
    return true;
}

} // namespace zelvon
