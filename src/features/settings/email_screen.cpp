/*
 * Shows the account's email address, any pending change to it and a form for changing it, driven
 * by three pieces of state: _email, _error and _busy. _refresh() maps these onto the widgets, so
 * code that changes them calls it afterwards. The first show asks the server through
 * refreshEmail(), while the three user actions go through _run(), which marks the screen busy,
 * awaits the call and stores either the answer or an error sentence. The screen can be destroyed
 * during an await, so each coroutine keeps a QPointer to it and checks that before touching
 * members again.
 */
#include "features/settings/email_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "core/app_state/account_security.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/settings_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Returns the card and hands its layout back through column. The card owns the layout, and spacing
// is zero, so callers add their own gaps between rows.
QFrame* emailCard(QWidget* parent, QVBoxLayout** column) {
    auto* card = new QFrame(parent);
    card->setProperty("card", true);
    *column = new QVBoxLayout(card);
    (*column)->setContentsMargins(margins(space::l, space::m + space::xxs));
    (*column)->setSpacing(space::none);
    return card;
}

} // namespace

// The initial value is what the caller already knows and may be empty. With a value the cards
// appear at once and are updated later; without one only the loading bar shows until the first
// answer.
ProfileEmailScreen::ProfileEmailScreen(std::optional<AccountEmail> initial, QWidget* parent)
    : SettingsSubPage(QStringLiteral("Email address"), parent)
    , _email(std::move(initial)) {
    setObjectName(QStringLiteral("emailScreen"));
    auto* body = new PageBody(this);
    content()->addWidget(body);
    QWidget* column = body->column();
    body->addChild(settingsLabel(QStringLiteral("You sign in with this address, and security notices go to it. A new "
                                                "address takes effect once you open the link we mail to it."),
                                 column, QStringLiteral("muted")));
    _errorLabel = settingsLabel(QString(), column);
    _errorLabel->setObjectName(QStringLiteral("emailError"));
    _errorLabel->setProperty("state", QStringLiteral("error"));
    // The region wraps the error label, so the region is what goes into the page and what
    // _refresh() shows or hides.
    _errorRegion = new LiveRegion(_errorLabel, QString(), true, column);
    body->addChild(_errorRegion);
    auto* loading = new QProgressBar(column);
    loading->setRange(0, 0);
    loading->setTextVisible(false);
    loading->setAccessibleName(QStringLiteral("Loading"));
    loading->setObjectName(QStringLiteral("loadingRing"));
    _loading = loading;
    body->addChild(_loading);

    // The current address.
    QVBoxLayout* cardColumn = nullptr;
    _current = emailCard(column, &cardColumn);
    _current->setObjectName(QStringLiteral("currentAddressCard"));
    auto* row = new QHBoxLayout;
    row->setSpacing(space::l);
    auto* icon = new QLabel(_current);
    setIconPixmap(icon, Icon::mail, 24);
    row->addWidget(icon);
    auto* texts = new QVBoxLayout;
    _currentTitle = settingsLabel(QString(), _current);
    _currentTitle->setObjectName(QStringLiteral("currentAddress"));
    _currentText = settingsLabel(QString(), _current, QStringLiteral("muted"));
    texts->addWidget(_currentTitle);
    texts->addWidget(_currentText);
    row->addLayout(texts, 1);
    // Both pills and the link button are created up front and stay in the row; _refresh() shows
    // exactly one of them for any known state.
    _verifiedPill = new Pill(QStringLiteral("Verified"), _current, {}, QStringLiteral("tertiary"));
    _unverifiedPill = new Pill(QStringLiteral("Unverified"), _current, {}, QStringLiteral("error"));
    _sendLink = new QPushButton(QStringLiteral("Send link"), _current);
    _sendLink->setObjectName(QStringLiteral("sendLinkButton"));
    _sendLink->setProperty("flat", true);
    connect(_sendLink, &QPushButton::clicked, this, [this] { startViewTask(this, sendLinkAgain()); });
    row->addWidget(_verifiedPill);
    row->addWidget(_unverifiedPill);
    row->addWidget(_sendLink);
    cardColumn->addLayout(row);
    body->addChild(_current);

    // The pending change.
    _pending = emailCard(column, &cardColumn);
    _pending->setObjectName(QStringLiteral("pendingCard"));
    _pending->setProperty("role", QStringLiteral("secondaryContainer"));
    cardColumn->addWidget(
        settingsLabel(QStringLiteral("Waiting for confirmation"), _pending, QStringLiteral("subtitle")));
    _pendingAddress = settingsLabel(QString(), _pending);
    _pendingAddress->setObjectName(QStringLiteral("pendingAddress"));
    cardColumn->addWidget(_pendingAddress);
    _pendingText = settingsLabel(QString(), _pending, QStringLiteral("muted"));
    cardColumn->addWidget(_pendingText);
    auto* pendingRow = new QHBoxLayout;
    pendingRow->setSpacing(space::s);
    pendingRow->addStretch(1);
    _cancelChange = new QPushButton(QStringLiteral("Cancel change"), _pending);
    _cancelChange->setObjectName(QStringLiteral("cancelChangeButton"));
    _cancelChange->setProperty("flat", true);
    connect(_cancelChange, &QPushButton::clicked, this, [this] { startViewTask(this, cancelChange()); });
    _resend = new QPushButton(QStringLiteral("Resend link"), _pending);
    _resend->setObjectName(QStringLiteral("resendLinkButton"));
    // The same action as the "Send link" button. sendLinkAgain() tells the two situations apart by
    // whether a change is pending.
    connect(_resend, &QPushButton::clicked, this, [this] { startViewTask(this, sendLinkAgain()); });
    pendingRow->addWidget(_cancelChange);
    pendingRow->addWidget(_resend);
    cardColumn->addSpacing(space::s);
    cardColumn->addLayout(pendingRow);
    body->addChild(_pending);

    // The change form.
    _form = emailCard(column, &cardColumn);
    _form->setObjectName(QStringLiteral("changeForm"));
    _formTitle = settingsLabel(QString(), _form, QStringLiteral("subtitle"));
    cardColumn->addWidget(_formTitle);
    cardColumn->addSpacing(space::m);
    auto* addressLabel = new QLabel(QStringLiteral("New email address"), _form);
    _address = new QLineEdit(_form);
    _address->setObjectName(QStringLiteral("newAddressField"));
    _address->setAccessibleName(QStringLiteral("New email address"));
    // These are hints for on-screen keyboards and do not check the input; changeAddress() only
    // trims the address and tests that it is not empty.
    _address->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    addFieldDecoration(_address, tintedIcon(Icon::mail, _address, QPalette::PlaceholderText), QStringLiteral("Email"));
    addressLabel->setBuddy(_address);
    cardColumn->addWidget(addressLabel);
    cardColumn->addSpacing(space::xs);
    cardColumn->addWidget(_address);
    cardColumn->addSpacing(space::m);
    _password = makeLoginPasswordField(_form);
    // Disabling the submit button does not stop the Return key in the password field, so a second
    // request during a running one is held back here.
    connect(_password.field, &QLineEdit::returnPressed, this, [this] {
        if (!_busy)
            startViewTask(this, changeAddress());
    });
    cardColumn->addWidget(_password.box);
    cardColumn->addSpacing(space::m + space::xxs);
    _submit = new QPushButton(QStringLiteral("Send confirmation link"), _form);
    _submit->setObjectName(QStringLiteral("sendConfirmationButton"));
    connect(_submit, &QPushButton::clicked, this, [this] { startViewTask(this, changeAddress()); });
    cardColumn->addWidget(_submit, 0, Qt::AlignLeft);
    body->addChild(_form);
    body->column()->layout()->setSpacing(space::m);
    // This must come last, because _refresh() reaches into nearly every widget created above.
    _refresh();
}

