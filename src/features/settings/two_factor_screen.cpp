/*
 * Runs the two-factor part of an account from one screen: it reads the status, enrols an
 * authenticator, shows the recovery codes, renews them and turns the feature off. The optional
 * members for status, enrolment and codes decide through pageName which card is visible, and
 * _refresh redraws everything from them, so an action changes the members first and then calls
 * _refresh. Server calls that need a typed password or code go through _run, which handles the
 * busy flag, the error text and the emptying of both fields. One password field and one code field
 * are shared by the cards and moved between them by _place. Secret texts given to widgets are also
 * kept in _shownSecrets, so that _clearShownSecrets can wipe them when their card goes.
 */
#include "features/settings/two_factor_screen.h"

#include <QCheckBox>
#include <QCoroSignal>
#include <QDateTime>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QStyle>
#include <QTimeZone>
#include <QVBoxLayout>

#include "core/app_state/account_security.h"
#include "core/app_state/authenticators.h"
#include "features/sign_in/recovery_code_view.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/clipboard_actions.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/secret_field.h"
#include "widgets/settings_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Adds the authenticator to the login with its seed kept in the item.
QCoro::Task<> twoFactorSaveOnLogin(AppState* state, VaultItem login, QString otpauthUri) {
    // Both parameters come by value and so live in this coroutine's frame until the save ends,
    // whatever happens to the lambda that started it.
    auto adding = state->part<Authenticators>().addAuthenticator(std::move(login), std::move(otpauthUri));
    co_await adding;
}

// Hands back two things: the card as the result and its layout through column, which must not be
// null. The card owns the layout.
QFrame* twoFactorCard(QWidget* parent, QVBoxLayout** column) {
    auto* card = new QFrame(parent);
    card->setProperty("card", true);
    *column = new QVBoxLayout(card);
    (*column)->setContentsMargins(margins(space::l));
    (*column)->setSpacing(space::none);
    return card;
}

// Gives the day in the local time zone, as year, month and day with zeros filled in: 7 March 2025
// becomes "2025-03-07". A moment shortly before midnight UTC can therefore show the next day east
// of Greenwich.
QString twoFactorDate(TimePoint time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const QDate date = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().date();
    return QString::number(date.year()) + u'-' + QStringLiteral("%1").arg(date.month(), 2, 10, QChar(u'0')) + u'-' +
           QStringLiteral("%1").arg(date.day(), 2, 10, QChar(u'0'));
}

// A style sheet rule that selects on a dynamic property is not looked at again when the property
// changes. Taking the style off and putting it back makes the widget pick up the new value.
void twoFactorRepolish(QWidget* widget) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// The login password dialog of "Cancel setup": answers the text (which may be empty), or nothing.
class TwoFactorPasswordDialog final : public QDialog {
public:
    // Both Continue and the Return key end in _take. Closing the dialog any other way leaves
    // _answer empty and the result at Rejected, so the caller has to tell the cases apart by the
    // result: an empty text may also come from an accepted dialog.
    TwoFactorPasswordDialog(QWidget* parent, bool demo)
        : QDialog(parent) {
        setObjectName(QStringLiteral("cancelSetupDialog"));
        setWindowTitle(QStringLiteral("Cancel setup"));
        setWindowModality(Qt::WindowModal);
        auto* column = new QVBoxLayout(this);
        auto* heading = new Heading(QStringLiteral("Cancel setup"), this);
        heading->setProperty("textStyle", QStringLiteral("subtitle"));
        column->addWidget(heading);
        column->addWidget(
            settingsLabel(QStringLiteral("Enter your login password to drop the unfinished setup."), this));
        // The demo account was never given a login password; its server takes any.
        if (demo) {
            QLabel* hint = settingsLabel(QStringLiteral("The demo has no login password: any word you type will do."),
                                         this, QStringLiteral("muted"));
            hint->setObjectName(QStringLiteral("demoPasswordHint"));
            column->addWidget(hint);
        }
        _field = makeLoginPasswordField(this);
        _field.box->setFixedWidth(360);
        column->addWidget(_field.box);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        auto* back = new QPushButton(QStringLiteral("Back"), this);
        back->setObjectName(QStringLiteral("backDialogButton"));
        back->setProperty("flat", true);
        // Keeps the Return key from choosing Back; Continue is the default button.
        back->setAutoDefault(false);
        auto* go = new QPushButton(QStringLiteral("Continue"), this);
        go->setObjectName(QStringLiteral("continueButton"));
        go->setDefault(true);
        row->addWidget(back);
        row->addWidget(go);
        column->addLayout(row);
        connect(back, &QPushButton::clicked, this, &QDialog::reject);
        connect(go, &QPushButton::clicked, this, [this] { _take(); });
        connect(_field.field, &QLineEdit::returnPressed, this, [this] { _take(); });
        _field.field->setFocus();
    }
    // Moves the password out, so the dialog no longer holds it while it waits for its deferred
    // deletion. A second call returns an empty text.
    QString takeAnswer() { return std::exchange(_answer, QString()); }

private:
    // The order matters: the text is read before the field is wiped, and stored before accept(),
    // because accept() emits the finished signal that cancelSetup waits for before it asks for the
    // answer.
    void _take() {
        _answer = _field.field->text();
        _field.field->wipe();
        accept();
    }
    LoginPasswordField _field;
    QString _answer;
};

