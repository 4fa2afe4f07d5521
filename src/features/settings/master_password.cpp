/*
 * Runs two flows as coroutines, one that changes the master password and one that replaces the
 * recovery code. Each collects what it needs, sets _busy, redraws through _refresh(), pauses
 * briefly and then calls AccountSecurity. A QPointer tells after a suspension whether the widget
 * still exists before its members are used. Failures are caught as an exception_ptr and sorted
 * afterwards into a field error, a general message or, for the recovery code, a request for the
 * local secret. The widgets mirror the state members, so a change to those shows only after
 * _refresh().
 */
#include "features/settings/master_password.h"

#include <QCoroSignal>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app_state/account_security.h"
#include "core/app_state/sign_in.h"
#include "core/device/secret_store.h"
#include "core/items/password_tools.h"
#include "features/settings/account_views.h"
#include "features/sign_in/recovery_code_view.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/auth_frame.h"
#include "widgets/dialogs.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/settings_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

SecretField* masterField(QWidget* parent, QVBoxLayout* column, const QString& label, const QString& name) {
    auto* title = new QLabel(label, parent);
    auto* field = new SecretField(parent);
    field->setObjectName(name);
    field->setAccessibleName(label);
    addFieldDecoration(field, tintedIcon(Icon::key, field, QPalette::PlaceholderText), QStringLiteral("Password"));
    title->setBuddy(field);
    column->addWidget(title);
    column->addSpacing(space::xs);
    column->addWidget(field);
    return field;
}

void masterShowError(QLabel* label, const std::optional<QString>& error) {
    label->setText(error.value_or(QString()));
    label->setVisible(error.has_value());
}

// Whether the failure is the biometric store asking for the local secret instead.
bool masterAsksForPassword(const std::exception_ptr& failure) {
    // An exception_ptr can be inspected only by throwing it again. A SecretStoreError answers by
    // its code; anything else is swallowed by the second handler and ends at false. The pointer
    // must not be null, since rethrowing a null one is undefined.
    try {
        std::rethrow_exception(failure);
    } catch (const SecretStoreError& error) {
        return error.code() == "access_denied";
    } catch (...) {
    }
    return false;
}

constexpr const char* kRecoveryTitle = "Confirm with your local password";
constexpr const char* kRecoveryMessage = "A recovery code opens your account key.";

} // namespace

