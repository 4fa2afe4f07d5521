/*
 * Changes who belongs to an organization and clears what this device must no longer hold. The
 * member operations check the password first, make the server call with its refusals turned into
 * readable sentences, and then refresh the organizations. Removal, suspension and demotion also
 * start key maintenance, which runs unawaited. Leaving and incoming revocations share the _forget
 * methods, which wipe keys in memory and edit the keyring data; the caller has to save the keyring
 * afterwards.
 */
#include "core/app_state/member_removal_actions.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>

#include "core/app_state/item_lease.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/key_maintenance_tasks.h"
#include "core/app_state/organizations.h"
#include "core/app_state/vault_recipients.h"
#include "crypto/org_identity.h"

namespace zelvon {

namespace {

[[noreturn]] void removalRefuse(const char* sentence) {
    throw ApiException(QString::fromUtf8(sentence));
}

// Key maintenance started after a membership change runs without anyone waiting; it records its own outcome.
QCoro::Task<> removalMaintainDetached(AppState* state, KeyMaintenance* maintenance, QString organizationId) {
    QPointer<AppState> self(state);
    try {
        auto run = maintenance->runKeyMaintenance({organizationId});
        co_await run;
    } catch (const std::exception& failure) {
        // Nobody awaits this coroutine, so the exception ends here. The state is tested only to
        // stay quiet when it is already gone.
        if (self)
            qDebug("Key maintenance after a membership change failed: %s", failure.what());
    }
}

// A membership changed: the organizations' details change with it.
QCoro::Task<> removalRefresh(MemberRemovalActions* actions) {
    // The signal hands its listeners a place to register further work, and the refresh counts as
    // finished only when that work is.
    FollowUps followUps;
    Q_EMIT actions->changedOnServer(true, followUps);
    auto refreshed = followUps.finish();
    co_await refreshed;
}

} // namespace

// A failure without a code is not taken as the end of access.
bool isEndOfAccessCode(const std::optional<std::string>& code) {
    return code && (*code == kDeviceRevokedCode || *code == kDeviceDeniedCode || *code == kAccountDeactivatedCode);
}

// ---- Steps ----

ApiException MemberRemovalActions::_refused(const ApiException& refusal) {
    const std::string code = refusal.code().value_or(std::string());
    const char* sentence = nullptr;
    if (code == "last_owner")
        sentence = kLastOwnerSentence;
    else if (code == "forbidden")
        sentence = kOwnerOnlySentence;
    else if (code == "role_not_assignable")
        sentence = kRoleNotAssignableSentence;
    else if (code == "member_not_found")
        sentence = kMemberNotFoundSentence;
    else if (code == "membership_not_active")
        sentence = kMembershipNotActiveSentence;
    // An unlisted code keeps the server's own message. Status and code are carried over in every
    // case, so callers can still tell refusals apart.
    const QString message = sentence != nullptr ? QString::fromUtf8(sentence) : refusal.message();
    return ApiException(message, ApiFailure{.status = refusal.status(), .code = refusal.code()});
}

QCoro::Task<> MemberRemovalActions::_membershipCall(QCoro::Task<> call) {
    try {
        co_await call;
    } catch (const ApiException& refusal) {
        throw _refused(refusal);
    }
}

QCoro::Task<> MemberRemovalActions::_checkSecret(QString secret) {
    QPointer<AppState> self(&_state);
    // The shared pointer keeps the keyring alive while the password is being verified, even if the
    // state lets go of it.
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    auto verify = ring->verifyPassword(secret);
    co_await verify;
    if (!self)
        removalRefuse(kVaultLockedSentence);
    _state._requireUnlocked();
}

QCoro::Task<> MemberRemovalActions::_saveKeyring() {
    // With no data or a locked keyring this does nothing and reports no error, so a lock during an
    // operation does not turn into a failed save.
    if (!_state.keyringData || !_state.keyringUnlocked())
        co_return;
    std::shared_ptr<Keyring> ring = _state.keyringRef();
    auto save = ring->save(*_state.keyringData);
    co_await save;
}

QCoro::Task<> MemberRemovalActions::_afterMembershipChange(QString organizationId) {
    QPointer<AppState> self(&_state);
    auto refresh = removalRefresh(this);
    co_await refresh;
    // Maintenance is skipped when the state is gone or locked after the refresh, since it could
    // not open any keys.
    if (!self || _keyMaintenance._maintenanceLocked())
        co_return;
    // The task is deliberately not awaited: the membership change is complete for the caller,
    // while key rotation may take much longer.
    removalMaintainDetached(&_state, &_keyMaintenance, organizationId);
}

QCoro::Task<> MemberRemovalActions::_regrantGroupKeys(QString organizationId) {
    QPointer<AppState> self(&_state);
    Organizations& orgs = _organizations;
    // Organization and trust are copies, because the loop below waits on the network and the
    // state's own lists can change meanwhile.
    const Organization organization = orgs._org(organizationId);
    const OrganizationTrust trust = orgs._managedTrust(organizationId);
    for (const Group& group : organization.groups) {
        const std::optional<QString> vaultId = _itemQueries._groupVault(organization, group);
        if (!vaultId)
            continue;
        const auto held = _state._vaultKeys.find(*vaultId);
        const auto listed = std::find_if(_state.vaults.begin(), _state.vaults.end(),
                                         [&](const Vault& vault) { return vault.id == *vaultId; });
        // Only a key at the listed version is handed out. If the list says 5 and the device holds
        // 4, the group is skipped, as granting the older key would not help its members.
        if (held == _state._vaultKeys.end() || listed == _state.vaults.end() ||
            listed->keyVersion != held->second.version())
            continue;
        // A copy shares the key's guarded bytes, so a lock meanwhile still wipes it.
        const SymmetricKey key = held->second;
        VaultRecipients& recipients = _vaultRecipients;
        std::vector<QString> others = recipients._knownRecipients(*vaultId, group.memberIds);
        // The user already holds this key, so no copy is sealed to them. If nobody else is left,
        // no request is made.
        std::erase(others, _state.keyringData->user.id);
        std::vector<MemberKey> grants = recipients._sealFor(key, others, &trust);
        if (grants.empty())
            continue;
        std::shared_ptr<ZelvonApi> api = _state.api;
        // A refusal for one group is logged and the loop goes on, so the remaining groups still
        // get their grants. Other kinds of exception end the method.
        try {
            auto put = api->putVaultKeys(*vaultId, key.version(), std::move(grants));
            co_await put;
        } catch (const ApiException& refusal) {
            qDebug("A renewed group key grant was refused: %s", refusal.what());
        }
        if (!self)
            removalRefuse(kVaultLockedSentence);
        _state._requireUnlocked();
    }
}

// Clears open leases, current vault keys and older key versions of the given vaults. The keyring
// data changes in memory only.
void MemberRemovalActions::_forgetVaults(const std::set<QString>& vaultIds, KeyringData& data) {
    if (vaultIds.empty())
        return;
    for (auto lease = _state._leases.begin(); lease != _state._leases.end();) {
        // The vault is looked up through the stored item, or through the lease's own item when
        // none is stored. A lease that cannot be tied to one of the given vaults is kept.
        const auto stored = _state._encrypted.find(lease->first);
        const QString vaultId = stored != _state._encrypted.end()
                                    ? stored->second.vaultId
                                    : (lease->second ? lease->second->item.vaultId : QString());
        if (!vaultIds.contains(vaultId)) {
            ++lease;
            continue;
        }
        // The entry may hold no lease. Erasing returns the next position, which is why the loop
        // header does not advance by itself.
        if (lease->second)
            lease->second->drop();
        lease = _state._leases.erase(lease);
    }
    for (const QString& vaultId : vaultIds) {
        if (const auto held = _state._vaultKeys.find(vaultId); held != _state._vaultKeys.end()) {
            // Erasing the entry alone would leave the bytes alive in copies that share them, so
            // the key is wiped first.
            held->second.wipeKey();
            _state._vaultKeys.erase(held);
        }
        data.oldVaultKeys.erase(vaultId);
    }
}

void MemberRemovalActions::_forgetOrganization(const QString& organizationId, const std::set<QString>& vaultIds,
                                               KeyringData& data) {
    // Three sources are joined: the ids passed in, the vaults now listed for the organization, and
    // those the keyring recorded for it. The last also catches vaults that are no longer listed.
    std::set<QString> forget = vaultIds;
    for (const Vault& vault : _state.vaults) {
        if (vault.organizationId == organizationId)
            forget.insert(vault.id);
    }
    for (const auto& [vaultId, owner] : data.vaultOrgs) {
        if (owner == organizationId)
            forget.insert(vaultId);
    }
    _forgetVaults(forget, data);
    _state.trusts.erase(organizationId);
    data.orgPins.erase(organizationId);
    // The colon ends the id, so forgetting "org1" removes "org1:x" but leaves "org12:x" alone.
    const QString prefix = organizationId + QLatin1Char(':');
    std::erase_if(data.inviteCodes, [&](const auto& entry) { return entry.first.startsWith(prefix); });
    _keyMaintenance.keyMaintenance().tasks.erase(organizationId);
}

// ---- Operations ----

QCoro::Task<MemberRemoval> MemberRemovalActions::removeOrganizationMember(Organization organization, Member member,
                                                                          QString secret) {
    QPointer<AppState> self(&_state);
    auto check = _checkSecret(std::move(secret));
    co_await check;
    (void)_organizations._managedTrust(organization.id);
    // Checked after the password but before the request. Leaving goes through its own method,
    // which also clears the local keys.
    if (member.id == _state.keyringData->user.id)
        removalRefuse(kUseLeaveSentence);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto call = _membershipCall(api->removeMember(organization.id, member.id));
    MemberRemoval removal = co_await call;
    if (!self)
        removalRefuse(kVaultLockedSentence);
    _state._requireUnlocked();
    auto after = _afterMembershipChange(organization.id);
    co_await after;
    co_return removal;
}

QCoro::Task<OrganizationTrust>
MemberRemovalActions::_changeMembership(QString organizationId, QString memberId, QString secret,
                                        const char* selfRefusal,
                                        std::function<QCoro::Task<Organization>(ZelvonApi&)> makeCall) {
    QPointer<AppState> self(&_state);
    auto check = _checkSecret(std::move(secret));
    co_await check;
    Organizations& orgs = _organizations;
    // Read before the call and returned as it was then, so that demoteAdmin still finds the
    // member's earlier certificate.
    OrganizationTrust trust = orgs._managedTrust(organizationId);
    // A null sentence means the operation may also be aimed at the user's own entry.
    if (selfRefusal && memberId == _state.keyringData->user.id)
        removalRefuse(selfRefusal);
    std::shared_ptr<ZelvonApi> api = _state.api;
    // makeCall runs here, after the password and trust checks. It may refuse by throwing before a
    // request exists, and such a refusal is not reworded.
    auto call = _membershipCall(makeCall(*api));
    Organization answered = co_await call;
    if (!self)
        removalRefuse(kVaultLockedSentence);
    orgs._putOrg(std::move(answered));
    _state._requireUnlocked();
    co_return trust;
}

QCoro::Task<> MemberRemovalActions::suspendMember(Organization organization, Member member, QString secret) {
    // The lambda refers to this coroutine's parameters. They stay alive because the change is
    // awaited before the method goes on.
    auto change =
        _changeMembership(organization.id, member.id, std::move(secret), kSuspendSelfSentence, [&](ZelvonApi& api) {
            return api.updateMemberStatus(organization.id, member.id, QStringLiteral("suspended"));
        });
    co_await change;
    auto after = _afterMembershipChange(organization.id);
    co_await after;
}

QCoro::Task<> MemberRemovalActions::reinstateMember(Organization organization, Member member, QString secret) {
    // Bringing a member back takes no access away, so the organizations are only refreshed and no
    // key maintenance is started.
    auto change = _changeMembership(organization.id, member.id, std::move(secret), nullptr, [&](ZelvonApi& api) {
        return api.updateMemberStatus(organization.id, member.id, QStringLiteral("active"));
    });
    co_await change;
    auto refresh = removalRefresh(this);
    co_await refresh;
}

// The order matters: the server takes the new role first, then the member gets a new certificate
// on a new roster, then group keys are granted under that trust. Maintenance comes last and works
// from the result.
QCoro::Task<> MemberRemovalActions::demoteAdmin(Organization organization, Member member, QString secret) {
    QPointer<AppState> self(&_state);
    auto change =
        _changeMembership(organization.id, member.id, std::move(secret), kDemoteSelfSentence, [&](ZelvonApi& api) {
            // Evaluated before the request is built, so demoting someone who is not an admin
            // changes nothing on the server.
            if (member.role != OrgRole::admin)
                removalRefuse(kDemoteNonAdminSentence);
            return api.updateMemberRole(organization.id, member.id, OrgRole::member);
        });
    const OrganizationTrust trust = co_await change;
    Organizations& orgs = _organizations;
    const std::string userId = member.id.toStdString();
    std::optional<MemberCertificate> noted;
    if (trust.isMember(userId))
        noted = trust.member(userId);

    // A member who was never certified has nothing to reissue, so no roster is signed and the
    // method goes straight to the grants.
    if (noted) {
        const MemberCertificate certificate = *noted;
        const QString memberId = member.id;
        // Certificate and id are captured by value, since the function is moved into another
        // coroutine and called there. The member's keys and key version stay the same; only the
        // role and the serial, which is the next roster version, are new.
        KeyMaintenanceTasks::Reissue reissue = [certificate, memberId](const OrgIdentity& identity,
                                                                       std::int64_t serial) {
            const AccountPublicKeys keys{certificate.encryption, certificate.signing};
            const std::string token =
                issueMemberCertificate(identity, keys, org_role::member, serial, certificate.userId,
                                       certificateAccountKeyVersion(certificate));
            return std::map<QString, QString>{{memberId, QString::fromStdString(token)}};
        };
        auto publish = _keyMaintenanceTasks._publishNextRoster(orgs._org(organization.id),
                                                               orgs._managedTrust(organization.id), std::move(reissue));
        co_await publish;
        if (!self)
            removalRefuse(kVaultLockedSentence);
        _state._requireUnlocked();
    }

    auto regrant = _regrantGroupKeys(organization.id);
    co_await regrant;
    if (!self)
        removalRefuse(kVaultLockedSentence);
    auto after = _afterMembershipChange(organization.id);
    co_await after;
}

QCoro::Task<> MemberRemovalActions::leaveOrganization(QString organizationId, QString secret) {
    QPointer<AppState> self(&_state);
    auto check = _checkSecret(std::move(secret));
    co_await check;
    // No managed trust is asked for here, so leaving works even where this device cannot manage
    // the organization.
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto call = _membershipCall(api->leaveOrganization(organizationId));
    co_await call;
    if (!self)
        removalRefuse(kVaultLockedSentence);
    _state._requireUnlocked();
    // No vault ids are passed, because they are found through the organization. This comes before
    // the save, so the stored keyring no longer contains the organization's pins and old keys.
    _forgetOrganization(organizationId, {}, *_state.keyringData);
    auto save = _saveKeyring();
    co_await save;
    if (!self)
        removalRefuse(kVaultLockedSentence);
    std::vector<Organization> kept;
    for (const Organization& organization : _state.organizations) {
        if (organization.id != organizationId)
            kept.push_back(organization);
    }
    _state.organizations = std::move(kept);
    ++_state._localWrites;
    // Listeners see the organization gone at once, without waiting for the refresh that follows.
    _state.notify();
    auto refresh = removalRefresh(this);
    co_await refresh;
}

// ---- Revocations ----

QCoro::Task<bool> MemberRemovalActions::_applyRevocations() {
    QPointer<AppState> self(&_state);
    if (!_state.keyringData || !_state.api)
        co_return false;
    const std::optional<RevocationNotices> notices = _state.api->syncNotices().revocations;
    if (!notices)
        co_return false;
    KeyringData& data = *_state.keyringData;
    // Copied, as the stored counter changes below. Without one, no entry is applied and the
    // server's counter is just taken as the starting point.
    const std::optional<std::int64_t> held = data.revocationCounter;

    std::int64_t running = notices->counter;
    bool relevantSeen = false;
    bool ended = false;
    if (held) {
        running = *held;
        std::vector<RevocationEntry> entries = notices->revoked;
        // Entries at or below the running counter are skipped, so they must come in rising order.
        // With 5 held and the entries 7 and 6, taking 7 first would make 6 look already handled.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const RevocationEntry& a, const RevocationEntry& b) { return a.counter < b.counter; });
        for (const RevocationEntry& entry : entries) {
            if (entry.counter <= running)
                continue;
            // A revocation aimed at another device does nothing here, but still moves the counter
            // forward.
            const bool relevant = entry.scope != QStringLiteral("device") || entry.deviceId == data.deviceId;
            if (relevant) {
                relevantSeen = true;
                const std::set<QString> vaultIds(entry.vaultIds.begin(), entry.vaultIds.end());
                if (entry.scope == QStringLiteral("account") || entry.scope == QStringLiteral("device"))
                    ended = true;
                else if (entry.scope == QStringLiteral("organization") && entry.organizationId)
                    _forgetOrganization(*entry.organizationId, vaultIds, data);
                else
                    _forgetVaults(vaultIds, data);
            }
            running = entry.counter;
        }
        // While more entries wait, the counter stays at the last one seen. From 5 with the entries
        // 6 and 7 and a server counter of 12, it stops at 7 so that 8 to 12 are still fetched;
        // without more, it moves to 12.
        if (!notices->hasMore)
            running = std::max(running, notices->counter);
    }

    if (ended) {
        // An account entry among the notices selects the deactivated code, otherwise the device
        // code is used. The method then returns without saving the counter.
        const bool deactivated =
            std::any_of(notices->revoked.begin(), notices->revoked.end(),
                        [](const RevocationEntry& entry) { return entry.scope == QStringLiteral("account"); });
        FollowUps followUps;
        Q_EMIT accessEnded(QString::fromUtf8(deactivated ? kAccountDeactivatedCode : kDeviceRevokedCode), followUps);
        auto end = followUps.finish();
        co_await end;
        co_return true;
    }
    // Nothing was applied and the counter did not move, so the keyring is not written again.
    if (held && running == *held && !relevantSeen)
        co_return false;
    data.revocationCounter = running;
    // The API gets the new position, so that later notices continue from there, and the keyring is
    // saved together with whatever the entries removed from it.
    _state.api->setRevocationsAfter(running);
    auto save = _saveKeyring();
    co_await save;
    co_return false;
}

} // namespace zelvon
