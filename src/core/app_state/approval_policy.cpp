/*
 * Decides which vault items need approval, who may give it and who may open an item now, and words
 * the refusals. Rules and minimums come from the state's vault list first and from the
 * organizations' groups second, with the personal vault having none. The rights of owners and
 * admins rest on the role in the organization's trust, not on the organization record. Saving uses
 * these answers twice: _approvalPolicy settles the flags an item is stored with, and _approversFor
 * picks the people who can approve. Server refusals become the most specific ApprovalRequired
 * exception their details allow.
 */
#include "core/app_state/approval_policy.h"

#include <algorithm>

#include <QStringList>

#include "core/app_state/item_queries.h"

namespace zelvon {

namespace {

// A code the server sent is kept; only a missing one is filled in, so each ApprovalRequired has a
// code to test for.
ApiFailure approvalFailureOr(ApiFailure failure) {
    if (!failure.code)
        failure.code = kApprovalRequiredCode;
    return failure;
}

// The second number stands in the text twice and one arg() call fills both places: 1 and 3 give
// "Approved by 1 of 3 so far. It opens once 3 approvers have agreed."
QString approvalIncompleteSentence(std::int64_t approvals, std::int64_t required) {
    return QStringLiteral("Approved by %1 of %2 so far. It opens once %2 approvers have agreed.")
        .arg(approvals)
        .arg(required);
}

// Carries the refusal's data over into the more specific exception. The values are given by
// position, so their order must follow the members of ApiFailure.
ApiFailure approvalFailureCopy(const ApiException& refusal) {
    return ApiFailure{refusal.status(), refusal.code(), refusal.fieldErrors(), refusal.retryAfter(), refusal.details()};
}

// Reads a count from the server's details; a missing key or a value that is not a number answers
// nothing. A fraction is cut towards zero, so 2.9 reads as 2.
std::optional<std::int64_t> approvalDetailNumber(const Json& details, const char* key) {
    const auto found = details.find(key);
    if (found == details.end() || !found->is_number())
        return std::nullopt;
    if (found->is_number_float())
        return static_cast<std::int64_t>(found->get<double>());
    if (found->is_number_unsigned())
        return static_cast<std::int64_t>(found->get<std::uint64_t>());
    return found->get<std::int64_t>();
}

bool approvalContains(const std::vector<QString>& ids, const QString& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

} // namespace

ApprovalRequired::ApprovalRequired(ApiFailure failure)
    : ApiException(QString::fromLatin1(kApprovalRequiredSentence), approvalFailureOr(std::move(failure))) {}

ApprovalRequired::ApprovalRequired(QString message, ApiFailure failure)
    : ApiException(std::move(message), approvalFailureOr(std::move(failure))) {}

// The counts are kept beside the sentence, so callers need not take them out of the text.
ApprovalIncomplete::ApprovalIncomplete(std::int64_t approvals, std::int64_t approvalsRequired, ApiFailure failure)
    : ApprovalRequired(approvalIncompleteSentence(approvals, approvalsRequired), std::move(failure))
    , _approvals(approvals)
    , _approvalsRequired(approvalsRequired) {}

ApprovalPendingConversion::ApprovalPendingConversion(ApiFailure failure)
    : ApprovalRequired(QString::fromLatin1(kApprovalPendingConversionSentence), std::move(failure)) {}

QString approvalTypePlural(VaultItemType type) {
    switch (type) {
    case VaultItemType::login:
        return QStringLiteral("passwords");
    case VaultItemType::sshKey:
        return QStringLiteral("SSH connections");
    case VaultItemType::apiKey:
        return QStringLiteral("API keys and secrets");
    case VaultItemType::note:
        return QStringLiteral("notes");
    case VaultItemType::totp:
        return QStringLiteral("authenticator codes");
    case VaultItemType::passkey:
        return QStringLiteral("passkeys");
    }
    // Reached only by a value outside the cases above. The switch has no default, which lets
    // compilers warn when a new type is not handled.
    return QStringLiteral("items");
}

// ---- Lookups ----

bool ApprovalPolicy::_isPersonal(const std::optional<QString>& vaultId) const {
    // Without keyring data or a known personal vault id the answer is false, so such a vault goes
    // through the ordinary lookups.
    return vaultId && _state.keyringData && _state.keyringData->personalVaultId &&
           *_state.keyringData->personalVaultId == *vaultId;
}

// Null when the vault belongs to no known organization or no trust is held for it. The pointer
// leads into the state's map and should not be kept across an await.
const OrganizationTrust* ApprovalPolicy::_trustOfVault(const QString& vaultId) const {
    const std::optional<QString> orgId = _itemQueries._orgIdOfVault(vaultId);
    if (!orgId)
        return nullptr;
    const auto found = _state.trusts.find(*orgId);
    return found == _state.trusts.end() ? nullptr : &found->second;
}

std::optional<Group> ApprovalPolicy::groupOfVault(const QString& vaultId) const {
    for (const Organization& organization : _state.organizations) {
        for (const Group& group : organization.groups) {
            if (group.vaultId == vaultId)
                return group;
        }
    }
    return std::nullopt;
}

// Answers a copy, so the result stays good when the vault list is replaced.
std::optional<Vault> ApprovalPolicy::_approvalVault(const QString& vaultId) const {
    for (const Vault& vault : _state.vaults) {
        if (vault.id == vaultId)
            return vault;
    }
    return std::nullopt;
}

std::optional<Organization> ApprovalPolicy::_orgOfGroup(const Group& group) const {
    for (const Organization& organization : _state.organizations) {
        for (const Group& listed : organization.groups) {
            if (listed.id == group.id)
                return organization;
        }
    }
    return std::nullopt;
}

// A listed vault decides even when its rules are empty; the group is asked only when the vault is
// not in the list. No vault id and the personal vault both give empty rules, which
// setApprovalRules' callers see as nothing to cover.
ApprovalRules ApprovalPolicy::approvalRulesOf(const std::optional<QString>& vaultId) const {
    if (!vaultId || _isPersonal(vaultId))
        return {};
    if (const std::optional<Vault> vault = _approvalVault(*vaultId))
        return vault->approvalRules;
    if (const std::optional<Group> group = groupOfVault(*vaultId))
        return group->approvalRules;
    return {};
}

bool ApprovalPolicy::ruleCovers(const std::optional<QString>& vaultId, VaultItemType type) const {
    return approvalRulesOf(vaultId).covers(type);
}

// Without a trust for the organization the answer is no, whatever the organization record says.
// This also keeps such vaults out of the conversion's candidates.
bool ApprovalPolicy::mayChangeApproval(const std::optional<QString>& vaultId) const {
    if (!vaultId || _isPersonal(vaultId))
        return false;
    const OrganizationTrust* trust = _trustOfVault(*vaultId);
    return trust && (trust->role() == "owner" || trust->role() == "admin");
}

// Follows the same order as approvalRulesOf, and falls back to one approval when neither a vault
// nor a group is found.
std::int64_t ApprovalPolicy::approvalMinimumOf(const QString& vaultId) const {
    if (_isPersonal(vaultId))
        return 1;
    if (const std::optional<Vault> vault = _approvalVault(vaultId))
        return vault->minApprovals;
    if (const std::optional<Group> group = groupOfVault(vaultId))
        return group->minApprovals;
    return 1;
}

// ---- Policy and approvers ----

VaultItem ApprovalPolicy::_approvalPolicy(const VaultItem& item, const QString& vaultId, bool isNew,
                                          const std::optional<VaultItem>& existing) const {
    VaultItem out = item;
    // Where nothing can be gated there is no rule to be exempt from, so that flag is dropped; the
    // others are left as they came.
    if (_isPersonal(vaultId) || !_itemQueries.canGate(vaultId)) {
        out.approvalExempt = false;
        return out;
    }
    const bool covers = ruleCovers(vaultId, item.type);
    // For owners and admins: exempt under a covering rule means not gated; exempt without such a
    // rule loses the exemption; covered and not exempt is gated even if the caller left it off.
    // With neither, the caller's choice stands. A new note under a rule for notes is thus saved
    // gated unless marked exempt.
    if (mayChangeApproval(vaultId)) {
        if (item.approvalExempt && covers)
            out.onRequest = false;
        else if (item.approvalExempt)
            out.approvalExempt = false;
        else if (covers)
            out.onRequest = true;
        return out;
    }
    // A member can neither gate nor ungate, exempt or name approvers: the stored settings stand.
    if (isNew) {
        // A member's new item follows the rule alone, and approvers named by the member are
        // dropped.
        out.onRequest = covers;
        out.approvalExempt = false;
        out.approverIds.clear();
        return out;
    }
    // The stored settings come from existing if given, then from the listed item, and from the
    // item itself only when neither is there. The list is not searched when existing is given.
    const VaultItem* listed = existing ? nullptr : _itemQueries.itemById(item.id);
    const VaultItem& source = existing ? *existing : (listed ? *listed : item);
    out.onRequest = source.onRequest;
    out.approvalExempt = source.approvalExempt;
    out.approverIds = source.approverIds;
    return out;
}

// The role is read from the certificate that trust.member() answers, not from the roster entry,
// which only supplies the ids to ask for.
std::vector<QString> ApprovalPolicy::_managersOf(const OrganizationTrust& trust) const {
    std::vector<QString> managers;
    for (const auto& [userId, entry] : trust.roster().members) {
        try {
            const MemberCertificate certificate = trust.member(userId);
            if (certificate.role == "owner" || certificate.role == "admin")
                managers.push_back(QString::fromStdString(userId));
        } catch (const std::exception&) {
            // Without a valid certificate a roster entry approves nothing.
        }
    }
    return managers;
}

// Builds two lists: named, the approvers besides the managers, and all, everyone who can approve.
// With managers A and B, approvers C and A named on the item, user D and a group of A, C and D,
// named becomes C, D and all becomes A, C, D.
QCoro::Task<ApproverSet> ApprovalPolicy::_approversFor(OrganizationTrust trust, QString vaultId, VaultItem item) {
    const std::vector<QString> managers = _managersOf(trust);
    auto restrict = _approvalGroupMembers(vaultId, trust);
    const std::optional<std::set<QString>> restriction = co_await restrict;
    // No restriction lets everyone through, while an empty set lets no one through.
    const auto within = [&restriction](const QString& id) { return !restriction || restriction->contains(id); };

    ApproverSet out;
    for (const QString& id : item.approverIds) {
        // Skips repeats, managers, who are added on their own below, and people outside the
        // vault's group.
        if (approvalContains(out.named, id) || approvalContains(managers, id) || !within(id))
            continue;
        if (trust.isMember(id.toStdString()))
            out.named.push_back(id);
    }
    // The user is added without asking the restriction, so a member who saves an item is among its
    // approvers even when the group list lacks them. A manager is not added here and stays subject
    // to the group.
    const QString own = QString::fromStdString(trust.userId());
    if (!approvalContains(managers, own) && !approvalContains(out.named, own))
        out.named.push_back(own);

    // Managers come first, then the named; the check in the second loop keeps each id in the list
    // once.
    for (const QString& id : managers) {
        if (within(id))
            out.all.push_back(id);
    }
    for (const QString& id : out.named) {
        if (!approvalContains(out.all, id))
            out.all.push_back(id);
    }
    co_return out;
}

// Answers the ids a vault's approvers are limited to. Nothing means no limit, which is a different
// answer from an empty set.
QCoro::Task<std::optional<std::set<QString>>> ApprovalPolicy::_approvalGroupMembers(QString vaultId,
                                                                                    OrganizationTrust trust) {
    const std::optional<Group> group = groupOfVault(vaultId);
    if (!group || group->everyone)
        co_return std::nullopt;
    // A manager's app uses the member ids already held in the group; other members have to ask the
    // server for them.
    if (trust.isManager())
        co_return std::set<QString>(group->memberIds.begin(), group->memberIds.end());
    const std::optional<Organization> organization = _orgOfGroup(*group);
    if (!organization || !_state.api)
        co_return std::nullopt;
    std::vector<QString> members;
    // Only an ApiException lifts the limit; other exceptions go on to the caller.
    try {
        auto ask = _state.api->groupMemberIds(organization->id, group->id);
        members = co_await ask;
    } catch (const ApiException&) {
        // Without the list every manager may approve.
        co_return std::nullopt;
    }
    co_return std::set<QString>(members.begin(), members.end());
}

// ---- Opening and labels ----

bool ApprovalPolicy::canOpenNow(const VaultItem& item) const {
    // The keyring's user goes first; the state's user is the fallback while no keyring data is
    // held.
    const std::optional<QString> own = _state.keyringData
                                           ? std::optional(_state.keyringData->user.id)
                                           : (_state.user ? std::optional(_state.user->id) : std::nullopt);
    if (item.onRequest) {
        // Owners, admins and named approvers of a verified organization open it themselves.
        if (const OrganizationTrust* trust = _trustOfVault(item.vaultId)) {
            if (trust->role() == "owner" || trust->role() == "admin")
                return true;
            if (own && approvalContains(item.approverIds, *own))
                return true;
        }
        // Requests are matched by user, so without a known user none can open the item.
        if (!own)
            return false;
        for (const AccessRequest& request : _state.requests) {
            if (request.itemId == item.id && request.requesterId == *own)
                return request.isActive(_state.clock().now());
        }
        return false;
    }
    // Covered by the rule but not gated yet: only owners and admins may open it, which the
    // conversion relies on, as it has to open the item to save it gated.
    if (item.approvalByRule)
        return mayChangeApproval(item.vaultId);
    return true;
}

// The order decides when several flags are set: an item both marked by the rule and on request
// shows "By vault rule". An exemption shows only while a rule covers the item.
std::optional<QString> ApprovalPolicy::approvalMarker(const VaultItem& item) const {
    if (item.approvalExempt && ruleCovers(item.vaultId, item.type))
        return QStringLiteral("Exempt");
    if (item.approvalByRule)
        return QStringLiteral("By vault rule");
    if (item.onRequest)
        return QStringLiteral("Needs approval");
    return std::nullopt;
}

// Gives one name per id in the same order. The user's own id reads "You", and an id not found
// among the organization's members reads "An approver", so the list never gets shorter.
std::vector<QString> ApprovalPolicy::approvalPeople(const std::vector<QString>& userIds,
                                                    const std::optional<QString>& vaultId) const {
    const std::optional<QString> own = _state.keyringData ? std::optional(_state.keyringData->user.id) : std::nullopt;
    const Organization* organization = _itemQueries._orgOfVault(vaultId);
    std::vector<QString> names;
    for (const QString& id : userIds) {
        if (own && id == *own) {
            names.push_back(QStringLiteral("You"));
            continue;
        }
        QString name = QStringLiteral("An approver");
        if (organization) {
            for (const Member& member : organization->members) {
                if (member.id == id) {
                    name = member.name;
                    break;
                }
            }
        }
        names.push_back(name);
    }
    return names;
}

// The number comes from the request's count, not from the length of approvedBy. One approval of
// three, given by this user, reads "1 of 3 approvals · You approved"; with no ids known the text
// ends after the count.
QString ApprovalPolicy::approvalProgress(const AccessRequest& request) const {
    QString text = QStringLiteral("%1 of %2 approvals").arg(request.approvals).arg(request.approvalsRequired);
    if (request.approvedBy.empty())
        return text;
    const VaultItem* item = _itemQueries.itemById(request.itemId);
    const std::vector<QString> names =
        approvalPeople(request.approvedBy, item ? std::optional(item->vaultId) : std::nullopt);
    return text + QStringLiteral(" · ") + QStringList(names.begin(), names.end()).join(QStringLiteral(", ")) +
           QStringLiteral(" approved");
}

// Lists other people's requests that still wait although this user has approved them, which
// happens when more than one approval is needed.
std::vector<AccessRequest> ApprovalPolicy::requestsIApproved() const {
    const std::optional<QString> own = _state.keyringData ? std::optional(_state.keyringData->user.id) : std::nullopt;
    std::vector<AccessRequest> out;
    for (const AccessRequest& request : _state.requests) {
        if (request.status == AccessRequestStatus::pending && (!own || request.requesterId != *own) &&
            request.approvedByUser(own))
            out.push_back(request);
    }
    return out;
}

// ---- Refusals and guards ----

std::exception_ptr ApprovalPolicy::_approvalRefusal(const ApiException& refusal) const {
    // The tests run from the most specific case to the plainest. The exception is returned, not
    // thrown, and each one is made from its concrete type so that a handler for that type still
    // catches it.
    const Json& details = refusal.details();
    const auto pending = details.find("pending_conversion");
    if (pending != details.end() && pending->is_boolean() && pending->get<bool>())
        return std::make_exception_ptr(ApprovalPendingConversion(approvalFailureCopy(refusal)));
    const std::optional<std::int64_t> approvals = approvalDetailNumber(details, "approvals");
    const std::optional<std::int64_t> required = approvalDetailNumber(details, "approvals_required");
    // Incomplete only while approvals are lacking: 1 of 2 gives ApprovalIncomplete, but 2 of 2 or
    // a missing count falls through to the plain ApprovalRequired.
    if (approvals && required && *required > *approvals)
        return std::make_exception_ptr(ApprovalIncomplete(*approvals, *required, approvalFailureCopy(refusal)));
    return std::make_exception_ptr(ApprovalRequired(approvalFailureCopy(refusal)));
}

// Stops a second approval by the same user before a request is made. The exception has a status
// and code like a server's refusal, so callers can treat both alike.
void ApprovalPolicy::_refuseSecondApproval(const AccessRequest& request) const {
    const std::optional<QString> own = _state.keyringData ? std::optional(_state.keyringData->user.id) : std::nullopt;
    if (!request.approvedByUser(own))
        return;
    throw ApiException(approvalErrorMessage(kAlreadyApprovedCode, Json::object()).value_or(QString()),
                       ApiFailure{.status = 409, .code = kAlreadyApprovedCode});
}

// Only the target vault's rule counts, not the one the item leaves. For a note moved to a vault
// whose rule covers notes, the sentence names that vault and "notes"; types the rule does not
// cover pass without effect.
void ApprovalPolicy::_checkApprovalMove(const VaultItem& item, const QString& targetVaultId) const {
    if (!ruleCovers(targetVaultId, item.type))
        return;
    throw ApiException(QStringLiteral("In ") + _itemQueries.vaultLabel(targetVaultId) + QStringLiteral(", ") +
                           approvalTypePlural(item.type) +
                           QStringLiteral(" need approval, and a moved item cannot be gated on the way. Add it in "
                                          "that vault instead (a new item there is saved gated)."),
                       ApiFailure{.code = kApprovalRequiredByRuleCode});
}

} // namespace zelvon
