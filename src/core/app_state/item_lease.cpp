/*
 * Ends a lease in one place: the destructor and an early drop run the same steps, so the timer
 * stops and the secrets are wiped either way.
 */
#include "core/app_state/item_lease.h"

#include <utility>

#include "core/items/item_secret.h"

namespace zelvon {

ItemLease::ItemLease(Clock& clock, VaultItem item, SymmetricKey itemKey, TimePoint expiresAt,
                     std::optional<TotpSeed> totpSeed)
    : item(std::move(item))
    , itemKey(std::move(itemKey))
    , expiresAt(expiresAt)
    , totpSeed(std::move(totpSeed))
    , _clock(clock) {}

ItemLease::~ItemLease() {
    drop();
}

bool ItemLease::valid() const {
    return !_dropped && _clock.now() < expiresAt;
}

void ItemLease::drop() {
    // A dropped lease stays invalid even before expiresAt.
    _dropped = true;
    timer.cancel();
    itemKey.wipeKey();
    if (totpSeed)
        totpSeed->wipeSeed();
    wipeItemSecrets(item);
}

} // namespace zelvon
