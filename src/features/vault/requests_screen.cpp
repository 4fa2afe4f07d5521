/*
 * Shows the access requests a user has to decide, those already approved by them and those they
 * made themselves, and carries out their decisions. refresh() reads the three lists from the state
 * and brings the page in line with them: decision cards are kept by request id and reused, while
 * the rows of one's own requests are rebuilt only when their content changes. A card's approve()
 * and deny() both run through _decide(), which blocks a second decision while one is under way.
 * Cards can be deleted during such a wait, so the coroutines work on copies and check that the
 * card still exists before touching it.
 */
#include "features/vault/requests_screen.h"

#include <chrono>
#include <set>
#include <utility>

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/app_state/access_requests.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/item_queries.h"
#include "features/vault/vault_screen.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Shares its index with validityHours: entry i here must describe the hours at entry i there,
// because approve() reads both with the same index.
const QString kRequestValidityLabels[] = {QStringLiteral("1 hour"), QStringLiteral("8 hours"), QStringLiteral("1 day")};

// A null item, one the state cannot find, gets a question mark in place of a kind symbol.
QIcon requestTypeIcon(const VaultItem* item, const QWidget* view) {
    return item ? itemKindIcon(item->type, view) : symbolIcon(Symbol::question, view);
}

// Gives local time without a date: an approval that ends tomorrow at 06:00 reads just "06:00".
QString requestClock(TimePoint time) {
    return QDateTime::fromMSecsSinceEpoch(
               std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count())
        .toString(QStringLiteral("HH:mm"));
}

// The request is taken by value, so the coroutine's frame owns its copy and the card that started
// it may go away meanwhile. The state is only pointed to and must outlive the call.
QCoro::Task<> requestApprove(AppState* state, AccessRequest request, int hours) {
    auto approving = state->part<AccessRequests>().approveRequest(std::move(request), std::chrono::hours(hours));
    co_await approving;
}

QCoro::Task<> requestDeny(AppState* state, AccessRequest request) {
    auto denying = state->part<AccessRequests>().denyRequest(std::move(request));
    co_await denying;
}

QCoro::Task<> requestPoll(AppState* state) {
    auto polling = state->part<AccessRequests>().refreshRequests();
    co_await polling;
}

// The pill text and colour role of one's own request.
std::pair<QString, QString> requestStatePill(const AccessRequest& request, TimePoint now) {
    // The tests run in order: pending first, then active, then denied, and whatever is left counts
    // as expired. With 1 approval out of 3 required, a pending request reads "Waiting · 1 of 3";
    // where one approval is enough, the count is left out.
    if (request.status == AccessRequestStatus::pending) {
        if (request.approvalsRequired > 1)
            return {QStringLiteral("Waiting · ") + QString::number(request.approvals) + QStringLiteral(" of ") +
                        QString::number(request.approvalsRequired),
                    QStringLiteral("primary")};
        return {QStringLiteral("Waiting"), QStringLiteral("primary")};
    }
    // An active request without an end time has no clock to show and reads "Approved".
    if (request.isActive(now))
        return {request.expiresAt ? QStringLiteral("Until ") + requestClock(*request.expiresAt)
                                  : QStringLiteral("Approved"),
                QStringLiteral("tertiary")};
    if (request.status == AccessRequestStatus::denied)
        return {QStringLiteral("Denied"), QStringLiteral("error")};
    return {QStringLiteral("Expired"), QStringLiteral("muted")};
}

// takeAt() hands over the layout item but leaves the widget with its parent, so both have to be
// disposed of. The widget is hidden at once because deleteLater() acts only when control is back
// in the event loop, and until then it would still be drawn.
void requestClearLayout(QVBoxLayout* layout) {
    while (QLayoutItem* child = layout->takeAt(0)) {
        if (QWidget* widget = child->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete child;
    }
}

} // namespace

