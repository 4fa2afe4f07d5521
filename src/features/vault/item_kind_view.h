// The drawn symbols of the vault screens: one per item kind, and the few controls' symbols (search, clear,
// back, close). Drawn in the palette's text colour, so one drawing serves the light and the dark theme.
#pragma once

#include <QIcon>

#include "core/records/item_kinds.h"

class QWidget;

namespace zelvon {

enum class VaultGlyph { search, clear, back, close, person, group, add, check };

// The kind's symbol: a lock for a login, a key for an SSH key or a passkey, braces for an API key, lines for a
// secure note, digits for an authenticator code.
QIcon itemKindIcon(VaultItemType type, const QWidget* view = nullptr);
QIcon vaultGlyphIcon(VaultGlyph glyph, const QWidget* view = nullptr);

} // namespace zelvon
