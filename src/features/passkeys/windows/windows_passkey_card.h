// The settings' card of the Windows passkey plug-in: whether Windows can use the vault for passkeys, and the
// buttons that add or remove it and open the system's passkey settings.
#pragma once

#include "widgets/settings_parts.h"

class QLabel;
class QPushButton;

namespace zelvon {

class AppState;

class WindowsPasskeyCard final : public SettingsCard {
    Q_OBJECT
public:
    explicit WindowsPasskeyCard(AppState& state, QWidget* parent = nullptr);

    // The text under the title for the plug-in's status.
    static QString statusText(bool apiAvailable, bool packaged, bool registered, bool enabled);

private:
    void refresh();

    AppState& _state;
    QLabel* _text;
    QWidget* _controls;
    QPushButton* _add;
    QPushButton* _remove;
    QPushButton* _settings;
    QPushButton* _check;
    QLabel* _note;
};

} // namespace zelvon
