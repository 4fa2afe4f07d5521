/*
 * Builds the page on which a person signs in, registers or opens the demo, and runs the requests
 * behind it. Actions record their outcome in a few members (mode, two-factor step, notice, error,
 * field messages) and then call one render method, which writes those members into the widgets.
 * Parts that a plain sign-in does not need are built by that render pass the first time they are
 * called for, so their pointers stay null until then. The requests are coroutines: after waiting
 * they check that the page still exists before touching it, and BusyState keeps a second submit or
 * resend from starting meanwhile.
 */
#include "features/sign_in/auth_screen.h"

#include <algorithm>
#include <exception>
#include <vector>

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

// These strings serve twice: they identify the fields of the form, and they are looked up in the
// field errors that come with a server refusal. Changing one without the server's name for the
// field would detach its messages from the input.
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

// With auto-default off, Enter pressed in an input does not trigger this button when the page sits
// inside a dialog.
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
    layout->setContentsMargins(margins(space::none));
    // Adding the child to the layout makes the row its parent. The page relies on this: it shows
    // or hides such a button through its parentWidget(), so that the whole row goes and not just
    // the button.
    layout->addWidget(child);
    layout->addStretch();
    return row;
}

// The main column has zero spacing, so each vertical distance is a widget of its own. That lets a
// distance be hidden together with the part it belongs to, as happens with the strength meter and
// the error.
QWidget* authGap(int height, QWidget* parent) {
    auto* gap = new QWidget(parent);
    gap->setFixedHeight(height);
    return gap;
}

// A framed message of the page (the notice or the error): its frame, its text and the hidden live region that
// holds the frame and announces the text; the caller puts the region in the column.
struct AuthMessageBox {
    QFrame* frame = nullptr;
    QLabel* text = nullptr;
    LiveRegion* region = nullptr;
};

// The text starts empty and the region hidden; rendering fills in both the label and the region's
// message, then shows the region. The flag passes through to the live region: false for the
// notice, true for the error.
AuthMessageBox authMessageBox(const QString& frameName, const char* textName, bool assertive, QWidget* parent) {
    AuthMessageBox made;
    made.frame = new QFrame(parent);
    made.frame->setObjectName(frameName);
    auto* layout = new QVBoxLayout(made.frame);
    layout->setContentsMargins(margins(space::m + space::xxs, space::m));
    made.text = plainTextLabel(QString(), made.frame, textName);
    layout->addWidget(made.text);
    made.region = new LiveRegion(made.frame, QString(), assertive, parent);
    made.region->hide();
    return made;
}

// The fields of the form, top to bottom.
struct AuthFieldRow {
    // A reference, not a copy: it has to be bound to one of the constants above, which live as
    // long as the program. A temporary string here would leave it dangling.
    const QString& key;
    QString caption;
    QString objectName;
    Icon icon;
    QString explanation;
};

// The table is built on the first call and shared from then on. The constructor walks it in order,
// so the order of the rows is the order on the page; the name and the two-factor code are looked
// up by key later, when they are first needed.
const std::vector<AuthFieldRow>& authFieldRows() {
    static const std::vector<AuthFieldRow> rows{
        {kAuthNameKey, QStringLiteral("Name"), QStringLiteral("nameField"), Icon::person, {}},
        {kAuthEmailKey, QStringLiteral("Email"), QStringLiteral("emailField"), Icon::mail, {}},
        {kAuthPasswordKey, QStringLiteral("Password"), QStringLiteral("passwordField"), Icon::password, {}},
        {kAuthTwoFactorKey, QStringLiteral("Two-factor code"), QStringLiteral("twoFactorField"), Icon::dialpad,
         QStringLiteral("From your authenticator app, or one of your recovery codes.")},
        {kAuthDeviceNameKey, QStringLiteral("Name for this device"), QStringLiteral("deviceNameField"), Icon::laptop,
         QStringLiteral("Shown to you when a new device asks for access.")},
    };
    return rows;
}

