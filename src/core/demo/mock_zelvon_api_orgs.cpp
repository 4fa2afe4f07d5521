// The demo server's organizations, members, groups and invitations: the rule that an organization keeps an active
// owner, the key maintenance that the end of a member's access leaves behind, leaving, and the seeding of demo
// colleagues and of a second organization owned by someone else.
#include <algorithm>
#include <string>
#include <utility>

#include "core/demo/mock_zelvon_api.h"
#include "core/records/vault_item.h"
#include "crypto/key_wrap.h"
#include "crypto/org_identity.h"
#include "crypto/statements.h"

namespace zelvon {

namespace {

// The kinds of task that _endAccess queues. The group key kind is also compared there, to find a
// rotation that is still open.
const QString rotateGroupKey = QStringLiteral("rotate_group_key");
const QString publishRoster = QStringLiteral("publish_roster");
const QString rotateIdentityKey = QStringLiteral("rotate_identity_key");

// The owner of the foreign organization, a fictional person.
const QString foreignOrganizationName = QStringLiteral("Family");
const QString foreignOwnerName = QStringLiteral("Robin Hartley");
const QString foreignOwnerEmail = QStringLiteral("robin.hartley@family.example");

// Runs the action when the scope ends, on every exit path.
template <typename F> class AtScopeExit {
public:
    // The action is kept by value, but the lambdas passed in below capture their key by reference.
    // A guard must therefore be declared after the key it wipes: destruction runs in reverse
    // order, so the action runs while the key still exists.
    explicit AtScopeExit(F action)
        : _action(std::move(action)) {}
    ~AtScopeExit() { _action(); }
    // A copy would run the action a second time.
    AtScopeExit(const AtScopeExit&) = delete;
    AtScopeExit& operator=(const AtScopeExit&) = delete;

private:
    F _action;
};

AccountPublicKeys publicKeysOf(const KeySet& keys) {
    return AccountPublicKeys{PublicKey(keys.box.bytes()), PublicKey(keys.sign.bytes())};
}

// Builds the entry from these values alone; other fields of Member keep their defaults.
// updateMemberRole and updateMemberStatus rewrite entries with it, so a field added to Member has
// to be carried through here or it is lost on the next change.
Member memberEntry(const QString& id, const QString& name, const QString& email, OrgRole role,
                   std::optional<QString> accountKeyStatement, bool active = true) {
    Member member;
    member.id = id;
    member.name = name;
    member.email = email;
    member.role = role;
    member.accountKeyStatement = std::move(accountKeyStatement);
    member.active = active;
    member.invited = false;
    return member;
}

// The name a new member goes by: the part of the e-mail before its first at sign.
QString nameFromEmail(const QString& email) {
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    return at < 0 ? email : email.left(at);
}

} // namespace

// ---- Engine ----

std::vector<Organization> MockServerCore::organizations() const {
    std::vector<Organization> out;
    out.reserve(_state.organizations.size());
    for (const Organization& organization : _state.organizations)
        out.push_back(view(organization));
    return out;
}

// _newGroup stores the group's vault at once, without a key in it, and the organization follows at
// the end. The empty trust record matters too: when none is found, _endAccess stops before its
// roster and identity steps.
Organization MockServerCore::createOrganization(const QString& name) {
    const QString organizationId = newId(QStringLiteral("o"));
    _state.trust.set(organizationId, MockTrust{});
    Group everyone = _newGroup(organizationId, QStringLiteral("Everyone"), {demoUserId}, true);

    Organization organization;
    organization.id = organizationId;
    organization.name = name;
    organization.role = OrgRole::owner;
    organization.members.push_back(me());
    organization.groups.push_back(std::move(everyone));
    _state.organizations.push_back(std::move(organization));
    return view(_state.organizations.back());
}

// The owner rule is checked here because _leave does not check it. When the user has no entry
// among the members there is no role to weigh, and leaving goes ahead.
void MockServerCore::leaveOrganization(const QString& organizationId) {
    const Organization& organization = _state.organizations[organizationIndex(organizationId)];
    const auto mine = std::find_if(organization.members.begin(), organization.members.end(),
                                   [](const Member& member) { return member.id == demoUserId; });
    if (mine != organization.members.end())
        _requireAnotherOwner(organization, *mine);
    _leave(organizationId);
}

Organization MockServerCore::inviteMember(const QString& organizationId, const QString& email, OrgRole role) {
    const Organization& organization = _state.organizations[organizationIndex(organizationId)];
    for (const Member& member : organization.members) {
        if (member.email == email) {
            throw demoRefusal(QStringLiteral("Already a member."), 422, std::nullopt, Json::object(),
                              {{QStringLiteral("email"),
                                email + QStringLiteral(" is already in ") + organization.name + QStringLiteral(".")}});
        }
    }
    // The invited person is a member at once, but without an account key statement; addDemoMember
    // makes a colleague who has one.
    Member member = memberEntry(newId(QStringLiteral("u")), nameFromEmail(email), email, role, std::nullopt);
    return _addMember(organizationId, std::move(member));
}

Organization MockServerCore::withdrawInvitation(const QString& organizationId) const {
    return _state.organizations[organizationIndex(organizationId)];
}

// Order matters: the owner rule comes first, then access ends, and the lists are rewritten last.
// _endAccess finds the vaults concerned through the groups' member lists, so it has to see them
// with the member still in place. Removing the demo user is the same as leaving, and the stored
// organization is gone after that.
MemberRemoval MockServerCore::removeMember(const QString& organizationId, const QString& userId) {
    // A copy: the stored record is replaced below.
    const Organization organization = _state.organizations[organizationIndex(organizationId)];
    _requireAnotherOwner(organization, _memberIn(organization, userId));
    if (userId == demoUserId) {
        _leave(organizationId);
        return MemberRemoval{};
    }

    _endAccess(organization, userId, QStringLiteral("removed_from_organization"));
    std::vector<Member> members;
    for (const Member& member : organization.members) {
        if (member.id != userId)
            members.push_back(member);
    }
    std::vector<Group> groups = organization.groups;
    for (Group& group : groups) {
        std::erase(group.memberIds, userId);
        group.memberCount = static_cast<std::int64_t>(group.memberIds.size());
    }
    replaceOrganization(organizationId, std::move(groups), std::move(members));
    return MemberRemoval{};
}

Organization MockServerCore::updateMemberRole(const QString& organizationId, const QString& userId, OrgRole role) {
    const Organization& organization = _state.organizations[organizationIndex(organizationId)];
    std::vector<Member> members = organization.members;
    for (Member& member : members) {
        if (member.id == userId)
            member = memberEntry(member.id, member.name, member.email, role, member.accountKeyStatement);
    }
    return replaceOrganization(organizationId, organization.groups, std::move(members));
}

// Suspending takes the member's grants and queues key maintenance, as removal does, but the groups
// go back unchanged. Someone set to active again is thus still in the groups, yet has no vault key
// until new grants are stored.
Organization MockServerCore::updateMemberStatus(const QString& organizationId, const QString& userId,
                                                const QString& status) {
    // A copy: the stored record is replaced below.
    const Organization organization = _state.organizations[organizationIndex(organizationId)];
    const Member& concerned = _memberIn(organization, userId);
    if (status == QStringLiteral("suspended")) {
        _requireAnotherOwner(organization, concerned);
        _endAccess(organization, userId, QStringLiteral("suspended"));
    }
    std::vector<Member> members = organization.members;
    for (Member& member : members) {
        if (member.id == userId) {
            member = memberEntry(member.id, member.name, member.email, member.role, member.accountKeyStatement,
                                 status == QStringLiteral("active"));
        }
    }
    return replaceOrganization(organizationId, organization.groups, std::move(members));
}

Organization MockServerCore::createGroup(const QString& organizationId, const QString& name) {
    // A copy to work on. The organization is looked up before _newGroup runs, because that stores
    // a vault straight away.
    std::vector<Group> groups = _state.organizations[organizationIndex(organizationId)].groups;
    groups.push_back(_newGroup(organizationId, name, {demoUserId}));
    return replaceOrganization(organizationId, std::move(groups));
}

// memberIds is the whole new list, while grants need hold just the newcomers' keys. With grants
// stored for a, b and c, a new list of a, c and d and a key for d, b's grant goes, d's is added,
// and a and c keep theirs.
Organization MockServerCore::setGroupMembers(const QString& organizationId, const QString& groupId,
                                             const std::vector<QString>& memberIds,
                                             const std::vector<MemberKey>& grants) {
    std::vector<Group> groups = _state.organizations[organizationIndex(organizationId)].groups;
    const auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.id == groupId; });
    if (group == groups.end())
        refuseNotFound(QStringLiteral("Group"));

    if (MockVault* groupVault = _state.vaults.find(group->vaultId)) {
        std::vector<QString> leaving;
        // The holders of grants are compared, not the old member list, so a grant without a
        // matching member goes as well. They are gathered first because take would change the
        // container under the loop.
        for (const auto& [userId, wrapped] : groupVault->grants) {
            if (std::find(memberIds.begin(), memberIds.end(), userId) == memberIds.end())
                leaving.push_back(userId);
        }
        for (const QString& userId : leaving)
            groupVault->grants.take(userId);
        for (const MemberKey& grant : grants)
            groupVault->grants.set(grant.userId, grant.wrappedKey);
    }
    group->memberIds = memberIds;
    group->memberCount = static_cast<std::int64_t>(memberIds.size());
    return replaceOrganization(organizationId, std::move(groups));
}

