/*
 * Shows the state of an organization's recovery key and its recoveries, and runs the steps on
 * them: setting up the key, requesting, approving, cancelling, showing a share and carrying a
 * recovery out. The screen loads a status and a session list when it is first shown, and one
 * render method picks the loading, error or body page from what is held. The dialogs only collect
 * choices; the screen's coroutines await them, read the answers and pass them to the organization
 * recovery part of the app state. Most of these actions go through one runner that marks the page
 * busy and loads again afterwards, so the body is rebuilt from fresh data instead of being
 * patched. Since the screen can go away during an await, the coroutines check that it is still
 * shown before they touch it again.
 */
#include "features/teams/recovery_screen.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app_state/organization_recovery.h"
#include "core/app_state/organizations.h"
#include "features/teams/teams_parts.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/clipboard_actions.h"
#include "widgets/dialogs.h"
#include "widgets/error_text.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/snack_bar.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// Formats a time in the device's own time zone. Qt counts the milliseconds from the Unix epoch, so
// the clock behind TimePoint must share that epoch. Fractions of a second are not shown: 1,500 ms
// after the epoch reads 1970-01-01 00:00:01 on a device set to UTC.
QString recoveryOpensAt(TimePoint at) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(millis).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The short state on a session's pill. While approvals are collected it counts them, so 1 approval
// with a threshold of 3 reads "1 of 3 approved". A status that is not matched here is shown as its
// raw word, which keeps finished or new states readable without a case of their own.
QString recoveryPillText(const RecoverySession& session) {
    if (session.status == QLatin1String("collecting"))
        return QString::number(session.approvals) + QStringLiteral(" of ") + QString::number(session.threshold) +
               QStringLiteral(" approved");
    if (session.status == QLatin1String("waiting"))
        return QStringLiteral("Waiting period");
    if (session.status == QLatin1String("open"))
        return QStringLiteral("Open");
    return session.status;
}

// A null parent is accepted, for a button that is handed to a row as its trailing widget
// afterwards. The object name also serves as the handle by which the button can be found.
QPushButton* recoveryTextButton(const QString& label, const QString& objectName, QWidget* parent) {
    auto* button = new QPushButton(label, parent);
    button->setObjectName(objectName);
    button->setProperty("flat", true);
    return button;
}

// A row of the key card, flush with the card's other lines: the symbol, the title over the subtitle, then the
// trailing widget when one is given. A row that warns is read with the warning's word before its title.
SettingsRow* recoveryRow(const QIcon& icon, const QString& title, const QString& subtitle, QWidget* trailing,
                         QWidget* parent, const QString& iconLabel = {}) {
    // The row starts without an icon because the callers bring a ready, tinted QIcon, which is set
    // separately below.
    auto* row = new SettingsRow(Icon::none, title, subtitle, parent);
    row->layout()->setContentsMargins(margins(space::none, space::xs));
    row->setIcon(icon);
    if (trailing)
        row->addTrailing(trailing);
    // With the label "Warning" and the title "Not set up" the accessible name would be "Warning,
    // Not set up". Without a label the row's name is left as SettingsRow made it.
    if (!iconLabel.isEmpty())
        row->setAccessibleName(iconLabel + QStringLiteral(", ") + title);
    return row;
}

} // namespace

// ---- RecoverySetupDialog ----

