/*
 * Keeps the setting and the reported status of the security key; a choice made in this run
 * overrides the stored one.
 */
#include "core/app_state/linux_security_key_state.h"

namespace zelvon {

namespace {

const QString kLinuxSecurityKeySetting = QStringLiteral("linux_security_key");

} // namespace

bool LinuxSecurityKeyState::enabled() const {
    if (_enabled)
        return *_enabled;
    const SettingsStore* prefs = _state.prefs();
    return prefs && prefs->boolValue(kLinuxSecurityKeySetting).value_or(false);
}

void LinuxSecurityKeyState::setEnabled(bool on) {
    _enabled = on;
    if (SettingsStore* prefs = _state.prefs())
        prefs->setValue(kLinuxSecurityKeySetting, on);
    _state.notify();
}

// An unchanged report is dropped, so repeated reports do not wake the listeners of the state
// again.
void LinuxSecurityKeyState::reportStatus(bool running, std::optional<QString> problem) {
    if (_running == running && _problem == problem)
        return;
    _running = running;
    _problem = std::move(problem);
    _state.notify();
}

} // namespace zelvon
