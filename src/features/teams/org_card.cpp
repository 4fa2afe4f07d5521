/*
 * Shows one organization as a card that folds, with its requests, groups, members and bottom
 * controls, and opens the dialogs that belong to them. OrgCard::refresh reads AppState, packs what
 * the sections show into a signature and rebuilds them when it differs; then it updates the member
 * model and reuses the row widgets whose key is unchanged. Buttons start coroutines that work from
 * ids, ask, and hand changes to AppState's parts through guard. The eliding label and the dialog
 * that picks a group's members are here too.
 */
#include "features/teams/org_card.h"

#include <algorithm>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "base/counted_words.h"
#include "core/app_state/groups.h"
#include "core/app_state/invitations.h"
#include "core/app_state/organizations.h"
#include "features/teams/approval_rules_screen.h"
#include "features/teams/key_maintenance_section.h"
#include "features/teams/member_actions.h"
#include "features/teams/member_list.h"
#include "features/teams/recovery_screen.h"
#include "features/teams/request_tiles.h"
#include "features/teams/teams_parts.h"
#include "widgets/accessibility.h"
#include "widgets/app_scope.h"
#include "widgets/clipboard_actions.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/page_parts.h"
#include "widgets/settings_parts.h"
#include "widgets/theme.h"

namespace zelvon {

namespace {

// The pointer leads into state.organizations and holds until that list changes, so it must not be
// kept across a co_await. Null means the organization is no longer listed; the callers then do
// nothing.
const Organization* orgCardFind(const AppState& state, const QString& organizationId) {
    for (const Organization& organization : state.organizations)
        if (organization.id == organizationId)
            return &organization;
    return nullptr;
}

// Points into the organization passed in and lives no longer than it does. Null when the group is
// gone.
const Group* orgCardGroup(const Organization& organization, const QString& groupId) {
    for (const Group& group : organization.groups)
        if (group.id == groupId)
            return &group;
    return nullptr;
}

// A row that reacts to clicks, Enter and Space when it has an action.
class OrgCardClickRow final : public QFrame {
public:
    explicit OrgCardClickRow(QWidget* parent)
        : QFrame(parent) {}
    // Empty until setAction is called; both event handlers test it, so a row without an action
    // behaves like a plain frame.
    std::function<void()> action;

    // A row that acts reads as a button that can be pressed.
    void setAction(std::function<void()> run) {
        action = std::move(run);
        // Without a focus policy Tab would pass the row by and keyPressEvent would not see Enter
        // or Space.
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setAccessibleRole(this, QAccessible::Button);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Qt sends the release to the widget that got the press, even when the pointer has left
        // it. The test lets a user press, drag off the row and let go without running the action.
        if (action && rect().contains(event->position().toPoint()))
            action();
        // The row is still used after the action has run, so an action must not delete it
        // directly. Rebuilding the sections keeps to this by using deleteLater.
        QFrame::mouseReleaseEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (action &&
            (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
            // A handled key stops here; passed on to QFrame it would be ignored there and travel
            // up to the parent widgets.
            action();
            return;
        }
        QFrame::keyPressEvent(event);
    }
};

QLabel* orgCardIcon(Icon name, QWidget* parent, int size = 24) {
    auto* icon = new QLabel(parent);
    icon->setFixedSize(size, size);
    icon->setAlignment(Qt::AlignCenter);
    setIconPixmap(icon, name, size);
    return icon;
}

// One member row, shown in the member list over the row's index.
QWidget* orgCardMemberRow(const MemberListRow& row, const Organization& organization, bool menu, QWidget* parent) {
    auto* widget = new QWidget(parent);
    widget->setObjectName(QStringLiteral("memberRow"));
    widget->setAccessibleName(MemberListModel::spokenText(row));
    auto* line = new QHBoxLayout(widget);
    line->setContentsMargins(margins(space::xs));
    line->setSpacing(space::m);
    // An empty name gives "?", and "ana" gives "A".
    const QString initial = row.member.name.isEmpty() ? QStringLiteral("?") : row.member.name.left(1).toUpper();
    auto* avatar = new QLabel(initial, widget);
    avatar->setObjectName(QStringLiteral("memberAvatar"));
    // Without this QLabel guesses the format, and a name that looks like markup would be rendered
    // as rich text.
    avatar->setTextFormat(Qt::PlainText);
    avatar->setFixedSize(32, 32);
    avatar->setAlignment(Qt::AlignCenter);
    avatar->setProperty("chip", true);
    line->addWidget(avatar);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(space::none);
    auto* name = new TeamsElidedLabel(row.member.name, widget);
    name->setObjectName(QStringLiteral("memberName"));
    auto* email = new TeamsElidedLabel(row.member.email, widget);
    email->setObjectName(QStringLiteral("memberEmail"));
    email->setProperty("textStyle", QStringLiteral("muted"));
    texts->addWidget(name);
    texts->addWidget(email);
    // The stretch gives the texts the spare width, so the pills and the menu keep their own size
    // and long names are cut instead.
    line->addLayout(texts, 1);
    auto* trailing = new QHBoxLayout;
    trailing->setSpacing(space::xs + space::xxs);
    if (row.status) {
        auto* pill = new Pill(row.status->pill, widget, {}, row.status->role);
        pill->setObjectName(QStringLiteral("memberStatus"));
        pill->setToolTip(row.status->tooltip);
        trailing->addWidget(pill);
    }
    auto* role = new Pill(teamsRoleLabel(row.member.role), widget, {}, QStringLiteral("default"));
    role->setObjectName(QStringLiteral("memberRole"));
    trailing->addWidget(role);
    // The menu button takes its own copy of the member and hides itself when there is nothing to
    // offer.
    if (menu)
        trailing->addWidget(new MemberActionsMenu(organization, row.member, widget));
    line->addLayout(trailing);
    return widget;
}

} // namespace

// ---- TeamsElidedLabel ----

TeamsElidedLabel::TeamsElidedLabel(const QString& text, QWidget* parent)
    : QLabel(parent)
    , _full(text) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Ignored makes the layout disregard the width of the text. With a normal policy a long name
    // would ask for its full width and would not be cut; the shortened text would also change the
    // hint at each resize.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _elide();
}

// Replaces the whole text. Calling setText() directly would be undone by the next resize, which
// starts again from _full.
void TeamsElidedLabel::setFullText(const QString& text) {
    _full = text;
    _elide();
}

// Width 0 lets the label shrink as far as the layout wants; the height stays that of a line of
// text.
QSize TeamsElidedLabel::minimumSizeHint() const {
    return QSize(0, QLabel::minimumSizeHint().height());
}

void TeamsElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _elide();
}

