// The demo server's organization trust, recovery, vault rotation and key-maintenance tasks. Trust material is
// stored as it comes: the demo verifies no signature and opens no key.
#include <algorithm>
#include <chrono>

#include "core/demo/mock_zelvon_api.h"
#include "crypto/encoding.h"
#include "crypto/statements.h"

namespace zelvon {

namespace {

// How long a claim on a maintenance task lasts from the claim or the last checkpoint.
constexpr std::chrono::seconds taskHold{600};

// A failed task is not done: it can still be claimed again, and maintenanceTasks still settles it
// once no work is left.
bool isDone(const MockTask& task) {
    return task.status == QString::fromLatin1(MaintenanceTaskStatus::done);
}

// An integer member of an object, else the fallback.
std::int64_t integerOf(const Json& object, const char* name, std::int64_t fallback) {
    // The fallback also stands in for values of the wrong type, so a caller cannot tell a missing
    // member from a malformed one. A version written as the text "3" counts as absent.
    if (!object.is_object())
        return fallback;
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer())
        return fallback;
    return found->get<std::int64_t>();
}

// Marked noreturn so that _findTask, which must answer a reference, can end in this call without a
// return of its own.
[[noreturn]] void refuseTask(const QString& message, int status, const std::string& code) {
    throw demoRefusal(message, status, code);
}

// The demo user's view of a stored recovery session.
RecoverySession mockRecoveryView(const MockServerState& state, const MockRecoverySession& stored) {
    // The view is worked out on a copy at each call, so the stored session never carries the flags
    // below, and they follow the current split and approver list.
    RecoverySession out = stored.session;
    const MockRecovery* split = state.recovery.find(stored.session.organizationId);
    // Holding is judged by the split stored now, not the one in force when the session was opened.
    // A new split can therefore give or take the right to approve or to fetch a share in a running
    // session.
    const bool holds = split != nullptr && split->shares.contains(demoUserId);
    const bool approved =
        std::find(stored.approvers.begin(), stored.approvers.end(), demoUserId) != stored.approvers.end();
    const QString& status = stored.session.status;
    out.approvals = static_cast<std::int64_t>(stored.approvers.size());
    // For a holder who has not approved, a collecting session gives canApprove and canCancel but
    // not canFetchShare. Once enough approvals turn it to open, canApprove is false, and canCancel
    // and canFetchShare are true. A closed or cancelled session leaves all three false.
    out.canApprove = holds && !approved && status == QStringLiteral("collecting");
    out.canCancel = status == QStringLiteral("collecting") || status == QStringLiteral("open");
    out.canFetchShare = holds && status == QStringLiteral("open");
    return out;
}

// The organization has to match as well as the id, so a session of another organization is
// answered exactly like an unknown one. The reference stays valid while further sessions are
// added, because the map keeps its entries in a list.
MockRecoverySession& mockRecoverySession(MockServerState& state, const QString& organizationId,
                                         const QString& sessionId) {
    MockRecoverySession* stored = state.recoverySessions.find(sessionId);
    if (stored == nullptr || stored->session.organizationId != organizationId)
        MockServerCore::refuseNotFound(QStringLiteral("Recovery session"));
    return *stored;
}

// Closed and cancelled sessions are refused just like collecting ones, so ending a session also
// ends access to its share, its copies and the storing of recovered keys.
void mockRequireApproved(const MockRecoverySession& stored) {
    if (stored.session.status != QStringLiteral("open"))
        throw demoRefusal(QStringLiteral("This recovery has not been approved."), 409, "recovery_not_approved");
}

// Picks the vaults by the session's target, with the group taking precedence over the user. Take
// group A with members u1 and u2, and group B with member u2. A session for u1 gives A's vault,
// one for u2 gives both, and one for a member of neither group gives both too, since the list for
// that user is empty.
std::vector<QString> mockRecoveryVaults(const MockServerState& state, const RecoverySession& session) {
    std::vector<QString> all;
    std::vector<QString> ofUser;
    for (const Organization& organization : state.organizations) {
        if (organization.id != session.organizationId)
            continue;
        for (const Group& group : organization.groups) {
            if (session.groupId && group.id == *session.groupId)
                return {group.vaultId};
            all.push_back(group.vaultId);
            if (session.userId &&
                std::find(group.memberIds.begin(), group.memberIds.end(), *session.userId) != group.memberIds.end())
                ofUser.push_back(group.vaultId);
        }
    }
    // Reached when the session's group is no longer in the organization. Answering nothing keeps a
    // session meant for one group from widening to every vault.
    if (session.groupId)
        return {};
    return ofUser.empty() ? all : ofUser;
}

} // namespace

// ---- Trust ----