RecoverySetupDialog::RecoverySetupDialog(QWidget* parent, std::vector<Member> candidates,
                                         const std::vector<QString>& holders,
                                         std::optional<std::int64_t> currentThreshold)
    : QDialog(parent)
    , _candidates(std::move(candidates))
    , _thresholdBox(new QComboBox(this))
    , _warning(settingsLabel(QStringLiteral("With 1, any one of them alone can open every group."), this))
    , _create(nullptr) {
    setObjectName(QStringLiteral("recoverySetupDialog"));
    teamsPrepareDialog(this, QStringLiteral("Who can recover?"), 380);
    // The cast is unchecked: it relies on teamsPrepareDialog having given the dialog a vertical
    // box layout, so the two must change together. The other dialogs here do the same.
    auto* column = static_cast<QVBoxLayout*>(layout());
    // The first selection follows the order of the candidates, not of the holders. A holder who is
    // no longer a candidate, for example after losing the admin role, has no row to tick and so
    // drops out of the selection here.
    for (const Member& candidate : _candidates)
        if (std::find(holders.begin(), holders.end(), candidate.id) != holders.end())
            _ids.push_back(candidate.id);
    // Editing the holders keeps the threshold that was set, so that it is never lowered without being asked.
    const auto chosenCount = static_cast<std::int64_t>(_ids.size());
    // The kept threshold still has to fit the people left: a threshold of 3 with only 2 holders
    // among the candidates becomes 2, and with none it becomes 1. With no threshold given, 0 or 1
    // chosen people start at 1 and two or more start at 2.
    if (currentThreshold)
        _threshold = std::clamp<std::int64_t>(*currentThreshold, 1, std::max<std::int64_t>(1, chosenCount));
    else
        _threshold = chosenCount < 2 ? 1 : 2;
    column->addWidget(
        settingsLabel(QStringLiteral("Each person chosen gets one share of a new recovery key. Only owners "
                                     "and admins can be chosen."),
                      this));
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(margins(space::none));
    for (const Member& candidate : _candidates) {
        auto* check = new QCheckBox(candidate.name, list);
        check->setObjectName(QStringLiteral("holderCheck"));
        check->setAccessibleDescription(candidate.email);
        // Copied so that the connection below owns its id and does not depend on the loop's
        // variable.
        const QString id = candidate.id;
        connect(check, &QCheckBox::toggled, this, [this, id](bool on) { setChosen(id, on); });
        rows->addWidget(check);
        auto* email = settingsLabel(candidate.email, list, QStringLiteral("muted"));
        // The left margin indents the address so that it sits under the name instead of under the
        // tick box.
        email->setContentsMargins(space::xl + space::xxs, space::none, space::none, space::xs);
        rows->addWidget(email);
        // Kept in step with _candidates: the box at index i belongs to the candidate at index i,
        // and _rebuild relies on it.
        _checks.push_back(check);
    }
    rows->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);
    auto* thresholdRow = new QHBoxLayout;
    thresholdRow->addWidget(settingsLabel(QStringLiteral("Shares needed to recover"), this), 1);
    _thresholdBox->setObjectName(QStringLiteral("thresholdBox"));
    _thresholdBox->setAccessibleName(QStringLiteral("Shares needed to recover"));
    thresholdRow->addWidget(_thresholdBox);
    column->addLayout(thresholdRow);
    _warning->setObjectName(QStringLiteral("thresholdWarning"));
    _warning->setProperty("state", QStringLiteral("error"));
    column->addWidget(_warning);
    _create = teamsDialogButtons(this, column, QStringLiteral("Create shares"), QStringLiteral("createSharesButton"));
    connect(_create, &QPushButton::clicked, this, &QDialog::accept);
    // The activated signal comes from the user's choice and not from a change made in code, so
    // refilling the box in _rebuild does not come back here. The value is read from the item's
    // data, not from its position.
    connect(_thresholdBox, &QComboBox::activated, this,
            [this](int index) { setThreshold(index < 0 ? 1 : _thresholdBox->itemData(index).toLongLong()); });
    // Must come last: it reads the tick boxes and the create button, which exist only after the
    // lines above.
    _rebuild();
}

// Removes the id before adding it, so an id is never listed twice, whatever the call order.
// Someone unticked and ticked again therefore moves to the end of the chosen list. The count may
// have changed, so the threshold and its choices are worked out again.
void RecoverySetupDialog::setChosen(const QString& userId, bool chosen) {
    _ids.erase(std::remove(_ids.begin(), _ids.end(), userId), _ids.end());
    if (chosen)
        _ids.push_back(userId);
    _rebuild();
}

// Only the lower bound is applied here; _rebuild brings a value above the number of chosen people
// down to that number.
void RecoverySetupDialog::setThreshold(std::int64_t threshold) {
    _threshold = std::max<std::int64_t>(1, threshold);
    _rebuild();
}

// Brings the widgets in line with _ids and _threshold, which are the real state of the dialog.
// Each change of the choice goes through it, so the widgets are never the place where the
// selection is kept.
void RecoverySetupDialog::_rebuild() {
    const auto chosenCount = static_cast<std::int64_t>(_ids.size());
    // More shares can't be required than people hold. With 3 chosen and a threshold of 3,
    // unticking one gives 2, and unticking everyone gives 1. Ticking people again does not raise
    // it; that takes a choice in the box.
    if (chosenCount < _threshold)
        _threshold = std::max<std::int64_t>(1, chosenCount);
    for (std::size_t i = 0; i < _checks.size(); ++i) {
        // Without the blocker setChecked would emit toggled, which calls setChosen and from there
        // this method again while the loop is still running.
        const QSignalBlocker quiet(_checks[i]);
        _checks[i]->setChecked(std::find(_ids.begin(), _ids.end(), _candidates[i].id) != _ids.end());
    }
    {
        // Clearing and refilling move the current index several times; the blocker keeps these
        // in-between values from being signalled.
        const QSignalBlocker quiet(_thresholdBox);
        _thresholdBox->clear();
        // Offers one entry for each possible threshold, and keeps the entry 1 when nobody is
        // chosen so that the box is not empty.
        for (std::int64_t n = 1; n <= std::max<std::int64_t>(1, chosenCount); ++n)
            _thresholdBox->addItem(QString::number(n), QVariant::fromValue(n));
        // The entries start at 1 and the index at 0, so a threshold of 2 selects index 1. The
        // clamping above guarantees that this entry exists.
        _thresholdBox->setCurrentIndex(static_cast<int>(_threshold - 1));
    }
    _warning->setVisible(_threshold == 1);
    // A key can't be split among nobody, so at least one person has to be ticked before the dialog
    // can be accepted with this button.
    _create->setEnabled(!_ids.empty());
}

// ---- RecoveryOpenDialog ----

