// The plain text filter of the vault list and of quick search.
#pragma once

#include <QString>

#include "core/records/vault_item.h"

namespace zelvon {

// True when the query, trimmed and in lower case, is empty, or when the item's name, user name or URL, each in
// lower case, contains it. Notes, secrets and custom fields are not searched.
bool itemMatchesQuery(const VaultItem& item, const QString& query);

} // namespace zelvon