// Units are cut off, not rounded: 119 minutes gives "1 h ago" and 47 hours gives "1 d ago". A
// missing time gives an empty text. A time later than now makes the age negative, which falls
// under the first limit and reads "just now".
QString requestAgeText(std::optional<TimePoint> time, TimePoint now) {
    if (!time)
        return QString();
    const auto age = now - *time;
    if (age < std::chrono::minutes(1))
        return QStringLiteral("just now");
    if (age < std::chrono::hours(1))
        return QString::number(std::chrono::duration_cast<std::chrono::minutes>(age).count()) +
               QStringLiteral(" min ago");
    if (age >= std::chrono::hours(24))
        return QString::number(std::chrono::duration_cast<std::chrono::days>(age).count()) + QStringLiteral(" d ago");
    return QString::number(std::chrono::duration_cast<std::chrono::hours>(age).count()) + QStringLiteral(" h ago");
}

// ---- One request to decide ----

RequestDecisionCard::RequestDecisionCard(AppState& state, const AccessRequest& request, QWidget* parent)
    : QFrame(parent)
    , _state(state)
    , _request(request) {
    // The widgets are made with empty texts wherever the content depends on the request;
    // _refresh() fills them at the end, and setRequest() later goes through the same code.
    setObjectName(QStringLiteral("requestDecisionCard"));
    setProperty("card", true);
    setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margins(space::l, space::m + space::xxs));
    column->setSpacing(space::none);

    auto* top = new QHBoxLayout;
    top->setSpacing(space::m);
    _symbol = new QLabel(this);
    _symbol->setFixedSize(24, 24);
    top->addWidget(_symbol, 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(space::xxs);
    _heading = new Heading(QString(), this);
    _heading->setObjectName(QStringLiteral("requestHeading"));
    // The heading contains the requester's and the item's names. Plain text keeps QLabel from
    // reading markup in them.
    _heading->setTextFormat(Qt::PlainText);
    _heading->setWordWrap(true);
    _heading->setProperty("textStyle", QStringLiteral("subtitle"));
    titles->addWidget(_heading);
    _meta = plainTextLabel(QString(), this, "requestMeta", "muted");
    titles->addWidget(_meta);
    top->addLayout(titles, 1);
    column->addLayout(top);
    column->addSpacing(space::m);

    column->addWidget(plainTextLabel(QStringLiteral("Reason"), this, "requestReasonLabel", "muted"));
    _reason = plainTextLabel(QString(), this, "requestReasonText");
    column->addWidget(_reason);

    _progress = plainTextLabel(QString(), this, "requestProgress");
    _progress->setStyleSheet(QStringLiteral("color: %1;").arg(currentTheme().color(ColorRole::primary).name()));
    // The region wraps the label and takes its place in the column, so _refresh() shows or hides
    // the region, not the label.
    _progressLive = new LiveRegion(_progress, QString(), false, this);
    _progressLive->setContentsMargins(space::none, space::s + space::xxs, space::none, space::none);
    column->addWidget(_progressLive);
    column->addSpacing(space::s + space::xxs);

    auto* allow = new QHBoxLayout;
    allow->setSpacing(space::s);
    auto* allowLabel = plainTextLabel(QStringLiteral("Allow for"), this, "allowForLabel");
    allowLabel->setWordWrap(false);
    allow->addWidget(allowLabel);
    _validity = new QComboBox(this);
    _validity->setObjectName(QStringLiteral("validityChoice"));
    _validity->setAccessibleName(QStringLiteral("Allow for"));
    // The count must match both the label table and validityHours.
    for (int i = 0; i < 3; ++i)
        _validity->addItem(kRequestValidityLabels[i], validityHours[i]);
    allowLabel->setBuddy(_validity);
    allow->addWidget(_validity);
    allow->addStretch(1);
    column->addLayout(allow);
    column->addSpacing(space::s + space::xxs);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(space::s);
    _approve =
        new QPushButton(symbolIcon(Symbol::check, this, currentTheme().color(ColorRole::onPrimary)), QString(), this);
    _approve->setObjectName(QStringLiteral("approveButton"));
    _deny = new QPushButton(symbolIcon(Symbol::close, this, currentTheme().color(ColorRole::primary)),
                            QStringLiteral("Deny"), this);
    _deny->setObjectName(QStringLiteral("denyButton"));
    _deny->setProperty("outlined", true);
    buttons->addWidget(_approve);
    buttons->addWidget(_deny);
    buttons->addStretch(1);
    column->addLayout(buttons);
    connect(_approve, &QPushButton::clicked, this, [this] { startViewTask(this, approve()); });
    connect(_deny, &QPushButton::clicked, this, [this] { startViewTask(this, deny()); });

    _warning = plainTextLabel(QString(), this, "requesterWarning");
    {
        const Theme& theme = currentTheme();
        _warning->setStyleSheet(
            QStringLiteral("background: %1; color: %2; border-radius: 8px; padding: 8px 10px;")
                .arg(theme.color(ColorRole::errorContainer).name(), theme.color(ColorRole::onErrorContainer).name()));
    }
    column->addSpacing(space::s + space::xxs);
    column->addWidget(_warning);
    column->addSpacing(space::s);
    _note = plainTextLabel(QString(), this, "approveNote", "muted");
    column->addWidget(_note);
    // Has to come last, since it writes to nearly all the widgets made above.
    _refresh();
}

