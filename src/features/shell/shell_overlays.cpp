/*
 * Builds the two widgets through which the shell puts a browser extension's questions to the user,
 * and carries the answers back to BridgeState through the shell_bridge functions. The strip is
 * reused, with setExtension choosing its id and visibility, while a card is built for one request
 * and keeps it for life. The card's accepting buttons stay disabled until a delay after its first
 * show has run out, but denying works at once.
 */
#include "features/shell/shell_overlays.h"

#include <algorithm>

#include <QBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include "core/app_state/bridge_state.h"
#include "widgets/accessibility.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace shell_bridge {

// The state may hold no BridgeState yet: existingPart then gives null, which is passed on as no
// pending request.
std::shared_ptr<FillRequest> pendingFill(const AppState& state) {
    const BridgeState* bridge = state.existingPart<BridgeState>();
    return bridge ? bridge->pendingFill() : nullptr;
}

// The request goes along with the decision, so the answer is tied to the request the card shows
// and not to whichever one waits at that moment.
void answerFill(AppState& state, const std::shared_ptr<FillRequest>& request, FillDecision decision) {
    state.part<BridgeState>().answerFill(request, decision);
}

void dismissExtensionRequest(AppState& state) {
    state.part<BridgeState>().dismissExtensionRequest();
}

// Not a coroutine itself: it moves both strings into the part's call and returns that task for the
// caller to await. The state must outlive the task, since just its address is taken.
QCoro::Task<> approveExtension(AppState* state, QString extensionId, QString localSecret) {
    return state->part<BridgeState>().approveExtension(std::move(extensionId), std::move(localSecret));
}

} // namespace shell_bridge

namespace {

const QChar kShellQuote = QLatin1Char('"');

// The leading space belongs to the result, so titles append it without a check: user ann gives "
// as ann", and an empty name adds nothing.
QString shellAsUser(const FillRequest& request) {
    return request.userName.isEmpty() ? QString() : QStringLiteral(" as ") + request.userName;
}

QString shellQuoted(const QString& text) {
    return kShellQuote + text + kShellQuote;
}

// The return after the switch serves a value that matches no case. Without a default label, a
// compiler can warn when an enumerator is added but not handled.
Symbol shellGlyphFor(BridgeAsk ask) {
    switch (ask) {
    case BridgeAsk::fill:
        return Symbol::key;
    case BridgeAsk::totp:
        return Symbol::pinPad;
    case BridgeAsk::save:
        return Symbol::save;
    case BridgeAsk::update:
        return Symbol::lockArrows;
    case BridgeAsk::generate:
        return Symbol::sparkle;
    }
    return Symbol::key;
}

} // namespace

// ---- Extension pairing strip ----

ExtensionRequestStrip::ExtensionRequestStrip(AppState& state, QWidget* parent)
    : QFrame(parent)
    , _state(state) {
    setObjectName(QStringLiteral("extensionStrip"));
    const Theme& theme = currentTheme();
    const QColor onContainer = theme.color(ColorRole::onPrimaryContainer);
    setStyleSheet(QStringLiteral("QFrame#extensionStrip { background: %1; border: none; } QFrame#extensionStrip "
                                 "QLabel { color: %2; background: transparent; }")
                      .arg(theme.color(ColorRole::primaryContainer).name(), onContainer.name()));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(margins(space::l, space::s + space::xxs));
    row->setSpacing(space::m);
    auto* icon = new QLabel(this);
    icon->setPixmap(toggleSymbolIcon(Symbol::extension, onContainer, onContainer).pixmap(22, 22));
    row->addWidget(icon);

    auto* texts = new QWidget(this);
    auto* column = new QVBoxLayout(texts);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::xxs);
    auto* title = plainTextLabel(QString::fromUtf8(message), texts);
    title->setObjectName(QStringLiteral("extensionStripTitle"));
    QFont bold = title->font();
    bold.setWeight(QFont::DemiBold);
    title->setFont(bold);
    column->addWidget(title);
    _id = plainTextLabel(QString(), texts);
    _id->setObjectName(QStringLiteral("extensionStripId"));
    QFont mono = monospaceFont();
    mono.setPixelSize(12);
    _id->setFont(mono);
    _id->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // An id is one long word: on a narrow window it is cut at the edge (the review prompt shows it whole).
    _id->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _id->setMinimumWidth(0);
    column->addWidget(_id);
    _region = new LiveRegion(texts, QString::fromUtf8(message), false, this);
    row->addWidget(_region, 1);

    auto* ignore = new QPushButton(QStringLiteral("Ignore"), this);
    ignore->setObjectName(QStringLiteral("extensionIgnoreButton"));
    ignore->setProperty("flat", true);
    connect(ignore, &QPushButton::clicked, this, [this] { shell_bridge::dismissExtensionRequest(_state); });
    row->addWidget(ignore);
    auto* reviewButton = new QPushButton(QStringLiteral("Review"), this);
    reviewButton->setObjectName(QStringLiteral("extensionReviewButton"));
    connect(reviewButton, &QPushButton::clicked, this, [this] { startViewTask(this, review()); });
    row->addWidget(reviewButton);
    // An explicit hide keeps the strip out of sight when its parent is shown, until setExtension
    // makes it visible.
    hide();
}