RecoveryOpenDialog::RecoveryOpenDialog(QWidget* parent, const Organization& organization)
    : QDialog(parent)
    , _target(new QComboBox(this))
    , _reason(new QPlainTextEdit(this)) {
    setObjectName(QStringLiteral("recoveryOpenDialog"));
    teamsPrepareDialog(this, QStringLiteral("Start a recovery"), 380);
    auto* column = static_cast<QVBoxLayout*>(layout());
    column->addWidget(settingsLabel(QStringLiteral("Recover for"), this));
    _target->setObjectName(QStringLiteral("recoverFor"));
    _target->setAccessibleName(QStringLiteral("Recover for"));
    // Only active members are offered. The prefix of the item's data tells people and groups apart
    // in the one list, and userId and groupId read it back, so the prefixes must match theirs.
    for (const Member& member : organization.members)
        if (member.active)
            _target->addItem(member.name, QStringLiteral("u:") + member.id);
    for (const Group& group : organization.groups)
        _target->addItem(QStringLiteral("Group: ") + teamsGroupName(group), QStringLiteral("g:") + group.id);
    // A combo box selects its first item when it is filled. Clearing that makes the user pick a
    // target, instead of requesting a recovery for whoever is listed first.
    _target->setCurrentIndex(-1);
    column->addWidget(_target);
    column->addWidget(settingsLabel(QStringLiteral("Reason"), this));
    _reason->setObjectName(QStringLiteral("reasonField"));
    _reason->setAccessibleName(QStringLiteral("Reason"));
    // Tab moves on to the next control instead of being typed into the reason, so the dialog stays
    // usable by keyboard.
    _reason->setTabChangesFocus(true);
    // Room for two lines of text in the current font plus 28 pixels for what surrounds them;
    // longer reasons scroll.
    _reason->setFixedHeight(_reason->fontMetrics().lineSpacing() * 2 + 28);
    column->addWidget(_reason);
    column->addWidget(
        settingsLabel(QStringLiteral("The other recovery admins see this."), this, QStringLiteral("muted")));
    _request = teamsDialogButtons(this, column, QStringLiteral("Request"), QStringLiteral("requestButton"));
    connect(_request, &QPushButton::clicked, this, &QDialog::accept);
    connect(_target, &QComboBox::currentIndexChanged, this, [this] { _update(); });
    connect(_reason, &QPlainTextEdit::textChanged, this, [this] { _update(); });
    // The signals above were connected after the target was cleared, so this call sets the
    // button's first state, which is disabled.
    _update();
}

// The chosen member's id, or nothing when a group or no target is selected. "u:42" gives "42";
// with no selection the data is an empty string, which has neither prefix. At most one of userId
// and groupId has a value.
std::optional<QString> RecoveryOpenDialog::userId() const {
    const QString data = _target->currentData().toString();
    return data.startsWith(QLatin1String("u:")) ? std::optional<QString>(data.mid(2)) : std::nullopt;
}

// The counterpart of userId for the entries with the group prefix.
std::optional<QString> RecoveryOpenDialog::groupId() const {
    const QString data = _target->currentData().toString();
    return data.startsWith(QLatin1String("g:")) ? std::optional<QString>(data.mid(2)) : std::nullopt;
}

// Trimmed here, so the check in _update and the text that is sent agree: a reason of spaces alone
// counts as empty.
QString RecoveryOpenDialog::reason() const {
    return _reason->toPlainText().trimmed();
}

// A request needs both a target and a reason, so both signals lead here.
void RecoveryOpenDialog::_update() {
    _request->setEnabled(_target->currentIndex() >= 0 && !reason().isEmpty());
}

// ---- RecoveryScreen ----

RecoveryScreen::RecoveryScreen(Organization organization, QWidget* parent)
    : SettingsSubPage(QStringLiteral("Recovery · ") + organization.name, parent)
    , _opened(std::move(organization))
    , _busy(new BusyState(this))
    , _pages(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("recoveryScreen"));
    // A long organization name wraps instead of widening the page past a narrow window.
    if (auto* title = findChild<QLabel*>(QStringLiteral("pageTitle")))
        title->setWordWrap(true);
    content()->addWidget(_pages, 1);
    // The loading page has to be the first one added, because _render shows it by index 0.
    _pages->addWidget(makeLoadingPage(_pages, QStringLiteral("Loading recovery"), 200).page);
    // Buttons are enabled or disabled while the body is built, so a change of the busy state has
    // to build it anew. Clearing the signature makes sure that _render does not take the page for
    // current.
    connect(_busy, &BusyState::changed, this, [this] {
        _rendered.clear();
        _render();
    });
}

bool RecoveryScreen::busy() const {
    return _busy->busy();
}

// Names the page that _render chooses, by the same rule: once a status has been loaded it wins,
// even if a later load failed and left an error.
QString RecoveryScreen::shownBody() const {
    if (_status)
        return QStringLiteral("loaded");
    return _error ? QStringLiteral("error") : QStringLiteral("loading");
}

