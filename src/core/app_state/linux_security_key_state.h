// The security key that this program offers the browsers of a Linux desktop: whether the user turned it on, and
// whether it runs or why it cannot. The key itself (the HID device and the authenticator behind it) is a service
// above the core that follows this state and reports back.
#pragma once

#include <optional>

#include <QString>

#include "core/app_state/app_state.h"

namespace zelvon {

class LinuxSecurityKeyState final : public AppStatePart {
public:
    static constexpr int kFloor = 1;

    explicit LinuxSecurityKeyState(AppState& state)
        : _state(state) {}

    // The user's setting, stored with the device settings; off until turned on.
    bool enabled() const;
    // Stores the setting and notifies; the key service starts or stops the key.
    void setEnabled(bool on);

    // Whether the key runs.
    bool running() const { return _running; }
    // Why the key cannot run while it is turned on; none while it runs or is off.
    const std::optional<QString>& problem() const { return _problem; }
    // The key service's report after each start or stop; notifies when something changed.
    void reportStatus(bool running, std::optional<QString> problem);

private:
    AppState& _state;
    std::optional<bool> _enabled;
    bool _running = false;
    std::optional<QString> _problem;
};

} // namespace zelvon
