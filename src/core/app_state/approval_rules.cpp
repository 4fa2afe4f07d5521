// Changing a group vault's approval rule, keeping the items' rule flags current, taking approval off items, and
// the counts the approval-rules screen shows.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include <QPointer>

#include "core/app_state/approval_policy.h"
#include "core/app_state/item_save.h"
#include "core/app_state/organizations.h"
#include "core/app_state/refresh_cycle.h"

namespace zelvon {

namespace {

constexpr std::int64_t kRulesMostApprovals = 10;

bool rulesIsManager(const Member& member) {
    return member.active && !member.invited && (member.role == OrgRole::owner || member.role == OrgRole::admin);
}

[[noreturn]] void rulesLocked() {
    throw ApiException(QString::fromUtf8(kVaultLockedSentence));
}

// What the removal of approval counts while its paced run goes on.
struct RulesRemoval {
    int changed = 0;
    std::exception_ptr firstFailure;
};

QCoro::Task<> rulesRemoveStep(QPointer<AppState> self, std::shared_ptr<RulesRemoval> removal, VaultItem item) {
    if (!self)
        rulesLocked();
    ItemSave& save = self->part<ItemSave>();
    auto revealing = save.reveal(item.id);
    VaultItem opened = co_await revealing;
    if (!self)
        rulesLocked();
    self->_requireUnlocked();
    opened.onRequest = false;
    // Under a rule that covers the item it stays out of the rule's reach; elsewhere there is nothing to be
    // exempt from.
    opened.approvalExempt = self->part<ApprovalPolicy>().ruleCovers(opened.vaultId, opened.type);
    const QString vaultId = opened.vaultId;
    auto saving = save.saveItem(std::move(opened), vaultId);
    co_await saving;
    ++removal->changed;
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

// ---- Changing a rule ----

QCoro::Task<> ApprovalPolicy::setApprovalRules(Organization organization, Group group, QString password,
                                               std::int64_t minimum, ApprovalRules rules) {
    QPointer<AppState> self(&_state);
    if (!_state.part<Organizations>().canManage(organization))
        throw ApiException(QStringLiteral("Only owners and admins of ") + organization.name +
                           QStringLiteral(" can change approval rules."));
    if (!approvalMinimumAllowed(organization, minimum)) {
        const Json details{{"managers", approvalManagerCount(organization)},
                           {"maximum", approvalMaximum(organization)}};
        throw ApiException(approvalErrorMessage("not_enough_approvers", details).value_or(QString()),
                           ApiFailure{.code = "not_enough_approvers", .details = details});
    }

    auto verifying = _state.keyring().verifyPassword(std::move(password));
    co_await verifying;
    if (!self)
        rulesLocked();
    _state._requireUnlocked();

    auto updating = _state.api->updateGroupApproval(organization.id, group.id, minimum, rules);
    const Group answered = co_await updating;
    if (!self || _approvalLocked())
        co_return;

    const QString vaultId = answered.vaultId.isEmpty() ? group.vaultId : answered.vaultId;
    for (Organization& listed : _state.organizations) {
        if (listed.id != organization.id)
            continue;
        Organization copy = listed;
        for (Group& held : copy.groups) {
            if (held.id == answered.id)
                held = answered;
        }
        listed = std::move(copy);
        break;
    }
    for (Vault& vault : _state.vaults) {
        if (vault.id != vaultId)
            continue;
        vault.approvalRules = answered.approvalRules;
        vault.minApprovals = answered.minApprovals;
        vault.unappliedCount = answered.unappliedCount;
    }

    _settleApprovalFlags();
    // A new rule makes every candidate due again at once.
    approvalConversion().attempts.clear();
    _notifyApproval();
    auto refreshing = _state.part<RefreshCycle>().refresh();
    co_await refreshing;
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

// ---- Taking approval off ----

QCoro::Task<int> ApprovalPolicy::removeApprovalFrom(std::vector<QString> itemIds, QString password) {
    QPointer<AppState> self(&_state);
    auto verifying = _state.keyring().verifyPassword(std::move(password));
    co_await verifying;
    if (!self)
        rulesLocked();
    _state._requireUnlocked();
    approvalConversion();

    std::vector<VaultItem> kept;
    for (const QString& id : itemIds) {
        const auto found = std::find_if(_state.items.begin(), _state.items.end(),
                                        [&](const VaultItem& item) { return item.id == id; });
        if (found != _state.items.end() && found->onRequest && mayChangeApproval(found->vaultId))
            kept.push_back(*found);
    }

    const int keptCount = static_cast<int>(kept.size());
    auto removal = std::make_shared<RulesRemoval>();
    auto run = std::make_shared<PacedRun<VaultItem>>(
        [self] { return self && !self->part<ApprovalPolicy>()._approvalLocked(); }, _state.clock());
    auto running = run->run(
        std::move(kept), [self, removal](const VaultItem& item) { return rulesRemoveStep(self, removal, item); },
        [removal](const VaultItem&, std::exception_ptr failure) {
            if (!removal->firstFailure)
                removal->firstFailure = std::move(failure);
        });
    co_await running;
    if (!self || _approvalLocked())
        throw ApiException(QStringLiteral("The vault locked before this finished. ") +
                           QString::number(removal->changed) + QStringLiteral(" of ") + QString::number(keptCount) +
                           QStringLiteral(" were changed; unlock and try again for the rest."));
    if (removal->firstFailure && removal->changed == 0)
        std::rethrow_exception(removal->firstFailure);
    co_return removal->changed;
}

} // namespace zelvon
