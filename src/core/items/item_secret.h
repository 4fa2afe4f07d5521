// The secrets of an opened item, and their wiping when the item is let go.
#pragma once

#include "base/secret_text.h"
#include "core/records/vault_item.h"

namespace zelvon {

// Overwrites the secret texts of an opened item (password or API secret, private key, passphrase, notes, the
// values of the custom fields and of the secret history, and the payload keys this program does not know) and
// empties them.
void wipeItemSecrets(VaultItem& item);

} // namespace zelvon