// Works from _full each time and not from the shown text, so a label that grows again gets its
// letters back. A width of 0, as before the first layout, keeps the whole text, since there is
// nothing to fit it to yet.
void TeamsElidedLabel::_elide() {
    const int width = contentsRect().width();
    setText(width > 0 ? fontMetrics().elidedText(_full, Qt::ElideRight, width) : _full);
    // The tooltip appears just when something was cut, while a screen reader is given the whole
    // text in both cases.
    setToolTip(text() == _full ? QString() : _full);
    setAccessibleName(_full);
}

// ---- GroupMembersDialog ----

GroupMembersDialog::GroupMembersDialog(QWidget* parent, const QString& organizationId, const Group& group)
    : QDialog(parent)
    , _organizationId(organizationId)
    , _group(group)
    , _ids(group.memberIds)
    , _rows(new QVBoxLayout) {
    setObjectName(QStringLiteral("groupMembersDialog"));
    teamsPrepareDialog(this, group.name + QStringLiteral(" members"), 360);
    // Relies on teamsPrepareDialog having given the dialog a QVBoxLayout; the cast does not check
    // it.
    auto* column = static_cast<QVBoxLayout*>(layout());
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* body = new QWidget(scroll);
    body->setLayout(_rows);
    _rows->setContentsMargins(margins(space::none));
    scroll->setWidget(body);
    column->addWidget(scroll, 1);
    QPushButton* save = teamsDialogButtons(this, column, QStringLiteral("Save"), QStringLiteral("saveButton"));
    connect(save, &QPushButton::clicked, this, &QDialog::accept);
    // The callback refills the list later on; the first fill is the direct call after it.
    AppScope::of(this, [this] { refresh(); });
    refresh();
}

QCheckBox* GroupMembersDialog::checkFor(const QString& memberId) const {
    for (const auto& [id, check] : _checks)
        if (id == memberId)
            return check;
    return nullptr;
}