// An unknown group gives an empty list and no refusal.
std::vector<QString> MockServerCore::groupMemberIds(const QString& groupId) const {
    const Group* group = groupById(groupId);
    return group ? group->memberIds : std::vector<QString>{};
}

QString MockServerCore::addDemoMember(const QString& organizationId, const QString& name, const QString& email,
                                      OrgRole role) {
    organizationIndex(organizationId);
    // The key set is wiped when the method ends, and what remains of it is the statement made for
    // this user id. Others can wrap keys for the colleague, but nobody here can later open or sign
    // anything in that name.
    KeySet keys = KeySet::generate();
    const AtScopeExit wipeKeys([&keys] { keys.wipeKeys(); });
    const QString userId = newId(QStringLiteral("u"));
    const QString statement = QString::fromStdString(createAccountKeyStatement(keys, userId.toStdString()));
    _addMember(organizationId, memberEntry(userId, name, email, role, statement));
    return userId;
}

// Builds the organization as its owner would: identity and certificates, the shared vault with its
// key wrapped for both members, then two items. The user's account statement is needed first,
// because certificate and grant are made for the public keys in it.
QString MockServerCore::addForeignOrganization() {
    if (!_state.accountKeyStatement.has_value())
        throw demoRefusal(QStringLiteral("The demo account has no published keys yet."), 409);
    // The user's keys as published, checked before anything changes.
    const AccountPublicKeys demoKeys =
        verifyAccountKeyStatement(_state.accountKeyStatement->toStdString(), demoUserId.toStdString());

    // These get no wipe guard: they sign and wrap throughout the method, and the CastApprover at
    // the end takes them along.
    const KeySet ownerKeys = KeySet::generate();
    const QString ownerId = newId(QStringLiteral("u"));
    const QString organizationId = newId(QStringLiteral("o"));

    MockTrust trust;
    {
        // The identity issues both certificates and the roster, and its key is wiped as soon as
        // this inner scope ends. What is kept is the public description and one wrap of the key
        // for the owner.
        OrgIdentity identity = OrgIdentity::generate(organizationId.toStdString(), 1);
        const AtScopeExit wipeIdentity([&identity] { identity.wipeKey(); });
        const std::string ownerCertificate =
            issueMemberCertificate(identity, publicKeysOf(ownerKeys), "owner", 1, ownerId.toStdString());
        const std::string demoCertificate =
            issueMemberCertificate(identity, demoKeys, "member", 1, demoUserId.toStdString());
        Json description = Json::object();
        description["version"] = 1;
        description["key_id"] = identity.id();
        description["public_key"] = identity.encoded();
        trust.identity = std::move(description);
        trust.roster = QString::fromStdString(createRoster(identity, {ownerCertificate, demoCertificate}, 1));
        trust.certificates.set(ownerId, QString::fromStdString(ownerCertificate));
        trust.certificates.set(demoUserId, QString::fromStdString(demoCertificate));
        // The user gets no such wrap. In _endAccess the owner's departure would therefore queue an
        // identity rotation, and the user's would not.
        trust.identityWraps.set(ownerId, QString::fromStdString(wrapOrganizationIdentityKey(
                                             identity, ownerKeys.box, ownerKeys.sign, ownerId.toStdString())));
    }
    _state.trust.set(organizationId, std::move(trust));

    const Group everyone = _newGroup(organizationId, QStringLiteral("Everyone"), {ownerId, demoUserId}, true);
    const QString ownerStatement = QString::fromStdString(createAccountKeyStatement(ownerKeys, ownerId.toStdString()));

    Organization organization;
    organization.id = organizationId;
    organization.name = foreignOrganizationName;
    organization.role = OrgRole::member;
    organization.members.push_back(
        memberEntry(ownerId, foreignOwnerName, foreignOwnerEmail, OrgRole::owner, ownerStatement));
    Member demo = me();
    demo.role = OrgRole::member;
    organization.members.push_back(std::move(demo));
    organization.groups.push_back(everyone);
    _state.organizations.push_back(std::move(organization));

    // Made for the vault's id and version 1, which must agree with the keyVersion that _newGroup
    // set.
    SymmetricKey vaultKey = SymmetricKey::generate(everyone.vaultId.toStdString(), 1);
    const AtScopeExit wipeVaultKey([&vaultKey] { vaultKey.wipeKey(); });
    MockVault& groupVault = vault(everyone.vaultId);
    groupVault.grants.set(ownerId, QString::fromStdString(wrapVaultKeyForMember(vaultKey, ownerKeys.box, ownerKeys.sign,
                                                                                ownerId.toStdString())));
    // The user's copy is wrapped for the public key from the checked statement, with the owner's
    // signing key. With this grant in place items() lists the vault's contents.
    groupVault.grants.set(demoUserId, QString::fromStdString(wrapVaultKeyForMember(
                                          vaultKey, demoKeys.encryption, ownerKeys.sign, demoUserId.toStdString())));

    // A login that every member may open.
    {
        MockItem stored;
        stored.id = newId(QStringLiteral("i"));
        stored.vaultId = everyone.vaultId;
        stored.type = VaultItemType::login;
        SymmetricKey itemKey = SymmetricKey::generate(stored.id.toStdString(), 1);
        const AtScopeExit wipeItemKey([&itemKey] { itemKey.wipeKey(); });
        VaultItem login;
        login.id = stored.id;
        login.vaultId = stored.vaultId;
        login.type = VaultItemType::login;
        login.name = QStringLiteral("Streaming");
        login.username = foreignOwnerEmail;
        login.password = SecretText("smpl-Cedar-Lake-15");
        // The metadata is sealed with the vault key, the payload with the item key, and the item
        // key with the vault key. A holder of the vault key can thus open both parts.
        stored.encryptedMetadata =
            QString::fromStdString(encryptItemMetadata(login.metadata(), vaultKey, stored.id.toStdString()));
        stored.encryptedPayload = QString::fromStdString(encryptItemPayload(login.payload().value(), itemKey));
        stored.wrappedItemKey = QString::fromStdString(wrapItemKey(itemKey, vaultKey));
        stored.canUpdate = false;
        // 5,184,000 seconds are 60 days of 86,400 seconds, so the login looks two months old; the
        // alarm code below gets 1,728,000 seconds, or 20 days.
        stored.updatedAt = now() - std::chrono::seconds(5'184'000);
        const QString id = stored.id;
        _state.items.set(id, std::move(stored));
    }

    // A code that only opens with the owner's approval: the owner alone holds its key.
    {
        MockItem stored;
        stored.id = newId(QStringLiteral("i"));
        stored.vaultId = everyone.vaultId;
        stored.type = VaultItemType::apiKey;
        const SymmetricKey itemKey = SymmetricKey::generate(stored.id.toStdString(), 1);
        VaultItem alarm;
        alarm.id = stored.id;
        alarm.vaultId = stored.vaultId;
        alarm.type = VaultItemType::apiKey;
        alarm.name = QStringLiteral("Home alarm code");
        alarm.password = SecretText("test-7-2-9-6");
        alarm.notes = SecretText("The alarm panel is inside the front door, on the left.");
        alarm.onRequest = true;
        stored.encryptedMetadata =
            QString::fromStdString(encryptItemMetadata(alarm.metadata(), vaultKey, stored.id.toStdString()));
        // wrappedItemKey stays unset for this item. The vault key still opens the metadata, but
        // the payload needs the item key, which is sealed to the owner below.
        stored.encryptedPayload = QString::fromStdString(encryptItemPayload(alarm.payload().value(), itemKey));
        stored.approverKeys.set(ownerId, QString::fromStdString(sealItemKeyFor(itemKey, ownerKeys.box, ownerKeys.sign,
                                                                               ownerId.toStdString())));
        // This flag makes releaseItem ask for a sealed key. The user has no entry in approverKeys,
        // so _activeGrant has to find an approved request first.
        stored.onRequest = true;
        stored.canUpdate = false;
        stored.updatedAt = now() - std::chrono::seconds(1'728'000);
        const QString id = stored.id;
        _state.items.set(id, std::move(stored));

        // The owner approves the user's requests for it; the item key stays unwiped so the approval can seal it.
        CastApprover approver;
        approver.userId = ownerId;
        approver.name = foreignOwnerName;
        approver.keys = ownerKeys;
        approver.itemKey = itemKey;
        _state.castApprovers.set(id, std::move(approver));
    }
    return organizationId;
}

