// The demo server's approval rules: per group vault a rule and a minimum number of approvals, the count of
// approvals a request needs and has, and the refusals of item writes, moves and releases the rules forbid.
#include <algorithm>
#include <set>

#include "core/demo/mock_zelvon_api_core.h"

namespace zelvon {

namespace {

// The role alone is not enough: an inactive owner or admin has no manager rights and does not
// count in activeManagers.
bool isManager(const Member& member) {
    return member.active && (member.role == OrgRole::owner || member.role == OrgRole::admin);
}

// Starting from an explicit array makes an empty input come out as [] and not as null.
Json idList(const std::vector<QString>& ids) {
    Json list = Json::array();
    for (const QString& id : ids)
        list.push_back(id.toStdString());
    return list;
}

} // namespace

// The pointer leads into _state, so it must not be kept across a change to the organizations.
const Organization* MockServerCore::organizationById(const QString& organizationId) const {
    for (const Organization& organization : _state.organizations) {
        if (organization.id == organizationId)
            return &organization;
    }
    return nullptr;
}

const Group* MockServerCore::groupById(const QString& groupId) const {
    for (const Organization& organization : _state.organizations) {
        for (const Group& group : organization.groups) {
            if (group.id == groupId)
                return &group;
        }
    }
    return nullptr;
}

// A missing group and a group without stored rules both give default-constructed rules, so callers
// need no separate case.
ApprovalRules MockServerCore::rulesFor(const std::optional<QString>& groupId) const {
    if (!groupId.has_value())
        return {};
    const ApprovalRules* rules = _state.approvalRules.find(*groupId);
    return rules ? *rules : ApprovalRules{};
}

std::int64_t MockServerCore::minimumFor(const std::optional<QString>& groupId) const {
    if (!groupId.has_value())
        return 1;
    const std::int64_t* minimum = _state.minimumApprovals.find(*groupId);
    return minimum ? *minimum : 1;
}

bool MockServerCore::isManagerIn(const QString& organizationId, const QString& userId) const {
    const Organization* organization = organizationById(organizationId);
    if (organization == nullptr)
        return false;
    return std::any_of(organization->members.begin(), organization->members.end(),
                       [&](const Member& member) { return member.id == userId && isManager(member); });
}

std::int64_t MockServerCore::activeManagers(const QString& organizationId) const {
    const Organization* organization = organizationById(organizationId);
    if (organization == nullptr)
        return 0;
    return std::count_if(organization->members.begin(), organization->members.end(), isManager);
}

// An exemption wins over the rule. Otherwise the rules of the vault that holds the item now
// decide, and an item whose vault is not found is not covered.
bool MockServerCore::byRule(const MockItem& item) const {
    if (item.approvalExempt)
        return false;
    const MockVault* holder = _state.vaults.find(item.vaultId);
    return holder != nullptr && rulesFor(holder->groupId).covers(item.type);
}

// Counts the items a rule covers but that are not on request yet. Drafts are left out, and byRule
// leaves out exempt items.
std::int64_t MockServerCore::unapplied(const MockVault& vault) const {
    std::int64_t count = 0;
    for (const auto& [id, stored] : _state.items) {
        if (stored.vaultId == vault.id && !stored.isDraft() && !stored.onRequest && byRule(stored))
            ++count;
    }
    return count;
}

// Works on its own copy of the group, so the stored one stays as it is. The count of unapplied
// items is filled in for managers only; others see 0.
Group MockServerCore::withApproval(Group group, const QString& organizationId) const {
    group.approvalRules = rulesFor(group.id);
    group.minApprovals = minimumFor(group.id);
    group.unappliedCount = 0;
    if (isManagerIn(organizationId, demoUserId)) {
        if (const MockVault* groupVault = _state.vaults.find(group.vaultId))
            group.unappliedCount = unapplied(*groupVault);
    }
    return group;
}

// Every check runs before the first write, so a refusal leaves both the rules and the minimum as
// they were.
Group MockServerCore::setApprovalRules(const QString& organizationId, const QString& groupId,
                                       const ApprovalRules& rules, std::int64_t minimum) {
    const Organization* organization = organizationById(organizationId);
    // The code below dereferences what this lookup and the next one found, so refuseNotFound must
    // throw and not return.
    if (organization == nullptr)
        refuseNotFound(QStringLiteral("Organization"));
    const auto group = std::find_if(organization->groups.begin(), organization->groups.end(),
                                    [&](const Group& g) { return g.id == groupId; });
    if (group == organization->groups.end())
        refuseNotFound(QStringLiteral("Group"));
    if (!isManagerIn(organizationId, demoUserId))
        refuse(403, "forbidden");
    if (minimum < 1 || minimum > 10)
        throw demoRefusal(QStringLiteral("The minimum number of approvals is 1 to 10."), 422, "validation_failed",
                          Json::object(),
                          {{QStringLiteral("approval_min_approvals"), QStringLiteral("Between 1 and 10.")}});
    const std::int64_t managers = activeManagers(organizationId);
    // The limit is one below the number of active managers, since approve turns the requester away
    // and a manager may be the one asking. With 3 managers a minimum of 2 passes and 3 is refused
    // with a maximum of 2. An unchanged minimum skips the test, so the rules can still be edited
    // after managers have left.
    if (minimum != minimumFor(groupId) && minimum >= 2 && minimum >= managers)
        refuse(422, "not_enough_approvers",
               Json{{"field", "approval_min_approvals"},
                    {"managers", managers},
                    {"maximum", std::max<std::int64_t>(1, managers - 1)}});
    _state.approvalRules.set(groupId, rules);
    _state.minimumApprovals.set(groupId, minimum);
    // Runs after the writes because withApproval reads the rules and the minimum back from _state.
    return withApproval(withPending(*group), organizationId);
}

// The group's minimum is capped by the approvers other than the requester. With a minimum of 3 and
// approvers A, B and C, a request by A needs 2. If A is the only approver, the cap is 0 and the
// result is raised to 1.
std::int64_t MockServerCore::approvalsRequiredFor(const MockItem& item, const QString& requesterId) const {
    const MockVault* holder = _state.vaults.find(item.vaultId);
    const std::int64_t minimum = minimumFor(holder ? holder->groupId : std::nullopt);
    std::int64_t others = 0;
    for (const auto& [approverId, key] : item.approverKeys) {
        if (approverId != requesterId)
            ++others;
    }
    return std::max<std::int64_t>(1, std::min(minimum, others));
}

// Worked out anew from the item's present approvers, so the number can fall after the request was
// made: required 3 with two other approvers left gives 2. It does not rise above the request's own
// number, except that it is at least 1. For an item not found it gives 1, but countingApprovals is
// empty then, so such a request cannot complete.
std::int64_t MockServerCore::approvalsNeeded(const MockRequest& request) const {
    std::int64_t others = 0;
    if (const MockItem* stored = _findItem(request.itemId)) {
        for (const auto& [approverId, key] : stored->approverKeys) {
            if (approverId != request.requesterId)
                ++others;
        }
    }
    return std::max<std::int64_t>(1, std::min(others, request.required));
}

// An approval by someone who is no longer an approver stays in the request but does not count. The
// ids keep the order of request.approvals, and completeIfEnough uses the first and the last of
// them.
std::vector<QString> MockServerCore::countingApprovals(const MockRequest& request) const {
    std::vector<QString> counting;
    const MockItem* stored = _findItem(request.itemId);
    if (stored == nullptr)
        return counting;
    for (const auto& [approverId, name] : request.approvals) {
        if (stored->approverKeys.contains(approverId))
            counting.push_back(approverId);
    }
    return counting;
}

// A pending request is measured against the present approvers. A decided one reports its stored
// numbers, which later changes of approvers must not alter.
std::pair<std::int64_t, std::int64_t> MockServerCore::approvalCounts(const MockRequest& request) const {
    if (request.status == AccessRequestStatus::pending)
        return {static_cast<std::int64_t>(countingApprovals(request).size()), approvalsNeeded(request)};
    return {static_cast<std::int64_t>(request.approvals.size()), request.required};
}

void MockServerCore::completeIfEnough(MockRequest& request) {
    if (request.status != AccessRequestStatus::pending)
        return;
    const std::vector<QString> counting = countingApprovals(request);
    // The test for empty protects front() and back() below, whatever number approvalsNeeded gives.
    if (counting.empty() || static_cast<std::int64_t>(counting.size()) < approvalsNeeded(request))
        return;
    request.status = AccessRequestStatus::approved;
    // One sealed key is enough to open the item, so the first counting approver's grant is taken,
    // while the last one is named as the decider. The approvals lookup needs no null test because
    // the counting ids come from that same map.
    const QString* grant = request.grants.find(counting.front());
    request.grantedKey = grant ? std::optional<QString>(*grant) : std::nullopt;
    request.expiresAt = request.proposedExpiry;
    request.decidedByName = *request.approvals.find(counting.back());
}

// A change of approvers can complete a request without a new approval. With required 2, others A
// and B, and A's approval given, removing B lowers the need to 1 and the request is approved.
void MockServerCore::recheckPendingApprovals(const QString& itemId) {
    for (MockRequest& request : _state.requests) {
        if (request.itemId == itemId)
            completeIfEnough(request);
    }
}

// Approvals and grants are cleared together, so each approver has to approve again with a new
// grant; clearing only the grants would let a request complete without a key. Decided requests
// keep theirs.
void MockServerCore::approvalsKeyChanged(const QString& itemId) {
    for (MockRequest& request : _state.requests) {
        if (request.itemId != itemId || request.status != AccessRequestStatus::pending)
            continue;
        request.approvals.clear();
        request.grants.clear();
        request.grantedKey.reset();
    }
}

// The right to approve is checked before the status, so a user who may not approve gets
// "no_access" and does not learn the request's state.
AccessRequest MockServerCore::approve(MockRequest& request, const QString& sealedItemKey, TimePoint expiresAt) {
    const MockItem* stored = _findItem(request.itemId);
    if (stored == nullptr || !stored->approverKeys.contains(demoUserId) || request.requesterId == demoUserId)
        refuse(403, "no_access");
    if (request.status != AccessRequestStatus::pending)
        refuse(409, "invalid_state", Json{{"status", enumName(request.status)}});
    if (request.approvals.contains(demoUserId))
        refuse(409, "already_approved");
    request.approvals.set(demoUserId, demoUserName);
    request.grants.set(demoUserId, sealedItemKey);
    // Each approval replaces the proposed expiry, so the one that completes the request sets it.
    // It must be stored before completeIfEnough, which copies it into expiresAt.
    request.proposedExpiry = expiresAt;
    completeIfEnough(request);
    return requestWire(request);
}

// A single denial ends the request, however many approvals it has. Those approvals stay recorded,
// but completeIfEnough skips a request that is not pending.
AccessRequest MockServerCore::deny(MockRequest& request) {
    const MockItem* stored = _findItem(request.itemId);
    if (stored == nullptr || !stored->approverKeys.contains(demoUserId) || request.requesterId == demoUserId)
        refuse(403, "no_access");
    if (request.status != AccessRequestStatus::pending)
        refuse(409, "invalid_state", Json{{"status", enumName(request.status)}});
    request.status = AccessRequestStatus::denied;
    request.decidedByName = demoUserName;
    return requestWire(request);
}

// Checks a write of an item into a group vault in a fixed order: contradictory flags, manager
// rights, the rule, then the approvers. The order decides which refusal the client sees when
// several apply. Vaults without a group pass unchecked.
void MockServerCore::checkApprovalWrite(const MockItem& item, const std::vector<MemberKey>& approverKeys, bool exempt,
                                        bool onRequest) const {
    const MockVault* holder = _state.vaults.find(item.vaultId);
    if (holder == nullptr || !holder->groupId.has_value())
        return;
    // An item is either exempt from approval or on request, and managers are refused the
    // combination too.
    if (exempt && onRequest)
        refuse(422, "invalid_state", Json{{"field", "approval_exempt"}});

    const QString organizationId = holder->orgId.value_or(QString());
    const bool manager = isManagerIn(organizationId, demoUserId);
    const bool unstored = item.isDraft();
    const bool covered = rulesFor(holder->groupId).covers(item.type);
    std::set<QString> approvers;
    for (const MemberKey& key : approverKeys)
        approvers.insert(key.userId);

    // A draft has no earlier setting to compare with, so only going on request beyond the rule
    // counts as a change. A member who is no manager can therefore create a covered item on
    // request, but not one of a type the rule leaves out.
    const bool settingChanges = unstored ? (onRequest && !covered) : (onRequest != item.onRequest);
    bool approversChange = false;
    if (!unstored && item.onRequest && onRequest) {
        // Ids are unique on both sides, so equal size plus containment means equal sets. {A}
        // against {A, B} differs by size; {A, C} against {A, B} has the same size and differs
        // because C is not there.
        approversChange = approvers.size() != item.approverKeys.size() ||
                          std::any_of(approvers.begin(), approvers.end(),
                                      [&](const QString& id) { return !item.approverKeys.contains(id); });
    }
    if (!manager && (settingChanges || exempt != item.approvalExempt || approversChange))
        refuse(403, "approval_managers_only");
    // Standing after the manager check, this reaches managers who take a covered item off request.
    // Other members doing the same were already refused with "approval_managers_only".
    if (covered && !onRequest && !exempt)
        refuse(422, "approval_required_by_rule", Json{{"type", vaultItemTypeWireName(item.type)}});
    // From here on only the approver list is checked, and it has no bearing on an item that is not
    // on request.
    if (!onRequest)
        return;

    // If the group is not found the member list is empty, and any approver key is then refused as
    // "not_a_member".
    const Group* group = groupById(*holder->groupId);
    const std::vector<QString> memberIds = group ? group->memberIds : std::vector<QString>{};
    for (const MemberKey& key : approverKeys) {
        if (std::find(memberIds.begin(), memberIds.end(), key.userId) == memberIds.end())
            refuse(422, "not_a_member", Json{{"user_id", key.userId.toStdString()}});
    }

    std::vector<QString> eligible;
    if (const Organization* organization = organizationById(organizationId)) {
        for (const QString& memberId : memberIds) {
            // To be offered as an approver, a group member must be an active owner or admin of the
            // organization and have a published account key statement.
            const bool withStatement =
                std::any_of(organization->members.begin(), organization->members.end(), [&](const Member& member) {
                    return member.id == memberId && member.accountKeyStatement.has_value();
                });
            if (withStatement && isManagerIn(organizationId, memberId))
                eligible.push_back(memberId);
        }
    }
    const bool managerApprover = std::any_of(approvers.begin(), approvers.end(),
                                             [&](const QString& id) { return isManagerIn(organizationId, id); });
    // A manager is demanded only when the group has an eligible one; otherwise no covered item
    // could be stored on request there. The refusal lists the eligible managers so the client can
    // offer them.
    if (covered && !eligible.empty() && !managerApprover)
        refuse(422, "approver_required", Json{{"managers", idList(eligible)}});
}

// A covered item that is not on request yet refuses metadata changes from everyone, managers
// included. Exempt items pass, because byRule is false for them.
void MockServerCore::checkMetadataWrite(const MockItem& item) const {
    if (!item.isDraft() && !item.onRequest && byRule(item))
        refuse(422, "approval_required_by_rule", Json{{"type", vaultItemTypeWireName(item.type)}});
}

// The target vault's rules are asked directly, since byRule would judge the item by the vault it
// is in now. An exemption or an on-request setting on the item makes no difference here.
void MockServerCore::checkApprovalMove(const MockItem& item, const QString& targetVaultId) const {
    const MockVault* target = _state.vaults.find(targetVaultId);
    if (target != nullptr && target->groupId.has_value() && rulesFor(target->groupId).covers(item.type))
        refuse(422, "approval_required_by_rule", Json{{"type", vaultItemTypeWireName(item.type)}});
}

// Holds back a covered item that has not been put on request yet. Managers may still open it;
// other members are refused until it is converted.
void MockServerCore::checkReleaseByRule(const MockItem& item) const {
    if (item.onRequest || !byRule(item))
        return;
    const MockVault* holder = _state.vaults.find(item.vaultId);
    const QString organizationId = holder && holder->orgId ? *holder->orgId : QString();
    if (isManagerIn(organizationId, demoUserId))
        return;
    // "pending_conversion" is true here and false in refuseApproval, which lets the client tell an
    // unconverted item from one that waits for approvals. The request fields are null because no
    // request is looked up.
    refuse(403, "approval_required",
           Json{{"item_id", item.id.toStdString()},
                {"pending_conversion", true},
                {"access_request", nullptr},
                {"approvals", nullptr},
                {"approvals_required", nullptr}});
}

// The loop does not stop at a match, so the last pending request of the demo user in stored order
// is the one reported.
void MockServerCore::refuseApproval(const QString& itemId) const {
    const MockRequest* latest = nullptr;
    for (const MockRequest& request : _state.requests) {
        if (request.itemId == itemId && request.requesterId == demoUserId &&
            request.status == AccessRequestStatus::pending)
            latest = &request;
    }
    Json details{{"item_id", itemId.toStdString()},
                 {"pending_conversion", false},
                 {"approvals", nullptr},
                 {"approvals_required", nullptr}};
    // Without a pending request both counts stay null, which differs from a request with 0
    // approvals so far.
    if (latest != nullptr) {
        details["approvals"] = static_cast<std::int64_t>(countingApprovals(*latest).size());
        details["approvals_required"] = approvalsNeeded(*latest);
    }
    // The message is built from the details, so it has to be made before they are moved into the
    // exception.
    const std::optional<QString> message = approvalErrorMessage("approval_required", details);
    throw demoRefusal(message.value_or(QStringLiteral("This item needs approval before it can be opened.")), 403,
                      "approval_required", std::move(details));
}

// Always throws, and callers rely on that to stop. The text from approvalErrorMessage comes first;
// the texts below serve only the codes for which it has none.
void MockServerCore::refuse(int status, const std::string& code, Json details) {
    std::optional<QString> message = approvalErrorMessage(code, details);
    if (!message.has_value()) {
        if (code == "invalid_state")
            message = QStringLiteral("That combination is not allowed.");
        else if (code == "not_a_member")
            message = QStringLiteral("An approver is not in this vault's group.");
        else if (code == "no_access")
            message = QStringLiteral("You cannot do that.");
        else if (code == "forbidden")
            message = QStringLiteral("Only owners and admins can change this.");
        else if (code == "request_already_pending")
            message = QStringLiteral("You already asked for this item; an approver has not answered yet.");
        else
            message = QStringLiteral("Refused.");
    }
    throw demoRefusal(*message, status, code, std::move(details));
}

// Writes straight into the state, without the manager and minimum checks of setApprovalRules. The
// group's earlier rules are replaced as a whole by a fresh set in which only ssh is switched on.
void MockServerCore::debugSetApprovalRules(const QString& groupId) {
    ApprovalRules rules;
    rules.ssh = true;
    _state.approvalRules.set(groupId, rules);
    _state.minimumApprovals.set(groupId, 2);
}

} // namespace zelvon