// Visibility follows whether a value is present, not whether the text is empty. With no value the
// stored id, label and tooltip are cleared too, so a hidden strip keeps no earlier id.
void ExtensionRequestStrip::setExtension(const std::optional<QString>& extensionId) {
    _extensionId = extensionId.value_or(QString());
    _id->setText(_extensionId);
    _id->setToolTip(_extensionId);
    setVisible(extensionId.has_value());
}

// Asks for the local password and, once given, approves the extension under guard. The id is
// copied before the first suspension: if setExtension changes the strip while the prompt is open,
// the approval still concerns the id the prompt displayed.
QCoro::Task<> ExtensionRequestStrip::review() {
    QPointer<ExtensionRequestStrip> self(this);
    const QString id = _extensionId;
    AppState* state = &_state;
    auto prompt = promptLocalPassword(
        this, [state] { return state->localSecretKind; }, QStringLiteral("Allow"),
        QStringLiteral("It will be able to ask this app for the login saved for the page you are on, while the app is "
                       "unlocked. Only approve an extension you installed yourself.\n\nExtension id:\n") +
            id,
        QStringLiteral("Allow this browser extension?"));
    std::optional<QString> secret = co_await prompt;
    // The strip may have been deleted while the prompt was open, so self is tested before it is
    // passed on, and this is used below only after that test. A prompt that returns no secret also
    // ends here.
    if (!secret || !self || !isStillShown(self))
        co_return;
    QString typed = std::move(*secret);
    auto approve = guard(
        this, [state, id, typed]() { return shell_bridge::approveExtension(state, id, typed); },
        QStringLiteral("Extension approved. Click its icon in the browser again."));
    co_await approve;
}

// ---- Fill-request card ----

QString FillRequestCard::titleFor(const FillRequest& request) {
    // Each case reads just the fields its sentence needs. A save for host alpha by user ann gives
    // "Save a login for alpha as ann?", and without a user name "Save a login for alpha?".
    switch (request.ask) {
    case BridgeAsk::fill:
        return QStringLiteral("Fill ") + shellQuoted(request.itemName) + QStringLiteral(" on ") + request.host() +
               QStringLiteral("?");
    case BridgeAsk::totp:
        return QStringLiteral("Fill the two-factor code for ") + shellQuoted(request.itemName) +
               QStringLiteral(" on ") + request.host() + QStringLiteral("?");
    case BridgeAsk::save:
        return QStringLiteral("Save a login for ") + request.host() + shellAsUser(request) + QStringLiteral("?");
    case BridgeAsk::update:
        return QStringLiteral("Update the password of ") + shellQuoted(request.itemName) + shellAsUser(request) +
               QStringLiteral("?");
    case BridgeAsk::generate:
        return QStringLiteral("Create a login for ") + request.host() + shellAsUser(request) +
               QStringLiteral(" with a new password?");
    }
    return {};
}

