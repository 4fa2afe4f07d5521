#include "features/sign_in/auth_screen.h"

#include <exception>

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "core/api/api_exception.h"
#include "core/app_state/app_state.h"
#include "core/app_state/device_seal_state.h"
#include "core/app_state/sign_in.h"
#include "core/items/password_tools.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/auth_frame.h"
#include "widgets/dialogs.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

const QString kAuthNameKey = QStringLiteral("name");
const QString kAuthEmailKey = QStringLiteral("email");
const QString kAuthPasswordKey = QStringLiteral("password");
const QString kAuthTwoFactorKey = QStringLiteral("two_factor_code");
const QString kAuthDeviceNameKey = QStringLiteral("device.name");

const QString kAuthTrustKeyMessage = QStringLiteral(
    "This device remembers the encryption key of this server from an earlier sign-in, and the server no longer "
    "answers under it. That happens when whoever runs the server replaced the key, and also when something sits "
    "between you and the server.\n\nContinue only if the person who runs the server told you the key was replaced. "
    "Your login password will be sent under the new key.");
const QString kAuthStartOverMessage = QStringLiteral(
    "The keys stored on this computer will be deleted. Signing in then registers this computer as a new device, "
    "which has to be approved like any new device. Remove the old entry from your device list on another device.");

QPushButton* authTextButton(const QString& text, const QString& objectName, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(objectName);
    button->setProperty("flat", true);
    button->setAutoDefault(false);
    return button;
}

// A row that holds one widget at its left edge.
QWidget* authLeftAligned(QWidget* child, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    layout->addStretch();
    return row;
}

QWidget* authGap(int height, QWidget* parent) {
    auto* gap = new QWidget(parent);
    gap->setFixedHeight(height);
    return gap;
}

bool authIsChannelKeyCode(const std::optional<std::string>& code) {
    return code == "channel_unknown_key" || code == "channel_untrusted";
}

} // namespace

