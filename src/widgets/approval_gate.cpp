/*
 * Tells the user where an item stands with approval and lets them ask for access. describeApproval
 * turns the item, the vault's rule and the user's own request into one text with flags; the gate
 * dialog shows that text and uses the flags to offer its controls. The pill and the row icon take
 * a shorter route through the marker string, which picks their text, symbol and colour. These
 * three views read the state afresh on each refresh, once at construction and again after changes.
 * The access section is built once from its arguments and reports edits through callbacks.
 */
#include "widgets/approval_gate.h"

#include <algorithm>
#include <utility>

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextCursor>
#include <QVBoxLayout>

#include "core/app_state/access_requests.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/page_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// An empty list gives an empty string, so a caller that needs a name in its sentence supplies its
// own words, as describeApproval does with "an approver".
QString gateJoined(const std::vector<QString>& names) {
    QStringList list;
    for (const QString& name : names)
        list << name;
    return list.join(QStringLiteral(", "));
}

// The strings are taken by value because a coroutine keeps its parameters in its own frame; a
// reference could dangle while the request is still running. The state is only pointed to, so it
// has to outlive the task.
QCoro::Task<> gateRequestAccess(AppState* state, QString itemId, QString reason) {
    auto asking = state->part<AccessRequests>().requestAccess(std::move(itemId), std::move(reason));
    co_await asking;
}

QCoro::Task<> gateRefreshRequests(AppState* state) {
    auto polling = state->part<AccessRequests>().refreshRequests();
    co_await polling;
}

// kind names a dynamic property that is set to true on the button, such as "flat". Null leaves the
// button without one.
QPushButton* gateButton(const QString& text, const char* objectName, const char* kind, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setAccessibleName(text);
    if (kind)
        button->setProperty(kind, true);
    return button;
}

// One row of the access section: a check box standing for a switch, with its subtitle beneath.
QCheckBox* accessSwitch(QVBoxLayout* layout, QWidget* parent, const char* objectName, const QString& title,
                        const QString& subtitle, bool on, bool enabled) {
    auto* box = new QCheckBox(title, parent);
    box->setObjectName(QString::fromLatin1(objectName));
    // Set before the caller can connect to toggled, so building the section does not report the
    // starting value as an edit.
    box->setChecked(on);
    box->setEnabled(enabled);
    box->setAccessibleName(title);
    box->setAccessibleDescription(subtitle);
    layout->addWidget(box);
    auto* note = plainTextLabel(subtitle, parent, "accessSwitchNote", "muted");
    // The note's name is derived from the switch's, so "exemptSwitch" is followed by
    // "exemptSwitchNote" and each note can be found on its own.
    note->setObjectName(QString::fromLatin1(objectName) + QStringLiteral("Note"));
    note->setContentsMargins(space::xl + space::xxs, space::none, space::none, space::none);
    layout->addWidget(note);
    return box;
}

QFrame* accessDivider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    return line;
}

} // namespace

