/*
 * Builds the settings cards for locking and for the browser extension, and the dialog that changes
 * the local PIN or password. User actions go to AppState or its parts, and the cards are drawn
 * from that state by _refresh(), called once at construction and also given as the callback of a
 * RefreshCoalescer. The dialog keeps its own state instead: the kind in use when it opened, the
 * kind chosen since, its errors and _busy. Coroutines hold a QPointer, because a widget may be
 * gone when an await returns.
 */
#include "features/settings/security_cards.h"

#include <array>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/app_state/bridge_state.h"
#include "core/app_state/unlock_lock.h"
#include "features/settings/account_views.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

struct IdleLockChoice {
    int minutes;
    const char* label;
};
// The combo box is filled in this order and its row number is used directly as an index here, so
// the two must stay in step. Zero minutes stands for never locking.
constexpr std::array<IdleLockChoice, 5> kIdleLockChoices{
    {{1, "1 minute"}, {5, "5 minutes"}, {15, "15 minutes"}, {60, "1 hour"}, {0, "Never"}}};

QString secretWord(LocalSecretKind kind) {
    return kind == LocalSecretKind::pin ? QStringLiteral("PIN") : QStringLiteral("local password");
}

void securityShowError(QLabel* label, const std::optional<QString>& error) {
    label->setText(error.value_or(QString()));
    label->setVisible(error.has_value());
}

// The hints only steer input methods such as an on-screen keyboard and do not reject what is
// typed; submit() has the new entry checked. The dialog applies them again on each refresh, since
// the chosen kind may have changed.
void securitySecretHints(SecretField* field, LocalSecretKind kind) {
    field->setInputMethodHints(kind == LocalSecretKind::pin ? Qt::ImhDigitsOnly | Qt::ImhSensitiveData
                                                            : Qt::ImhHiddenText | Qt::ImhSensitiveData);
    field->setSecretNoun(kind == LocalSecretKind::pin ? QStringLiteral("PIN") : QStringLiteral("password"));
}

} // namespace

// Gives the combo box row for a stored number of minutes: 60 gives 3 and 0 gives 4. A value with
// no row of its own, such as 30, falls back to row 1, which is 5 minutes.
int idleLockChoiceIndex(int minutes) {
    for (std::size_t i = 0; i < kIdleLockChoices.size(); ++i)
        if (kIdleLockChoices[i].minutes == minutes)
            return static_cast<int>(i);
    return 1;
}

// ---- Security card ----