// The progress circle of the main button: a turning arc of 20 by 20 pixels, stroke 2.
class AuthProgressCircle final : public QWidget {
public:
    AuthProgressCircle(Clock& clock, QWidget* parent)
        : QWidget(parent)
        , _clock(clock) {
        setObjectName(QStringLiteral("authProgress"));
        setFixedSize(20, 20);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(palette().color(QPalette::ButtonText), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawArc(QRectF(1, 1, 18, 18), -_angle * 16, 270 * 16);
    }
    void showEvent(QShowEvent*) override { _turn(); }
    void hideEvent(QHideEvent*) override { _timer = {}; }

private:
    void _turn() {
        _angle = (_angle + 30) % 360;
        update();
        _timer = _clock.schedule(std::chrono::milliseconds(60), [this] { _turn(); });
    }

    Clock& _clock;
    int _angle = 0;
    TimerHandle _timer;
};

AuthScreen::AuthScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _busyState(new BusyState(this, state.clock())) {
    setObjectName(QStringLiteral("authScreen"));
    setProperty("page", true);
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* brand = new BrandMark(content);
    column->addWidget(authLeftAligned(brand, content));
    column->addWidget(authGap(20, content));

    _title = new Heading(QString(), content);
    _title->setObjectName(QStringLiteral("authTitle"));
    _title->setProperty("textStyle", QStringLiteral("headline"));
    column->addWidget(_title);
    column->addWidget(authGap(8, content));
    _lead = plainTextLabel(QString(), content, "authLead");
    _lead->setProperty("textStyle", QStringLiteral("muted"));
    column->addWidget(_lead);
    column->addWidget(authGap(20, content));

    // The notice, with the resend under it.
    _noticeBox = new QFrame(content);
    _noticeBox->setObjectName(QStringLiteral("authNoticeBox"));
    auto* noticeLayout = new QVBoxLayout(_noticeBox);
    noticeLayout->setContentsMargins(14, 12, 14, 12);
    _noticeText = plainTextLabel(QString(), _noticeBox, "authNotice");
    noticeLayout->addWidget(_noticeText);
    _noticeRegion = new LiveRegion(_noticeBox, QString(), false, content);
    column->addWidget(_noticeRegion);
    _resendButton = authTextButton(QStringLiteral("Send the link again"), QStringLiteral("resendLinkButton"), content);
    column->addWidget(authLeftAligned(_resendButton, content));

    // The error, with the ways out under it.
    _errorBox = new QFrame(content);
    _errorBox->setObjectName(QStringLiteral("authErrorBox"));
    auto* errorLayout = new QVBoxLayout(_errorBox);
    errorLayout->setContentsMargins(14, 12, 14, 12);
    _errorText = plainTextLabel(QString(), _errorBox, "authError");
    errorLayout->addWidget(_errorText);
    _errorRegion = new LiveRegion(_errorBox, QString(), true, content);
    column->addWidget(_errorRegion);
    _trustKeyButton = authTextButton(QStringLiteral("The server's key was replaced on purpose\u2026"),
                                     QStringLiteral("trustNewServerKeyButton"), content);
    column->addWidget(authLeftAligned(_trustKeyButton, content));
    _newDeviceButton =
        authTextButton(QStringLiteral("Sign in as a new device"), QStringLiteral("signInAsNewDeviceButton"), content);
    column->addWidget(authLeftAligned(_newDeviceButton, content));
    _errorGap = authGap(14, content);
    column->addWidget(_errorGap);

    // The form.
    _name = new QLineEdit(content);
    _email = new QLineEdit(content);
    _password = new SecretField(content);
    _code = new QLineEdit(content);
    _deviceName = new QLineEdit(state.defaultDeviceName(), content);
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    _code->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
    _deviceName->setMaxLength(deviceNameLimit);
    const struct {
        QString key;
        QString caption;
        QLineEdit* edit;
        QString objectName;
        Icon icon;
        QString explanation;
    } fields[] = {
        {kAuthNameKey, QStringLiteral("Name"), _name, QStringLiteral("nameField"), Icon::person, {}},
        {kAuthEmailKey, QStringLiteral("Email"), _email, QStringLiteral("emailField"), Icon::mail, {}},
        {kAuthPasswordKey, QStringLiteral("Password"), _password, QStringLiteral("passwordField"), Icon::password, {}},
        {kAuthTwoFactorKey, QStringLiteral("Two-factor code"), _code, QStringLiteral("twoFactorField"), Icon::dialpad,
         QStringLiteral("From your authenticator app, or one of your recovery codes.")},
        {kAuthDeviceNameKey, QStringLiteral("Name for this device"), _deviceName, QStringLiteral("deviceNameField"),
         Icon::laptop, QStringLiteral("Shown to you when a new device asks for access.")},
    };
    for (const auto& field : fields) {
        field.edit->setObjectName(field.objectName);
        Field made = _makeField(field.caption, field.edit, field.icon, field.explanation);
        // 14 pixels between fields; each gap belongs to a field that may be hidden (the name's below it, the
        // others' above them), so a hidden field takes its gap along.
        if (field.key == kAuthNameKey)
            made.box->layout()->setContentsMargins(0, 0, 0, 14);
        else if (field.key != kAuthEmailKey)
            made.box->layout()->setContentsMargins(0, 14, 0, 0);
        column->addWidget(made.box);
        _fields[field.key] = made;
    }
    _meterGap = authGap(8, content);
    column->addWidget(_meterGap);
    _meter = new StrengthMeter(0, content);
    _meter->setObjectName(QStringLiteral("strengthMeter"));
    column->addWidget(_meter);
    column->addWidget(authGap(20, content));

    // The password's reveal button says what it does.
    QAction* reveal = _password->revealAction();
    auto nameReveal = [reveal](bool shown) {
        const QString tip = shown ? QStringLiteral("Hide password") : QStringLiteral("Show password");
        reveal->setToolTip(tip);
        reveal->setText(tip);
    };
    nameReveal(false);
    connect(reveal, &QAction::toggled, this, nameReveal);

    _submitButton = new QPushButton(content);
    _submitButton->setObjectName(QStringLiteral("submitButton"));
    _submitButton->setAutoDefault(false);
    auto* submitLayout = new QHBoxLayout(_submitButton);
    submitLayout->setContentsMargins(0, 0, 0, 0);
    _progress = new AuthProgressCircle(state.clock(), _submitButton);
    submitLayout->addWidget(_progress, 0, Qt::AlignCenter);
    _progress->hide();
    column->addWidget(_submitButton);
    column->addWidget(authGap(8, content));
    _switchButton = authTextButton(QString(), QStringLiteral("switchModeButton"), content);
    column->addWidget(_switchButton);
    column->addWidget(authGap(16, content));

    auto* orRow = new QWidget(content);
    auto* orLayout = new QHBoxLayout(orRow);
    orLayout->setContentsMargins(0, 0, 0, 0);
    orLayout->setSpacing(12);
    for (int side = 0; side < 2; ++side) {
        auto* line = new QFrame(orRow);
        line->setFrameShape(QFrame::HLine);
        orLayout->addWidget(line, 1);
        if (side == 0) {
            auto* word = plainTextLabel(QStringLiteral("or"), orRow, "orLabel");
            word->setWordWrap(false);
            word->setProperty("textStyle", QStringLiteral("muted"));
            orLayout->addWidget(word);
        }
    }
    column->addWidget(orRow);
    column->addWidget(authGap(16, content));

    _demoButton = withIcon(new QPushButton(QStringLiteral("Explore the demo"), content), Icon::compass);
    _demoButton->setObjectName(QStringLiteral("demoButton"));
    _demoButton->setProperty("outlined", true);
    _demoButton->setAutoDefault(false);
    column->addWidget(_demoButton);
    column->addWidget(authGap(8, content));
    auto* demoNote =
        plainTextLabel(QStringLiteral("Sample data on this device only. No server needed."), content, "demoNote");
    demoNote->setProperty("textStyle", QStringLiteral("muted"));
    demoNote->setAlignment(Qt::AlignCenter);
    column->addWidget(demoNote);

    auto* frame = new AuthFrame(this);
    frame->addChild(content);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);