// Starts the screen once, on its first show; hiding and showing it again does not load again. The
// load waits for the next turn of the event loop, so the show event has finished by the time it
// begins.
void RecoveryScreen::showEvent(QShowEvent* event) {
    SettingsSubPage::showEvent(event);
    if (_started)
        return;
    _started = true;
    AppScope::of(this, [this] { _render(); });
    QTimer::singleShot(0, this, [this] { startViewTask(this, load()); });
}

// Prefers the organization as the app state lists it now, so renamed or new members and groups are
// seen, and falls back to the one the screen was opened with when the state no longer has it. The
// result can refer into the state's list, so don't hold it across an await; copy it, as setUp
// does.
const Organization& RecoveryScreen::_org() const {
    const AppState& state = AppScope::read(this);
    for (const Organization& organization : state.organizations)
        if (organization.id == _opened.id)
            return organization;
    return _opened;
}

// Falls back to "Someone" for an id that is not among the members, such as a person who has left,
// and for an empty one.
QString RecoveryScreen::_memberName(const QString& userId) const {
    for (const Member& member : _org().members)
        if (member.id == userId)
            return member.name;
    return QStringLiteral("Someone");
}

// The wording that follows "For" in a session's heading. A group id takes precedence over a user
// id. A group that is no longer listed reads: the group "?".
QString RecoveryScreen::targetOf(const RecoverySession& session) const {
    if (session.groupId) {
        QString name = QStringLiteral("?");
        for (const Group& group : _org().groups)
            if (group.id == *session.groupId)
                name = group.name;
        return QStringLiteral("the group \"") + name + QStringLiteral("\"");
    }
    return _memberName(session.userId.value_or(QString()));
}

// Fetches the status and then the sessions, and renders the outcome. It also serves as the retry
// of the error page and as the reload after an action.
QCoro::Task<> RecoveryScreen::load() {
    // Turns null when the screen is destroyed during an await, so it can be tested where using
    // this directly would not be allowed.
    QPointer<RecoveryScreen> self = this;
    OrganizationRecovery* recovery = &AppScope::read(this).part<OrganizationRecovery>();
    const QString organizationId = _opened.id;
    try {
        auto statusCall = recovery->recoveryStatus(organizationId);
        RecoveryStatus status = co_await statusCall;
        auto sessionsCall = recovery->recoverySessions(organizationId);
        std::vector<RecoverySession> sessions = co_await sessionsCall;
        // Both results are stored together, after both calls succeeded. If the second one fails,
        // the status and sessions of the previous load stay as a matching pair.
        if (!isStillShown(self))
            co_return;
        _status = std::move(status);
        _sessions = std::move(sessions);
        _error.reset();
    } catch (...) {
        if (!isStillShown(self))
            co_return;
        _error = describeError(std::current_exception());
    }
    // The signature holds only the number of sessions, not their state. Without clearing it, a
    // session that went from collecting to open would leave the old card on the page.
    _rendered.clear();
    _render();
}

// Runs an action under the busy state and answers whether it succeeded. The callers' lambdas are
// moved into the run, so they should capture what they need by value.
QCoro::Task<bool> RecoveryScreen::_run(ViewAction action, QString successText) {
    QPointer<RecoveryScreen> self = this;
    auto running = _busy->run(std::move(action), std::move(successText));
    const bool ok = co_await running;
    // Loads again after a failure as well, since what the page shows may be outdated either way.
    // Nothing is loaded for a screen that has gone.
    if (isStillShown(self)) {
        auto reload = load();
        co_await reload;
    }
    co_return ok;
}

