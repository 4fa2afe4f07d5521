// The cards of the settings that change how this device is protected and how the browser extension reaches
// the vault: the security card, the dialog that changes the local password or PIN, and the browser card.
#pragma once

#include <optional>

#include <QCoroTask>
#include <QDialog>

#include "core/device/keyring_data.h"
#include "widgets/settings_parts.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace zelvon {

class AppState;
class BusyButton;
class SecretField;

// The idle-lock choices in minutes (0 is never) and the index shown for a stored value (5 minutes for any value
// that is not a choice).
int idleLockChoiceIndex(int minutes);

class SecurityCard final : public SettingsCard {
    Q_OBJECT
public:
    explicit SecurityCard(AppState& state, QWidget* parent = nullptr);

    QCoro::Task<> setBiometrics(bool on);
    QCoro::Task<> openChangeDialog();

private:
    void _refresh();

    AppState& _state;
    QComboBox* _idle;
    SettingsSwitchRow* _keep;
    SettingsSwitchRow* _biometric;
    SettingsRow* _change;
};

class ChangeLocalSecretDialog final : public QDialog {
    Q_OBJECT
public:
    ChangeLocalSecretDialog(QWidget* parent, AppState& state);
    ~ChangeLocalSecretDialog() override;

    LocalSecretKind nextKind() const;
    void chooseKind(LocalSecretKind kind);
    QCoro::Task<> submit();
    bool busy() const { return _busy; }

protected:
    void reject() override;

private:
    void _refresh();

    AppState& _state;
    LocalSecretKind _inUse;
    std::optional<LocalSecretKind> _next;
    std::optional<QString> _currentError;
    std::optional<QString> _newError;
    bool _busy = false;
    SecretField* _current;
    SecretField* _new;
    SecretField* _again;
    QLabel* _newLabel;
    QLabel* _againLabel;
    QLabel* _currentErrorLabel;
    QLabel* _newErrorLabel;
    QPushButton* _pin;
    QPushButton* _password;
    QPushButton* _cancel;
    BusyButton* _change;
};

class BrowserCard final : public SettingsCard {
    Q_OBJECT
public:
    explicit BrowserCard(AppState& state, QWidget* parent = nullptr);

private:
    void _refresh();

    AppState& _state;
    SettingsSwitchRow* _switch;
    QWidget* _details;
};

} // namespace zelvon
