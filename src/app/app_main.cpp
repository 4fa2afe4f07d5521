#include "app/app_engine.h"
#include "widgets/splash.h"

namespace zelvon {

void runApplication(AppEngine& engine) {
    // Until the application state has loaded, the window shows the splash.
    engine.setRootPage(new Splash);
}

} // namespace zelvon