ChangeMasterPasswordDialog::ChangeMasterPasswordDialog(QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("changeMasterPasswordDialog"));
    const QString title = QStringLiteral("Change master password");
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    auto* outer = new QVBoxLayout(this);
    auto* heading = new Heading(title, this);
    heading->setProperty("textStyle", QStringLiteral("subtitle"));
    outer->addWidget(heading);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget(scroll);
    inner->setFixedWidth(420);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::none);
    column->addWidget(settingsLabel(
        QStringLiteral("This replaces the copy of your account key that the master password protects on the server. "
                       "The account key itself does not change: your vault is not re-encrypted, and your other "
                       "signed-in devices keep working without asking for the new password. New devices will need "
                       "it."),
        inner));
    column->addSpacing(space::s);
    column->addWidget(settingsLabel(QStringLiteral("If the old master password leaked, this is not enough on its own: "
                                                   "anyone who already had the old protected copy and that password "
                                                   "still has the account key."),
                                    inner, QStringLiteral("muted")));
    if (AppScope::read(parent).isDemo()) {
        column->addSpacing(space::s);
        auto* demo = settingsLabel(QStringLiteral("In the demo the current master password is \"") +
                                       kDemoMasterPassword + QStringLiteral("\"."),
                                   inner, QStringLiteral("muted"));
        demo->setObjectName(QStringLiteral("demoMasterHint"));
        column->addWidget(demo);
    }
    _generalLabel = errorTextLabel(inner, QStringLiteral("generalError"), 3);
    _generalRegion = new LiveRegion(_generalLabel, QString(), true, inner);
    column->addSpacing(space::m);
    column->addWidget(_generalRegion);
    column->addSpacing(space::xs);
    _current = masterField(inner, column, QStringLiteral("Current master password"), QStringLiteral("currentField"));
    _currentErrorLabel = errorTextLabel(inner, QStringLiteral("currentError"), 3);
    column->addWidget(_currentErrorLabel);
    column->addSpacing(space::m + space::xxs);
    _next = masterField(inner, column, QStringLiteral("New master password"), QStringLiteral("newField"));
    _nextErrorLabel = errorTextLabel(inner, QStringLiteral("newError"), 3);
    column->addWidget(_nextErrorLabel);
    _strength = new StrengthMeter(0, inner);
    column->addSpacing(space::s);
    column->addWidget(_strength);
    column->addSpacing(space::m + space::xxs);
    _again = masterField(inner, column, QStringLiteral("Confirm new master password"), QStringLiteral("againField"));
    // Typing in this field redraws the strength meter. It does not clear errors from the last
    // attempt; those stay until the next submit().
    connect(_next, &QLineEdit::textChanged, this, [this] { _refresh(); });
    connect(_again, &QLineEdit::returnPressed, this, [this] { startViewTask(this, submit()); });
    column->addStretch(1);
    scroll->setWidget(inner);
    // The minimum is the content's preferred height plus 40, capped at 520: a preferred height of
    // 400 gives 440, while 600 gives 520 and the rest may have to be scrolled.
    scroll->setMinimumHeight(std::min(inner->sizeHint().height() + 40, 520));
    outer->addWidget(scroll, 1);

    _cancel = dialogCancelButton(this);
    _change = new BusyButton(QStringLiteral("Change"), this);
    _change->setObjectName(QStringLiteral("changeButton"));
    // Push buttons in a QDialog are auto-default unless told otherwise, which would let Enter
    // press this one from another field.
    _change->setAutoDefault(false);
    connect(_change, &QPushButton::clicked, this, [this] { startViewTask(this, submit()); });
    outer->addLayout(dialogButtonRow(_cancel, _change));
    _current->setFocus();
    _refresh();
}

ChangeMasterPasswordDialog::~ChangeMasterPasswordDialog() = default;

// QDialog would press a default button on Enter, so Return and keypad Enter both stop here. The
// _again field emits returnPressed before the key reaches the dialog, so submitting from it still
// works. Other keys, Escape included, go on to QDialog, which turns Escape into reject().
void ChangeMasterPasswordDialog::keyPressEvent(QKeyEvent* event) {
    // Enter submits only from the last field; Escape closes unless busy.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        return;
    QDialog::keyPressEvent(event);
}

// QDialog sends both Escape and closing the window through here, so ignoring the call while busy
// keeps the dialog open until the change has an outcome.
void ChangeMasterPasswordDialog::reject() {
    if (_busy)
        return;
    QDialog::reject();
}

void ChangeMasterPasswordDialog::_refresh() {
    masterShowError(_currentErrorLabel, _currentError);
    masterShowError(_nextErrorLabel, _nextError);
    _generalLabel->setText(_generalError.value_or(QString()));
    _generalLabel->setVisible(_generalError.has_value());
    _generalRegion->setMessage(_generalError.value_or(QString()));
    _generalRegion->setVisible(_generalError.has_value());
    _current->setProperty("state", _currentError ? QStringLiteral("error") : QString());
    _next->setProperty("state", _nextError ? QStringLiteral("error") : QString());
    const QString next = _next->text();
    // An empty field has nothing to score, so the meter is hidden rather than drawn at zero.
    _strength->setVisible(!next.isEmpty());
    if (!next.isEmpty())
        _strength->setScore(passwordStrength(next));
    _cancel->setEnabled(!_busy);
    _change->setEnabled(!_busy);
    _change->setBusy(_busy);
    if (_busy)
        _change->setAccessibleName(QStringLiteral("Changing master password"));
}