// The text starts with request.origin, where the title uses host(), and names the outer page when
// topSite is set. With origin A, topSite B and caller C, a fill begins "Site A, inside a frame on
// B, asked by extension C."
QString FillRequestCard::detailFor(const FillRequest& request) {
    QString site = QStringLiteral("Site ") + request.origin;
    if (request.topSite)
        site += QStringLiteral(", inside a frame on ") + *request.topSite;
    switch (request.ask) {
    case BridgeAsk::fill:
    case BridgeAsk::totp:
        return site + QStringLiteral(", asked by extension ") + request.caller +
               QStringLiteral(". Only allow it if you just picked this login in your browser.");
    case BridgeAsk::save:
        return site + QStringLiteral(". The password typed on the page goes into your vault") +
               QStringLiteral(" (personal)") + QStringLiteral(".");
    case BridgeAsk::update:
        return site + QStringLiteral(". The password typed on the page goes into your vault.");
    case BridgeAsk::generate:
        return site + QStringLiteral(". Zelvon saves a new strong password in your personal vault, then fills it into "
                                     "the sign-up form.");
    }
    return site;
}

// The label varies, but its button sends FillDecision::allowOnce for every ask, so "Save",
// "Update" and "Create" are that same decision in other words.
QString FillRequestCard::confirmLabelFor(BridgeAsk ask) {
    switch (ask) {
    case BridgeAsk::fill:
    case BridgeAsk::totp:
        return QStringLiteral("Allow once");
    case BridgeAsk::save:
        return QStringLiteral("Save");
    case BridgeAsk::update:
        return QStringLiteral("Update");
    case BridgeAsk::generate:
        return QStringLiteral("Create");
    }
    return {};
}