// Leaves the chosen validity and the busy flag alone, so a refresh of the page neither resets the
// choice nor unlocks the buttons during a decision.
void RequestDecisionCard::setRequest(const AccessRequest& request) {
    _request = request;
    _refresh();
}

// Sets every changing text, visibility and enabled state anew from _request, _busy and the state,
// so it can be called at any time after construction and in any number. The item may be null; the
// heading then says "an item" and the vault label is asked for with an empty id.
void RequestDecisionCard::_refresh() {
    auto& requests = _state.part<AccessRequests>();
    auto& rules = _state.part<ApprovalPolicy>();
    const VaultItem* item = _state.part<ItemQueries>().itemById(_request.itemId);
    const auto [requester, warning] = requests.requesterIdentity(_request);
    const TimePoint now = _state.clock().now();

    setIconPixmap(_symbol, requestTypeIcon(item, _symbol), 24);
    _heading->setText(requester + QStringLiteral(" asks to open ") +
                      (item ? QLatin1Char('"') + item->name + QLatin1Char('"') : QStringLiteral("an item")));
    _meta->setText(_state.part<ItemQueries>().vaultLabel(item ? item->vaultId : QString()) + QStringLiteral(" · ") +
                   requestAgeText(_request.createdAt, now));
    _reason->setText(_request.reason.isEmpty() ? QStringLiteral("No reason given.") : _request.reason);

    // A request that needs a single approval and has none yet has no progress worth showing, so
    // the region stays hidden.
    const bool showProgress = _request.approvalsRequired > 1 || _request.approvals > 0;
    _progressLive->setVisible(showProgress);
    if (showProgress) {
        const QString progress = rules.approvalProgress(_request);
        const bool needsMore =
            _request.status == AccessRequestStatus::pending && _request.approvals < _request.approvalsRequired;
        // With 3 approvals required and 1 given this reads "2 more needed before it opens." A
        // request that is no longer pending gets the other text, whatever its count.
        const QString rest =
            needsMore ? QString::number(std::max<std::int64_t>(0, _request.approvalsRequired - _request.approvals)) +
                            QStringLiteral(" more needed before it opens.")
                      : QStringLiteral("Enough approvals.");
        _progress->setText(progress + QStringLiteral(". ") + rest);
        // The region's message is the progress alone; the sentence about what is left appears only
        // in the visible label.
        _progressLive->setMessage(progress);
    }

    // Without keyring data there is no own user id, and the check below is asked with an empty
    // optional.
    const std::optional<QString> own =
        _state.keyringData ? std::optional(_state.keyringData->user.id) : std::optional<QString>();
    const bool approvedAlready = _request.approvedByUser(own);
    _approve->setText(approvedAlready ? QStringLiteral("You approved") : QStringLiteral("Approve"));
    _approve->setAccessibleName(approvedAlready
                                    ? QStringLiteral("You approved ") + requester + QStringLiteral("'s request")
                                    : QStringLiteral("Approve ") + requester);
    // One's own approval blocks approving again, while denying stays possible and is blocked only
    // during a running decision.
    _approve->setEnabled(!approvedAlready && !_busy);
    _deny->setAccessibleName(QStringLiteral("Deny ") + requester);
    _deny->setEnabled(!_busy);
    _validity->setEnabled(!_busy);
    _warning->setText(warning.value_or(QString()));
    _warning->setVisible(warning.has_value());
    _note->setText(QStringLiteral("Approving encrypts the secret for ") + requester +
                   QStringLiteral(" on this device. Once they have seen it, only changing the secret takes it back."));
}