    for (QWidget* control : {static_cast<QWidget*>(_resendButton), static_cast<QWidget*>(_trustKeyButton),
                             static_cast<QWidget*>(_newDeviceButton), static_cast<QWidget*>(_switchButton)})
        _busyState->addControl(control);
    _busyState->addControl(_submitButton);
    _busyState->setIndicator(_progress);
    connect(_busyState, &BusyState::changed, this, [this] { _render(); });

    connect(_submitButton, &QPushButton::clicked, this, [this] { startViewTask(this, submit()); });
    connect(_deviceName, &QLineEdit::returnPressed, this, [this] { startViewTask(this, submit()); });
    for (QLineEdit* edit : {_name, _email, static_cast<QLineEdit*>(_password), _code})
        connect(edit, &QLineEdit::returnPressed, this, [this] { focusNextChild(); });
    connect(_password, &QLineEdit::textChanged, this, [this] {
        if (_createMode)
            _render();
    });
    connect(_resendButton, &QPushButton::clicked, this, [this] { startViewTask(this, resend()); });
    connect(_trustKeyButton, &QPushButton::clicked, this, [this] { startViewTask(this, trustNewServerKey()); });
    connect(_newDeviceButton, &QPushButton::clicked, this, [this] { startViewTask(this, startOver()); });
    connect(_switchButton, &QPushButton::clicked, this, [this] { switchMode(); });
    connect(_demoButton, &QPushButton::clicked, this, [this] { startViewTask(this, enterDemo()); });

    new RefreshCoalescer(state, this, [this] { _onStateChanged(); });
    _onStateChanged();
}

AuthScreen::~AuthScreen() {
    for (QLineEdit* edit : {_name, _email, _code, _deviceName})
        edit->clear();
    _password->wipe();
}

void AuthScreen::refresh() {
    _onStateChanged();
}

