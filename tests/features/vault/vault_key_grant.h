// The personal vault of a fresh demo account has no key until the vault-key step of the refresh is joined in;
// the vault screens' tests make that key here, as the account's own device would, and let a refresh open it.
#pragma once

#include "base/clock.h"
#include "core/app_state/app_state.h"
#include "core/app_state/refresh_cycle.h"
#include "crypto/key_wrap.h"
#include "crypto/keys.h"
#include "support/run_task.h"

namespace zelvon::test {

// Runs the task to its end while the manual clock moves on, so paced and timed steps inside it finish.
template <typename T> T vaultRunTicking(ManualClock& clock, QCoro::Task<T>&& task) {
    auto out = startTask(std::move(task));
    if (!processEventsUntil(
            [&] {
                clock.advance(std::chrono::milliseconds(50));
                return out->done;
            },
            std::chrono::seconds(60)))
        throw std::runtime_error("the task did not finish within the time limit");
    return out->get();
}

inline void vaultGrantPersonalKey(AppState& state, ManualClock& clock) {
    for (const Vault& vault : state.vaults) {
        if (vault.type != VaultType::personal || vault.wrappedKey)
            continue;
        SymmetricKey key = SymmetricKey::generate(vault.id.toStdString(), int(vault.wrappedKeyVersion));
        const KeySet& account = *state.keyringData->account;
        const std::string grant =
            wrapVaultKeyForMember(key, account.box, account.sign, state.keyringData->user.id.toStdString());
        vaultRunTicking(
            clock, state.api->putVaultKeys(vault.id, vault.wrappedKeyVersion,
                                           {MemberKey{state.keyringData->user.id, QString::fromStdString(grant)}}));
        key.wipeKey();
    }
    vaultRunTicking(clock, state.part<RefreshCycle>().refresh());
}

} // namespace zelvon::test