// A list of logins to pick from; answers the index chosen or -1.
class TwoFactorLoginChoice final : public QDialog {
public:
    // Makes one button for each login, in the order of the vector, so the index chosen is valid
    // only for the same vector the caller passed in.
    TwoFactorLoginChoice(QWidget* parent, const std::vector<VaultItem>& logins)
        : QDialog(parent) {
        setObjectName(QStringLiteral("saveOnLoginDialog"));
        setWindowTitle(QStringLiteral("Save the code on a login"));
        setWindowModality(Qt::WindowModal);
        auto* column = new QVBoxLayout(this);
        auto* heading = new Heading(QStringLiteral("Save the code on a login"), this);
        heading->setProperty("textStyle", QStringLiteral("subtitle"));
        column->addWidget(heading);
        auto* text = settingsLabel(
            QStringLiteral("Your personal vault will show the codes, encrypted like any secret. Keep another "
                           "authenticator too: if you cannot open this vault, you cannot see these codes either."),
            this);
        text->setMinimumWidth(360);
        column->addWidget(text);
        for (std::size_t i = 0; i < logins.size(); ++i) {
            // A login "Mail" with the user name "user1" reads "Mail · user1"; without a user name
            // it is just "Mail".
            QString label = logins[i].name;
            if (!logins[i].username.isEmpty())
                label += QStringLiteral(" · ") + logins[i].username;
            auto* option = new QPushButton(label, this);
            option->setProperty("flat", true);
            option->setObjectName(QStringLiteral("loginOption"));
            // The index is captured by value, since the loop variable is gone by the time a button
            // is clicked. It is stored before accept() so that the caller finds it once the dialog
            // has finished.
            connect(option, &QPushButton::clicked, this, [this, i] {
                chosen = static_cast<int>(i);
                accept();
            });
            column->addWidget(option);
        }
    }
    // Stays at -1 when the dialog is closed without a choice, which the caller takes as "do
    // nothing".
    int chosen = -1;
};

} // namespace

// A status passed in lets the first page appear at once instead of the loading ring; showEvent
// still asks the server for a current one. The shared fields are made before the cards, and
// _refresh comes last because it puts those fields into slots that the _build methods create.
TwoFactorScreen::TwoFactorScreen(std::optional<TwoFactorStatus> initial, QWidget* parent)
    : SettingsSubPage(QStringLiteral("Two-factor sign-in"), parent)
    , _status(initial) {
    setObjectName(QStringLiteral("twoFactorScreen"));
    auto* body = new PageBody(this);
    content()->addWidget(body);
    QWidget* column = body->column();

    body->addChild(settingsLabel(
        QStringLiteral("Asks for a code from an authenticator app whenever this account signs in with its login "
                       "password: in these apps, the web vault and the admin panel. It does not protect the master "
                       "password, which never leaves your devices."),
        column, QStringLiteral("muted")));
    _errorLabel = settingsLabel(QString(), column);
    _errorLabel->setObjectName(QStringLiteral("twoFactorError"));
    _errorLabel->setProperty("state", QStringLiteral("error"));
    _errorRegion = new LiveRegion(_errorLabel, QString(), true, column);
    body->addChild(_errorRegion);

    // The two fields all pages share.
    _password = makeLoginPasswordField(column);
    // Return in the password field starts a setup on the "off" page only. While a change is
    // entered the code field below it is the one that submits. The busy check matters because the
    // key, unlike the button, is not disabled during a call.
    connect(_password.field, &QLineEdit::returnPressed, this, [this] {
        if (pageName() == QStringLiteral("off") && !_busy)
            startViewTask(this, start());
    });
    _codeBox = new QWidget(column);
    auto* codeColumn = new QVBoxLayout(_codeBox);
    codeColumn->setContentsMargins(margins(space::none));
    codeColumn->setSpacing(space::xs);
    _codeLabel = new QLabel(_codeBox);
    _code = new QLineEdit(_codeBox);
    _code->setObjectName(QStringLiteral("codeField"));
    // Text beyond 20 characters, typed or pasted, is cut off by the line edit.
    _code->setMaxLength(20);
    addFieldDecoration(_code, tintedIcon(Icon::dialpad, _code, QPalette::PlaceholderText), QStringLiteral("Code"));
    _codeLabel->setBuddy(_code);
    codeColumn->addWidget(_codeLabel);
    codeColumn->addWidget(_code);
    // The field serves two cards, so the page shown at the moment of the key press decides what is
    // submitted: the first code of an enrolment, or the change chosen on the "on" card. With no
    // change chosen nothing happens.
    connect(_code, &QLineEdit::returnPressed, this, [this] {
        if (_busy)
            return;
        if (pageName() == QStringLiteral("enrolment"))
            startViewTask(this, confirm());
        else if (pageName() == QStringLiteral("on") && _change != Change::none)
            startViewTask(this, submitChange());
    });

    _loading = new QProgressBar(column);
    _loading->setObjectName(QStringLiteral("loadingRing"));
    // An equal minimum and maximum of 0 makes the bar show endless activity instead of a
    // percentage.
    static_cast<QProgressBar*>(_loading)->setRange(0, 0);
    static_cast<QProgressBar*>(_loading)->setTextVisible(false);
    _loading->setAccessibleName(QStringLiteral("Loading"));
    body->addChild(_loading);

    _buildOff();
    _buildEnrolment();
    _buildOn();
    _buildCodes();
    body->addChild(_off);
    body->addChild(_enrol);
    body->addChild(_on);
    body->addChild(_codesPage);
    _refresh();
}

// Runs while the child widgets still exist, since Qt deletes them after this body. That is needed
// here: the fields are emptied and the labels have to release their texts before the kept copies
// are wiped.
TwoFactorScreen::~TwoFactorScreen() {
    _password.field->wipe();
    _code->clear();
    _clearShownSecrets();
}

// Keeps a text that is about to be given to a widget. QString shares its buffer between copies, so
// the widget and this list hold the same characters and they can be wiped later. Callers use the
// returned reference before they call this again, because adding an entry may move the earlier
// ones.
const QString& TwoFactorScreen::_shown(QString text) {
    _shownSecrets.push_back(std::move(text));
    return _shownSecrets.back();
}

