#include "widgets/theme.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

namespace zelvon {

namespace {

struct PaletteRow {
    ColorRole role;
    const char* dark;
    const char* light;
};

constexpr PaletteRow kPaletteRows[] = {
    {ColorRole::primary, "#00B4FF", "#0066CC"},
    {ColorRole::onPrimary, "#00263A", "#FFFFFF"},
    {ColorRole::primaryContainer, "#0B2B45", "#D6E8FF"},
    {ColorRole::onPrimaryContainer, "#BFE6FF", "#001C3B"},
    {ColorRole::secondary, "#8FB4E8", "#3F5F8F"},
    {ColorRole::onSecondary, "#0B2038", "#FFFFFF"},
    {ColorRole::secondaryContainer, "#1A2A44", "#DCE6F7"},
    {ColorRole::onSecondaryContainer, "#D3E4FF", "#0F1D33"},
    {ColorRole::tertiary, "#6FD3B0", "#0B6B52"},
    {ColorRole::onTertiary, "#00382A", "#FFFFFF"},
    {ColorRole::error, "#FF8A80", "#B3261E"},
    {ColorRole::onError, "#4A0A06", "#FFFFFF"},
    {ColorRole::errorContainer, "#4A1512", "#F9DEDC"},
    {ColorRole::onErrorContainer, "#FFDAD6", "#410E0B"},
    {ColorRole::surface, "#0A0F1A", "#F6F8FB"},
    {ColorRole::onSurface, "#E6EAF2", "#141A26"},
    {ColorRole::surfaceContainerLowest, "#070B13", "#FFFFFF"},
    {ColorRole::surfaceContainerLow, "#0F1522", "#FFFFFF"},
    {ColorRole::surfaceContainer, "#131B2A", "#EEF2F7"},
    {ColorRole::surfaceContainerHigh, "#1A2334", "#E6EBF2"},
    {ColorRole::surfaceContainerHighest, "#222C40", "#DDE3EC"},
    {ColorRole::onSurfaceVariant, "#97A3BA", "#566176"},
    {ColorRole::outline, "#44506A", "#8792A5"},
    {ColorRole::outlineVariant, "#232D40", "#D5DCE7"},
};

// State colours: error follows the palette; the others are chosen to read on both surfaces.
struct StateRow {
    StateRole role;
    const char* dark;
    const char* light;
};

constexpr StateRow kStateRows[] = {
    {StateRole::error, "#FF8A80", "#B3261E"},          {StateRole::warning, "#FFC46B", "#8A5300"},
    {StateRole::success, "#6FD3B0", "#0B6B52"},        {StateRole::strengthWeak, "#FF8A80", "#B3261E"},
    {StateRole::strengthFair, "#FFC46B", "#8A5300"},   {StateRole::strengthGood, "#8FB4E8", "#3F5F8F"},
    {StateRole::strengthStrong, "#6FD3B0", "#0B6B52"},
};

struct TypeRow {
    TextStyle style;
    double baseSize;
    // The value of a label's "textStyle" property that picks the style.
    const char* name;
};

constexpr TypeRow kTypeRows[] = {
    {TextStyle::displayLarge, 57, "displayLarge"},     {TextStyle::displayMedium, 45, "displayMedium"},
    {TextStyle::displaySmall, 36, "displaySmall"},     {TextStyle::headlineLarge, 32, "headlineLarge"},
    {TextStyle::headlineMedium, 28, "headlineMedium"}, {TextStyle::headlineSmall, 24, "headlineSmall"},
    {TextStyle::titleLarge, 22, "titleLarge"},         {TextStyle::titleMedium, 16, "titleMedium"},
    {TextStyle::titleSmall, 14, "titleSmall"},         {TextStyle::bodyLarge, 16, "bodyLarge"},
    {TextStyle::bodyMedium, 14, "bodyMedium"},         {TextStyle::bodySmall, 12, "bodySmall"},
    {TextStyle::labelLarge, 14, "labelLarge"},         {TextStyle::labelMedium, 12, "labelMedium"},
    {TextStyle::labelSmall, 11, "labelSmall"},
};

// Style sheets take points; a logical pixel is three quarters of a point.
QString points(double pixels) {
    return QString::number(pixels * 0.75, 'f', 2) + QStringLiteral("pt");
}

QString pixels(double value) {
    return QString::number(qRound(value)) + QStringLiteral("px");
}

QString hex(const QColor& color) {
    return color.name(QColor::HexRgb).toUpper();
}

QPalette paletteOf(const Theme& theme) {
    auto c = [&](ColorRole role) { return theme.color(role); };
    QPalette palette;
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Window, c(ColorRole::surface));
        palette.setColor(group, QPalette::WindowText, c(ColorRole::onSurface));
        palette.setColor(group, QPalette::Base, c(ColorRole::surfaceContainerLow));
        palette.setColor(group, QPalette::AlternateBase, c(ColorRole::surfaceContainer));
        palette.setColor(group, QPalette::Text, c(ColorRole::onSurface));
        palette.setColor(group, QPalette::PlaceholderText, c(ColorRole::onSurfaceVariant));
        palette.setColor(group, QPalette::Button, c(ColorRole::surfaceContainerHigh));
        palette.setColor(group, QPalette::ButtonText, c(ColorRole::onSurface));
        palette.setColor(group, QPalette::Highlight, c(ColorRole::primary));
        palette.setColor(group, QPalette::HighlightedText, c(ColorRole::onPrimary));
        palette.setColor(group, QPalette::ToolTipBase, c(ColorRole::surfaceContainerHighest));
        palette.setColor(group, QPalette::ToolTipText, c(ColorRole::onSurface));
        palette.setColor(group, QPalette::Link, c(ColorRole::primary));
        palette.setColor(group, QPalette::BrightText, c(ColorRole::error));
        palette.setColor(group, QPalette::Light, c(ColorRole::surfaceContainerHighest));
        palette.setColor(group, QPalette::Midlight, c(ColorRole::surfaceContainerHigh));
        palette.setColor(group, QPalette::Mid, c(ColorRole::outlineVariant));
        palette.setColor(group, QPalette::Dark, c(ColorRole::outline));
        palette.setColor(group, QPalette::Shadow, c(ColorRole::surfaceContainerLowest));
    }
    QColor muted = c(ColorRole::onSurface);
    muted.setAlphaF(0.38f);
    const QColor mutedOpaque = QColor::fromRgbF(muted.redF() * 0.38f + c(ColorRole::surface).redF() * 0.62f,
                                                muted.greenF() * 0.38f + c(ColorRole::surface).greenF() * 0.62f,
                                                muted.blueF() * 0.38f + c(ColorRole::surface).blueF() * 0.62f);
    palette.setColor(QPalette::Disabled, QPalette::Window, c(ColorRole::surface));
    palette.setColor(QPalette::Disabled, QPalette::Base, c(ColorRole::surfaceContainerLow));
    palette.setColor(QPalette::Disabled, QPalette::Button, c(ColorRole::surfaceContainer));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        palette.setColor(QPalette::Disabled, role, mutedOpaque);
    palette.setColor(QPalette::Disabled, QPalette::Highlight, c(ColorRole::outlineVariant));
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, mutedOpaque);
    return palette;
}