// Shows exactly one page: loading while there is neither status nor error, the error page when
// there is only an error, otherwise the body. It may be called often, so it compares a signature
// with the last one and builds only when something it depends on has changed.
void RecoveryScreen::_render() {
    if (!_status) {
        if (!_error) {
            _pages->setCurrentIndex(0);
            return;
        }
        // The same message is already on the page, so it is kept. The prefix keeps an error from
        // being mistaken for a body's signature.
        if (_rendered == QStringLiteral("error:") + *_error)
            return;
        _rendered = QStringLiteral("error:") + *_error;
        if (_errorPage) {
            _pages->removeWidget(_errorPage);
            // Deleted later and not at once, because the call may stem from a button on this very
            // page, whose click handler would still be running.
            _errorPage->deleteLater();
        }
        _errorPage =
            new EmptyState(symbolIcon(Symbol::cloudOff, this), QStringLiteral("Could not load recovery"), *_error,
                           _pages, QStringLiteral("Try again"), [this] { startViewTask(this, load()); });
        _errorPage->setObjectName(QStringLiteral("recoveryError"));
        _pages->addWidget(_errorPage);
        _pages->setCurrentWidget(_errorPage);
        return;
    }
    // The names shown depend on the organization as the state lists it; the rest on the loaded data.
    QStringList key{_busy->busy() ? QStringLiteral("b") : QStringLiteral("-")};
    // Ids go in along with the names, so a member replaced by another of the same name still
    // counts as a change.
    for (const Member& member : _org().members)
        key << member.id << member.name;
    for (const Group& group : _org().groups)
        key << group.id << group.name;
    key << QString::number(_sessions.size()) << QString::number(_status->holders.size());
    // The separator keeps neighbouring pieces apart: joined without it, "ab" and "c" would give
    // the same signature as "a" and "bc".
    const QString signature = key.join(QChar(0x1f));
    if (signature == _rendered && _body) {
        _pages->setCurrentWidget(_body);
        return;
    }
    _rendered = signature;

    AppState& state = AppScope::read(this);
    const RecoveryStatus& status = *_status;
    const bool manager = state.part<Organizations>().canManage(_org());
    const bool busy = _busy->busy();
    if (_body) {
        _pages->removeWidget(_body);
        // Starting an action changes the busy state and can lead here from within the click of a
        // button in this body, so the old body must outlive that handler.
        _body->deleteLater();
    }
    _body = new PageBody(_pages, 760);
    _body->setObjectName(QStringLiteral("recoveryBody"));
    QWidget* column = _body->column();
    _body->addChild(settingsLabel(
        QStringLiteral("If someone loses every device, or the last person holding a group's key leaves, the group's "
                       "passwords can still be recovered: a recovery key is split between a few people, and only "
                       "several of them together can use it."),
        column, QStringLiteral("muted")));
    _body->addChild(new SectionTitle(QStringLiteral("Recovery key"), column));
    auto* keyCard = new TeamsCard(column, space::m);
    keyCard->setObjectName(QStringLiteral("recoveryKeyCard"));
    // Stays null for someone who can't manage the organization; recoveryRow then leaves the
    // trailing place out, and the person sees the state without a way to change it.
    QPushButton* change = nullptr;
    if (manager) {
        change = new QPushButton(status.configured ? QStringLiteral("Change") : QStringLiteral("Set up"));
        change->setObjectName(QStringLiteral("setUpButton"));
        change->setProperty("outlined", true);
        change->setEnabled(!busy);
        connect(change, &QPushButton::clicked, this, [this] { startViewTask(this, setUp()); });
    }
    // A threshold of 2 with 3 holders reads "Any 2 of 3 people", with their names below.
    if (status.configured) {
        QStringList names;
        for (const QString& holder : status.holders)
            names << _memberName(holder);
        keyCard->column()->addWidget(
            recoveryRow(symbolIcon(Symbol::shield, this, currentTheme().color(ColorRole::tertiary)),
                        QStringLiteral("Any ") + QString::number(status.threshold) + QStringLiteral(" of ") +
                            QString::number(status.holders.size()) + QStringLiteral(" people"),
                        names.join(QStringLiteral(", ")), change, keyCard));
    } else {
        keyCard->column()->addWidget(recoveryRow(
            symbolIcon(Symbol::question, this, currentTheme().stateColor(StateRole::error)),
            QStringLiteral("Not set up"),
            QStringLiteral("Without it, a group whose key is lost cannot be recovered by anyone."), change, keyCard));
    }
    // A separate row without a button of its own: the way to replace the key is the "Change"
    // button in the row above.
    if (status.rotationPending)
        keyCard->column()->addWidget(
            recoveryRow(symbolIcon(Symbol::block, this, currentTheme().stateColor(StateRole::error)),
                        QStringLiteral("The recovery key has been used and should be replaced."),
                        QStringLiteral("Choose \"Change\" and confirm the same people."), nullptr, keyCard,
                        QStringLiteral("Warning")));
    // Coverage means something only once there is a recovery key, so without one the row is left
    // out even if groups are listed as uncovered.
    if (status.configured && !status.uncovered.empty()) {
        QPushButton* addMine = nullptr;
        if (manager) {
            addMine = recoveryTextButton(QStringLiteral("Add mine"), QStringLiteral("addMineButton"), nullptr);
            addMine->setEnabled(!busy);
            // The click happens long after this method has returned, so the handler gets a pointer
            // and a copy of the id instead of the local references.
            OrganizationRecovery* recovery = &state.part<OrganizationRecovery>();
            const QString organizationId = _opened.id;
            connect(addMine, &QPushButton::clicked, this, [this, recovery, organizationId] {
                startViewTask(this, _run([recovery, organizationId] {
                                  return recovery->completeRecoveryCoverage(organizationId);
                              }));
            });
        }
        // Chooses the wording by number: 1 gives "1 group is not covered yet", 3 gives "3 groups
        // are not covered yet".
        const std::size_t count = status.uncovered.size();
        keyCard->column()->addWidget(
            recoveryRow(symbolIcon(Symbol::question, this, currentTheme().color(ColorRole::onSurfaceVariant)),
                        QString::number(count) + QLatin1Char(' ') +
                            (count == 1 ? QStringLiteral("group is") : QStringLiteral("groups are")) +
                            QStringLiteral(" not covered yet"),
                        QStringLiteral("Someone who holds the group's key has to add it."), addMine, keyCard));
    }
    _body->addChild(keyCard);

    auto* sessionsTitle = new SectionTitle(QStringLiteral("Recoveries"), column);
    // Tied to holding a share, not to managing the organization: an admin without a share doesn't
    // get the button.
    if (status.configured && status.iHoldAShare) {
        QPushButton* start =
            sessionsTitle->setAction(QStringLiteral("Start one"), [this] { startViewTask(this, openOne()); });
        start->setObjectName(QStringLiteral("startRecoveryButton"));
        start->setIcon(tintedIcon(Icon::add, start));
        start->setEnabled(!busy);
    }
    _body->addChild(sessionsTitle);
    if (_sessions.empty()) {
        auto* none = new TeamsCard(column, space::l);
        none->column()->addWidget(settingsLabel(QStringLiteral("No recoveries so far."), none));
        _body->addChild(none);
    }
    for (const RecoverySession& session : _sessions)
        _body->addChild(_sessionCard(session, column));
    _pages->addWidget(_body);
    _pages->setCurrentWidget(_body);
}

