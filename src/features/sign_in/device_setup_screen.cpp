/*
 * Builds the device setup form once, then keeps it in step through _refresh, which works out
 * captions, visibility and hints from the app state, the chosen kind, the biometric choice, the
 * last error and the busy flag. User input reaches that function through signals: a click on a
 * kind goes by way of _chooseKind, while typing in a field with a strength meter calls it
 * directly. Submitting checks the fields, enters the busy state, hands the secrets to DeviceSetup
 * and keeps a failure in _error for the next refresh. The screen can be destroyed during any wait,
 * so the coroutine tests a QPointer before it touches members again.
 */
#include "features/sign_in/device_setup_screen.h"

#include <exception>
#include <optional>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "core/api/api_exception.h"
#include "core/app_state/app_state.h"
#include "core/app_state/device_setup.h"
#include "core/items/password_tools.h"
#include "features/sign_in/setup_screen_parts.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/auth_frame.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The 8 in this sentence is the same limit that _validate compares against, so the two have to
// change together.
const QString kSetupMasterTooShort = QStringLiteral("Use at least 8 characters. A few unrelated words works well.");
const QString kSetupPasswordsDiffer = QStringLiteral("The passwords do not match.");
const QString kSetupPinsDiffer = QStringLiteral("The PINs do not match.");

// The word is set into the middle of running sentences by _refresh, which is why the password form
// is in lower case.
QString setupSecretWord(LocalSecretKind kind) {
    return kind == LocalSecretKind::pin ? QStringLiteral("PIN") : QStringLiteral("local password");
}

} // namespace

