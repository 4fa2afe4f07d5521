/*
 * Lets a manager change someone else's membership from a menu and lets a user leave, with
 * questions first and the work done by AppState's parts. offeredMemberActions decides from roles
 * and flags what can be done, and the menu shows those entries. A picked entry goes to run(),
 * which takes its wording from memberActionWords, asks, prompts for the password where the action
 * needs it and passes a closure to guard. Leaving follows the same path with its own texts. After
 * each question the code tests that its widget is still shown before it goes on.
 */
#include "features/teams/member_actions.h"

#include <QMenu>
#include <QPointer>

#include "core/app_state/invitations.h"
#include "core/app_state/member_removal_actions.h"
#include "core/app_state/organizations.h"
#include "features/teams/teams_parts.h"
#include "widgets/app_scope.h"
#include "widgets/dialogs.h"
#include "widgets/guard.h"
#include "widgets/icons.h"
#include "widgets/symbols.h"

namespace zelvon {

namespace {

// Ties an action to its menu entry. Both texts go through QString::fromLatin1, so they have to
// stay within Latin-1; a typographic character stored as UTF-8 would come out garbled.
struct MemberActionText {
    MemberAction action;
    const char* entry;
    const char* objectName;
};

// The order here is the order in the menu, whatever order offeredMemberActions answers in. An
// action missing from this table gets no entry even when it is offered.
constexpr MemberActionText kMemberActionTexts[] = {
    {MemberAction::makeAdmin, "Make admin", "makeAdminAction"},
    {MemberAction::makeMember, "Make member", "makeMemberAction"},
    {MemberAction::suspend, "Suspend", "suspendAction"},
    {MemberAction::reinstate, "Reinstate", "reinstateAction"},
    {MemberAction::remove, "Remove from organization", "removeAction"},
};

// What the question, the password prompt and the success message of one action say.
struct MemberActionWords {
    // memberActionWords fills these fields by position: title, button, message, the two flags,
    // success. Swapping two neighbouring texts would still compile and put the wrong words on
    // screen.
    QString title;
    QString confirmLabel;
    QString message;
    // Both flags start at the cautious value, so a braced list that stopped before them would
    // still ask for the password.
    bool destructive = true;
    bool asksPassword = true;
    QString success;
};

MemberActionWords memberActionWords(MemberAction action, const Organization& organization, const Member& member) {
    const QString name = teamsDisplayName(member);
    const QString org = organization.name;
    // Shared by suspending and removing, the two messages that open with what stops at once.
    const QString lost = QStringLiteral(
        "Cannot be taken back: passwords and keys they have already seen. Change those at the service itself; the "
        "items are listed under alerts.");
    switch (action) {
    case MemberAction::makeAdmin:
        // Neither marked destructive nor behind the password: promoteToAdmin takes no secret,
        // while the calls run() makes for the other four actions do.
        return {QStringLiteral("Make ") + name + QStringLiteral(" an admin?"),
                QStringLiteral("Make admin"),
                QStringLiteral("Admins can admit and remove people, approve devices, and hold the organization's "
                               "identity key."),
                false,
                false,
                name + QStringLiteral(" is now an admin")};
    case MemberAction::makeMember:
        return {QStringLiteral("Make ") + name + QStringLiteral(" a member?"),
                QStringLiteral("Make member"),
                name + QStringLiteral(" will no longer be able to manage people, devices or groups, and loses the "
                                      "organization's identity key at once. They keep their groups.\n\n"
                                      "Automatically: their keys are certified again as a member, and the "
                                      "organization's identity key is replaced in the background, so the copy they "
                                      "held opens nothing new."),
                true,
                true,
                name + QStringLiteral(" is now a member")};
    case MemberAction::suspend:
        return {QStringLiteral("Suspend ") + name + QStringLiteral("?"),
                QStringLiteral("Suspend"),
                QStringLiteral("Stops at once: ") + name +
                    QStringLiteral(" can open, copy or fill nothing shared in ") + org +
                    QStringLiteral(", on any device, and what their devices hold is dropped. They stay on the member "
                                   "list.\n\n") +
                    lost +
                    QStringLiteral("\n\nAutomatically: the keys they held are replaced in the background. Reinstating "
                                   "them later means admitting them again and giving them their groups' keys."),
                true,
                true,
                name + QStringLiteral(" is suspended. Keys are being replaced.")};
    case MemberAction::reinstate:
        // Takes nothing away, so the question is not marked destructive, but the password is still
        // asked for because reinstateMember takes it.
        return {QStringLiteral("Reinstate ") + name + QStringLiteral("?"),
                QStringLiteral("Reinstate"),
                name + QStringLiteral(" becomes an active member again. Before they can open anything, compare their "
                                      "safety number to admit them again, then give them their groups' keys."),
                false,
                true,
                name + QStringLiteral(" is reinstated. Admit them to give them access.")};
    case MemberAction::remove:
        break;
    }
    // Removal is answered after the switch, so the function returns a value on every path. The
    // identity key is mentioned just for someone whose role is not member: for a plain member the
    // text runs from "the keys of items they opened" straight to "and the signed member list", for
    // an admin "the organization's identity key" stands between the two.
    return {QStringLiteral("Remove ") + name + QStringLiteral(" from ") + org + QStringLiteral("?"),
            QStringLiteral("Remove"),
            QStringLiteral("Stops at once: ") + name + QStringLiteral(" can open, copy or fill nothing shared in ") +
                org +
                QStringLiteral(", on any device; they leave every group, and what their devices hold is dropped.\n\n") +
                lost + QStringLiteral("\n\nAutomatically: the group keys, the keys of items they opened") +
                (member.role == OrgRole::member ? QString() : QStringLiteral(", the organization's identity key")) +
                QStringLiteral(" and the signed member list are replaced in the background. Nobody else has to do "
                               "anything."),
            true,
            true,
            name + QStringLiteral(" was removed. Keys are being replaced.")};
}

// Awaits the removal and drops what it yields, so run() can return it as a plain Task<> like the
// other actions. The parameters are taken by value so that they live in the coroutine's frame;
// references could dangle once it suspends.
QCoro::Task<> memberRemovalWithoutResult(AppState* state, Organization organization, Member member, QString secret) {
    auto removal = state->part<MemberRemovalActions>().removeOrganizationMember(organization, member, secret);
    co_await removal;
}

} // namespace

// Whether the user manages the organization at all is not tested here but by OrgCard, which
// otherwise leaves the menu out. Where mayAct holds, an active, certified member gets makeAdmin,
// suspend and remove, someone suspended gets reinstate and remove, and someone invited who is not
// active yet gets remove alone.
std::vector<MemberAction> offeredMemberActions(AppState& state, const Organization& organization,
                                               const Member& member) {
    // An owner can be acted on by another owner alone. With member.role owner and
    // organization.role admin this is false: the four checks below that use it fail, makeAdmin
    // fails on the role, and the answer is empty.
    const bool mayAct = member.role != OrgRole::owner || organization.role == OrgRole::owner;
    // The same test gives the "Suspended" pill in teamsMemberStatus; the two have to agree, or a
    // row would show one state and offer the actions of another.
    const bool suspended = !member.active && !member.invited;
    std::vector<MemberAction> out;
    if (member.active && member.role == OrgRole::member &&
        state.part<Organizations>().isCertified(organization, member))
        out.push_back(MemberAction::makeAdmin);
    if (member.active && member.role == OrgRole::admin && mayAct)
        out.push_back(MemberAction::makeMember);
    if (member.active && mayAct)
        out.push_back(MemberAction::suspend);
    if (suspended && mayAct)
        out.push_back(MemberAction::reinstate);
    if (mayAct)
        out.push_back(MemberAction::remove);
    return out;
}

// Keeps copies of both records, because run() needs them at a later click, when the caller's
// references may be gone. The entries are decided once, here; a changed role or status reaches the
// menu because OrgCard makes a new row for it.
MemberActionsMenu::MemberActionsMenu(const Organization& organization, const Member& member, QWidget* parent)
    : QToolButton(parent)
    , _organization(organization)
    , _member(member) {
    setObjectName(QStringLiteral("memberActions"));
    setIcon(symbolIcon(Symbol::more, this));
    setIconSize(QSize(18, 18));
    setToolTip(QStringLiteral("More"));
    setAccessibleName(QStringLiteral("Actions for ") + teamsDisplayName(member));
    auto* menu = _menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("memberActionsMenu"));
    const std::vector<MemberAction> offered = offeredMemberActions(AppScope::read(parent), organization, member);
    for (const MemberActionText& text : kMemberActionTexts) {
        if (std::find(offered.begin(), offered.end(), text.action) == offered.end())
            continue;
        QAction* entry = menu->addAction(QString::fromLatin1(text.entry));
        entry->setObjectName(QString::fromLatin1(text.objectName));
        const MemberAction action = text.action;
        connect(entry, &QAction::triggered, this, [this, action] { startViewTask(this, run(action)); });
    }
    // popup() returns at once, unlike exec(), so the click handler holds no nested event loop. The
    // point is the button's lower left corner in global coordinates.
    connect(this, &QToolButton::clicked, this, [this] { _menu->popup(mapToGlobal(QPoint(0, height()))); });
    // With nothing to offer the button is hidden explicitly, so showing the row later does not
    // bring it back. An owner's row seen by an admin is such a case.
    setVisible(!offered.empty());
}