Organization MockServerCore::putOrganizationTrust(const QString& organizationId, const QString& roster,
                                                  const std::vector<std::pair<QString, QString>>& certificates,
                                                  const std::optional<Json>& identity,
                                                  const std::vector<std::pair<QString, QString>>& identityWraps,
                                                  const std::optional<QString>& rotation) {
    // Looked up before any trust is stored. The index still fits at the end because nothing in
    // between touches the list of organizations.
    const std::size_t index = organizationIndex(organizationId);
    MockTrust* trust = _state.trust.find(organizationId);
    if (trust == nullptr)
        trust = &_state.trust.set(organizationId, MockTrust{});
    // An upload without an identity keeps the stored one, and a rotation statement is added to the
    // earlier ones. The roster, by contrast, is replaced on every call.
    if (identity.has_value())
        trust->identity = identity;
    if (rotation.has_value())
        trust->rotations.push_back(*rotation);
    trust->roster = roster;
    // Certificates and wraps are merged by user: a user missing from the upload keeps the earlier
    // entry, and one named twice ends up with the last.
    for (const auto& [userId, certificate] : certificates)
        trust->certificates.set(userId, certificate);
    for (const auto& [userId, wrap] : identityWraps)
        trust->identityWraps.set(userId, wrap);
    return view(_state.organizations[index]);
}

// Does not look the organization up, and creates the trust record if there is none. Such a record
// holds only the pin, so rosterVersion and identityVersion still answer 0 for it. There is one pin
// per user, and a later one replaces it.
void MockServerCore::putOrganizationPin(const QString& organizationId, const QString& pin) {
    MockTrust* trust = _state.trust.find(organizationId);
    if (trust == nullptr)
        trust = &_state.trust.set(organizationId, MockTrust{});
    trust->pins.set(demoUserId, pin);
}

// Parses the roster anew on each call. No roster and an unreadable roster both give nullopt, which
// is why rosterVersion looks at the stored text itself to tell them apart.
std::optional<Json> MockServerCore::_rosterBody(const QString& organizationId) const {
    const MockTrust* trust = _state.trust.find(organizationId);
    if (trust == nullptr || !trust->roster.has_value())
        return std::nullopt;
    // Only CryptoError is turned into "no body"; an exception of another type passes on to the
    // caller.
    try {
        return parseStatement(trust->roster->toStdString()).body;
    } catch (const CryptoError&) {
        return std::nullopt;
    }
}

// Keeps the roster's own order. Without a readable roster the list is empty, and unfinishedWork
// then finds nobody left to take off it.
std::vector<QString> MockServerCore::rosterMembers(const QString& organizationId) const {
    std::vector<QString> out;
    const std::optional<Json> body = _rosterBody(organizationId);
    if (!body.has_value() || !body->is_object())
        return out;
    auto members = body->find("members");
    if (members == body->end() || !members->is_array())
        return out;
    for (const Json& entry : *members) {
        if (!entry.is_object())
            continue;
        auto user = entry.find("u");
        if (user == entry.end())
            continue;
        // User ids may be written as text or as integers. Both end up as text, 7 as "7", so that
        // they can be compared with the ids used elsewhere; entries with an id of another type are
        // left out.
        if (user->is_string())
            out.push_back(QString::fromStdString(user->get<std::string>()));
        else if (user->is_number_integer())
            out.push_back(QString::number(user->get<std::int64_t>()));
    }
    return out;
}

// Zero is kept for "no roster stored". A stored roster counts as at least 1, even if its body
// cannot be read or its "v" is missing, zero or negative; a "v" of 5 gives 5.
std::int64_t MockServerCore::rosterVersion(const QString& organizationId) const {
    const MockTrust* trust = _state.trust.find(organizationId);
    if (trust == nullptr || !trust->roster.has_value())
        return 0;
    const std::optional<Json> body = _rosterBody(organizationId);
    return std::max<std::int64_t>(1, body.has_value() ? integerOf(*body, "v", 1) : 1);
}

// Unlike rosterVersion there is no lower bound of 1, so an identity without an integer "version"
// gives 0, the same as no identity at all.
std::int64_t MockServerCore::identityVersion(const QString& organizationId) const {
    const MockTrust* trust = _state.trust.find(organizationId);
    if (trust == nullptr || !trust->identity.has_value())
        return 0;
    return integerOf(*trust->identity, "version", 0);
}

// ---- Vault rotation and group keys ----

std::vector<RotationItem> MockServerCore::vaultRotationMaterial(const QString& vaultId) const {
    std::vector<RotationItem> out;
    for (const auto& [id, stored] : _state.items) {
        // A draft has no metadata to encrypt again, so it is left out. Items in the trash do not
        // appear either, since they are kept in a separate map.
        if (stored.vaultId != vaultId || stored.isDraft())
            continue;
        // The encrypted payload is not part of the material, and rotateVault leaves it as it
        // stands. Only the fields that rotateVault writes back, plus the id and the item key
        // version, are handed out.
        RotationItem item;
        item.id = stored.id;
        item.itemKeyVersion = stored.itemKeyVersion;
        item.wrappedItemKey = stored.wrappedItemKey;
        item.encryptedMetadata = stored.encryptedMetadata;
        item.targets = stored.targets;
        out.push_back(std::move(item));
    }
    return out;
}