// Widgets are created in the order in which they stand in the column. Labels made with an empty
// string get their text from _refresh, so every pointer that function uses must be set before the
// call at the end.
DeviceSetupScreen::DeviceSetupScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state) {
    setObjectName(QStringLiteral("deviceSetupScreen"));
    setProperty("page", true);
    // Made before the controls, because they are registered with it one by one while the column is
    // built.
    _busy = new BusyState(this, state.clock());

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::none);

    column->addWidget(new BrandMark(content), 0, Qt::AlignLeft);
    column->addSpacing(space::l);
    column->addWidget(setupStageTitle(QStringLiteral("Set up this device"), content));
    column->addSpacing(space::s);
    _lead = setupStageText(QString(), content);
    _lead->setObjectName(QStringLiteral("setupLead"));
    column->addWidget(_lead);
    column->addSpacing(space::l + space::xs);

    _errorText = setupStageText(QString(), nullptr);
    // An invalid QVariant removes the dynamic property, so the label is left with `state` alone to
    // be styled by.
    _errorText->setProperty("textStyle", QVariant());
    _errorText->setProperty("state", QStringLiteral("error"));
    _errorRegion = new LiveRegion(_errorText, QString(), true, content);
    _errorRegion->setObjectName(QStringLiteral("setupError"));
    column->addWidget(_errorRegion);

    // The master password, first device only.
    _masterSection = new QWidget(content);
    // The section holds its own spacing as well as its fields and meter, so hiding this one widget
    // on a later device leaves no gap in the column.
    auto* masterColumn = new QVBoxLayout(_masterSection);
    masterColumn->setContentsMargins(margins(space::none));
    masterColumn->setSpacing(space::none);
    _master = _makeField(QStringLiteral("masterPassword"), _masterSection);
    _master.edit->setPlaceholderText(QStringLiteral("Master password"));
    _master.edit->setAccessibleName(QStringLiteral("Master password"));
    _master.icon->setIcon(tintedIcon(Icon::key, _master.edit, QPalette::PlaceholderText));
    _master.icon->setText(QStringLiteral("Password"));
    _master.icon->setVisible(true);
    // The master fields have no reveal control of their own: the toggle of the local secret shows
    // or hides all four entries through _setHidden.
    _master.edit->revealAction()->setVisible(false);
    masterColumn->addWidget(_master.row);
    _masterMeter = new StrengthMeter(0, _masterSection);
    _masterMeter->setObjectName(QStringLiteral("masterStrength"));
    masterColumn->addWidget(_masterMeter);
    masterColumn->addSpacing(space::m + space::xxs);
    _masterAgain = _makeField(QStringLiteral("masterPasswordAgain"), _masterSection);
    _masterAgain.edit->setPlaceholderText(QStringLiteral("Confirm master password"));
    _masterAgain.edit->setAccessibleName(QStringLiteral("Confirm master password"));
    _masterAgain.icon->setIcon(tintedIcon(Icon::key, _masterAgain.edit, QPalette::PlaceholderText));
    _masterAgain.icon->setText(QStringLiteral("Password"));
    _masterAgain.icon->setVisible(true);
    _masterAgain.edit->revealAction()->setVisible(false);
    masterColumn->addWidget(_masterAgain.row);
    masterColumn->addSpacing(space::l + space::xs + space::xxs);
    column->addWidget(_masterSection);

    // PIN or password.
    auto* choice = new QWidget(content);
    auto* choiceRow = new QHBoxLayout(choice);
    choiceRow->setContentsMargins(margins(space::none));
    choiceRow->setSpacing(space::none);
    _pinChoice = withIcon(new QPushButton(QStringLiteral("PIN"), choice), Icon::dialpad);
    _pinChoice->setObjectName(QStringLiteral("choosePin"));
    _passwordChoice = withIcon(new QPushButton(QStringLiteral("Password"), choice), Icon::password);
    _passwordChoice->setObjectName(QStringLiteral("choosePassword"));
    // The exclusive group keeps one of the two segments checked: checking one clears the other,
    // and clicking the checked one does not clear it.
    auto* group = new QButtonGroup(choice);
    group->setExclusive(true);
    for (QPushButton* segment : {_pinChoice, _passwordChoice}) {
        segment->setCheckable(true);
        // To assistive technology two checkable push buttons would sound like separate toggles;
        // the radio role tells that they are alternatives.
        setAccessibleRole(segment, QAccessible::RadioButton);
        segment->setProperty("outlined", true);
        segment->setAccessibleName(segment->text());
        group->addButton(segment);
        choiceRow->addWidget(segment);
        _busy->addControl(segment);
    }
    choiceRow->addStretch(1);
    // Has to agree with the initial value of _kind, which is the PIN. No handler runs here, since
    // setChecked does not emit `clicked`.
    _pinChoice->setChecked(true);
    column->addWidget(choice, 0, Qt::AlignLeft);
    column->addSpacing(space::m + space::xxs);

    _local = _makeField(QStringLiteral("localSecret"), content);
    column->addWidget(_local.row);
    _localMeter = new StrengthMeter(0, content);
    _localMeter->setObjectName(QStringLiteral("localStrength"));
    column->addWidget(_localMeter);
    column->addSpacing(space::m + space::xxs);
    _localAgain = _makeField(QStringLiteral("localSecretAgain"), content);
    _localAgain.edit->revealAction()->setVisible(false);
    column->addWidget(_localAgain.row);
    _pinNote =
        setupStageSmallText(QStringLiteral("On this computer a PIN is easier to guess than a password if someone "
                                           "copies its stored keys. Choose a password if that worries you."),
                            content);
    _pinNote->setObjectName(QStringLiteral("pinNote"));
    column->addSpacing(space::s);
    column->addWidget(_pinNote);

    // Biometrics, where the device offers them.
    _biometricRow = new QWidget(content);
    _biometricRow->setObjectName(QStringLiteral("biometricRow"));
    auto* biometricColumn = new QVBoxLayout(_biometricRow);
    biometricColumn->setContentsMargins(space::none, space::xs + space::xxs, space::none, space::none);
    biometricColumn->setSpacing(space::xxs);
    _biometricSwitch = new QCheckBox(QStringLiteral("Unlock with biometrics"), _biometricRow);
    _biometricSwitch->setObjectName(QStringLiteral("biometricSwitch"));
    makeSwitch(_biometricSwitch);
    // Set before the toggled handler is connected, so this default is not recorded as a choice and
    // _biometricChoice stays empty until the user moves the switch.
    _biometricSwitch->setChecked(true);
    _busy->addControl(_biometricSwitch);
    biometricColumn->addWidget(_biometricSwitch);
    _biometricText = setupStageText(QString(), _biometricRow);
    biometricColumn->addWidget(_biometricText);
    column->addWidget(_biometricRow);
    column->addSpacing(space::l + space::xs);

    _submitButton = new QPushButton(QStringLiteral("Set up device"), content);
    _submitButton->setObjectName(QStringLiteral("setupDeviceButton"));
    // The name is given separately from the text because _refresh empties the text while busy, and
    // the button would otherwise lose its name to a screen reader.
    _submitButton->setAccessibleName(QStringLiteral("Set up device"));
    _progress = setupStageProgress(QStringLiteral("Setting up device"), _submitButton);
    _busy->addControl(_submitButton);
    column->addWidget(_submitButton);
    column->addSpacing(space::s);
    _signOutButton = new QPushButton(QStringLiteral("Cancel and sign out"), content);
    _signOutButton->setObjectName(QStringLiteral("cancelSetupButton"));
    _signOutButton->setProperty("flat", true);
    _signOutButton->setAccessibleName(_signOutButton->text());
    _busy->addControl(_signOutButton);
    column->addWidget(_signOutButton);
    column->addSpacing(space::m);
    _footer = setupStageSmallText(QString(), content);
    _footer->setObjectName(QStringLiteral("setupFooter"));
    _footer->setAlignment(Qt::AlignHCenter);
    column->addWidget(_footer);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    auto* frame = new AuthFrame(this);
    frame->addChild(content);
    layout->addWidget(frame);

    // Each call puts its second widget right after its first, so the calls follow the form from
    // top to bottom. A control added to the form needs its own link in this chain.
    setTabOrder(_master.edit, _masterAgain.edit);
    setTabOrder(_masterAgain.edit, _pinChoice);
    setTabOrder(_pinChoice, _passwordChoice);
    setTabOrder(_passwordChoice, _local.edit);
    // The PIN or password can be shown: its Show button comes right after it.
    if (QWidget* show = _local.edit->revealButton()) {
        setTabOrder(_local.edit, show);
        setTabOrder(show, _localAgain.edit);
    } else {
        setTabOrder(_local.edit, _localAgain.edit);
    }
    setTabOrder(_localAgain.edit, _biometricSwitch);
    setTabOrder(_biometricSwitch, _submitButton);
    setTabOrder(_submitButton, _signOutButton);

    // `clicked` comes only from the user or click(), unlike `toggled`, so the setChecked calls
    // inside _chooseKind do not lead back into it.
    connect(_pinChoice, &QPushButton::clicked, this, [this] { _chooseKind(LocalSecretKind::pin); });
    connect(_passwordChoice, &QPushButton::clicked, this, [this] { _chooseKind(LocalSecretKind::password); });
    connect(_local.edit->revealAction(), &QAction::toggled, this, [this](bool shown) { _setHidden(!shown); });
    // Only these two entries have a strength meter that must follow the typing. The repeated
    // entries are compared when the form is submitted, so a half-typed repeat is not reported as a
    // mismatch.
    for (SecretField* edit : {_master.edit, _local.edit})
        connect(edit, &QLineEdit::textChanged, this, [this] { _refresh(); });
    // Enter walks down the form and submits only from the last field. The empty qOverload picks
    // the setFocus slot without arguments, as the signal carries none.
    connect(_master.edit, &QLineEdit::returnPressed, _masterAgain.edit, qOverload<>(&QWidget::setFocus));
    connect(_masterAgain.edit, &QLineEdit::returnPressed, _local.edit, qOverload<>(&QWidget::setFocus));
    connect(_local.edit, &QLineEdit::returnPressed, _localAgain.edit, qOverload<>(&QWidget::setFocus));
    connect(_localAgain.edit, &QLineEdit::returnPressed, this, [this] { startViewTask(this, submit()); });
    connect(_submitButton, &QPushButton::clicked, this, [this] { startViewTask(this, submit()); });
    // Records what the user decided, which is kept apart from the default: an empty value still
    // means that nothing was chosen.
    connect(_biometricSwitch, &QCheckBox::toggled, this, [this](bool on) { _biometricChoice = on; });
    connect(_signOutButton, &QPushButton::clicked, this, [this] {
        // The inner function captures the address of the state and not the screen, so the sign-out
        // itself does not reach through a widget that may be gone by then.
        AppState* state = &_state;
        startViewTask(this, guard(this, [state]() { return signOutDuringSetup(*state); }));
    });
    // Entering or leaving the busy state swaps the button's text for the progress bar, which
    // _refresh does.
    connect(_busy, &BusyState::changed, this, [this] { _refresh(); });

    new RefreshCoalescer(state, this, [this] { _refresh(); });
    // The first fill: until this runs the lead, the captions of the local fields and the footer
    // are empty, and the master section is visible whether or not it is needed.
    _refresh();
}