// A style sheet draws images only from files: the combo box's chevron of each theme, a 24-pixel chevron drawn with a
// 3.2-pixel round pen in the theme's muted colour (onSurfaceVariant), is kept among the module's resources.
QString comboArrowFile(const Theme& theme) {
    return theme.brightness() == Brightness::dark ? QStringLiteral(":/theme/combo_arrow_dark.png")
                                                  : QStringLiteral(":/theme/combo_arrow_light.png");
}

// The colour of each pill role that screens name.
std::vector<std::pair<QString, QColor>> pillColors(const Theme& theme) {
    return {
        {QStringLiteral("muted"), theme.color(ColorRole::onSurfaceVariant)},
        {QStringLiteral("outline"), theme.color(ColorRole::onSurfaceVariant)},
        {QStringLiteral("default"), theme.color(ColorRole::primary)},
        {QStringLiteral("primary"), theme.color(ColorRole::primary)},
        {QStringLiteral("secondary"), theme.color(ColorRole::secondary)},
        {QStringLiteral("tertiary"), theme.color(ColorRole::tertiary)},
        {QStringLiteral("error"), theme.stateColor(StateRole::error)},
        {QStringLiteral("warning"), theme.stateColor(StateRole::warning)},
        {QStringLiteral("success"), theme.stateColor(StateRole::success)},
    };
}

