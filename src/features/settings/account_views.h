// The account part of the settings: the account card with its e-mail and two-factor tiles, the two-factor
// screen, the e-mail screen, and the small pieces they share (failure sentences, the busy button, the QR code).
#pragma once

#include <exception>
#include <optional>
#include <vector>

#include <QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include "core/records/account_records.h"
#include "widgets/app_scope.h"
#include "widgets/guard.h"
#include "widgets/settings_parts.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;

namespace zelvon {

class AppState;
class LiveRegion;
class SecretField;

// The sentence for a failure of the two-factor and e-mail operations: the refusals the screens word themselves,
// else describeError.
QString accountSecurityError(const std::exception_ptr& failure);
// As accountSecurityError, with the e-mail refusals ("too_many_requests", a "validation_failed" address) first.
QString accountEmailError(const std::exception_ptr& failure);
// "1 sign-in recovery code left." or "<n> sign-in recovery codes left."
QString twoFactorCodesLeft(std::int64_t count);
// "<s> seconds" below a minute, else "1 minute" or "<m> minutes" (rounded up).
QString twoFactorDuration(std::int64_t seconds);

// A filled button whose label gives way to a small progress ring while busy; screen readers then hear the label
// followed by ": working".
class BusyButton final : public QPushButton {
    Q_OBJECT
public:
    explicit BusyButton(const QString& label, QWidget* parent = nullptr);
    void setBusy(bool busy);
    void setLabel(const QString& label);
    bool isBusy() const { return _busy; }
    const QString& label() const { return _label; }

private:
    QString _label;
    bool _busy = false;
    QProgressBar* _ring;
};

// The dark modules of the smallest QR code (error correction M) that holds the text, row by row; empty when
// the text cannot be encoded.
std::vector<std::vector<bool>> qrModules(const QString& text);
// The same for a NUL-terminated UTF-8 text, and for a secret text (encoded from its own bytes).
std::vector<std::vector<bool>> qrModules(const char* utf8);
std::vector<std::vector<bool>> qrModules(const SecretText& text);

// A white 192 x 192 box with the QR code of the text (black modules, a quiet zone of four modules), or a sentence
// when the code cannot be drawn. Read as one image.
class QrCodeBox final : public QFrame {
    Q_OBJECT
public:
    static constexpr int side = 192;

    explicit QrCodeBox(const QString& text, QWidget* parent = nullptr);
    // For a secret (an otpauth link): encoded from its own bytes, with no other copy left behind.
    explicit QrCodeBox(const SecretText& text, QWidget* parent = nullptr);
    bool drawn() const { return !_modules.empty(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QrCodeBox(std::vector<std::vector<bool>> modules, QWidget* parent);

    std::vector<std::vector<bool>> _modules;
};

// The login password field of the account screens: its label, the field and the hint under it.
struct LoginPasswordField {
    QWidget* box;
    SecretField* field;
};
LoginPasswordField makeLoginPasswordField(QWidget* parent);

// A row of the account card whose state the server holds: asked for the first time the row is shown and again on
// load(). A failed load keeps what was known and marks the failure; either way the row then shows its state.
template <typename Value> class AccountStatusTile : public SettingsRow {
public:
    const std::optional<Value>& value() const { return _value; }
    bool loadFailed() const { return _loadFailed; }

    QCoro::Task<> load() {
        QPointer<SettingsRow> self = this;
        AppState& state = AppScope::read(this);
        try {
            auto loading = fetch(state);
            const Value value = co_await loading;
            if (!self)
                co_return;
            _value = value;
            _loadFailed = false;
        } catch (...) {
            if (!self)
                co_return;
            _loadFailed = true;
        }
        refresh();
    }

protected:
    using SettingsRow::SettingsRow;

    void showEvent(QShowEvent* event) override {
        SettingsRow::showEvent(event);
        if (!_loadedOnce) {
            _loadedOnce = true;
            startViewTask(this, load());
        }
    }

    // Asks the server for the row's state.
    virtual QCoro::Task<Value> fetch(AppState& state) = 0;
    // Shows the row's state.
    virtual void refresh() = 0;

private:
    std::optional<Value> _value;
    bool _loadFailed = false;
    bool _loadedOnce = false;
};

// The "Two-factor sign-in" row of the account card.
class TwoFactorTile final : public AccountStatusTile<TwoFactorStatus> {
    Q_OBJECT
public:
    explicit TwoFactorTile(QWidget* parent = nullptr);
    const std::optional<TwoFactorStatus>& status() const { return value(); }

protected:
    QCoro::Task<TwoFactorStatus> fetch(AppState& state) override;
    void refresh() override;

private:
    QCoro::Task<> _open();

    QWidget* _pill = nullptr;
};

// The "Email address" row of the account card.
class ProfileEmailTile final : public AccountStatusTile<AccountEmail> {
    Q_OBJECT
public:
    explicit ProfileEmailTile(QWidget* parent = nullptr);
    const std::optional<AccountEmail>& email() const { return value(); }

protected:
    QCoro::Task<AccountEmail> fetch(AppState& state) override;
    void refresh() override;

private:
    QCoro::Task<> _open();

    QWidget* _pill = nullptr;
};

// The "Account" card of the settings: e-mail, two-factor sign-in, master password and recovery code.
class AccountSecurityCard final : public SettingsCard {
    Q_OBJECT
public:
    explicit AccountSecurityCard(QWidget* parent = nullptr);
    TwoFactorTile* twoFactorTile() const { return _twoFactor; }
    ProfileEmailTile* emailTile() const { return _email; }

private:
    TwoFactorTile* _twoFactor;
    ProfileEmailTile* _email;
};

} // namespace zelvon
