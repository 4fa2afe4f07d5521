/*
 * Builds three screens of device setup: waiting for approval, comparing the account key, and
 * saving the recovery code. Each fills a column headed by the brand mark and a title, then places
 * it in an AuthFrame. The first two redraw wholly in _refresh, which they call themselves and also
 * hand to a RefreshCoalescer; the third reads the state once. User actions run as view tasks that
 * call DeviceSetup or sign out, and no screen opens the next one itself.
 */
#include "features/sign_in/approval_screens.h"

#include <chrono>
#include <exception>

#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "core/app_state/app_state.h"
#include "core/app_state/device_setup.h"
#include "features/sign_in/recovery_code_view.h"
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

// A column of the screen's content with the brand mark and the title at its top.
QVBoxLayout* approvalColumn(QWidget* content, const QString& title) {
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::none);
    column->addWidget(new BrandMark(content), 0, Qt::AlignLeft);
    column->addSpacing(space::l);
    column->addWidget(setupStageTitle(title, content));
    column->addSpacing(space::s);
    return column;
}

// The content is created without a parent, and this step is what attaches it to the page through
// the AuthFrame. It installs the page's own layout, so it runs once for a page.
void approvalPlaceInFrame(QWidget* page, QWidget* content) {
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(margins(space::none));
    auto* frame = new AuthFrame(page);
    frame->addChild(content);
    layout->addWidget(frame);
}

// A key id as selectable monospaced text, at most two lines.
QLabel* approvalKeyText(int pixelSize, bool bold, QWidget* parent) {
    auto* key = new QLabel(parent);
    key->setTextFormat(Qt::PlainText);
    key->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    key->setWordWrap(true);
    QFont font = monospaceFont(pixelSize);
    if (bold)
        font.setWeight(QFont::DemiBold);
    key->setFont(font);
    // The application's style sheet gives every widget the body size; the key keeps its own.
    key->setStyleSheet(QStringLiteral("font-size: %1px; font-weight: %2;").arg(pixelSize).arg(bold ? 600 : 400));
    // Word wrap alone sets no limit on lines, so the height is capped: a line spacing of 18 gives
    // 18 * 2 + 4 = 40 pixels. The metrics use the same size and weight as the style sheet above;
    // if the two drift apart, the cap no longer fits the drawn text.
    key->setMaximumHeight(QFontMetrics(font).lineSpacing() * 2 + 4);
    return key;
}

QString approvalKeyIdText(const std::string& id) {
    return QString::fromStdString(id);
}

} // namespace

// Drops the year and rounds down to the minute: 5 March, 09:07:59 becomes "5 Mar, 09:07". The
// month number counts from 1 and the table from 0, so March reads months[2].
QString shortAvailabilityTime(TimePoint time) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Floor goes down for times before the epoch too, so time - day is never negative and the
    // clock stays within 00:00 to 23:59.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::minutes>(time - day));
    return QStringLiteral("%1 %2, %3:%4")
        .arg(static_cast<unsigned>(date.day()))
        .arg(QString::fromLatin1(months[static_cast<unsigned>(date.month()) - 1]))
        .arg(clock.hours().count(), 2, 10, QLatin1Char('0'))
        .arg(clock.minutes().count(), 2, 10, QLatin1Char('0'));
}

// ---- PendingApprovalScreen ----