QCoro::Task<> RequestDecisionCard::approve() {
    // A combo box answers -1 when nothing is selected; this turns it into the first entry, 1 hour,
    // and keeps both table lookups in range.
    const int index = std::max(0, _validity->currentIndex());
    const int hours = validityHours[index];
    const QString success = _request.approvalsRequired > 1
                                ? QStringLiteral("Approved. Waiting for other approvers.")
                                : QStringLiteral("Approved for ") + kRequestValidityLabels[index];
    // The lambda captures these copies and not the card, because the card may be deleted while the
    // decision is still running.
    AppState* state = &_state;
    const AccessRequest request = _request;
    auto deciding = _decide([state, request, hours] { return requestApprove(state, request, hours); }, success);
    co_await deciding;
}

QCoro::Task<> RequestDecisionCard::deny() {
    AppState* state = &_state;
    const AccessRequest request = _request;
    auto deciding = _decide([state, request] { return requestDeny(state, request); }, QStringLiteral("Request denied"));
    co_await deciding;
}

// Runs one decision at a time: a call made while _busy is set returns without running its action.
// The flag is set and shown before the action starts, so the buttons are already disabled when
// control first goes back to the event loop.
QCoro::Task<> RequestDecisionCard::_decide(std::function<QCoro::Task<>()> action, QString successText) {
    if (_busy)
        co_return;
    // refresh() deletes a card whose request is no longer listed, which can happen during the wait
    // below. The pointer then becomes null, and nothing of the card may be touched after that.
    QPointer<RequestDecisionCard> self = this;
    _busy = true;
    _refresh();
    auto running = guard(this, std::move(action), std::move(successText));
    co_await running;
    if (!self)
        co_return;
    _busy = false;
    _refresh();
}

// ---- The page ----

RequestsScreen::RequestsScreen(std::function<void()> onClose, QWidget* parent)
    : QWidget(parent)
    , _onClose(std::move(onClose)) {
    setObjectName(QStringLiteral("requestsScreen"));
    setProperty("page", true);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(margins(space::none));
    outer->setSpacing(space::none);

    const PageBar pageBar =
        makePageBar(this, symbolIcon(Symbol::back, this), QStringLiteral("Access requests"), [this] {
            // The button is hidden when there is no callback, and the test also keeps an empty
            // std::function from being called, which would throw.
            if (_onClose)
                _onClose();
        });
    QWidget* bar = pageBar.bar;
    QHBoxLayout* barRow = pageBar.row;
    pageBar.back->setVisible(static_cast<bool>(_onClose));
    QToolButton* check = makeBarButton(symbolIcon(Symbol::refresh, this), QStringLiteral("Check for new requests"),
                                       QStringLiteral("checkRequestsButton"), bar);
    check->setIconSize(QSize(22, 22));
    connect(check, &QToolButton::clicked, this, [this] { startViewTask(this, checkForNew()); });
    barRow->addWidget(check);
    outer->addWidget(bar);

    _pages = new QStackedWidget(this);
    outer->addWidget(_pages, 1);
    _empty = new EmptyState(symbolIcon(Symbol::approval, this), QStringLiteral("No requests"),
                            QStringLiteral("When someone asks to open an item you approve, or you ask for one "
                                           "yourself, it shows up here."),
                            _pages);
    _empty->setObjectName(QStringLiteral("requestsEmpty"));
    _pages->addWidget(_empty);

    _body = new PageBody(_pages, 760);
    QWidget* column = _body->column();
    // Adds a title and below it a host widget, and answers the host's layout. The host itself is
    // not stored: later code reaches it through the layout's parentWidget(), to name it, to hide
    // it and to parent the cards.
    const auto section = [&](const QString& text, QWidget** titleOut) {
        auto* heading = new SectionTitle(text, column);
        heading->setContentsMargins(space::none, space::s, space::none, space::none);
        _body->addChild(heading);
        *titleOut = heading;
        auto* host = new QWidget(column);
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(margins(space::none));
        layout->setSpacing(space::s + space::xxs);
        _body->addChild(host);
        return layout;
    };
    _decide = section(QStringLiteral("Waiting for your decision"), &_decideTitle);
    _decide->parentWidget()->setObjectName(QStringLiteral("decideSection"));
    _approved = section(QStringLiteral("Waiting for other approvers"), &_approvedTitle);
    _approved->parentWidget()->setObjectName(QStringLiteral("approvedSection"));
    auto* mineTitle = new SectionTitle(QStringLiteral("Your requests"), column);
    mineTitle->setContentsMargins(space::none, space::s, space::none, space::none);
    _mineTitle = mineTitle;
    _body->addChild(mineTitle);
    _mineCard = new QFrame(column);
    _mineCard->setObjectName(QStringLiteral("myRequests"));
    _mineCard->setProperty("card", true);
    _mineCard->setFrameShape(QFrame::StyledPanel);
    _mine = new QVBoxLayout(_mineCard);
    _mine->setContentsMargins(margins(space::xs));
    _mine->setSpacing(space::none);
    _body->addChild(_mineCard);
    _pages->addWidget(_body);

    // Both calls come after the widgets are built, because refresh() uses all the sections. The
    // direct call fills the page for the first time.
    AppScope::of(this, [this] { refresh(); });
    refresh();
}