// Makes the boxes again from the state's members, but takes the ticks from _ids. Choices not saved
// yet therefore survive when the member list changes under the open dialog.
void GroupMembersDialog::refresh() {
    AppState& state = AppScope::read(this);
    const Organization* organization = orgCardFind(state, _organizationId);
    // When the organization is gone the list stays as it was.
    if (!organization)
        return;
    // takeAt hands the layout item over, so it has to be deleted here. The widget is separate from
    // its item: hidden now, because deleteLater leaves it on screen until the event loop runs. The
    // stretch at the end is an item without a widget and goes the same way, so stretches do not
    // pile up.
    while (QLayoutItem* item = _rows->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->deleteLater();
        }
        delete item;
    }
    // The old boxes are waiting for deletion, so checkFor must not find them any more.
    _checks.clear();
    for (const Member& member : organization->members) {
        const bool certified = state.part<Organizations>().isCertified(*organization, member);
        const bool ticked = std::find(_ids.begin(), _ids.end(), member.id) != _ids.end();
        auto* row = new QWidget;
        auto* line = new QVBoxLayout(row);
        line->setContentsMargins(margins(space::none, space::xxs));
        line->setSpacing(space::none);
        auto* check = new QCheckBox(member.name, row);
        check->setObjectName(QStringLiteral("memberCheck"));
        // Set before toggled is connected, so filling in the box does not count as a choice by the
        // user.
        check->setChecked(ticked);
        // Someone who is not certified cannot be added, but if they are in the group already the
        // box stays usable so that they can be taken out.
        check->setEnabled(ticked || certified);
        const QString subtitle =
            certified ? member.email : QStringLiteral("Has to be admitted to the organization first");
        check->setAccessibleDescription(subtitle);
        line->addWidget(check);
        auto* text = settingsLabel(subtitle, row, QStringLiteral("muted"));
        text->setContentsMargins(space::xl + space::xxs, space::none, space::none, space::none);
        line->addWidget(text);
        const QString id = member.id;
        connect(check, &QCheckBox::toggled, this, [this, id](bool on) {
            // Erased first in both directions, so an id is in the list once at most. From a, b,
            // ticking c gives a, b, c, and then unticking a gives b, c.
            _ids.erase(std::remove(_ids.begin(), _ids.end(), id), _ids.end());
            if (on)
                _ids.push_back(id);
            // The refresh disables the box of an uncertified member who was just unticked. It is
            // queued because it removes the very box whose signal is being handled.
            QMetaObject::invokeMethod(
                this, [this] { refresh(); }, Qt::QueuedConnection);
        });
        _rows->addWidget(row);
        _checks.emplace_back(member.id, check);
    }
    _rows->addStretch(1);
}

// ---- OrgCard ----

