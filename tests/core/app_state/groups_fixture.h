// An owner's unlocked account on the demo server with the operation groups joined, plus colleagues whose own
// devices the tests play: each colleague has real account keys and a published account-keys statement, and
// accepts an invitation the way the colleague's device would (statement and, with a code, the invite proof).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state/groups.h"
#include "core/app_state/invitations.h"
#include "refresh_account_fixture.h"
#include "support/run_task.h"

namespace zelvon::test {

struct GroupsColleague {
    QString id;
    QString name;
    QString email;
    KeySet keys = KeySet::generate();
    QString statement;
};

// The demo server, with what the invitee's device sent when accepting and the member devices approved kept for a
// look, and the choice of a server that answers a group creation with the organization as it was.
class GroupsDemoApi : public MockZelvonApi {
public:
    using MockZelvonApi::MockZelvonApi;

    QCoro::Task<> acceptInvitation(QString organizationId, std::optional<QString> inviteProof) override {
        acceptedProofs.push_back(inviteProof);
        auto accept = MockZelvonApi::acceptInvitation(organizationId, inviteProof);
        co_await accept;
    }

    QCoro::Task<Organization> createGroup(QString organizationId, QString name) override {
        if (!createsNothing) {
            auto create = MockZelvonApi::createGroup(organizationId, name);
            Organization answered = co_await create;
            co_return answered;
        }
        for (const Organization& organization : core().organizations()) {
            if (organization.id == organizationId)
                co_return Organization(organization);
        }
        throw ApiException(QStringLiteral("Organization not found."));
    }

    QCoro::Task<> approveOrganizationDevice(QString organizationId, QString deviceId) override {
        approvedDevices.push_back(organizationId + u':' + deviceId);
        auto approve = MockZelvonApi::approveOrganizationDevice(organizationId, deviceId);
        co_await approve;
    }

    std::vector<std::optional<QString>> acceptedProofs;
    // "organization:device" of every approved member device.
    std::vector<QString> approvedDevices;
    bool createsNothing = false;
};

class GroupsFixture : public RefreshAccountFixture {
protected:
    GroupsFixture() { api = demo; }

    ~GroupsFixture() override {
        for (auto& colleague : colleagues)
            colleague->keys.wipeKeys();
    }

    // The owner's state with the operation groups joined as the program joins them and a first refresh done, as
    // unlocking leaves it: the keyring then names the personal vault, which group vaults are told apart from.
    AppState& openOwner() {
        AppState& state = openAccount();
        refresh(state);
        return state;
    }

    Groups& groups(AppState& state) { return state.part<Groups>(); }
    Invitations& invites(AppState& state) { return state.part<Invitations>(); }
    Organizations& orgs(AppState& state) { return state.part<Organizations>(); }

    Organization& serverOrg(const QString& organizationId) {
        for (Organization& organization : server().organizations) {
            if (organization.id == organizationId)
                return organization;
        }
        throw std::logic_error("no such organization");
    }

    Member& serverMember(const QString& organizationId, const QString& userId) {
        for (Member& member : serverOrg(organizationId).members) {
            if (member.id == userId)
                return member;
        }
        throw std::logic_error("no such member");
    }

    // Invites the address through the state (with or without a code), then accepts as the colleague's device
    // does: the server lists the member's e-mail trimmed and in lower case, the published statement and the
    // proof made from the code when the colleague was given one.
    GroupsColleague& inviteAndAccept(AppState& state, const QString& organizationId, const QString& name,
                                     const QString& typedEmail, bool withCode, OrgRole role = OrgRole::member) {
        const std::optional<QString> code =
            runTask(invites(state).inviteMember(organizationId, typedEmail, role, withCode));
        auto colleague = std::make_unique<GroupsColleague>();
        Member& member = serverOrg(organizationId).members.back();
        colleague->id = member.id;
        colleague->name = name;
        colleague->email = typedEmail.trimmed().toLower();
        colleague->statement =
            QString::fromStdString(createAccountKeyStatement(colleague->keys, colleague->id.toStdString()));
        member.name = name;
        member.email = colleague->email;
        member.accountKeyStatement = colleague->statement;
        if (code) {
            member.inviteProof = QString::fromStdString(createInviteProof(
                code->toStdString(), colleague->statement.toStdString(), organizationId.toStdString()));
        }
        lastCode = code;
        colleagues.push_back(std::move(colleague));
        return *colleagues.back();
    }

    // The organization as the state lists it now.
    Organization listed(AppState& state, const QString& organizationId) { return orgs(state)._org(organizationId); }

    Member listedMember(AppState& state, const QString& organizationId, const QString& userId) {
        for (const Member& member : listed(state, organizationId).members) {
            if (member.id == userId)
                return member;
        }
        throw std::logic_error("no such listed member");
    }

    // Invites, accepts and admits each colleague; answers them in order.
    std::vector<GroupsColleague*> admitColleagues(AppState& state, const QString& organizationId,
                                                  const std::vector<QString>& names) {
        std::vector<GroupsColleague*> out;
        for (const QString& name : names) {
            GroupsColleague& colleague =
                inviteAndAccept(state, organizationId, name, name.toLower() + QStringLiteral("@example.com"), true);
            refresh(state);
            runTask(invites(state).admitMember(listed(state, organizationId),
                                               listedMember(state, organizationId, colleague.id)));
            out.push_back(&colleague);
        }
        return out;
    }

    Group listedGroup(AppState& state, const QString& organizationId, const QString& groupId) {
        for (const Group& group : listed(state, organizationId).groups) {
            if (group.id == groupId)
                return group;
        }
        throw std::logic_error("no such listed group");
    }

    std::shared_ptr<GroupsDemoApi> demo = std::make_shared<GroupsDemoApi>(clock, Microseconds::zero());
    std::vector<std::unique_ptr<GroupsColleague>> colleagues;
    std::optional<QString> lastCode;
};

} // namespace zelvon::test
