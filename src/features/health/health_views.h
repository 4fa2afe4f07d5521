// The health card of the settings: the way to the vault health screen and the breach-check switch.
#pragma once

#include <QCoroTask>

#include "widgets/settings_parts.h"

namespace zelvon {

class HealthWatch;

// Opens the health page over the page stack that holds the view (the vault's), else over the settings.
QCoro::Task<> openVaultHealth(QWidget* context);

// The settings card of password health: the way to the health screen and the breach-check switch.
class VaultHealthSettingsCard final : public SettingsCard {
    Q_OBJECT
public:
    explicit VaultHealthSettingsCard(QWidget* parent = nullptr);

    SettingsRow* openRow() const { return _open; }
    SettingsSwitchRow* breachSwitch() const { return _switch; }
    // Turning on asks first; turning off does not.
    QCoro::Task<> setBreachCheck(bool on);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _refresh();

    HealthWatch* _watch;
    SettingsRow* _open;
    SettingsSwitchRow* _switch;
};

} // namespace zelvon