// Empties the widgets first and wipes the texts last. While a label still shared a buffer, writing
// to the list's copy would detach it and leave the label's characters in memory. It also resets
// _qrLink, _firstCodeShown and the "count" property, by which _refresh decides whether a card must
// be filled again.
void TwoFactorScreen::_clearShownSecrets() {
    // Nothing is on display, so the frequent calls from _refresh on the other pages cost nothing.
    if (_shownSecrets.empty() && _qrLink.empty())
        return;
    _setupKey->clear();
    _setupKey->setAccessibleName(QString());
    if (auto* row = _enrolQrHolder->layout()) {
        // Takes out every layout item, the stretches included, so the row can be filled again from
        // empty. Widgets are deleted at once rather than later, because they must have dropped
        // their texts before the wipe below. A stretch has no widget, and deleting null does
        // nothing.
        while (QLayoutItem* item = row->takeAt(0)) {
            delete item->widget();
            delete item;
        }
    }
    _qrLink.clear();
    if (auto* grid = _codesGrid->layout()) {
        while (QLayoutItem* item = grid->takeAt(0)) {
            delete item->widget();
            delete item;
        }
    }
    _codesGrid->setAccessibleName(QString());
    _firstCodeShown.clear();
    // An invalid value reads as 0 through toInt(), which differs from the size of any list that
    // has codes, so the next codes page is built anew.
    _codesGrid->setProperty("count", QVariant());
    // The widgets have let go of the texts: these are their last holders now.
    for (QString& text : _shownSecrets)
        wipeText(text);
    _shownSecrets.clear();
}

void TwoFactorScreen::_buildOff() {
    QVBoxLayout* column = nullptr;
    _off = twoFactorCard(this, &column);
    _off->setObjectName(QStringLiteral("offCard"));
    _offTitle = settingsLabel(QString(), _off, QStringLiteral("subtitle"));
    column->addWidget(_offTitle);
    column->addSpacing(space::m);
    // An empty place for the shared password field; _refresh fills it through _place when this
    // card is shown.
    _offSlot = new QVBoxLayout;
    column->addLayout(_offSlot);
    column->addSpacing(space::m + space::xxs);
    _setUp = new BusyButton(QStringLiteral("Set up"), _off);
    _setUp->setObjectName(QStringLiteral("setUpButton"));
    connect(_setUp, &QPushButton::clicked, this, [this] { startViewTask(this, start()); });
    column->addWidget(_setUp, 0, Qt::AlignLeft);
}

void TwoFactorScreen::_buildEnrolment() {
    QVBoxLayout* column = nullptr;
    _enrol = twoFactorCard(this, &column);
    _enrol->setObjectName(QStringLiteral("enrolmentCard"));
    column->addWidget(settingsLabel(QStringLiteral("Scan the QR code with your authenticator app, or type the setup "
                                                   "key in. Then enter the code it shows."),
                                    _enrol));
    column->addSpacing(space::m);
    _enrolQrHolder = new QWidget(_enrol);
    auto* qrRow = new QHBoxLayout(_enrolQrHolder);
    qrRow->setContentsMargins(margins(space::none));
    column->addWidget(_enrolQrHolder);
    column->addSpacing(space::l);
    auto* keyLabel = settingsLabel(QStringLiteral("Setup key"), _enrol, QStringLiteral("labelSmall"));
    column->addWidget(keyLabel);
    _setupKey = new QLabel(_enrol);
    _setupKey->setObjectName(QStringLiteral("setupKey"));
    _setupKey->setTextFormat(Qt::PlainText);
    _setupKey->setWordWrap(true);
    _setupKey->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont keyFont = monospaceFont(15);
    keyFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    _setupKey->setFont(keyFont);
    column->addWidget(_setupKey);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(space::s);
    auto* copy = withIcon(new QPushButton(QStringLiteral("Copy key"), _enrol), Icon::copy);
    copy->setObjectName(QStringLiteral("copyKeyButton"));
    copy->setProperty("flat", true);
    copy->setIconSize(QSize(18, 18));
    // The key is copied as stored, without the grouping used for display. The check covers a click
    // when no enrolment is held.
    connect(copy, &QPushButton::clicked, this, [this] {
        if (_enrolment)
            startViewTask(this,
                          copyToClipboard(this, _enrolment->secret.toQString(), QStringLiteral("Setup key"), true));
    });
    actions->addWidget(copy);
    _saveToLogin = withIcon(new QPushButton(QStringLiteral("Save on a login in my vault"), _enrol), Icon::save);
    _saveToLogin->setObjectName(QStringLiteral("saveOnLoginButton"));
    _saveToLogin->setProperty("flat", true);
    _saveToLogin->setIconSize(QSize(18, 18));
    connect(_saveToLogin, &QPushButton::clicked, this, [this] { startViewTask(this, saveToLogin()); });
    actions->addWidget(_saveToLogin);
    actions->addStretch(1);
    column->addLayout(actions);
    column->addSpacing(space::m);
    // The shared code field is put here while the enrolment card is shown.
    _enrolSlot = new QVBoxLayout;
    column->addLayout(_enrolSlot);
    column->addSpacing(space::m + space::xxs);
    _turnOn = new BusyButton(QStringLiteral("Turn on"), _enrol);
    _turnOn->setObjectName(QStringLiteral("turnOnButton"));
    connect(_turnOn, &QPushButton::clicked, this, [this] { startViewTask(this, confirm()); });
    column->addWidget(_turnOn, 0, Qt::AlignLeft);
    column->addSpacing(space::xs + space::xxs);
    _cancelSetup = new QPushButton(QStringLiteral("Cancel setup"), _enrol);
    _cancelSetup->setObjectName(QStringLiteral("cancelSetupButton"));
    _cancelSetup->setProperty("flat", true);
    connect(_cancelSetup, &QPushButton::clicked, this, [this] { startViewTask(this, cancelSetup()); });
    column->addWidget(_cancelSetup, 0, Qt::AlignLeft);
}