void MockServerCore::rotateVault(const QString& vaultId, const std::vector<RotationItem>& items,
                                 std::int64_t keyVersion, const std::vector<MemberKey>& grants,
                                 const std::optional<QString>& recoveryWrappedKey) {
    MockVault& stored = vault(vaultId);
    // A rotation can be spread over several calls. With the vault at version 3, the first call
    // sends version 4 with the grants and advances the vault. Later calls send version 4 with no
    // grants and only rewrite items. Version 4 with grants would by then be refused, because an
    // advance needs 5. The check comes before any change, so a refused call leaves the vault as it
    // was.
    const bool batchOnly = grants.empty() && keyVersion == stored.keyVersion;
    if (!batchOnly && keyVersion != stored.keyVersion + 1)
        throw demoRefusal(QStringLiteral("Key version must advance by one."), 409);

    if (!batchOnly) {
        stored.keyVersion = keyVersion;
        // Replaced even when no key was sent: a copy made for the previous key version must not
        // stay behind as if it covered the new one.
        stored.recoveryCopy = recoveryWrappedKey;
        // Clearing first is what takes the key from removed members: after an advance, exactly the
        // users named in the grants hold the vault key. Merging them into the old list would leave
        // former members listed.
        stored.grants.clear();
        for (const MemberKey& grant : grants)
            stored.grants.set(grant.userId, grant.wrappedKey);
    }
    // An item of another vault is not this rotation's to rewrite: under this vault's key it could not be opened.
    for (const RotationItem& rewrite : items) {
        // An item that has gone since the material was fetched is passed over, and the other
        // rewrites still take effect.
        MockItem* item = _state.items.find(rewrite.id);
        if (item == nullptr || item->vaultId != vaultId)
            continue;
        // The item's own key version and its update time are not touched, because a vault rotation
        // wraps the same item key anew. A rotateItemKey task therefore does not count as finished
        // through this call.
        item->wrappedItemKey = rewrite.wrappedItemKey;
        item->encryptedMetadata = rewrite.encryptedMetadata;
        item->targets = rewrite.targets;
    }
}

// The group id is searched through all organizations. The owning one is kept alongside, since its
// member list decides who can receive a grant and its id tells whether a recovery split exists.
GroupKeyGrants MockServerCore::groupKeyGrants(const QString& groupId) const {
    const Organization* owner = nullptr;
    const Group* group = nullptr;
    for (const Organization& organization : _state.organizations) {
        for (const Group& candidate : organization.groups) {
            if (candidate.id == groupId) {
                owner = &organization;
                group = &candidate;
                break;
            }
        }
        if (group != nullptr)
            break;
    }
    if (group == nullptr)
        refuseNotFound(QStringLiteral("Group"));
    const MockVault* groupVault = _state.vaults.find(group->vaultId);
    if (groupVault == nullptr)
        refuseNotFound(QStringLiteral("Vault"));
    // Grants and the recovery copy are both measured against this one version, which is also the
    // one answered.
    const std::int64_t target = vaultTarget(*groupVault);

    // Someone who is inactive, has no account key statement or is not in the organization's member
    // list is not reported as pending. The demo user is accepted without a statement, but must
    // still be an active member.
    auto eligible = [&](const QString& userId) {
        for (const Member& member : owner->members) {
            if (member.id == userId)
                return member.active && (member.accountKeyStatement.has_value() || userId == demoUserId);
        }
        return false;
    };

    GroupKeyGrants out;
    out.vaultId = groupVault->id;
    out.keyVersion = target;
    for (const QString& memberId : group->memberIds) {
        if (!eligible(memberId))
            continue;
        // With a target of 4, a member without a grant or with one for version 3 is pending; one
        // with a grant for version 4 is not.
        const QString* grant = groupVault->grants.find(memberId);
        // A grant whose version cannot be read counts as current.
        const bool waiting = grant == nullptr || keyVersionOf(*grant).value_or(target) != target;
        if (waiting)
            out.pendingUserIds.push_back(memberId);
    }
    // With a recovery split stored, every key version needs its recovery copy.
    out.recoveryRequired = _state.recovery.contains(owner->id);
    // Stricter than for the grants: a copy whose version cannot be read equals no target and so
    // counts as not covering.
    if (out.recoveryRequired)
        out.recoveryCovered = groupVault->recoveryCopy.has_value() && keyVersionOf(*groupVault->recoveryCopy) == target;
    return out;
}

// Finds the vaults by their group id. A vault without a group never matches, and an unknown group
// changes nothing and raises no refusal.
void MockServerCore::putGroupRecoveryCopy(const QString& groupId, const QString& wrappedKey) {
    for (auto& [id, stored] : _state.vaults) {
        if (stored.groupId == groupId)
            stored.recoveryCopy = wrappedKey;
    }
}

// ---- Maintenance tasks ----

std::int64_t MockServerCore::_itemVaultVersion(const MockItem& item, const MockVault& vault) const {
    // The wrapped item key is asked first and the metadata second, for items whose wrapped key
    // tells no version. If neither does, the item counts as current, so that it cannot hold a
    // rotation task open for good.
    if (std::optional<std::int64_t> version = keyVersionOf(item.wrappedItemKey))
        return *version;
    if (std::optional<std::int64_t> version = keyVersionOf(item.encryptedMetadata))
        return *version;
    return vault.keyVersion;
}

