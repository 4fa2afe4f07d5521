/*
 * Clears one item's secrets in place; the custom fields and history entries themselves stay in
 * their lists.
 */
#include "core/items/item_secret.h"

#include "base/secret_json.h"

namespace zelvon {

void wipeItemSecrets(VaultItem& item) {
    item.password.clear();
    item.privateKey.clear();
    item.passphrase.clear();
    item.notes.clear();
    for (CustomField& field : item.fields)
        if (field.secret)
            field.value.clear();
    // The history can be absent, so it is tested before being dereferenced.
    if (item.history)
        for (SecretHistoryEntry& entry : *item.history)
            entry.value.clear();
    wipeJson(item.extraPayload);
}

} // namespace zelvon
