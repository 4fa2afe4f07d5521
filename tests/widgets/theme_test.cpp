// The theme: one cached object per brightness, the palette's values, the desktop type scale and the field
// borders the generated style sheet draws.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyleOptionButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "support/run_task.h"
#include "widgets/theme.h"

namespace zelvon {
namespace {

// Both calls return a reference, so comparing addresses shows whether a theme is built again: the
// same object for the same brightness, another for the other. The cached themes are the compact
// ones.
TEST(Theme, IsBuiltOncePerBrightness) {
    EXPECT_EQ(&buildTheme(Brightness::dark), &buildTheme(Brightness::dark));
    EXPECT_NE(&buildTheme(Brightness::dark), &buildTheme(Brightness::light));
    EXPECT_TRUE(buildTheme(Brightness::dark).compact());
}

// The values are checked in three places that must agree: the roles, the QPalette that Qt draws
// with and the generated style sheet. The light surface #F6F8FB, for instance, comes back as the
// palette's Window colour, and #566176 as the colour of muted labels.
TEST(Theme, CarriesThePaletteOfEachBrightness) {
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
    for (const auto brightness : {Brightness::light, Brightness::dark}) {
        const Theme& theme = buildTheme(brightness);
        for (const auto role : {StateRole::error, StateRole::warning, StateRole::success, StateRole::strengthWeak,
                                StateRole::strengthFair, StateRole::strengthGood, StateRole::strengthStrong})
            EXPECT_TRUE(theme.stateColor(role).isValid());
        EXPECT_EQ(theme.stateColor(StateRole::error), theme.color(ColorRole::error));
    }
}

// Compact text is a fraction of the full size: body text is 14 without compaction and 14 * 0.88 =
// 12.32 with it. Control heights do not follow that factor, being 48 and 36.
TEST(Theme, UsesTheCompactTypeScale) {
    const Theme& theme = buildTheme(Brightness::light);
    EXPECT_DOUBLE_EQ(theme.text(TextStyle::bodyMedium).size, 12.32);
    EXPECT_DOUBLE_EQ(theme.text(TextStyle::titleLarge).size, 19.36);
    EXPECT_EQ(theme.text(TextStyle::titleLarge).weight, 600);
    EXPECT_DOUBLE_EQ(theme.text(TextStyle::titleLarge).letterSpacing, -0.2);
    EXPECT_EQ(theme.text(TextStyle::headlineMedium).weight, 600);
    EXPECT_DOUBLE_EQ(theme.text(TextStyle::headlineMedium).letterSpacing, -0.5);
    EXPECT_EQ(theme.text(TextStyle::titleMedium).weight, 600);
    EXPECT_EQ(theme.controlHeight(), 36);
    EXPECT_DOUBLE_EQ(makeTheme(Brightness::light, false).text(TextStyle::bodyMedium).size, 14);
    EXPECT_EQ(makeTheme(Brightness::light, false).controlHeight(), 48);

    // Applied, the body text is drawn at 12.32 logical pixels.
    applyTheme(*qApp, theme);
    // A pixel is 0.75 points at 96 dots an inch, so 12.32 pixels are 9.24 points; dividing brings
    // the font's size back to pixels. The tolerance leaves room for rounding in the font.
    EXPECT_NEAR(QApplication::font().pointSizeF() / 0.75, 12.32, 0.01);
}

// Takes the middle pixel of the top row, clear of the corners, where the border is drawn. The
// field must have been laid out and its events processed, since grab renders its present state.
QColor borderColourOf(QLineEdit& field) {
    const QImage image = field.grab().toImage();
    return image.pixelColor(image.width() / 2, 0);
}

TEST(Theme, DrawsAFocusedFieldWithAPrimaryBorder) {
    const Theme& theme = buildTheme(Brightness::light);
    applyTheme(*qApp, theme);
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* focused = new QLineEdit(&window);
    auto* other = new QLineEdit(&window);
    layout->addWidget(focused);
    layout->addWidget(other);
    window.resize(300, 120);
    window.show();
    // A widget has the focus only while its window is the active one, so the window is activated
    // before setFocus and the events are run before anything is looked at.
    QApplication::setActiveWindow(&window);
    focused->setFocus();
    test::processEvents();
    ASSERT_TRUE(focused->hasFocus());
    EXPECT_DOUBLE_EQ(theme.focusedFieldBorderWidth(), 1.6);
    EXPECT_DOUBLE_EQ(theme.fieldBorderWidth(), 1.0);
    EXPECT_EQ(borderColourOf(*focused), theme.color(ColorRole::primary));
    EXPECT_EQ(borderColourOf(*other), theme.color(ColorRole::outlineVariant));
}

// A button with the keyboard's focus is ringed in the text colour, whatever its kind, in both brightnesses.
TEST(Theme, ShowsWhichButtonHasTheKeyboardsFocus) {
    for (const auto brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        const Theme& theme = buildTheme(brightness);
        applyTheme(*qApp, theme);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* filled = new QPushButton(QStringLiteral("Set up device"), &window);
        auto* outlined = new QPushButton(QStringLiteral("Password"), &window);
        // The style sheet tells the kinds apart by dynamic properties. They are set before the
        // window is shown, because Qt does not match a style sheet's rules again when a property
        // changes later.
        outlined->setProperty("outlined", true);
        auto* segment = new QPushButton(QStringLiteral("PIN"), &window);
        segment->setProperty("outlined", true);
        // A button has to be checkable first, or setChecked is ignored.
        segment->setCheckable(true);
        segment->setChecked(true);
        auto* flat = new QPushButton(QStringLiteral("Cancel and sign out"), &window);
        flat->setProperty("flat", true);
        for (QPushButton* button : {filled, outlined, segment, flat})
            layout->addWidget(button);
        window.resize(300, 240);
        window.show();
        QApplication::setActiveWindow(&window);
        // Each button is looked at twice: with the focus parked on another one (outlined for the
        // filled button, filled for the rest) and then with its own. The first look shows that the
        // ring's colour is not simply the button's usual border.
        for (QPushButton* button : {filled, outlined, segment, flat}) {
            SCOPED_TRACE(button->text().toStdString());
            // Renders the button anew at each call, so it must follow processEvents. A pixel from
            // the middle of the top edge is enough to tell the ring from the border.
            const auto edge = [button] {
                const QImage image = button->grab().toImage();
                return image.pixelColor(image.width() / 2, 0);
            };
            (button == filled ? outlined : filled)->setFocus();
            test::processEvents();
            EXPECT_NE(edge(), theme.color(ColorRole::onSurface));
            button->setFocus();
            test::processEvents();
            ASSERT_TRUE(button->hasFocus());
            EXPECT_EQ(edge(), theme.color(ColorRole::onSurface));
        }
    }
}

// Taking the focus changes no button's size: the ring is drawn in room every button keeps for it, so the label
// laid out for the unfocused button is whole when it is focused.
TEST(Theme, AButtonKeepsItsSizeAndWholeLabelWhenItTakesTheFocus) {
    applyTheme(*qApp, buildTheme(Brightness::light));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // The kind is the name of the dynamic property to set; an empty one leaves the filled default.
    // The second outlined entry is checked as well, which covers a chosen segment.
    const struct {
        const char* kind;
        bool checked;
    } kinds[] = {{"", false}, {"outlined", false}, {"outlined", true}, {"flat", false}};
    std::vector<QPushButton*> buttons;
    for (const auto& kind : kinds) {
        auto* button = new QPushButton(QStringLiteral("It matches, admit"), &window);
        if (*kind.kind)
            button->setProperty(kind.kind, true);
        button->setCheckable(kind.checked);
        button->setChecked(kind.checked);
        // Left alignment keeps the layout from stretching the button over the column's width,
        // which would hide a label that does not fit its own size hint.
        layout->addWidget(button, 0, Qt::AlignLeft);
        buttons.push_back(button);
    }
    auto* elsewhere = new QLineEdit(&window);
    layout->addWidget(elsewhere);
    window.show();
    QApplication::setActiveWindow(&window);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        QPushButton* button = buttons[i];
        SCOPED_TRACE(std::string(kinds[i].kind) + (kinds[i].checked ? " checked" : ""));
        elsewhere->setFocus();
        test::processEvents();
        const QSize unfocused = button->sizeHint();
        // The button is held to the size it asked for without the focus, so the contents below are
        // measured in the room a layout would have given it.
        button->resize(unfocused);
        button->setFocus();
        test::processEvents();
        ASSERT_TRUE(button->hasFocus());
        EXPECT_EQ(button->sizeHint(), unfocused);
        QStyleOptionButton option;
        // initFrom copies the button's state, the focus included, so it has to run after the focus
        // has moved for the style to work out the focused contents.
        option.initFrom(button);
        option.text = button->text();
        const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        EXPECT_GE(contents.width(), button->fontMetrics().horizontalAdvance(button->text()));
        EXPECT_EQ(unfocused.height(), buildTheme(Brightness::light).controlHeight());
    }
}

// The largest difference in lightness between the indicator's pixels and the window behind it.
int indicatorContrast(QAbstractButton& button, QStyle::SubElement element) {
    QStyleOptionButton option;
    option.initFrom(&button);
    // The style gives the rectangle in the button's own coordinates, which match the grabbed
    // image's as long as one logical pixel is one image pixel.
    const QRect rect = button.style()->subElementRect(element, &option, &button);
    const QImage image = button.grab().toImage();
    // Lightness runs from 0 to 255 and the result is a distance, so a frame darker than a light
    // window and one lighter than a dark window count alike.
    const int background = button.palette().color(QPalette::Window).lightness();
    int most = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            most = std::max(most, std::abs(image.pixelColor(x, y).lightness() - background));
    return most;
}

// A frame pixel has to lie 40 steps of lightness from the window. The light surface #F6F8FB is at
// about 248, so the frame must come down to about 208; the dark #0A0F1A is at about 18 and needs
// 58 or more.
TEST(Theme, CheckBoxesAndRadioButtonsShowTheirFrameInBothBrightnesses) {
    for (const auto brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        applyTheme(*qApp, buildTheme(brightness));
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* box = new QCheckBox(QStringLiteral("Personal"), &window);
        auto* radio = new QRadioButton(QStringLiteral("Plain JSON"), &window);
        layout->addWidget(box);
        layout->addWidget(radio);
        window.show();
        test::processEvents();
        // An unchecked indicator is only its frame: it must stand out from the surface it is drawn on.
        EXPECT_GE(indicatorContrast(*box, QStyle::SE_CheckBoxIndicator), 40);
        EXPECT_GE(indicatorContrast(*radio, QStyle::SE_RadioButtonIndicator), 40);
    }
}

// How many of the picture's pixels are within a few steps of the colour in every channel.
int pixelsNear(const QImage& image, const QColor& colour) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            // The whole condition is a bool, added as 0 or 1. A channel may be off by up to 23:
            // against a red of 86, values from 63 to 109 count. This lets slightly blended pixels
            // at the edges of text and strokes count too.
            count += std::abs(pixel.red() - colour.red()) < 24 && std::abs(pixel.green() - colour.green()) < 24 &&
                     std::abs(pixel.blue() - colour.blue()) < 24;
        }
    return count;
}