QString styleSheetOf(const Theme& theme) {
    auto c = [&](ColorRole role) { return hex(theme.color(role)); };
    auto s = [&](StateRole role) { return hex(theme.stateColor(role)); };
    const auto& body = theme.text(TextStyle::bodyMedium);
    const auto& label = theme.text(TextStyle::labelLarge);
    const auto& titleLarge = theme.text(TextStyle::titleLarge);
    const auto& headline = theme.text(TextStyle::headlineMedium);
    const auto& titleMedium = theme.text(TextStyle::titleMedium);
    const QString fieldPadV = theme.compact() ? QStringLiteral("11px") : QStringLiteral("14px");
    const QString fieldPadH = theme.compact() ? QStringLiteral("12px") : QStringLiteral("14px");
    QString sheet;
    const QString muted = hex(theme.palette().color(QPalette::Disabled, QPalette::ButtonText));
    sheet += QStringLiteral("QWidget { color: %1; font-size: %2; }\n").arg(c(ColorRole::onSurface), points(body.size));
    // The rule above sets the text colour in every state; a disabled control takes the muted one back.
    sheet += QStringLiteral("QWidget:disabled { color: %1; }\n").arg(muted);
    sheet += QStringLiteral("QStackedWidget#rootStack, QWidget[page=\"true\"] { background: %1; }\n")
                 .arg(c(ColorRole::surface));
    // Text styles, chosen by the dynamic property "textStyle".
    sheet += QStringLiteral("QLabel[textStyle=\"headline\"] { font-size: %1; font-weight: %2; }\n")
                 .arg(points(headline.size))
                 .arg(headline.weight);
    sheet += QStringLiteral("QLabel[textStyle=\"title\"] { font-size: %1; font-weight: %2; }\n")
                 .arg(points(titleLarge.size))
                 .arg(titleLarge.weight);
    sheet += QStringLiteral("QLabel[textStyle=\"subtitle\"] { font-size: %1; font-weight: %2; }\n")
                 .arg(points(titleMedium.size))
                 .arg(titleMedium.weight);
    // Every style of the type scale by its own name.
    for (const TypeRow& row : kTypeRows)
        sheet += QStringLiteral("QLabel[textStyle=\"%1\"] { font-size: %2; font-weight: %3; }\n")
                     .arg(QLatin1String(row.name), points(theme.text(row.style).size))
                     .arg(theme.text(row.style).weight);
    sheet += QStringLiteral("QLabel[textStyle=\"muted\"] { color: %1; }\n").arg(c(ColorRole::onSurfaceVariant));
    // State colours, chosen by the dynamic property "state".
    sheet += QStringLiteral("QLabel[state=\"error\"] { color: %1; }\n").arg(s(StateRole::error));
    sheet += QStringLiteral("QLabel[state=\"warning\"] { color: %1; }\n").arg(s(StateRole::warning));
    sheet += QStringLiteral("QLabel[state=\"success\"] { color: %1; }\n").arg(s(StateRole::success));
    // Text fields: a 1-pixel outline-variant line, a primary line when focused (style sheets draw whole pixels,
    // so the 1.6-pixel focus line is drawn 2 pixels wide).
    sheet += QStringLiteral("QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QComboBox { background: %1; border: %2 "
                            "solid %3; border-radius: %4px; padding: %5 %6; min-height: %7; "
                            "selection-background-color: %8; selection-color: %9; }\n")
                 .arg(c(ColorRole::surfaceContainerLow), pixels(theme.fieldBorderWidth()), c(ColorRole::outlineVariant))
                 .arg(theme.fieldRadius())
                 .arg(QStringLiteral("0px"), fieldPadH, QStringLiteral("%1px").arg(theme.controlHeight() - 2),
                      c(ColorRole::primary), c(ColorRole::onPrimary));
    sheet += QStringLiteral("QPlainTextEdit, QTextEdit { padding: %1 %2; }\n").arg(fieldPadV, fieldPadH);
    sheet += QStringLiteral("QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, "
                            "QComboBox:focus { border: %1 solid %2; }\n")
                 .arg(pixels(theme.focusedFieldBorderWidth()), c(ColorRole::primary));
    sheet += QStringLiteral("QLineEdit[state=\"error\"] { border-color: %1; }\n").arg(s(StateRole::error));
    // The combo box's arrow: a chevron in the muted colour, inside the field with no frame of its own.
    sheet += QStringLiteral("QComboBox { padding-right: 28px; }\n");
    sheet += QStringLiteral("QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: center right; "
                            "width: 28px; border: none; background: transparent; }\n");
    sheet += QStringLiteral("QComboBox::down-arrow { image: url(%1); width: 12px; height: 12px; }\n")
                 .arg(comboArrowFile(theme));
    // Buttons: filled (the default) and outlined ("outlined" property), radius 10, minimum 64 x control height.
    // Every button keeps 2 pixels around its label for the focus ring (a clear border, or an outline of 1 and a
    // margin of 1): taking the focus changes no button's size, and the label laid out without it stays whole.
    sheet += QStringLiteral("QPushButton { background: %1; color: %2; border: 2px solid transparent; border-radius: "
                            "%3px; min-width: 64px; min-height: %4; padding: 0px 14px; font-size: %5; font-weight: "
                            "500; }\n")
                 .arg(c(ColorRole::primary), c(ColorRole::onPrimary))
                 .arg(theme.fieldRadius())
                 .arg(pixels(theme.controlHeight() - 4), points(label.size));
    sheet += QStringLiteral("QPushButton:hover { background: %1; }\n")
                 .arg(hex(theme.color(ColorRole::primary).lighter(theme.brightness() == Brightness::dark ? 115 : 120)));
    sheet += QStringLiteral("QPushButton[outlined=\"true\"], QPushButton[flat=\"true\"] { background: transparent; "
                            "color: %1; border: 1px solid %2; margin: 1px; }\n")
                 .arg(c(ColorRole::primary), c(ColorRole::outline));
    sheet += QStringLiteral("QPushButton[flat=\"true\"] { border: 2px solid transparent; margin: 0px; }\n");
    sheet += QStringLiteral("QPushButton[outlined=\"true\"]:hover, QPushButton[flat=\"true\"]:hover { background: "
                            "%1; }\n")
                 .arg(c(ColorRole::surfaceContainerHigh));
    // A checked outlined button (a chosen segment, a chip that is on) is filled in the primary container.
    sheet += QStringLiteral("QPushButton[outlined=\"true\"]:checked { background: %1; color: %2; border-color: %3; }\n")
                 .arg(c(ColorRole::primaryContainer), c(ColorRole::onPrimaryContainer), c(ColorRole::primary));
    // The keyboard's place: a ring in the text colour, clear on the primary fill and on the surface alike.
    sheet += QStringLiteral(
                 "QPushButton:focus, QPushButton[outlined=\"true\"]:focus, QPushButton[flat=\"true\"]:focus, "
                 "QPushButton[outlined=\"true\"]:checked:focus, QToolButton:focus { border: 2px solid %1; margin: "
                 "0px; }\n")
                 .arg(c(ColorRole::onSurface));
    // The disabled rules come after the kinds' own, which would otherwise win.
    sheet += QStringLiteral("QPushButton:disabled { background: %1; color: %2; }\n")
                 .arg(c(ColorRole::surfaceContainerHigh), muted);
    sheet += QStringLiteral("QPushButton[outlined=\"true\"]:disabled, QPushButton[flat=\"true\"]:disabled { "
                            "background: transparent; color: %1; border-color: %2; }\n")
                 .arg(muted, c(ColorRole::outlineVariant));
    sheet += QStringLiteral("QPushButton[flat=\"true\"]:disabled { border-color: transparent; }\n");
    sheet += QStringLiteral("QToolButton { background: transparent; border: none; border-radius: %1px; padding: "
                            "4px; }\n")
                 .arg(theme.fieldRadius());
    sheet += QStringLiteral("QToolButton:hover { background: %1; }\n").arg(c(ColorRole::surfaceContainerHigh));
    sheet += QStringLiteral("QToolButton:disabled { color: %1; }\n").arg(muted);
    // Cards: surface container low, radius 14, a 1-pixel outline-variant border.
    sheet += QStringLiteral("QFrame[card=\"true\"] { background: %1; border: 1px solid %2; border-radius: %3px; }\n")
                 .arg(c(ColorRole::surfaceContainerLow), c(ColorRole::outlineVariant))
                 .arg(theme.cardRadius());
    sheet += QStringLiteral("QFrame[chip=\"true\"] { border: 1px solid %1; border-radius: %2px; }\n")
                 .arg(c(ColorRole::outlineVariant))
                 .arg(theme.chipRadius());
    // Dividers: one pixel across their run, as long as the layout makes them.
    sheet += QStringLiteral("QFrame[frameShape=\"4\"] { color: %1; background: %1; border: none; min-height: 1px; "
                            "max-height: 1px; }\n")
                 .arg(c(ColorRole::outlineVariant));
    sheet += QStringLiteral("QFrame[frameShape=\"5\"] { color: %1; background: %1; border: none; min-width: 1px; "
                            "max-width: 1px; }\n")
                 .arg(c(ColorRole::outlineVariant));
    // Pills: the role's colour on a 12 % tint of it, corner radius 6.
    for (const auto& [role, color] : pillColors(theme)) {
        QColor tint = color;
        tint.setAlpha(31);
        sheet += QStringLiteral("zelvon--Pill[role=\"%1\"] { background: rgba(%2, %3, %4, %5); border: none; "
                                "border-radius: 6px; }\n")
                     .arg(role)
                     .arg(tint.red())
                     .arg(tint.green())
                     .arg(tint.blue())
                     .arg(tint.alpha());
        sheet += QStringLiteral("zelvon--Pill[role=\"%1\"] QLabel { color: %2; background: transparent; }\n")
                     .arg(role, hex(color));
    }
    // Lists: rows with radius 10, the selection in the primary container.
    // The selection colours also reach the views' palettes, from which icons in a selected row take their tint.
    sheet += QStringLiteral("QListView, QTreeView, QTableView { background: %1; border: none; outline: none; "
                            "selection-background-color: %2; selection-color: %3; }\n")
                 .arg(c(ColorRole::surface), c(ColorRole::primaryContainer), c(ColorRole::onPrimaryContainer));
    sheet += QStringLiteral("QListView::item, QTreeView::item { border-radius: 10px; padding: 6px; }\n");
    sheet += QStringLiteral("QListView::item:selected, QTreeView::item:selected, QTableView::item:selected { "
                            "background: %1; color: %2; }\n")
                 .arg(c(ColorRole::primaryContainer), c(ColorRole::onPrimaryContainer));
    sheet += QStringLiteral("QScrollArea { background: transparent; border: none; }\n");
    sheet += QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 0px; }\n");
    sheet += QStringLiteral("QScrollBar::handle:vertical { background: %1; border-radius: 5px; min-height: 24px; }\n")
                 .arg(c(ColorRole::outlineVariant));
    sheet += QStringLiteral("QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }\n");
    sheet += QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; max-height: 4px; }\n")
                 .arg(c(ColorRole::primaryContainer));
    sheet += QStringLiteral("QProgressBar::chunk { background: %1; border-radius: 2px; }\n").arg(c(ColorRole::primary));
    // The password strength bar: 6 pixels high, radius 4, coloured by the role its score gives it.
    sheet += QStringLiteral("QProgressBar#strengthBar { background: %1; border-radius: 3px; max-height: 6px; }\n")
                 .arg(c(ColorRole::surfaceContainerHighest));
    sheet += QStringLiteral("QProgressBar#strengthBar::chunk { border-radius: 3px; background: %1; }\n")
                 .arg(c(ColorRole::primary));
    sheet += QStringLiteral("QProgressBar#strengthBar[role=\"error\"]::chunk { background: %1; }\n")
                 .arg(c(ColorRole::error));
    sheet += QStringLiteral("QProgressBar#strengthBar[role=\"tertiary\"]::chunk { background: %1; }\n")
                 .arg(c(ColorRole::tertiary));
    sheet += QStringLiteral("QToolTip { background: %1; color: %2; border: 1px solid %3; padding: 4px; }\n")
                 .arg(c(ColorRole::surfaceContainerHighest), c(ColorRole::onSurface), c(ColorRole::outlineVariant));
    sheet += QStringLiteral("QMenu { background: %1; border: 1px solid %2; }\n")
                 .arg(c(ColorRole::surfaceContainer), c(ColorRole::outlineVariant));
    sheet += QStringLiteral("QMenu::item:selected { background: %1; }\n").arg(c(ColorRole::primaryContainer));
    sheet += QStringLiteral("QCheckBox, QRadioButton { spacing: 8px; }\n");
    return sheet;
}