// An absent code compares unequal to both texts, so a refusal without a code gives false.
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
    // Qt measures arcs in sixteenths of a degree, counter-clockwise, hence the factor 16 and the
    // minus sign for a clockwise turn. At an angle of 30 the arc starts at -480 and spans 4320,
    // three quarters of a circle. The rectangle is inset by 1 so that the stroke, 2 wide, stays
    // inside the 20 by 20 widget.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPen pen(palette().color(QPalette::ButtonText), 2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawArc(QRectF(1, 1, 18, 18), -_angle * 16, 270 * 16);
    }
    void showEvent(QShowEvent*) override { _turn(); }
    // The angle is kept while hidden, so the next showing carries on from where the arc stood.
    void hideEvent(QHideEvent*) override { _timer = {}; }

private:
    // Each step books the next one 60 ms later, so the turning keeps itself going once showing the
    // widget has started it. A step is 30 degrees: 12 steps, about 720 ms, make a full turn, and
    // the remainder brings 330 + 30 back to 0.
    void _turn() {
        _angle = (_angle + 30) % 360;
        update();
        _timer = _clock.schedule(std::chrono::milliseconds(60), [this] { _turn(); });
    }

    Clock& _clock;
    int _angle = 0;
    TimerHandle _timer;
};

// Widgets are added to the column strictly from top to bottom. The first render comes at the very
// end because it writes to nearly all of them.
AuthScreen::AuthScreen(AppState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
    , _busyState(new BusyState(this, state.clock())) {
    setObjectName(QStringLiteral("authScreen"));
    setProperty("page", true);
    auto* content = new QWidget(this);
    _content = content;
    auto* column = new QVBoxLayout(content);
    _column = column;
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::none);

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

    // At this point no field exists yet, so the error is appended to the column and ends up
    // between the lead and the form. Its text is not set here; the state's message is taken over
    // at the end of the constructor.
    if (_state.error)
        _makeError();

    // The form: the fields that the sign-in form shows; the others are made when first shown.
    _email = new QLineEdit(content);
    _password = new SecretField(content);
    _deviceName = new QLineEdit(state.defaultDeviceName(), content);
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    _deviceName->setMaxLength(deviceNameLimit);
    // Rows without an input made above, the name and the two-factor code, yield null and are
    // skipped. Their boxes are inserted at the right place when the mode or the server first asks
    // for them.
    for (const AuthFieldRow& row : authFieldRows()) {
        QLineEdit* edit = row.key == kAuthEmailKey        ? _email
                          : row.key == kAuthPasswordKey   ? _password
                          : row.key == kAuthDeviceNameKey ? _deviceName
                                                          : nullptr;
        if (!edit)
            continue;
        edit->setObjectName(row.objectName);
        Field made = _makeField(row.caption, edit, row.icon, row.explanation);
        // The gap between two fields is the top margin of the lower one. The email is the first
        // field here, so it gets none; when the name field appears above it, that field brings the
        // gap as its own bottom margin.
        if (row.key != kAuthEmailKey)
            made.box->layout()->setContentsMargins(space::none, space::m + space::xxs, space::none, space::none);
        column->addWidget(made.box);
        _fields[row.key] = made;
    }
    _meterGap = authGap(8, content);
    column->addWidget(_meterGap);
    _meter = new StrengthMeter(0, content);
    _meter->setObjectName(QStringLiteral("strengthMeter"));
    column->addWidget(_meter);
    column->addWidget(authGap(20, content));

    // The password's reveal button says what it does.
    QAction* reveal = _password->revealAction();
    // The toggled signal comes only with a change, so the initial wording is set by a direct call
    // before connecting.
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
    // The button gets a layout of its own so that the progress circle can sit in its centre. While
    // busy the button's text is emptied, which leaves the circle alone on it.
    auto* submitLayout = new QHBoxLayout(_submitButton);
    submitLayout->setContentsMargins(margins(space::none));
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
    orLayout->setContentsMargins(margins(space::none));
    orLayout->setSpacing(space::m);
    // The first pass adds a line and the word, the second only a line. Both lines have stretch 1
    // and the word has none, so the word stays in the middle.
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
    layout->setContentsMargins(margins(space::none));
    layout->addWidget(frame);

    // Only the buttons that exist by now are registered; the resend, trust and new-device buttons
    // register themselves when they are made. A change of the busy state renders the page, which
    // swaps the button's text.
    _busyState->addControl(_switchButton);
    _busyState->addControl(_submitButton);
    _busyState->setIndicator(_progress);
    connect(_busyState, &BusyState::changed, this, [this] { _render(); });

    connect(_submitButton, &QPushButton::clicked, this, [this] { startViewTask(this, submit()); });
    // Enter in the last field submits, while Enter in the fields above moves the focus on. The
    // cast below is needed because a braced list in a range loop must hold a single type.
    connect(_deviceName, &QLineEdit::returnPressed, this, [this] { startViewTask(this, submit()); });
    for (QLineEdit* edit : {_email, static_cast<QLineEdit*>(_password)})
        connect(edit, &QLineEdit::returnPressed, this, [this] { focusNextChild(); });
    // The password affects the page while typing only through the strength meter, and that is
    // shown only when creating an account, so in sign-in mode a keystroke costs no render.
    connect(_password, &QLineEdit::textChanged, this, [this] {
        if (_createMode)
            _render();
    });
    connect(_switchButton, &QPushButton::clicked, this, [this] { switchMode(); });
    connect(_demoButton, &QPushButton::clicked, this, [this] { startViewTask(this, enterDemo()); });

    // The coalescer reports later changes of the state; the direct call takes over what the state
    // holds now and gives the page its first content.
    new RefreshCoalescer(state, this, [this] { _onStateChanged(); });
    _onStateChanged();
}