// Validates, marks the dialog busy, runs the change, then closes or shows the failure. A call made
// while another is running returns at once, which covers a click and Enter arriving close
// together.
QCoro::Task<> ChangeMasterPasswordDialog::submit() {
    if (_busy)
        co_return;
    // The texts are copied before the first suspension, so the values checked are the ones sent
    // even if a field is edited meanwhile.
    const QString current = _current->text();
    const QString next = _next->text();
    const QString again = _again->text();
    _currentError = current.isEmpty() ? std::optional<QString>(QStringLiteral("Enter your current master password."))
                                      : std::nullopt;
    _generalError.reset();
    // The first test that fails decides: a new password that is both too short and different from
    // its confirmation gets only the length message. The comparison with the current password
    // comes last, so only a long enough, confirmed entry reaches it.
    if (next.size() < AccountSecurity::minMasterPasswordLength)
        _nextError = QStringLiteral("Use at least 8 characters. A few unrelated words works well.");
    else if (again != next)
        _nextError = QStringLiteral("The passwords do not match.");
    else if (next == current)
        _nextError = QStringLiteral("Choose a password different from the current one.");
    else
        _nextError.reset();
    _refresh();
    if (_currentError || _nextError) {
        // If both fields have errors, both are shown, but only the one for the current password is
        // announced.
        announce(this, _currentError ? *_currentError : *_nextError, true);
        co_return;
    }

    QPointer<ChangeMasterPasswordDialog> self = this;
    AppState& state = AppScope::read(parentWidget());
    _busy = true;
    _refresh();
    // The busy look was set just before; this 50 ms suspension lets the event loop paint it before
    // the change begins. The dialog can be destroyed during the wait, hence the check after it.
    co_await state.clock().sleep(std::chrono::duration_cast<Microseconds>(std::chrono::milliseconds(50)));
    if (!self)
        co_return;
    std::exception_ptr failure;
    try {
        auto changing = state.part<AccountSecurity>().changeMasterPassword(current, next);
        co_await changing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !isVisible())
        co_return;
    _busy = false;
    if (!failure) {
        // The message goes to the parent, because openChangeMasterPassword() schedules the
        // dialog's deletion once accept() has finished it.
        QWidget* context = parentWidget();
        accept();
        showMessage(context, QStringLiteral("Master password changed. New devices will need the new one."));
        co_return;
    }
    // A wrong password belongs to the current field and is announced here. Anything else becomes
    // the general error, which _refresh() hands to the live region.
    try {
        std::rethrow_exception(failure);
    } catch (const WrongPassword&) {
        _currentError = QStringLiteral("That is not your current master password.");
        announce(this, *_currentError, true);
    } catch (...) {
        _generalError = describeError(failure);
    }
    _refresh();
}

// open() returns at once, so the coroutine waits for finished, with -1 meaning no timeout. The
// dialog is a child of context and may be destroyed with it; alive is then null and nothing is
// left to delete.
QCoro::Task<> openChangeMasterPassword(QWidget* context) {
    auto* dialog = new ChangeMasterPasswordDialog(context);
    QPointer<ChangeMasterPasswordDialog> alive = dialog;
    dialog->open();
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    co_await finished;
    if (alive)
        alive->deleteLater();
}