struct ThemeRegistry {
    std::map<std::pair<Brightness, bool>, std::unique_ptr<Theme>> cache;
    const Theme* current = nullptr;
    std::optional<bool> systemDark;
    // The application's style draws check boxes and radio buttons in the theme's colours.
    bool indicatorStyle = false;
};

ThemeRegistry& registry() {
    static ThemeRegistry instance;
    return instance;
}

} // namespace

QFont Theme::font(TextStyle style) const {
    const TextStyleSpec& textStyle = text(style);
    QFont font = QApplication::font();
    font.setPointSizeF(textStyle.size * 0.75);
    font.setWeight(static_cast<QFont::Weight>(textStyle.weight));
    font.setLetterSpacing(QFont::AbsoluteSpacing, textStyle.letterSpacing);
    return font;
}

Theme makeTheme(Brightness brightness, bool compact) {
    Theme theme;
    theme._brightness = brightness;
    theme._compact = compact;
    const bool dark = brightness == Brightness::dark;
    for (const PaletteRow& row : kPaletteRows)
        theme._colors[row.role] = QColor(QString::fromLatin1(dark ? row.dark : row.light));
    for (const StateRow& row : kStateRows)
        theme._states[row.role] = QColor(QString::fromLatin1(dark ? row.dark : row.light));
    const double scale = compact ? 0.88 : 1.0;
    for (const TypeRow& row : kTypeRows)
        theme._text[row.style] = TextStyleSpec{row.baseSize * scale, 400, 0};
    theme._text[TextStyle::headlineMedium].weight = 600;
    theme._text[TextStyle::headlineMedium].letterSpacing = -0.5;
    theme._text[TextStyle::titleLarge].weight = 600;
    theme._text[TextStyle::titleLarge].letterSpacing = -0.2;
    theme._text[TextStyle::titleMedium].weight = 600;
    theme._palette = paletteOf(theme);
    theme._styleSheet = styleSheetOf(theme);
    return theme;
}

