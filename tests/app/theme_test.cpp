// The theme: one cached object per brightness, the palette's values, the desktop type scale and the field
// borders the generated style sheet draws.
#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "app/theme.h"
#include "support/run_task.h"

namespace zelvon {
namespace {

// Compares addresses, not values, because callers may tell themes apart by address: a theme
// rebuilt on each call would fail here even with equal colours.
TEST(Theme, IsBuiltOncePerBrightness) {
    EXPECT_EQ(&buildTheme(Brightness::dark), &buildTheme(Brightness::dark));
    EXPECT_NE(&buildTheme(Brightness::dark), &buildTheme(Brightness::light));
    EXPECT_TRUE(buildTheme(Brightness::dark).compact());
}

TEST(Theme, CarriesThePaletteOfEachBrightness) {
    // The dark value comes before the light one in each row, so the first row expects #97A3BA in
    // the dark theme and #566176 in the light one.
    struct Case {
        ColorRole role;
        const char* dark;
        const char* light;
    };
    for (const Case& c :
         {Case{ColorRole::onSurfaceVariant, "#97A3BA", "#566176"}, Case{ColorRole::surface, "#0A0F1A", "#F6F8FB"},
          Case{ColorRole::primary, "#00B4FF", "#0066CC"}, Case{ColorRole::outlineVariant, "#232D40", "#D5DCE7"},
          Case{ColorRole::error, "#FF8A80", "#B3261E"}}) {
        EXPECT_EQ(buildTheme(Brightness::dark).color(c.role), QColor(QString::fromLatin1(c.dark)));
        EXPECT_EQ(buildTheme(Brightness::light).color(c.role), QColor(QString::fromLatin1(c.light)));
    }
    EXPECT_EQ(buildTheme(Brightness::light).palette().color(QPalette::Window), QColor(QStringLiteral("#F6F8FB")));
    EXPECT_EQ(buildTheme(Brightness::dark).palette().color(QPalette::Text), QColor(QStringLiteral("#E6EAF2")));
    // Muted text is styled from the same value.
    EXPECT_TRUE(buildTheme(Brightness::light)
                    .styleSheet()
                    .contains(QStringLiteral("QLabel[textStyle=\"muted\"] { color: #566176; }")));
    // A default-made QColor is invalid, so this catches a state role left without a colour in
    // either brightness. The error state must also equal the palette's error colour, so the two
    // cannot drift apart.
    for (const auto brightness : {Brightness::light, Brightness::dark}) {
        const Theme& theme = buildTheme(brightness);
        for (const auto role : {StateRole::error, StateRole::warning, StateRole::success, StateRole::strengthWeak,
                                StateRole::strengthFair, StateRole::strengthGood, StateRole::strengthStrong})
            EXPECT_TRUE(theme.stateColor(role).isValid());
        EXPECT_EQ(theme.stateColor(StateRole::error), theme.color(ColorRole::error));
    }
}

TEST(Theme, UsesTheCompactTypeScale) {
    const Theme& theme = buildTheme(Brightness::light);
    // The compact size is 0.88 of the full one: 14 * 0.88 = 12.32, with the 14 checked further
    // down.
    EXPECT_DOUBLE_EQ(theme.text(TextStyle::bodyMedium).size, 12.32);
    EXPECT_DOUBLE_EQ(theme.text(TextStyle::titleLarge).size, 19.36);
    EXPECT_EQ(theme.text(TextStyle::titleLarge).weight, 600);
    EXPECT_DOUBLE_EQ(theme.text(TextStyle::titleLarge).letterSpacing, -0.2);
    EXPECT_EQ(theme.text(TextStyle::headlineMedium).weight, 600);
    EXPECT_DOUBLE_EQ(theme.text(TextStyle::headlineMedium).letterSpacing, -0.5);
    EXPECT_EQ(theme.text(TextStyle::titleMedium).weight, 600);
    EXPECT_EQ(theme.controlHeight(), 36);
    // With false as the second argument the same brightness gives the roomier measures, 14 instead
    // of 12.32 and a control height of 48 instead of 36.
    EXPECT_DOUBLE_EQ(makeTheme(Brightness::light, false).text(TextStyle::bodyMedium).size, 14);
    EXPECT_EQ(makeTheme(Brightness::light, false).controlHeight(), 48);

    // Applied, the body text is drawn at 12.32 logical pixels.
    applyTheme(*qApp, theme);
    // The font is read back in points, and a logical pixel is 0.75 point at 96 dpi: 9.24 / 0.75 =
    // 12.32. The tolerance leaves room for rounding on the way through the font.
    EXPECT_NEAR(QApplication::font().pointSizeF() / 0.75, 12.32, 0.01);
}

// Draws the field into an image and samples the middle of its top row, where the border runs
// straight, away from the corners. The position comes from the image's own width, so it holds when
// the image has more pixels than the widget has logical units.
QColor borderColourOf(QLineEdit& field) {
    const QImage image = field.grab().toImage();
    return image.pixelColor(image.width() / 2, 0);
}

TEST(Theme, DrawsAFocusedFieldWithAPrimaryBorder) {
    const Theme& theme = buildTheme(Brightness::light);
    // The application's look is shared by all tests in the process, so this one sets the theme it
    // measures instead of relying on what ran before.
    applyTheme(*qApp, theme);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* focused = new QLineEdit(&window);
    auto* other = new QLineEdit(&window);
    layout->addWidget(focused);
    layout->addWidget(other);
    window.resize(300, 120);
    window.show();
    // A widget has the keyboard focus only while its window is the active one, so the window is
    // activated before the field asks for it.
    QApplication::setActiveWindow(&window);
    focused->setFocus();
    test::processEvents();
    // Stops here if the focus did not arrive, since the border colours below would then say
    // nothing about the focused style.
    ASSERT_TRUE(focused->hasFocus());
    EXPECT_DOUBLE_EQ(theme.focusedFieldBorderWidth(), 1.6);
    EXPECT_DOUBLE_EQ(theme.fieldBorderWidth(), 1.0);
    EXPECT_EQ(borderColourOf(*focused), theme.color(ColorRole::primary));
    EXPECT_EQ(borderColourOf(*other), theme.color(ColorRole::outlineVariant));
}

TEST(Theme, TheModeChoosesTheBrightness) {
    // The second argument is the system's preference for dark. The two fixed modes are given the
    // opposite preference, which proves that they ignore it; only the system mode follows it.
    EXPECT_EQ(brightnessFor(ThemeMode::light, true), Brightness::light);
    EXPECT_EQ(brightnessFor(ThemeMode::dark, false), Brightness::dark);
    EXPECT_EQ(brightnessFor(ThemeMode::system, true), Brightness::dark);
    EXPECT_EQ(brightnessFor(ThemeMode::system, false), Brightness::light);
}

} // namespace
} // namespace zelvon