// Builds one session's card: target, state and reason, then the buttons that the session's own
// flags permit. The flags come with the loaded session, so they are as old as the last load.
QWidget* RecoveryScreen::_sessionCard(const RecoverySession& session, QWidget* parent) {
    auto* card = new TeamsCard(parent, space::m);
    card->setObjectName(QStringLiteral("recoverySession"));
    const QString target = targetOf(session);
    auto* head = new QHBoxLayout;
    auto* heading = new Heading(QStringLiteral("For ") + target, card);
    heading->setObjectName(QStringLiteral("sessionHeading"));
    heading->setProperty("textStyle", QStringLiteral("subtitle"));
    heading->setWordWrap(true);
    head->addWidget(heading, 1);
    auto* pill =
        new Pill(recoveryPillText(session), card, {},
                 session.status == QLatin1String("open") ? QStringLiteral("tertiary") : QStringLiteral("primary"));
    pill->setObjectName(QStringLiteral("sessionState"));
    head->addWidget(pill, 0, Qt::AlignTop);
    card->column()->addLayout(head);
    card->column()->addWidget(settingsLabel(session.reason, card, QStringLiteral("muted")));
    // The opening time is shown during the waiting period only, and only if the session carries
    // one.
    if (session.status == QLatin1String("waiting") && session.opensAt)
        card->column()->addWidget(settingsLabel(QStringLiteral("Opens ") + recoveryOpensAt(*session.opensAt), card));
    // A session in another state is over; its card stays as a record, without buttons.
    const bool live = session.status == QLatin1String("collecting") || session.status == QLatin1String("waiting") ||
                      session.status == QLatin1String("open");
    if (!live)
        return card;
    auto* buttons = new QHBoxLayout;
    const bool busy = _busy->busy();
    OrganizationRecovery* recovery = &AppScope::read(this).part<OrganizationRecovery>();
    if (session.canApprove) {
        auto* approve = recoveryTextButton(QStringLiteral("Approve"), QStringLiteral("approveButton"), card);
        approve->setAccessibleName(QStringLiteral("Approve the recovery for ") + target);
        approve->setEnabled(!busy);
        connect(approve, &QPushButton::clicked, this, [this, recovery, session] {
            startViewTask(this, _run(
                                    [recovery, session]() -> QCoro::Task<> {
                                        // A coroutine lambda's captures live in the lambda object,
                                        // which can be gone when the coroutine resumes. The outer
                                        // lambda is therefore an ordinary function, and the inner
                                        // one captures nothing and takes its values as parameters,
                                        // which are copied into the coroutine's frame. Keep this
                                        // shape when changing it; the other actions here follow it
                                        // too.
                                        return [](OrganizationRecovery* acting, RecoverySession one) -> QCoro::Task<> {
                                            auto approving = acting->approveRecovery(one);
                                            co_await approving;
                                        }(recovery, session);
                                    },
                                    QStringLiteral("Approved")));
        });
        buttons->addWidget(approve);
    }
    // The person who can fetch a share can either carry the recovery out or pass the share on to
    // the one who does.
    if (session.canFetchShare) {
        auto* carry = recoveryTextButton(QStringLiteral("Carry out"), QStringLiteral("carryOutButton"), card);
        carry->setAccessibleName(QStringLiteral("Carry out the recovery for ") + target);
        carry->setEnabled(!busy);
        connect(carry, &QPushButton::clicked, this, [this, session] { startViewTask(this, complete(session)); });
        buttons->addWidget(carry);
        // With a threshold of 1 the person's own share is enough, so there is nobody to show it
        // to.
        if (session.threshold > 1) {
            auto* share = recoveryTextButton(QStringLiteral("Show my share"), QStringLiteral("showShareButton"), card);
            share->setEnabled(!busy);
            connect(share, &QPushButton::clicked, this, [this, session] { startViewTask(this, showShare(session)); });
            buttons->addWidget(share);
        }
    }
    if (session.canCancel) {
        auto* cancel = recoveryTextButton(QStringLiteral("Cancel"), QStringLiteral("cancelRecoveryButton"), card);
        cancel->setAccessibleName(QStringLiteral("Cancel the recovery for ") + target);
        cancel->setEnabled(!busy);
        connect(cancel, &QPushButton::clicked, this, [this, recovery, session] {
            startViewTask(this, _run(
                                    [recovery, session]() -> QCoro::Task<> {
                                        return [](OrganizationRecovery* acting, RecoverySession one) -> QCoro::Task<> {
                                            auto cancelling = acting->cancelRecovery(one);
                                            co_await cancelling;
                                        }(recovery, session);
                                    },
                                    QStringLiteral("Cancelled")));
        });
        buttons->addWidget(cancel);
    }
    buttons->addStretch(1);
    card->column()->addLayout(buttons);
    return card;
}

