// The screens between device set-up and the vault: waiting for another device's approval (or the master
// password once the waiting period is over), comparing the account key that arrived, and showing a new
// account's recovery code once.
#pragma once

#include <optional>

#include <QCoroTask>
#include <QString>
#include <QWidget>

#include "base/clock.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace zelvon {

class AppState;
class BusyState;
class LiveRegion;
class SecretField;

// "5 Mar, 09:07": day without padding, English month abbreviation, hour and minute of the time as it is given
// (no zone conversion).
QString shortAvailabilityTime(TimePoint time);

class PendingApprovalScreen final : public QWidget {
    Q_OBJECT
public:
    explicit PendingApprovalScreen(AppState& state, QWidget* parent = nullptr);

    bool busy() const;
    bool masterPasswordStep() const { return _masterStep; }
    // Runs one check; the button and Enter in the master-password field call it.
    QCoro::Task<> check();

private:
    void _refresh();

    AppState& _state;
    bool _masterStep = false;
    std::optional<QString> _message;
    bool _messageIsError = false;

    QLabel* _lead;
    QLabel* _availability;
    QWidget* _keyBox;
    QLabel* _keyText;
    QWidget* _masterRow;
    SecretField* _master;
    LiveRegion* _errorRegion;
    QLabel* _errorText;
    LiveRegion* _infoRegion;
    QLabel* _infoText;
    QPushButton* _checkButton;
    QProgressBar* _progress;
    QPushButton* _signOutButton;
    BusyState* _busy;
};

class ConfirmAccountKeyScreen final : public QWidget {
    Q_OBJECT
public:
    explicit ConfirmAccountKeyScreen(AppState& state, QWidget* parent = nullptr);

    bool answering() const { return _answering; }

private:
    void _answer(bool matches);
    void _refresh();

    AppState& _state;
    bool _answering = false;
    QLabel* _key;
    QPushButton* _matches;
    QPushButton* _different;
};

class RecoveryCodeScreen final : public QWidget {
    Q_OBJECT
public:
    explicit RecoveryCodeScreen(AppState& state, QWidget* parent = nullptr);
};

} // namespace zelvon