// The inputs are still alive here, since Qt deletes child widgets only after this body has run.
// The name and the code may never have been made, hence the null check. The password goes through
// the wipe of its own field type instead of a plain clear.
AuthScreen::~AuthScreen() {
    for (QLineEdit* edit : {_name, _email, _code, _deviceName})
        if (edit)
            edit->clear();
    _password->wipe();
}

void AuthScreen::refresh() {
    _onStateChanged();
}

bool AuthScreen::busy() const {
    return _busyState->busy();
}

// The input must already have its object name and its parent: the box is created under that
// parent, and the names of the parts derive from the input, so "emailField" gives "emailFieldBox",
// "emailFieldLabel" and "emailFieldError". The input then moves into the box. The caller still has
// to place the box in the column and record the result in _fields.
AuthScreen::Field AuthScreen::_makeField(const QString& caption, QLineEdit* edit, Icon icon,
                                         const QString& explanation) {
    Field field;
    field.box = new QWidget(edit->parentWidget());
    field.box->setObjectName(edit->objectName() + QStringLiteral("Box"));
    auto* layout = new QVBoxLayout(field.box);
    layout->setContentsMargins(margins(space::none));
    layout->setSpacing(space::xs);
    auto* label = plainTextLabel(caption, field.box);
    label->setObjectName(edit->objectName() + QStringLiteral("Label"));
    // The buddy ties the caption to its input.
    label->setBuddy(edit);
    layout->addWidget(label);
    edit->setParent(field.box);
    edit->setAccessibleName(caption);
    if (icon != Icon::none)
        addFieldDecoration(edit, tintedIcon(icon, edit, QPalette::PlaceholderText), caption);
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

void AuthScreen::_makeNotice() {
    // The notice, with the resend under it.
    const AuthMessageBox notice = authMessageBox(QStringLiteral("authNoticeBox"), "authNotice", false, _content);
    _noticeBox = notice.frame;
    _noticeText = notice.text;
    _noticeRegion = notice.region;
    _resendButton = authTextButton(QStringLiteral("Send the link again"), QStringLiteral("resendLinkButton"), _content);
    QWidget* resendRow = authLeftAligned(_resendButton, _content);
    resendRow->hide();
    // The notice goes above the error if there is one, else above the first field. An error made
    // later is inserted directly above the first field, so the notice ends up on top whichever of
    // the two comes first.
    _insertBefore(_errorRegion ? _errorRegion : _fields.at(_name ? kAuthNameKey : kAuthEmailKey).box,
                  {_noticeRegion, resendRow});
    _busyState->addControl(_resendButton);
    connect(_resendButton, &QPushButton::clicked, this, [this] { startViewTask(this, resend()); });
}

// The two ways out are built along with the error but stay hidden, because they apply only to
// particular failures; rendering decides about each. The gap below is a separate widget so that it
// disappears with the error.
void AuthScreen::_makeError() {
    // The error, with the ways out under it.
    const AuthMessageBox error = authMessageBox(QStringLiteral("authErrorBox"), "authError", true, _content);
    _errorBox = error.frame;
    _errorText = error.text;
    _errorRegion = error.region;
    _trustKeyButton = authTextButton(QStringLiteral("The server's key was replaced on purpose\u2026"),
                                     QStringLiteral("trustNewServerKeyButton"), _content);
    QWidget* trustRow = authLeftAligned(_trustKeyButton, _content);
    trustRow->hide();
    _newDeviceButton =
        authTextButton(QStringLiteral("Sign in as a new device"), QStringLiteral("signInAsNewDeviceButton"), _content);
    QWidget* newDeviceRow = authLeftAligned(_newDeviceButton, _content);
    newDeviceRow->hide();
    _errorGap = authGap(14, _content);
    _errorGap->hide();
    // Made with the page when the state has a message already, else when one comes.
    _insertBefore(_fields.empty() ? nullptr : _fields.at(_name ? kAuthNameKey : kAuthEmailKey).box,
                  {_errorRegion, trustRow, newDeviceRow, _errorGap});
    _busyState->addControl(_trustKeyButton);
    _busyState->addControl(_newDeviceButton);
    connect(_trustKeyButton, &QPushButton::clicked, this, [this] { startViewTask(this, trustNewServerKey()); });
    connect(_newDeviceButton, &QPushButton::clicked, this, [this] { startViewTask(this, startOver()); });
}

// The key must be in the table, since the search result is used unchecked. The email and
// device-name boxes must exist too, as the new box is inserted above one of them. The box stays
// hidden until the render pass under way reaches the fields, and the caller sorts out the Tab
// order.
void AuthScreen::_makeFieldFor(const QString& key) {
    const auto row = std::find_if(authFieldRows().begin(), authFieldRows().end(),
                                  [&key](const AuthFieldRow& field) { return field.key == key; });
    auto* edit = new QLineEdit(_content);
    edit->setObjectName(row->objectName);
    Field made = _makeField(row->caption, edit, row->icon, row->explanation);
    made.box->hide();
    // 14 pixels between fields; each gap belongs to a field that may be hidden (the name's below it, the others'
    // above them), so a hidden field takes its gap along.
    if (key == kAuthNameKey) {
        _name = edit;
        made.box->layout()->setContentsMargins(space::none, space::none, space::none, space::m + space::xxs);
        _insertBefore(_fields.at(kAuthEmailKey).box, {made.box});
    } else {
        _code = edit;
        _code->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
        made.box->layout()->setContentsMargins(space::none, space::m + space::xxs, space::none, space::none);
        _insertBefore(_fields.at(kAuthDeviceNameKey).box, {made.box});
    }
    connect(edit, &QLineEdit::returnPressed, this, [this] { focusNextChild(); });
    _fields[key] = made;
}

// Without a next widget the widgets are appended, which is how the constructor gets an error above
// fields that do not exist yet. Otherwise they keep their given order: with next at index 7, two
// widgets land at 7 and 8 and next moves to 9.
void AuthScreen::_insertBefore(QWidget* next, std::initializer_list<QWidget*> widgets) {
    if (!next) {
        for (QWidget* widget : widgets)
            _column->addWidget(widget);
        return;
    }
    int at = _column->indexOf(next);
    for (QWidget* widget : widgets) {
        _column->insertWidget(at++, widget);
        // The order among the siblings is the order in which assistive tools read them.
        widget->stackUnder(next);
    }
}

// Each part is built at most once, when its content is first wanted and its pointer is still null;
// afterwards it is only shown or hidden. This has to run before the rest of rendering, which skips
// parts with null pointers.
void AuthScreen::_makeShownSections() {
    // Each section goes into the Tab order right before the first control below it.
    const auto firstField = [this]() -> QWidget* { return _name ? _name : _email; };
    if (_notice && !_noticeRegion) {
        _makeNotice();
        _placeTabStops({_noticeRegion, _resendButton->parentWidget()}, _errorRegion ? _trustKeyButton : firstField());
    }
    // When notice and error appear in the same pass, the notice was placed just before, so the
    // error's buttons slot in between it and the first field, matching the order on screen.
    if (_error && !_errorRegion) {
        _makeError();
        _placeTabStops({_errorRegion, _trustKeyButton->parentWidget(), _newDeviceButton->parentWidget()}, firstField());
    }
    if (_createMode && !_name) {
        _makeFieldFor(kAuthNameKey);
        _placeTabStops({_fields.at(kAuthNameKey).box}, _email);
    }
    if (!_createMode && _twoFactorStep && !_code) {
        _makeFieldFor(kAuthTwoFactorKey);
        _placeTabStops({_fields.at(kAuthTwoFactorKey).box}, _deviceName);
    }
}

// Expects the sections to be in place already. The stops are collected before anything is moved,
// because setTabOrder changes the very chain that the loop walks.
void AuthScreen::_placeTabStops(const QList<QWidget*>& made, QWidget* next) {
    // A widget whose focus goes to a proxy is reached through that proxy.
    const auto isStop = [](QWidget* widget) { return widget->focusPolicy() != Qt::NoFocus && !widget->focusProxy(); };
    QList<QWidget*> stops;
    for (QWidget* section : made)
        for (QWidget* at = section->nextInFocusChain(); at && at != section; at = at->nextInFocusChain())
            if (section->isAncestorOf(at) && isStop(at))
                stops << at;
    // New widgets join the end of the window's focus chain; they are moved after the page's stop ahead of `next`,
    // and the other stops keep their places. The toolkit places only after a widget that takes focus, so with no
    // stop ahead the lead above the form stands in for one meanwhile.
    QWidget* anchor = nullptr;
    // The walk backwards ends at the page itself or at the first widget outside it, so a control
    // of another part of the window is never taken as the anchor.
    for (QWidget* at = next->previousInFocusChain(); at && at != this && isAncestorOf(at);
         at = at->previousInFocusChain()) {
        if (isStop(at)) {
            anchor = at;
            break;
        }
    }
    const Qt::FocusPolicy leadPolicy = _lead->focusPolicy();
    if (!anchor) {
        anchor = _lead;
        _lead->setFocusPolicy(Qt::TabFocus);
    }
    // Each placed stop becomes the anchor for the next one. With stops A and B after anchor X, the
    // chain becomes X, A, B and then whatever followed X.
    for (QWidget* stop : std::as_const(stops)) {
        QWidget::setTabOrder(anchor, stop);
        anchor = stop;
    }
    _lead->setFocusPolicy(leadPolicy);
}

// A message already on the page is not replaced by the state's, and it also stays when the state
// drops its own error. It goes away through the actions of this page, such as submitting or
// switching mode.
void AuthScreen::_onStateChanged() {
    if (!_error && _state.error)
        _error = _state.error;
    _render();
}

// Setting a style sheet makes Qt restyle the widget and its children, and this runs on every
// render, so an unchanged sheet is not set again. Since the colours are read anew each time, a
// theme change takes effect with the next render.
void AuthScreen::_applyBoxColours() {
    if (!_noticeBox && !_errorBox)
        return;
    const Theme& theme = currentTheme();
    auto boxSheet = [&theme](ColorRole background, ColorRole text) {
        return QStringLiteral("QFrame { background: %1; border-radius: %2px; } QLabel { color: %3; background: "
                              "transparent; }")
            .arg(theme.color(background).name())
            .arg(theme.cardRadius())
            .arg(theme.color(text).name());
    };
    const QString notice = boxSheet(ColorRole::secondaryContainer, ColorRole::onSecondaryContainer);
    if (_noticeBox && _noticeBox->styleSheet() != notice)
        _noticeBox->setStyleSheet(notice);
    const QString error = boxSheet(ColorRole::errorContainer, ColorRole::onErrorContainer);
    if (_errorBox && _errorBox->styleSheet() != error)
        _errorBox->setStyleSheet(error);
}

// Writes the page from its members and can be called at any time, repeatedly. Whoever changes one
// of those members has to call it afterwards, or the change stays invisible.
void AuthScreen::_render() {
    const bool busyNow = busy();
    _makeShownSections();
    _applyBoxColours();
    _title->setText(_createMode ? QStringLiteral("Create your account") : QStringLiteral("Sign in"));
    _lead->setText(_createMode ? QStringLiteral("This password signs you in. The master password that protects your "
                                                "vault is chosen in the next step and never leaves your devices.")
                               : QStringLiteral("Passwords, shared vaults and SSH access, encrypted on your devices."));

    if (_noticeRegion) {
        _noticeText->setText(_notice.value_or(QString()));
        _noticeRegion->setMessage(_notice.value_or(QString()));
        _noticeRegion->setVisible(_notice.has_value());
        _resendButton->parentWidget()->setVisible(_notice.has_value());
        _resendButton->setEnabled(!busyNow);
    }

    if (_errorRegion) {
        _errorText->setText(_error.value_or(QString()));
        _errorRegion->setMessage(_error.value_or(QString()));
        _errorRegion->setVisible(_error.has_value());
        // Forgetting the server key is offered only while an error is showing, the last refusal
        // was about that key, and a remembered key exists to forget. Without the last condition
        // the button would have nothing to act on.
        const bool offerTrust = _error && _serverKeyTrouble && _state.part<SignIn>().hasRememberedServerKey();
        _trustKeyButton->parentWidget()->setVisible(offerTrust);
        _trustKeyButton->setEnabled(!busyNow);
        _newDeviceButton->parentWidget()->setVisible(_error && _state.sealProblem.has_value());
        _newDeviceButton->setEnabled(!busyNow);
        _errorGap->setVisible(_error.has_value());
    }

    // Every key that can enter _fields needs an entry here, because at() throws for a missing one.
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
        // Style rules that depend on a property are not evaluated again when the property changes,
        // so the input is unpolished and polished. The comparison limits this to real changes; an
        // input that never failed has no such property, which reads as empty and equals the empty
        // string.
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
    // The demo button depends on a flag of its own and not on the busy state, so it stays usable
    // during a sign-in.
    _demoButton->setEnabled(!_demoStarting);
}

// A message the server sent for the field comes before the local rules and holds until the field
// errors are cleared. The two-factor code is exempt and is judged only by whether it is blank. The
// device name has no local rule, so only the server can object to it.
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
        // The minimum applies to new passwords only: with 7 characters registration stops here,
        // while a sign-in goes on to the server. The length counts UTF-16 units, so a character
        // outside the basic plane, such as most emoji, counts as two.
        if (_createMode && _password->text().length() < 8)
            return QStringLiteral("Use at least 8 characters.");
    } else if (key == kAuthTwoFactorKey) {
        if (_code->text().trimmed().isEmpty())
            return QStringLiteral("Enter the code from your authenticator app.");
    }
    return std::nullopt;
}