// ---- Organizations (private) ----

Organization MockServerCore::_addMember(const QString& organizationId, Member member) {
    const Organization& organization = _state.organizations[organizationIndex(organizationId)];
    // Working copies; the stored record changes when replaceOrganization gets both lists. The
    // newcomer enters the groups marked everyone and no others, and gets no vault key here.
    std::vector<Member> members = organization.members;
    std::vector<Group> groups = organization.groups;
    for (Group& group : groups) {
        if (!group.everyone)
            continue;
        group.memberIds.push_back(member.id);
        group.memberCount = static_cast<std::int64_t>(group.memberIds.size());
    }
    members.push_back(std::move(member));
    return replaceOrganization(organizationId, std::move(groups), std::move(members));
}

// The reference points into the organization passed in and is good for as long as that object
// lives. refuseNotFound has to throw, as there is nothing to return after it.
const Member& MockServerCore::_memberIn(const Organization& organization, const QString& userId) {
    for (const Member& member : organization.members) {
        if (member.id == userId)
            return member;
    }
    refuseNotFound(QStringLiteral("Member"));
}

// Someone who is not an owner passes. Otherwise a different owner who is active must remain: with
// two owners, one of them suspended, the active one is refused and the suspended one is not.
void MockServerCore::_requireAnotherOwner(const Organization& organization, const Member& member) {
    if (member.role != OrgRole::owner)
        return;
    const bool another = std::any_of(organization.members.begin(), organization.members.end(), [&](const Member& m) {
        return m.id != member.id && m.role == OrgRole::owner && m.active;
    });
    if (!another)
        throw demoRefusal(QStringLiteral("The organization must keep an active owner."), 409, "last_owner");
}