// A check box, a switch or a radio button with the keyboard's focus is ringed in the text colour, as a button is.
TEST(Theme, ShowsWhichChoiceHasTheKeyboardsFocus) {
    for (const auto brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        const Theme& theme = buildTheme(brightness);
        applyTheme(*qApp, theme);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* box = new QCheckBox(QStringLiteral("Personal"), &window);
        auto* toggle = new QCheckBox(QStringLiteral("Keep terminals connected"), &window);
        makeSwitch(toggle);
        auto* radio = new QRadioButton(QStringLiteral("Plain JSON"), &window);
        auto* other = new QPushButton(QStringLiteral("Elsewhere"), &window);
        for (QWidget* widget : std::initializer_list<QWidget*>{box, toggle, radio, other})
            layout->addWidget(widget);
        window.resize(300, 200);
        window.show();
        QApplication::setActiveWindow(&window);
        for (QAbstractButton* button : std::initializer_list<QAbstractButton*>{box, toggle, radio}) {
            SCOPED_TRACE(button->text().toStdString());
            // The ring runs along the top edge.
            const auto ringed = [&] {
                // Three rows are enough for the ring and keep mostly clear of the label. At a
                // width of 200 they hold 600 pixels, of which more than 100 must be near the text
                // colour, so a few stray pixels do not pass for a ring.
                const QImage top = button->grab().toImage().copy(0, 0, button->width(), 3);
                return pixelsNear(top, theme.color(ColorRole::onSurface)) > button->width() / 2;
            };
            // The look without the focus comes first: it shows that the label and the indicator
            // alone do not pass for a ring.
            other->setFocus();
            test::processEvents();
            EXPECT_FALSE(ringed());
            button->setFocus();
            test::processEvents();
            ASSERT_TRUE(button->hasFocus());
            EXPECT_TRUE(ringed());
        }
    }
}

