// The settings' card of the Linux security key: a switch that turns it on and a line that says whether it runs
// or why it cannot.
#pragma once

#include "widgets/settings_parts.h"

class QLabel;

namespace zelvon {

class AppState;

class SecurityKeySettingsCard final : public SettingsCard {
    Q_OBJECT
public:
    explicit SecurityKeySettingsCard(AppState& state, QWidget* parent = nullptr);

private:
    void refresh();

    AppState& _state;
    SettingsSwitchRow* _switch;
    QLabel* _status;
};

} // namespace zelvon
