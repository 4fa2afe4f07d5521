/*
 * Shows the locked vault and runs the three ways out of it: the typed secret, biometrics, and
 * signing out through a dialog that asks whether the secret is still known. Each is a coroutine
 * that refuses to start while another is busy, enters the busy state and calls UnlockLock. A
 * successful call can take this screen away, so results are kept in locals and the widgets are
 * touched again only once the screen is known to be alive and shown. _refresh rewrites the wording
 * for a PIN or a password, and error messages go through _showError.
 */
#include "features/sign_in/lock_screen.h"

#include <QAction>
#include <QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "base/counted_words.h"
#include "core/app_state/server_connections.h"
#include "core/app_state/unlock_lock.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/auth_frame.h"
#include "widgets/dialogs.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Written for a local password; the dialog passes it through forSecret to suit the kind in use.
// The empty line splits it into two paragraphs, which a plain-text label keeps.
constexpr const char* kLockSignOutMessage =
    "This erases the keys stored here. You will need to sign in and have this device approved again.\n\nEnter your "
    "local password to also remove this device from your account. If you have forgotten it, the keys are still "
    "erased here, but remove the device from another one afterwards.";

// A small padlock drawn in the text colour, for the start of the secret field.
QIcon lockScreenPadlock(const QColor& color) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 3));
    // Angles are counted in sixteenths of a degree, so 180 * 16 is a half turn, drawn from the
    // right over the top. The box starts at y 4 and is 16 high, so the arc ends at y 12, at x 9
    // and x 23, exactly where the two straight lines begin. Those run down to y 15, the top of the
    // body.
    painter.drawArc(QRectF(9, 4, 14, 16), 0, 180 * 16);
    painter.drawLine(QPointF(9, 12), QPointF(9, 15));
    painter.drawLine(QPointF(23, 12), QPointF(23, 15));
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(6, 15, 20, 14), 3, 3);
    return QIcon(pixmap);
}

QCoro::Task<int> lockScreenAwaitDialog(QDialog* dialog) {
    // The dialog belongs to its parent and may be destroyed with it during the wait, so it is
    // reached afterwards only through this pointer.
    QPointer<QDialog> alive = dialog;
    // open() returns at once and leaves the event loop running, whereas exec() would start a
    // nested one inside the coroutine.
    dialog->open();
    // A timeout of -1 means no limit, as the user may take any time to answer. This form of the
    // call yields an optional result.
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    const std::optional<int> result = co_await finished;
    // Deferred deletion and not `delete`: the caller resumes before the event loop gets round to
    // it and can still read the dialog's choice.
    if (alive)
        alive->deleteLater();
    // No result counts as a cancel, so nothing is erased without an explicit answer.
    co_return result.value_or(QDialog::Rejected);
}

} // namespace