// Child widgets are destroyed in the QWidget base destructor, when the members of this class are
// already gone. A text change sent by a field at that point would run _refresh on a half-destroyed
// screen.
DeviceSetupScreen::~DeviceSetupScreen() {
    for (SecretField* edit : {_master.edit, _masterAgain.edit, _local.edit, _localAgain.edit}) {
        // Cuts only the connections that end at this screen; those from one field to the next are
        // between siblings and stay.
        edit->disconnect(this);
        // The reveal action is a sender of its own, so disconnecting the field does not cover its
        // toggled signal.
        edit->revealAction()->disconnect(this);
    }
}

bool DeviceSetupScreen::busy() const {
    return _busy->busy();
}

// Builds a row with the entry above its message label and returns plain pointers to the parts. The
// widgets belong to the row and the row to `parent`, so the returned struct can be copied freely.
DeviceSetupScreen::Field DeviceSetupScreen::_makeField(const QString& objectName, QWidget* parent) {
    Field field;
    field.row = new QWidget(parent);
    auto* layout = new QVBoxLayout(field.row);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::xs);
    field.edit = new SecretField(field.row);
    field.edit->setObjectName(objectName);
    // The master fields keep these hints. For the local pair _refresh replaces them with a set
    // that depends on the kind.
    field.edit->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    field.icon = addFieldDecoration(field.edit, QIcon(), QString());
    // Shown once a field is given its icon: an empty one would indent the text and be read as a nameless button.
    field.icon->setVisible(false);
    layout->addWidget(field.edit);
    field.error = new QLabel(field.row);
    // The label's name is derived from the field's: "localSecret" gives "localSecretError".
    field.error->setObjectName(objectName + QStringLiteral("Error"));
    field.error->setTextFormat(Qt::PlainText);
    field.error->setWordWrap(true);
    field.error->setProperty("state", QStringLiteral("error"));
    reserveErrorLine(field.error);
    field.error->hide();
    layout->addWidget(field.error);
    return field;
}