OrgCard::OrgCard(const QString& organizationId, QWidget* parent)
    : QFrame(parent)
    , _organizationId(organizationId)
    , _title(new QLabel(this))
    , _subtitle(new QLabel(this))
    , _content(new QWidget(this))
    , _memberList(new QWidget(_content))
    , _memberRows(new QVBoxLayout(_memberList))
    , _model(new MemberListModel(this))
    , _contentLayout(new QVBoxLayout(_content)) {
    setObjectName(QStringLiteral("orgCard"));
    setProperty("card", true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(margins(space::none));
    column->setSpacing(space::none);

    auto* header = new OrgCardClickRow(this);
    _header = header;
    header->setObjectName(QStringLiteral("orgCardHeader"));
    header->setAction([this] { setExpanded(!_expanded); });
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(margins(space::l, space::m));
    headerRow->setSpacing(space::l);
    auto* avatar = orgCardIcon(Icon::building, header, 40);
    avatar->setObjectName(QStringLiteral("orgAvatar"));
    avatar->setProperty("chip", true);
    headerRow->addWidget(avatar);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(space::xxs);
    _title->setObjectName(QStringLiteral("orgName"));
    _title->setTextFormat(Qt::PlainText);
    _title->setWordWrap(true);
    _title->setProperty("textStyle", QStringLiteral("subtitle"));
    _subtitle->setObjectName(QStringLiteral("orgSubtitle"));
    _subtitle->setTextFormat(Qt::PlainText);
    _subtitle->setWordWrap(true);
    _subtitle->setProperty("textStyle", QStringLiteral("muted"));
    titles->addWidget(_title);
    titles->addWidget(_subtitle);
    headerRow->addLayout(titles, 1);
    column->addWidget(header);

    _content->setObjectName(QStringLiteral("orgCardContent"));
    _contentLayout->setContentsMargins(space::l, space::none, space::l, space::l);
    _contentLayout->setSpacing(space::s);
    _memberList->setObjectName(QStringLiteral("memberList"));
    _memberList->setAccessibleName(QStringLiteral("Members"));
    _memberRows->setContentsMargins(margins(space::none));
    _memberRows->setSpacing(space::none);
    column->addWidget(_content);
    // Hidden directly and not through setExpanded, which would mark the folding as decided before
    // refresh has seen the user's role.
    _content->setVisible(false);

    AppScope::of(this, [this] { refresh(); });
    refresh();
}

// Counts the whole member list, so people who are invited or suspended are included.
QString OrgCard::subtitleFor(const Organization& organization, bool manager) {
    return (manager ? QStringLiteral("You manage this") : QStringLiteral("Member")) + QStringLiteral(" · ") +
           countedWords(static_cast<long long>(organization.members.size()), u"member") + QStringLiteral(" · ") +
           countedWords(static_cast<long long>(organization.groups.size()), u"group");
}

// A click on the header and the first refresh both come through here. Once called, the card keeps
// its state, and later refreshes do not fold or unfold it.
void OrgCard::setExpanded(bool expanded) {
    _expanded = expanded;
    _expansionDecided = true;
    _content->setVisible(expanded);
}

// Runs in a fixed order: header texts, then sections, then member rows, then the tab order, which
// needs the widgets of the steps before it. When the organization is no longer listed the card
// stays as it was.
void OrgCard::refresh() {
    AppState& state = AppScope::read(this);
    const Organization* found = orgCardFind(state, _organizationId);
    if (!found)
        return;
    // A copy and not the pointer, so the whole refresh works on one snapshot even if the state's
    // list changes while widgets are being made.
    const Organization organization = *found;
    const bool manager = state.part<Organizations>().canManage(organization);
    // Managers start with the card open, others with it folded. This happens once, at the first
    // refresh that finds the organization.
    if (!_expansionDecided)
        setExpanded(manager);
    _title->setText(organization.name);
    _subtitle->setText(subtitleFor(organization, manager));
    _header->setAccessibleName(organization.name + QStringLiteral(", ") + _subtitle->text());

    // What the sections show: rebuilt only when it changes, so the card keeps its place and focus otherwise.
    QStringList parts{manager ? QStringLiteral("m") : QStringLiteral("-"),
                      state.part<Organizations>().orgFingerprint(organization.id).value_or(QString()),
                      state.part<Organizations>().isTrusted(organization) ? QStringLiteral("t") : QStringLiteral("-"),
                      state.isDemo() ? QStringLiteral("d") : QStringLiteral("-"),
                      state.user ? state.user->id : QString(),
                      organization.name};
    for (const Group& group : organization.groups) {
        parts << group.id << group.name << QString::number(group.memberCount)
              << (group.everyone ? QStringLiteral("e") : QStringLiteral("-"));
        for (const QString& id : group.memberIds)
            parts << id;
        // Ends the group's run of member ids, which varies in length, so the ids cannot be
        // mistaken for the fields of the next group.
        parts << QStringLiteral("|");
    }
    // Id and name are enough here, because the sections use members for the names under a group.
    // Changes of status or role are noticed by the model below.
    for (const Member& member : organization.members)
        parts << member.id << member.name;
    for (const PendingInvitation& invitation : organization.pendingInvitations)
        parts << QStringLiteral("i") << invitation.id << invitation.email << teamsRoleLabel(invitation.role);
    // The verified flag has three states in the signature: 1 for true, 0 for false and 2 for not
    // set. Folding the last two together would hide the step from not set to false from the tile.
    for (const PendingAdmission& admission : state.part<Invitations>().pendingAdmissions())
        if (admission.org.id == organization.id)
            parts << QStringLiteral("a") << admission.member.id << admission.fingerprint
                  << QString::number(admission.verified ? (*admission.verified ? 1 : 0) : 2);
    for (const OrgDeviceRequest& request : state.part<Invitations>().orgDeviceRequests())
        if (request.organizationId == organization.id)
            parts << QStringLiteral("d") << request.id;
    for (const PendingGrant& grant : state.part<Groups>().pendingGrants())
        if (grant.org.id == organization.id)
            parts << QStringLiteral("g") << grant.group.id << grant.member.id;
    // The separator keeps fields apart: without it "ab" and "c" would give the same text as "a"
    // and "bc", and a change could go unnoticed.
    const QString signature = parts.join(QChar(0x1f));
    const bool sectionsChanged = signature != _signature;
    if (sectionsChanged) {
        _signature = signature;
        _rebuildSections(state, organization);
    }
    // Called on its own line so that the model is updated even when the sections have changed
    // already; inside the condition it could be skipped.
    const bool membersChanged = _model->setOrganization(state, organization);
    // New sections also lead to a pass over the rows, since a change of the user's rights or the
    // organization's name alters the row keys. Rows with the same key are reused, so the pass
    // costs little.
    if (membersChanged || sectionsChanged) {
        _rebuildMemberRows(state, organization);
        // Sections and rows made again come where the card shows them with Tab: above the bottom section's
        // controls (the member rows were made before or after the sections around them).
        for (QWidget* at = _bottom ? _bottom->nextInFocusChain() : nullptr; at && at != _bottom;
             at = at->nextInFocusChain())
            if (_bottom->isAncestorOf(at) && at->focusPolicy() != Qt::NoFocus && !at->focusProxy()) {
                // Reached at the first control of the bottom section that takes focus itself; a
                // widget with a focus proxy is passed over, as it hands focus on. The focus chain
                // is a ring, so without such a control the walk ends when it is back at _bottom.
                placeTabStopsBefore(at, {_top, _membersTitle, _memberList});
                break;
            }
    }
}

// Replaces the top, the members title and the bottom, and leaves _memberList where it is. That is
// what lets the member rows outlive a rebuild.
void OrgCard::_rebuildSections(AppState& state, const Organization& organization) {
    // Taken away after this turn of the event loop: a refresh may run while Qt still holds the old widgets.
    for (QWidget* old : {_top, _membersTitle, _bottom})
        if (old) {
            // Out of the layout at once, so the positions used further down count without the old
            // widgets.
            _contentLayout->removeWidget(old);
            old->hide();
            old->deleteLater();
        }
    const bool manager = state.part<Organizations>().canManage(organization);

    _top = new QWidget(_content);
    auto* top = new QVBoxLayout(_top);
    top->setContentsMargins(margins(space::none));
    top->setSpacing(space::s);
    std::vector<PendingAdmission> admissions;
    for (const PendingAdmission& admission : state.part<Invitations>().pendingAdmissions())
        if (admission.org.id == organization.id) {
            // Collected for the tile that admits them together, which needs the whole set.
            admissions.push_back(admission);
            top->addWidget(new AdmissionTile(admission, _top));
        }
    for (const OrgDeviceRequest& request : state.part<Invitations>().orgDeviceRequests())
        if (request.organizationId == organization.id)
            top->addWidget(new DeviceRequestTile(request, organization.name, _top));
    // With a single admission its own tile is enough; from two on there is one tile for the lot.
    if (admissions.size() >= 2)
        top->addWidget(new AdmitAllTile(organization, admissions, _top));
    for (const PendingGrant& grant : state.part<Groups>().pendingGrants())
        if (grant.org.id == organization.id)
            top->addWidget(new PendingGrantTile(grant, _top));
    if (const std::optional<QString> fingerprint = state.part<Organizations>().orgFingerprint(organization.id)) {
        top->addWidget(settingsLabel(QStringLiteral("Organization fingerprint. New members compare it with you before "
                                                    "they trust this organization."),
                                     _top, QStringLiteral("muted")));
        top->addWidget(new TeamsFingerprint(*fingerprint, _top));
    }
    auto* groupsTitle = new SectionTitle(QStringLiteral("Groups"), _top);
    groupsTitle->setObjectName(QStringLiteral("groupsTitle"));
    if (manager) {
        QPushButton* add =
            groupsTitle->setAction(QStringLiteral("New group"), [this] { startViewTask(this, newGroup()); });
        add->setObjectName(QStringLiteral("newGroupButton"));
        add->setIcon(tintedIcon(Icon::add, add));
    }
    top->addWidget(groupsTitle);
    // A group gives two widgets, its row and the approval rules under it, for members as well as
    // managers.
    for (const Group& group : organization.groups) {
        top->addWidget(_groupRow(state, organization, group, manager, _top));
        top->addWidget(new ApprovalRulesRow(organization, group, _top));
    }
    // With the old sections gone the layout holds _memberList or, the first time, nothing.
    // Inserting at 0 and 1 therefore puts the top and the title above the list.
    _contentLayout->insertWidget(0, _top);

    auto* membersTitle = new SectionTitle(QStringLiteral("Members"), _content);
    membersTitle->setObjectName(QStringLiteral("membersTitle"));
    if (manager) {
        QPushButton* invite = membersTitle->setAction(QStringLiteral("Invite"), [this] {
            AppState& current = AppScope::read(this);
            // Looked up at the click and not captured: the button lives until the signature
            // changes, and fields that are not part of the signature may have changed since it was
            // made.
            const Organization* listed = orgCardFind(current, _organizationId);
            if (listed)
                startViewTask(this, inviteToOrganization(this, *listed));
        });
        invite->setObjectName(QStringLiteral("inviteButton"));
        invite->setIcon(tintedIcon(Icon::personAdd, invite));
    }
    _membersTitle = membersTitle;
    _contentLayout->insertWidget(1, _membersTitle);
    // True at the first rebuild alone, when indexOf answers -1; later the list is still in its
    // place.
    if (_contentLayout->indexOf(_memberList) < 0)
        _contentLayout->insertWidget(2, _memberList);

    _bottom = new QWidget(_content);
    auto* bottom = new QVBoxLayout(_bottom);
    bottom->setContentsMargins(margins(space::none));
    bottom->setSpacing(space::xs);
    // Pending invitations and key maintenance are for managers; the leave button below is made for
    // everyone.
    if (manager) {
        for (const PendingInvitation& invitation : organization.pendingInvitations)
            bottom->addWidget(new PendingInvitationRow(organization, invitation, _bottom));
        bottom->addWidget(new KeyMaintenanceSection(organization.id, _bottom));
    }
    auto* leave = new LeaveOrganizationButton(organization, _bottom);
    bottom->addWidget(leave, 0, Qt::AlignLeft);
    // Recovery needs a trusted organization outside the demo. The SSH button sits inside this
    // branch and needs a manager on top of that.
    if (!state.isDemo() && state.part<Organizations>().isTrusted(organization)) {
        auto* row = new QHBoxLayout;
        auto* recovery = withIcon(new QPushButton(QStringLiteral("Recovery"), _bottom), Icon::info);
        recovery->setObjectName(QStringLiteral("recoveryButton"));
        recovery->setProperty("flat", true);
        connect(recovery, &QPushButton::clicked, this, [this] { startViewTask(this, openRecovery()); });
        row->addWidget(recovery);
        if (manager) {
            auto* ssh = withIcon(new QPushButton(QStringLiteral("SSH certificates"), _bottom), Icon::terminal);
            ssh->setObjectName(QStringLiteral("sshAuthorityButton"));
            ssh->setProperty("flat", true);
            connect(ssh, &QPushButton::clicked, this, [this] { startViewTask(this, sshAuthority()); });
            row->addWidget(ssh);
        }
        row->addStretch(1);
        bottom->addLayout(row);
    }
    // Appended last, so it ends up below the member list both the first time and after later
    // rebuilds.
    _contentLayout->addWidget(_bottom);
}

// Managers see who is in the group, others see how many. An accessible name on the row carries the
// whole subtitle, even where the label cuts it.
QWidget* OrgCard::_groupRow(AppState& state, const Organization& organization, const Group& group, bool manager,
                            QWidget* parent) {
    auto* row = new OrgCardClickRow(parent);
    row->setObjectName(QStringLiteral("groupRow"));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(margins(space::none, space::xs + space::xxs));
    line->setSpacing(space::l);
    line->addWidget(orgCardIcon(Icon::people, row));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(space::none);
    auto* title = settingsLabel(teamsGroupName(group), row);
    title->setObjectName(QStringLiteral("groupTitle"));
    QString subtitle;
    if (manager) {
        QStringList names;
        // Goes through the organization's members and not the group's ids, so the names come in
        // the order of the member list and an id without a listed member leaves no gap.
        for (const Member& member : organization.members)
            if (std::find(group.memberIds.begin(), group.memberIds.end(), member.id) != group.memberIds.end())
                names.append(member.name);
        subtitle = names.join(QStringLiteral(", "));
    } else {
        // 1 gives "1 member"; 0 and 5 give "0 members" and "5 members".
        subtitle = QString::number(group.memberCount) +
                   (group.memberCount == 1 ? QStringLiteral(" member") : QStringLiteral(" members"));
    }
    auto* text = new TeamsElidedLabel(subtitle, row);
    text->setObjectName(QStringLiteral("groupSubtitle"));
    text->setProperty("textStyle", QStringLiteral("muted"));
    texts->addWidget(title);
    texts->addWidget(text);
    line->addLayout(texts, 1);
    row->setAccessibleName(teamsGroupName(group) + QStringLiteral(", ") + subtitle);
    // The group of everyone cannot be edited here, so its row gets neither the pencil nor an
    // action and does not take focus.
    if (manager && !group.everyone) {
        auto* edit = new QToolButton(row);
        edit->setObjectName(QStringLiteral("editGroupButton"));
        edit->setIcon(tintedIcon(Icon::edit, edit));
        edit->setText(QStringLiteral("✎"));
        edit->setToolButtonStyle(Qt::ToolButtonIconOnly);
        edit->setAccessibleName(QStringLiteral("Edit ") + group.name);
        edit->setToolTip(QStringLiteral("Edit members"));
        line->addWidget(edit);
        // The lambdas keep the id, because the group reference is not valid any more when they
        // run.
        const QString groupId = group.id;
        row->setAction([this, groupId] { startViewTask(this, editGroup(groupId)); });
        // The pencil handles its own clicks, so the row underneath does not run its action as well
        // and one click opens one dialog.
        connect(edit, &QToolButton::clicked, this, [this, groupId] { startViewTask(this, editGroup(groupId)); });
    }
    (void)state;
    return row;
}

// Matches the model's rows with the widgets from last time by key. Going from A, B, C to A, C, D
// takes over A and C, makes D, and leaves B behind to be deleted.
void OrgCard::_rebuildMemberRows(AppState& state, const Organization& organization) {
    const bool manager = state.part<Organizations>().canManage(organization);
    const QString self = state.user ? state.user->id : QString();
    std::vector<QString> keys;
    std::vector<QWidget*> rows;
    for (int i = 0; i < _model->rowCount(); ++i) {
        const MemberListRow& row = _model->rowAt(i);
        // No menu on the user's own row; leaving has its own button at the bottom of the card.
        const bool menu = manager && row.member.id != self;
        // Only the rows whose member changed are made again, so a row whose menu is open stays.
        const QString key = MemberListModel::spokenText(row) + QChar(0x1f) + row.member.id +
                            (row.certified ? QStringLiteral("c") : QStringLiteral("-")) +
                            (menu ? QStringLiteral("m") : QStringLiteral("-")) + organization.name;
        // The key holds what the row shows and what its menu was built from. The id keeps two
        // people with the same name and e-mail apart, and the organization's name is there because
        // the menu's questions quote it.
        QWidget* widget = nullptr;
        for (std::size_t j = 0; j < _rowKeys.size(); ++j)
            if (_rowKeys[j] == key && _rowWidgets[j]) {
                // Taking the pointer out marks the widget as claimed: another row cannot get it
                // too, and the loop below does not delete it.
                widget = std::exchange(_rowWidgets[j], nullptr);
                break;
            }
        if (!widget)
            widget = orgCardMemberRow(row, organization, menu, _memberList);
        keys.push_back(key);
        rows.push_back(widget);
    }
    // What is still set here was not claimed by a row of the new list.
    for (QWidget* gone : _rowWidgets)
        if (gone) {
            _memberRows->removeWidget(gone);
            gone->hide();
            gone->deleteLater();
        }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Taking the widget out of the layout and putting it back at i sorts the rows without
        // making them again; the parent does not change, so an open menu survives the move.
        _memberRows->removeWidget(rows[i]);
        _memberRows->insertWidget(static_cast<int>(i), rows[i]);
        // A widget made under a parent that is already visible starts hidden and has to be shown.
        rows[i]->show();
    }
    // The two lists belong together: entry i of both stands for row i of the model. They must be
    // replaced in the same step.
    _rowKeys = std::move(keys);
    _rowWidgets = std::move(rows);
}