// Both ways forward accept the dialog, so its result only separates them from a cancel; the choice
// stored beforehand tells them apart.
LockSignOutDialog::LockSignOutDialog(QWidget* parent, LocalSecretKind kind)
    : QDialog(parent) {
    setObjectName(QStringLiteral("signOutDialog"));
    const QString title = QStringLiteral("Sign out of this device?");
    setWindowTitle(title);
    setAccessibleName(title);
    // Blocks only the window this dialog belongs to; other windows of the program stay usable.
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new Heading(title, this);
    heading->setProperty("textStyle", QStringLiteral("subtitle"));
    layout->addWidget(heading);
    auto* message = new QLabel(forSecret(QString::fromUtf8(kLockSignOutMessage), kind), this);
    message->setObjectName(QStringLiteral("signOutMessage"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setMinimumWidth(360);
    layout->addWidget(message);

    auto* cancel = dialogCancelButton(this);
    auto* forgot = new QPushButton(forSecret(QStringLiteral("Forgot password"), kind, true), this);
    forgot->setObjectName(QStringLiteral("forgotPasswordButton"));
    forgot->setProperty("flat", true);
    // Buttons in a QDialog are auto-default unless told otherwise, and would become the default on
    // gaining focus. Switching that off keeps Enter from choosing the route that erases the keys
    // without asking for the secret.
    forgot->setAutoDefault(false);
    auto* use = new QPushButton(forSecret(QStringLiteral("Use password"), kind, true), this);
    use->setObjectName(QStringLiteral("usePasswordButton"));
    use->setDefault(true);
    connect(forgot, &QPushButton::clicked, this, [this] {
        // Stored before accept(), because that emits `finished`, which resumes the waiting code
        // that reads the choice.
        _choice = forgotPassword;
        accept();
    });
    connect(use, &QPushButton::clicked, this, [this] {
        _choice = usePassword;
        accept();
    });
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(cancel);
    row->addWidget(forgot);
    row->addWidget(use);
    layout->addLayout(row);
}

namespace {
// The height from which the lock screen shows its mark and title.
constexpr int kLockFullHeight = 480;
} // namespace

LockScreen::LockScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _busy(new BusyState(this, state.clock())) {
    setProperty("page", true);
    setAccessibleName(QStringLiteral("Vault locked"));
    // A click can put the focus on the page itself without making it a stop for Tab. showEvent
    // also gives it the focus while biometric unlock is on.
    setFocusPolicy(Qt::ClickFocus);

    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("lockContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::m);

    auto* brand = new BrandMark(content);
    brand->setObjectName(QStringLiteral("lockBrand"));
    column->addWidget(brand, 0, Qt::AlignLeft);
    // The mark and the heading are kept as members so that resizeEvent can hide them in a short
    // window.
    _brand = brand;
    auto* heading = new Heading(QStringLiteral("Vault locked"), content);
    heading->setObjectName(QStringLiteral("lockHeading"));
    heading->setProperty("textStyle", QStringLiteral("title"));
    column->addWidget(heading);
    _heading = heading;
    _instruction = new QLabel(content);
    _instruction->setObjectName(QStringLiteral("lockInstruction"));
    _instruction->setProperty("textStyle", QStringLiteral("muted"));
    _instruction->setTextFormat(Qt::PlainText);
    _instruction->setWordWrap(true);
    column->addWidget(_instruction);
    column->addSpacing(space::xs);

    _fieldLabel = new QLabel(content);
    _fieldLabel->setObjectName(QStringLiteral("secretFieldLabel"));
    _fieldLabel->setTextFormat(Qt::PlainText);
    column->addWidget(_fieldLabel);
    _field = new SecretField(content);
    _field->setObjectName(QStringLiteral("secretField"));
    addFieldDecoration(_field, lockScreenPadlock(palette().color(QPalette::PlaceholderText)), QStringLiteral("Locked"));
    _fieldLabel->setBuddy(_field);
    // Also runs when the reveal button is used, so that the field's wording and hints are set
    // again after its display changes.
    connect(_field->revealAction(), &QAction::toggled, this, [this] { _refresh(); });
    connect(_field, &QLineEdit::returnPressed, this, [this] { startViewTask(this, unlock()); });
    column->addWidget(_field);
    _error = new QLabel(content);
    _error->setObjectName(QStringLiteral("lockError"));
    _error->setProperty("state", QStringLiteral("error"));
    _error->setTextFormat(Qt::PlainText);
    _error->setWordWrap(true);
    // Room for three lines and two pixels: at a line spacing of 17 that is 17 * 3 + 2 = 53 pixels.
    // A long error therefore cannot push the buttons far down.
    _error->setMaximumHeight(_error->fontMetrics().lineSpacing() * 3 + 2);
    reserveErrorLine(_error);
    _error->hide();
    column->addWidget(_error);

    _unlockButton = new QPushButton(QStringLiteral("Unlock"), content);
    _unlockButton->setObjectName(QStringLiteral("unlockButton"));
    // A layout inside the button centres the bar between two stretches. The button paints its own
    // text beneath it, so _refresh empties that text while the bar is visible.
    auto* inside = new QHBoxLayout(_unlockButton);
    inside->setContentsMargins(margins(space::l, space::none));
    _unlockProgress = new QProgressBar(_unlockButton);
    _unlockProgress->setObjectName(QStringLiteral("unlockProgress"));
    // Equal limits make a QProgressBar show constant movement and no percentage, as there is no
    // measure of how far an unlock has got.
    _unlockProgress->setRange(0, 0);
    _unlockProgress->setTextVisible(false);
    _unlockProgress->setAccessibleName(QStringLiteral("Unlocking"));
    _unlockProgress->setFixedWidth(64);
    _unlockProgress->hide();
    inside->addStretch(1);
    inside->addWidget(_unlockProgress);
    inside->addStretch(1);
    connect(_unlockButton, &QPushButton::clicked, this, [this] { startViewTask(this, unlock()); });
    column->addWidget(_unlockButton);

    _biometricButton = new QPushButton(QStringLiteral("Use biometrics"), content);
    _biometricButton->setObjectName(QStringLiteral("biometricButton"));
    _biometricButton->setProperty("outlined", true);
    connect(_biometricButton, &QPushButton::clicked, this, [this] { startViewTask(this, unlockWithBiometrics()); });
    column->addWidget(_biometricButton);

    _signOutButton = new QPushButton(QStringLiteral("Sign out of this device"), content);
    _signOutButton->setObjectName(QStringLiteral("signOutButton"));
    _signOutButton->setProperty("flat", true);
    connect(_signOutButton, &QPushButton::clicked, this, [this] { startViewTask(this, signOut()); });
    column->addWidget(_signOutButton, 0, Qt::AlignLeft);

    // Only the buttons are registered. The secret field is not, so Enter can still arrive during
    // an unlock and is turned away by the busy test in unlock().
    _busy->addControl(_unlockButton);
    _busy->addControl(_biometricButton);
    _busy->addControl(_signOutButton);
    connect(_busy, &BusyState::changed, this, [this] { _refresh(); });

    auto* frame = new AuthFrame(this);
    frame->setObjectName(QStringLiteral("lockFrame"));
    frame->addChild(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->addWidget(frame);

    new RefreshCoalescer(state, this, [this] { _refresh(); });
    _refresh();
}

LockScreen::~LockScreen() = default;

bool LockScreen::busy() const {
    return _busy->busy();
}

// Callers write their sentence for a password, and it is reworded for the kind the state holds at
// that moment. `shortForm` is passed through unchanged.
QString LockScreen::_worded(const char* text, bool shortForm) const {
    return forSecret(QString::fromUtf8(text), _state.localSecretKind, shortForm);
}

void LockScreen::_refresh() {
    // The count is made signed to suit the comparison below and the word counting.
    const auto sessions = static_cast<qsizetype>(_state.part<ServerConnections>().sessions().size());
    QString instruction = _worded("Enter your local password to unlock.");
    // With no sessions the instruction stands alone. One session adds a sentence ending in "is
    // still connected.", and two or more end in "are still connected."
    if (sessions > 0)
        instruction +=
            u' ' + countedWords(sessions, u"terminal session") +
            (sessions == 1 ? QStringLiteral(" is still connected.") : QStringLiteral(" are still connected."));
    _instruction->setText(instruction);
    const bool pin = _state.localSecretKind == LocalSecretKind::pin;
    _fieldLabel->setText(pin ? QStringLiteral("PIN") : QStringLiteral("Local password"));
    _field->setAccessibleName(_fieldLabel->text());
    // A PIN asks for a digit keyboard. The password set instead turns off automatic capitals,
    // which would silently alter what is typed; both sets keep the entry out of word prediction.
    _field->setInputMethodHints(
        pin ? (Qt::ImhDigitsOnly | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText)
            : (Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase));
    _field->setSecretNoun(_worded("password", true));
    _biometricButton->setVisible(_state.biometricEnabled);
    const bool busy = _busy->busy();
    _unlockButton->setText(busy ? QString() : QStringLiteral("Unlock"));
    _unlockProgress->setVisible(busy);
    // The visible text is empty while busy, so the accessible name is set here and changes to tell
    // that the unlock is running.
    _unlockButton->setAccessibleName(busy ? QStringLiteral("Unlocking") : QStringLiteral("Unlock"));
}

// The one place that changes the error: label, field styling and accessible description are set
// together and cannot drift apart. An empty text clears all of them.
void LockScreen::_showError(const QString& text) {
    _errorText = text;
    _error->setText(text);
    _error->setVisible(!text.isEmpty());
    _field->setProperty("state", text.isEmpty() ? QVariant() : QVariant(QStringLiteral("error")));
    // The style sheet looks at `state` again only when the widget is restyled; without this pair
    // the field would keep its old look.
    _field->style()->unpolish(_field);
    _field->style()->polish(_field);
    // Described by its error and announced, every time (a second wrong PIN is news too).
    setFieldError(_field, QString());
    setFieldError(_field, text);
}

void LockScreen::_clearError() {
    _showError(QString());
}

void LockScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // In a short window (the locked quick-search window, under its own header) the mark and the title give their
    // room to the field and its buttons, which then fit without scrolling.
    const bool tall = height() >= kLockFullHeight;
    // From a height of 480 pixels both are shown, at 479 both are hidden. It is decided on each
    // resize, so they return when the window grows.
    _brand->setVisible(tall);
    _heading->setVisible(tall);
}

void LockScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Moving the focus is repeated on later shows, while the announcement and the automatic
    // biometric prompt belong to the first show only.
    const bool first = !_shownOnce;
    _shownOnce = true;
    // The keyboard comes here whenever the screen shows, again too (the window reopened from the tray, the
    // quick-search window), so that a PIN typed at once is not lost; a control of the screen that holds it keeps it.
    // With biometric unlock on, the field waits until the user falls back to it: the page holds the focus.
    QWidget* target = _state.biometricEnabled ? static_cast<QWidget*>(this) : _field;
    QWidget* focused = window()->focusWidget();
    // Focus moves if nothing has it, if something outside this page has it, or if the page itself
    // has it although the field is wanted. Focus on the Unlock button, for instance, is left
    // there.
    if (!focused || (focused != target && (focused == this || !isAncestorOf(focused))))
        target->setFocus(Qt::OtherFocusReason);
    if (!first)
        return;
    QPointer<LockScreen> self(this);
    // Waits for the next turn of the event loop so that the show event is finished first. The
    // screen may have been hidden or replaced by then, hence the test inside.
    QTimer::singleShot(0, this, [self] {
        if (!self || !isStillShown(self))
            return;
        announce(self, QStringLiteral("Vault locked"));
        if (self->_state.biometricEnabled)
            startViewTask(self.data(), self->unlockWithBiometrics());
    });
}

QCoro::Task<> LockScreen::unlock() {
    if (_busy->busy())
        co_return;
    QPointer<LockScreen> self(this);
    // Copied before the first wait, so the attempt uses what stood in the field when it was
    // started.
    QString secret = _field->text();
    // An empty entry is answered at once, without entering the busy state or trying the keys.
    if (secret.isEmpty()) {
        _showError(_worded("Enter your local password."));
        co_return;
    }
    _clearError();
    auto begin = _busy->begin();
    const bool shown = co_await begin;
    if (!shown || !self)
        co_return;
    // Fetched while the screen still exists. A successful unlock can remove it, yet "Vault
    // unlocked" has to be spoken afterwards.
    const auto announcer = announcerFor(this);
    // The state is reached through a local pointer, so nothing after the waits depends on the
    // screen for it.
    AppState* state = &_state;
    try {
        auto open = state->part<UnlockLock>().unlockWithPassword(std::move(secret));
        co_await open;
        announcer(QStringLiteral("Vault unlocked"));
    } catch (...) {
        const QString sentence = describeError(std::current_exception());
        if (self && isStillShown(self)) {
            // A refused secret is removed before the message appears, so the next attempt starts
            // with an empty field.
            _field->wipe();
            _showError(sentence);
        }
    }
    // Reached after success as well as failure. A screen that is gone or no longer shown is left
    // alone.
    if (self && isStillShown(self))
        _busy->end();
}

QCoro::Task<> LockScreen::unlockWithBiometrics() {
    if (_busy->busy())
        co_return;
    QPointer<LockScreen> self(this);
    _clearError();
    auto begin = _busy->begin();
    const bool shown = co_await begin;
    if (!shown || !self)
        co_return;
    const auto announcer = announcerFor(this);
    AppState* state = &_state;
    // There are three outcomes: opened, failed with an error, and neither, as when the prompt ends
    // without unlocking. The last leaves `opened` false and `failure` empty and gets its own
    // message below.
    bool opened = false;
    std::optional<QString> failure;
    try {
        auto open = state->part<UnlockLock>().unlockWithBiometrics();
        opened = co_await open;
    } catch (...) {
        failure = describeError(std::current_exception());
    }
    // Comes before the test of the screen, because it is success that can take the screen away.
    if (opened)
        announcer(QStringLiteral("Vault unlocked"));
    if (!self || !isStillShown(self))
        co_return;
    // Ended before the message is set, so the buttons are usable again when the error is read out.
    _busy->end();
    if (failure) {
        // Any failure of the biometric store leaves the password route open.
        _showError(*failure);
    } else if (!opened) {
        _showError(_worded("Biometric unlock did not complete. Use your local password."));
    }
}

// Asks first, and enters the busy state only for the route that uses the secret, after it has been
// typed, so no progress is shown while a dialog waits for the user.
QCoro::Task<> LockScreen::signOut() {
    if (_busy->busy())
        co_return;
    QPointer<LockScreen> self(this);
    // The page owns the dialog: when the stage changes the page goes, and the dialog with it.
    auto* dialog = new LockSignOutDialog(this, _state.localSecretKind);
    // The dialog can go separately from the page, so both pointers are tested before the choice is
    // read.
    QPointer<LockSignOutDialog> asked(dialog);
    auto answer = lockScreenAwaitDialog(dialog);
    const int result = co_await answer;
    if (!self || !isStillShown(self) || !asked || result != QDialog::Accepted)
        co_return;
    const LockSignOutDialog::Choice choice = asked->choice();
    AppState* state = &_state;

    // Without the secret only the stored keys can be erased: logoutFromLock is called with no
    // argument, and the device has to be removed from the account elsewhere.
    if (choice == LockSignOutDialog::forgotPassword) {
        try {
            auto out = state->part<UnlockLock>().logoutFromLock();
            co_await out;
        } catch (...) {
            const QString sentence = describeError(std::current_exception());
            if (self && isStillShown(self))
                _showError(sentence);
        }
        co_return;
    }
    if (choice != LockSignOutDialog::usePassword)
        co_return;

    // The kind is passed as a function that reads the state, so the prompt can ask for it again
    // while it is open.
    auto prompt = promptLocalPassword(
        this, [state] { return state->localSecretKind; }, QStringLiteral("Sign out"),
        forSecret(QStringLiteral("Your local password, so this device can be removed from your account."),
                  state->localSecretKind),
        QStringLiteral("Sign out"));
    std::optional<QString> secret = co_await prompt;
    // An empty answer means that the prompt gave no secret; the sign-out is then dropped with
    // nothing erased.
    if (!secret || !self || !isStillShown(self))
        co_return;
    _clearError();
    auto begin = _busy->begin();
    const bool shown = co_await begin;
    if (!shown || !self)
        co_return;
    try {
        // The secret is moved out of the optional, so it must not be read again below.
        auto out = state->part<UnlockLock>().logoutFromLock(std::move(*secret));
        co_await out;
    } catch (...) {
        const QString sentence = describeError(std::current_exception());
        if (self && isStillShown(self))
            _showError(sentence);
    }
    // Runs after a failure too, which makes the buttons available for another attempt beside the
    // error.
    if (self && isStillShown(self))
        _busy->end();
}

} // namespace zelvon