// Answers the first reason why the task is not finished, or nullopt when the stored state shows
// nothing left to do. It changes nothing, so the listing can use it to settle tasks and completion
// can use it to refuse. The checks for a group key run from the vault's version to its items and
// then its members, and a later reason shows only once the earlier ones are gone.
std::optional<QString> MockServerCore::unfinishedWork(const MockTask& task,
                                                      const std::vector<QString>& awaitingGrant) const {
    const QString kind = task.kind;
    if (kind == QString::fromLatin1(MaintenanceTaskType::rotateGroupKey)) {
        const MockVault* stored = task.vaultId.has_value() ? _state.vaults.find(*task.vaultId) : nullptr;
        if (stored == nullptr)
            return std::nullopt;
        // A task without a target version is compared with 0, which leaves the decision to the
        // checks below.
        if (stored->keyVersion < task.targetVersion.value_or(0))
            return QStringLiteral("key_not_rotated");
        // This holds the task open between the batches of a rotation: with the vault at version 4,
        // a single item still at 3 is enough.
        for (const auto& [id, item] : _state.items) {
            if (item.vaultId == stored->id && _itemVaultVersion(item, *stored) < stored->keyVersion)
                return QStringLiteral("items_outdated");
        }
        if (task.subjectUserId.has_value() && stored->grants.contains(*task.subjectUserId))
            return QStringLiteral("removed_member_holds_key");
        // Only copies that exist are checked, so a member without a grant does not count here.
        // Members named in awaitingGrant may keep an old copy without blocking the task, and a
        // copy whose version cannot be read counts as current.
        for (const auto& [userId, grant] : stored->grants) {
            if (std::find(awaitingGrant.begin(), awaitingGrant.end(), userId) != awaitingGrant.end())
                continue;
            if (keyVersionOf(grant).value_or(stored->keyVersion) < stored->keyVersion)
                return QStringLiteral("members_without_current_key");
        }
        return std::nullopt;
    }
    if (kind == QString::fromLatin1(MaintenanceTaskType::rotateItemKey)) {
        // A deleted item leaves nothing to rotate. Otherwise its key version must have moved past
        // the baseline: with a baseline of 2, an item at 2 is unfinished and one at 3 is finished.
        const MockItem* item = task.itemId.has_value() ? _state.items.find(*task.itemId) : nullptr;
        if (item != nullptr && integerOf(task.baseline, "item_key_version", 1) >= item->itemKeyVersion)
            return QStringLiteral("item_key_version_not_rotated");
        return std::nullopt;
    }
    if (kind == QString::fromLatin1(MaintenanceTaskType::publishRoster)) {
        if (!task.subjectUserId.has_value())
            return std::nullopt;
        const std::vector<QString> members = rosterMembers(task.organizationId);
        if (std::find(members.begin(), members.end(), *task.subjectUserId) != members.end())
            return QStringLiteral("still_on_roster");
        return std::nullopt;
    }
    if (kind == QString::fromLatin1(MaintenanceTaskType::resplitRecoveryKey)) {
        // Without a stored split there is nothing to split again. With a baseline of 1, the split
        // at version 1 is unfinished until putRecoverySplit stores version 2.
        const MockRecovery* recovery = _state.recovery.find(task.organizationId);
        if (recovery != nullptr && recovery->keyVersion <= integerOf(task.baseline, "recovery_key_version", 0))
            return QStringLiteral("recovery_not_resplit");
        return std::nullopt;
    }
    if (kind == QString::fromLatin1(MaintenanceTaskType::rotateIdentityKey)) {
        // A missing identity does not finish this task: it has version 0, which never exceeds a
        // baseline of 0 or more.
        if (integerOf(task.baseline, "identity_version", 0) >= identityVersion(task.organizationId))
            return QStringLiteral("identity_not_rotated");
        return std::nullopt;
    }
    // A kind that none of the branches knows has no check to fail and counts as finished.
    return std::nullopt;
}

// The hold time may stay, because held needs a claimant as well. The attempts and the last error
// are kept too. The checkpoint goes together with its owner, as claimMaintenanceTask reads the two
// as a pair.
void MockServerCore::_settle(MockTask& task) {
    task.status = QString::fromLatin1(MaintenanceTaskStatus::done);
    task.completedAt = now();
    task.claimedBy.reset();
    task.checkpoint.reset();
    task.checkpointOwner.reset();
}

// Answers a reference into the vector of tasks, so it must not be kept across an addition to that
// vector.
MockTask& MockServerCore::_findTask(const QString& organizationId, const QString& taskId) {
    for (MockTask& task : _state.maintenanceTasks) {
        if (task.id == taskId && task.organizationId == organizationId)
            return task;
    }
    refuseTask(QStringLiteral("No such task."), 404, "not_found");
}

// Guards checkpoint, complete and fail. The claim must belong to the demo user and still run:
// claimed at second 0, it holds at second 599 but not at 600, since held needs an end later than
// now.
MockTask& MockServerCore::_ownTask(const QString& organizationId, const QString& taskId) {
    MockTask& task = _findTask(organizationId, taskId);
    if (task.claimedBy != demoUserId || !task.held(now()))
        refuseTask(QStringLiteral("Claim the task first."), 409, "maintenance_task_not_claimed");
    return task;
}

