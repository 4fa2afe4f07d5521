// The entries of the phones' platform requests. When Android or iOS starts the program to answer one request
// (a passkey, an autofill, the credential-provider extension), the entry runs one of these instead of the full
// application: each boots a state of its own, without waiting for it, and shows the one entry app over it and the
// state's own vaults. The desktop builds are never started that way.
#pragma once

#include "core/app_state/app_state.h"

namespace zelvon {

class AppEngine;
class DevicePlatform;

// Each answers the state it made, which the engine keeps until it ends.
AppState& runAndroidPasskey(AppEngine& engine, AppStateOptions options);
AppState& runAndroidFill(AppEngine& engine, AppStateOptions options);
AppState& runIosFill(AppEngine& engine, AppStateOptions options);

// Runs the entry app of the request the platform was started for; false when it was started for none.
bool runPlatformEntry(AppEngine& engine, const DevicePlatform& platform, AppStateOptions options);

} // namespace zelvon