// The card has two faces that exclude each other: the row with the two choices, and the form for
// the change chosen. _change selects the face, and nothing reaches the server until the form is
// submitted.
void TwoFactorScreen::_buildOn() {
    QVBoxLayout* column = nullptr;
    _on = twoFactorCard(this, &column);
    _on->setObjectName(QStringLiteral("onCard"));
    _onTitle = settingsLabel(QString(), _on, QStringLiteral("subtitle"));
    _onTitle->setObjectName(QStringLiteral("onTitle"));
    _onRegion = new LiveRegion(_onTitle, QStringLiteral("Two-factor sign-in is on"), false, _on);
    column->addWidget(_onRegion);
    column->addSpacing(space::xs);
    _codesLeft = settingsLabel(QString(), _on);
    _codesLeft->setObjectName(QStringLiteral("codesLeft"));
    column->addWidget(_codesLeft);
    column->addSpacing(space::m + space::xxs);

    _choose = new QWidget(_on);
    auto* chooseRow = new QHBoxLayout(_choose);
    chooseRow->setContentsMargins(margins(space::none));
    auto* renew = new QPushButton(QStringLiteral("Renew recovery codes"), _choose);
    renew->setObjectName(QStringLiteral("renewCodesButton"));
    renew->setProperty("outlined", true);
    // Choosing only records the kind of change and redraws; _refresh then swaps the choices for
    // the form and sets its text and button to match.
    connect(renew, &QPushButton::clicked, this, [this] {
        _change = Change::renew;
        _refresh();
    });
    auto* off = new QPushButton(QStringLiteral("Turn off"), _choose);
    off->setObjectName(QStringLiteral("turnOffChoice"));
    off->setProperty("outlined", true);
    off->setProperty("destructive", true);
    connect(off, &QPushButton::clicked, this, [this] {
        _change = Change::disable;
        _refresh();
    });
    chooseRow->addWidget(renew);
    chooseRow->addWidget(off);
    chooseRow->addStretch(1);
    column->addWidget(_choose);

    _changeBox = new QWidget(_on);
    auto* changeColumn = new QVBoxLayout(_changeBox);
    changeColumn->setContentsMargins(margins(space::none));
    changeColumn->setSpacing(space::none);
    _changeText = settingsLabel(QString(), _changeBox);
    _changeText->setObjectName(QStringLiteral("changeText"));
    changeColumn->addWidget(_changeText);
    changeColumn->addSpacing(space::m);
    // Holds both shared fields while a change is entered, the password at index 0 and the code at
    // index 1.
    _changeSlot = new QVBoxLayout;
    _changeSlot->setSpacing(space::m + space::xxs);
    changeColumn->addLayout(_changeSlot);
    changeColumn->addSpacing(space::m + space::xxs);
    auto* changeRow = new QHBoxLayout;
    changeRow->addStretch(1);
    _changeBack = new QPushButton(QStringLiteral("Back"), _changeBox);
    _changeBack->setObjectName(QStringLiteral("changeBackButton"));
    _changeBack->setProperty("flat", true);
    connect(_changeBack, &QPushButton::clicked, this, [this] {
        _change = Change::none;
        _refresh();
    });
    _changeSubmit = new BusyButton(QStringLiteral("Renew codes"), _changeBox);
    _changeSubmit->setObjectName(QStringLiteral("changeSubmitButton"));
    connect(_changeSubmit, &QPushButton::clicked, this, [this] { startViewTask(this, submitChange()); });
    changeRow->addWidget(_changeBack);
    changeRow->addWidget(_changeSubmit);
    changeColumn->addLayout(changeRow);
    column->addWidget(_changeBox);
}

void TwoFactorScreen::_buildCodes() {
    QVBoxLayout* column = nullptr;
    _codesPage = twoFactorCard(this, &column);
    _codesPage->setObjectName(QStringLiteral("codesCard"));
    column->addWidget(settingsLabel(
        QStringLiteral("Two-factor sign-in is on. Store these recovery codes outside this vault: each one signs you "
                       "in once if you lose your authenticator. They are not shown again."),
        _codesPage));
    column->addSpacing(space::m);
    _codesGrid = new QWidget(_codesPage);
    _codesGrid->setObjectName(QStringLiteral("recoveryCodes"));
    // The layout is left empty here and is owned by the widget; _refresh fills it when codes
    // arrive and _clearShownSecrets empties it again.
    new QGridLayout(_codesGrid);
    column->addWidget(_codesGrid);
    column->addSpacing(space::s);
    auto* actions = new QHBoxLayout;
    auto* copyAll = withIcon(new QPushButton(QStringLiteral("Copy all"), _codesPage), Icon::copy);
    copyAll->setObjectName(QStringLiteral("copyAllButton"));
    copyAll->setProperty("flat", true);
    copyAll->setIconSize(QSize(18, 18));
    connect(copyAll, &QPushButton::clicked, this, [this] {
        if (!_codes)
            return;
        QStringList lines;
        for (const SecretText& code : *_codes)
            lines << code.toQString();
        // Joining makes a new text, so the separate lines can be wiped as soon as the copy has
        // been started.
        startViewTask(this, copyToClipboard(this, lines.join(u'\n'), QStringLiteral("Recovery codes"), true));
        for (QString& line : lines)
            wipeText(line);
    });
    auto* download = withIcon(new QPushButton(QStringLiteral("Download .txt"), _codesPage), Icon::download);
    download->setObjectName(QStringLiteral("downloadCodesButton"));
    download->setProperty("flat", true);
    download->setIconSize(QSize(18, 18));
    connect(download, &QPushButton::clicked, this, [this] { startViewTask(this, _saveCodes()); });
    actions->addWidget(copyAll);
    actions->addWidget(download);
    actions->addStretch(1);
    column->addLayout(actions);
    _savedBox = new QCheckBox(QStringLiteral("I have saved these codes somewhere safe"), _codesPage);
    _savedBox->setObjectName(QStringLiteral("savedBox"));
    // The tick is what unlocks Done: the redraw enables the button from _saved.
    connect(_savedBox, &QCheckBox::toggled, this, [this](bool on) {
        _saved = on;
        _refresh();
    });
    column->addWidget(_savedBox);
    column->addSpacing(space::s);
    _done = new QPushButton(QStringLiteral("Done"), _codesPage);
    _done->setObjectName(QStringLiteral("doneButton"));
    connect(_done, &QPushButton::clicked, this, [this] { _finishCodes(); });
    column->addWidget(_done, 0, Qt::AlignLeft);
}

