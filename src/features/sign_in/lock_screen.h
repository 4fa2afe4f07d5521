// The screen of the locked stage: the device keeps a signed-in account but its keyring is closed. The user
// unlocks with the local password or PIN, or with biometrics when that is on, or signs this device out.
#pragma once

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include "core/app_state/app_state.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace zelvon {

class BusyState;
class SecretField;

// "Sign out of this device?": Cancel, "Forgot password" or "Use password" (worded for the kind of secret).
class LockSignOutDialog final : public QDialog {
    Q_OBJECT
public:
    enum Choice { none = 0, forgotPassword = 1, usePassword = 2 };

    LockSignOutDialog(QWidget* parent, LocalSecretKind kind);
    Choice choice() const { return _choice; }

private:
    Choice _choice = none;
};

class LockScreen final : public QWidget {
    Q_OBJECT
public:
    explicit LockScreen(AppState& state, QWidget* parent = nullptr);
    ~LockScreen() override;

    SecretField* secretField() const { return _field; }
    const QString& errorText() const { return _errorText; }
    bool busy() const;

    // The actions of the buttons, for the buttons and for tests that await them.
    QCoro::Task<> unlock();
    QCoro::Task<> unlockWithBiometrics();
    QCoro::Task<> signOut();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _refresh();
    void _showError(const QString& text);
    void _clearError();
    QString _worded(const char* text, bool shortForm = false) const;

    AppState& _state;
    BusyState* _busy;
    QWidget* _brand;
    QWidget* _heading;
    QLabel* _instruction;
    QLabel* _fieldLabel;
    SecretField* _field;
    QLabel* _error;
    QPushButton* _unlockButton;
    QProgressBar* _unlockProgress;
    QPushButton* _biometricButton;
    QPushButton* _signOutButton;
    QString _errorText;
    bool _shownOnce = false;
};

} // namespace zelvon