// Listing is not a pure read: it also closes tasks whose work was done by other operations,
// without anyone having claimed them.
MaintenanceListing MockServerCore::maintenanceTasks(const QString& organizationId) {
    const TimePoint current = now();
    std::vector<const MockTask*> tasks;
    for (MockTask& task : _state.maintenanceTasks) {
        if (task.organizationId != organizationId)
            continue;
        // A held task is left alone even if its work is finished, so that its claimant can still
        // complete it; settling it here would make that call fail as not claimed.
        if (!isDone(task) && !task.held(current) && !unfinishedWork(task).has_value())
            _settle(task);
        tasks.push_back(&task);
    }
    // The sort is stable, so tasks of equal rank stay in the order in which they are stored. It
    // moves pointers only and leaves the stored order as it is.
    std::stable_sort(tasks.begin(), tasks.end(), [](const MockTask* a, const MockTask* b) {
        return MaintenanceTaskType::rank(a->kind) < MaintenanceTaskType::rank(b->kind);
    });
    MaintenanceListing listing;
    for (const MockTask* task : tasks)
        listing.tasks.push_back(taskView(*task));
    return listing;
}

MaintenanceTask MockServerCore::claimMaintenanceTask(const QString& organizationId, const QString& taskId) {
    MockTask& task = _findTask(organizationId, taskId);
    const TimePoint current = now();
    if (isDone(task))
        refuseTask(QStringLiteral("This task is already closed."), 409, "maintenance_task_closed");
    // Another person's claim blocks only while it runs. The demo user may claim again during their
    // own hold, which starts the time anew.
    if (task.held(current) && task.claimedBy != demoUserId)
        refuseTask(QStringLiteral("Another manager is working on this task."), 409, "maintenance_task_claimed");
    // A checkpoint outlasts its claim, both when the hold runs out and when the task fails, so
    // this check is needed besides the one above. Without it, someone else could take over work
    // that only the checkpoint's owner is meant to continue.
    if (task.checkpoint.has_value() && task.checkpointOwner != demoUserId)
        refuseTask(QStringLiteral("Another manager started this task and holds its checkpoint."), 409,
                   "maintenance_checkpoint_owned");
    // A task tied to a vault needs a holder of that vault's key; one without a vault needs a
    // holder of a wrapped identity key. A missing vault or trust record makes nobody eligible.
    bool eligible = false;
    if (task.vaultId.has_value()) {
        const MockVault* stored = _state.vaults.find(*task.vaultId);
        eligible = stored != nullptr && stored->grants.contains(demoUserId);
    } else {
        const MockTrust* trust = _state.trust.find(organizationId);
        eligible = trust != nullptr && trust->identityWraps.contains(demoUserId);
    }
    if (!eligible)
        refuseTask(QStringLiteral("You cannot do this task."), 403, "maintenance_not_eligible");

    // All refusals come before this point, so a refused claim changes nothing. Each successful
    // claim counts as an attempt, including a renewal, and a failed task keeps its last error when
    // it is claimed again.
    task.status = QString::fromLatin1(MaintenanceTaskStatus::claimed);
    task.claimedBy = demoUserId;
    task.heldUntil = current + taskHold;
    task.attempts += 1;
    return taskView(task, true);
}

MaintenanceTask MockServerCore::checkpointMaintenanceTask(const QString& organizationId, const QString& taskId,
                                                          const std::optional<QString>& checkpoint) {
    MockTask& task = _ownTask(organizationId, taskId);
    // Sending no checkpoint clears the stored one. The owner is still set, but
    // claimMaintenanceTask looks at the owner only when a checkpoint is present.
    task.checkpoint = checkpoint;
    task.checkpointOwner = demoUserId;
    // The hold starts anew from now rather than being added to what is left. Longer work stays
    // claimed as long as the checkpoints come less than 600 seconds apart.
    task.heldUntil = now() + taskHold;
    return taskView(task, true);
}

MaintenanceTask MockServerCore::completeMaintenanceTask(const QString& organizationId, const QString& taskId,
                                                        const std::vector<QString>& awaitingGrant) {
    MockTask& task = _ownTask(organizationId, taskId);
    // A refusal leaves the claim and the checkpoint in place, so the claimant can finish the named
    // work and try again while the hold lasts.
    if (std::optional<QString> reason = unfinishedWork(task, awaitingGrant))
        refuseTask(QStringLiteral("The server still sees work left: ") + *reason + QStringLiteral("."), 409,
                   "maintenance_incomplete");
    _settle(task);
    return taskView(task);
}

MaintenanceTask MockServerCore::failMaintenanceTask(const QString& organizationId, const QString& taskId,
                                                    const QString& error) {
    MockTask& task = _ownTask(organizationId, taskId);
    task.status = QString::fromLatin1(MaintenanceTaskStatus::failed);
    task.lastError = error;
    // The claim is released, but the checkpoint and its owner stay. The demo user can then claim
    // the task again and resume from it.
    task.claimedBy.reset();
    task.heldUntil.reset();
    return taskView(task);
}

