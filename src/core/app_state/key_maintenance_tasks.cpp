/*
 * Carries out single maintenance tasks: re-keying an exposed item, replacing the organization
 * identity key, splitting the recovery key again and signing a newer member list. Each task first
 * checks whether its work is possible or still needed, then builds the new key material locally,
 * sends it and stores the server's answer in AppState. The member list tasks share _liveMembers,
 * which refuses to go on while a live member lacks a fitting certificate. Opened keys are held by
 * guards that wipe them on every exit, and AppState is checked again after a wait before it is
 * used.
 */
#include "core/app_state/key_maintenance_tasks.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QPointer>
#include <QStringList>

#include "core/api/api_exception.h"
#include "core/app_state/approval_conversion.h"
#include "core/app_state/group_key_rotation.h"
#include "core/app_state/item_queries.h"
#include "core/app_state/item_save.h"
#include "core/app_state/organization_recovery.h"
#include "core/app_state/organizations.h"
#include "core/app_state/seen_markers.h"
#include "crypto/encoding.h"
#include "crypto/key_wrap.h"

namespace zelvon {

namespace {

// An exposed item that the vault's rule gates gets its new item key by being saved on request. When the rule no
// longer reached it by then, nothing was re-keyed, and the task must not be reported done.
QCoro::Task<> tasksConvertForRule(ApprovalConversion* conversion, const ItemQueries* queries, VaultItem item) {
    // Copied first, because the item is moved into the conversion on the next step.
    const QString itemId = item.id;
    auto converting = conversion->_convertForRule(std::move(item));
    const bool converted = co_await converting;
    if (converted)
        co_return;
    // A conversion that did nothing is still fine if the item has meanwhile become on request. An
    // item that is gone or still ungated fails the task, so it can be tried again.
    const VaultItem* now = queries->itemById(itemId);
    if (!now || !now->onRequest)
        throw MaintenanceError(QStringLiteral("rule_changed"),
                               QStringLiteral("The vault's approval rule no longer gates the item; its key is "
                                              "replaced on the next try."));
}

[[noreturn]] void tasksLocked() {
    throw ApiException(QString::fromUtf8(kVaultLockedSentence));
}

[[noreturn]] void tasksFail(const char* code, const QString& message) {
    throw MaintenanceError(QString::fromLatin1(code), message);
}

// Certificates carry the role as text, so the server's enum is turned into the same form before
// comparing.
std::string tasksRoleWord(OrgRole role) {
    return enumName(role);
}

// Wipes the identity key pairs the task opened or made, on every way out.
struct TasksIdentityWipe {
    // Holds plain pointers, so the identities must outlive this guard: declare them before it.
    std::vector<OrgIdentity*> identities;
    ~TasksIdentityWipe() {
        for (OrgIdentity* identity : identities)
            identity->wipeKey();
    }
};

// Points at the optionals rather than at keys, so a key assigned after the guard was made is wiped
// too, and one never assigned is skipped.
struct TasksKeyWipe {
    std::optional<SymmetricKey>* first;
    std::optional<SymmetricKey>* second;
    ~TasksKeyWipe() {
        if (*first)
            (*first)->wipeKey();
        if (*second)
            (*second)->wipeKey();
    }
};

TextPairs tasksPairs(const std::map<std::string, std::string>& map) {
    TextPairs out;
    for (const auto& [userId, text] : map)
        out.emplace_back(QString::fromStdString(userId), QString::fromStdString(text));
    return out;
}

} // namespace

// ---- Item key ----

QCoro::Task<QString> KeyMaintenanceTasks::_rotateItemKeyTask(MaintenanceTask task) {
    QPointer<AppState> self(&_state);
    ItemSave& save = _itemSave;
    const auto stored = task.itemId ? _state._encrypted.find(*task.itemId) : _state._encrypted.end();
    const VaultItem* listed = task.itemId ? _itemQueries.itemById(*task.itemId) : nullptr;
    if (stored == _state._encrypted.end() || listed == nullptr)
        tasksFail("item_unavailable", QStringLiteral("The item is not available on this device."));
    // Item and envelope are copied, since the lists they come from can be replaced during the
    // waits below.
    const VaultItem item = *listed;
    const EncryptedItem encrypted = stored->second;

    // The baseline names the key version that was exposed, or 1 if it is absent or not an integer.
    // With 3 exposed and the item at 4, the key was already replaced and the task ends; with 4
    // exposed and the item at 4, it goes on.
    std::int64_t exposed = 1;
    if (const auto found = task.baseline.find("item_key_version");
        found != task.baseline.end() && found->is_number_integer())
        exposed = found->get<std::int64_t>();
    if (exposed < item.itemKeyVersion)
        co_return QStringLiteral("item key already replaced");

    if (item.onRequest)
        tasksFail("unsupported", QStringLiteral("Approval-gated items are not re-keyed automatically: a new item key "
                                                "would end every approval other members hold."));
    if (item.type == VaultItemType::totp)
        tasksFail("unsupported", QStringLiteral("Authenticator seeds are re-enrolled at the issuer, not re-keyed."));
    if (item.type == VaultItemType::passkey)
        tasksFail("unsupported", QStringLiteral("A passkey's key cannot be re-keyed on this device."));

    const QString vaultId = item.vaultId;
    const auto held = _state._vaultKeys.find(vaultId);
    const auto vault = std::find_if(_state.vaults.begin(), _state.vaults.end(),
                                    [&](const Vault& candidate) { return candidate.id == vaultId; });
    // A new item key wrapped under an outdated group key would gain nothing. If the vault list
    // says version 4 and the device holds 3, the group key rotation has to come first. A vault
    // missing from the list passes as long as a key for it is held.
    if (held == _state._vaultKeys.end() || (vault != _state.vaults.end() && vault->keyVersion > held->second.version()))
        tasksFail("key_unavailable", QStringLiteral("The group key has to be replaced first."));
    const SymmetricKey vaultKey = held->second;

    // Here the conversion itself gives the item its new key, so the steps below are not run for
    // it.
    if (item.approvalByRule && !item.onRequest) {
        auto convert = tasksConvertForRule(&_approvalConversion, &_itemQueries, item);
        co_await convert;
        if (!self)
            tasksLocked();
        _state._requireUnlocked();
        co_return QStringLiteral("item key replaced, gated by the vault's approval rule");
    }

    std::shared_ptr<ZelvonApi> api = _state.api;
    QString metadata = encrypted.encryptedMetadata;
    // The local copy of the metadata may still be sealed under an earlier group key. The items are
    // then fetched again and this item's metadata is taken from the answer; if the item is not in
    // it, the local copy stays and the next check decides.
    if (GroupKeyRotation::_envelopeVersion(metadata) != static_cast<std::int64_t>(vaultKey.version())) {
        auto list = api->items();
        const std::vector<EncryptedItem> fresh = co_await list;
        if (!self)
            tasksLocked();
        _state._requireUnlocked();
        for (const EncryptedItem& candidate : fresh) {
            if (candidate.id == item.id) {
                metadata = candidate.encryptedMetadata;
                break;
            }
        }
    }
    try {
        // The decrypted result is dropped; this only proves that the metadata opens with the
        // current group key. The update sends it back unchanged, so stale metadata would be stored
        // again beside a key it does not match.
        decryptItemMetadata(metadata.toStdString(), vaultKey, item.id.toStdString());
    } catch (const CryptoError&) {
        tasksFail("metadata_stale", QStringLiteral("The item's details are not under the current group key yet."));
    }

    // The payload and its wrapped key come from a fresh release by the server, not from the local
    // copy.
    auto release = api->releaseItem(item.id);
    const ItemRelease released = co_await release;
    if (!self)
        tasksLocked();
    _state._requireUnlocked();

    std::optional<SymmetricKey> currentKey;
    std::optional<SymmetricKey> newKey;
    // Declared after both optionals, so it runs before they are destroyed, also when opening,
    // decrypting or the update throws.
    const TasksKeyWipe wipe{&currentKey, &newKey};
    currentKey = save._openItemKey(item, released, vaultKey);
    // Counts from the version the server released, not from the local listing: a released version
    // 4 gives 5, even if the list still showed 3.
    const std::int64_t newVersion = released.itemKeyVersion + 1;
    newKey = SymmetricKey::generate(item.id.toStdString(), static_cast<int>(newVersion));
    // The payload is decrypted under the old key and encrypted again under the new one, which is
    // then wrapped by the group key. The secret's content does not change.
    const QString payload = QString::fromStdString(
        encryptItemPayload(decryptItemPayload(released.encryptedPayload.toStdString(), *currentKey).value(), *newKey));
    const QString wrapped = QString::fromStdString(wrapItemKey(*newKey, vaultKey));

    ItemUpdateOptions options;
    // The item's exemption from approval is passed along with the update, so that the request
    // states it as it was.
    options.approvalExempt = item.approvalExempt;
    auto update = api->updateItem(item.id, metadata, payload, newVersion, wrapped, options);
    const EncryptedItem answered = co_await update;
    if (!self)
        tasksLocked();
    _state._requireUnlocked();

    save._dropLease(item.id);
    save._putItem(answered, item);
    _seenMarkers._noteSeen(answered);
    co_return QStringLiteral("item key v") + QString::number(newVersion);
}

// ---- Organization key ----

QCoro::Task<QString> KeyMaintenanceTasks::_rotateIdentityTask(QString organizationId) {
    QPointer<AppState> self(&_state);
    Organizations& orgs = _organizations;
    const Organization organization = orgs._org(organizationId);
    const OrganizationTrust trust = orgs._managedTrust(organizationId);
    if (!_state.keyringData || !_state.keyringData->account)
        tasksLocked();
    OrgIdentity identity = orgs._identityKey(organization, trust);
    // Declared before the guard, so the guard wipes it before it is destroyed.
    std::optional<IdentityRotation> rotation;
    TasksIdentityWipe wipe{{&identity}};

    // Runs before the new identity is made, so a member who needs admission stops the task with
    // nothing created or sent.
    const std::vector<MemberCertificate> live = _liveMembers(organization, trust);
    const Roster& roster = trust.roster();
    // The rotation certifies the live members anew and keeps the recovery key on the next roster
    // version. The account's signing key takes part as well, which is why an open keyring is
    // required above.
    rotation.emplace(rotateOrganizationIdentityWithMembers(identity, live, roster.token, roster.recoveryKey,
                                                           roster.version + 1, _state.keyringData->account->sign));
    // The new identity exists only from here on, so it joins the guard now.
    wipe.identities.push_back(&rotation->identity);
    const int version = rotation->identity.version();

    // Certificates, the new public key, its sealed copies and the rotation statement travel with
    // the roster in one request, so the server is not handed a new roster without the identity
    // that signed it.
    TrustUpload upload;
    upload.certificates = tasksPairs(rotation->certificates);
    upload.identity =
        Json{{"version", version}, {"key_id", rotation->identity.id()}, {"public_key", rotation->identity.encoded()}};
    upload.identityWraps = tasksPairs(rotation->identityWraps);
    upload.rotation = QString::fromStdString(rotation->rotation);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto put = api->putOrganizationTrust(organizationId, QString::fromStdString(rotation->roster), std::move(upload));
    Organization answered = co_await put;
    if (!self)
        tasksLocked();
    _state._requireUnlocked();
    orgs._putOrg(std::move(answered));
    // Both identities are wiped as soon as the answer is stored, rather than left open during the
    // wait for trust to be rebuilt. The guard's later wipe covers the failure paths.
    identity.wipeKey();
    rotation->identity.wipeKey();

    auto reopen = orgs._openTrust();
    co_await reopen;
    if (!self)
        tasksLocked();
    // Success on the server is not enough. The task counts as done only if the rebuilt trust has
    // the new identity version; a missing trust entry or an older version fails it.
    const auto followed = _state.trusts.find(organizationId);
    if (followed == _state.trusts.end() || followed->second.identity().version() != version)
        tasksFail("identity_not_followed",
                  QStringLiteral("The new organization key was stored but this device could not verify it."));
    co_return QStringLiteral("identity key v") + QString::number(version);
}

// ---- Recovery ----

QCoro::Task<QString> KeyMaintenanceTasks::_resplitRecoveryTask(QString organizationId) {
    QPointer<AppState> self(&_state);
    Organizations& orgs = _organizations;
    const Organization organization = orgs._org(organizationId);
    const OrganizationTrust trust = orgs._managedTrust(organizationId);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto ask = api->recoveryStatus(organizationId);
    const RecoveryStatus status = co_await ask;
    if (!self)
        tasksLocked();
    _state._requireUnlocked();
    // Without an existing split there is nothing to renew, and the task ends as done.
    if (!status.configured)
        co_return QStringLiteral("recovery is not set up");

    std::vector<QString> holders;
    // Holders are picked by certificate role. The call also throws if some live member is not
    // properly certified, which stops the split before any share is made.
    for (const MemberCertificate& certificate : _liveMembers(organization, trust)) {
        if (certificate.role == "owner" || certificate.role == "admin")
            holders.push_back(QString::fromStdString(certificate.userId));
    }
    if (holders.empty())
        tasksFail("invalid_state", QStringLiteral("No certified owner or admin is left to hold a share."));
    // Keeps the threshold reachable. A stored 3 with two holders left becomes 2; a stored value
    // below 1 counts as 2, and with a single holder that becomes 1.
    std::int64_t threshold = status.threshold < 1 ? 2 : status.threshold;
    threshold = std::clamp<std::int64_t>(threshold, 1, static_cast<std::int64_t>(holders.size()));

    // Taken before the holders are moved into the call, as the answer text still needs the number.
    const std::size_t count = holders.size();
    auto split = _organizationRecovery.setUpRecovery(organizationId, std::move(holders), threshold);
    co_await split;
    co_return QStringLiteral("recovery key split among ") + QString::number(count) + QStringLiteral(", ") +
        QString::number(threshold) + QStringLiteral(" needed");
}

// ---- Roster ----

QCoro::Task<QString> KeyMaintenanceTasks::_publishRosterTask(QString organizationId) {
    QPointer<AppState> self(&_state);
    Organizations& orgs = _organizations;
    const Organization organization = orgs._org(organizationId);
    const OrganizationTrust trust = orgs._managedTrust(organizationId);
    if (!_rosterOutdated(organization, trust))
        co_return QStringLiteral("roster already current");
    auto publish = _publishNextRoster(organization, trust);
    co_await publish;
    if (!self)
        tasksLocked();
    // The version is read from the rebuilt trust. If there is no entry for the organization, the
    // version that was signed, one above the old roster, is reported.
    const auto rebuilt = _state.trusts.find(organizationId);
    const std::int64_t version =
        rebuilt == _state.trusts.end() ? trust.roster().version + 1 : rebuilt->second.roster().version;
    co_return QStringLiteral("roster v") + QString::number(version);
}

// Walks the roster's members, not the organization's: an active member who is not on the roster
// yet does not make it outdated.
bool KeyMaintenanceTasks::_rosterOutdated(const Organization& organization, const OrganizationTrust& trust) const {
    for (const auto& [userId, entry] : trust.roster().members) {
        const QString id = QString::fromStdString(userId);
        const auto member = std::find_if(organization.members.begin(), organization.members.end(),
                                         [&](const Member& candidate) { return candidate.id == id; });
        if (member == organization.members.end() || !member->active || !trust.isMember(userId))
            return true;
        // A role changed on the server since the certificate was issued counts as outdated.
        // isMember was tested above, so the certificate lookup has an entry to find.
        if (trust.member(userId).role != tasksRoleWord(member->role))
            return true;
    }
    return false;
}

std::vector<MemberCertificate> KeyMaintenanceTasks::_liveMembers(const Organization& organization,
                                                                 const OrganizationTrust& trust,
                                                                 const std::set<QString>& skip) const {
    // Without keyring data this is an empty id, and the exception for the user's own entry below
    // does not apply.
    const QString self = _state.keyringData ? _state.keyringData->user.id : QString();
    std::vector<MemberCertificate> out;
    QStringList noted;
    for (const Member& member : organization.members) {
        // A member without an account key statement is left out quietly, because there are no
        // stated keys to certify. The user's own entry is kept even without one.
        if (!member.active || skip.contains(member.id) || (!member.accountKeyStatement && member.id != self))
            continue;
        const std::string userId = member.id.toStdString();
        if (trust.isMember(userId)) {
            MemberCertificate certificate = trust.member(userId);
            // A certificate with another role is treated like a missing one: signing it again
            // would confirm a role the member no longer has. Execution falls through to the list
            // of people to admit.
            if (certificate.role == tasksRoleWord(member.role)) {
                out.push_back(std::move(certificate));
                continue;
            }
        }
        noted << (member.name.isEmpty() ? member.email : member.name);
    }
    // The names are gathered over the whole loop, so one failure lists everybody concerned instead
    // of stopping at the first.
    if (!noted.isEmpty())
        tasksFail("admission_required",
                  noted.join(QStringLiteral(", ")) +
                      QStringLiteral(" must be admitted (again) before the member list can be signed: compare their "
                                     "safety number under Teams."));
    return out;
}

QCoro::Task<> KeyMaintenanceTasks::_publishNextRoster(Organization organization, OrganizationTrust trust,
                                                      Reissue reissue) {
    QPointer<AppState> self(&_state);
    Organizations& orgs = _organizations;
    OrgIdentity identity = orgs._identityKey(organization, trust);
    std::optional<QString> roster;
    std::map<QString, QString> reissued;
    {
        // The guard's scope ends before the upload, so the identity key is not open during the
        // network wait. A throw from the reissue or from _liveMembers wipes it too.
        const TasksIdentityWipe wipe{{&identity}};
        // The same number goes to the reissue and to the roster, so new certificates carry the
        // version of the list they first appear on.
        const std::int64_t version = trust.roster().version + 1;
        if (reissue)
            reissued = reissue(identity, version);
        // Members with a new certificate are skipped below. Their old one may hold the former
        // role, for which _liveMembers would demand a new admission; their new tokens are added
        // afterwards.
        std::set<QString> skip;
        for (const auto& [userId, token] : reissued)
            skip.insert(userId);
        std::vector<std::string> tokens;
        for (const MemberCertificate& certificate : _liveMembers(organization, trust, skip))
            tokens.push_back(certificate.token);
        for (const auto& [userId, token] : reissued)
            tokens.push_back(token.toStdString());
        roster = QString::fromStdString(
            createRoster(identity, tokens, version, trust.roster().token, trust.roster().recoveryKey));
    }

    TrustUpload upload;
    for (const auto& [userId, token] : reissued)
        upload.certificates.emplace_back(userId, token);
    std::shared_ptr<ZelvonApi> api = _state.api;
    auto put = api->putOrganizationTrust(organization.id, *roster, std::move(upload));
    Organization answered = co_await put;
    if (!self)
        tasksLocked();
    _state._requireUnlocked();
    // The answered organization is stored before trust is rebuilt, so callers that ask for the
    // trust afterwards can work with the new roster.
    orgs._putOrg(std::move(answered));
    auto reopen = orgs._openTrust();
    co_await reopen;
}

} // namespace zelvon