PendingApprovalScreen::PendingApprovalScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state) {
    setObjectName(QStringLiteral("pendingApprovalScreen"));
    setProperty("page", true);
    _busy = new BusyState(this, state.clock());

    auto* content = new QWidget;
    QVBoxLayout* column = approvalColumn(content, QStringLiteral("Approve this device"));
    _lead = setupStageText(QString(), content);
    _lead->setObjectName(QStringLiteral("approvalLead"));
    column->addWidget(_lead);
    _availability = setupStageText(QString(), content);
    _availability->setObjectName(QStringLiteral("approvalAvailability"));
    column->addSpacing(space::s);
    column->addWidget(_availability);
    column->addSpacing(space::l);

    auto* box = new QFrame(content);
    box->setObjectName(QStringLiteral("deviceKeyBox"));
    box->setProperty("card", true);
    box->setFocusPolicy(Qt::TabFocus);
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(margins(space::m + space::xxs, space::m));
    auto* label = new QLabel(QStringLiteral("Device key"), box);
    label->setProperty("textStyle", QStringLiteral("muted"));
    boxColumn->addWidget(label);
    _keyText = approvalKeyText(14, false, box);
    _keyText->setObjectName(QStringLiteral("deviceKeyText"));
    boxColumn->addWidget(_keyText);
    _keyBox = box;
    column->addWidget(_keyBox);

    // The field has its own row widget so that it and its top margin appear and vanish together;
    // _refresh shows the row once the master password step is reached.
    _masterRow = new QWidget(content);
    auto* masterColumn = new QVBoxLayout(_masterRow);
    masterColumn->setContentsMargins(space::none, space::m + space::xxs, space::none, space::none);
    _master = new SecretField(_masterRow);
    _master->setObjectName(QStringLiteral("approvalMasterPassword"));
    _master->setPlaceholderText(QStringLiteral("Master password"));
    _master->setAccessibleName(QStringLiteral("Master password"));
    addFieldDecoration(_master, tintedIcon(Icon::key, _master, QPalette::PlaceholderText), QStringLiteral("Password"));
    masterColumn->addWidget(_master);
    column->addWidget(_masterRow);

    _errorText = setupStageText(QString(), nullptr);
    // An invalid QVariant removes the dynamic property, so style rules that select on textStyle no
    // longer match this label, and the state property marks it as an error instead.
    _errorText->setProperty("textStyle", QVariant());
    _errorText->setProperty("state", QStringLiteral("error"));
    _errorRegion = new LiveRegion(_errorText, QString(), true, content);
    _errorRegion->setObjectName(QStringLiteral("approvalError"));
    _infoText = setupStageText(QString(), nullptr);
    _infoText->setProperty("textStyle", QVariant());
    _infoRegion = new LiveRegion(_infoText, QString(), false, content);
    _infoRegion->setObjectName(QStringLiteral("approvalMessage"));
    column->addSpacing(space::m);
    column->addWidget(_errorRegion);
    column->addWidget(_infoRegion);
    column->addSpacing(space::l + space::xs);

    _checkButton = new QPushButton(content);
    _checkButton->setObjectName(QStringLiteral("checkApprovalButton"));
    // The progress indicator is a child of the button and stands in for its text, which _refresh
    // empties while busy.
    _progress = setupStageProgress(QStringLiteral("Checking"), _checkButton);
    _busy->addControl(_checkButton);
    column->addWidget(_checkButton);
    column->addSpacing(space::s);
    _signOutButton = new QPushButton(QStringLiteral("Sign out"), content);
    _signOutButton->setObjectName(QStringLiteral("approvalSignOutButton"));
    _signOutButton->setProperty("flat", true);
    _signOutButton->setAccessibleName(QStringLiteral("Sign out"));
    _busy->addControl(_signOutButton);
    column->addWidget(_signOutButton);

    approvalPlaceInFrame(this, content);

    connect(_checkButton, &QPushButton::clicked, this, [this] { startViewTask(this, check()); });
    // The password field is not registered as a busy control, so Enter can arrive during a check;
    // the busy test at the start of check() turns it away.
    connect(_master, &QLineEdit::returnPressed, this, [this] { startViewTask(this, check()); });
    connect(_signOutButton, &QPushButton::clicked, this, [this] {
        // The guarded call gets the state's address instead of reaching through this screen, so
        // the state must outlive the task.
        AppState* target = &_state;
        startViewTask(this, guard(this, [target]() { return signOutDuringSetup(*target); }));
    });
    connect(_busy, &BusyState::changed, this, [this] { _refresh(); });
    new RefreshCoalescer(state, this, [this] { _refresh(); });
    _refresh();
}

bool PendingApprovalScreen::busy() const {
    return _busy->busy();
}

