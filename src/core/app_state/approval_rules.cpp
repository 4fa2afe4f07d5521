// The approval rules of the group vaults: keeping the items' rule flags current, and the counts the approval-rules
// screen shows.
#include <algorithm>
#include <unordered_map>

#include "core/app_state/approval_policy.h"

namespace zelvon {

namespace {

constexpr std::int64_t kRulesMostApprovals = 10;

bool rulesIsManager(const Member& member) {
    return member.active && !member.invited && (member.role == OrgRole::owner || member.role == OrgRole::admin);
}

} // namespace

// ---- Managers and the screen's views ----

int ApprovalPolicy::approvalManagerCount(const Organization& organization) const {
    return static_cast<int>(std::count_if(organization.members.begin(), organization.members.end(), rulesIsManager));
}

int ApprovalPolicy::approvalMaximum(const Organization& organization) const {
    return static_cast<int>(std::clamp<std::int64_t>(approvalManagerCount(organization) - 1, 1, kRulesMostApprovals));
}

bool ApprovalPolicy::approvalMinimumAllowed(const Organization& organization, std::int64_t n) const {
    if (n == 1)
        return true;
    return n >= 2 && n <= kRulesMostApprovals && n < approvalManagerCount(organization);
}

ApprovalRules ApprovalPolicy::groupApprovalRules(const Group& group) const {
    if (const std::optional<Vault> vault = _approvalVault(group.vaultId))
        return vault->approvalRules;
    return group.approvalRules;
}

std::int64_t ApprovalPolicy::groupApprovalMinimum(const Group& group) const {
    if (const std::optional<Vault> vault = _approvalVault(group.vaultId))
        return vault->minApprovals;
    return group.minApprovals;
}

ApprovalCoverage ApprovalPolicy::approvalCoverage(const QString& vaultId, VaultItemType type) const {
    ApprovalCoverage coverage;
    for (const VaultItem& item : _state.items) {
        if (item.vaultId != vaultId || item.type != type)
            continue;
        ++coverage.all;
        if (item.approvalExempt)
            ++coverage.exempt;
        if (item.onRequest)
            ++coverage.onRequest;
    }
    return coverage;
}

std::vector<VaultItem> ApprovalPolicy::gatedItemsOf(const QString& vaultId, VaultItemType type) const {
    std::vector<VaultItem> gated;
    for (const VaultItem& item : _state.items) {
        if (item.vaultId == vaultId && item.type == type && item.onRequest)
            gated.push_back(item);
    }
    return gated;
}

int ApprovalPolicy::approvalUnconverted(const QString& vaultId) const {
    return static_cast<int>(std::count_if(_state.items.begin(), _state.items.end(), [&](const VaultItem& item) {
        return item.vaultId == vaultId && item.approvalByRule && !item.onRequest;
    }));
}

// ---- Rule flags ----

bool ApprovalPolicy::_byRuleNow(const VaultItem& item) const {
    const std::optional<Vault> vault = _approvalVault(item.vaultId);
    if (!vault)
        return item.approvalByRule;
    const bool personal = _isPersonal(item.vaultId) || vault->type == VaultType::personal;
    if (!personal && vault->approvalRules.covers(item.type))
        return !item.approvalExempt;
    return false;
}

void ApprovalPolicy::_settleApprovalFlags() {
    // Runs on every refresh over every item: the rule of each known vault is looked up once, and the flags are
    // set in place (an item of a vault not listed keeps its flag, as _byRuleNow says).
    std::unordered_map<QString, const ApprovalRules*> rulesOf;
    rulesOf.reserve(_state.vaults.size());
    for (const Vault& vault : _state.vaults) {
        const bool personal = _isPersonal(vault.id) || vault.type == VaultType::personal;
        rulesOf.emplace(vault.id, personal ? nullptr : &vault.approvalRules);
    }
    // Items of one vault mostly follow each other and share its id's text, so the last vault found is tried first.
    const QString* lastVaultId = nullptr;
    auto found = rulesOf.end();
    for (VaultItem& item : _state.items) {
        const bool sameVault =
            lastVaultId != nullptr &&
            ((item.vaultId.constData() == lastVaultId->constData() && item.vaultId.size() == lastVaultId->size()) ||
             item.vaultId == *lastVaultId);
        if (!sameVault) {
            found = rulesOf.find(item.vaultId);
            lastVaultId = &item.vaultId;
        }
        if (found == rulesOf.end())
            continue;
        item.approvalByRule = found->second && found->second->covers(item.type) && !item.approvalExempt;
    }
}

} // namespace zelvon