QCoro::Task<> MemberActionsMenu::run(MemberAction action) {
    // The row may be rebuilt while a question is open (key maintenance changes the member list); the action
    // belongs to the Teams page that shows it, and goes on while that page is shown.
    QPointer<QWidget> page = teamsGuardContext(this);
    AppState* state = &AppScope::read(this);
    // Copies in the coroutine's frame, because the button may be deleted while a question is open.
    // After these two lines nothing below touches a member of the button.
    const Organization organization = _organization;
    const Member member = _member;
    const MemberActionWords words = memberActionWords(action, organization, member);
    auto asking = confirm(page, words.confirmLabel, words.message, words.title, words.destructive);
    const bool confirmed = co_await asking;
    if (!confirmed || !isStillShown(page))
        co_return;
    // Stays empty for makeAdmin, whose call below does not take it.
    QString secret;
    if (words.asksPassword) {
        auto prompting = teamsLocalPassword(page, words.confirmLabel,
                                            QStringLiteral("Changing who belongs to ") + organization.name +
                                                QStringLiteral(" is a sensitive action."));
        std::optional<QString> entered = co_await prompting;
        if (!entered || !isStillShown(page))
            co_return;
        secret = std::move(*entered);
    }
    // A plain lambda and not a coroutine: it starts the chosen call and returns that call's task.
    // Because it captures by value, it does not depend on the row still being there when guard
    // runs it.
    ViewAction work = [state, action, organization, member, secret]() -> QCoro::Task<> {
        switch (action) {
        case MemberAction::makeAdmin:
            return state->part<Invitations>().promoteToAdmin(organization, member);
        case MemberAction::makeMember:
            return state->part<MemberRemovalActions>().demoteAdmin(organization, member, secret);
        case MemberAction::suspend:
            return state->part<MemberRemovalActions>().suspendMember(organization, member, secret);
        case MemberAction::reinstate:
            return state->part<MemberRemovalActions>().reinstateMember(organization, member, secret);
        case MemberAction::remove:
            break;
        }
        // Removing leaves the switch and ends here because its task has to pass through the
        // adapter to fit the return type.
        return memberRemovalWithoutResult(state, organization, member, secret);
    };
    // Has to come after the lambda has captured its secret; filled earlier, the call would be
    // given zero characters instead of the password.
    secret.fill(QChar(0));
    auto running = guard(page, std::move(work), words.success);
    co_await running;
}