// The order of the checks is the rule for which card wins. After a confirmed setup the status
// already says enabled, but the codes come first, so the page is "codes" until _finishCodes drops
// them and then becomes "on". An open enrolment likewise hides what the status says, and "loading"
// is left for the case where nothing is known yet.
QString TwoFactorScreen::pageName() const {
    if (_codes)
        return QStringLiteral("codes");
    if (_enrolment)
        return QStringLiteral("enrolment");
    if (!_status)
        return QStringLiteral("loading");
    return _status->enabled ? QStringLiteral("on") : QStringLiteral("off");
}

void TwoFactorScreen::showEvent(QShowEvent* event) {
    SettingsSubPage::showEvent(event);
    // The status is asked for on the first show only; hiding and showing the screen again does not
    // repeat the call.
    if (!_refreshedOnce) {
        _refreshedOnce = true;
        startViewTask(this, refreshStatus());
    }
}

// The screen can be destroyed while the answer is awaited, so no member is touched afterwards
// until the guarded pointer has been checked, on the failure path too. A failure leaves _status as
// it was: a status given to the constructor stays on display beside the error.
QCoro::Task<> TwoFactorScreen::refreshStatus() {
    QPointer<TwoFactorScreen> self = this;
    AppState& state = AppScope::read(this);
    try {
        auto loading = state.part<AccountSecurity>().twoFactorStatus();
        const TwoFactorStatus status = co_await loading;
        if (!self)
            co_return;
        _status = status;
    } catch (...) {
        if (!self)
            co_return;
        _error = accountSecurityError(std::current_exception());
    }
    _refresh();
}

// The common frame of the calls that use a typed password or code. It clears the old error and
// shows the busy state, awaits the action, turns an exception into the error text, and then
// empties both fields whether or not the action succeeded, so a failed attempt has to be typed
// again. The result is false on failure and also when the screen has gone. Callers pass copies of
// the field texts into the action.
QCoro::Task<bool> TwoFactorScreen::_run(std::function<QCoro::Task<>()> action) {
    QPointer<TwoFactorScreen> self = this;
    _busy = true;
    _error.reset();
    _refresh();
    bool ok = true;
    try {
        auto running = action();
        co_await running;
    } catch (...) {
        ok = false;
        if (self)
            _error = accountSecurityError(std::current_exception());
    }
    // Past this point members are used, so a destroyed screen has to leave here, even after an
    // action that succeeded.
    if (!self)
        co_return false;
    _password.field->wipe();
    _code->clear();
    _busy = false;
    _refresh();
    co_return ok;
}

QCoro::Task<> TwoFactorScreen::start() {
    QPointer<TwoFactorScreen> self = this;
    AccountSecurity* ops = &AppScope::read(this).part<AccountSecurity>();
    const QString password = _password.field->text();
    // Carries the result out of the action. It stays empty when the call throws, which is how the
    // code after _run recognises a failure without looking at the returned bool.
    auto answer = std::make_shared<std::optional<TwoFactorEnrolment>>();
    // The inner lambda captures nothing and receives all it needs as parameters. Parameters are
    // copied into the coroutine's frame, while captures would stay in the temporary lambda object,
    // which is destroyed as soon as the task has been returned. The other actions below follow the
    // same form.
    auto running = _run([ops, password, answer]() -> QCoro::Task<> {
        return
            [](AccountSecurity* o, QString p, std::shared_ptr<std::optional<TwoFactorEnrolment>> out) -> QCoro::Task<> {
                auto call = o->startTwoFactor(p);
                TwoFactorEnrolment enrolment = co_await call;
                out->emplace(std::move(enrolment));
            }(ops, password, answer);
    });
    co_await running;
    if (!self || !*answer)
        co_return;
    // The redraw inside _run still saw no enrolment and drew the "off" page. Setting the members
    // and refreshing once more is what moves the screen on to the QR code.
    _enrolment = std::move(**answer);
    _status = _enrolment->status;
    _refresh();
}

// Trades the code from the authenticator for the recovery codes. On success the enrolment is
// dropped and the codes are set before the redraw, so the screen goes straight from the setup key
// to the codes. On failure the enrolment stays, and another code can be entered for the same key.
QCoro::Task<> TwoFactorScreen::confirm() {
    QPointer<TwoFactorScreen> self = this;
    AccountSecurity* ops = &AppScope::read(this).part<AccountSecurity>();
    const QString code = _code->text();
    auto answer = std::make_shared<std::optional<TwoFactorRecoveryCodes>>();
    auto running = _run([ops, code, answer]() -> QCoro::Task<> {
        return [](AccountSecurity* o, QString c,
                  std::shared_ptr<std::optional<TwoFactorRecoveryCodes>> out) -> QCoro::Task<> {
            auto call = o->confirmTwoFactor(c);
            TwoFactorRecoveryCodes codes = co_await call;
            out->emplace(std::move(codes));
        }(ops, code, answer);
    });
    co_await running;
    if (!self || !*answer)
        co_return;
    _enrolment.reset();
    _codes = std::move((*answer)->codes);
    // New codes need a new confirmation, whatever was ticked for earlier ones.
    _saved = false;
    _status = (*answer)->status;
    _refresh();
}

