// One item's opened secrets while a release lease holds them: the item with its payload, the opened item key and a
// client-mode TOTP seed, until the lease ends, is dropped or the vault locks. The state keeps the leases by item id;
// the item save makes them.
#pragma once

#include <optional>

#include "base/clock.h"
#include "core/records/vault_item.h"
#include "crypto/keys.h"
#include "crypto/totp.h"

namespace zelvon {

// One item's opened secrets. Dropping it (or destroying it) cancels its timer and wipes the item key and the
// seed; a dropped lease is never used again.
struct ItemLease {
    ItemLease(Clock& clock, VaultItem item, SymmetricKey itemKey, TimePoint expiresAt,
              std::optional<TotpSeed> totpSeed);
    ~ItemLease();
    ItemLease(const ItemLease&) = delete;
    ItemLease& operator=(const ItemLease&) = delete;

    // True while now is before expiresAt and the lease was not dropped.
    bool valid() const;
    void drop();
    bool dropped() const { return _dropped; }

    // The item with its payload merged.
    VaultItem item;
    SymmetricKey itemKey;
    TimePoint expiresAt;
    TimerHandle timer;
    // Only for a client-mode TOTP item.
    std::optional<TotpSeed> totpSeed;

private:
    Clock& _clock;
    bool _dropped = false;
};

} // namespace zelvon