// Asks for the holders and the threshold, then has the recovery key set up with them. It serves
// the first setup as well as a later change, where the dialog starts from the current holders.
QCoro::Task<> RecoveryScreen::setUp() {
    QPointer<RecoveryScreen> self = this;
    AppState* state = &AppScope::read(this);
    const Organization organization = _org();
    std::vector<Member> candidates;
    // Candidates must be active, hold a role above plain member and be certified. Someone who
    // misses one of these isn't listed, even as a current holder.
    for (const Member& member : organization.members)
        if (member.active && member.role != OrgRole::member &&
            state->part<Organizations>().isCertified(organization, member))
            candidates.push_back(member);
    // Stays empty when recovery isn't configured, so the dialog picks its own starting value
    // instead of keeping a number that was never set.
    std::optional<std::int64_t> currentThreshold;
    if (_status && _status->configured)
        currentThreshold = _status->threshold;
    auto* dialog = new RecoverySetupDialog(window(), candidates, _status ? _status->holders : std::vector<QString>{},
                                           currentThreshold);
    QPointer<RecoverySetupDialog> alive = dialog;
    auto shown = teamsAwaitDialog(dialog);
    const int result = co_await shown;
    // The dialog and the screen can each disappear while the answer is awaited. The choices are
    // read from the dialog afterwards, so both are tested first.
    if (result != QDialog::Accepted || !alive || !isStillShown(self))
        co_return;
    const std::vector<QString> chosen = alive->chosen();
    const std::int64_t threshold = alive->threshold();
    const QString organizationId = _opened.id;
    auto running = _run(
        [state, organizationId, chosen, threshold] {
            return state->part<OrganizationRecovery>().setUpRecovery(organizationId, chosen, threshold);
        },
        QStringLiteral("Recovery is set up"));
    co_await running;
}

// Asks for a target and a reason, then requests a recovery. The dialog gets the current
// organization and fills its list from it before the first await.
QCoro::Task<> RecoveryScreen::openOne() {
    QPointer<RecoveryScreen> self = this;
    auto* dialog = new RecoveryOpenDialog(window(), _org());
    QPointer<RecoveryOpenDialog> alive = dialog;
    auto shown = teamsAwaitDialog(dialog);
    const int result = co_await shown;
    if (result != QDialog::Accepted || !alive || !isStillShown(self))
        co_return;
    // One of the two ids is set and the other is empty, depending on the prefix of the chosen
    // entry; both are passed on.
    const std::optional<QString> userId = alive->userId();
    const std::optional<QString> groupId = alive->groupId();
    const QString reason = alive->reason();
    OrganizationRecovery* recovery = &AppScope::read(this).part<OrganizationRecovery>();
    const QString organizationId = _opened.id;
    auto running = _run(
        [recovery, organizationId, userId, groupId, reason]() -> QCoro::Task<> {
            // The parameters follow openRecovery, which takes the group before the reason and the
            // user last. The two ids have the same type, so swapping them would compile without a
            // warning.
            return [](OrganizationRecovery* acting, QString org, std::optional<QString> group, QString why,
                      std::optional<QString> user) -> QCoro::Task<> {
                auto opening = acting->openRecovery(org, group, why, user);
                co_await opening;
            }(recovery, organizationId, groupId, reason, userId);
        },
        QStringLiteral("Recovery requested"));
    co_await running;
}

// Fetches the person's own share and shows it in a dialog to be passed on. It goes through guard
// and not _run, so the page isn't loaded again afterwards.
QCoro::Task<> RecoveryScreen::showShare(RecoverySession session) {
    QPointer<RecoveryScreen> self = this;
    OrganizationRecovery* recovery = &AppScope::read(this).part<OrganizationRecovery>();
    // The action returns no value, so the share comes out through this shared string. The shared
    // ownership also lets the Copy button read it for as long as the dialog is open.
    auto share = std::make_shared<QString>();
    auto running = guard(this, [recovery, session, share]() -> QCoro::Task<> {
        return [](OrganizationRecovery* acting, RecoverySession one, std::shared_ptr<QString> out) -> QCoro::Task<> {
            auto exporting = acting->exportRecoveryShare(one);
            *out = co_await exporting;
        }(recovery, session, share);
    });
    const bool ok = co_await running;
    // Nothing is shown if the export failed, gave no text or finished after the screen had gone.
    if (!ok || share->isEmpty() || !isStillShown(self)) {
        share->fill(QChar(0));
        co_return;
    }
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("recoveryShareDialog"));
    teamsPrepareDialog(dialog, QStringLiteral("Your share"), 380);
    auto* column = static_cast<QVBoxLayout*>(dialog->layout());
    column->addWidget(settingsLabel(
        QStringLiteral("Give this to the admin carrying out the recovery, in person or over a channel you trust. It is "
                       "a piece of the recovery key: enough pieces together open every group in the organization."),
        dialog));
    auto* value = settingsLabel(*share, dialog);
    value->setObjectName(QStringLiteral("shareText"));
    value->setFont(monospaceFont(12));
    // A label's text can't be selected by default; this allows selecting it by mouse or keyboard
    // besides the Copy button.
    value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(value);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* copy = new QPushButton(QStringLiteral("Copy"), dialog);
    copy->setObjectName(QStringLiteral("copyShareButton"));
    copy->setProperty("flat", true);
    connect(copy, &QPushButton::clicked, dialog,
            [dialog, share] { startViewTask(dialog, copyToClipboard(dialog, *share, QStringLiteral("Share"), true)); });
    auto* done = new QPushButton(QStringLiteral("Done"), dialog);
    done->setObjectName(QStringLiteral("doneButton"));
    connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(copy);
    row->addWidget(done);
    column->addLayout(row);
    auto shown = teamsAwaitDialog(dialog);
    // Waits for the dialog to close before the string is overwritten: the Copy button reads it at
    // the time of the click, so overwriting it earlier would put zero characters on the clipboard.
    co_await shown;
    share->fill(QChar(0));
}