// Finds the widget through the model, since both have the same order. The second bound covers the
// moment when the model has new rows and the widgets have not caught up. Null when the member is
// not shown.
QWidget* OrgCard::memberRow(const QString& memberId) const {
    for (int i = 0; i < _model->rowCount() && i < static_cast<int>(_rowWidgets.size()); ++i)
        if (_model->rowAt(i).member.id == memberId)
            return _rowWidgets[static_cast<std::size_t>(i)];
    return nullptr;
}

QCoro::Task<> OrgCard::newGroup() {
    // Becomes null when the card is deleted while the question is open; it is tested before this
    // is used again.
    QPointer<OrgCard> self = this;
    auto asking = promptText(this, QStringLiteral("Group name"), QStringLiteral("New group"));
    const std::optional<QString> name = co_await asking;
    if (!name || !isStillShown(self))
        co_return;
    AppState* state = &AppScope::read(this);
    const QString organizationId = _organizationId;
    const QString groupName = *name;
    auto running = guard(teamsGuardContext(this), [state, organizationId, groupName]() -> QCoro::Task<> {
        // The inner lambda is the coroutine. It captures nothing and takes its arguments by value,
        // so they live in the coroutine's frame; captures would live in the closure, which is gone
        // after this statement. What createGroup yields is not used.
        return [](AppState* creating, QString org, QString named) -> QCoro::Task<> {
            auto create = creating->part<Groups>().createGroup(org, named);
            co_await create;
        }(state, organizationId, groupName);
    });
    co_await running;
}

