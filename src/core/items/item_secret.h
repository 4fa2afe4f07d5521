// The secrets of an opened item, and their wiping when the item is let go.
#pragma once

#include "base/secret_text.h"
#include "core/records/vault_item.h"

namespace zelvon {

// Overwrites the secret texts of an opened item (password or API secret, private key, passphrase, notes, the
// values of secret custom fields and of the secret history) and empties them. A text still shared with another
// copy of the item is left to that copy (see wipeText); the answer is how many texts could not be wiped.
int wipeItemSecrets(VaultItem& item);

} // namespace zelvon