QCoro::Task<> TwoFactorScreen::cancelSetup() {
    QPointer<TwoFactorScreen> self = this;
    auto* dialog = new TwoFactorPasswordDialog(this, AppScope::read(this).isDemo());
    QPointer<TwoFactorPasswordDialog> alive = dialog;
    // open() returns at once, so the rest of the method waits for the finished signal instead. The
    // timeout of -1 means there is no limit on that wait.
    dialog->open();
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    const std::optional<int> result = co_await finished;
    // The dialog goes with the page: when the page has left, neither is touched again.
    if (!self || !alive)
        co_return;
    const QString password = alive->takeAnswer();
    alive->deleteLater();
    // A missing result counts as Rejected. The page must also still be the one shown, or the setup
    // would be dropped from a page the user has left.
    if (result.value_or(QDialog::Rejected) != QDialog::Accepted || !isStillShown(this))
        co_return;
    AccountSecurity* ops = &AppScope::read(this).part<AccountSecurity>();
    auto answer = std::make_shared<std::optional<TwoFactorStatus>>();
    auto running = _run([ops, password, answer]() -> QCoro::Task<> {
        return [](AccountSecurity* o, QString p, std::shared_ptr<std::optional<TwoFactorStatus>> out) -> QCoro::Task<> {
            // No code is sent, as the setup being dropped was never confirmed; the password alone
            // goes with the request.
            auto call = o->disableTwoFactor(p, std::nullopt);
            TwoFactorStatus status = co_await call;
            out->emplace(status);
        }(ops, password, answer);
    });
    co_await running;
    if (!self || !*answer)
        co_return;
    _enrolment.reset();
    _status = **answer;
    _refresh();
}

// Both kinds of change send the password and the code but end on different pages: renewing leads
// to the new codes, turning off to the "off" card. On failure _change is left alone, so the same
// form stays open with the error above it and empty fields.
QCoro::Task<> TwoFactorScreen::submitChange() {
    if (_change == Change::none)
        co_return;
    QPointer<TwoFactorScreen> self = this;
    AccountSecurity* ops = &AppScope::read(this).part<AccountSecurity>();
    const QString password = _password.field->text();
    const QString code = _code->text();
    if (_change == Change::renew) {
        auto answer = std::make_shared<std::optional<TwoFactorRecoveryCodes>>();
        auto running = _run([ops, password, code, answer]() -> QCoro::Task<> {
            return [](AccountSecurity* o, QString p, QString c,
                      std::shared_ptr<std::optional<TwoFactorRecoveryCodes>> out) -> QCoro::Task<> {
                auto call = o->renewTwoFactorRecoveryCodes(p, c);
                TwoFactorRecoveryCodes codes = co_await call;
                out->emplace(std::move(codes));
            }(ops, password, code, answer);
        });
        co_await running;
        if (!self || !*answer)
            co_return;
        _codes = std::move((*answer)->codes);
        _saved = false;
        _status = (*answer)->status;
        // Takes the form away behind the codes page, so that Done leads back to the two choices
        // and not to a form already submitted.
        _change = Change::none;
        _refresh();
        co_return;
    }
    auto answer = std::make_shared<std::optional<TwoFactorStatus>>();
    auto running = _run([ops, password, code, answer]() -> QCoro::Task<> {
        return [](AccountSecurity* o, QString p, QString c,
                  std::shared_ptr<std::optional<TwoFactorStatus>> out) -> QCoro::Task<> {
            auto call = o->disableTwoFactor(p, c);
            TwoFactorStatus status = co_await call;
            out->emplace(status);
        }(ops, password, code, answer);
    });
    co_await running;
    if (!self || !*answer)
        co_return;
    _status = **answer;
    _change = Change::none;
    _refresh();
    showMessage(this, QStringLiteral("Two-factor sign-in is off."));
}

QCoro::Task<> TwoFactorScreen::saveToLogin() {
    AppState& state = AppScope::read(this);
    if (!_enrolment)
        co_return;
    QPointer<TwoFactorScreen> self = this;
    // A copy of the list from before the dialog opens. The index that comes back refers to this
    // copy, so the login is read from it further down and not from a newly fetched list.
    const std::vector<VaultItem> logins = state.part<AccountSecurity>().loginsForOwnAuthenticator();
    // The link is handed to the state as text; this copy is wiped once the save is done.
    QString uri = _enrolment->otpauthUri.toQString();
    auto* dialog = new TwoFactorLoginChoice(this, logins);
    dialog->open();
    auto finished = qCoro(dialog, &QDialog::finished, std::chrono::milliseconds(-1));
    co_await finished;
    const int chosen = dialog->chosen;
    dialog->deleteLater();
    // Covers a closed dialog, a destroyed screen and a page no longer shown. The link is wiped on
    // this path as well, since the wipe at the end is not reached.
    if (!self || chosen < 0 || !isStillShown(this)) {
        wipeText(uri);
        co_return;
    }
    const VaultItem login = logins[static_cast<std::size_t>(chosen)];
    AppState* statePtr = &state;
    auto guarded = guard(
        this, [statePtr, login, uri] { return twoFactorSaveOnLogin(statePtr, login, uri); },
        QStringLiteral("Saved on ") + login.name);
    co_await guarded;
    wipeText(uri);
}

