#include "core/app_state/operation_wiring.h"

#include <QPointer>

#include "core/app_state/access_requests.h"
#include "core/app_state/app_state.h"
#include "core/app_state/app_state_updates.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/demo_seed.h"
#include "core/app_state/groups.h"
#include "core/app_state/health_scan.h"
#include "core/app_state/item_save.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/key_maintenance_tasks.h"
#include "core/app_state/member_removal_actions.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/trash.h"
#include "core/app_state/unlock_lock.h"
#include "core/app_state/vault_export.h"
#include "core/app_state/vault_recipients.h"
#include "core/demo/mock_zelvon_api.h"

namespace zelvon {

namespace {

// The settings' "save on a login" adds the authenticator with its seed kept in the item.
QCoro::Task<> wiringAddAuthenticator(AppState* state, VaultItem login, QString otpauthUri) {
    auto adding = state->part<Authenticators>().addAuthenticator(std::move(login), std::move(otpauthUri));
    co_await adding;
}

// Key maintenance after a refresh runs without anyone waiting; what escapes it is only logged.
QCoro::Task<> wiringMaintainKeys(AppState* state) {
    try {
        auto maintain = state->part<KeyMaintenance>()._maintainKeys();
        co_await maintain;
    } catch (const std::exception& failure) {
        qDebug("Key maintenance after a refresh failed: %s", failure.what());
    }
}

// The approval-rule conversion after a refresh runs without anyone waiting, beside key maintenance.
QCoro::Task<> wiringMaintainApprovalRules(AppState* state) {
    try {
        auto maintain = state->part<ApprovalPolicy>()._maintainApprovalRules();
        co_await maintain;
    } catch (const std::exception& failure) {
        qDebug("The approval-rule conversion after a refresh failed: %s", failure.what());
    }
}

// An exposed item that the vault's rule gates gets its new item key by being saved on request. When the rule no
// longer reached it by then, nothing was re-keyed, and the task must not be reported done.
QCoro::Task<> wiringConvertForRule(AppState* state, VaultItem item) {
    const QString itemId = item.id;
    auto converting = state->part<ApprovalPolicy>()._convertForRule(std::move(item));
    const bool converted = co_await converting;
    if (converted)
        co_return;
    const VaultItem* now = state->part<ItemSave>().itemById(itemId);
    if (!now || !now->onRequest)
        throw MaintenanceError(QStringLiteral("rule_changed"),
                               QStringLiteral("The vault's approval rule no longer gates the item; its key is "
                                              "replaced on the next try."));
}

} // namespace

void connectOperationGroups(AppState& state) {
    AppState* s = &state;
    if (!state.vaultHooks.refresh)
        state.vaultHooks.refresh = [s]() { return s->part<RefreshCycle>().refresh(); };
    if (!state.vaultHooks.loadHistories)
        state.vaultHooks.loadHistories = [s]() { return s->part<RefreshCycle>()._loadHistories(); };
    if (!state.vaultHooks.loadSeen)
        state.vaultHooks.loadSeen = [s]() { return s->part<RefreshCycle>()._loadSeen(); };
    if (!state.refreshSteps.createVaultKey) {
        state.refreshSteps.createVaultKey = [s](QString vaultId, std::int64_t version,
                                                std::vector<QString> recipients) {
            return s->part<Groups>()._createVaultKey(std::move(vaultId), version, std::move(recipients));
        };
    }
    if (!state.refreshSteps.keyNewGroups) {
        state.refreshSteps.keyNewGroups = [s](Organization organization, std::set<QString> groupIds) {
            return s->part<Groups>()._keyNewGroups(std::move(organization), std::move(groupIds));
        };
    }
    if (!state.refreshSteps.logout)
        state.refreshSteps.logout = [s]() { return s->part<UnlockLock>().logout(); };
    if (!state.refreshSteps.noteDepartedItems)
        state.refreshSteps.noteDepartedItems = [s](const std::vector<EncryptedItem>& items) {
            s->part<Trash>()._noteDepartedItems(items);
        };
    if (!state.refreshSteps.seedRecipients)
        state.refreshSteps.seedRecipients = [s]() { return s->part<VaultRecipients>()._seedRecipients(); };
    if (!state.vaultHooks.wipeLease)
        state.vaultHooks.wipeLease = [](ItemLease& lease) { lease.drop(); };
    if (!state.vaultHooks.abortExport)
        state.vaultHooks.abortExport = [s]() { s->part<VaultExport>()._abortExport(); };
    if (!state.vaultHooks.clearVaultHealth)
        state.vaultHooks.clearVaultHealth = [s]() {
            if (auto* health = s->existingPart<HealthScan>())
                health->_clearVaultHealth();
        };
    if (!state.vaultHooks.clearTrashView)
        state.vaultHooks.clearTrashView = [s]() { s->part<Trash>()._clearTrash(); };
    if (!state.vaultHooks.refreshRequests)
        state.vaultHooks.refreshRequests = [s]() { return s->part<AccessRequests>().refreshRequests(); };
    if (!state.refreshSteps.refreshRequests)
        state.refreshSteps.refreshRequests = [s](bool notify) {
            return s->part<AccessRequests>().refreshRequests(notify);
        };
    if (!state.vaultHooks.seedDemo)
        state.vaultHooks.seedDemo = [s]() { return seedDemo(*s, std::dynamic_pointer_cast<MockZelvonApi>(s->api)); };
    if (!state.refreshFollowers.maintainKeys)
        state.refreshFollowers.maintainKeys = [s]() { wiringMaintainKeys(s); };
    if (!state.refreshSteps.settleApprovalFlags)
        state.refreshSteps.settleApprovalFlags = [s]() { s->part<ApprovalPolicy>()._settleApprovalFlags(); };
    if (!state.refreshFollowers.maintainApprovalRules)
        state.refreshFollowers.maintainApprovalRules = [s]() { wiringMaintainApprovalRules(s); };
    if (!state.part<KeyMaintenanceTasks>().convertForRule)
        state.part<KeyMaintenanceTasks>().convertForRule = [s](VaultItem item) {
            return wiringConvertForRule(s, std::move(item));
        };
    if (!state.groupKeyHooks.rotatedByMaintenance)
        state.groupKeyHooks.rotatedByMaintenance = [s](QString organizationId, QString vaultId) {
            return s->part<KeyMaintenance>()._rotatedByMaintenance(std::move(organizationId), std::move(vaultId));
        };
    if (!state.groupKeyHooks.maintenanceCovers)
        state.groupKeyHooks.maintenanceCovers = [s](QString vaultId) {
            return s->part<KeyMaintenance>()._maintenanceCovers(vaultId);
        };
    if (!state.refreshSteps.applyRevocations)
        state.refreshSteps.applyRevocations = [s]() { return s->part<MemberRemovalActions>()._applyRevocations(); };
    if (!state.bootServices.startUpdates)
        state.bootServices.startUpdates = [s]() { s->part<AppStateUpdates>()._startUpdates(); };
    if (!state.addAuthenticatorHook)
        state.addAuthenticatorHook = [s](VaultItem login, QString otpauthUri) {
            return wiringAddAuthenticator(s, std::move(login), std::move(otpauthUri));
        };
}

} // namespace zelvon
