// How an item kind looks in the vault screens: its symbol.
#pragma once

#include <QIcon>

#include "core/records/item_kinds.h"

namespace zelvon {

// The kind's symbol: a password symbol for a login, a key for an SSH key, a token for an API key, a note for a
// secure note, digits for an authenticator code and an outlined key for a passkey.
QIcon itemKindIcon(VaultItemType type);

} // namespace zelvon
