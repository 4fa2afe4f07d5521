// The application's one look in a light and a dark variant: the palette of colour roles, the type scale, the
// spacing scale, the sizes of controls, and one style sheet generated from these values. Widgets take their colours
// from here (by role, never by value); a dynamic property "state" styled by the sheet marks a state on a widget.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QPalette>
#include <QString>

#include "core/app_state/app_stage.h"

class QApplication;
class QCheckBox;

namespace zelvon {

enum class Brightness { light, dark };

// The colour roles of the palette.
enum class ColorRole {
    primary,
    onPrimary,
    primaryContainer,
    onPrimaryContainer,
    secondary,
    onSecondary,
    secondaryContainer,
    onSecondaryContainer,
    tertiary,
    onTertiary,
    error,
    onError,
    errorContainer,
    onErrorContainer,
    surface,
    onSurface,
    surfaceContainerLowest,
    surfaceContainerLow,
    surfaceContainer,
    surfaceContainerHigh,
    surfaceContainerHighest,
    // The muted text colour: section titles, field labels, descriptions.
    onSurfaceVariant,
    outline,
    outlineVariant,
};

// Colours that mark a state, for the widgets that show one.
enum class StateRole { error, warning, success, strengthWeak, strengthFair, strengthGood, strengthStrong };

// The named styles of the type scale.
enum class TextStyle {
    displayLarge,
    displayMedium,
    displaySmall,
    headlineLarge,
    headlineMedium,
    headlineSmall,
    titleLarge,
    titleMedium,
    titleSmall,
    bodyLarge,
    bodyMedium,
    bodySmall,
    labelLarge,
    labelMedium,
    labelSmall,
};

// The spacing scale, in logical pixels: the margins around and the gaps between the parts of a screen. Layouts take
// their margins and spacings from these steps, never from bare numbers; a gap between two steps is their sum.
namespace space {
inline constexpr int none = 0;
inline constexpr int xxs = 2;
inline constexpr int xs = 4;
inline constexpr int s = 8;
inline constexpr int m = 12;
inline constexpr int l = 16;
inline constexpr int xl = 24;
inline constexpr int xxl = 32;
} // namespace space

// Margins of one step on every side, or of one step across and another up and down.
constexpr QMargins margins(int all) {
    return {all, all, all, all};
}
constexpr QMargins margins(int across, int upDown) {
    return {across, upDown, across, upDown};
}

struct TextStyleSpec {
    // Logical pixels.
    double size = 14;
    int weight = 400;
    // Logical pixels; negative tightens.
    double letterSpacing = 0;
};

class Theme {
public:
    Brightness brightness() const { return _brightness; }
    bool compact() const { return _compact; }

    QColor color(ColorRole role) const { return _colors.at(role); }
    QColor stateColor(StateRole role) const { return _states.at(role); }
    const TextStyleSpec& text(TextStyle style) const { return _text.at(style); }
    // The font of a style, sized in logical pixels.
    QFont font(TextStyle style) const;

    // Height of buttons and single-line fields.
    int controlHeight() const { return _compact ? 36 : 48; }
    int iconSize() const { return _compact ? 20 : 24; }
    int toolbarHeight() const { return _compact ? 48 : 56; }
    double fieldBorderWidth() const { return 1.0; }
    double focusedFieldBorderWidth() const { return 1.6; }
    int fieldRadius() const { return 10; }
    int cardRadius() const { return 14; }
    int chipRadius() const { return 8; }
    int navigationBarHeight() const { return 68; }
    int snackBarWidth() const { return 420; }

    const QPalette& palette() const { return _palette; }
    const QString& styleSheet() const { return _styleSheet; }

private:
    friend Theme makeTheme(Brightness brightness, bool compact);

    Brightness _brightness = Brightness::light;
    bool _compact = true;
    std::map<ColorRole, QColor> _colors;
    std::map<StateRole, QColor> _states;
    std::map<TextStyle, TextStyleSpec> _text;
    QPalette _palette;
    QString _styleSheet;
};

// The cached theme for the brightness (compact, this being a desktop build): built on first use, the same
// object on every later call.
const Theme& buildTheme(Brightness brightness);

// Builds a theme afresh; only buildTheme calls it.
Theme makeTheme(Brightness brightness, bool compact);

// The brightness the mode asks for, given whether the system prefers dark.
Brightness brightnessFor(ThemeMode mode, bool systemPrefersDark);

// Applies the theme to the application (palette, font and style sheet) and makes it the current one.
void applyTheme(QApplication& application, const Theme& theme);
// Draws the check box as a switch (a track with a knob) rather than as a box with a tick.
void makeSwitch(QCheckBox* box);

// The theme last applied; the light one before any.
const Theme& currentTheme();

// Whether the system prefers a dark look: read from the system's palette the first time, before any theme
// replaces the application's palette.
bool systemPrefersDark();
// Tests and platform notifications set it.
void setSystemPrefersDark(bool dark);

} // namespace zelvon