// Takes the person's grants and queues what the others must do about it: new keys for shared
// vaults, a new roster, a new identity key. The member and group lists are left to the caller, who
// must pass the groups with the person still in them.
void MockServerCore::_endAccess(const Organization& organization, const QString& userId, const QString& reason) {
    for (const Group& group : organization.groups) {
        if (std::find(group.memberIds.begin(), group.memberIds.end(), userId) == group.memberIds.end())
            continue;
        MockVault* groupVault = _state.vaults.find(group.vaultId);
        if (groupVault == nullptr)
            continue;
        // The grant is taken first and emptiness tested after it. Without a grant the person had
        // no key to rotate away from, and with the last grant gone nobody is left to receive a new
        // one.
        if (!groupVault->grants.take(userId).has_value() || groupVault->grants.empty())
            continue;
        // The remaining key holders need a new key that the removed member never saw.
        const bool alreadyDue =
            std::any_of(_state.maintenanceTasks.begin(), _state.maintenanceTasks.end(), [&](const MockTask& task) {
                return task.status != QStringLiteral("done") && task.organizationId == organization.id &&
                       task.kind == rotateGroupKey && task.vaultId == groupVault->id;
            });
        // One open rotation covers several departures. If vaultTarget gives 3 and none is open,
        // the target becomes 4; a further departure while that task is open adds nothing to what
        // vaultTarget then gives. alreadyDue is worked out before queueTask, since the new task
        // would match it.
        const std::int64_t target = vaultTarget(*groupVault) + (alreadyDue ? 0 : 1);
        _state.rotationTargets.set(groupVault->id, target);
        MockTask& task = queueTask(organization.id, rotateGroupKey, reason, userId,
                                   MockTaskQueueing{.groupId = group.id, .target = target, .vaultId = groupVault->id});
        task.targetVersion = target;
    }

    MockTrust* trust = _state.trust.find(organization.id);
    if (trust == nullptr)
        return;
    // A roster that cannot be read (the demo stores trust data unchecked) lists nobody.
    const std::vector<QString> onRoster = rosterMembers(organization.id);
    // The stored roster is not changed here, so it goes on listing the person until a new one is
    // published. The baseline notes the roster version at the time access ended.
    if (std::find(onRoster.begin(), onRoster.end(), userId) != onRoster.end()) {
        queueTask(organization.id, publishRoster, reason, userId,
                  MockTaskQueueing{.baseline = Json{{"roster_version", rosterVersion(organization.id)}}});
    }
    // take removes the wrap and tells at the same time whether there was one. Someone without the
    // identity key gives no reason to rotate it.
    const bool heldIdentity = trust->identityWraps.take(userId).has_value();
    trust->certificates.take(userId);
    if (heldIdentity) {
        Json identityVersion = nullptr;
        if (trust->identity.has_value()) {
            const auto version = trust->identity->find("version");
            if (version != trust->identity->end())
                identityVersion = *version;
        }
        queueTask(organization.id, rotateIdentityKey, reason, userId,
                  MockTaskQueueing{.baseline = Json{{"identity_version", identityVersion}}});
    }
}