SecurityCard::SecurityCard(AppState& state, QWidget* parent)
    : SettingsCard(parent)
    , _state(state) {
    setObjectName(QStringLiteral("securityCard"));
    auto* lock =
        new SettingsRow(Icon::lock, QStringLiteral("Lock now"),
                        QStringLiteral("Forgets every key and decrypted secret until you unlock again."), this);
    lock->setObjectName(QStringLiteral("lockNowRow"));
    lock->setAction([this] { _state.part<UnlockLock>().lockNow(); }, false);
    addRow(lock);
    addDivider();

    auto* idle = new SettingsRow(Icon::timer, QStringLiteral("Lock when idle for"), QString(), this);
    idle->setObjectName(QStringLiteral("idleLockRow"));
    _idle = new QComboBox(idle);
    _idle->setObjectName(QStringLiteral("idleLockChoice"));
    _idle->setAccessibleName(QStringLiteral("Lock when idle for"));
    // On this desktop a combo box is named by its value and labelled by a relation to its label.
    idle->titleLabel()->setBuddy(_idle);
    for (const IdleLockChoice& choice : kIdleLockChoices)
        _idle->addItem(QString::fromLatin1(choice.label), choice.minutes);
    // activated fires only for a choice made by the user, so setCurrentIndex() in _refresh() does
    // not write back. A stored 30 is therefore displayed as 5 minutes but stays 30 until a row is
    // picked.
    connect(_idle, &QComboBox::activated, this, [this](int index) {
        _state.setAutoLockMinutes(kIdleLockChoices[static_cast<std::size_t>(index)].minutes);
    });
    idle->addTrailing(_idle);
    addRow(idle);
    addDivider();

    _keep = new SettingsSwitchRow(Icon::terminal, QStringLiteral("Keep terminals connected when locked"),
                                  QStringLiteral("Off: locking closes every SSH session. On: sessions stay connected "
                                                 "but hidden, and their output stays in memory."),
                                  this);
    _keep->setObjectName(QStringLiteral("keepSessionsRow"));
    connect(_keep, &SettingsSwitchRow::toggled, this, [this](bool on) { _state.setKeepSessionsOnLock(on); });
    addRow(_keep);
    addDivider();

    _biometric = new SettingsSwitchRow(Icon::fingerprint, QStringLiteral("Unlock with biometrics"), QString(), this);
    _biometric->setObjectName(QStringLiteral("biometricRow"));
    connect(_biometric, &SettingsSwitchRow::toggled, this, [this](bool on) { startViewTask(this, setBiometrics(on)); });
    addRow(_biometric);
    addDivider();

    _change = new SettingsRow(Icon::password, QString(), QString(), this);
    _change->setObjectName(QStringLiteral("changeSecretRow"));
    _change->setAction([this] { startViewTask(this, openChangeDialog()); });
    addRow(_change);

    new RefreshCoalescer(_state, this, [this] { _refresh(); });
    _refresh();
}

void SecurityCard::_refresh() {
    _idle->setCurrentIndex(idleLockChoiceIndex(_state.autoLockMinutes));
    _keep->setChecked(_state.keepSessionsOnLock);
    const QString word = secretWord(_state.localSecretKind);
    // With biometrics available the text names the secret in use, so it has to be rebuilt when the
    // kind changes. Otherwise it gives the reason for the disabled switch.
    if (_state.biometricsAvailable)
        _biometric->setText(QStringLiteral("Fingerprint or face instead of the ") + word +
                            QStringLiteral(". Changing the enrolled biometrics turns this off; the ") + word +
                            QStringLiteral(" still works."));
    else
        _biometric->setText(_state.isDemo() ? QStringLiteral("Not available in the demo.")
                                            : QStringLiteral("No biometric hardware is set up on this device."));
    _biometric->setChecked(_state.biometricEnabled);
    _biometric->toggle()->setEnabled(_state.biometricsAvailable);
    _biometric->setEnabled(_state.biometricsAvailable);
    const bool pin = _state.localSecretKind == LocalSecretKind::pin;
    _change->setTitle(pin ? QStringLiteral("Change PIN") : QStringLiteral("Change local password"));
    _change->setText(QStringLiteral("The ") + word +
                     QStringLiteral(" that encrypts the keys on this device. You can switch between a PIN and a "
                                    "password."));
}

// Turning on needs the local secret; turning off passes an empty optional. The state pointer is
// copied out first, so once a secret is entered the call goes ahead even if the card has been
// destroyed, and only the messages and the redraw depend on self.
QCoro::Task<> SecurityCard::setBiometrics(bool on) {
    QPointer<SecurityCard> self = this;
    AppState* state = &_state;
    std::optional<QString> secret;
    if (on) {
        auto prompting = promptLocalPassword(
            this, [state] { return state->localSecretKind; }, QStringLiteral("Turn on"),
            QStringLiteral("Enter your local password to allow fingerprint or face unlock on this device."),
            QStringLiteral("Turn on biometric unlock"));
        secret = co_await prompting;
        // The user has already moved the switch, so a cancelled prompt needs a redraw to put it
        // back to the stored setting.
        if (!secret) {
            if (self)
                _refresh();
            co_return;
        }
    }
    try {
        auto setting = state->setBiometricUnlock(on, secret);
        co_await setting;
    } catch (const WrongPassword& error) {
        if (self && isStillShown(this))
            showMessage(this, error.message(), true);
    } catch (const LockedOut& error) {
        if (self && isStillShown(this))
            showMessage(this, error.message(), true);
    } catch (...) {
        if (self && isStillShown(this))
            showMessage(this, QStringLiteral("This device would not store a biometric-protected key."), true);
    }
    // Runs after success and failure alike, so the switch ends up showing the stored setting
    // rather than the requested one.
    if (self)
        _refresh();
}