// Gathers the messages of all shown fields instead of stopping at the first. Hidden fields are
// skipped not just for their messages: the name and code inputs may not exist, and the check would
// follow a null pointer.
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

// Leaves the messages shown at the fields alone; validation rebuilds those. The server's field
// errors must be dropped before validating a new attempt, or the old refusal would block it
// without the server being asked.
void AuthScreen::_clearMessages() {
    _error.reset();
    _notice.reset();
    _serverKeyTrouble = false;
    _fieldErrors.clear();
}

// Goes from clearing old messages through local validation to the request, and then turns the
// outcome into members for the render. A field that fails locally ends it before the busy state
// begins.
QCoro::Task<> AuthScreen::submit() {
    if (busy())
        co_return;
    // The page can be destroyed during any wait below. The guarded pointer then turns null, and it
    // is checked before a member is used again.
    QPointer<AuthScreen> self(this);
    _clearMessages();
    _render();
    if (!_validate())
        co_return;
    // The task is kept in a named local so that it lives in the coroutine's frame for as long as
    // it is awaited. Beginning may itself wait, so the page is checked here as well.
    auto begin = _busyState->begin();
    const bool started = co_await begin;
    if (!self || !started)
        co_return;

    // The mode is noted before the request, so the result is handled for the kind of request that
    // was sent.
    const bool creating = _createMode;
    const QString email = _email->text().trimmed();
    SignIn& signIn = _state.part<SignIn>();
    std::exception_ptr failure;
    try {
        if (creating) {
            auto work = signIn.registerAccount(email, _name->text().trimmed(), _password->text());
            co_await work;
        } else {
            // The code is passed only once the server has asked for one; until then the sign-in
            // carries no value for it.
            std::optional<QString> code;
            if (_twoFactorStep)
                code = _code->text();
            auto work = signIn.login(email, _password->text(), _deviceName->text(), code);
            co_await work;
        }
    } catch (...) {
        // The failure is kept and examined further down, so that the check whether the page still
        // exists comes before anything is written to it.
        failure = std::current_exception();
    }
    if (!self || !isStillShown(this))
        co_return;

    bool focusCode = false;
    if (!failure) {
        // The page returns to sign-in with the email kept and the password wiped. The wording
        // stays conditional, so it does not reveal whether the address could be registered. A
        // successful sign-in needs no message here.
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
            // Being asked for a code for the first time is not shown as an error: the field just
            // appears and takes the focus. A wrong code also shows the server's message, and the
            // rejected text is cleared. On the first request the input does not exist yet; the
            // render at the end makes it.
            if (code == "two_factor_required" || code == "invalid_two_factor_code") {
                _twoFactorStep = true;
                if (_code)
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
                // Covers a refusal without field errors too: the loop finds nothing, and the
                // general message appears. A name error in sign-in mode does not count, because
                // that field is hidden.
                if (!namesShownField)
                    _error = refusal.message();
                _serverKeyTrouble = authIsChannelKeyCode(code);
                // Validating again carries the server's field errors into the shown messages, as
                // the check prefers them to its own rules.
                _validate();
            }
        } catch (...) {
            _error = describeError(std::current_exception());
        }
    }
    // The order matters: the render makes the code input if this is the first time it is needed,
    // and only then can it take the focus.
    _busyState->end();
    _render();
    if (focusCode)
        _code->setFocus();
}

// Uses the email as it stands in the field now, which may differ from the one registered. With a
// blank email or a running request it does nothing.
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

// Only forgets the remembered key after a confirmation; it does not sign in. What was typed stays
// in the form, so the person can submit again.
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
        // Dropping both the flag and the error removes the offer along with the message it
        // belonged to.
        _serverKeyTrouble = false;
        _error.reset();
        _notice = QStringLiteral("The old key is forgotten. Sign in again to use the new one.");
    }
    _render();
}

// Nothing is deleted before the person has confirmed. On success the error is cleared, and since
// the new-device button shows only beside an error, it disappears with it.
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

// The flag is set and rendered before the first wait, so a second click finds the button disabled
// and a second call returns at once. After a successful start no member is touched, because the
// page may have been replaced by then.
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

// The typed text, the notice and the two-factor step survive the switch: someone who was asked for
// a code, went to registration and came back sees the code field again. During a request the mode
// cannot change.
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
