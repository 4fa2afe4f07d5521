/*
 * Provides the widgets that the entry apps share: a frame that shows one screen at a time, and
 * pages for a message, for unlocking and for confirming. State changes drive them: followState
 * makes each change call the app's choose, which hands screen makers to showStageScreen; that
 * picks one by stage, and showScreen builds it only if its key is new. The unlock page reports no
 * success to its creator, because the changed stage brings up the next screen. Confirm pages
 * refresh themselves on state changes through EntryConfirm and write into a ConfirmFrame.
 */
#include "features/passkeys/entry/entry_views.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app_state/approval_policy.h"
#include "core/app_state/unlock_lock.h"
#include "core/passkeys/passkey_vault.h"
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

// A busy indicator laid over a button while it works.
QProgressBar* buttonSpinner(QPushButton* button, const QString& label) {
    // The layout sits on the button itself and centres the bar between two stretches. The bar
    // starts hidden, and the owner must empty the button text while showing it, or the two
    // overlap.
    auto* inside = new QHBoxLayout(button);
    inside->setContentsMargins(margins(space::l, space::none));
    auto* spinner = new QProgressBar(button);
    // A range from 0 to 0 makes Qt show a moving bar without a percentage.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setAccessibleName(label);
    spinner->setFixedWidth(64);
    spinner->hide();
    inside->addStretch(1);
    inside->addWidget(spinner);
    inside->addStretch(1);
    return spinner;
}

// The sign-in frame around a column of content, filling the widget.
QVBoxLayout* framedColumn(QWidget* owner, const char* frameName) {
    // Callers get the content widget back through parentWidget() of the returned column and use it
    // as the parent for what they add.
    auto* content = new QWidget(owner);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::m);
    auto* frame = new AuthFrame(owner);
    frame->setObjectName(QString::fromLatin1(frameName));
    frame->addChild(content);
    auto* outer = new QVBoxLayout(owner);
    outer->setContentsMargins(margins(space::none));
    outer->addWidget(frame);
    column->addWidget(new BrandMark(content), 0, Qt::AlignLeft);
    return column;
}

} // namespace

// Rethrows the stored exception to sort it by type. The pointer must not be null, as rethrowing a
// null one is undefined.
QString entryFailureSentence(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PasskeyError& e) {
        return e.message();
    } catch (const ApprovalIncomplete& e) {
        // The second arg fills both places marked %2: one approval of three gives "Approved by 1
        // of 3 so far. It opens once 3 approvers have agreed."
        return QStringLiteral("Approved by %1 of %2 so far. It opens once %2 approvers have agreed.")
            .arg(e.approvals())
            .arg(e.approvalsRequired());
    } catch (const ApprovalPendingConversion&) {
        return QStringLiteral(
            "An admin's app is still applying this vault's approval rule to this item. Try again in a few minutes.");
    } catch (const ApprovalRequired&) {
        return QStringLiteral("This item needs approval. Ask for access and an approver will be notified.");
    } catch (...) {
        return describeError(failure);
    }
}

// ---- EntryAppFrame ----

