#include "core/app_state/operation_wiring.h"

#include <QPointer>

#include "core/app_state/app_state.h"
#include "core/app_state/item_save.h"
#include "core/app_state/recipients.h"
#include "core/app_state/refresh.h"
#include "core/app_state/trash.h"
#include "core/app_state/unlock_lock.h"

namespace zelvon {

void connectOperationGroups(AppState& state) {
    AppState* s = &state;
    if (!state.vaultHooks.refresh)
        state.vaultHooks.refresh = [s]() { return s->part<RefreshCycle>().refresh(); };
    if (!state.vaultHooks.loadHistories)
        state.vaultHooks.loadHistories = [s]() { return s->part<RefreshCycle>()._loadHistories(); };
    if (!state.vaultHooks.loadSeen)
        state.vaultHooks.loadSeen = [s]() { return s->part<RefreshCycle>()._loadSeen(); };
    if (!state.refreshSteps.logout)
        state.refreshSteps.logout = [s]() { return s->part<UnlockLock>().logout(); };
    if (!state.refreshSteps.noteDepartedItems)
        state.refreshSteps.noteDepartedItems = [s](const std::vector<EncryptedItem>& items) {
            s->part<TrashAccess>()._noteDepartedItems(items);
        };
    if (!state.refreshSteps.seedRecipients)
        state.refreshSteps.seedRecipients = [s]() { return s->part<VaultRecipients>()._seedRecipients(); };
    if (!state.vaultHooks.wipeLease)
        state.vaultHooks.wipeLease = [](ItemLease& lease) { lease.drop(); };
    if (!state.vaultHooks.clearTrashView)
        state.vaultHooks.clearTrashView = [s]() { s->part<TrashAccess>()._clearTrash(); };
}

} // namespace zelvon