TEST(Theme, DisabledButtonsOfEveryKindLoseTheirEnabledColour) {
    for (const auto brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        const Theme& theme = buildTheme(brightness);
        applyTheme(*qApp, theme);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        struct Case {
            const char* kind;
            QAbstractButton* button;
            // The colour that marks the enabled button: the filled one's background, the others' text.
            QColor enabled;
        };
        auto* filled = new QPushButton(QStringLiteral("Allow site until locked"), &window);
        auto* outlined = new QPushButton(QStringLiteral("Sign out"), &window);
        outlined->setProperty("outlined", true);
        auto* flat = new QPushButton(QStringLiteral("Create an account"), &window);
        flat->setProperty("flat", true);
        auto* tool = new QToolButton(&window);
        tool->setText(QStringLiteral("Scan again"));
        const Case cases[] = {{"filled", filled, theme.color(ColorRole::primary)},
                              {"outlined", outlined, theme.color(ColorRole::primary)},
                              {"flat", flat, theme.color(ColorRole::primary)},
                              {"tool", tool, theme.color(ColorRole::onSurface)}};
        for (const Case& c : cases)
            layout->addWidget(c.button);
        window.show();
        test::processEvents();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.kind);
            // The enabled look is the control: if the marking colour could not be found here,
            // finding none after disabling would prove nothing.
            c.button->setEnabled(true);
            test::processEvents();
            EXPECT_GT(pixelsNear(c.button->grab().toImage(), c.enabled), 0);
            c.button->setEnabled(false);
            test::processEvents();
            EXPECT_EQ(pixelsNear(c.button->grab().toImage(), c.enabled), 0);
        }
    }
}