// open() does not block; the coroutine resumes on finished, with -1 for no timeout. The dialog is
// a child of the card and may have been destroyed with it, so after the wait only alive is
// consulted and no member of the card is used.
QCoro::Task<> SecurityCard::openChangeDialog() {
    auto* dialog = new ChangeLocalSecretDialog(this, _state);
    QPointer<ChangeLocalSecretDialog> alive = dialog;
    dialog->open();
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    co_await finished;
    if (alive)
        alive->deleteLater();
}

// ---- Change dialog ----

ChangeLocalSecretDialog::ChangeLocalSecretDialog(QWidget* parent, AppState& state)
    : QDialog(parent)
    , _state(state)
    , _inUse(state.localSecretKind) {
    setObjectName(QStringLiteral("changeSecretDialog"));
    // _inUse is taken once, when the dialog opens. The title, the heading and the current field
    // follow it from then on, while the texts for the new entry follow nextKind() and are set by
    // _refresh().
    const bool pin = _inUse == LocalSecretKind::pin;
    const QString title = pin ? QStringLiteral("Change PIN") : QStringLiteral("Change local password");
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    auto* column = new QVBoxLayout(this);
    auto* heading = new Heading(title, this);
    heading->setProperty("textStyle", QStringLiteral("subtitle"));
    column->addWidget(heading);
    auto* body = new QWidget(this);
    body->setFixedWidth(360);
    auto* fields = new QVBoxLayout(body);
    fields->setContentsMargins(margins(space::none));
    fields->setSpacing(space::xs);
    const QString currentText = QStringLiteral("Current ") + secretWord(_inUse);
    auto* currentLabel = new QLabel(currentText, body);
    _current = new SecretField(body);
    _current->setObjectName(QStringLiteral("currentSecret"));
    _current->setAccessibleName(currentText);
    securitySecretHints(_current, _inUse);
    currentLabel->setBuddy(_current);
    fields->addWidget(currentLabel);
    fields->addWidget(_current);
    _currentErrorLabel = errorTextLabel(body, QStringLiteral("currentError"), 3);
    fields->addWidget(_currentErrorLabel);
    fields->addSpacing(space::s + space::xxs);

    auto* kinds = new QHBoxLayout;
    kinds->setSpacing(space::none);
    _pin = withIcon(new QPushButton(QStringLiteral("PIN"), body), Icon::dialpad);
    _pin->setObjectName(QStringLiteral("pinChoice"));
    _password = withIcon(new QPushButton(QStringLiteral("Password"), body), Icon::password);
    _password->setObjectName(QStringLiteral("passwordChoice"));
    // The buttons behave as a pair of radio buttons, through the exclusive group below and through
    // the role given to assistive technology. With auto-default off, Enter in a text field does
    // not press one and switch the kind.
    for (QPushButton* button : {_pin, _password}) {
        button->setCheckable(true);
        setAccessibleRole(button, QAccessible::RadioButton);
        button->setAutoDefault(false);
        kinds->addWidget(button, 1);
    }
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    group->addButton(_pin);
    group->addButton(_password);
    // setChecked() in _refresh() can emit toggled but not clicked. Listening to toggled instead
    // would let a redraw call chooseKind() and wipe the fields.
    connect(_pin, &QPushButton::clicked, this, [this] { chooseKind(LocalSecretKind::pin); });
    connect(_password, &QPushButton::clicked, this, [this] { chooseKind(LocalSecretKind::password); });
    fields->addLayout(kinds);
    fields->addSpacing(space::s + space::xxs);

    _newLabel = new QLabel(body);
    _new = new SecretField(body);
    _new->setObjectName(QStringLiteral("newSecret"));
    _newLabel->setBuddy(_new);
    fields->addWidget(_newLabel);
    fields->addWidget(_new);
    _newErrorLabel = errorTextLabel(body, QStringLiteral("newError"), 2);
    fields->addWidget(_newErrorLabel);
    fields->addSpacing(space::s + space::xxs);
    _againLabel = new QLabel(body);
    _again = new SecretField(body);
    _again->setObjectName(QStringLiteral("againSecret"));
    _againLabel->setBuddy(_again);
    connect(_again, &QLineEdit::returnPressed, this, [this] { startViewTask(this, submit()); });
    fields->addWidget(_againLabel);
    fields->addWidget(_again);
    column->addWidget(body);

    _cancel = dialogCancelButton(this);
    _change = new BusyButton(QStringLiteral("Change"), this);
    _change->setObjectName(QStringLiteral("changeButton"));
    _change->setAutoDefault(false);
    connect(_change, &QPushButton::clicked, this, [this] { startViewTask(this, submit()); });
    column->addLayout(dialogButtonRow(_cancel, _change));
    _current->setFocus();
    _refresh();
}