// Builds the file text from six heading lines, one line per code and an empty last entry, which
// makes the file end with a line break. Ten codes give 17 entries joined by 16 breaks. The single
// lines are wiped after joining; the returned text is the caller's to wipe.
QString TwoFactorScreen::codesFileText(const std::vector<SecretText>& codes, const QString& stamp) {
    QStringList lines{QStringLiteral("Zelvon two-factor recovery codes"),
                      QStringLiteral("Created ") + stamp,
                      QString(),
                      QStringLiteral("Each code signs in once if you lose your authenticator app."),
                      QStringLiteral("Keep this file somewhere safe, outside the vault."),
                      QString()};
    for (const SecretText& code : codes)
        lines << code.toQString();
    lines << QString();
    QString text = lines.join(u'\n');
    for (QString& line : lines)
        wipeText(line);
    return text;
}

QCoro::Task<> TwoFactorScreen::_saveCodes() {
    if (!_codes)
        co_return;
    Clock& clock = AppScope::read(this).clock();
    // The same stamp goes into the text and into the file name, so the two agree even if midnight
    // passes while the file is being saved.
    const QString stamp = todayStamp(clock);
    QString text = codesFileText(*_codes, stamp);
    auto saving = saveTextFile(this, QStringLiteral("Recovery codes saved."),
                               QStringLiteral("zelvon-recovery-codes-") + stamp + QStringLiteral(".txt"), text);
    co_await saving;
    // Only a local is touched after the wait, so this needs no check that the screen still exists.
    wipeText(text);
}

// Leaves the codes page once the user has confirmed that the codes are stored. Dropping _codes
// lets pageName fall back to the status, and the redraw then clears the labels and wipes their
// texts.
void TwoFactorScreen::_finishCodes() {
    if (!_saved)
        return;
    startViewTask(this, clearCopiedSecret());
    _codes.reset();
    _saved = false;
    _refresh();
}

// Moves a shared field into a card's slot. A field already at its index is left alone, so repeated
// redraws do not reparent it while someone is typing.
void TwoFactorScreen::_place(QWidget* field, QBoxLayout* slot, int index) {
    if (slot->indexOf(field) == index)
        return;
    if (field->parentWidget() && field->parentWidget()->layout())
        field->parentWidget()->layout()->removeWidget(field);
    // A layout's removeWidget looks only at its own items and not into nested layouts. The slots
    // are nested inside the card columns, so each must be asked separately or the field would keep
    // a stale entry in its old slot.
    for (QLayout* layout :
         {static_cast<QLayout*>(_offSlot), static_cast<QLayout*>(_enrolSlot), static_cast<QLayout*>(_changeSlot)})
        layout->removeWidget(field);
    // The index is capped at the number of items present: index 1 in an empty slot becomes 0.
    // Inserting also makes the field a child of the widget that owns the slot.
    slot->insertWidget(std::min(index, slot->count()), field);
    field->show();
}

