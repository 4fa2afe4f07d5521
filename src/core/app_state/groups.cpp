/*
 * Creates organization groups, replaces their member lists and hands group vault keys to members,
 * sending each change to the server before the local state follows. Waiting members flow from
 * pendingGrants into grantAccess, which starts one _putGrant per member, records the recipients
 * and pins the members' labels, then refreshes. The operations share AppState's trusts and vault
 * keys: an organization without a trust entry, or a group whose vault key is not held here, is
 * refused before anything is sent. AppState can go away while a request runs, so the longer
 * operations watch it through a QPointer and check that after a wait before touching it again.
 */
#include "core/app_state/groups.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/group_vault_keys.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/vault_recipients.h"

namespace zelvon {

namespace {

std::string groupsText(const QString& text) {
    return text.toStdString();
}

// Being marked noreturn, it lets callers dereference an optional or an iterator straight after the
// check that calls it.
[[noreturn]] void groupsRefuse(const char* sentence) {
    throw ApiException(QString::fromUtf8(sentence));
}

// The name the organization lists for the user id, or "That person".
QString groupsMemberName(const Organization& organization, const QString& userId) {
    for (const Member& member : organization.members) {
        if (member.id == userId)
            return member.name;
    }
    // Used in error sentences, so an id the organization does not list still yields a readable
    // subject.
    return QStringLiteral("That person");
}

bool groupsContains(const std::vector<QString>& list, const QString& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The pointer leads into the caller's vector and is valid only while that vector is neither
// changed nor destroyed; null means the id is not listed.
const Vault* groupsListedVault(const std::vector<Vault>& vaults, const QString& vaultId) {
    for (const Vault& vault : vaults) {
        if (vault.id == vaultId)
            return &vault;
    }
    return nullptr;
}

} // namespace

// ---- Operations ----

QCoro::Task<Group> Groups::createGroup(QString organizationId, QString name) {
    // Finds the new group by comparing group ids from before and after the request. With g1 and g2
    // known and g1, g3, g2 answered, fresh becomes {g3} and g3 is returned. If several ids are
    // new, all of them are keyed and the one listed last is returned.
    QPointer<AppState> self(&_state);
    if (!_state.trusts.contains(organizationId))
        groupsRefuse(kOrgNotVerifiedSentence);

    // Taken before the request, because _putOrg below hands the answered organization over and the
    // earlier group list could no longer be told apart.
    std::set<QString> before;
    for (const Organization& organization : _state.organizations) {
        if (organization.id != organizationId)
            continue;
        for (const Group& group : organization.groups)
            before.insert(group.id);
    }

    std::shared_ptr<ZelvonApi> api = _state.api;
    auto create = api->createGroup(organizationId, name);
    Organization answered = co_await create;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _organizations._putOrg(answered);

    std::set<QString> fresh;
    std::optional<Group> last;
    for (const Group& group : answered.groups) {
        if (!before.contains(group.id)) {
            fresh.insert(group.id);
            last = group;
        }
    }
    // With no new id in the answer, the last listed group stands in as the result; fresh stays
    // empty, so _keyNewGroups gets no group id to key.
    if (!last && !answered.groups.empty())
        last = answered.groups.back();
    if (!last)
        throw ApiException(QStringLiteral("The server did not list the new group. Refresh and try again."));

    // Runs after _putOrg, so the answered organization is already in place when the new groups get
    // their keys.
    auto keyGroups = _groupVaultKeys._keyNewGroups(answered, std::move(fresh));
    co_await keyGroups;
    co_return Group(*last);
}

QCoro::Task<> Groups::setGroupMembers(QString organizationId, QString groupId, std::vector<QString> memberIds) {
    // Works from the difference between the old and the requested list. For a group of A, B, C set
    // to B, C, D, D, added is {D}, since the repeat is skipped, and removed is {A}. The order is
    // fixed: check everyone, seal for those added, change the server, record the recipients, and
    // only then deal with the key that those who left have held.
    QPointer<AppState> self(&_state);
    // This has to be a copy: group is an iterator into it and is read again after _org returns,
    // independent of what later happens to the state's own list.
    const Organization organization = _organizations._org(organizationId);
    const auto group = std::find_if(organization.groups.begin(), organization.groups.end(),
                                    [&](const Group& listed) { return listed.id == groupId; });
    if (group == organization.groups.end())
        throw ApiException(QStringLiteral("This group is not listed any more. Refresh and try again."));
    const auto trustFound = _state.trusts.find(organizationId);
    // The vault is looked up only when a trust entry exists; a missing trust, vault or key all end
    // in the same refusal.
    const std::optional<QString> vaultId =
        trustFound == _state.trusts.end() ? std::nullopt : _itemQueries._groupVault(organization, *group);
    if (trustFound == _state.trusts.end() || !vaultId || !_state._vaultKeys.contains(*vaultId))
        groupsRefuse(kNoGroupKeySentence);
    // Trust and key are copied out because the maps they come from can change while the requests
    // below are awaited.
    const OrganizationTrust trust = trustFound->second;
    const SymmetricKey key = _state._vaultKeys.at(*vaultId);
    const QString userId = _state.keyringData->user.id;

    std::vector<QString> added;
    for (const QString& memberId : memberIds) {
        if (groupsContains(group->memberIds, memberId) || groupsContains(added, memberId))
            continue;
        added.push_back(memberId);
        // The user's own id passes without a trust look-up; anyone else who is added must be a
        // member according to the trust, or the whole change stops before the server hears of it.
        if (memberId == userId || trust.isMember(groupsText(memberId)))
            continue;
        throw ApiException(groupsMemberName(organization, memberId) + QString::fromUtf8(kNotAdmittedSuffix));
    }
    std::vector<QString> removed;
    for (const QString& memberId : group->memberIds) {
        if (!groupsContains(memberIds, memberId))
            removed.push_back(memberId);
    }

    // Seals only for those added; members who stay already belong to the group and get nothing new
    // here.
    std::vector<MemberKey> grants = _groupVaultKeys._sealFor(key, added, &trust);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto change = api->setGroupMembers(organizationId, groupId, memberIds, std::move(grants));
    Organization answered = co_await change;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _organizations._putOrg(answered);
    _state._requireUnlocked();

    // Records the complete new list rather than just the additions, so those who left are not
    // among the ids passed on.
    auto record = _vaultRecipients._recordRecipients(*vaultId, memberIds, true);
    co_await record;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _state._requireUnlocked();

    // Someone who left may still have the old key, so a departure calls for a new one. Pure
    // additions skip this whole block.
    if (!removed.empty()) {
        auto list = api->vaults();
        std::vector<Vault> vaults = co_await list;
        if (!self)
            groupsRefuse(kVaultLockedSentence);
        _state.vaults = vaults;
        // The rotation is given the key version from the list just fetched; it stays empty when
        // the server no longer lists the vault.
        std::optional<std::int64_t> serverVersion;
        if (const Vault* listed = groupsListedVault(vaults, *vaultId))
            serverVersion = listed->keyVersion;
        _state._requireUnlocked();
        bool covered = false;
        {
            // Asked first so that the same vault is not rotated twice, once here and once by key
            // maintenance.
            auto ask = _keyMaintenance._rotatedByMaintenance(organizationId, *vaultId);
            covered = co_await ask;
            if (!self)
                groupsRefuse(kVaultLockedSentence);
        }
        if (!covered) {
            auto rotate = _groupVaultKeys._rotateVault(*vaultId, memberIds, trust, serverVersion);
            co_await rotate;
            if (!self)
                groupsRefuse(kVaultLockedSentence);
        }
    }
    _state.notify();
}

QCoro::Task<> Groups::grantAccess(Organization organization, Group group, Member member) {
    std::vector<PendingGrant> one;
    one.push_back(PendingGrant{std::move(group), std::move(member), std::move(organization)});
    auto grant = grantAccess(std::move(one));
    co_await grant;
}

QCoro::Task<> Groups::grantAccess(std::vector<PendingGrant> grants) {
    QPointer<AppState> self(&_state);
    // The keys go to the server together; each grant that landed is then recorded in the keyring in turn (every
    // save seals the whole keyring), and one refresh shows them all. A failure is raised after that, so the
    // grants that landed are not forgotten.
    std::vector<QCoro::Task<QString>> puts;
    puts.reserve(grants.size());
    // A QCoro task starts running when it is called, so this loop sets all the puts going before
    // the first one is awaited below.
    for (const PendingGrant& grant : grants)
        puts.push_back(_putGrant(grant.org, grant.group, grant.member));
    std::exception_ptr failure;
    // Awaits in list order. If the second of three puts fails, the first and third are still
    // recorded, and the second's exception is raised after the loop.
    for (std::size_t i = 0; i < puts.size(); ++i) {
        try {
            const QString vaultId = co_await puts[i];
            // With the state gone, the remaining tasks are still awaited but nothing is recorded
            // for them.
            if (!self)
                continue;
            const PendingGrant& grant = grants[i];
            auto record = _vaultRecipients._recordRecipients(vaultId, {grant.member.id}, false);
            co_await record;
            if (!self)
                continue;
            auto pin = _organizations._pinMemberLabel(grant.org.id, grant.member);
            co_await pin;
        } catch (...) {
            // Only the first failure is kept; later ones are dropped in its favour.
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    auto refresh = _refreshCycle.refresh();
    co_await refresh;
}

// Repeats the trust, vault and key checks for each grant, so one unusable grant fails its own task
// and leaves the others running.
QCoro::Task<QString> Groups::_putGrant(Organization organization, Group group, Member member) {
    QPointer<AppState> self(&_state);
    const auto trustFound = _state.trusts.find(organization.id);
    const std::optional<QString> vaultId =
        trustFound == _state.trusts.end() ? std::nullopt : _itemQueries._groupVault(organization, group);
    if (trustFound == _state.trusts.end() || !vaultId || !_state._vaultKeys.contains(*vaultId))
        groupsRefuse(kNoGroupKeySentence);
    const OrganizationTrust trust = trustFound->second;
    const SymmetricKey key = _state._vaultKeys.at(*vaultId);

    std::vector<MemberKey> grants = _groupVaultKeys._sealFor(key, {member.id}, &trust);
    // An empty result means nothing was sealed for this member, which is reported by name instead
    // of sending an empty request.
    if (grants.empty())
        throw ApiException(member.name + QString::fromUtf8(kNotCertifiedSuffix));
    std::shared_ptr<ZelvonApi> api = _state.api;
    // The version of the sealed key goes along with it, telling the server which key version the
    // grant belongs to.
    auto put = api->putVaultKeys(*vaultId, key.version(), std::move(grants), std::nullopt);
    co_await put;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _state._requireUnlocked();
    co_return QString(*vaultId);
}

// ---- Queries ----

std::vector<PendingGrant> Groups::pendingGrants() const {
    std::vector<PendingGrant> out;
    for (const ItemQueries::ManagedGroupVault& managed : _itemQueries._managedGroupVaults()) {
        if (!_state._vaultKeys.contains(managed.vaultId))
            continue;
        for (const Member& member : managed.organization->members) {
            if (groupsContains(managed.group->ungrantedMemberIds, member.id) &&
                managed.trust->isMember(groupsText(member.id)))
                out.push_back(PendingGrant{*managed.group, member, *managed.organization});
        }
    }
    return out;
}

// ---- Vault keys ----

} // namespace zelvon
