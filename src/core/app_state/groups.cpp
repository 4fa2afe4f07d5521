#include "core/app_state/groups.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include <QLoggingCategory>
#include <QPointer>

#include "core/api/api_exception.h"
#include "core/app_state/item_save.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/vault_recipients.h"
#include "crypto/encoding.h"
#include "crypto/key_wrap.h"

namespace zelvon {

Q_LOGGING_CATEGORY(groupKeysLog, "zelvon.state.groups")

namespace {

std::string groupsText(const QString& text) {
    return text.toStdString();
}

QString groupsQText(const std::string& text) {
    return QString::fromStdString(text);
}

[[noreturn]] void groupsRefuse(const char* sentence) {
    throw ApiException(QString::fromUtf8(sentence));
}

// The name the organization lists for the user id, or "That person".
QString groupsMemberName(const Organization& organization, const QString& userId) {
    for (const Member& member : organization.members) {
        if (member.id == userId)
            return member.name;
    }
    return QStringLiteral("That person");
}

bool groupsContains(const std::vector<QString>& list, const QString& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Wipes a key that was made for the server unless it was handed over to the state.
struct GroupsKeyWipe {
    SymmetricKey* key;
    bool kept = false;
    ~GroupsKeyWipe() {
        if (!kept)
            key->wipeKey();
    }
};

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
    QPointer<AppState> self(&_state);
    if (!_state.trusts.contains(organizationId))
        groupsRefuse(kOrgNotVerifiedSentence);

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
    _state.part<Organizations>()._putOrg(answered);

    std::set<QString> fresh;
    std::optional<Group> last;
    for (const Group& group : answered.groups) {
        if (!before.contains(group.id)) {
            fresh.insert(group.id);
            last = group;
        }
    }
    if (!last && !answered.groups.empty())
        last = answered.groups.back();
    if (!last)
        throw ApiException(QStringLiteral("The server did not list the new group. Refresh and try again."));

    auto keyGroups = _keyNewGroups(answered, std::move(fresh));
    co_await keyGroups;
    co_return Group(*last);
}

QCoro::Task<> Groups::setGroupMembers(QString organizationId, QString groupId, std::vector<QString> memberIds) {
    QPointer<AppState> self(&_state);
    const Organization organization = _state.part<Organizations>()._org(organizationId);
    const auto group = std::find_if(organization.groups.begin(), organization.groups.end(),
                                    [&](const Group& listed) { return listed.id == groupId; });
    if (group == organization.groups.end())
        throw ApiException(QStringLiteral("This group is not listed any more. Refresh and try again."));
    const auto trustFound = _state.trusts.find(organizationId);
    const std::optional<QString> vaultId =
        trustFound == _state.trusts.end() ? std::nullopt : _groupVault(organization, *group);
    if (trustFound == _state.trusts.end() || !vaultId || !_state._vaultKeys.contains(*vaultId))
        groupsRefuse(kNoGroupKeySentence);
    const OrganizationTrust trust = trustFound->second;
    const SymmetricKey key = _state._vaultKeys.at(*vaultId);
    const QString userId = _state.keyringData->user.id;

    std::vector<QString> added;
    for (const QString& memberId : memberIds) {
        if (groupsContains(group->memberIds, memberId) || groupsContains(added, memberId))
            continue;
        added.push_back(memberId);
        if (memberId == userId || trust.isMember(groupsText(memberId)))
            continue;
        throw ApiException(groupsMemberName(organization, memberId) + QString::fromUtf8(kNotAdmittedSuffix));
    }
    std::vector<QString> removed;
    for (const QString& memberId : group->memberIds) {
        if (!groupsContains(memberIds, memberId))
            removed.push_back(memberId);
    }

    std::vector<MemberKey> grants = _sealFor(key, added, &trust);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto change = api->setGroupMembers(organizationId, groupId, memberIds, std::move(grants));
    Organization answered = co_await change;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _state.part<Organizations>()._putOrg(answered);
    _state._requireUnlocked();

    auto record = _state.part<VaultRecipients>()._recordRecipients(*vaultId, memberIds, true);
    co_await record;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _state._requireUnlocked();

    if (!removed.empty()) {
        auto list = api->vaults();
        std::vector<Vault> vaults = co_await list;
        if (!self)
            groupsRefuse(kVaultLockedSentence);
        _state.vaults = vaults;
        std::optional<std::int64_t> serverVersion;
        if (const Vault* listed = groupsListedVault(vaults, *vaultId))
            serverVersion = listed->keyVersion;
        _state._requireUnlocked();
        bool covered = false;
        {
            auto ask = _state.part<KeyMaintenance>()._rotatedByMaintenance(organizationId, *vaultId);
            covered = co_await ask;
            if (!self)
                groupsRefuse(kVaultLockedSentence);
        }
        if (!covered) {
            auto rotate = _rotateVault(*vaultId, memberIds, trust, serverVersion);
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
    for (const PendingGrant& grant : grants)
        puts.push_back(_putGrant(grant.org, grant.group, grant.member));
    std::exception_ptr failure;
    for (std::size_t i = 0; i < puts.size(); ++i) {
        try {
            const QString vaultId = co_await puts[i];
            if (!self)
                continue;
            const PendingGrant& grant = grants[i];
            auto record = _state.part<VaultRecipients>()._recordRecipients(vaultId, {grant.member.id}, false);
            co_await record;
            if (!self)
                continue;
            auto pin = _state.part<Organizations>()._pinMemberLabel(grant.org.id, grant.member);
            co_await pin;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    auto refresh = _state.part<RefreshCycle>().refresh();
    co_await refresh;
}

QCoro::Task<QString> Groups::_putGrant(Organization organization, Group group, Member member) {
    QPointer<AppState> self(&_state);
    const auto trustFound = _state.trusts.find(organization.id);
    const std::optional<QString> vaultId =
        trustFound == _state.trusts.end() ? std::nullopt : _groupVault(organization, group);
    if (trustFound == _state.trusts.end() || !vaultId || !_state._vaultKeys.contains(*vaultId))
        groupsRefuse(kNoGroupKeySentence);
    const OrganizationTrust trust = trustFound->second;
    const SymmetricKey key = _state._vaultKeys.at(*vaultId);

    std::vector<MemberKey> grants = _sealFor(key, {member.id}, &trust);
    if (grants.empty())
        throw ApiException(member.name + QString::fromUtf8(kNotCertifiedSuffix));
    std::shared_ptr<ZelvonApi> api = _state.api;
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
    for (const Organization& organization : _state.organizations) {
        const auto trust = _state.trusts.find(organization.id);
        if (trust == _state.trusts.end() || !trust->second.isManager())
            continue;
        for (const Group& group : organization.groups) {
            const std::optional<QString> vaultId = _groupVault(organization, group);
            if (!vaultId || !_state._vaultKeys.contains(*vaultId))
                continue;
            for (const Member& member : organization.members) {
                if (groupsContains(group.ungrantedMemberIds, member.id) &&
                    trust->second.isMember(groupsText(member.id)))
                    out.push_back(PendingGrant{group, member, organization});
            }
        }
    }
    return out;
}

// ---- Vault keys ----

std::optional<QString> Groups::_groupVault(const Organization& organization, const Group& group) const {
    const Vault* vault = groupsListedVault(_state.vaults, group.vaultId);
    if (!vault || vault->groupId != group.id || vault->organizationId != organization.id)
        return std::nullopt;
    if (_state.keyringData) {
        const auto recorded = _state.keyringData->vaultOrgs.find(vault->id);
        if (recorded != _state.keyringData->vaultOrgs.end() && recorded->second != organization.id)
            return std::nullopt;
    }
    if (!_state.part<ItemSave>()._mayShare(vault->id))
        return std::nullopt;
    return vault->id;
}

QCoro::Task<> Groups::_createVaultKey(QString vaultId, std::int64_t version, std::vector<QString> recipients,
                                      std::optional<OrganizationTrust> trust) {
    QPointer<AppState> self(&_state);
    _state._requireUnlocked();
    SymmetricKey key = SymmetricKey::generate(groupsText(vaultId), static_cast<int>(version));
    GroupsKeyWipe wipe{&key};
    const OrganizationTrust* trustOf = trust ? &*trust : nullptr;
    std::vector<MemberKey> grants = _sealFor(key, recipients, trustOf);
    std::optional<QString> recovery = _recoveryWrap(key, trustOf);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto put = api->putVaultKeys(vaultId, version, std::move(grants), std::move(recovery));
    co_await put;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _state._requireUnlocked();
    _state._vaultKeys.insert_or_assign(vaultId, key);
    wipe.kept = true;
}

std::optional<QString> Groups::_recoveryWrap(const SymmetricKey& key, const OrganizationTrust* trust) const {
    if (!trust || !trust->roster().recoveryKey || !_state.part<ItemSave>()._mayShare(groupsQText(key.id())))
        return std::nullopt;
    if (!_state.keyringData || !_state.keyringData->account)
        groupsRefuse(kVaultLockedSentence);
    return groupsQText(wrapVaultKeyForRecovery(key, *trust->roster().recoveryKey, trust->organizationId(),
                                               _state.keyringData->account->sign));
}

QCoro::Task<> Groups::_keyNewGroups(Organization organization, std::set<QString> groupIds) {
    QPointer<AppState> self(&_state);
    std::optional<OrganizationTrust> trust;
    if (const auto found = _state.trusts.find(organization.id); found != _state.trusts.end())
        trust = found->second;
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto list = api->vaults();
    std::vector<Vault> vaults = co_await list;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _state.vaults = vaults;

    for (const Group& group : organization.groups) {
        if (!groupIds.contains(group.id))
            continue;
        const Vault* vault = groupsListedVault(_state.vaults, group.vaultId);
        if (!vault || vault->wrappedKey || !trust)
            continue;
        const std::optional<QString> vaultId = _groupVault(organization, group);
        if (!vaultId || _state._vaultKeys.contains(*vaultId) || _keyingVaults.contains(*vaultId))
            continue;
        const std::int64_t version = vault->keyVersion;
        _state._requireUnlocked();
        const QString userId = _state.keyringData->user.id;
        // Another group made meanwhile lists this one as new too: only one of them makes its key.
        _keyingVaults.insert(*vaultId);
        std::exception_ptr failure;
        try {
            auto create = _createVaultKey(*vaultId, version, {userId}, trust);
            co_await create;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self)
            groupsRefuse(kVaultLockedSentence);
        _keyingVaults.erase(*vaultId);
        if (failure)
            std::rethrow_exception(failure);
        _state._requireUnlocked();
        _state.keyringData->vaultRecipients[*vaultId] = {userId};
        _state.keyringData->vaultOrgs[*vaultId] = organization.id;
        _state.keyringData->vaultVersions[*vaultId] = version;
        auto save = _saveKeyring();
        co_await save;
        if (!self)
            groupsRefuse(kVaultLockedSentence);
    }

    auto again = api->vaults();
    std::vector<Vault> reloaded = co_await again;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _state.vaults = reloaded;
    _state.notify();
}

// ---- Rotation ----

std::vector<RotationItem> Groups::_rewrapAll(const std::vector<RotationItem>& items, const SymmetricKey& oldKey,
                                             const SymmetricKey& newKey) {
    std::vector<RotationItem> out;
    out.reserve(items.size());
    for (const RotationItem& item : items) {
        try {
            RotationItem next;
            next.id = item.id;
            next.itemKeyVersion = item.itemKeyVersion;
            const std::string itemId = groupsText(item.id);
            if (!item.wrappedItemKey.isEmpty()) {
                const RewrapResult rewrapped =
                    rewrapItem(oldKey, itemId, static_cast<int>(item.itemKeyVersion),
                               groupsText(item.encryptedMetadata), newKey, groupsText(item.wrappedItemKey));
                next.encryptedMetadata = groupsQText(rewrapped.metadata);
                next.wrappedItemKey = groupsQText(rewrapped.wrappedItemKey);
            } else {
                const Json metadata = decryptItemMetadata(groupsText(item.encryptedMetadata), oldKey, itemId);
                next.encryptedMetadata = groupsQText(encryptItemMetadata(metadata, newKey, itemId));
            }
            next.targets = _rewrapTargets(item.id, item.targets, oldKey, newKey);
            out.push_back(std::move(next));
        } catch (const CryptoError& failure) {
            qCDebug(groupKeysLog, "An item that does not open with the old vault key stays as it is: %s",
                    failure.what());
        }
    }
    return out;
}

std::vector<ItemTarget> Groups::_rewrapTargets(const QString& itemId, const std::vector<ItemTarget>& targets,
                                               const SymmetricKey& oldKey, const SymmetricKey& newKey) {
    std::vector<ItemTarget> out;
    out.reserve(targets.size());
    const std::string id = groupsText(itemId);
    for (const ItemTarget& target : targets) {
        const std::string targetId = groupsText(target.targetId);
        const Json value = decryptItemTarget(groupsText(target.encryptedTarget), oldKey, id, targetId);
        out.push_back(ItemTarget{target.targetId, groupsQText(encryptItemTarget(value, newKey, id, targetId))});
    }
    return out;
}

QCoro::Task<> Groups::_rotateVault(QString vaultId, std::vector<QString> recipients, OrganizationTrust trust,
                                   std::optional<std::int64_t> serverKeyVersion) {
    QPointer<AppState> self(&_state);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto fetch = api->vaultRotationMaterial(vaultId);
    std::vector<RotationItem> material = co_await fetch;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _state._requireUnlocked();

    const auto held = _state._vaultKeys.find(vaultId);
    if (held == _state._vaultKeys.end())
        groupsRefuse(kNoGroupKeySentence);
    SymmetricKey oldKey = held->second;
    const std::int64_t newVersion = serverKeyVersion && *serverKeyVersion > oldKey.version()
                                        ? *serverKeyVersion
                                        : static_cast<std::int64_t>(oldKey.version()) + 1;
    SymmetricKey newKey = SymmetricKey::generate(groupsText(vaultId), static_cast<int>(newVersion));
    GroupsKeyWipe wipeNew{&newKey};

    std::vector<RotationItem> rewrapped = _rewrapAll(material, oldKey, newKey);

    _state.keyringData->oldVaultKeys[vaultId] =
        QString::number(oldKey.version()) + QLatin1Char(':') + groupsQText(toBase64Url(oldKey.bytes()));
    auto keep = _saveKeyring();
    co_await keep;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _state._requireUnlocked();

    std::vector<MemberKey> grants = _sealFor(newKey, recipients, &trust);
    std::optional<QString> recovery = _recoveryWrap(newKey, &trust);
    auto rotate = api->rotateVault(vaultId, std::move(rewrapped), newVersion, std::move(grants), std::move(recovery));
    co_await rotate;
    if (!self)
        groupsRefuse(kVaultLockedSentence);
    _state._requireUnlocked();

    oldKey.wipeKey();
    _state._vaultKeys.insert_or_assign(vaultId, newKey);
    wipeNew.kept = true;
    _state.keyringData->oldVaultKeys.erase(vaultId);
    _state.keyringData->vaultVersions[vaultId] = newVersion;
    auto save = _saveKeyring();
    co_await save;
    if (!self)
        groupsRefuse(kVaultLockedSentence);

    for (auto lease = _state._leases.begin(); lease != _state._leases.end();) {
        const auto item = _state._encrypted.find(lease->first);
        if (item == _state._encrypted.end() || item->second.vaultId != vaultId) {
            ++lease;
            continue;
        }
        if (lease->second)
            lease->second->drop();
        lease = _state._leases.erase(lease);
    }

    auto refresh = _state.part<RefreshCycle>().refresh();
    co_await refresh;
}

QCoro::Task<> Groups::_finishRotations() {
    QPointer<AppState> self(&_state);
    auto resume = _resumeRewraps();
    co_await resume;
    if (!self || _state.stage != AppStage::ready || !_state.keyringData || !_state.keyringData->account)
        co_return;

    for (const Organization& organization : _state.organizations) {
        const auto trust = _state.trusts.find(organization.id);
        if (trust == _state.trusts.end() || !trust->second.isManager())
            continue;
        for (const Group& group : organization.groups) {
            const std::optional<QString> vaultId = _groupVault(organization, group);
            if (!vaultId)
                continue;
            const Vault* vault = groupsListedVault(_state.vaults, *vaultId);
            const auto key = _state._vaultKeys.find(*vaultId);
            if (!vault || key == _state._vaultKeys.end() || key->second.version() >= vault->keyVersion)
                continue;
            if (_state.part<KeyMaintenance>()._maintenanceCovers(*vaultId))
                continue;
            const QString attempt = *vaultId + QLatin1Char(':') + QString::number(vault->keyVersion);
            if (_finishedRotations.contains(attempt))
                continue;
            _finishedRotations.insert(attempt);
            const std::vector<QString> recipients =
                _state.part<VaultRecipients>()._knownRecipients(*vaultId, group.memberIds);
            const OrganizationTrust held = trust->second;
            const QString rotatedVault = *vaultId;
            const std::int64_t target = vault->keyVersion;
            try {
                auto rotate = _rotateVault(rotatedVault, recipients, held, target);
                co_await rotate;
            } catch (const std::exception& failure) {
                qCDebug(groupKeysLog, "An outstanding vault key rotation failed: %s", failure.what());
            }
            co_return;
        }
    }
}

QCoro::Task<> Groups::_resumeRewraps() {
    QPointer<AppState> self(&_state);
    if (!_state.keyringData)
        co_return;
    const std::map<QString, QString> entries = _state.keyringData->oldVaultKeys;
    for (const auto& [vaultId, entry] : entries) {
        if (!self || !_state.keyringData)
            co_return;
        const qsizetype cut = entry.indexOf(QLatin1Char(':'));
        if (cut < 0)
            continue;
        bool number = false;
        const std::int64_t savedVersion = entry.left(cut).toLongLong(&number);
        if (!number)
            continue;
        const auto current = _state._vaultKeys.find(vaultId);
        if (current == _state._vaultKeys.end())
            continue;
        const SymmetricKey currentKey = current->second;

        if (savedVersion >= currentKey.version()) {
            _state.keyringData->oldVaultKeys.erase(vaultId);
            auto save = _saveKeyring();
            co_await save;
            continue;
        }

        Bytes bytes = fromBase64Url(groupsText(entry.mid(cut + 1)));
        SymmetricKey oldKey(groupsText(vaultId), static_cast<int>(savedVersion), std::move(bytes));
        GroupsKeyWipe wipeOld{&oldKey};
        try {
            std::shared_ptr<ZelvonApi> api = _state.api;
            auto fetch = api->vaultRotationMaterial(vaultId);
            std::vector<RotationItem> material = co_await fetch;
            if (!self)
                co_return;
            _state._requireUnlocked();
            std::vector<RotationItem> rewrapped = _rewrapAll(material, oldKey, currentKey);
            if (!rewrapped.empty()) {
                auto send = api->rotateVault(vaultId, std::move(rewrapped), currentKey.version(), {}, std::nullopt);
                co_await send;
                if (!self)
                    co_return;
                _state._requireUnlocked();
            }
            _state.keyringData->oldVaultKeys.erase(vaultId);
            auto save = _saveKeyring();
            co_await save;
        } catch (const std::exception& failure) {
            qCDebug(groupKeysLog, "An interrupted re-wrap is kept for the next pass: %s", failure.what());
        }
    }
}

// ---- Recipients ----

std::vector<MemberKey> Groups::_sealFor(const SymmetricKey& key, const std::vector<QString>& userIds,
                                        const OrganizationTrust* trust) const {
    if (!_state.keyringData || !_state.keyringData->account)
        groupsRefuse(kVaultLockedSentence);
    return _state.part<VaultRecipients>()._sealFor(key, userIds, trust);
}

QCoro::Task<> Groups::_saveKeyring() {
    if (!_state.keyringData)
        groupsRefuse(kVaultLockedSentence);
    std::shared_ptr<Keyring> keyring = _state.keyringRef();
    auto save = keyring->save(*_state.keyringData);
    co_await save;
}

} // namespace zelvon