// The pointers into the state are used before the first wait alone. Afterwards the code works with
// ids and copies, since the state may have replaced its lists while the dialog was open.
QCoro::Task<> OrgCard::editGroup(QString groupId) {
    QPointer<OrgCard> self = this;
    AppState* state = &AppScope::read(this);
    const Organization* organization = orgCardFind(*state, _organizationId);
    const Group* group = organization ? orgCardGroup(*organization, groupId) : nullptr;
    if (!group)
        co_return;
    // The membership when the dialog opened, kept to tell afterwards whether someone was taken
    // out.
    const std::vector<QString> before = group->memberIds;
    auto* dialog = new GroupMembersDialog(this, _organizationId, *group);
    QPointer<GroupMembersDialog> alive = dialog;
    auto shown = teamsAwaitDialog(dialog);
    const int result = co_await shown;
    // alive is tested as well as the result, because the choice is read from the dialog itself on
    // the next line.
    if (result != QDialog::Accepted || !alive || !isStillShown(self))
        co_return;
    const std::vector<QString> chosen = alive->chosen();
    // Looks for someone who was in the group and is not chosen. From a, b to a, c this is true
    // because of b; from a, b to a, b, c it is false. It decides which success text is shown.
    const bool removed = std::any_of(before.begin(), before.end(), [&](const QString& id) {
        return std::find(chosen.begin(), chosen.end(), id) == chosen.end();
    });
    const QString organizationId = _organizationId;
    auto running = guard(
        teamsGuardContext(this),
        [state, organizationId, groupId, chosen] {
            return state->part<Groups>().setGroupMembers(organizationId, groupId, chosen);
        },
        removed ? QStringLiteral("Members updated and the group key replaced. Change any secret the removed person "
                                 "could read.")
                : QStringLiteral("Members updated"));
    co_await running;
}