bool AuthScreen::busy() const {
    return _busyState->busy();
}

AuthScreen::Field AuthScreen::_makeField(const QString& caption, QLineEdit* edit, Icon icon,
                                         const QString& explanation) {
    Field field;
    field.box = new QWidget(edit->parentWidget());
    field.box->setObjectName(edit->objectName() + QStringLiteral("Box"));
    auto* layout = new QVBoxLayout(field.box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* label = plainTextLabel(caption, field.box);
    label->setObjectName(edit->objectName() + QStringLiteral("Label"));
    label->setBuddy(edit);
    layout->addWidget(label);
    edit->setParent(field.box);
    edit->setAccessibleName(caption);
    if (icon != Icon::none)
        edit->addAction(tintedIcon(icon, edit, QPalette::PlaceholderText), QLineEdit::LeadingPosition)
            ->setText(caption);
    layout->addWidget(edit);
    if (!explanation.isEmpty()) {
        auto* help = plainTextLabel(explanation, field.box);
        help->setObjectName(edit->objectName() + QStringLiteral("Help"));
        help->setProperty("textStyle", QStringLiteral("muted"));
        layout->addWidget(help);
    }
    field.error = plainTextLabel(QString(), field.box);
    field.error->setObjectName(edit->objectName() + QStringLiteral("Error"));
    field.error->setProperty("state", QStringLiteral("error"));
    field.error->hide();
    layout->addWidget(field.error);
    field.edit = edit;
    return field;
}

void AuthScreen::_onStateChanged() {
    if (!_error && _state.error)
        _error = _state.error;
    _render();
}

void AuthScreen::_applyBoxColours() {
    const Theme& theme = currentTheme();
    auto boxSheet = [&theme](ColorRole background, ColorRole text) {
        return QStringLiteral("QFrame { background: %1; border-radius: %2px; } QLabel { color: %3; background: "
                              "transparent; }")
            .arg(theme.color(background).name())
            .arg(theme.cardRadius())
            .arg(theme.color(text).name());
    };
    const QString notice = boxSheet(ColorRole::secondaryContainer, ColorRole::onSecondaryContainer);
    if (_noticeBox->styleSheet() != notice)
        _noticeBox->setStyleSheet(notice);
    const QString error = boxSheet(ColorRole::errorContainer, ColorRole::onErrorContainer);
    if (_errorBox->styleSheet() != error)
        _errorBox->setStyleSheet(error);
}

void AuthScreen::_render() {
    const bool busyNow = busy();
    _applyBoxColours();
    _title->setText(_createMode ? QStringLiteral("Create your account") : QStringLiteral("Sign in"));
    _lead->setText(_createMode ? QStringLiteral("This password signs you in. The master password that protects your "
                                                "vault is chosen in the next step and never leaves your devices.")
                               : QStringLiteral("Passwords, shared vaults and SSH access, encrypted on your devices."));

    _noticeText->setText(_notice.value_or(QString()));
    _noticeRegion->setMessage(_notice.value_or(QString()));
    _noticeRegion->setVisible(_notice.has_value());
    _resendButton->parentWidget()->setVisible(_notice.has_value());
    _resendButton->setEnabled(!busyNow);

    _errorText->setText(_error.value_or(QString()));
    _errorRegion->setMessage(_error.value_or(QString()));
    _errorRegion->setVisible(_error.has_value());
    const bool offerTrust = _error && _serverKeyTrouble && _state.part<SignIn>().hasRememberedServerKey();
    _trustKeyButton->parentWidget()->setVisible(offerTrust);
    _trustKeyButton->setEnabled(!busyNow);
    _newDeviceButton->parentWidget()->setVisible(_error && _state.sealProblem.has_value());
    _newDeviceButton->setEnabled(!busyNow);
    _errorGap->setVisible(_error.has_value());

    const std::map<QString, bool> shown{{kAuthNameKey, _createMode},
                                        {kAuthEmailKey, true},
                                        {kAuthPasswordKey, true},
                                        {kAuthTwoFactorKey, !_createMode && _twoFactorStep},
                                        {kAuthDeviceNameKey, true}};
    for (auto& [key, field] : _fields) {
        field.box->setVisible(shown.at(key));
        const auto message = _shownErrors.find(key);
        const bool failed = message != _shownErrors.end();
        field.error->setText(failed ? message->second : QString());
        field.error->setVisible(failed);
        if (field.edit->property("state").toString() != (failed ? QStringLiteral("error") : QString())) {
            field.edit->setProperty("state", failed ? QStringLiteral("error") : QString());
            field.edit->style()->unpolish(field.edit);
            field.edit->style()->polish(field.edit);
        }
    }
    const bool meter = _createMode && !_password->text().isEmpty();
    _meterGap->setVisible(meter);
    _meter->setVisible(meter);
    if (meter)
        _meter->setScore(passwordStrength(_password->text()));

    _submitButton->setText(busyNow ? QString()
                                   : (_createMode ? QStringLiteral("Create account") : QStringLiteral("Sign in")));
    _progress->setAccessibleName(_createMode ? QStringLiteral("Creating account") : QStringLiteral("Signing in"));
    _switchButton->setText(_createMode ? QStringLiteral("I already have an account")
                                       : QStringLiteral("Create an account"));
    _demoButton->setEnabled(!_demoStarting);
}

std::optional<QString> AuthScreen::_check(const QString& key) const {
    if (const auto server = _fieldErrors.find(key); server != _fieldErrors.end() && key != kAuthTwoFactorKey)
        return server->second;
    if (key == kAuthNameKey) {
        if (_name->text().trimmed().isEmpty())
            return QStringLiteral("Enter your name.");
    } else if (key == kAuthEmailKey) {
        const QString email = _email->text().trimmed();
        if (email.isEmpty())
            return QStringLiteral("Enter your email.");
        if (!email.contains(QLatin1Char('@')))
            return QStringLiteral("Enter a valid email address.");
    } else if (key == kAuthPasswordKey) {
        if (_password->text().isEmpty())
            return QStringLiteral("Enter your password.");
        if (_createMode && _password->text().length() < 8)
            return QStringLiteral("Use at least 8 characters.");
    } else if (key == kAuthTwoFactorKey) {
        if (_code->text().trimmed().isEmpty())
            return QStringLiteral("Enter the code from your authenticator app.");
    }
    return std::nullopt;
}

bool AuthScreen::_validate() {
    _shownErrors.clear();
    const bool codeShown = !_createMode && _twoFactorStep;
    for (const QString& key : {kAuthNameKey, kAuthEmailKey, kAuthPasswordKey, kAuthTwoFactorKey, kAuthDeviceNameKey}) {
        if ((key == kAuthNameKey && !_createMode) || (key == kAuthTwoFactorKey && !codeShown))
            continue;
        if (const auto message = _check(key))
            _shownErrors[key] = *message;
    }
    _render();
    return _shownErrors.empty();
}

void AuthScreen::_clearMessages() {
    _error.reset();
    _notice.reset();
    _serverKeyTrouble = false;
    _fieldErrors.clear();
}

QCoro::Task<> AuthScreen::submit() {
    if (busy())
        co_return;
    QPointer<AuthScreen> self(this);
    _clearMessages();
    _render();
    if (!_validate())
        co_return;
    auto begin = _busyState->begin();
    const bool started = co_await begin;
    if (!self || !started)
        co_return;

    const bool creating = _createMode;
    const QString email = _email->text().trimmed();
    SignIn& signIn = _state.part<SignIn>();
    std::exception_ptr failure;
    try {
        if (creating) {
            auto work = signIn.registerAccount(email, _name->text().trimmed(), _password->text());
            co_await work;
        } else {
            std::optional<QString> code;
            if (_twoFactorStep)
                code = _code->text();
            auto work = signIn.login(email, _password->text(), _deviceName->text(), code);
            co_await work;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !isStillShown(this))
        co_return;

    bool focusCode = false;
    if (!failure) {
        if (creating) {
            _notice = QStringLiteral("If ") + email +
                      QStringLiteral(" can be registered, a verification link is on its way. Open it, then sign in "
                                     "here.");
            _createMode = false;
            _password->wipe();
            _shownErrors.clear();
        }
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const ApiException& refusal) {
            const std::optional<std::string>& code = refusal.code();
            if (code == "two_factor_required" || code == "invalid_two_factor_code") {
                _twoFactorStep = true;
                _code->clear();
                focusCode = true;
                if (code == "invalid_two_factor_code")
                    _error = refusal.message();
            } else {
                _fieldErrors = refusal.fieldErrors();
                // A refusal whose field errors name no field of this form would otherwise show nothing at all.
                bool namesShownField = false;
                for (const auto& [key, text] : _fieldErrors) {
                    if (key == kAuthEmailKey || key == kAuthPasswordKey || key == kAuthDeviceNameKey ||
                        (key == kAuthNameKey && _createMode))
                        namesShownField = true;
                }
                if (!namesShownField)
                    _error = refusal.message();
                _serverKeyTrouble = authIsChannelKeyCode(code);
                _validate();
            }
        } catch (...) {
            _error = describeError(std::current_exception());
        }
    }
    _busyState->end();
    _render();
    if (focusCode)
        _code->setFocus();
}

QCoro::Task<> AuthScreen::resend() {
    const QString email = _email->text().trimmed();
    if (email.isEmpty() || busy())
        co_return;
    QPointer<AuthScreen> self(this);
    auto begin = _busyState->begin();
    const bool started = co_await begin;
    if (!self || !started)
        co_return;
    std::exception_ptr failure;
    try {
        auto work = _state.part<SignIn>().resendVerification(email);
        co_await work;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !isStillShown(this))
        co_return;
    if (failure)
        _error = describeError(failure);
    else
        _notice = QStringLiteral("If ") + email +
                  QStringLiteral(" has an account waiting for verification, a new link is on its way.");
    _busyState->end();
    _render();
}

QCoro::Task<> AuthScreen::trustNewServerKey() {
    QPointer<AuthScreen> self(this);
    auto ask = confirm(this, QStringLiteral("Forget the old key"), kAuthTrustKeyMessage,
                       QStringLiteral("Trust a new server key?"), false);
    const bool yes = co_await ask;
    if (!yes || !self || !isStillShown(this))
        co_return;
    std::exception_ptr failure;
    try {
        auto forget = _state.part<SignIn>().forgetServerKey();
        co_await forget;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure) {
        _error = describeError(failure);
    } else {
        _serverKeyTrouble = false;
        _error.reset();
        _notice = QStringLiteral("The old key is forgotten. Sign in again to use the new one.");
    }
    _render();
}

QCoro::Task<> AuthScreen::startOver() {
    QPointer<AuthScreen> self(this);
    auto ask = confirm(this, QStringLiteral("Delete and continue"), kAuthStartOverMessage,
                       QStringLiteral("Sign in as a new device?"), true);
    const bool yes = co_await ask;
    if (!yes || !self || !isStillShown(this))
        co_return;
    std::exception_ptr failure;
    try {
        auto work = _state.part<DeviceSealState>().startOverAsNewDevice();
        co_await work;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (failure)
        _error = describeError(failure);
    else
        _error.reset();
    _render();
}

QCoro::Task<> AuthScreen::enterDemo() {
    if (_demoStarting)
        co_return;
    QPointer<AuthScreen> self(this);
    _demoStarting = true;
    _render();
    std::exception_ptr failure;
    try {
        auto work = _state.part<SignIn>().startDemo();
        co_await work;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self && isStillShown(this)) {
        _error = describeError(failure);
        _render();
    }
}

void AuthScreen::switchMode() {
    if (busy())
        return;
    _createMode = !_createMode;
    _error.reset();
    _fieldErrors.clear();
    _shownErrors.clear();
    _render();
}

} // namespace zelvon