// Wipes the entries however the dialog ends. The fields are child widgets, which the base class
// destructor deletes after this body has run, so the pointers are still valid here.
ChangeLocalSecretDialog::~ChangeLocalSecretDialog() {
    _current->wipe();
    _new->wipe();
    _again->wipe();
}

// _next is empty until the user picks a kind; until then the new secret keeps the kind in use.
LocalSecretKind ChangeLocalSecretDialog::nextKind() const {
    return _next.value_or(_inUse);
}

// Wipes the new entry and its repetition, which were typed for the earlier kind, along with their
// error. The current secret stays, since its kind is _inUse whatever is chosen. A click on the
// kind already selected wipes the fields too. While busy the call is ignored, so the kind submit()
// has taken stays the one selected.
void ChangeLocalSecretDialog::chooseKind(LocalSecretKind kind) {
    if (_busy)
        return;
    _next = kind;
    _new->wipe();
    _again->wipe();
    _newError.reset();
    _refresh();
}

// Escape and closing the window both arrive here through QDialog, so the dialog cannot be
// dismissed that way while a change is running. submit() closes it with accept(), which does not
// pass through this check.
void ChangeLocalSecretDialog::reject() {
    if (_busy)
        return;
    QDialog::reject();
}

void ChangeLocalSecretDialog::_refresh() {
    const LocalSecretKind next = nextKind();
    const bool pin = next == LocalSecretKind::pin;
    _pin->setChecked(pin);
    _password->setChecked(!pin);
    _pin->setEnabled(!_busy);
    _password->setEnabled(!_busy);
    _newLabel->setText(pin ? QStringLiteral("New PIN (6 or more digits)") : QStringLiteral("New local password"));
    // The accessible names are read back from the labels, so each label must be set before its
    // field.
    _new->setAccessibleName(_newLabel->text());
    _againLabel->setText(pin ? QStringLiteral("Confirm new PIN") : QStringLiteral("Confirm new password"));
    _again->setAccessibleName(_againLabel->text());
    securitySecretHints(_new, next);
    securitySecretHints(_again, next);
    securityShowError(_currentErrorLabel, _currentError);
    securityShowError(_newErrorLabel, _newError);
    _cancel->setEnabled(!_busy);
    _change->setEnabled(!_busy);
    _change->setBusy(_busy);
}

