/*
 * Fills empty callback slots of the app state with lambdas that look up the owning part through
 * part<T>() when the slot is called, not when it is installed. Most slots pass the part's task or
 * result back to their caller. The two refresh followers start a coroutine and drop its task, so
 * the wrappers in the anonymous namespace catch and log failures that no caller could see.
 */
#include "core/app_state/operation_wiring.h"

#include <QPointer>

#include "core/app_state/access_requests.h"
#include "core/app_state/app_state.h"
#include "core/app_state/approval_policy.h"
#include "core/app_state/authenticators.h"
#include "core/app_state/demo_seed.h"
#include "core/app_state/groups.h"
#include "core/app_state/item_save.h"
#include "core/app_state/key_maintenance.h"
#include "core/app_state/key_maintenance_tasks.h"
#include "core/app_state/member_removal_actions.h"
#include "core/app_state/refresh_cycle.h"
#include "core/app_state/trash.h"
#include "core/app_state/vault_recipients.h"
#include "core/demo/mock_zelvon_api.h"

namespace zelvon {

namespace {

// Key maintenance after a refresh runs without anyone waiting; what escapes it is only logged.
QCoro::Task<> wiringMaintainKeys(AppState* state) {
    try {
        auto maintain = state->part<KeyMaintenance>()._maintainKeys();
        // A failure inside the task is raised again at this co_await, so the await has to stay
        // within the try.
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

} // namespace

void connectOperationGroups(AppState& state) {
    // The lambdas copy this pointer. The slots belong to the same state they point to, so a slot
    // called through the state finds it alive.
    AppState* s = &state;
    if (!state.vaultHooks.refresh)
        state.vaultHooks.refresh = [s]() { return s->part<RefreshCycle>().refresh(); };
    if (!state.refreshSteps.keyNewGroups) {
        state.refreshSteps.keyNewGroups = [s](Organization organization, std::set<QString> groupIds) {
            return s->part<Groups>()._keyNewGroups(std::move(organization), std::move(groupIds));
        };
    }
    if (!state.refreshSteps.noteDepartedItems)
        state.refreshSteps.noteDepartedItems = [s](const std::vector<EncryptedItem>& items) {
            s->part<Trash>()._noteDepartedItems(items);
        };
    if (!state.vaultHooks.refreshRequests)
        state.vaultHooks.refreshRequests = [s]() { return s->part<AccessRequests>().refreshRequests(); };
    if (!state.refreshSteps.refreshRequests)
        state.refreshSteps.refreshRequests = [s](bool notify) {
            return s->part<AccessRequests>().refreshRequests(notify);
        };
    // The cast gives null when the current api is not a MockZelvonApi. It is made on each call, so
    // an api set after the wiring is the one that gets seeded.
    if (!state.vaultHooks.seedDemo)
        state.vaultHooks.seedDemo = [s]() { return seedDemo(*s, std::dynamic_pointer_cast<MockZelvonApi>(s->api)); };
    // QCoro runs a coroutine at once up to its first wait, and dropping the task does not cancel
    // it, so the refresh goes on while the work continues.
    if (!state.refreshFollowers.maintainKeys)
        state.refreshFollowers.maintainKeys = [s]() { wiringMaintainKeys(s); };
    if (!state.refreshFollowers.maintainApprovalRules)
        state.refreshFollowers.maintainApprovalRules = [s]() { wiringMaintainApprovalRules(s); };
}

} // namespace zelvon