// Runs one approval check: clear the old message, enter the busy state, ask DeviceSetup, then turn
// the outcome into a message. The screen may be deleted during each co_await, so self is tested
// before a member is touched again.
QCoro::Task<> PendingApprovalScreen::check() {
    if (_busy->busy())
        co_return;
    QPointer<PendingApprovalScreen> self(this);
    // With the message gone both regions are hidden, whatever _messageIsError still holds from the
    // last run.
    _message.reset();
    _refresh();
    auto started = _busy->begin();
    const bool shown = co_await started;
    if (!shown || !self)
        co_return;

    // A password goes along only in the master password step and when something was typed;
    // otherwise the call gets nullopt. Pressing the button with an empty field thus asks again
    // without a password.
    std::optional<QString> password;
    if (_masterStep && !_master->text().isEmpty())
        password = _master->text();
    std::optional<ApprovalResult> result;
    std::optional<QString> failure;
    // The try covers both the call and the wait, so an exception from either becomes text.
    // Afterwards result is set unless failure is, which is what makes reading *result below valid
    // once failure is ruled out.
    try {
        auto task = _state.part<DeviceSetup>().checkApproval(password);
        result = co_await task;
    } catch (...) {
        failure = describeError(std::current_exception());
    }
    if (password)
        password->fill(QChar(u'\0'));
    if (!self || !isStillShown(this))
        co_return;
    // The two results named below count as information, not errors; any other result leaves the
    // message empty.
    _messageIsError = failure.has_value();
    if (failure) {
        _message = failure;
    } else if (*result == ApprovalResult::waiting) {
        _message = QStringLiteral("Not approved yet.");
    } else if (*result == ApprovalResult::needsMasterPassword) {
        // When this result first comes the row is still hidden, so _refresh shows it before the
        // focus moves there. Later times leave the focus where the user put it.
        const bool first = !_masterStep;
        _masterStep = true;
        _message = QStringLiteral("The waiting period is over. Enter your master password to finish.");
        if (first) {
            _refresh();
            _master->setFocus();
        }
    }
    // Busy has to end before the last refresh, or the button would stay without its text and go on
    // showing progress.
    _busy->end();
    _refresh();
}

// Redraws everything from the state and the members, never from what the widgets show, so callers
// need not know what has changed since the last call.
void PendingApprovalScreen::_refresh() {
    const std::optional<Device>& device = _state.device;
    const QString name = device ? device->name : QStringLiteral("this device");
    _lead->setText(QStringLiteral("Open Zelvon on a device you already use and approve \"") + name +
                   QStringLiteral("\" under Settings → Devices. Check that the key shown there matches the one "
                                  "below."));
    // Both optionals are tested here, which is what allows the two dereferences under if
    // (available).
    const bool available = device && device->availableAt;
    _availability->setVisible(available);
    if (available)
        _availability->setText(QStringLiteral("No other device? After ") + shortAvailabilityTime(*device->availableAt) +
                               QStringLiteral(" your master password alone will work."));

    // Without a keyring the id is empty, and the box is then hidden even if the device is known;
    // it takes both to show it.
    const QString keyId = _state.keyringData ? approvalKeyIdText(_state.keyringData->device.box.id()) : QString();
    _keyBox->setVisible(device.has_value() && !keyId.isEmpty());
    _keyText->setText(keyId);
    // Assistive tools get the id through spellOut while the visible text stays unchanged. The box
    // has a name of its own because it can take the focus by Tab.
    _keyBox->setAccessibleName(QStringLiteral("Device key: ") + spellOut(keyId));
    _keyText->setAccessibleName(spellOut(keyId));

    _masterRow->setVisible(_masterStep);

    // Errors are announced assertively, other results politely: one live region for each kind.
    const QString message = _message.value_or(QString());
    _errorText->setText(_messageIsError ? message : QString());
    _errorRegion->setMessage(_messageIsError ? message : QString());
    _errorRegion->setVisible(_message.has_value() && _messageIsError);
    _infoText->setText(_messageIsError ? QString() : message);
    _infoRegion->setMessage(_messageIsError ? QString() : message);
    _infoRegion->setVisible(_message.has_value() && !_messageIsError);

    const bool busy = _busy->busy();
    // The label also serves as the accessible name, so the button keeps a name while its visible
    // text is empty during a check.
    const QString label = _masterStep ? QStringLiteral("Unlock account key") : QStringLiteral("Check again");
    _checkButton->setText(busy ? QString() : label);
    _checkButton->setAccessibleName(label);
    _progress->setVisible(busy);
}

// ---- ConfirmAccountKeyScreen ----