// ---- Operations ----

QCoro::Task<GroupKeyGrants> MockZelvonApi::groupKeyGrants(QString groupId) {
    // The operations take their arguments by value because the coroutine may be suspended here,
    // when a reference to a caller's temporary could already be invalid. The state is read after
    // the pause and so includes changes made during it.
    co_await _pause();
    co_return _core.groupKeyGrants(groupId);
}

QCoro::Task<Organization> MockZelvonApi::putOrganizationTrust(QString organizationId, QString roster,
                                                              TrustUpload upload) {
    co_await _pause();
    co_return _core.putOrganizationTrust(organizationId, roster, upload.certificates, upload.identity,
                                         upload.identityWraps, upload.rotation);
}

QCoro::Task<> MockZelvonApi::putOrganizationPin(QString organizationId, QString pin) {
    co_await _pause();
    _core.putOrganizationPin(organizationId, pin);
}

// An organization without a split answers at once that recovery is not set up.
QCoro::Task<RecoveryStatus> MockZelvonApi::recoveryStatus(QString organizationId) {
    // This pointer is kept across the pause. It stays valid as long as the organization's entry is
    // not removed, and a split stored in the meantime replaces the value in place, so the answer
    // shows the newer one.
    const MockRecovery* stored = _core.state().recovery.find(organizationId);
    if (stored == nullptr)
        co_return RecoveryStatus{};
    co_await _pause();
    RecoveryStatus status;
    status.configured = true;
    status.keyVersion = stored->keyVersion;
    status.threshold = stored->threshold;
    for (const auto& [userId, share] : stored->shares)
        status.holders.push_back(userId);
    status.iHoldAShare = stored->shares.contains(demoUserId);
    status.recoveryPublicKey = stored->publicKey;
    for (const Organization& organization : _core.state().organizations) {
        if (organization.id != organizationId)
            continue;
        for (const Group& group : organization.groups) {
            const MockVault* vault = _core.state().vaults.find(group.vaultId);
            // A vault whose key nobody holds is not reported, since no member could make a
            // recovery copy for it.
            if (vault == nullptr || vault->grants.empty())
                continue;
            // A copy covers only the vault's current key version: with the vault at 4, a copy for
            // 3 is reported, and so is one whose version cannot be read.
            const bool covered = vault->recoveryCopy.has_value() &&
                                 MockServerCore::keyVersionOf(*vault->recoveryCopy) == vault->keyVersion;
            if (!covered)
                status.uncovered.push_back(RecoveryVaultCopy{vault->id, vault->keyVersion, QString()});
        }
    }
    co_return status;
}

QCoro::Task<> MockZelvonApi::putRecoverySplit(QString organizationId, QString recoveryPublicKey, TextPairs shares,
                                              std::int64_t threshold) {
    co_await _pause();
    (void)_core.organizationIndex(organizationId);
    const MockRecovery* before = _core.state().recovery.find(organizationId);
    // Built as a fresh record, so holders of the former split who get no new share drop out
    // instead of staying listed beside the new ones.
    MockRecovery next;
    next.publicKey = recoveryPublicKey;
    for (const auto& [userId, share] : shares)
        next.shares.set(userId, share);
    next.threshold = threshold;
    // The first split gets version 1 and each later one the next number. Tasks of kind
    // resplitRecoveryKey rely on this rise. It is read before the new record overwrites the one
    // that the pointer refers to.
    next.keyVersion = (before != nullptr ? before->keyVersion : 0) + 1;
    _core.state().recovery.set(organizationId, std::move(next));
    // Copies made for an earlier recovery key no longer cover anything.
    for (const Organization& organization : _core.state().organizations) {
        if (organization.id != organizationId)
            continue;
        for (const Group& group : organization.groups) {
            if (MockVault* vault = _core.state().vaults.find(group.vaultId))
                vault->recoveryCopy.reset();
        }
    }
}

// A copy for a key version the vault no longer has is dropped.
QCoro::Task<> MockZelvonApi::putRecoveryCopies(QString, std::vector<RecoveryVaultCopy> copies) {
    co_await _pause();
    for (const RecoveryVaultCopy& copy : copies) {
        MockVault* vault = _core.state().vaults.find(copy.vaultId);
        // The version compared is the one sent along with the copy; the version inside the wrapped
        // key is not looked at here.
        if (vault != nullptr && vault->keyVersion == copy.keyVersion)
            vault->recoveryCopy = copy.wrappedKey;
    }
}

// The key version is neither checked nor kept.
QCoro::Task<> MockZelvonApi::putGroupRecoveryCopy(QString groupId, std::int64_t, QString wrappedKey) {
    co_await _pause();
    _core.putGroupRecoveryCopy(groupId, wrappedKey);
}