// Takes the user's grants, drops the organization and adds an entry to the revocation feed. The id
// passed in must not refer into the stored organization, as it is read again after that record is
// erased.
void MockServerCore::_leave(const QString& organizationId) {
    const Organization& organization = _state.organizations[organizationIndex(organizationId)];
    std::vector<QString> vaultIds;
    for (const Group& group : organization.groups) {
        MockVault* groupVault = _state.vaults.find(group.vaultId);
        // Vaults the user held no key for are left out of the feed entry. The vault record stays,
        // but without the grant items() no longer shows its contents.
        if (groupVault != nullptr && groupVault->grants.take(demoUserId).has_value())
            vaultIds.push_back(groupVault->id);
    }
    std::erase_if(_state.organizations, [&](const Organization& o) { return o.id == organizationId; });

    RevocationEntry entry;
    entry.counter = ++_state.revocationCounter;
    entry.scope = QStringLiteral("organization");
    entry.organizationId = organizationId;
    entry.vaultIds = std::move(vaultIds);
    _state.revocationFeed.push_back(std::move(entry));
}

// Stores the group's vault but hands back the group, which the caller has to put into an
// organization. Until then isVaultMember finds no group with this id and the vault stays unlisted.
// group.vaultId and the vault's groupId point at each other and have to agree.
Group MockServerCore::_newGroup(const QString& organizationId, const QString& name, std::vector<QString> memberIds,
                                bool everyone) {
    Group group;
    group.id = newId(QStringLiteral("g"));
    group.vaultId = newId(QStringLiteral("v"));
    group.name = name;
    group.memberIds = std::move(memberIds);
    group.everyone = everyone;
    group.memberCount = static_cast<std::int64_t>(group.memberIds.size());

    MockVault groupVault;
    groupVault.id = group.vaultId;
    groupVault.type = VaultType::group;
    groupVault.groupId = group.id;
    groupVault.orgId = organizationId;
    groupVault.keyVersion = 1;
    const QString vaultId = groupVault.id;
    _state.vaults.set(vaultId, std::move(groupVault));
    return group;
}