// Asked anew each time and not stored, so a refresh, a check and a submit each follow the setup
// state of that moment.
bool DeviceSetupScreen::_asksMasterPassword() const {
    return _state.part<DeviceSetup>().needsMasterPassword();
}

// Moves the form to the other kind of secret. What was typed for the old kind is dropped together
// with its messages, because the two kinds have different rules and captions.
void DeviceSetupScreen::_chooseKind(LocalSecretKind kind) {
    if (_busy->busy())
        return;
    // In an exclusive group the checked button ignores setChecked(false), but then the other call
    // checks its partner and clears it, so both kinds end up right with the calls in this order.
    _pinChoice->setChecked(kind == LocalSecretKind::pin);
    _passwordChoice->setChecked(kind == LocalSecretKind::password);
    // Clicking the segment that is already chosen ends here, so that the entries typed so far are
    // kept.
    if (kind == _kind)
        return;
    // Stored before the wipes, since emptying _local can emit textChanged and run _refresh, which
    // reads the kind.
    _kind = kind;
    _local.edit->wipe();
    _localAgain.edit->wipe();
    _local.error->hide();
    _localAgain.error->hide();
    setFieldError(_local.edit, QString());
    setFieldError(_localAgain.edit, QString());
    _refresh();
}

// Takes the opposite of what the toggle reports: `shown` true arrives here as `hidden` false. One
// toggle governs all four entries, so the master password and its repeat are revealed along with
// the local secret.
void DeviceSetupScreen::_setHidden(bool hidden) {
    _hidden = hidden;
    // Only the local secret's toggle is connected here, so setting it to the state it has does not come back.
    for (SecretField* edit : {_master.edit, _masterAgain.edit, _local.edit, _localAgain.edit})
        edit->setRevealed(!hidden);
    _refresh();
}

