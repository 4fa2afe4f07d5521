// The two-factor screen: turning two-factor sign-in on with an authenticator app, the one-time recovery codes,
// renewing them and turning two-factor sign-in off. The texts always ask for the login password, never the
// master password.
#pragma once

#include <functional>
#include <optional>

#include <QCoroTask>

#include "core/records/account_records.h"
#include "features/settings/account_views.h"

class QBoxLayout;
class QVBoxLayout;

namespace zelvon {

class TwoFactorScreen final : public SettingsSubPage {
    Q_OBJECT
public:
    enum class Change { none, renew, disable };

    explicit TwoFactorScreen(std::optional<TwoFactorStatus> initial, QWidget* parent = nullptr);
    ~TwoFactorScreen() override;

    bool canLeave() const override { return !_codes && !_busy; }
    const std::optional<TwoFactorStatus>& status() const { return _status; }
    bool busy() const { return _busy; }
    // Which page shows: "codes", "enrolment", "loading", "on" or "off".
    QString pageName() const;

    QCoro::Task<> refreshStatus();
    QCoro::Task<> start();
    QCoro::Task<> confirm();
    QCoro::Task<> cancelSetup();
    QCoro::Task<> submitChange();
    QCoro::Task<> saveToLogin();

    // The text of the codes file, made on the given day.
    static QString codesFileText(const std::vector<SecretText>& codes, const QString& stamp);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Busy on, error none; the action; its failure as the error; both fields emptied; busy off.
    QCoro::Task<bool> _run(std::function<QCoro::Task<>()> action);
    void _refresh();
    void _place(QWidget* field, QBoxLayout* slot, int index);
    void _buildOff();
    void _buildEnrolment();
    void _buildOn();
    void _buildCodes();
    QCoro::Task<> _saveCodes();
    void _finishCodes();
    // A text made from a secret for a widget that shows it, kept to be wiped when the widget lets go of it.
    const QString& _shown(QString text);
    // Empties the widgets that show the set-up key or the recovery codes and wipes the texts made for them.
    void _clearShownSecrets();

    std::optional<TwoFactorStatus> _status;
    std::optional<TwoFactorEnrolment> _enrolment;
    std::optional<std::vector<SecretText>> _codes;
    std::vector<QString> _shownSecrets;
    // The link the QR code was drawn from, and the first recovery code of the grid.
    SecretText _qrLink;
    SecretText _firstCodeShown;
    bool _saved = false;
    Change _change = Change::none;
    bool _busy = false;
    std::optional<QString> _error;
    bool _refreshedOnce = false;

    LoginPasswordField _password{};
    QLineEdit* _code;
    QWidget* _codeBox;
    QLabel* _codeLabel;
    QLabel* _errorLabel;
    LiveRegion* _errorRegion;
    QWidget* _loading;
    // The pages.
    QWidget* _off;
    QLabel* _offTitle;
    QVBoxLayout* _offSlot;
    BusyButton* _setUp;
    QWidget* _enrol;
    QVBoxLayout* _enrolSlot;
    QWidget* _enrolQrHolder;
    QLabel* _setupKey;
    QPushButton* _saveToLogin;
    BusyButton* _turnOn;
    QPushButton* _cancelSetup;
    QWidget* _on;
    LiveRegion* _onRegion;
    QLabel* _onTitle;
    QLabel* _codesLeft;
    QWidget* _choose;
    QWidget* _changeBox;
    QLabel* _changeText;
    QVBoxLayout* _changeSlot;
    QPushButton* _changeBack;
    BusyButton* _changeSubmit;
    QWidget* _codesPage;
    QWidget* _codesGrid;
    QCheckBox* _savedBox;
    QPushButton* _done;
};

} // namespace zelvon