// Declining either question ends the flow before a new code is requested, as that happens only in
// the page's make(). With biometric unlock on, no secret is asked for and the page starts with an
// empty optional. After both questions the view is checked again, since it may have gone while the
// user was deciding.
QCoro::Task<> startNewRecoveryCode(QWidget* context) {
    QPointer<QWidget> view = context;
    auto asking = confirm(context, QStringLiteral("Continue"),
                          QStringLiteral("Your current recovery code stops working. The new one is shown once; save "
                                         "it somewhere outside this device."),
                          QStringLiteral("Make a new recovery code?"), false);
    const bool confirmed = co_await asking;
    if (!confirmed || !isStillShown(view))
        co_return;
    AppState* state = &AppScope::read(view);
    std::optional<QString> secret;
    if (!state->biometricEnabled) {
        auto prompting = promptLocalPassword(
            view, [state] { return state->localSecretKind; }, QStringLiteral("Continue"),
            QString::fromUtf8(kRecoveryMessage), QString::fromUtf8(kRecoveryTitle));
        secret = co_await prompting;
        if (!secret || !isStillShown(view))
            co_return;
    }
    auto opening = openSettingsPage(view, new NewRecoveryCodePage(secret));
    co_await opening;
}

// Stacks three blocks, the code, the progress ring and the failure, of which _refresh() shows
// exactly one. _busy starts as true, so the ring is the one shown before make() has begun.
NewRecoveryCodePage::NewRecoveryCodePage(std::optional<QString> localSecret, QWidget* parent)
    : SettingsSubPage(QStringLiteral("New recovery code"), parent)
    , _initialSecret(std::move(localSecret)) {
    setObjectName(QStringLiteral("newRecoveryCodePage"));
    auto* body = new PageBody(this);
    content()->addWidget(body);
    QWidget* column = body->column();
    _codeHolder = new QWidget(column);
    _codeHolder->setObjectName(QStringLiteral("codeHolder"));
    auto* holderColumn = new QVBoxLayout(_codeHolder);
    holderColumn->setContentsMargins(margins(space::none));
    body->addChild(_codeHolder);
    _progress = new QProgressBar(column);
    _progress->setObjectName(QStringLiteral("makingRing"));
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    _progress->setAccessibleName(QStringLiteral("Making a new recovery code"));
    body->addChild(_progress);
    _failure = new QWidget(column);
    auto* failureColumn = new QVBoxLayout(_failure);
    failureColumn->setContentsMargins(margins(space::none));
    _errorLabel = settingsLabel(QString(), _failure);
    _errorLabel->setObjectName(QStringLiteral("recoveryError"));
    _errorLabel->setProperty("state", QStringLiteral("error"));
    _errorRegion = new LiveRegion(_errorLabel, QString(), true, _failure);
    failureColumn->addWidget(_errorRegion);
    _usePassword = new QPushButton(_failure);
    _usePassword->setObjectName(QStringLiteral("usePasswordButton"));
    connect(_usePassword, &QPushButton::clicked, this, [this] { startViewTask(this, withPassword()); });
    failureColumn->addWidget(_usePassword, 0, Qt::AlignLeft);
    body->addChild(_failure);
    _refresh();
}

void NewRecoveryCodePage::showEvent(QShowEvent* event) {
    SettingsSubPage::showEvent(event);
    // A page can be shown more than once, but only the first show starts make(); another run would
    // ask for yet another code. _started is set first because the _refresh() inside make() labels
    // the password button only when it is set. The exchange empties the member, so it does not go
    // on holding the secret.
    if (!_started) {
        _started = true;
        startViewTask(this, make(std::exchange(_initialSecret, std::nullopt)));
    }
}

