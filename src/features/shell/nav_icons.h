// The shell's drawn icons: the four destinations (outline when not chosen, filled when chosen), with an optional
// count badge, and the small icons of the extension strip and the fill-request card.
#pragma once

#include <QColor>
#include <QIcon>

namespace zelvon {

enum class ShellGlyph { vault, servers, teams, settings, extension, key, pinPad, save, lockArrows, sparkle, close };

// An icon of the glyph: the Off state outlined in `color`, the On state filled in `selectedColor`. A badge above 0
// is drawn as a small count in the top right corner.
QIcon shellIcon(ShellGlyph glyph, const QColor& color, const QColor& selectedColor, int badge = 0,
                const QColor& badgeColor = QColor(), const QColor& badgeText = QColor());

} // namespace zelvon
