// The screen after sign-in: the user chooses how this device unlocks (a PIN or a local password, optionally with
// biometrics) and, on the account's first device, the master password.
#pragma once

#include <optional>

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include "core/device/keyring_data.h"

class QAction;
class QCheckBox;
class QLabel;
class QPushButton;
class QProgressBar;

namespace zelvon {

class AppState;
class BusyState;
class LiveRegion;
class SecretField;
class StrengthMeter;

class DeviceSetupScreen final : public QWidget {
    Q_OBJECT
public:
    explicit DeviceSetupScreen(AppState& state, QWidget* parent = nullptr);
    // The secret fields wipe themselves as they go; the screen stops listening to them first.
    ~DeviceSetupScreen() override;

    LocalSecretKind kind() const { return _kind; }
    bool busy() const;
    // Runs the submit; the button and Enter in the last field call it.
    QCoro::Task<> submit();

private:
    // The secret entry with its message line under it.
    struct Field {
        SecretField* edit = nullptr;
        QLabel* error = nullptr;
        QAction* icon = nullptr;
        QWidget* row = nullptr;
    };

    void _refresh();
    void _chooseKind(LocalSecretKind kind);
    void _setHidden(bool hidden);
    // Checks every field at once and shows each message under its field; true when all pass.
    bool _validate();
    bool _asksMasterPassword() const;
    Field _makeField(const QString& objectName, QWidget* parent);

    AppState& _state;
    LocalSecretKind _kind = LocalSecretKind::pin;
    bool _hidden = true;
    std::optional<bool> _biometricChoice;
    std::optional<QString> _error;

    QLabel* _lead;
    LiveRegion* _errorRegion;
    QLabel* _errorText;
    QWidget* _masterSection;
    Field _master;
    StrengthMeter* _masterMeter;
    Field _masterAgain;
    QPushButton* _pinChoice;
    QPushButton* _passwordChoice;
    Field _local;
    StrengthMeter* _localMeter;
    Field _localAgain;
    QLabel* _pinNote;
    QWidget* _biometricRow;
    QCheckBox* _biometricSwitch;
    QLabel* _biometricText;
    QPushButton* _submitButton;
    QProgressBar* _progress;
    QPushButton* _signOutButton;
    QLabel* _footer;
    BusyState* _busy;
};

} // namespace zelvon