// Draws the whole screen from the members and may be called at any time after construction. Hiding
// and showing cards is cheap and done on each call, while the QR code, the setup key and the code
// labels are rebuilt only when their secret has changed.
void TwoFactorScreen::_refresh() {
    const QString page = pageName();
    // Secrets go as soon as neither page that shows them is current. Those two pages clear the old
    // ones themselves before they fill in new ones.
    if (page != QStringLiteral("enrolment") && page != QStringLiteral("codes"))
        _clearShownSecrets();
    _errorLabel->setText(_error.value_or(QString()));
    _errorRegion->setMessage(_error.value_or(QString()));
    _errorRegion->setVisible(_error.has_value());
    _loading->setVisible(page == QStringLiteral("loading"));
    _off->setVisible(page == QStringLiteral("off"));
    _enrol->setVisible(page == QStringLiteral("enrolment"));
    _on->setVisible(page == QStringLiteral("on"));
    _codesPage->setVisible(page == QStringLiteral("codes"));

    // The code field takes recovery codes only while a change is entered.
    const bool recovery = page == QStringLiteral("on");
    _codeLabel->setText(recovery ? QStringLiteral("Authenticator code or recovery code")
                                 : QStringLiteral("Code shown by the app"));
    _code->setAccessibleName(_codeLabel->text());
    // The hints only steer on-screen keyboards and do not reject characters. Digits are asked for
    // during enrolment; on the "on" page the keyboard stays general because a recovery code may be
    // entered there.
    _code->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase |
                               (recovery ? Qt::ImhNone : Qt::ImhDigitsOnly));

    bool showPassword = false;
    bool showCode = false;
    if (page == QStringLiteral("off")) {
        const bool pending = _status && _status->pending;
        _offTitle->setText(pending ? QStringLiteral("Off. A setup was started and not finished; starting again "
                                                    "replaces it.")
                                   : QStringLiteral("Off."));
        _offTitle->setAccessibleName(pending ? QStringLiteral("Two-factor sign-in is off. A setup was started and "
                                                              "not finished; starting again replaces it.")
                                             : QStringLiteral("Two-factor sign-in is off."));
        _place(_password.box, _offSlot, 0);
        showPassword = true;
    } else if (page == QStringLiteral("enrolment")) {
        // True on the first draw of an enrolment and when a new setup has replaced the old one.
        // Redraws for the busy state find the same link and keep the QR code and key in place.
        if (_qrLink.empty() || !(_qrLink == _enrolment->otpauthUri)) {
            _clearShownSecrets();
            // Has to follow the clearing above, which empties _qrLink; set earlier, it would be
            // lost and the card would be rebuilt on every redraw.
            _qrLink = _enrolment->otpauthUri;
            auto* row = static_cast<QHBoxLayout*>(_enrolQrHolder->layout());
            row->addStretch(1);
            row->addWidget(new QrCodeBox(_enrolment->otpauthUri, _enrolQrHolder));
            row->addStretch(1);
            const QString& grouped = _shown(_enrolment->groupedSecret().toQString());
            _setupKey->setText(grouped);
            QString spoken = spellOut(grouped);
            _setupKey->setAccessibleName(_shown(QStringLiteral("Setup key, ") + spoken));
            // The label's accessible name holds its own joined text, kept in _shownSecrets, so
            // this working copy can go now.
            wipeText(spoken);
        }
        AppState& state = AppScope::read(this);
        // With no suitable login the button is hidden, so the choice dialog is not offered with an
        // empty list.
        _saveToLogin->setVisible(!state.part<AccountSecurity>().loginsForOwnAuthenticator().empty());
        _saveToLogin->setEnabled(!_busy);
        _place(_codeBox, _enrolSlot, 0);
        showCode = true;
        _turnOn->setBusy(_busy);
        _turnOn->setEnabled(!_busy);
        _cancelSetup->setEnabled(!_busy);
    } else if (page == QStringLiteral("on")) {
        const QString date = _status->confirmedAt ? twoFactorDate(*_status->confirmedAt) : QString();
        _onTitle->setText(_status->confirmedAt ? QStringLiteral("On since ") + date + QStringLiteral(".")
                                               : QStringLiteral("On."));
        _onTitle->setAccessibleName(_status->confirmedAt
                                        ? QStringLiteral("Two-factor sign-in is on since ") + date + QStringLiteral(".")
                                        : QStringLiteral("Two-factor sign-in is on."));
        // Three codes left bring the error colour state and the advice to renew; four left bring
        // neither.
        const bool few = _status->recoveryCodesLeft < 4;
        _codesLeft->setText(twoFactorCodesLeft(_status->recoveryCodesLeft) +
                            (few ? QStringLiteral(" Renew them before you run out.") : QString()));
        _codesLeft->setProperty("state", few ? QStringLiteral("error") : QString());
        // Needed because the "state" property has just changed on a label that may already be
        // styled.
        twoFactorRepolish(_codesLeft);
        _choose->setVisible(_change == Change::none);
        _changeBox->setVisible(_change != Change::none);
        if (_change != Change::none) {
            const bool disable = _change == Change::disable;
            _changeText->setText(disable ? QStringLiteral("Signing in will need only the login password again.")
                                         : QStringLiteral("New recovery codes replace the current ones."));
            // The password goes in first, so that the code field finds one item before it and
            // lands at index 1.
            _place(_password.box, _changeSlot, 0);
            _place(_codeBox, _changeSlot, 1);
            showPassword = true;
            showCode = true;
            const QString label = disable ? QStringLiteral("Turn off") : QStringLiteral("Renew codes");
            _changeSubmit->setLabel(label);
            _changeSubmit->setProperty("destructive", disable);
            _changeSubmit->setBusy(_busy);
            _changeSubmit->setEnabled(!_busy);
            _changeBack->setEnabled(!_busy);
        }
    } else if (page == QStringLiteral("codes")) {
        auto* grid = static_cast<QGridLayout*>(_codesGrid->layout());
        // Compares the number of codes and the first code with what the grid shows. After a clear
        // the count reads 0, so eight new codes cause a rebuild; ticking the box afterwards finds
        // 8 and the same first code, and the labels stay.
        if (_codesGrid->property("count").toInt() != static_cast<int>(_codes->size()) ||
            !(_firstCodeShown == (_codes->empty() ? SecretText() : _codes->front()))) {
            // Also removes the QR code and the setup key, because confirming a setup comes here
            // directly from the enrolment page.
            _clearShownSecrets();
            grid->setHorizontalSpacing(space::xl);
            grid->setVerticalSpacing(space::s);
            QStringList spoken;
            for (std::size_t i = 0; i < _codes->size(); ++i) {
                const QString& code = _shown((*_codes)[i].toQString());
                auto* label = new QLabel(code, _codesGrid);
                label->setTextFormat(Qt::PlainText);
                label->setFont(monospaceFont(15));
                label->setAccessibleName(QString());
                // Two codes to a row, filled from left to right: index 5, the sixth code, goes to
                // row 2, column 1.
                grid->addWidget(label, static_cast<int>(i / 2), static_cast<int>(i % 2));
                spoken << QString::number(i + 1) + QStringLiteral(": ") + spellOut(code);
            }
            // The empty third column takes the spare width, which keeps the two columns of codes
            // together on the left.
            grid->setColumnStretch(2, 1);
            // The markers are written after the clear, which erases them. The spoken text of the
            // whole grid goes through _shown as well, since it spells out every code.
            _codesGrid->setProperty("count", static_cast<int>(_codes->size()));
            _firstCodeShown = _codes->empty() ? SecretText() : _codes->front();
            _codesGrid->setAccessibleName(
                _shown(QStringLiteral("Recovery codes: ") + spoken.join(QStringLiteral("; "))));
            for (QString& line : spoken)
                wipeText(line);
        }
        {
            // Without the blocker, changing the tick here would emit toggled, whose handler sets
            // _saved and calls _refresh again from inside this one.
            const QSignalBlocker block(_savedBox);
            _savedBox->setChecked(_saved);
        }
        _done->setEnabled(_saved);
    }
    // Set at the very end because _place shows a field when it moves it. The cards that use
    // neither field leave both flags false, and the fields stay hidden in whichever slot they were
    // last put.
    _password.box->setVisible(showPassword);
    _codeBox->setVisible(showCode);
    // _busy is shared by all actions, so the page is checked too: the button shows progress only
    // for a setup started from its own card.
    _setUp->setBusy(_busy && page == QStringLiteral("off"));
    _setUp->setEnabled(!_busy);
    updateBack();
}

} // namespace zelvon