bool DeviceSetupScreen::_validate() {
    // Writes the outcome of one check to every place that shows it: the message label, the `state`
    // property and the field's accessible error. No message means the field passed, and clears
    // what an earlier check left there.
    const auto show = [](const Field& field, const std::optional<QString>& message) {
        field.error->setText(message.value_or(QString()));
        field.error->setVisible(message.has_value());
        field.edit->setProperty("state", message ? QStringLiteral("error") : QString());
        // A style sheet rule that selects on a dynamic property is not evaluated again when the
        // property changes; taking the style off and putting it on makes the new `state` visible.
        field.edit->style()->unpolish(field.edit);
        field.edit->style()->polish(field.edit);
        setFieldError(field.edit, message.value_or(QString()));
        return !message.has_value();
    };
    bool valid = true;
    if (_asksMasterPassword()) {
        const QString master = _master.edit->text();
        // `&=` evaluates its right side even when `valid` is already false, unlike `&&`, so each
        // field gets its message in one pass. A master password of 7 characters fails here and one
        // of 8 passes.
        valid &= show(_master, master.size() < 8 ? std::optional<QString>(kSetupMasterTooShort) : std::nullopt);
        // Only equality is tested. Two empty entries pass this check, and it is the length check
        // above that rejects them.
        valid &= show(_masterAgain, _masterAgain.edit->text() != master ? std::optional<QString>(kSetupPasswordsDiffer)
                                                                        : std::nullopt);
    }
    const QString secret = _local.edit->text();
    valid &= show(_local, localSecretProblem(secret, _kind));
    // Only the repeat of the local secret needs a choice of wording; the repeat of the master
    // password uses the password sentence for either kind.
    const QString differ = _kind == LocalSecretKind::pin ? kSetupPinsDiffer : kSetupPasswordsDiffer;
    valid &= show(_localAgain, _localAgain.edit->text() != secret ? std::optional<QString>(differ) : std::nullopt);
    return valid;
}

QCoro::Task<> DeviceSetupScreen::submit() {
    // The busy test comes first, so pressing Enter again during a running setup neither starts a
    // second one nor rewrites the messages under the fields.
    if (_busy->busy() || !_validate())
        co_return;
    // The screen may be destroyed while this coroutine waits. The guard then turns null, and no
    // member may be touched after a wait until it has been tested.
    QPointer<DeviceSetupScreen> self(this);
    // Cleared before the busy state begins, so the refresh that follows shows the form without the
    // message of the last attempt.
    _error.reset();
    auto started = _busy->begin();
    // The secrets are read only after this wait. If the answer is false or the screen has gone,
    // the submit ends without having copied them.
    const bool shown = co_await started;
    if (!shown || !self)
        co_return;

    const bool asksMaster = _asksMasterPassword();
    // Availability overrules the choice: with no biometrics the result is false even if the switch
    // was on. With biometrics and an untouched switch it is true, the same default that _refresh
    // shows.
    const bool biometrics = _state.biometricsAvailable && _biometricChoice.value_or(true);
    QString secret = _local.edit->text();
    // Stays empty when the account already has a master password, so that case is passed on as
    // "none" and not as an empty text.
    std::optional<QString> master;
    if (asksMaster)
        master = _master.edit->text();
    // Held in a local variable because the call may finish after the screen has gone, when _error
    // can no longer be written.
    std::optional<QString> failure;
    try {
        auto setup = _state.part<DeviceSetup>().setupDevice(biometrics, secret, _kind, master);
        // ApiException has to be caught before the general handler, as its own message is shown
        // unchanged; anything else is put into words by describeError.
        co_await setup;
    } catch (const ApiException& refusal) {
        failure = refusal.message();
    } catch (...) {
        failure = describeError(std::current_exception());
    }
    secret.fill(QChar(u'\0'));
    if (master)
        master->fill(QChar(u'\0'));
    if (!self)
        co_return;
    if (failure)
        _error = failure;
    // If the screen is no longer the one shown, its controls are left busy.
    if (isStillShown(this))
        _busy->end();
    // Needed even after the busy state has ended, so that _error reaches the label also when the
    // step above was skipped.
    _refresh();
}