// Sessions that exist answer after the demo latency; an organization without sessions answers at once.
QCoro::Task<std::vector<RecoverySession>> MockZelvonApi::recoverySessions(QString organizationId) {
    // Collected before the pause, unlike in most operations here, because only the result tells
    // whether to wait. The answer shows the sessions as they were when the coroutine began.
    std::vector<RecoverySession> out;
    for (const auto& [id, stored] : _core.state().recoverySessions) {
        if (stored.session.organizationId == organizationId)
            out.push_back(mockRecoveryView(_core.state(), stored));
    }
    if (out.empty())
        co_return out;
    co_await _pause();
    co_return out;
}

QCoro::Task<RecoverySession> MockZelvonApi::openRecoverySession(QString organizationId, QString reason,
                                                                std::optional<QString> groupId,
                                                                std::optional<QString> userId) {
    co_await _pause();
    MockServerState& state = _core.state();
    const Organization& organization = state.organizations[_core.organizationIndex(organizationId)];
    const MockRecovery* split = state.recovery.find(organizationId);
    if (split == nullptr)
        throw demoRefusal(QStringLiteral("Recovery is not set up for this organization."), 409,
                          "recovery_not_configured");
    // A reason made of spaces alone counts as empty, and the stored reason has its outer spaces
    // removed.
    if (reason.trimmed().isEmpty())
        throw demoRefusal(QStringLiteral("Give a reason for the recovery."), 422, "validation_failed");
    if (groupId && std::none_of(organization.groups.begin(), organization.groups.end(),
                                [&](const Group& group) { return group.id == *groupId; }))
        MockServerCore::refuseNotFound(QStringLiteral("Group"));
    if (userId && std::none_of(organization.members.begin(), organization.members.end(),
                               [&](const Member& member) { return member.id == *userId; }))
        MockServerCore::refuseNotFound(QStringLiteral("Member"));
    MockRecoverySession made;
    // The id is drawn only after every check has passed, so a refused request uses up no number.
    made.session.id = _core.newId(QStringLiteral("rs"));
    made.session.organizationId = organizationId;
    made.session.status = QStringLiteral("collecting");
    made.session.reason = reason.trimmed();
    made.session.userId = std::move(userId);
    made.session.groupId = std::move(groupId);
    // The threshold is copied into the session, so a later split with another threshold does not
    // change how many approvals this session needs.
    made.session.threshold = split->threshold;
    // Set when the session is created, not when its approvals are complete; approveRecoveryAs
    // leaves it unchanged.
    made.session.opensAt = _core.now();
    const QString id = made.session.id;
    const MockRecoverySession& stored = state.recoverySessions.set(id, std::move(made));
    co_return mockRecoveryView(state, stored);
}

QCoro::Task<RecoverySession> MockZelvonApi::actOnRecoverySession(QString organizationId, QString sessionId,
                                                                 QString action) {
    co_await _pause();
    MockServerState& state = _core.state();
    MockRecoverySession& stored = mockRecoverySession(state, organizationId, sessionId);
    // Refers to the stored status, so the assignments below change the session itself, and the
    // view answered at the end shows the new state. A session goes from collecting to open to
    // closed, or from either of the first two to cancelled.
    QString& status = stored.session.status;
    if (action == QStringLiteral("approve")) {
        // Checked here because approveRecoveryAs returns without a word when an approval does not
        // count, which would look like success to the caller.
        const RecoverySession view = mockRecoveryView(state, stored);
        if (!view.canApprove)
            throw demoRefusal(QStringLiteral("You cannot approve this recovery."), 403, "forbidden");
        approveRecoveryAs(sessionId, demoUserId);
    } else if (action == QStringLiteral("cancel")) {
        if (status != QStringLiteral("collecting") && status != QStringLiteral("open"))
            throw demoRefusal(QStringLiteral("This recovery has already ended."), 409, "recovery_ended");
        status = QStringLiteral("cancelled");
    } else if (action == QStringLiteral("close")) {
        if (status != QStringLiteral("open"))
            throw demoRefusal(QStringLiteral("This recovery has not been approved."), 409, "recovery_not_approved");
        status = QStringLiteral("closed");
    } else {
        throw demoRefusal(QStringLiteral("Unknown recovery action."), 422, "validation_failed");
    }
    co_return mockRecoveryView(state, stored);
}

QCoro::Task<QString> MockZelvonApi::recoveryShare(QString organizationId, QString sessionId) {
    co_await _pause();
    MockServerState& state = _core.state();
    const MockRecoverySession& stored = mockRecoverySession(state, organizationId, sessionId);
    mockRequireApproved(stored);
    // The share comes from the split stored now. The demo user need not be among the approvers:
    // holding a share is enough once the session is open.
    const MockRecovery* split = state.recovery.find(organizationId);
    const QString* share = split == nullptr ? nullptr : split->shares.find(demoUserId);
    if (share == nullptr)
        throw demoRefusal(QStringLiteral("You hold no share of this recovery key."), 403, "forbidden");
    co_return *share;
}