// Checks the new entry, then its repetition, then runs the change. The mismatch test runs only if
// localSecretProblem() found nothing, so one message is shown at a time. The current secret is not
// tested here; a wrong one comes back from changeLocalPassword() as WrongPassword.
QCoro::Task<> ChangeLocalSecretDialog::submit() {
    if (_busy)
        co_return;
    _currentError.reset();
    const LocalSecretKind kind = nextKind();
    _newError = localSecretProblem(_new->text(), kind);
    if (!_newError && _again->text() != _new->text())
        _newError = QStringLiteral("The two entries do not match.");
    _refresh();
    if (_newError) {
        announce(this, *_newError, true);
        co_return;
    }
    QPointer<ChangeLocalSecretDialog> self = this;
    _busy = true;
    _refresh();
    // Gives the event loop 50 ms with the buttons already disabled and the busy look set, so that
    // it can be painted before the change starts. The dialog may be gone afterwards.
    co_await _state.clock().sleep(std::chrono::duration_cast<Microseconds>(std::chrono::milliseconds(50)));
    if (!self)
        co_return;
    const QString current = _current->text();
    const QString next = _new->text();
    std::exception_ptr failure;
    try {
        auto changing = _state.part<UnlockLock>().changeLocalPassword(current, next, kind);
        co_await changing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !isVisible())
        co_return;
    _busy = false;
    if (!failure) {
        // The message goes to the parent, as the dialog is closing, and its wording follows the
        // kind the state holds after the change.
        QWidget* context = parentWidget();
        accept();
        showMessage(context, _state.localSecretKind == LocalSecretKind::pin ? QStringLiteral("PIN set")
                                                                            : QStringLiteral("Local password set"));
        co_return;
    }
    // Whatever the failure, it is shown under the current field. Both handlers set _currentError,
    // so it can be dereferenced for the announcement below.
    try {
        std::rethrow_exception(failure);
    } catch (const WrongPassword&) {
        _currentError = QStringLiteral("That password is not correct.");
    } catch (...) {
        _currentError = describeError(failure);
    }
    announce(this, *_currentError, true);
    _refresh();
}

// ---- Browser card ----

BrowserCard::BrowserCard(AppState& state, QWidget* parent)
    : SettingsCard(parent)
    , _state(state) {
    setObjectName(QStringLiteral("browserCard"));
    _switch = new SettingsSwitchRow(Icon::globe, QStringLiteral("Fill logins in the browser"), QString(), this);
    _switch->setObjectName(QStringLiteral("bridgeRow"));
    connect(_switch, &SettingsSwitchRow::toggled, this, [this](bool on) {
        AppState* state = &_state;
        startViewTask(this, guard(this, [state, on] { return state->part<BridgeState>().setBrowserBridge(on); }));
    });
    addRow(_switch);
    _details = new QWidget(this);
    _details->setObjectName(QStringLiteral("bridgeDetails"));
    auto* detailColumn = new QVBoxLayout(_details);
    detailColumn->setContentsMargins(margins(space::none));
    detailColumn->setSpacing(space::none);
    addRow(_details);
    new RefreshCoalescer(_state, this, [this] { _refresh(); });
    _refresh();
}