// Child widgets are deleted by the QWidget base destructor, which runs after this body, so the
// password field still exists here and can be wiped.
ProfileEmailScreen::~ProfileEmailScreen() {
    _password.field->wipe();
}

void ProfileEmailScreen::showEvent(QShowEvent* event) {
    SettingsSubPage::showEvent(event);
    // A widget gets a show event each time it becomes visible again, so the flag limits this to a
    // single request per screen.
    if (!_refreshedOnce) {
        _refreshedOnce = true;
        startViewTask(this, refreshEmail());
    }
}

// Does not set _busy, so with a known initial address the buttons stay usable while this request
// runs in the background.
QCoro::Task<> ProfileEmailScreen::refreshEmail() {
    QPointer<ProfileEmailScreen> self = this;
    AppState& state = AppScope::read(this);
    try {
        auto loading = state.part<AccountSecurity>().accountEmail();
        const AccountEmail email = co_await loading;
        // Once the screen is gone, even assigning _email would write to freed memory, so the
        // coroutine ends without a further step.
        if (!self)
            co_return;
        _email = email;
    } catch (...) {
        if (!self)
            co_return;
        // A failed refresh shows nothing while a state is known.
        if (!_email)
            _error = accountEmailError(std::current_exception());
    }
    _refresh();
}

