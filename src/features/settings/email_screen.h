// The e-mail screen: the account's address and its state, sending the verification link again, changing the
// address and cancelling a pending change. A new address takes effect once the link mailed to it is opened.
#pragma once

#include <functional>
#include <optional>

#include <QCoroTask>

#include "core/records/account_records.h"
#include "features/settings/account_views.h"

namespace zelvon {

class ProfileEmailScreen final : public SettingsSubPage {
    Q_OBJECT
public:
    explicit ProfileEmailScreen(std::optional<AccountEmail> initial, QWidget* parent = nullptr);
    ~ProfileEmailScreen() override;

    const std::optional<AccountEmail>& email() const { return _email; }
    const std::optional<QString>& error() const { return _error; }

    QCoro::Task<> refreshEmail();
    QCoro::Task<> changeAddress();
    QCoro::Task<> sendLinkAgain();
    QCoro::Task<> cancelChange();

protected:
    void showEvent(QShowEvent* event) override;

private:
    using EmailCall = std::function<QCoro::Task<AccountEmail>()>;
    QCoro::Task<std::optional<AccountEmail>> _run(EmailCall call);
    void _refresh();

    std::optional<AccountEmail> _email;
    std::optional<QString> _error;
    bool _busy = false;
    bool _refreshedOnce = false;

    QLabel* _errorLabel;
    LiveRegion* _errorRegion;
    QWidget* _loading;
    QFrame* _current;
    QLabel* _currentTitle;
    QLabel* _currentText;
    QWidget* _verifiedPill;
    QWidget* _unverifiedPill;
    QPushButton* _sendLink;
    QFrame* _pending;
    QLabel* _pendingAddress;
    QLabel* _pendingText;
    QPushButton* _cancelChange;
    QPushButton* _resend;
    QFrame* _form;
    QLabel* _formTitle;
    QLineEdit* _address;
    LoginPasswordField _password{};
    QPushButton* _submit;
};

} // namespace zelvon
