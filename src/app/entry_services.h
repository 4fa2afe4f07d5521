// Services of other areas that the entry and the root view wire in. Each area installs its own slot; an empty
// slot does nothing.
#pragma once

#include <functional>

namespace zelvon {

class AppState;

struct EntryServices {
    // Clears a secret this program put on the clipboard.
    std::function<void()> clearCopiedSecret;
    // Creates the quick-access controller for the state and starts it without waiting.
    std::function<void(AppState&)> startQuickAccess;
};

EntryServices& entryServices();

} // namespace zelvon