const Theme& buildTheme(Brightness brightness) {
    auto& slot = registry().cache[{brightness, true}];
    if (!slot)
        slot = std::make_unique<Theme>(makeTheme(brightness, true));
    return *slot;
}

Brightness brightnessFor(ThemeMode mode, bool systemDark) {
    switch (mode) {
    case ThemeMode::light:
        return Brightness::light;
    case ThemeMode::dark:
        return Brightness::dark;
    case ThemeMode::system:
        break;
    }
    return systemDark ? Brightness::dark : Brightness::light;
}

bool systemPrefersDark() {
    auto& reg = registry();
    if (!reg.systemDark) {
        // Read before any theme has replaced the application's palette.
        const QColor window = QGuiApplication::palette().color(QPalette::Window);
        const QColor text = QGuiApplication::palette().color(QPalette::WindowText);
        reg.systemDark = window.lightness() < text.lightness();
    }
    return *reg.systemDark;
}

void setSystemPrefersDark(bool dark) {
    registry().systemDark = dark;
}

namespace {

constexpr int kSwitchWidth = 36;
constexpr int kSwitchHeight = 20;

bool isSwitch(const QWidget* widget) {
    return widget && widget->property("switch").toBool();
}

// A switch: a rounded track, filled in the primary colour with the knob at the end when on, outlined with a
// smaller knob at the start when off.
void drawSwitch(const QStyleOption& option, QPainter& painter) {
    const Theme& theme = currentTheme();
    const bool on = option.state & QStyle::State_On;
    const bool enabled = option.state & QStyle::State_Enabled;
    const QRectF box = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const QSizeF size(std::min<qreal>(box.width(), kSwitchWidth), std::min<qreal>(box.height(), kSwitchHeight));
    const QRectF track(QPointF(box.left(), box.center().y() - size.height() / 2), size);
    const qreal radius = track.height() / 2;
    QColor fill = on ? theme.color(ColorRole::primary) : theme.color(ColorRole::surfaceContainerHighest);
    QColor edge = on ? fill : theme.color(ColorRole::outline);
    QColor knob = on ? theme.color(ColorRole::onPrimary) : theme.color(ColorRole::outline);
    if (!enabled) {
        const QColor muted = theme.palette().color(QPalette::Disabled, QPalette::ButtonText);
        fill = on ? muted : theme.color(ColorRole::surfaceContainer);
        edge = muted;
        knob = on ? theme.color(ColorRole::surface) : muted;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(edge, 1.5));
    painter.setBrush(fill);
    painter.drawRoundedRect(track, radius, radius);
    const qreal knobRadius = on ? radius - 3 : radius - 5;
    const qreal x = on ? track.right() - radius : track.left() + radius;
    painter.setPen(Qt::NoPen);
    painter.setBrush(knob);
    painter.drawEllipse(QPointF(x, track.center().y()), knobRadius, knobRadius);
    painter.restore();
}

// The keyboard's place on a check box, switch or radio button: a ring in the text colour around it, as buttons
// have one (the base style marks it only after Tab, and faintly).
void drawIndicatorFocus(const QStyleOption& option, QPainter& painter, const QWidget* widget) {
    if (!(option.state & QStyle::State_HasFocus) || !qobject_cast<const QAbstractButton*>(widget))
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(currentTheme().color(ColorRole::onSurface), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(widget->rect()).adjusted(1, 1, -1, -1), 6, 6);
    painter.restore();
}

// Fusion draws the frame of a check box or radio button a shade darker than the window, which vanishes on a dark
// surface. The frame is drawn from the theme's outline colour instead; the rest is the base style's.
class ThemeIndicatorStyle final : public QProxyStyle {
public:
    explicit ThemeIndicatorStyle(QStyle* base)
        : QProxyStyle(base) {}

    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        // The metric is tested first: it is asked for very often while pages are laid out, and reading the
        // widget's property by name is the dearer test.
        if (metric == PM_IndicatorWidth && isSwitch(widget))
            return kSwitchWidth;
        if (metric == PM_IndicatorHeight && isSwitch(widget))
            return kSwitchHeight;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_IndicatorCheckBox && option && isSwitch(widget)) {
            drawSwitch(*option, *painter);
            drawIndicatorFocus(*option, *painter, widget);
            return;
        }

