// The earlier values of an item's secrets: the history an item is saved with, the labels of its tracked
// secrets, and making an earlier value current again.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include <QString>

#include "base/clock.h"
#include "base/secret_text.h"
#include "core/records/item_kinds.h"
#include "core/records/vault_item.h"

namespace zelvon {

// The secrets of an item that keep a history, by name, in order: "password", "private_key", "passphrase", then
// "field:" followed by the label of each secret custom field.
using TrackedSecrets = std::vector<std::pair<QString, SecretText>>;

// The item's current non-empty secrets. Of two secret fields with one label, the later value takes the earlier
// one's place.
TrackedSecrets trackedSecrets(const VaultItem& item);

// The history that `after` is to be saved with, given the stored item `before`: one entry, stamped with the
// clock's time, for each tracked secret of `before` whose value changed or went away, followed by the history
// `after` carries (or, when it carries none, that of `before`); entries whose value is the secret's current
// value again, and repeated name-and-value pairs (the newer stays), are left out; at most 10 entries.
std::vector<SecretHistoryEntry> nextSecretHistory(const VaultItem& before, const VaultItem& after,
                                                  const Clock& clock = Clock::defaultClock());

// The label of a tracked-secret name: "Secret" (API keys) or "Password" for "password", "Private key",
// "Passphrase", the label of a "field:" name ("Secret field" when it is empty); any other name unchanged.
QString secretHistoryFieldLabel(VaultItemType type, const QString& field);

// A copy of the item whose secret named by the entry holds the entry's value. A "field:" entry replaces the
// first secret field with exactly that label, or is added at the end as a new secret field when there is none.
// Any other name throws std::invalid_argument "Unknown history field".
VaultItem withRestoredSecret(const VaultItem& item, const SecretHistoryEntry& entry);

} // namespace zelvon