ConfirmAccountKeyScreen::ConfirmAccountKeyScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state) {
    setObjectName(QStringLiteral("confirmAccountKeyScreen"));
    setProperty("page", true);

    auto* content = new QWidget;
    QVBoxLayout* column = approvalColumn(content, QStringLiteral("Check your account key"));
    column->addWidget(setupStageText(QStringLiteral("This device was approved. On the device you approved it from, "
                                                    "open Settings and find \"Account key\". It must be exactly the "
                                                    "same as this:"),
                                     content));
    column->addSpacing(space::l);
    auto* box = new QFrame(content);
    box->setObjectName(QStringLiteral("accountKeyBox"));
    box->setProperty("card", true);
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(margins(space::m + space::xxs));
    _key = approvalKeyText(17, true, box);
    _key->setObjectName(QStringLiteral("accountKeyText"));
    _key->setAlignment(Qt::AlignCenter);
    boxColumn->addWidget(_key);
    column->addWidget(box);
    column->addSpacing(space::l + space::xs);

    _matches = new QPushButton(QStringLiteral("It matches"), content);
    _matches->setObjectName(QStringLiteral("keyMatchesButton"));
    _matches->setAccessibleName(_matches->text());
    column->addWidget(_matches);
    column->addSpacing(space::s);
    _different = new QPushButton(QStringLiteral("It is different"), content);
    _different->setObjectName(QStringLiteral("keyDiffersButton"));
    _different->setProperty("outlined", true);
    _different->setAccessibleName(_different->text());
    column->addWidget(_different);
    column->addSpacing(space::m);
    auto* note =
        setupStageSmallText(QStringLiteral("If it is different, something between your devices is not what it "
                                           "claims to be. This device will be signed out and nothing is saved."),
                            content);
    note->setAlignment(Qt::AlignHCenter);
    column->addWidget(note);

    approvalPlaceInFrame(this, content);

    connect(_matches, &QPushButton::clicked, this, [this] { _answer(true); });
    connect(_different, &QPushButton::clicked, this, [this] { _answer(false); });
    new RefreshCoalescer(state, this, [this] { _refresh(); });
    _refresh();
}

// Sends the user's verdict. The flag is raised and _refresh disables both buttons before the task
// starts, so a quick second click, or the opposite answer, returns at the top.
void ConfirmAccountKeyScreen::_answer(bool matches) {
    if (_answering)
        return;
    _answering = true;
    _refresh();
    AppState* state = &_state;
    startViewTask(this,
                  guard(this, [state, matches]() { return state->part<DeviceSetup>().confirmAccountKey(matches); }));
}

void ConfirmAccountKeyScreen::_refresh() {
    // Without pending keys the id becomes an empty string, so a key shown earlier does not stay on
    // the screen.
    const QString keyId =
        _state.pendingAccountKeys ? approvalKeyIdText(_state.pendingAccountKeys->box.id()) : QString();
    _key->setText(keyId);
    _key->setAccessibleName(QStringLiteral("Account key: ") + spellOut(keyId));
    _matches->setEnabled(!_answering);
    _different->setEnabled(!_answering);
}

// ---- RecoveryCodeScreen ----

RecoveryCodeScreen::RecoveryCodeScreen(AppState& state, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("recoveryCodeScreen"));
    setProperty("page", true);

    auto* content = new QWidget;
    QVBoxLayout* column = approvalColumn(content, QStringLiteral("Save your recovery code"));
    column->addWidget(setupStageText(QStringLiteral("If you forget your master password and lose every device, this "
                                                    "code is the only way back into your personal vault. It is shown "
                                                    "once and we cannot recover it for you."),
                                     content));
    column->addSpacing(space::l + space::xs);
    // The state is only a constructor parameter here and is not kept in a member, so the handler
    // holds its address by value. The AppState has to outlive the screen.
    AppState* target = &state;
    // The code is read once and nothing refreshes it, so a later change of state.recoveryCode does
    // not reach this view; a missing code is passed as an empty string. Acknowledging it is left
    // to the handler, which starts the DeviceSetup task.
    column->addWidget(new RecoveryCodeView(
        state.recoveryCode.value_or(QString()), QStringLiteral("Continue to vault"),
        [this, target] { startViewTask(this, target->part<DeviceSetup>().acknowledgeRecoveryCode()); }, content,
        state.clock()));

    approvalPlaceInFrame(this, content);
}

} // namespace zelvon