        const bool indicator = element == PE_IndicatorCheckBox || element == PE_IndicatorRadioButton;
        if (indicator && option)
            drawIndicatorFocus(*option, *painter, widget);
        if (!indicator || !option || baseStyle()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        // Fusion's frame is the window colour made 40% darker: a window this much lighter than the outline gives
        // the outline back.
        const QColor outline = currentTheme().color(ColorRole::outline).lighter(140);
        if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
            QStyleOptionButton copy(*button);
            copy.palette.setColor(QPalette::Window, outline);
            QProxyStyle::drawPrimitive(element, &copy, painter, widget);
            return;
        }
        QStyleOption copy(*option);
        copy.palette.setColor(QPalette::Window, outline);
        QProxyStyle::drawPrimitive(element, &copy, painter, widget);
    }
};

} // namespace

void applyTheme(QApplication& application, const Theme& theme) {
    // The system's own choice is read before the first theme covers it.
    systemPrefersDark();
    auto& reg = registry();
    if (reg.current == &theme)
        return;
    reg.current = &theme;
    if (!reg.indicatorStyle) {
        reg.indicatorStyle = true;
        QApplication::setStyle(new ThemeIndicatorStyle(QStyleFactory::create(QApplication::style()->name())));
    }
    QFont font = QApplication::font();
    font.setPointSizeF(theme.text(TextStyle::bodyMedium).size * 0.75);
    application.setFont(font);
    application.setPalette(theme.palette());
    // A style sheet replaced in place re-polishes every object its cache remembers, and that cache was seen to
    // hold a widget of a window already gone (after the Teams pages), which crashed the switch. Clearing the sheet
    // first puts the plain style back, and the new sheet then polishes the widgets that exist.
    if (!application.styleSheet().isEmpty())
        application.setStyleSheet(QString());
    application.setStyleSheet(theme.styleSheet());
}

void makeSwitch(QCheckBox* box) {
    box->setProperty("switch", true);
}

const Theme& currentTheme() {
    const Theme* current = registry().current;
    return current ? *current : buildTheme(Brightness::light);
}

} // namespace zelvon
