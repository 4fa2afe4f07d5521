#include "core/items/item_secret.h"

namespace zelvon {

int wipeItemSecrets(VaultItem& item) {
    int kept = 0;
    const auto wipeOne = [&kept](QString& text) {
        if (!wipeText(text))
            ++kept;
    };
    wipeOne(item.password);
    wipeOne(item.privateKey);
    wipeOne(item.passphrase);
    wipeOne(item.notes);
    for (CustomField& field : item.fields)
        if (field.secret)
            wipeOne(field.value);
    if (item.history)
        for (SecretHistoryEntry& entry : *item.history)
            wipeOne(entry.value);
    return kept;
}

} // namespace zelvon