// Updates the switch and rebuilds the details from nothing on each call. With the bridge off the
// list is left empty and hidden. With it on come the approved extensions, or a hint when there are
// none, and then the recent fills if the log has entries.
void BrowserCard::_refresh() {
    const BridgeState& bridge = _state.part<BridgeState>();
    const bool on = bridge.enabled();
    _switch->setText(bridge.error() ? *bridge.error()
                                    : QStringLiteral("The extension asks this app for the login saved for the "
                                                     "page you are on. It holds no passwords itself, and only "
                                                     "works while this app is open and unlocked."));
    _switch->setChecked(on);

    auto* column = static_cast<QVBoxLayout*>(_details->layout());
    // takeAt() hands over the layout item, which is deleted here, but not its widget. The widget
    // is hidden at once so that old and new rows are not seen together. It is deleted later
    // because a refresh may be set off by a click on a button inside that row, whose signal could
    // still be in delivery.
    while (QLayoutItem* item = column->takeAt(0)) {
        if (item->widget()) {
            item->widget()->hide();
            item->widget()->deleteLater();
        }
        delete item;
    }
    _details->setVisible(on);
    if (!on)
        return;
    auto divider = [this, column] {
        auto* holder = new QWidget(_details);
        auto* layout = new QHBoxLayout(holder);
        layout->setContentsMargins(space::xxl + space::xl, space::none, space::none, space::none);
        auto* line = new QFrame(holder);
        line->setFrameShape(QFrame::HLine);
        layout->addWidget(line);
        column->addWidget(holder);
    };
    divider();
    const std::vector<QString> extensions = bridge.approvedExtensions();
    if (extensions.empty()) {
        auto* none = new SettingsRow(Icon::info, QStringLiteral("No extension approved yet"),
                                     QStringLiteral("Install the helper and the extension (see "
                                                    "browser_extension/README.md), then click the Zelvon icon in the "
                                                    "browser. You will be asked to approve it here."),
                                     _details);
        none->setObjectName(QStringLiteral("noExtensionRow"));
        column->addWidget(none);
    }
    for (const QString& id : extensions) {
        auto* row = new SettingsRow(Icon::shieldCheck, QStringLiteral("Approved extension"), id, _details);
        row->setObjectName(QStringLiteral("extensionRow"));
        row->textLabel()->setFont(monospaceFont(12));
        auto* remove = new QPushButton(QStringLiteral("Remove"), row);
        remove->setObjectName(QStringLiteral("removeExtensionButton"));
        remove->setProperty("flat", true);
        remove->setAccessibleName(QStringLiteral("Remove extension ") + id);
        AppState* state = &_state;
        // The id is captured by value, since the extensions vector it comes from no longer exists
        // when the button is clicked.
        connect(remove, &QPushButton::clicked, this, [this, state, id] {
            startViewTask(this, guard(this, [state, id] { return state->part<BridgeState>().revokeExtension(id); }));
        });
        row->addTrailing(remove);
        column->addWidget(row);
    }
    if (!bridge.fillLog().empty()) {
        divider();
        auto* caption = new QLabel(QStringLiteral("Recently filled"), _details);
        caption->setProperty("textStyle", QStringLiteral("labelSmall"));
        caption->setContentsMargins(space::l, space::s, space::l, space::xs);
        column->addWidget(caption);
        // Read once, so that the ages in the rows are measured from the same moment.
        const TimePoint now = _state.clock().now();
        // Limits the list to the first five entries in the log's own order: a log of 12 gives 5
        // rows and a log of 2 gives 2. The explicit type is needed because std::min wants both
        // arguments alike and 5 is an int.
        const std::size_t shown = std::min<std::size_t>(5, bridge.fillLog().size());
        for (std::size_t i = 0; i < shown; ++i) {
            const FillLogEntry& entry = bridge.fillLog()[i];
            auto* row = new QWidget(_details);
            row->setObjectName(QStringLiteral("fillRow"));
            auto* layout = new QHBoxLayout(row);
            layout->setContentsMargins(margins(space::l, space::xs));
            auto* icon = new QLabel(row);
            setIconPixmap(icon, Icon::password, 18);
            const QString title = entry.label + QStringLiteral(" on ") + entry.host;
            auto* text = new QLabel(title, row);
            // Without this QLabel guesses the format, and an entry label or host that looks like
            // markup would be rendered as rich text instead of shown literally.
            text->setTextFormat(Qt::PlainText);
            const QString age = settingsAge(entry.time, now);
            auto* when = new QLabel(age, row);
            when->setProperty("textStyle", QStringLiteral("muted"));
            layout->addWidget(icon);
            layout->addWidget(text, 1);
            layout->addWidget(when);
            // The row is a plain widget with no text of its own, so the title and the age are
            // joined into one name for it.
            row->setAccessibleName(title + QStringLiteral(", ") + age);
            column->addWidget(row);
        }
    }
}

} // namespace zelvon
