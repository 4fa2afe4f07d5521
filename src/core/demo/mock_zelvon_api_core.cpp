/*
 * Lays the groundwork for the demo server's operations: it raises refusals, finds stored records,
 * hands out ids and turns stored records into the ones callers receive. Both item and vault return
 * references into the one shared state or throw, so their callers need no null check. The
 * conversions read the state without changing it; view goes deepest, passing each group through
 * withPending and then withApproval before it adds trust data. State changes here only through
 * newId, replaceOrganization and queueTask, or through a reference that was handed out.
 */
#include "core/demo/mock_zelvon_api_core.h"

#include <algorithm>

#include "crypto/encoding.h"
#include "crypto/envelope.h"

namespace zelvon {

ApiException demoRefusal(QString message, std::optional<int> status, std::optional<std::string> code, Json details,
                         std::map<QString, QString> fieldErrors) {
    ApiFailure failure;
    failure.status = status;
    failure.code = std::move(code);
    failure.fieldErrors = std::move(fieldErrors);
    failure.details = details.is_object() ? std::move(details) : Json::object();
    return ApiException(std::move(message), std::move(failure));
}

MockServerCore::MockServerCore(Clock& clock)
    : _clock(clock) {}

// ---- Shared routines ----

QString MockServerCore::newId(const QString& prefix) {
    // One counter serves every prefix, so after "t100" the next id ends in 101 even under another
    // prefix.
    return prefix + QString::number(_state.idCounter++);
}

const MockItem* MockServerCore::_findItem(const QString& itemId) const {
    return _state.items.find(itemId);
}

MockItem& MockServerCore::item(const QString& itemId) {
    if (MockItem* found = _state.items.find(itemId))
        return *found;
    refusePendingOrNotFound(itemId);
}

// Call this only after the live lookup has failed: live items are not checked here, so a live id
// outside the trash would be refused as not found.
void MockServerCore::refusePendingOrNotFound(const QString& itemId) const {
    if (_state.trash.contains(itemId))
        throw demoRefusal(QStringLiteral("This item is pending deletion."), 409, "pending_deletion");
    refuseNotFound(QStringLiteral("Item"));
}

void MockServerCore::refuseNotFound(const QString& what) {
    throw demoRefusal(what + QStringLiteral(" not found."), 404);
}

void MockServerCore::refuseNotInDemo() {
    throw demoRefusal(QStringLiteral("This is not available in the demo."), std::nullopt, "unsupported");
}

MockVault& MockServerCore::vault(const QString& vaultId) {
    if (MockVault* found = _state.vaults.find(vaultId))
        return *found;
    refuseNotFound(QStringLiteral("Vault"));
}

EncryptedItem MockServerCore::wire(const MockItem& item) const {
    EncryptedItem out;
    // The rule check runs here for a single item; a caller that already knows the answer can use
    // wireInto directly and skip it.
    wireInto(item, byRule(item), out);
    return out;
}

// Only the fields below are assigned, so anything else already in out would survive; that is why
// the record must be fresh.
void MockServerCore::wireInto(const MockItem& item, bool byRule, EncryptedItem& out) const {
    out.id = item.id;
    out.vaultId = item.vaultId;
    out.type = item.type;
    out.encryptedMetadata = item.encryptedMetadata;
    out.itemKeyVersion = item.itemKeyVersion;
    out.canUpdate = item.canUpdate;
    out.canView = true;
    out.onRequest = item.onRequest;
    out.updatedAt = item.updatedAt;
    out.targets = item.targets;
    out.totp = item.totp;
    out.approvalExempt = item.approvalExempt;
    out.approvalByRule = byRule;
}

AccessRequest MockServerCore::requestWire(const MockRequest& request) const {
    AccessRequest out;
    out.id = request.id;
    out.itemId = request.itemId;
    out.requesterId = request.requesterId;
    out.requesterName = request.requesterName;
    out.reason = request.reason;
    out.status = request.status;
    out.createdAt = request.createdAt;
    out.expiresAt = request.expiresAt;
    out.decidedByName = request.decidedByName;
    // Both numbers come from approvalCounts, whereas approvedBy below lists each stored approval
    // as it is. Do not derive one from the other.
    const auto [approvals, required] = approvalCounts(request);
    out.approvals = approvals;
    out.approvalsRequired = required;
    for (const auto& [approverId, name] : request.approvals)
        out.approvedBy.push_back(approverId);
    out.approvedByMe = request.approvals.contains(demoUserId);
    return out;
}

// Approval settings are not copied here; view adds them by passing the result through
// withApproval.
Group MockServerCore::withPending(const Group& group) const {
    Group out;
    out.id = group.id;
    out.name = group.name;
    out.memberIds = group.memberIds;
    out.vaultId = group.vaultId;
    out.everyone = group.everyone;
    const MockVault* groupVault = _state.vaults.find(group.vaultId);
    for (const QString& memberId : group.memberIds) {
        // Without a vault record every member counts as ungranted. With members a, b, c and grants
        // for a and c, only b is listed, while memberCount stays 3.
        if (groupVault == nullptr || !groupVault->grants.contains(memberId))
            out.ungrantedMemberIds.push_back(memberId);
    }
    out.memberCount = static_cast<std::int64_t>(group.memberIds.size());
    return out;
}

Organization MockServerCore::view(const Organization& organization) const {
    Organization out;
    out.id = organization.id;
    out.name = organization.name;
    out.role = organization.role;
    out.members = organization.members;
    for (const Group& group : organization.groups)
        out.groups.push_back(withApproval(withPending(group), organization.id));
    const MockTrust* trust = _state.trust.find(organization.id);
    // Trust data needs both a published identity and a roster; with either one absent, out.trust
    // stays unset, even if pins or certificates are stored.
    if (trust != nullptr && trust->identity.has_value() && trust->roster.has_value()) {
        const Json& identity = *trust->identity;
        OrgTrustData data;
        // The identity is free-form JSON, so each field is taken only when present with the
        // expected type; otherwise the default in OrgTrustData remains.
        if (auto version = identity.find("version"); version != identity.end() && version->is_number_integer())
            data.version = version->get<std::int64_t>();
        if (auto key = identity.find("public_key"); key != identity.end() && key->is_string())
            data.publicKey = QString::fromStdString(key->get<std::string>());
        if (auto keyId = identity.find("key_id"); keyId != identity.end() && keyId->is_string())
            data.keyId = QString::fromStdString(keyId->get<std::string>());
        data.rosterToken = *trust->roster;
        data.rotations = trust->rotations;
        for (const auto& [userId, certificate] : trust->certificates)
            data.certificates[userId] = certificate;
        // Certificates go out for all users, but the pin and the identity wrap only for the demo
        // user.
        if (const QString* pin = trust->pins.find(demoUserId))
            data.myPin = *pin;
        if (const QString* wrap = trust->identityWraps.find(demoUserId))
            data.myIdentityWrap = *wrap;
        out.trust = std::move(data);
    }
    return out;
}

Member MockServerCore::me() const {
    Member member;
    member.id = demoUserId;
    member.name = demoUserName;
    member.email = demoUserEmail;
    member.role = OrgRole::owner;
    member.accountKeyStatement = _state.accountKeyStatement;
    member.active = true;
    member.invited = false;
    return member;
}

// Throws for an unknown id instead of returning a sentinel. The index is a position, so look it up
// again after organizations are added or removed.
std::size_t MockServerCore::organizationIndex(const QString& organizationId) const {
    for (std::size_t i = 0; i < _state.organizations.size(); ++i) {
        if (_state.organizations[i].id == organizationId)
            return i;
    }
    refuseNotFound(QStringLiteral("Organization"));
}

Organization MockServerCore::replaceOrganization(const QString& organizationId, std::vector<Group> groups,
                                                 std::optional<std::vector<Member>> members) {
    // The lookup comes first, so an unknown organization is refused before anything is written.
    const std::size_t index = organizationIndex(organizationId);
    // This refers to the very slot overwritten below, so everything needed from it must be copied
    // into next before that assignment.
    const Organization& old = _state.organizations[index];
    Organization next;
    next.id = old.id;
    next.name = old.name;
    next.role = old.role;
    // Omitted members keep the current list, while an empty list that is passed clears it. Groups
    // have no such fallback: the given list replaces them all.
    next.members = members ? std::move(*members) : old.members;
    next.groups = std::move(groups);
    _state.organizations[index] = std::move(next);
    return view(_state.organizations[index]);
}

std::int64_t MockServerCore::vaultTarget(const MockVault& vault) const {
    const std::int64_t* target = _state.rotationTargets.find(vault.id);
    // The target counts only while it is ahead of the vault: target 3 with key version 2 gives 3,
    // but once the vault is at version 4 the result is 4. No recorded target counts as 0.
    return std::max(target ? *target : 0, vault.keyVersion);
}

MaintenanceTask MockServerCore::taskView(const MockTask& task, bool withCheckpoint) const {
    MaintenanceTask out;
    out.id = task.id;
    out.organizationId = task.organizationId;
    out.type = task.kind;
    out.status = task.status;
    out.reason = task.reason;
    out.vaultId = task.vaultId;
    out.groupId = task.groupId;
    out.itemId = task.itemId;
    out.baseline = task.baseline.is_object() ? task.baseline : Json::object();
    out.subjectUserId = task.subjectUserId;
    out.attempts = task.attempts;
    // Whether a claim is held depends on the current time, so the same stored task can give a
    // different view later.
    out.held = task.held(now());
    if (out.held)
        out.claimedByUserId = task.claimedBy;
    out.hasCheckpoint = task.checkpoint.has_value();
    // Ownership follows checkpointOwner, not the claim, so the user's checkpoint stays theirs
    // after their claim has lapsed.
    out.checkpointIsMine = task.checkpoint.has_value() && task.checkpointOwner == demoUserId;
    if (withCheckpoint && out.checkpointIsMine)
        out.checkpoint = task.checkpoint;
    out.lastError = task.lastError;
    out.createdAt = task.createdAt;
    return out;
}

SyncNotices MockServerCore::syncNotices() const {
    RevocationNotices revocations;
    revocations.counter = _state.revocationCounter;
    for (const RevocationEntry& entry : _state.revocationFeed) {
        // The comparison is strict: with revocationsAfter at 5, entry 5 is left out and entry 6 is
        // sent. The counter above is reported even when no entry passes.
        if (entry.counter > _state.revocationsAfter)
            revocations.revoked.push_back(entry);
    }
    revocations.hasMore = false;

    SyncNotices notices;
    notices.revocations = std::move(revocations);
    for (const Organization& organization : _state.organizations) {
        // A repeated organization id is summarized once.
        if (notices.maintenance.count(organization.id) != 0)
            continue;
        std::vector<MaintenanceTask> views;
        bool anyOpen = false;
        for (const MockTask& task : _state.maintenanceTasks) {
            if (task.organizationId != organization.id)
                continue;
            views.push_back(taskView(task));
            // Finished tasks still go into the summary, but they cannot cause one: an organization
            // whose tasks are all done gets no entry in the map.
            anyOpen = anyOpen || task.status != QStringLiteral("done");
        }
        if (anyOpen)
            notices.maintenance[organization.id] = MaintenanceSummary::of(views);
    }
    return notices;
}

MockTask& MockServerCore::queueTask(const QString& organizationId, const QString& kind,
                                    const std::optional<QString>& reason, const std::optional<QString>& subjectUserId,
                                    const MockTaskQueueing& queueing) {
    for (MockTask& task : _state.maintenanceTasks) {
        // Two absent vault or item ids compare equal, so tasks without them also match. Group,
        // reason, subject, baseline and target are not compared: queueing the same kind, vault and
        // item with target 4 while a task with target 3 is open returns the one with target 3.
        if (task.status != QStringLiteral("done") && task.organizationId == organizationId && task.kind == kind &&
            task.vaultId == queueing.vaultId && task.itemId == queueing.itemId)
            return task;
    }
    MockTask task;
    // The id is drawn only once no open task matched, so a repeated request does not advance the
    // counter.
    task.id = newId(QStringLiteral("t"));
    task.organizationId = organizationId;
    task.kind = kind;
    task.baseline = queueing.baseline.is_object() ? queueing.baseline : Json::object();
    task.groupId = queueing.groupId;
    task.itemId = queueing.itemId;
    task.reason = reason;
    task.subjectUserId = subjectUserId;
    task.targetVersion = queueing.target;
    task.vaultId = queueing.vaultId;
    task.createdAt = now();
    _state.maintenanceTasks.push_back(std::move(task));
    // The local task has been moved from, so the reference must come from the queue.
    return _state.maintenanceTasks.back();
}

std::optional<std::int64_t> MockServerCore::keyVersionOf(const QString& envelope) {
    if (envelope.isEmpty())
        return std::nullopt;
    try {
        return parseEnvelope(envelope.toStdString()).header().keyVersion();
    } catch (const CryptoError&) {
        // Only CryptoError is turned into an empty result; any other exception reaches the caller.
        return std::nullopt;
    }
}

} // namespace zelvon