LeaveOrganizationButton::LeaveOrganizationButton(const Organization& organization, QWidget* parent)
    : QPushButton(QStringLiteral("Leave organization"), parent)
    , _organization(organization) {
    setIcon(tintedIcon(Icon::signOut, this));
    setObjectName(QStringLiteral("leaveOrganization"));
    // QPushButton declares flat itself, so this amounts to setFlat(true); role is not one of its
    // properties, and Qt keeps it as a dynamic one.
    setProperty("flat", true);
    setProperty("role", QStringLiteral("error"));
    setAccessibleName(QStringLiteral("Leave organization"));
    connect(this, &QPushButton::clicked, this, [this] { startViewTask(this, leave()); });
}

// Unlike run(), this asks on behalf of the button itself, so a rebuild of the card's bottom
// section during a question ends the leave without a message. self turns null when the button is
// deleted and is tested after both questions, before this is used again.
QCoro::Task<> LeaveOrganizationButton::leave() {
    QPointer<LeaveOrganizationButton> self = this;
    const QString name = _organization.name;
    const QString organizationId = _organization.id;
    auto asking = confirm(this, QStringLiteral("Leave"),
                          QStringLiteral("You lose access to everything shared in ") + name +
                              QStringLiteral(" at once, on all your devices. Getting back in needs a new invitation."
                                             "\n\nIf you are its last owner, make someone else an owner first."),
                          QStringLiteral("Leave ") + name + QStringLiteral("?"), true);
    const bool confirmed = co_await asking;
    if (!confirmed || !isStillShown(self))
        co_return;
    auto prompting =
        teamsLocalPassword(this, QStringLiteral("Leave"),
                           QStringLiteral("Leaving ") + name + QStringLiteral(" cannot be undone from here."));
    std::optional<QString> secret = co_await prompting;
    if (!secret || !isStillShown(self))
        co_return;
    AppState* state = &AppScope::read(this);
    // Copied before the next line overwrites the characters in the optional; the lambda below
    // captures this copy.
    const QString password = *secret;
    secret->fill(QChar(0));
    // The context is the one run() uses, not the button, which may be deleted while the call is
    // still running.
    auto running = guard(
        teamsGuardContext(this),
        [state, organizationId, password] {
            return state->part<MemberRemovalActions>().leaveOrganization(organizationId, password);
        },
        QStringLiteral("You left ") + name);
    co_await running;
}

} // namespace zelvon