// ---- ZelvonApi ----

QCoro::Task<std::vector<Organization>> MockZelvonApi::organizations(bool) {
    co_await _pause();
    co_return _core.organizations();
}

// Parameters are taken by value, here and in the coroutines below, because a reference to a
// caller's temporary could dangle once _pause has suspended. A refusal thrown by the core reaches
// the caller through the awaited task.
QCoro::Task<Organization> MockZelvonApi::createOrganization(QString name) {
    co_await _pause();
    Organization made = _core.createOrganization(name);
    // exchange empties the slot before the callback runs, so it fires once, and a callback that
    // registers another for the next organization does not have it wiped. The new organization is
    // already stored by then.
    if (_nextOrganization)
        std::exchange(_nextOrganization, {})(made.id);
    co_return made;
}

QCoro::Task<> MockZelvonApi::leaveOrganization(QString organizationId) {
    co_await _pause();
    _core.leaveOrganization(organizationId);
}

QCoro::Task<Organization> MockZelvonApi::inviteMember(QString organizationId, QString email, OrgRole role) {
    co_await _pause();
    co_return _core.inviteMember(organizationId, email, role);
}

// The demo keeps no invitations.
QCoro::Task<Organization> MockZelvonApi::withdrawInvitation(QString organizationId, QString) {
    co_await _pause();
    co_return _core.withdrawInvitation(organizationId);
}