EntryAppFrame::EntryAppFrame(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _tracker(state) {
    setWindowTitle(QStringLiteral("Zelvon"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    // Screens are placed under this scope, because pages such as FillUnlock find the app state
    // through AppScope::read.
    _scope = new AppScope(state, this);
    outer->addWidget(_scope);
    _holder = new QVBoxLayout(_scope);
    _holder->setContentsMargins(margins(space::none));
}

// Kept out of the constructor because the callback calls the virtual choose. A subclass calls this
// once the members that its choose uses are ready.
void EntryAppFrame::followState() {
    new RefreshCoalescer(_state, this, [this] {
        applyStateTheme();
        choose();
    });
    applyStateTheme();
}

void EntryAppFrame::applyStateTheme() {
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
        applyTheme(*application, buildTheme(brightnessFor(_state.themeMode, systemPrefersDark())));
}

// The key alone decides whether the screen changes. With the same key the widget stays, so a
// half-typed password survives a state change, but new text in the maker is not shown either.
void EntryAppFrame::showScreen(const QString& key, const std::function<QWidget*()>& make) {
    if (_screen && key == _screenKey)
        return;
    QWidget* next = make();
    next->setParent(_scope);
    _holder->addWidget(next);
    // Deleted later and not at once, since the switch may have been set off by a handler of the
    // old screen that is still running.
    if (_screen) {
        _screen->hide();
        _screen->deleteLater();
    }
    _screen = next;
    _screenKey = key;
    next->show();
}

// The order of the checks decides which screen wins. A loaded request in a ready but unsynced app
// shows "loadingVault"; after the sync the same call gives "confirm", and after a lock "unlock".
void EntryAppFrame::showStageScreen(const StageScreens& screens) {
    const AppState& app = _state;
    if (!screens.loaded || app.stage == AppStage::loading)
        return showScreen(QStringLiteral("opening"),
                          FillMessage::maker(QStringLiteral("Opening Zelvon\u2026"), true, {}));
    // Comes before the request check: a request that failed its preparation leaves an error and no
    // request, and would otherwise be shown as expired.
    if (screens.error)
        return showScreen(QStringLiteral("error"), screens.error);
    // Must stay above the confirm and unlock cases, whose makers may use the request without
    // checking it.
    if (!screens.hasRequest)
        return showScreen(QStringLiteral("expired"), screens.expired);
    // Confirming waits for the first sync, because before it the page could miss items that the
    // vault does have.
    if (app.stage == AppStage::ready && !app.hasSynced)
        return showScreen(QStringLiteral("loadingVault"),
                          FillMessage::maker(QStringLiteral("Loading your vault\u2026"), true, {}));
    if (app.stage == AppStage::ready)
        return showScreen(QStringLiteral("confirm"), screens.confirm);
    if (app.stage == AppStage::locked)
        return showScreen(QStringLiteral("unlock"), screens.unlock);
    // Takes every stage not handled above.
    showScreen(QStringLiteral("notSignedIn"), screens.notSignedIn);
}

// Lets one caller through and locks the vault for it. The flag is set before the lock, so a call
// that the lock might set off is already refused. On false the caller must send nothing.
bool EntryAppFrame::beginFinish() {
    if (_finished)
        return false;
    _finished = true;
    _state.part<UnlockLock>().lock();
    return true;
}

// Wraps an answer that is already known as a task, for callbacks that have to return one.
QCoro::Task<bool> presenceAnswer(bool present) {
    co_return present;
}

// ---- FillMessage ----

std::function<QWidget*()> FillMessage::maker(const QString& text, bool busy, std::function<void()> onClose) {
    // Returns a factory, so the page is built only if showScreen needs it. Text and callback are
    // copied in and do not depend on the caller's variables.
    return [text, busy, onClose] { return static_cast<QWidget*>(new FillMessage(text, busy, onClose)); };
}

FillMessage::FillMessage(const QString& text, bool busy, std::function<void()> onClose, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("fillMessage"));
    setProperty("page", true);
    QVBoxLayout* column = framedColumn(this, "fillMessageFrame");
    QWidget* content = column->parentWidget();
    if (busy) {
        auto* spinner = new QProgressBar(content);
        spinner->setObjectName(QStringLiteral("fillMessageSpinner"));
        spinner->setRange(0, 0);
        spinner->setTextVisible(false);
        spinner->setAccessibleName(QStringLiteral("Loading"));
        spinner->setFixedWidth(96);
        column->addWidget(spinner, 0, Qt::AlignHCenter);
    }
    QLabel* label = plainTextLabel(text, content, "fillMessageText");
    label->setProperty("textStyle", QStringLiteral("subtitle"));
    column->addWidget(label);
    // Without a callback there is no Close button, as on the two waiting pages of showStageScreen.
    if (onClose) {
        auto* close = new QPushButton(QStringLiteral("Close"), content);
        close->setObjectName(QStringLiteral("fillMessageClose"));
        close->setAccessibleName(QStringLiteral("Close"));
        connect(close, &QPushButton::clicked, this, [onClose] { onClose(); });
        column->addWidget(close);
    }
}

// ---- FillUnlock ----

FillUnlock::FillUnlock(AppState& state, const QString& title, const QString& explanation,
                       std::function<void()> onCancel, bool announceErrors, QWidget* parent)
    : QWidget(parent)
    , _onCancel(std::move(onCancel))
    , _announceErrors(announceErrors) {
    setObjectName(QStringLiteral("fillUnlock"));
    setProperty("page", true);
    QVBoxLayout* column = framedColumn(this, "fillUnlockFrame");
    QWidget* content = column->parentWidget();

    auto* heading = new Heading(title, content);
    heading->setObjectName(QStringLiteral("fillUnlockTitle"));
    heading->setProperty("textStyle", QStringLiteral("title"));
    column->addWidget(heading);
    QLabel* explain = plainTextLabel(explanation, content, "fillUnlockExplanation");
    explain->setProperty("textStyle", QStringLiteral("muted"));
    column->addWidget(explain);
    column->addSpacing(space::xs);

    _fieldLabel = plainTextLabel(QString(), content, "fillUnlockFieldLabel");
    column->addWidget(_fieldLabel);
    _field = new SecretField(content);
    _field->setObjectName(QStringLiteral("fillUnlockField"));
    addFieldDecoration(_field, tintedIcon(Icon::lock, this, QPalette::PlaceholderText), QStringLiteral("Locked"));
    _fieldLabel->setBuddy(_field);
    connect(_field, &QLineEdit::returnPressed, this, [this] { startViewTask(this, unlock()); });
    column->addWidget(_field);
    _error = plainTextLabel(QString(), content, "fillUnlockError");
    _error->setProperty("state", QStringLiteral("error"));
    // Limits the error to three lines, so a long one cannot push the buttons far down. With a line
    // spacing of 16 the limit is 16 * 3 + 2 = 50 pixels.
    _error->setMaximumHeight(_error->fontMetrics().lineSpacing() * 3 + 2);
    _error->hide();
    column->addWidget(_error);

    _unlockButton = new QPushButton(QStringLiteral("Unlock"), content);
    _unlockButton->setObjectName(QStringLiteral("fillUnlockButton"));
    _working = buttonSpinner(_unlockButton, QStringLiteral("Working"));
    connect(_unlockButton, &QPushButton::clicked, this, [this] { startViewTask(this, unlock()); });
    column->addWidget(_unlockButton);

    _biometricButton = withIcon(new QPushButton(QStringLiteral("Use biometrics"), content), Icon::fingerprint);
    _biometricButton->setObjectName(QStringLiteral("fillUnlockBiometrics"));
    _biometricButton->setProperty("outlined", true);
    connect(_biometricButton, &QPushButton::clicked, this, [this] { startViewTask(this, unlockWithBiometrics()); });
    column->addWidget(_biometricButton);

    _cancelButton = new QPushButton(QStringLiteral("Cancel"), content);
    _cancelButton->setObjectName(QStringLiteral("fillUnlockCancel"));
    _cancelButton->setProperty("flat", true);
    connect(_cancelButton, &QPushButton::clicked, this, [this] {
        if (_onCancel)
            _onCancel();
    });
    column->addWidget(_cancelButton, 0, Qt::AlignLeft);

    // Created last, since it needs the three buttons. _refresh is not called here: it reads the
    // state through AppScope, and the page gets its place under the scope only after construction,
    // so the first call waits for showEvent.
    _busy = new BusyState(this, state.clock());
    _busy->addControl(_unlockButton);
    _busy->addControl(_biometricButton);
    _busy->addControl(_cancelButton);
    connect(_busy, &BusyState::changed, this, [this] { _refresh(); });
}

bool FillUnlock::busy() const {
    return _busy->busy();
}

// Adapts the page to the kind of local secret and to the busy state. It runs on every show and
// every busy change, so a switch between PIN and password is picked up then.
void FillUnlock::_refresh() {
    const AppState& state = AppScope::read(this);
    const bool pin = state.localSecretKind == LocalSecretKind::pin;
    _fieldLabel->setText(pin ? QStringLiteral("PIN") : QStringLiteral("Local password"));
    _field->setAccessibleName(_fieldLabel->text());
    _field->setSecretNoun(pin ? QStringLiteral("PIN") : QStringLiteral("password"));
    _field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                Qt::ImhNoAutoUppercase | (pin ? Qt::ImhDigitsOnly : Qt::ImhNone));
    _biometricButton->setVisible(state.biometricEnabled);
    const bool busy = _busy->busy();
    // The text gives way to the spinner, while the accessible name still tells what the button is
    // doing.
    _unlockButton->setText(busy ? QString() : QStringLiteral("Unlock"));
    _unlockButton->setAccessibleName(busy ? QStringLiteral("Working") : QStringLiteral("Unlock"));
    _working->setVisible(busy);
}

// An empty text clears and hides the error; both ways of unlocking start with that.
void FillUnlock::_setError(const QString& text) {
    _errorText = text;
    _error->setText(text);
    _error->setVisible(!text.isEmpty());
    // The field is described by its error; only the iOS view also announces it.
    _field->setAccessibleDescription(text);
    if (_announceErrors && !text.isEmpty())
        announce(this, text, true);
}

void FillUnlock::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _refresh();
    if (_shownOnce)
        return;
    _shownOnce = true;
    const bool biometric = AppScope::read(this).biometricEnabled;
    // The field takes the focus only when no biometric prompt is about to start.
    if (!biometric)
        _field->setFocus(Qt::OtherFocusReason);
    QPointer<FillUnlock> self(this);
    // Starts the prompt once this show event is done. By then the page may be gone or hidden, or
    // the setting may have changed, so all three are checked again. _shownOnce keeps a later show
    // from prompting again.
    QTimer::singleShot(0, this, [self] {
        if (self && self->isVisible() && AppScope::read(self).biometricEnabled)
            startViewTask(self, self->unlockWithBiometrics());
    });
}

