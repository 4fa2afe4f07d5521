#include "app/app_engine.h"
#include "widgets/secure_clipboard.h"
#include "widgets/splash.h"

namespace zelvon {

void runApplication(AppEngine& engine) {
    // Secrets are copied through the runner's secure-clipboard host.
    SecureClipboard::global().attach(engine.messenger());
    // Until the application state has loaded, the window shows the splash.
    engine.setRootPage(new Splash);
}

} // namespace zelvon