QCoro::Task<> OrgCard::sshAuthority() {
    QPointer<OrgCard> self = this;
    AppState* state = &AppScope::read(this);
    const QString organizationId = _organizationId;
    // The task given to guard yields no value, so the answer comes back through this shared slot.
    // Both the coroutine and this method own it, so it stays valid whichever of them ends first.
    auto authority = std::make_shared<std::optional<SshAuthority>>();
    auto running = guard(teamsGuardContext(this), [state, organizationId, authority]() -> QCoro::Task<> {
        return [](AppState* asking, QString org, std::shared_ptr<std::optional<SshAuthority>> out) -> QCoro::Task<> {
            auto fetch = asking->part<Organizations>().sshAuthority(org);
            *out = co_await fetch;
        }(state, organizationId, authority);
    });
    const bool ok = co_await running;
    // The slot is tested too and not just guard's answer, as it is read without a check further
    // down.
    if (!ok || !*authority || !isStillShown(self))
        co_return;
    // The window is the parent and not the card, so the dialog is not deleted along with the card.
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("sshAuthorityDialog"));
    teamsPrepareDialog(dialog, QStringLiteral("SSH certificate authority"), 460);
    auto* column = static_cast<QVBoxLayout*>(dialog->layout());
    column->addWidget(settingsLabel(
        QStringLiteral("Hosts that should accept this organization's short-lived certificates need this key. Save it "
                       "on the host as /etc/ssh/zelvon_user_ca.pub and add the line below to sshd_config."),
        dialog));
    // The key is shown without the blanks and line breaks around it, while the copy button below
    // passes it on as it was received.
    for (const QString& text : {(*authority)->trustedUserCaKeys.trimmed(), (*authority)->sshdConfig}) {
        auto* value = settingsLabel(text, dialog);
        value->setFont(monospaceFont(12));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        column->addWidget(value);
    }
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    auto* copy = new QPushButton(QStringLiteral("Copy key"), dialog);
    copy->setObjectName(QStringLiteral("copyKeyButton"));
    copy->setProperty("flat", true);
    const QString key = (*authority)->trustedUserCaKeys;
    // With the dialog as context the connection ends when the dialog goes, so the captured pointer
    // is not used after that.
    connect(copy, &QPushButton::clicked, dialog, [dialog, key] {
        startViewTask(dialog, copyToClipboard(dialog, key, QStringLiteral("Certificate authority key"), false));
    });
    auto* done = new QPushButton(QStringLiteral("Done"), dialog);
    done->setObjectName(QStringLiteral("doneButton"));
    connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
    row->addWidget(copy);
    row->addWidget(done);
    column->addLayout(row);
    auto shown = teamsAwaitDialog(dialog);
    co_await shown;
}

// The lookup and the making of the page happen without a wait in between, so the pointer into the
// state is still good when RecoveryScreen is built from it.
QCoro::Task<> OrgCard::openRecovery() {
    AppState& state = AppScope::read(this);
    const Organization* organization = orgCardFind(state, _organizationId);
    if (!organization)
        co_return;
    auto opening = openSettingsPage(this, new RecoveryScreen(*organization));
    co_await opening;
}

} // namespace zelvon