// Runs one server call for a user action. The result is empty both when the call failed and when
// the screen was destroyed meanwhile, so callers have to check their own QPointer as well as the
// answer. The call is taken by value, which keeps the lambda and its captures in the coroutine
// frame until the await is over.
QCoro::Task<std::optional<AccountEmail>> ProfileEmailScreen::_run(EmailCall call) {
    QPointer<ProfileEmailScreen> self = this;
    // Busy is set and drawn before the call starts, so the buttons are already disabled when
    // control returns to the event loop. Clearing the old error keeps it from standing beside a
    // new attempt.
    _busy = true;
    _error.reset();
    _refresh();
    std::optional<AccountEmail> answer;
    try {
        // Starting the call inside the try block means that an exception thrown before the first
        // suspension is reported like one from the server.
        auto running = call();
        AccountEmail email = co_await running;
        answer = email;
    } catch (...) {
        if (self)
            _error = accountEmailError(std::current_exception());
    }
    if (!self)
        co_return std::nullopt;
    // A failure leaves _email as it was, so the cards keep showing the last known address below
    // the error.
    if (answer)
        _email = answer;
    _busy = false;
    _refresh();
    co_return answer;
}

QCoro::Task<> ProfileEmailScreen::changeAddress() {
    QPointer<ProfileEmailScreen> self = this;
    const QString address = _address->text().trimmed();
    // Only the address is trimmed; spaces in a password can be significant, so it is passed on as
    // typed.
    const QString password = _password.field->text();
    // Missing input is answered without a request and without entering the busy state. An address
    // of spaces alone counts as empty after trimming.
    if (address.isEmpty() || password.isEmpty()) {
        _error = QStringLiteral("Enter the new address and your login password.");
        _refresh();
        co_return;
    }
    AccountSecurity* ops = &AppScope::read(this).part<AccountSecurity>();
    // The lambda captures the operations object and copies of both texts instead of the screen, so
    // it does not depend on the screen or its fields still existing.
    auto running = _run([ops, address, password] { return ops->changeEmail(address, password); });
    const std::optional<AccountEmail> answer = co_await running;
    // After a refusal both fields keep their content, so a typing mistake can be corrected without
    // entering everything again.
    if (!self || !answer)
        co_return;
    _address->clear();
    _password.field->wipe();
    // An answer without a pending address means there was nothing to confirm, which is worded as
    // the address already being in use.
    showMessage(this, answer->pendingEmail ? QStringLiteral("Check ") + *answer->pendingEmail +
                                                 QStringLiteral(" for a confirmation link.")
                                           : QStringLiteral("That is already your email address."));
}