// Safe to run at any time and any number of times: it derives what is shown and leaves the typed
// text alone. It runs on each keystroke in a field with a meter, so costly steps are made
// conditional.
void DeviceSetupScreen::_refresh() {
    const bool asksMaster = _asksMasterPassword();
    const bool biometrics = _state.biometricsAvailable;
    const bool pin = _kind == LocalSecretKind::pin;
    // Fitted in before the full stop. With biometrics a first device reads "a PIN or a separate
    // password, with biometrics."; without them the same sentence simply closes after "password".
    const QString phrase = biometrics ? QStringLiteral(", with biometrics") : QString();
    _lead->setText(asksMaster
                       ? QStringLiteral("The master password protects your account key on every device and is never "
                                        "sent anywhere; nobody can reset it. Then choose how this device unlocks: a "
                                        "PIN or a separate password") +
                             phrase + QStringLiteral(".")
                       : QStringLiteral("Choose how this device unlocks: a PIN or a separate password") + phrase +
                             QStringLiteral(". It encrypts the keys that open your vault, your passwords and your SSH "
                                            "keys, so nothing on this device can be read without it."));

    _errorText->setText(_error.value_or(QString()));
    _errorRegion->setMessage(_error.value_or(QString()));
    _errorRegion->setVisible(_error.has_value());

    _masterSection->setVisible(asksMaster);
    // An empty field has no rating to show, so the meter appears with the first character.
    _masterMeter->setVisible(asksMaster && !_master.edit->text().isEmpty());
    _masterMeter->setScore(passwordStrength(_master.edit->text()));

    const QString localLabel = pin ? QStringLiteral("PIN (6 or more digits)") : QStringLiteral("Local password");
    const QString againLabel = pin ? QStringLiteral("Confirm PIN") : QStringLiteral("Confirm local password");
    const Icon fieldIcon = pin ? Icon::dialpad : Icon::lock;
    // Input hints guide on-screen keyboards but do not filter: letters can still be typed on a
    // hardware keyboard while a PIN is asked for. The check on submit decides what is accepted.
    const Qt::InputMethodHints hints = Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                                       (pin ? Qt::ImhDigitsOnly : Qt::ImhPreferLatin);
    for (auto [field, label] : {std::pair{&_local, localLabel}, std::pair{&_localAgain, againLabel}}) {
        field->edit->setPlaceholderText(label);
        field->edit->setAccessibleName(label);
        field->edit->setInputMethodHints(hints);
        field->icon->setIcon(tintedIcon(fieldIcon, field->edit, QPalette::PlaceholderText));
    }
    _local.edit->setSecretNoun(forSecret(QStringLiteral("password"), _kind, true));
    // A PIN gets no strength rating; the note below the fields takes its place.
    _localMeter->setVisible(!pin && !_local.edit->text().isEmpty());
    _localMeter->setScore(passwordStrength(_local.edit->text()));
    _pinNote->setVisible(pin);
    // The chosen segment is drawn filled, the other outlined.
    for (QPushButton* segment : {_pinChoice, _passwordChoice}) {
        const bool outlined = !segment->isChecked();
        // Compared first because restyling a button is slow next to a property read, and most
        // refreshes leave the selection as it was.
        if (segment->property("outlined").toBool() != outlined) {
            segment->setProperty("outlined", outlined);
            segment->style()->unpolish(segment);
            segment->style()->polish(segment);
        }
    }

    const QString word = setupSecretWord(_kind);
    _biometricRow->setVisible(biometrics);
    {
        // With its signals blocked, writing the switch cannot reach the toggled handler, which is
        // meant to record only what the user decides.
        const QSignalBlocker quiet(_biometricSwitch);
        _biometricSwitch->setChecked(_biometricChoice.value_or(true));
    }
    _biometricText->setText(QStringLiteral("Fingerprint or face unlocks instead of typing the ") + word +
                            QStringLiteral(". The ") + word +
                            QStringLiteral(" still works when biometrics do not, for example after you add a "
                                           "fingerprint."));
    _footer->setText(QStringLiteral("The ") + word +
                     QStringLiteral(" is separate from your master password and only works on this device. If you "
                                    "forget it, sign out and set the device up again."));

    const bool busy = _busy->busy();
    // The progress bar lies inside the button, so the text gives way to it while busy.
    _submitButton->setText(busy ? QString() : QStringLiteral("Set up device"));
    _progress->setVisible(busy);
}

} // namespace zelvon
