// The two actions of the account card that replace the account key's protected copies on the server: the
// master password change dialog, and a new account recovery code shown once on its own page.
#pragma once

#include <optional>

#include <QCoroTask>
#include <QDialog>
#include <QString>

#include "widgets/settings_parts.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace zelvon {

class BusyButton;
class LiveRegion;
class SecretField;
class StrengthMeter;

class ChangeMasterPasswordDialog final : public QDialog {
    Q_OBJECT
public:
    explicit ChangeMasterPasswordDialog(QWidget* parent);
    ~ChangeMasterPasswordDialog() override;

    bool busy() const { return _busy; }
    QCoro::Task<> submit();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:
    void _refresh();

    std::optional<QString> _currentError;
    std::optional<QString> _nextError;
    std::optional<QString> _generalError;
    bool _busy = false;
    SecretField* _current;
    SecretField* _next;
    SecretField* _again;
    QLabel* _currentErrorLabel;
    QLabel* _nextErrorLabel;
    QLabel* _generalLabel;
    LiveRegion* _generalRegion;
    StrengthMeter* _strength;
    QPushButton* _cancel;
    BusyButton* _change;
};

// Opens the dialog over the view and waits until it closes.
QCoro::Task<> openChangeMasterPassword(QWidget* context);

// Asks for confirmation and (with biometric unlock off) the local secret, then opens the new-code page.
QCoro::Task<> startNewRecoveryCode(QWidget* context);

class NewRecoveryCodePage final : public SettingsSubPage {
    Q_OBJECT
public:
    explicit NewRecoveryCodePage(std::optional<QString> localSecret, QWidget* parent = nullptr);

    bool canLeave() const override { return !_code && !_busy; }
    bool busy() const { return _busy; }
    const std::optional<QString>& error() const { return _error; }
    bool hasCode() const { return _code.has_value(); }

    QCoro::Task<> make(std::optional<QString> localSecret);
    QCoro::Task<> withPassword();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void _refresh();

    std::optional<QString> _initialSecret;
    bool _started = false;
    std::optional<QString> _code;
    std::optional<QString> _error;
    bool _busy = true;
    bool _offerPassword = false;
    QWidget* _codeHolder;
    QProgressBar* _progress;
    QWidget* _failure;
    QLabel* _errorLabel;
    LiveRegion* _errorRegion;
    QPushButton* _usePassword;
};

} // namespace zelvon