QCoro::Task<> FillUnlock::unlock() {
    if (_busy->busy())
        co_return;
    AppState& state = AppScope::read(this);
    // Refused before the busy state begins, so an empty field costs no unlock attempt.
    if (_field->text().isEmpty()) {
        _setError(forSecret(QStringLiteral("Enter your local password."), state.localSecretKind));
        co_return;
    }
    QPointer<FillUnlock> self(this);
    _setError(QString());
    auto beginning = _busy->begin();
    // The page may be deleted during this wait, and begin may answer false; either ends the
    // attempt before the secret is read.
    const bool shown = co_await beginning;
    if (!self || !shown)
        co_return;
    QString secret = _field->text();
    std::exception_ptr failure;
    try {
        auto unlocking = state.part<UnlockLock>().unlockWithPassword(secret);
        co_await unlocking;
    } catch (...) {
        failure = std::current_exception();
    }
    // Stands before the check of self, so it also runs when the unlock threw or the page was
    // deleted meanwhile.
    wipeText(secret);
    if (!self)
        co_return;
    if (failure) {
        // A wrong entry is cleared for a new try. After success nothing is set here, because the
        // changed stage replaces the page.
        _field->clear();
        _setError(describeError(failure));
    }
    _busy->end();
}

QCoro::Task<> FillUnlock::unlockWithBiometrics() {
    if (_busy->busy())
        co_return;
    AppState& state = AppScope::read(this);
    QPointer<FillUnlock> self(this);
    _setError(QString());
    auto beginning = _busy->begin();
    const bool shown = co_await beginning;
    if (!self || !shown)
        co_return;
    bool opened = false;
    // An exception and a plain false are treated alike: both lead to the sentence that sends the
    // user to the local password.
    try {
        auto unlocking = state.part<UnlockLock>().unlockWithBiometrics();
        opened = co_await unlocking;
    } catch (...) {
        opened = false;
    }
    if (!self)
        co_return;
    _busy->end();
    if (!opened)
        _setError(forSecret(QStringLiteral("Biometric unlock did not complete. Use your local password."),
                            state.localSecretKind));
}

