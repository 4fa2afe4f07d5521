/*
 * Lets the user turn the security key for browsers on and off and shows how it is doing. The
 * switch writes only to LinuxSecurityKeyState, and the status line is read back from that same
 * state. Nothing here starts the key: the card shows whatever was reported there.
 */
#include "features/passkeys/linux/security_key_settings.h"

#include <QCheckBox>
#include <QLabel>

#include "core/app_state/linux_security_key_state.h"
#include "features/passkeys/passkeys.h"
#include "widgets/app_scope.h"
#include "widgets/theme.h"

namespace zelvon {

SecurityKeySettingsCard::SecurityKeySettingsCard(AppState& state, QWidget* parent)
    : SettingsCard(parent)
    , _state(state) {
    setObjectName(QStringLiteral("securityKeySettingsCard"));
    _switch = new SettingsSwitchRow(
        Icon::key, QStringLiteral("Security key for browsers"),
        QStringLiteral("Browsers on this computer can sign in with your passkeys as with a USB security key."), this);
    _switch->setObjectName(QStringLiteral("securityKeySwitch"));
    _switch->toggle()->setAccessibleName(QStringLiteral("Security key for browsers"));
    addRow(_switch);
    _status = settingsLabel(QString(), this, QStringLiteral("muted"));
    _status->setObjectName(QStringLiteral("securityKeyStatus"));
    _status->setWordWrap(true);
    _status->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _status->setContentsMargins(space::xxl + space::xl, space::none, space::l, space::m);
    addRow(_status);
    connect(_switch, &SettingsSwitchRow::toggled, this,
            [this](bool on) { _state.part<LinuxSecurityKeyState>().setEnabled(on); });
    new RefreshCoalescer(state, this, [this] { refresh(); });
    // Called once directly so that the switch and the line hold the current state from the start,
    // without waiting for a change.
    refresh();
}

void SecurityKeySettingsCard::refresh() {
    const LinuxSecurityKeyState& key = _state.part<LinuxSecurityKeyState>();
    _switch->setChecked(key.enabled());
    QString status;
    // The problem is tested first because a key that failed is still enabled; testing enabled()
    // earlier would show "Starts when you sign in." in place of the reason. A key that is off and
    // has no problem leaves the text empty, which hides the line.
    if (key.problem())
        status = *key.problem();
    else if (key.running())
        status = QStringLiteral("On. Browsers see Zelvon as a security key; each request asks you here first.");
    else if (key.enabled())
        status = QStringLiteral("Starts when you sign in.");
    _status->setText(status);
    _status->setAccessibleName(status);
    _status->setVisible(!status.isEmpty());
}

QWidget* makePasskeySettingsCard(AppState& state, QWidget* parent) {
    return new SecurityKeySettingsCard(state, parent);
}

} // namespace zelvon