TEST(Theme, DividersRunTheLengthOfTheirNeighbours) {
    applyTheme(*qApp, buildTheme(Brightness::light));
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* row = new QHBoxLayout;
    auto* left = new QLabel(QStringLiteral("Files"), &window);
    left->setFixedHeight(80);
    auto* vertical = new QFrame(&window);
    vertical->setFrameShape(QFrame::VLine);
    auto* right = new QLabel(QStringLiteral("Terminal"), &window);
    row->addWidget(left);
    row->addWidget(vertical);
    row->addWidget(right);
    column->addLayout(row);
    auto* horizontal = new QFrame(&window);
    horizontal->setFrameShape(QFrame::HLine);
    column->addWidget(horizontal);
    window.resize(400, 200);
    window.show();
    test::processEvents();
    EXPECT_EQ(vertical->width(), 1);
    EXPECT_EQ(vertical->height(), right->height());
    EXPECT_GE(vertical->height(), left->height());
    EXPECT_EQ(horizontal->height(), 1);
    // The column gives the row and the horizontal line the same width: the three widgets and the
    // two gaps between them.
    EXPECT_EQ(horizontal->width(), left->width() + vertical->width() + right->width() + 2 * row->spacing());
    // Drawn in the divider colour along all of its length.
    const QImage line = vertical->grab().toImage();
    // The line is one pixel wide, so it has as many pixels as it is high, and equality means that
    // not one of them lacks the colour.
    EXPECT_EQ(pixelsNear(line, buildTheme(Brightness::light).color(ColorRole::outlineVariant)), line.height());
}

// The combo box's chevron is an image of each brightness: the theme's muted colour drawn as a 24-pixel chevron with
// a 3.2-pixel round pen, exactly, and the field shows it in its drop-down.
TEST(Theme, TheComboBoxChevronIsDrawnInTheMutedColourOfEachBrightness) {
    // Captures what stands between the parentheses of the url, which is then loaded as the image's
    // path.
    const QRegularExpression arrowRule(QStringLiteral("QComboBox::down-arrow \\{ image: url\\(([^)]+)\\)"));
    for (const auto brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        const Theme& theme = buildTheme(brightness);
        const QColor muted = theme.color(ColorRole::onSurfaceVariant);
        // Drawn in premultiplied form, and the theme's image is converted to the same before
        // comparing, because QImages of different formats are not equal whatever their pixels.
        QImage drawn(24, 24, QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::transparent);
        {
            QPainter painter(&drawn);
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setPen(QPen(muted, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            // Right 8 and down 8 to the tip at (12, 16.5), then right 8 and up 8: two strokes at
            // 45 degrees, centred across the 24 pixels.
            const QPointF points[] = {QPointF(4, 8.5), QPointF(12, 16.5), QPointF(20, 8.5)};
            painter.drawPolyline(points, 3);
        }
        const QRegularExpressionMatch rule = arrowRule.match(theme.styleSheet());
        ASSERT_TRUE(rule.hasMatch());
        const QImage image(rule.captured(1));
        ASSERT_FALSE(image.isNull()) << qPrintable(rule.captured(1));
        EXPECT_EQ(image.convertToFormat(QImage::Format_ARGB32_Premultiplied), drawn);

        applyTheme(*qApp, theme);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* combo = new QComboBox(&window);
        combo->addItems({QStringLiteral("One"), QStringLiteral("Two")});
        layout->addWidget(combo);
        window.resize(300, 80);
        window.show();
        test::processEvents();
        const QImage field = combo->grab().toImage();
        // Looks at the last 28 pixels of the field's width alone, so the item's text at the left
        // cannot stand in for the chevron.
        EXPECT_GT(pixelsNear(field.copy(field.width() - 28, 0, 28, field.height()), muted), 0);
    }
}

// The second argument says whether the system is dark. It decides in system mode; the explicit
// modes are each tried against the opposite value to show that it is ignored there.
TEST(Theme, TheModeChoosesTheBrightness) {
    EXPECT_EQ(brightnessFor(ThemeMode::light, true), Brightness::light);
    EXPECT_EQ(brightnessFor(ThemeMode::dark, false), Brightness::dark);
    EXPECT_EQ(brightnessFor(ThemeMode::system, true), Brightness::dark);
    EXPECT_EQ(brightnessFor(ThemeMode::system, false), Brightness::light);
}

} // namespace
} // namespace zelvon