FillUnlock* androidUnlockScreen(AppState& state, const QString& explanation, std::function<void()> onCancel,
                                const QString& title) {
    // The page comes without a parent; the caller must put it under an AppScope before it is
    // shown, as showScreen does.
    return new FillUnlock(state, title, explanation, std::move(onCancel), false);
}

// ---- ConfirmFrame ----

ConfirmFrame::ConfirmFrame(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("fillConfirm"));
    setProperty("page", true);
    QVBoxLayout* column = framedColumn(this, "fillConfirmFrame");
    QWidget* content = column->parentWidget();
    _title = new Heading(QString(), content);
    _title->setObjectName(QStringLiteral("fillConfirmTitle"));
    _title->setProperty("textStyle", QStringLiteral("title"));
    // Titles carry text from the request, such as the site's rpId, so any markup in them must
    // appear as plain characters.
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    column->addWidget(_title);
    _body = plainTextLabel(QString(), content, "fillConfirmBody");
    _body->setProperty("textStyle", QStringLiteral("muted"));
    column->addWidget(_body);
    // Reserves the place between body and error, so a widget set later through setExtra lands
    // there.
    _extraHolder = new QVBoxLayout;
    _extraHolder->setContentsMargins(margins(space::none));
    column->addLayout(_extraHolder);
    _errorLabel = plainTextLabel(QString(), content, "fillConfirmError");
    _errorLabel->setProperty("state", QStringLiteral("error"));
    _errorRegion = new LiveRegion(_errorLabel, QString(), true, content);
    _errorRegion->hide();
    column->addWidget(_errorRegion);
    _cards = new QWidget(content);
    _cards->setObjectName(QStringLiteral("fillConfirmCards"));
    _cardsLayout = new QVBoxLayout(_cards);
    _cardsLayout->setContentsMargins(margins(space::none));
    _cardsLayout->setSpacing(space::s);
    column->addWidget(_cards);
    _action = new QPushButton(content);
    _action->setObjectName(QStringLiteral("fillConfirmAction"));
    _working = buttonSpinner(_action, QStringLiteral("Working"));
    // The handler is looked up at the moment of the click, so setAction can replace it without
    // connecting again.
    connect(_action, &QPushButton::clicked, this, [this] {
        if (!_busy && _onAction)
            _onAction();
    });
    column->addWidget(_action);
    _cancel = new QPushButton(content);
    _cancel->setObjectName(QStringLiteral("fillConfirmCancel"));
    _cancel->setProperty("flat", true);
    connect(_cancel, &QPushButton::clicked, this, [this] {
        if (!_busy && _onCancel)
            _onCancel();
    });
    column->addWidget(_cancel, 0, Qt::AlignLeft);
    _refreshButtons();
}