// Both times become local time before their dates are compared, so the date appears as soon as
// local midnight lies between them. At 23:30 on 8 March, an approval until 00:15 reads "9/3 00:15"
// although only 45 minutes remain. The year is left out.
QString approvalClockText(TimePoint time, TimePoint now) {
    const auto local = [](TimePoint t) {
        return QDateTime::fromMSecsSinceEpoch(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    };
    const QDateTime at = local(time);
    QString text;
    if (at.date() != local(now).date())
        text =
            QString::number(at.date().day()) + QLatin1Char('/') + QString::number(at.date().month()) + QLatin1Char(' ');
    return text + at.toString(QStringLiteral("HH:mm"));
}

// Returns the first case that fits, so the order matters: a rule not yet applied to the item, an
// approver, an active approval, a denial, no open request, and last a pending request. The final
// part reads mine without a check because the test before it lets through only a request that
// exists and is pending.
ApprovalDescription describeApproval(AppState& state, const VaultItem& item) {
    auto& requests = state.part<AccessRequests>();
    auto& rules = state.part<ApprovalPolicy>();
    const bool approver = requests.canApprove(item);
    // For an item that is not on request no lookup is made and mine stays empty, which rules out
    // the active, denied and pending cases.
    const std::optional<AccessRequest> mine =
        item.onRequest ? requests.myRequestFor(item.id) : std::optional<AccessRequest>();
    const std::vector<QString> names = requests.approverNames(item);
    const QString who = names.empty() ? QStringLiteral("an approver") : gateJoined(names);
    const std::int64_t minimum = rules.approvalMinimumOf(item.vaultId);
    const bool byRule = item.approvalByRule;
    const QString ruleNote = byRule ? QStringLiteral(" This vault's rule requires it for ") +
                                          approvalTypePlural(item.type) + QLatin1Char('.')
                                    : QString();
    const TimePoint now = state.clock().now();

    // The rule covers the item but has not reached it yet. This comes before the approver case,
    // whose text would say that others can already send requests. Neither flag is set, as this
    // user has nothing to ask for.
    if (byRule && !item.onRequest && rules.mayChangeApproval(item.vaultId))
        return {QStringLiteral("Needs approval by vault rule · being applied"),
                QStringLiteral("You are an owner or admin, so you can open it. Your app is gating it in the "
                               "background: it gets a new key that only approvers hold. Until then members cannot "
                               "open it at all."),
                Symbol::rule,
                ColorRole::tertiary,
                false,
                false};
    // The same gap, seen by someone who may not change the approval. They can only wait, so
    // waiting is set and the dialog offers "Check now", while canAsk stays false.
    if (byRule && !item.onRequest)
        return {QStringLiteral("Needs approval · being applied"),
                QStringLiteral("An admin's app is still applying this vault's approval rule to this item. Once it "
                               "has, you can ask for access here."),
                Symbol::hourglass,
                ColorRole::primary,
                false,
                true};
    if (approver) {
        QString body = QStringLiteral("You can open this directly. Others have to ask, and you will see their "
                                      "requests under Access requests.");
        // A minimum of 0 or 1 adds no sentence, since a single approver is then enough.
        if (minimum >= 2)
            body +=
                QLatin1Char(' ') + QString::number(minimum) + QStringLiteral(" approvers must agree on each request.");
        return {byRule ? QStringLiteral("Needs approval by vault rule · you are an approver")
                       : QStringLiteral("Requires approval · you are an approver"),
                body,
                Symbol::shield,
                ColorRole::tertiary,
                false,
                false};
    }
    // The present time counts here, not the status alone. A request that is not active now, and is
    // neither denied nor pending, moves on to the case that offers a new request.
    if (mine && mine->isActive(now)) {
        // decidedByName holds one name, so it serves for up to one approver. With two or more, the
        // names are looked up from approvedBy and joined with commas.
        const QString by = mine->approvedBy.size() <= 1
                               ? mine->decidedByName.value_or(QStringLiteral("an approver"))
                               : gateJoined(rules.approvalPeople(mine->approvedBy, item.vaultId));
        return {mine->expiresAt ? QStringLiteral("Access approved until ") + approvalClockText(*mine->expiresAt, now)
                                : QStringLiteral("Access approved"),
                QStringLiteral("Approved by ") + by + QStringLiteral(". After that you will need to ask again."),
                Symbol::lockOpen,
                ColorRole::tertiary,
                false,
                false};
    }
    if (mine && mine->status == AccessRequestStatus::denied)
        return {QStringLiteral("Request denied"),
                QStringLiteral("Denied by ") + mine->decidedByName.value_or(QStringLiteral("an approver")) +
                    QStringLiteral(". You can ask again with more detail."),
                Symbol::block,
                ColorRole::error,
                true,
                false};
    // Takes in both a user who has never asked and one whose earlier request is over. After this
    // test mine holds a pending request.
    if (!mine || mine->status != AccessRequestStatus::pending) {
        QString body = QStringLiteral("You can see that this exists, but its secret is only given out when ") + who +
                       QStringLiteral(" approve") + (names.size() <= 1 ? QStringLiteral("s") : QString());
        if (minimum >= 2)
            body += QStringLiteral(" (") + QString::number(minimum) + QStringLiteral(" of them must agree)");
        body += QLatin1Char('.') + ruleNote;
        return {byRule ? QStringLiteral("Needs approval by vault rule") : QStringLiteral("Requires approval"),
                body,
                Symbol::lockClock,
                ColorRole::primary,
                true,
                false};
    }
    QStringList sentences{QStringLiteral("Your request has been sent to ") + who + QLatin1Char('.')};
    // The number comes from the request itself, not from the vault's minimum read above. With 1
    // approval out of 2 the title reads "Waiting for approval · 1 of 2"; when one is enough, both
    // the count and this sentence are left out.
    if (mine->approvalsRequired > 1)
        sentences << QStringLiteral("It opens once ") + QString::number(mine->approvalsRequired) +
                         QStringLiteral(" different approvers have approved.");
    if (!mine->approvedBy.empty())
        sentences << gateJoined(rules.approvalPeople(mine->approvedBy, item.vaultId)) + QStringLiteral(" approved.");
    sentences << QStringLiteral("This screen updates when they decide.");
    return {mine->approvalsRequired > 1 ? QStringLiteral("Waiting for approval · ") + QString::number(mine->approvals) +
                                              QStringLiteral(" of ") + QString::number(mine->approvalsRequired)
                                        : QStringLiteral("Waiting for approval"),
            sentences.join(QLatin1Char(' ')),
            Symbol::hourglass,
            ColorRole::primary,
            false,
            true};
}

// Widens the short marker into a sentence. Only markers that call for approval get the approver
// suffix, because on an exempt item there is nothing to approve.
QString approvalMarkerDescription(AppState& state, const VaultItem& item) {
    const std::optional<QString> marker = state.part<ApprovalPolicy>().approvalMarker(item);
    if (!marker)
        return QString();
    const QString suffix =
        state.part<AccessRequests>().canApprove(item) ? QStringLiteral(" (you are an approver)") : QString();
    // Markers are told apart by their exact text, here and in the icon and colour helpers. If the
    // policy's wording changes, these comparisons must change with it, or the marker falls through
    // to the general case.
    if (*marker == QLatin1String("Exempt"))
        return QStringLiteral("Exempt from this vault's approval rule");
    if (*marker == QLatin1String("By vault rule"))
        return QStringLiteral("Needs approval by vault rule") + suffix;
    return QStringLiteral("Requires approval") + suffix;
}

QIcon approvalMarkerIcon(const QString& marker) {
    const QColor colour = currentTheme().color(approvalMarkerColor(marker));
    if (marker == QLatin1String("Exempt"))
        return symbolIcon(Symbol::lockOpen, nullptr, colour);
    if (marker == QLatin1String("By vault rule"))
        return symbolIcon(Symbol::rule, nullptr, colour);
    return symbolIcon(Symbol::lockClock, nullptr, colour);
}

// ApprovalPill compares this role with primary to choose its style, so returning a different role
// for a marker also turns its pill "muted".
ColorRole approvalMarkerColor(const QString& marker) {
    return marker == QLatin1String("Exempt") ? ColorRole::onSurfaceVariant : ColorRole::primary;
}

QPlainTextEdit* approvalReasonField(QWidget* parent) {
    auto* reason = new QPlainTextEdit(parent);
    reason->setObjectName(QStringLiteral("requestReason"));
    reason->setAccessibleName(QStringLiteral("Why do you need it?"));
    reason->setPlaceholderText(QStringLiteral("The approvers will see this"));
    // Tab moves on to the next control instead of typing a tab character, so keyboard users can
    // leave the field.
    reason->setTabChangesFocus(true);
    const int line = reason->fontMetrics().lineSpacing();
    // The 18 extra pixels come on top of the text lines. With a line spacing of 16 the field is at
    // least 34 and at most 66 pixels high, and longer text scrolls inside it.
    reason->setMinimumHeight(line + 18);
    reason->setMaximumHeight(3 * line + 18);
    QObject::connect(reason, &QPlainTextEdit::textChanged, reason, [reason] {
        constexpr int kGateReasonLimit = 300;
        const QString text = reason->toPlainText();
        if (text.size() <= kGateReasonLimit)
            return;
        // The first 300 characters are kept and the tail is dropped. Pasting 50 characters at
        // position 100 of a 290-character text gives 340, so the last 40 go and the cursor stays
        // at 150. The position is read first because setPlainText moves the cursor to the start.
        QTextCursor cursor = reason->textCursor();
        const int position = std::min<int>(cursor.position(), kGateReasonLimit);
        // This emits textChanged again from inside the handler. The nested call finds exactly 300
        // characters and returns, so the recursion ends there.
        reason->setPlainText(text.left(kGateReasonLimit));
        cursor = reason->textCursor();
        cursor.setPosition(position);
        reason->setTextCursor(cursor);
    });
    return reason;
}

// ---- Markers ----

ApprovalPill::ApprovalPill(const QString& itemId, QWidget* parent)
    : QWidget(parent)
    , _itemId(itemId) {
    setObjectName(QStringLiteral("approvalPill"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(margins(space::none));
    // Maximum makes the size hint the upper limit, so a surrounding layout does not stretch the
    // pill.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
    // Hooks up later changes only; the direct call below supplies the first content. The scope is
    // looked for right here, so the parent passed in must already be at or below an AppScope,
    // otherwise read throws.
    AppScope::of(this, [this] { refresh(); });
    refresh();
}

// Looks the item up by id each time, since it may have changed or gone since the last run. A
// missing item and an item without a marker end the same way: empty texts and a hidden widget.
void ApprovalPill::refresh() {
    AppState& state = AppScope::read(this);
    const VaultItem* item = state.part<ItemQueries>().itemById(_itemId);
    const QString marker = item ? state.part<ApprovalPolicy>().approvalMarker(*item).value_or(QString()) : QString();
    const QString description = item ? approvalMarkerDescription(state, *item) : QString();
    setVisible(!marker.isEmpty());
    // Avoids rebuilding the pill on state changes that do not concern it. The description is
    // compared as well, because it can change under the same marker, for example when the user
    // becomes an approver and the suffix appears.
    if (marker == _marker && description == _description && layout()->count() == (marker.isEmpty() ? 0 : 1))
        return;
    _marker = marker;
    _description = description;
    // takeAt hands over the layout item but does not delete the widget inside it, so both are
    // deleted here. Without the first delete the old pill would stay a child of this widget beside
    // the new one.
    while (QLayoutItem* child = layout()->takeAt(0)) {
        delete child->widget();
        delete child;
    }
    if (marker.isEmpty())
        return;
    const ColorRole role = approvalMarkerColor(marker);
    layout()->addWidget(new Pill(marker, this, approvalMarkerIcon(marker),
                                 role == ColorRole::primary ? QStringLiteral("primary") : QStringLiteral("muted"),
                                 description));
    setAccessibleName(description);
}

// Unlike the pill, this keeps one label for its whole life, and refresh only swaps the label's
// picture and texts.
ApprovalRowIcon::ApprovalRowIcon(const QString& itemId, QWidget* parent)
    : QWidget(parent)
    , _itemId(itemId)
    , _symbol(new QLabel(this)) {
    setObjectName(QStringLiteral("approvalRowIcon"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(space::none, space::none, space::xs + space::xxs, space::none);
    _symbol->setFixedSize(18, 18);
    row->addWidget(_symbol);
    AppScope::of(this, [this] { refresh(); });
    refresh();
}

void ApprovalRowIcon::refresh() {
    AppState& state = AppScope::read(this);
    const VaultItem* item = state.part<ItemQueries>().itemById(_itemId);
    const QString marker = item ? state.part<ApprovalPolicy>().approvalMarker(*item).value_or(QString()) : QString();
    setVisible(!marker.isEmpty());
    // The previous picture and texts may stay, as the widget is now hidden. The return also
    // protects the use of *item below, because the marker can be non-empty only if the item was
    // found.
    if (marker.isEmpty())
        return;
    const QString description = approvalMarkerDescription(state, *item);
    _symbol->setPixmap(approvalMarkerIcon(marker).pixmap(18, 18));
    _symbol->setToolTip(description);
    _symbol->setAccessibleName(description);
    setToolTip(description);
    setAccessibleName(description);
}

// ---- The gate ----

ApprovalGateDialog::ApprovalGateDialog(AppState& state, const QString& itemId, QWidget* parent)
    : QDialog(parent)
    , _state(state)
    , _itemId(itemId)
    , _busy(new BusyState(this, state.clock())) {
    setObjectName(QStringLiteral("approvalGateDialog"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(space::xl, space::l + space::xs, space::xl, space::l);
    layout->setSpacing(space::m);

    auto* titleHost = new QWidget(this);
    auto* titleRow = new QHBoxLayout(titleHost);
    titleRow->setContentsMargins(margins(space::none));
    titleRow->setSpacing(space::s + space::xxs);
    _symbol = new QLabel(titleHost);
    _symbol->setFixedSize(24, 24);
    titleRow->addWidget(_symbol);
    _title = new Heading(QString(), titleHost);
    _title->setObjectName(QStringLiteral("approvalGateTitle"));
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    _title->setProperty("textStyle", QStringLiteral("subtitle"));
    titleRow->addWidget(_title, 1);
    _titleLive = new LiveRegion(titleHost, QString(), false, this);
    layout->addWidget(_titleLive);

    auto* scroll = new QScrollArea(this);
    _scroll = scroll;
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport and there is no horizontal bar, so long text
    // has to wrap. The fixed width of 400 is used again in _fitContent to work out the wrapped
    // height; change the two together.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFixedWidth(400);
    _content = new QWidget(scroll);
    auto* content = new QVBoxLayout(_content);
    content->setContentsMargins(margins(space::none));
    content->setSpacing(space::none);
    _lead = plainTextLabel(QString(), _content, "approvalGateLead");
    content->addWidget(_lead);
    content->addSpacing(space::s);
    _body = plainTextLabel(QString(), _content, "approvalGateBody");
    content->addWidget(_body);
    _askHost = new QWidget(_content);
    auto* askLayout = new QVBoxLayout(_askHost);
    askLayout->setContentsMargins(space::none, space::m, space::none, space::none);
    askLayout->setSpacing(space::xs + space::xxs);
    auto* caption = new QLabel(QStringLiteral("Why do you need it?"), _askHost);
    askLayout->addWidget(caption);
    _reason = approvalReasonField(_askHost);
    caption->setBuddy(_reason);
    askLayout->addWidget(_reason);
    content->addWidget(_askHost);
    // Takes up spare height when the viewport is taller than the content, which keeps the texts
    // and the field together at the top.
    content->addStretch(1);
    scroll->setWidget(_content);
    layout->addWidget(scroll, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    _checkNow = gateButton(QStringLiteral("Check now"), "checkNowButton", "flat", this);
    // Push buttons in a QDialog are auto-default unless told otherwise, which lets Enter press one
    // of them. It is turned off for all three, so a request goes out only when its own button is
    // activated.
    _checkNow->setAutoDefault(false);
    auto* close = gateButton(QStringLiteral("Close"), "closeButton", "flat", this);
    close->setAutoDefault(false);
    _request = gateButton(QStringLiteral("Request access"), "requestAccessButton", nullptr, this);
    _request->setIcon(symbolIcon(Symbol::send, nullptr, currentTheme().color(ColorRole::onPrimary)));
    _request->setAutoDefault(false);
    _busy->addControl(_request);
    for (QPushButton* button : {_checkNow, close, _request})
        buttons->addWidget(button);
    layout->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(_checkNow, &QPushButton::clicked, this, [this] {
        // The inner task is given the state and not the dialog, so the polling has no need of the
        // dialog's members. Whatever it changes comes back through the state's notification and
        // refresh.
        AppState* statePointer = &_state;
        startViewTask(this, guard(this, [statePointer] { return gateRefreshRequests(statePointer); }));
    });
    connect(_request, &QPushButton::clicked, this, [this] { startViewTask(this, ask()); });

    // These two steps stay at the end: refresh writes to the widgets made above, whose pointers
    // have no value before that. The coalescer handles later notifications, and the direct call
    // fills the dialog before it is shown.
    new RefreshCoalescer(state, this, [this] { refresh(); });
    refresh();
}

// Can run many times while the dialog is open, in any order of situations, so it sets the
// visibility of the changing parts on each pass and does not rely on the previous one.
void ApprovalGateDialog::refresh() {
    const VaultItem* found = _state.part<ItemQueries>().itemById(_itemId);
    // The item can disappear while the dialog is open. The dialog then stays, reduced to a title,
    // one sentence and the Close button, and the return keeps the null pointer from being used.
    if (!found) {
        const QString title = QStringLiteral("Item removed");
        setWindowTitle(title);
        _symbol->hide();
        _title->setText(title);
        _titleLive->setMessage(title);
        _lead->setText(QStringLiteral("This key no longer exists."));
        _body->hide();
        _askHost->hide();
        _checkNow->hide();
        _request->hide();
        _fitContent();
        return;
    }
    // Works on a copy, so the rest of the method does not depend on the pointer into the state
    // staying valid.
    const VaultItem item = *found;
    const ApprovalDescription approval = describeApproval(_state, item);
    setWindowTitle(approval.title);
    setAccessibleName(approval.title);
    _symbol->setPixmap(symbolIcon(approval.symbol, this, currentTheme().color(approval.tone)).pixmap(QSize(24, 24)));
    // Undoes the hide of the branch above in case the item is found again on a later refresh; the
    // same goes for the body below.
    _symbol->show();
    _title->setText(approval.title);
    _titleLive->setMessage(approval.title);
    _lead->setText(QLatin1Char('"') + item.name + QStringLiteral("\" needs approval before it can be used."));
    _body->setText(approval.body);
    _body->show();
    // Hiding the field does not clear it, so a half-written reason survives a refresh that takes
    // the offer away and a later one that brings it back.
    _askHost->setVisible(approval.canAsk);
    _checkNow->setVisible(approval.waiting);
    _request->setVisible(approval.canAsk);
    _fitContent();
}

// Called at the end of both paths of refresh, since new texts and hidden parts change the height
// needed.
void ApprovalGateDialog::_fitContent() {
    // The content scrolls only when it is taller than a dialog should be.
    QLayout* layout = _content->layout();
    // Brings the layout up to date with the changes just made, so that the measurement below does
    // not use old sizes.
    layout->activate();
    // Wrapped labels need more height the narrower they are, so the height is asked for at the
    // real width of 400. The plain size hint serves only when nothing in the layout depends on the
    // width.
    const int wanted = layout->hasHeightForWidth() ? layout->totalHeightForWidth(400) : _content->sizeHint().height();
    const int height = std::max(wanted, _content->minimumSizeHint().height()) + 8;
    // With 8 pixels to spare, content of 300 gives 308 and no scroll bar. Content of 412 gives
    // exactly 420, still without a bar, while 500 gives 508, which is held at 420 and may scroll.
    _scroll->setMinimumHeight(std::min(height, 420));
    _scroll->setVerticalScrollBarPolicy(height > 420 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    adjustSize();
}

// Checks the reason, sends it through the busy state, and clears the field only on success, so
// that a failed attempt leaves the text ready for another try.
QCoro::Task<> ApprovalGateDialog::ask() {
    // The dialog may be deleted while the request is running. The guarded pointer turns null in
    // that case and is tested before any member is used after the wait.
    QPointer<ApprovalGateDialog> self = this;
    const QString reason = _reason->toPlainText();
    // Spaces at the ends do not count: "  ok " has two characters left and is refused. The text
    // that is sent is the untrimmed one.
    if (reason.trimmed().size() < 3) {
        showMessage(this, QStringLiteral("Say briefly why you need it."), true);
        co_return;
    }
    // The lambda captures copies and the state's address instead of this, so the request does not
    // read the dialog's members once it is under way.
    AppState* statePointer = &_state;
    const QString itemId = _itemId;
    auto running =
        _busy->run([statePointer, itemId, reason] { return gateRequestAccess(statePointer, itemId, reason); },
                   QStringLiteral("Request sent to the approvers"));
    const bool sent = co_await running;
    if (sent && self)
        _reason->clear();
}

// The id is taken by value so that it lives in the coroutine's frame. context is used only before
// the wait and may go away afterwards. If no AppScope lies above it, the exception from read
// reaches whoever awaits the task.
QCoro::Task<> showApprovalGate(QWidget* context, QString itemId) {
    AppState& state = AppScope::read(context);
    auto* dialog = new ApprovalGateDialog(state, itemId, dialogParent(context));
    auto shown = awaitDialog(dialog);
    co_await shown;
}

// ---- The editor's access section ----

ApprovalAccessSection::ApprovalAccessSection(AppState& state, const QString& vaultId, VaultItemType type, bool isNew,
                                             bool onRequest, bool exempt, const std::set<QString>& approvers,
                                             Callbacks callbacks, QWidget* parent)
    : QWidget(parent) {
    // Builds one of four forms and stops as soon as it is complete: nothing at all, a single
    // disabled switch, switches for someone who may change approval, or a read-only explanation
    // for other users.
    setObjectName(QStringLiteral("approvalAccessSection"));
    auto& rules = state.part<ApprovalPolicy>();
    const bool gate = state.part<ItemQueries>().canGate(vaultId);
    const bool manager = rules.mayChangeApproval(vaultId);
    // A rule counts only where items can be gated, so covered implies gate and the later branches
    // need not test both.
    const bool covered = gate && rules.ruleCovers(vaultId, type);
    const QString kinds = approvalTypePlural(type);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    // A note that cannot be gated gets no section. The zero size makes sure that it takes up no
    // room even if a caller shows the widget again.
    if (!gate && type == VaultItemType::note) {
        setFixedSize(0, 0);
        hide();
        return;
    }
    auto* title = new SectionTitle(QStringLiteral("Access"), this);
    outer->addWidget(title);
    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("approvalAccessCard"));
    card->setProperty("card", true);
    card->setFrameShape(QFrame::StyledPanel);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(margins(space::l, space::m));
    rows->setSpacing(space::xs + space::xxs);
    outer->addWidget(card);

    // The switch is there only to explain what is missing. It is disabled and connected to
    // nothing, so no callback can come from it.
    if (!gate) {
        accessSwitch(rows, card, "requireApprovalSwitch", QStringLiteral("Require approval"),
                     QStringLiteral("Only for items shared with an organization. Share this item first."), false,
                     false);
        return;
    }
    if (manager) {
        if (covered) {
            QCheckBox* exemptBox = accessSwitch(
                rows, card, "exemptSwitch", QStringLiteral("Exempt this item from the vault's rule"),
                exempt ? QStringLiteral("Members open it without asking, though this vault's rule covers ") + kinds +
                             QStringLiteral(". Use this sparingly: the rule exists so that someone signs off.")
                       : QStringLiteral("This vault's rule covers ") + kinds +
                             QStringLiteral(", so this item needs "
                                            "approval."),
                exempt, true);
            // The handlers hold their own copies of the callbacks, because the parameter is gone
            // when the constructor returns. An empty callback is allowed and is skipped.
            const auto changed = callbacks.exemptChanged;
            connect(exemptBox, &QCheckBox::toggled, this, [changed](bool on) {
                if (changed)
                    changed(on);
            });
            rows->addWidget(accessDivider(card));
        }
        // Under a rule the exemption alone decides: covered and exempt shows off, covered and not
        // exempt shows on, whatever onRequest says. The switch is disabled then, which leaves the
        // exempt switch above as the one control. Without a rule it shows onRequest and can be
        // changed.
        const bool value = covered ? !exempt : onRequest;
        QCheckBox* require = accessSwitch(
            rows, card, "requireApprovalSwitch", QStringLiteral("Require approval"),
            covered && !exempt ? QStringLiteral("Required by this vault's rule. People in the vault can see that it "
                                                "exists, but must ask before they can open it.")
                               : QStringLiteral("People in the vault can see that this exists, but must ask before "
                                                "they can open it. Approvers can always open it."),
            value, !covered);
        const auto changed = callbacks.requireApprovalChanged;
        connect(require, &QCheckBox::toggled, this, [changed](bool on) {
            if (changed)
                changed(on);
        });
        // Without approval there is nobody to choose, so the list of approvers is left out.
        if (!value)
            return;
        rows->addWidget(accessDivider(card));
        auto* label = plainTextLabel(QStringLiteral("Approvers"), card, "approversLabel");
        rows->addWidget(label);
        rows->addWidget(
            plainTextLabel(QStringLiteral("Owners and admins of the organization in this vault, and you, can "
                                          "always approve. Add others:"),
                           card, "approversNote", "muted"));
        auto* chips = new QWidget(card);
        auto* wrap = new QVBoxLayout(chips);
        wrap->setContentsMargins(margins(space::none));
        wrap->setSpacing(space::s);
        QHBoxLayout* line = nullptr;
        int onLine = 0;
        // The user is skipped in the list below, as the note above already says that they can
        // approve. Without keyring data the own id is unknown and no candidate is skipped.
        const std::optional<QString> own =
            state.keyringData ? std::optional(state.keyringData->user.id) : std::optional<QString>();
        for (const Member& member : state.part<AccessRequests>().approverCandidates(vaultId)) {
            if (own && member.id == *own)
                continue;
            // Starts a new line at the first chip and after every third, so seven chips are laid
            // out as 3, 3 and 1. Skipped candidates do not use up a place.
            if (!line || onLine == 3) {
                line = new QHBoxLayout;
                line->setSpacing(space::s);
                line->addStretch(1);
                wrap->addLayout(line);
                onLine = 0;
            }
            auto* chip = new QPushButton(member.name, chips);
            chip->setObjectName(QStringLiteral("approverChip"));
            chip->setCheckable(true);
            setAccessibleRole(chip, QAccessible::Button);
            // Set before toggled is connected, so showing the present approvers does not call
            // approverToggled.
            chip->setChecked(approvers.contains(member.id));
            chip->setProperty("outlined", !chip->isChecked());
            chip->setAccessibleName(member.name);
            const auto toggled = callbacks.approverToggled;
            // Copied for the handler, because member refers to a loop element that no longer
            // exists when the chip is clicked.
            const QString memberId = member.id;
            connect(chip, &QPushButton::toggled, this, [toggled, memberId](bool selected) {
                if (toggled)
                    toggled(memberId, selected);
            });
            // Each line ends in a stretch, and the new chip goes just before it. With only the
            // stretch there, count is 1 and the chip gets index 0; the next one gets index 1. The
            // chips stay in order at the left.
            line->insertWidget(line->count() - 1, chip);
            ++onLine;
        }
        rows->addWidget(chips);
        return;
    }

    Symbol symbol = Symbol::lockOpen;
    ColorRole tone = ColorRole::onSurfaceVariant;
    QString heading;
    QString text;
    // From here on the section only informs. A new item is judged by the rule, as it has not been
    // saved yet, and a saved one first by its own onRequest value.
    if (isNew && covered) {
        symbol = Symbol::rule;
        heading = QStringLiteral("Will need approval");
        text = QStringLiteral("In this vault, ") + kinds +
               QStringLiteral(" need approval. It will be saved so that only approvers can open it: the "
                              "organization's owners and admins in this vault, and you. Everyone else asks first.");
    } else if (!isNew && onRequest) {
        symbol = Symbol::lockClock;
        tone = ColorRole::primary;
        heading = QStringLiteral("Needs approval");
        text = covered ? QStringLiteral("Set by this vault's rule for ") + kinds +
                             QStringLiteral(". Only owners and admins can change it.")
                       : QStringLiteral("An owner or admin set this for this item. Only they can change it.");
    } else if (isNew || !exempt || !covered) {
        heading = QStringLiteral("No approval needed");
        text = QStringLiteral("Owners and admins of the organization can require approval for an item.");
    } else {
        // What is left is a saved item that is not on request, is covered by the rule and is
        // exempt from it.
        heading = QStringLiteral("Exempt from this vault's rule");
        text = QStringLiteral("An owner or admin decided this item does not need approval.");
    }
    auto* row = new QWidget(card);
    row->setObjectName(QStringLiteral("approvalInfoRow"));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(margins(space::none));
    rowLayout->setSpacing(space::m);
    auto* icon = new QLabel(row);
    icon->setPixmap(symbolIcon(symbol, this, currentTheme().color(tone)).pixmap(22, 22));
    rowLayout->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->addWidget(plainTextLabel(heading, row, "approvalInfoTitle"));
    texts->addWidget(plainTextLabel(text, row, "approvalInfoText", "muted"));
    rowLayout->addLayout(texts, 1);
    // The row carries both texts itself, so a screen reader can announce the heading with its
    // explanation as one element.
    row->setAccessibleName(heading);
    row->setAccessibleDescription(text);
    rows->addWidget(row);
}

} // namespace zelvon