QCoro::Task<> ProfileEmailScreen::sendLinkAgain() {
    QPointer<ProfileEmailScreen> self = this;
    // Read before the request, because _run() replaces _email with the answer. It decides between
    // the wording for verifying the current address and that for confirming a new one.
    const bool hadPending = _email && _email->pendingEmail;
    AccountSecurity* ops = &AppScope::read(this).part<AccountSecurity>();
    auto running = _run([ops] { return ops->resendEmail(); });
    const std::optional<AccountEmail> answer = co_await running;
    // The answer has already been stored and drawn by _run(); this check only decides whether the
    // message still has a screen to appear on.
    if (!self || !answer || !isStillShown(this))
        co_return;
    if (!hadPending)
        showMessage(this, QStringLiteral("Verification link sent to ") + answer->email + QStringLiteral("."));
    else
        showMessage(this, QStringLiteral("Confirmation link sent again to ") +
                              answer->pendingEmail.value_or(QString()) + QStringLiteral("."));
}

QCoro::Task<> ProfileEmailScreen::cancelChange() {
    QPointer<ProfileEmailScreen> self = this;
    AccountSecurity* ops = &AppScope::read(this).part<AccountSecurity>();
    auto running = _run([ops] { return ops->cancelEmailChange(); });
    const std::optional<AccountEmail> answer = co_await running;
    // A failed cancellation ends here with the error shown by _run(). After a success, the pending
    // card disappears as soon as the stored answer has no pending address.
    if (!self || !answer || !isStillShown(this))
        co_return;
    showMessage(this, QStringLiteral("Email change cancelled."));
}

void ProfileEmailScreen::_refresh() {
    _errorLabel->setText(_error.value_or(QString()));
    _errorRegion->setMessage(_error.value_or(QString()));
    _errorRegion->setVisible(_error.has_value());
    // The loading bar shows only while there is neither an address nor an error, so a failed first
    // load ends it and leaves the error alone on the page.
    _loading->setVisible(!_email && !_error);
    const bool known = _email.has_value();
    _current->setVisible(known);
    _form->setVisible(known);
    _pending->setVisible(known && _email->pendingEmail);
    // Without a known address the cards are hidden, so their texts are left untouched and the
    // optional is not read.
    if (known) {
        const bool pending = _email->pendingEmail.has_value();
        _currentTitle->setText(_email->email);
        _currentText->setText(_email->verified ? QStringLiteral("Current address · verified")
                                               : QStringLiteral("Current address · not verified"));
        _verifiedPill->setVisible(_email->verified);
        // For an unverified address the row offers "Send link" only if no change is pending.
        // Otherwise the pill takes its place, as the pending card has its own "Resend link"
        // button. A verified address shows neither of these, just the "Verified" pill.
        _sendLink->setVisible(!_email->verified && !pending);
        _unverifiedPill->setVisible(!_email->verified && pending);
        if (pending) {
            _pendingAddress->setText(*_email->pendingEmail);
            _pendingText->setText(QStringLiteral("Open the link we sent there to switch to this address. Until then "
                                                 "you keep signing in with ") +
                                  _email->email + QStringLiteral("."));
        }
        _formTitle->setText(pending ? QStringLiteral("Use a different address instead")
                                    : QStringLiteral("Change address"));
    }
    // One flag disables the four buttons together, so two actions cannot overlap and overwrite
    // each other's answer in _email.
    _sendLink->setEnabled(!_busy);
    _cancelChange->setEnabled(!_busy);
    _resend->setEnabled(!_busy);
    _submit->setEnabled(!_busy);
    _submit->setText(_busy ? QStringLiteral("Working…") : QStringLiteral("Send confirmation link"));
}

} // namespace zelvon