QCoro::Task<> NewRecoveryCodePage::make(std::optional<QString> localSecret) {
    QPointer<NewRecoveryCodePage> self = this;
    AppState& state = AppScope::read(this);
    _busy = true;
    _error.reset();
    _offerPassword = false;
    _refresh();
    co_await state.clock().sleep(std::chrono::duration_cast<Microseconds>(std::chrono::milliseconds(50)));
    if (!self || !isStillShown(this))
        co_return;
    std::exception_ptr failure;
    try {
        auto renewing = state.part<AccountSecurity>().renewRecoveryCode(localSecret);
        QString code = co_await renewing;
        // Only the page's existence is checked, not whether it is shown: a page hidden for a
        // moment keeps the new code and has it when it returns.
        if (self)
            _code = code;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // co_await is not allowed inside a catch handler, so the handler only sets this flag and the
    // prompt follows further down.
    bool askNow = false;
    if (failure) {
        // A failed biometric check offers the password button and waits for the user. A store that
        // answers access_denied also gets the prompt opened right away. Other failures are
        // described without the button.
        try {
            std::rethrow_exception(failure);
        } catch (const BiometricConfirmationFailed&) {
            _error = QString::fromUtf8(BiometricConfirmationFailed::sentence);
            _offerPassword = true;
        } catch (...) {
            if (masterAsksForPassword(failure)) {
                _error =
                    forSecret(QStringLiteral("Confirm with your local password to continue."), state.localSecretKind);
                _offerPassword = true;
                askNow = true;
            } else {
                _error = describeError(failure);
            }
        }
    }
    // Busy is cleared before the prompt, so cancelling it leaves the page with its message, the
    // password button and canLeave() true. withPassword() calls make() again, so the two can
    // alternate until the prompt is cancelled or access is no longer denied.
    _busy = false;
    _refresh();
    if (askNow) {
        auto asking = withPassword();
        co_await asking;
    }
}

QCoro::Task<> NewRecoveryCodePage::withPassword() {
    QPointer<NewRecoveryCodePage> self = this;
    AppState* state = &AppScope::read(this);
    auto prompting = promptLocalPassword(
        this, [state] { return state->localSecretKind; }, QStringLiteral("Continue"),
        QString::fromUtf8(kRecoveryMessage), QString::fromUtf8(kRecoveryTitle));
    const std::optional<QString> secret = co_await prompting;
    if (!self || !secret || !isStillShown(this))
        co_return;
    auto making = make(secret);
    co_await making;
}

void NewRecoveryCodePage::_refresh() {
    auto* holder = static_cast<QVBoxLayout*>(_codeHolder->layout());
    // The code view is built on the first refresh that finds a code; the count test keeps later
    // ones from adding it twice.
    if (_code && holder->count() == 0) {
        auto* heading = new Heading(QStringLiteral("Save your recovery code"), _codeHolder);
        heading->setProperty("textStyle", QStringLiteral("title"));
        holder->addWidget(heading);
        holder->addWidget(settingsLabel(
            QStringLiteral("If you forget your master password and lose every device, this code is the only way back "
                           "into your personal vault. It is shown once and we cannot recover it for you. Your previous "
                           "recovery code no longer works."),
            _codeHolder, QStringLiteral("muted")));
        QPointer<NewRecoveryCodePage> self = this;
        holder->addWidget(new RecoveryCodeView(
            *_code, QStringLiteral("Done"),
            [self] {
                if (!self)
                    return;
                // canLeave() is false while _code is set, so the code is cleared before close().
                self->_code.reset();
                self->close();
            },
            _codeHolder, AppScope::read(this).clock()));
    }
    _codeHolder->setVisible(_code.has_value());
    _progress->setVisible(!_code && _busy);
    _failure->setVisible(!_code && !_busy);
    // The fallback fills the label whenever no error is stored, as in the first refresh, where
    // _failure is hidden because _busy is true. The live region gets an empty message while busy
    // or showing a code, so the fallback is not passed to it then.
    const QString error = _error.value_or(QStringLiteral("Something went wrong. Please try again."));
    _errorLabel->setText(error);
    _errorRegion->setMessage(_busy || _code ? QString() : error);
    if (_started) {
        // Read once the page is in the tree.
        const bool pin = AppScope::read(this).localSecretKind == LocalSecretKind::pin;
        _usePassword->setText(QStringLiteral("Use the ") +
                              (pin ? QStringLiteral("PIN") : QStringLiteral("local password")));
    }
    _usePassword->setVisible(_offerPassword);
    // canLeave() depends on _code and _busy, which callers change before refreshing, so the back
    // state is brought up to date here.
    updateBack();
}

} // namespace zelvon