// The request must not be null, since its fields are read throughout the constructor. The card
// shares ownership, so the request stays alive for the buttons' handlers and for showEvent.
FillRequestCard::FillRequestCard(AppState& state, std::shared_ptr<FillRequest> request, QWidget* parent)
    : QFrame(parent)
    , _state(state)
    , _request(std::move(request)) {
    setObjectName(QStringLiteral("fillRequestCard"));
    setProperty("card", true);
    setAccessibleName(QStringLiteral("Fill request"));
    setMaximumWidth(maxWidth);
    const Theme& theme = currentTheme();
    setStyleSheet(
        QStringLiteral("QFrame#fillRequestCard { background: %1; border: 1px solid %2; border-radius: "
                       "14px; }")
            .arg(theme.color(ColorRole::surfaceContainerHigh).name(), theme.color(ColorRole::outlineVariant).name()));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(space::l, space::m, space::s, space::m);
    layout->setSpacing(space::xs + space::xxs);
    auto* first = new QHBoxLayout;
    first->setSpacing(space::m);
    auto* icon = new QLabel(this);
    const QColor primary = theme.color(ColorRole::primary);
    icon->setPixmap(toggleSymbolIcon(shellGlyphFor(_request->ask), primary, primary).pixmap(22, 22));
    icon->setFixedWidth(24);
    first->addWidget(icon, 0, Qt::AlignTop);
    auto* title = plainTextLabel(titleFor(*_request), this);
    title->setObjectName(QStringLiteral("fillRequestTitle"));
    QFont titleFont = title->font();
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    first->addWidget(title, 1);
    auto* deny = new QToolButton(this);
    deny->setObjectName(QStringLiteral("fillDenyButton"));
    deny->setToolTip(QStringLiteral("Deny"));
    deny->setAccessibleName(QStringLiteral("Deny"));
    const QColor muted = theme.color(ColorRole::onSurfaceVariant);
    deny->setIcon(toggleSymbolIcon(Symbol::close, muted, muted));
    deny->setIconSize(QSize(18, 18));
    connect(deny, &QToolButton::clicked, this,
            [this] { shell_bridge::answerFill(_state, _request, FillDecision::deny); });
    first->addWidget(deny, 0, Qt::AlignTop);
    layout->addLayout(first);

    auto* detail = plainTextLabel(detailFor(*_request), this);
    detail->setObjectName(QStringLiteral("fillRequestDetail"));
    detail->setProperty("textStyle", QStringLiteral("muted"));
    auto* detailRow = new QHBoxLayout;
    detailRow->setContentsMargins(space::none, space::none, space::s, space::none);
    detailRow->addSpacing(space::xxl + space::xs);
    detailRow->addWidget(detail, 1);
    layout->addLayout(detailRow);

    // Allowing the site is offered for these two asks only. For the others _allowSite stays null,
    // which is why later uses test it.
    const bool fillAsk = _request->ask == BridgeAsk::fill || _request->ask == BridgeAsk::totp;
    if (fillAsk) {
        _allowSite = new QPushButton(QStringLiteral("Allow site until locked"), this);
        _allowSite->setObjectName(QStringLiteral("fillAllowSiteButton"));
        _allowSite->setProperty("flat", true);
        connect(_allowSite, &QPushButton::clicked, this, [this] {
            // This test stands beside the disabled state: a clicked signal raised by other means
            // before the delay has passed sends nothing.
            if (_ready)
                shell_bridge::answerFill(_state, _request, FillDecision::allowSite);
        });
    }
    _confirm = new QPushButton(confirmLabelFor(_request->ask), this);
    _confirm->setObjectName(QStringLiteral("fillConfirmButton"));
    connect(_confirm, &QPushButton::clicked, this, [this] {
        if (_ready)
            shell_bridge::answerFill(_state, _request, FillDecision::allowOnce);
    });
    // The buttons sit at the end of one row, or on two lines when they do not fit beside each other.
    const int room = maxWidth - 16 - 8 - 36;
    // The room is 380 - 16 - 8 - 36 = 320 pixels. Width hints of 200 and 100 give 308 with the
    // added 8 and stay in one row; 220 and 100 give 328 and wrap. Without _allowSite the result is
    // false.
    const bool wraps = _allowSite && _allowSite->sizeHint().width() + _confirm->sizeHint().width() + 8 > room;
    auto* buttons = new QBoxLayout(wraps ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    buttons->setSpacing(space::s);
    // The stretch pushes the buttons to the right in a row; in a column each button's own
    // alignment does that.
    if (!wraps)
        buttons->addStretch(1);
    if (_allowSite)
        buttons->addWidget(_allowSite, 0, wraps ? Qt::AlignRight : Qt::Alignment());
    buttons->addWidget(_confirm, 0, wraps ? Qt::AlignRight : Qt::Alignment());
    layout->addLayout(buttons);
    // Has to come after the buttons are created, because _setReady uses _confirm without a null
    // test.
    _setReady(false);
}

void FillRequestCard::_setReady(bool ready) {
    _ready = ready;
    if (_allowSite)
        _allowSite->setEnabled(ready);
    _confirm->setEnabled(ready);
}

// The wait starts at the first show, not at construction, so time spent unseen does not count
// towards readyDelay. Hiding and showing the card again neither restarts the 1200 ms nor repeats
// the announcement.
void FillRequestCard::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    if (_shownOnce)
        return;
    _shownOnce = true;
    QPointer<FillRequestCard> self(this);
    // The schedule call gets no context object, so the callback goes through a QPointer and does
    // nothing if the card is gone.
    _readyTimer = _state.clock().schedule(std::chrono::duration_cast<Microseconds>(readyDelay), [self] {
        if (self)
            self->_setReady(true);
    });
    const QString title = titleFor(*_request);
    // A zero timer runs on a later pass of the event loop, after this show event has been handled.
    // The card may be hidden again by then, hence the second test.
    QTimer::singleShot(0, this, [self, title] {
        if (self && isStillShown(self))
            announceOnDesktop(self, QStringLiteral("Fill request from the browser extension: ") + title);
    });
}

} // namespace zelvon