// The lambda holds the state and not the page, and no member is used after the wait, so no check
// for a deleted page is needed here.
QCoro::Task<> RequestsScreen::checkForNew() {
    AppState* state = &AppScope::read(this);
    auto polling = guard(this, [state] { return requestPoll(state); });
    co_await polling;
}

void RequestsScreen::refresh() {
    AppState& state = AppScope::read(this);
    auto& requests = state.part<AccessRequests>();
    const std::vector<AccessRequest> toDecide = requests.requestsToDecide();
    const std::vector<AccessRequest> approved = state.part<ApprovalPolicy>().requestsIApproved();
    const std::vector<AccessRequest> mine = requests.myRequests();
    const bool nothing = toDecide.empty() && approved.empty() && mine.empty();
    // The cast is needed because the two branches have different pointer types, and the
    // conditional operator needs a common one.
    _pages->setCurrentWidget(nothing ? static_cast<QWidget*>(_empty) : _body);

    // Decision cards live on while their request is listed, so a chosen validity survives a refresh.
    std::set<QString> listed;
    const auto place = [&](QVBoxLayout* layout, const std::vector<AccessRequest>& list) {
        // Deleting a layout item does not delete its widget, so the cards survive while the layout
        // is emptied. They are then added again in the order of the new list.
        for (QLayoutItem* child = layout->takeAt(0); child; child = layout->takeAt(0))
            delete child;
        for (const AccessRequest& request : list) {
            listed.insert(request.id);
            // Looking up a new id inserts a null pointer, and a card destroyed elsewhere has left
            // a null one too; a card is made in both cases.
            QPointer<RequestDecisionCard>& card = _cards[request.id];
            if (!card)
                card = new RequestDecisionCard(state, request, layout->parentWidget());
            else {
                // A request that moves from the first list to the second keeps its card, which
                // only changes its parent and section.
                card->setParent(layout->parentWidget());
                card->setRequest(request);
            }
            layout->addWidget(card);
            // Qt hides a widget when its parent is set, so a reused card has to be shown again.
            card->show();
        }
    };
    place(_decide, toDecide);
    place(_approved, approved);
    // Runs only after both lists are placed. Between the two calls, a card whose request had just
    // moved to the second list would look unlisted and be deleted.
    for (auto it = _cards.begin(); it != _cards.end();) {
        if (!listed.contains(it->first)) {
            if (it->second) {
                it->second->hide();
                // Deletion waits for the event loop, since this refresh may have been set off by
                // work the card itself started.
                it->second->deleteLater();
            }
            it = _cards.erase(it);
        } else {
            ++it;
        }
    }
    // Title and host are hidden together, so an empty section leaves no heading behind.
    _decideTitle->setVisible(!toDecide.empty());
    _decide->parentWidget()->setVisible(!toDecide.empty());
    _approvedTitle->setVisible(!approved.empty());
    _approved->parentWidget()->setVisible(!approved.empty());

    // One's own requests.
    const TimePoint now = state.clock().now();
    auto& rules = state.part<ApprovalPolicy>();
    // Collects what the rows display, to compare with what was shown last time.
    Json key = Json::array();
    struct MineRow {
        QString title;
        QString subtitle;
        std::pair<QString, QString> pill;
        // Points into the state's data and is used only within this call; it is not kept in the
        // tiles.
        const VaultItem* item;
    };
    std::vector<MineRow> rows;
    for (const AccessRequest& request : mine) {
        const VaultItem* item = state.part<ItemQueries>().itemById(request.itemId);
        QStringList parts;
        // The parts that apply are joined in this order, so a denied request may read "Denied by",
        // the name, and then "Asked 2 d ago". The last part is there for each request.
        if (request.status == AccessRequestStatus::pending && request.approvals > 0)
            parts << rules.approvalProgress(request);
        // Any status other than denied says "Approved by" here, so an approval that has run out
        // still names who gave it.
        if (request.decidedByName)
            parts << (request.status == AccessRequestStatus::denied ? QStringLiteral("Denied by ")
                                                                    : QStringLiteral("Approved by ")) +
                         *request.decidedByName;
        parts << QStringLiteral("Asked ") + requestAgeText(request.createdAt, now);
        MineRow row{item ? item->name : QStringLiteral("Item no longer available"), parts.join(QStringLiteral(" · ")),
                    requestStatePill(request, now), item};
        // The type stands for the symbol, with -1 for an item that cannot be found. The pill's
        // colour role is left out, because each pill text goes with a single role. The subtitle
        // contains the age, so passing from "5 min ago" to "6 min ago" counts as a change.
        key.push_back({request.id.toStdString(), row.title.toStdString(), row.subtitle.toStdString(),
                       row.pill.first.toStdString(), item ? int(item->type) : -1});
        rows.push_back(std::move(row));
    }
    // Set before the early return below, so that visibility follows the list on every refresh.
    _mineTitle->setVisible(!mine.empty());
    _mineCard->setVisible(!mine.empty());
    const QString mineKey = QString::fromStdString(key.dump());
    // Tiles can hold the keyboard focus, and rebuilding them would lose it, so equal content
    // leaves them in place. An emptied list gives the key "[]", which differs from that of the
    // rows before it, and the old tiles are cleared.
    if (mineKey == _mineKey)
        return;
    _mineKey = mineKey;
    requestClearLayout(_mine);
    for (const MineRow& row : rows) {
        // Puts a line before each row but the first: 3 rows make 5 widgets in the layout.
        if (_mine->count() > 0) {
            auto* divider = new QFrame(_mineCard);
            divider->setFrameShape(QFrame::HLine);
            _mine->addWidget(divider);
        }
        auto* tile = new QWidget(_mineCard);
        tile->setObjectName(QStringLiteral("myRequestTile"));
        // The tile has no action of its own; Tab reaches it so that its accessible name, set
        // below, can be read out.
        tile->setFocusPolicy(Qt::TabFocus);
        auto* line = new QHBoxLayout(tile);
        line->setContentsMargins(margins(space::m, space::s + space::xxs));
        line->setSpacing(space::m);
        auto* symbol = new QLabel(tile);
        setIconPixmap(symbol, requestTypeIcon(row.item, symbol), 22);
        symbol->setFixedSize(22, 22);
        line->addWidget(symbol);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(space::xxs);
        texts->addWidget(plainTextLabel(row.title, tile, "myRequestTitle"));
        texts->addWidget(plainTextLabel(row.subtitle, tile, "myRequestSubtitle", "muted"));
        line->addLayout(texts, 1);
        auto* pill = new Pill(row.pill.first, tile, QIcon(), row.pill.second);
        pill->setObjectName(QStringLiteral("myRequestPill"));
        line->addWidget(pill, 0, Qt::AlignVCenter);
        // One element for screen readers.
        tile->setAccessibleName(row.title + QStringLiteral(", ") + row.subtitle + QStringLiteral(", ") +
                                row.pill.first);
        _mine->addWidget(tile);
    }
}

// Does nothing when no vault screen is found for the context.
void openRequests(QWidget* context) {
    VaultScreen* screen = VaultScreen::of(context);
    if (!screen)
        return;
    // The page's callback may run after the screen is gone, so it holds a guarded pointer. Passing
    // a callback is also what makes the page show its back button.
    QPointer<VaultScreen> alive = screen;
    // Made inside the screen, so that it finds the state above it.
    screen->pushPage(new RequestsScreen(
        [alive] {
            if (alive)
                alive->popPage();
        },
        screen));
}

} // namespace zelvon