void ConfirmFrame::setTitle(const QString& title) {
    _title->setText(title);
}

void ConfirmFrame::setBody(const QString& body) {
    _body->setText(body);
}

void ConfirmFrame::setError(const QString& error) {
    _errorLabel->setText(error);
    _errorRegion->setMessage(error);
    _errorRegion->setVisible(!error.isEmpty());
}

// Takes over the widget and deletes the previous one later. Passing the current widget again does
// nothing, and null just removes it, so the caller must drop its own pointers into the old one.
void ConfirmFrame::setExtra(QWidget* extra) {
    if (_extra == extra)
        return;
    if (_extra)
        _extra->deleteLater();
    _extra = extra;
    if (extra)
        _extraHolder->addWidget(extra);
}

void ConfirmFrame::setCards(const std::vector<ConfirmCard>& cards) {
    _cardData = cards;
    // takeAt hands over the layout item but not its widget, so both are released here. The button
    // goes later, as its own click may have led to this call.
    while (QLayoutItem* item = _cardsLayout->takeAt(0)) {
        if (item->widget())
            item->widget()->deleteLater();
        delete item;
    }
    for (std::size_t i = 0; i < _cardData.size(); ++i) {
        const ConfirmCard& card = _cardData[i];
        // Title "Bank" with subtitle "anna" is shown on two lines and read out as "Bank, anna";
        // without a subtitle both are just the title.
        const QString text = card.subtitle.isEmpty() ? card.title : card.title + QLatin1Char('\n') + card.subtitle;
        auto* button = new QPushButton(text, _cards);
        button->setObjectName(QStringLiteral("fillConfirmCard%1").arg(i));
        button->setAccessibleName(card.subtitle.isEmpty() ? card.title
                                                          : card.title + QStringLiteral(", ") + card.subtitle);
        button->setProperty("outlined", true);
        // A card reads from the left, with its chevron at the right end.
        button->setStyleSheet(QStringLiteral("text-align: left; padding: 10px 40px 10px 16px;"));
        auto* row = new QHBoxLayout(button);
        row->setContentsMargins(margins(space::l, space::none));
        row->addStretch(1);
        auto* chevron = new QLabel(QStringLiteral("\u203A"), button);
        // Lets clicks on the chevron reach the button below it.
        chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
        chevron->setProperty("textStyle", QStringLiteral("title"));
        row->addWidget(chevron);
        // Holds the index and not the card, because _cardData is replaced as a whole. The range
        // check covers an old button still waiting for deletion: number 2 does nothing once only
        // two cards are left.
        connect(button, &QPushButton::clicked, this, [this, i] {
            if (!_busy && i < _cardData.size() && _cardData[i].onTap)
                _cardData[i].onTap();
        });
        _cardsLayout->addWidget(button);
    }
    _cards->setVisible(!_cardData.empty());
    // New buttons start enabled, so the current busy state is applied to them here.
    _refreshButtons();
}