// Demo organizations are never in the invited or awaiting-clearance state, so these have nothing to do.
QCoro::Task<> MockZelvonApi::acceptInvitation(QString, std::optional<QString>) {
    co_await _pause();
}

QCoro::Task<> MockZelvonApi::declineInvitation(QString) {
    co_await _pause();
}

QCoro::Task<> MockZelvonApi::approveOrganizationDevice(QString, QString) {
    co_await _pause();
}

QCoro::Task<MemberRemoval> MockZelvonApi::removeMember(QString organizationId, QString userId) {
    co_await _pause();
    co_return _core.removeMember(organizationId, userId);
}

QCoro::Task<Organization> MockZelvonApi::updateMemberRole(QString organizationId, QString userId, OrgRole role) {
    co_await _pause();
    co_return _core.updateMemberRole(organizationId, userId, role);
}

QCoro::Task<Organization> MockZelvonApi::updateMemberStatus(QString organizationId, QString userId, QString status) {
    co_await _pause();
    co_return _core.updateMemberStatus(organizationId, userId, status);
}

QCoro::Task<Organization> MockZelvonApi::createGroup(QString organizationId, QString name) {
    co_await _pause();
    co_return _core.createGroup(organizationId, name);
}

QCoro::Task<Organization> MockZelvonApi::setGroupMembers(QString organizationId, QString groupId,
                                                         std::vector<QString> memberIds,
                                                         std::vector<MemberKey> grants) {
    co_await _pause();
    co_return _core.setGroupMembers(organizationId, groupId, memberIds, grants);
}

// The group is found by its id alone.
QCoro::Task<std::vector<QString>> MockZelvonApi::groupMemberIds(QString, QString groupId) {
    co_await _pause();
    co_return _core.groupMemberIds(groupId);
}

QString MockZelvonApi::addDemoMember(const QString& organizationId, const QString& name, const QString& email,
                                     OrgRole role) {
    return _core.addDemoMember(organizationId, name, email, role);
}

// There is one slot: a second callback replaces a first that has not fired yet, and an empty
// function clears it.
void MockZelvonApi::onNextOrganization(std::function<void(const QString& organizationId)> made) {
    _nextOrganization = std::move(made);
}

QString MockZelvonApi::addForeignOrganization() {
    return _core.addForeignOrganization();
}

} // namespace zelvon