// The copies a session releases: the group's vault, else the vaults of the groups the target user belongs to,
// else every group vault of the organization; only vaults that have a recovery copy.
QCoro::Task<std::vector<RecoveryVaultCopy>> MockZelvonApi::recoverySessionKeys(QString organizationId,
                                                                               QString sessionId) {
    co_await _pause();
    MockServerState& state = _core.state();
    const MockRecoverySession& stored = mockRecoverySession(state, organizationId, sessionId);
    mockRequireApproved(stored);
    std::vector<RecoveryVaultCopy> out;
    for (const QString& vaultId : mockRecoveryVaults(state, stored.session)) {
        const MockVault* vault = state.vaults.find(vaultId);
        if (vault == nullptr || !vault->recoveryCopy)
            continue;
        // The version is read from the copy, not from the vault, so an older copy is handed out
        // under its own version. One that cannot be read is given as 1.
        out.push_back(RecoveryVaultCopy{vault->id, MockServerCore::keyVersionOf(*vault->recoveryCopy).value_or(1),
                                        *vault->recoveryCopy});
    }
    co_return out;
}

// A key for a vault the session does not release, or for a version the vault no longer has, is dropped.
QCoro::Task<> MockZelvonApi::putRecoveredKeys(QString organizationId, QString sessionId,
                                              std::vector<RecoveredKey> keys) {
    co_await _pause();
    MockServerState& state = _core.state();
    const MockRecoverySession& stored = mockRecoverySession(state, organizationId, sessionId);
    mockRequireApproved(stored);
    // Worked out once for all keys: storing grants below does not change which vaults the session
    // releases.
    const std::vector<QString> released = mockRecoveryVaults(state, stored.session);
    for (const RecoveredKey& key : keys) {
        MockVault* vault = state.vaults.find(key.vaultId);
        if (vault == nullptr || vault->keyVersion != key.keyVersion ||
            std::find(released.begin(), released.end(), key.vaultId) == released.end())
            continue;
        // Sets this one user's copy and leaves the other grants as they are, whereas an advance in
        // rotateVault replaces the whole list.
        vault->grants.set(key.userId, key.wrappedGroupKey);
    }
}

void MockZelvonApi::approveRecoveryAs(const QString& sessionId, const QString& holderId) {
    MockServerState& state = _core.state();
    MockRecoverySession* stored = state.recoverySessions.find(sessionId);
    if (stored == nullptr)
        MockServerCore::refuseNotFound(QStringLiteral("Recovery session"));
    const MockRecovery* split = state.recovery.find(stored->session.organizationId);
    // An approval that does not count is ignored rather than refused: from someone without a
    // share, for a session no longer collecting, or given twice. A repeat must not be counted, or
    // one holder could reach the threshold alone.
    if (split == nullptr || !split->shares.contains(holderId) ||
        stored->session.status != QStringLiteral("collecting") ||
        std::find(stored->approvers.begin(), stored->approvers.end(), holderId) != stored->approvers.end())
        return;
    stored->approvers.push_back(holderId);
    // With a threshold of 2, the first approval leaves the session collecting and the second turns
    // it to open. Later approvals are then ignored, because the session is no longer collecting.
    if (static_cast<std::int64_t>(stored->approvers.size()) >= stored->session.threshold)
        stored->session.status = QStringLiteral("open");
}

QCoro::Task<std::vector<RotationItem>> MockZelvonApi::vaultRotationMaterial(QString vaultId) {
    co_await _pause();
    co_return _core.vaultRotationMaterial(vaultId);
}

QCoro::Task<> MockZelvonApi::rotateVault(QString vaultId, std::vector<RotationItem> items, std::int64_t keyVersion,
                                         std::vector<MemberKey> grants, std::optional<QString> recoveryWrappedKey) {
    co_await _pause();
    // A refusal thrown in the core leaves through this coroutine, so the caller meets it after the
    // pause, when awaiting the result.
    _core.rotateVault(vaultId, items, keyVersion, grants, recoveryWrappedKey);
}

QCoro::Task<MaintenanceListing> MockZelvonApi::maintenanceTasks(QString organizationId) {
    co_await _pause();
    co_return _core.maintenanceTasks(organizationId);
}

QCoro::Task<MaintenanceTask> MockZelvonApi::claimMaintenanceTask(QString organizationId, QString taskId) {
    co_await _pause();
    // The hold is counted from here, after the pause, so the demo delay takes nothing off the
    // claim.
    co_return _core.claimMaintenanceTask(organizationId, taskId);
}

QCoro::Task<MaintenanceTask> MockZelvonApi::checkpointMaintenanceTask(QString organizationId, QString taskId,
                                                                      std::optional<QString> checkpoint) {
    co_await _pause();
    co_return _core.checkpointMaintenanceTask(organizationId, taskId, checkpoint);
}

QCoro::Task<MaintenanceTask> MockZelvonApi::completeMaintenanceTask(QString organizationId, QString taskId,
                                                                    std::vector<QString> awaitingGrant) {
    co_await _pause();
    // Whether the claim has run out is judged after the pause, so a hold that ends during the
    // delay is refused as not claimed.
    co_return _core.completeMaintenanceTask(organizationId, taskId, awaitingGrant);
}

QCoro::Task<MaintenanceTask> MockZelvonApi::failMaintenanceTask(QString organizationId, QString taskId, QString error) {
    co_await _pause();
    co_return _core.failMaintenanceTask(organizationId, taskId, error);
}

} // namespace zelvon