// An empty text hides the button.
void ConfirmFrame::setAction(const QString& text, std::function<void()> onAction) {
    _actionText = text;
    _onAction = std::move(onAction);
    _refreshButtons();
}

void ConfirmFrame::setCancel(const QString& text, std::function<void()> onCancel) {
    _cancel->setText(text);
    _cancel->setAccessibleName(text);
    _onCancel = std::move(onCancel);
    _cancel->setVisible(!text.isEmpty());
}

void ConfirmFrame::setBusy(bool busy) {
    _busy = busy;
    _refreshButtons();
}

// The one place that derives the buttons from _busy and _actionText; setters that change either
// must call it. The action text is kept apart from the button, so it can come back when the work
// ends.
void ConfirmFrame::_refreshButtons() {
    _action->setVisible(!_actionText.isEmpty());
    _action->setText(_busy ? QString() : _actionText);
    _action->setAccessibleName(_busy ? QStringLiteral("Working") : _actionText);
    _working->setVisible(_busy);
    _action->setEnabled(!_busy);
    _cancel->setEnabled(!_busy);
    // Only direct children are the cards; the chevrons inside them follow their button.
    for (QWidget* card : _cards->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        card->setEnabled(!_busy);
    if (_extra)
        _extra->setEnabled(!_busy);
}

// ---- EntryConfirm ----

EntryConfirm::EntryConfirm(AppState& state, const char* name) {
    setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(margins(space::none));
    _frame = new ConfirmFrame(this);
    layout->addWidget(_frame);
    // Only later state changes call refresh. It is virtual and the subclass is not built yet, so
    // the subclass makes the first call at the end of its own constructor.
    new RefreshCoalescer(state, this, [this] { refresh(); });
}

} // namespace zelvon