// Carries a recovery out. When more than one share is needed it first asks for the others, then
// completes the session and tells how many group keys were handed over.
QCoro::Task<> RecoveryScreen::complete(RecoverySession session) {
    QPointer<RecoveryScreen> self = this;
    std::vector<QString> shares;
    if (session.threshold > 1) {
        // The person's own share is added without asking, so one field fewer than the threshold is
        // shown: a threshold of 3 gives two fields. With a threshold of 1 the dialog is skipped
        // and the list of shares stays empty.
        const std::int64_t n = session.threshold - 1;
        auto* dialog = new QDialog(window());
        dialog->setObjectName(QStringLiteral("recoverySharesDialog"));
        teamsPrepareDialog(dialog, QStringLiteral("Shares from the other admins"), 380);
        auto* column = static_cast<QVBoxLayout*>(dialog->layout());
        column->addWidget(settingsLabel(
            QStringLiteral("Yours is added automatically. Ask ") +
                (n == 1 ? QStringLiteral("one other admin") : QString::number(n) + QStringLiteral(" other admins")) +
                QStringLiteral(" who approved to open \"Show my share\" and give it to you."),
            dialog));
        std::vector<QLineEdit*> fields;
        for (std::int64_t i = 1; i <= n; ++i) {
            const QString label = QStringLiteral("Share ") + QString::number(i);
            column->addWidget(settingsLabel(label, dialog));
            auto* field = new QLineEdit(dialog);
            field->setObjectName(QStringLiteral("shareField"));
            field->setAccessibleName(label);
            // Automatic capitals or word suggestions would alter a pasted or typed share, and the
            // last hint asks the input method not to store it.
            field->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
            column->addWidget(field);
            fields.push_back(field);
        }
        QPushButton* recover =
            teamsDialogButtons(dialog, column, QStringLiteral("Recover"), QStringLiteral("recoverButton"));
        connect(recover, &QPushButton::clicked, dialog, &QDialog::accept);
        QPointer<QDialog> alive = dialog;
        auto shown = teamsAwaitDialog(dialog);
        const int result = co_await shown;
        // The fields belong to the dialog, so the pointers are good only while it exists.
        if (alive)
            for (QLineEdit* field : fields) {
                // The texts are taken in field order and only when the dialog was accepted, while
                // the fields are cleared in both cases.
                if (result == QDialog::Accepted)
                    shares.push_back(field->text());
                field->clear();
            }
        if (result != QDialog::Accepted || !isStillShown(self)) {
            for (QString& share : shares)
                share.fill(QChar(0));
            co_return;
        }
    }
    OrganizationRecovery* recovery = &AppScope::read(this).part<OrganizationRecovery>();
    // Carries the number out of the action, which returns no value itself. It stays 0 when the
    // action fails before it has a result.
    auto count = std::make_shared<std::int64_t>(0);
    auto running = _run([recovery, session, shares, count]() -> QCoro::Task<> {
        return [](OrganizationRecovery* acting, RecoverySession one, std::vector<QString> pasted,
                  std::shared_ptr<std::int64_t> out) -> QCoro::Task<> {
            auto completing = acting->completeRecovery(one, pasted);
            *out = co_await completing;
            for (QString& share : pasted)
                share.fill(QChar(0));
        }(recovery, session, shares, count);
    });
    co_await running;
    for (QString& share : shares)
        share.fill(QChar(0));
    // The message depends on the count, so it is shown here and not given to _run as a success
    // text: 1 gives "1 group key handed over", 3 gives "3 group keys handed over". With 0 there is
    // no message.
    if (*count > 0 && isStillShown(self))
        showMessage(this, QString::number(*count) + QStringLiteral(" group ") +
                              (*count == 1 ? QStringLiteral("key") : QStringLiteral("keys")) +
                              QStringLiteral(" handed over. The recovery key was replaced."));
}

} // namespace zelvon
