// The icon catalogue: every drawing ships in the program's resources and draws, tinted from the palette it is
// painted with at the time it is painted; and on a login's detail, drawn with the real theme, the Show and Copy
// buttons of the password row stand out from their background in the light and the dark theme.
#include <map>

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QToolButton>
#include <gtest/gtest.h>

#include "features/vault/item_detail.h"
#include "features/vault/vault_pages_fixture.h"
#include "widgets/icons.h"
#include "widgets/symbols.h"
#include "widgets/theme.h"

namespace zelvon::test {
namespace {

// How many pixels of the image differ from `background` by more than `margin` (the sum of the three channels'
// differences, 0 to 765).
int iconPixelsApart(const QImage& image, const QColor& background, int margin) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            const int distance = std::abs(pixel.red() - background.red()) +
                                 std::abs(pixel.green() - background.green()) +
                                 std::abs(pixel.blue() - background.blue());
            if (distance > margin)
                ++count;
        }
    return count;
}

// The colour most pixels of the image have: the background that a button is drawn on.
QColor iconCommonestColour(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    auto most = counts.begin();
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second > most->second)
            most = it;
    return QColor::fromRgba(most->first);
}

// The colour of the icon's opaque pixels (the drawing's full-coverage strokes), and how many there are.
std::pair<QColor, int> iconInk(const QIcon& icon, QIcon::Mode mode = QIcon::Normal) {
    const QImage image = icon.pixmap(QSize(48, 48), 1.0, mode).toImage().convertToFormat(QImage::Format_ARGB32);
    QColor ink;
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 255) {
                ink = pixel;
                ++count;
            }
        }
    return {ink, count};
}

TEST(IconCatalogue, EveryIconShipsAndDrawsInTheColourAsked) {
    for (const Icon name : allIcons()) {
        SCOPED_TRACE(iconFileName(name).toStdString());
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/icons/%1.svg").arg(iconFileName(name))));
        const auto [ink, count] = iconInk(tintedIcon(name, QColor(0xC0, 0x10, 0x20)));
        EXPECT_GE(count, 40) << "the drawing is missing or nearly empty";
        EXPECT_EQ(ink, QColor(0xC0, 0x10, 0x20));
    }
    EXPECT_TRUE(tintedIcon(Icon::none).isNull());
    // A colour of its own is faded when disabled.
    const QImage disabled =
        tintedIcon(Icon::check, QColor(Qt::black)).pixmap(QSize(48, 48), 1.0, QIcon::Disabled).toImage();
    int strongest = 0;
    for (int y = 0; y < disabled.height(); ++y)
        for (int x = 0; x < disabled.width(); ++x)
            strongest = std::max(strongest, disabled.pixelColor(x, y).alpha());
    EXPECT_GT(strongest, 0);
    EXPECT_LT(strongest, 128);
}

TEST(IconCatalogue, TakesItsColoursFromThePaletteWhenDrawn) {
    QWidget view;
    QPalette palette = view.palette();
    palette.setColor(QPalette::Active, QPalette::ButtonText, QColor(0xD0, 0x20, 0x20));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x20, 0x20, 0xD0));
    palette.setColor(QPalette::Active, QPalette::HighlightedText, QColor(0x20, 0xA0, 0x20));
    view.setPalette(palette);
    const QIcon icon = tintedIcon(Icon::eye, &view);
    EXPECT_EQ(iconInk(icon).first, QColor(0xD0, 0x20, 0x20));
    EXPECT_EQ(iconInk(icon, QIcon::Disabled).first, QColor(0x20, 0x20, 0xD0));
    EXPECT_EQ(iconInk(icon, QIcon::Selected).first, QColor(0x20, 0xA0, 0x20));

    // A change of theme reaches an icon made before it.
    palette.setColor(QPalette::Active, QPalette::ButtonText, QColor(0xF0, 0xF0, 0xF0));
    view.setPalette(palette);
    EXPECT_EQ(iconInk(icon).first, QColor(0xF0, 0xF0, 0xF0));

    // The drawn symbols take the text colour the same way.
    palette.setColor(QPalette::Active, QPalette::Text, QColor(0x30, 0x90, 0x90));
    view.setPalette(palette);
    EXPECT_EQ(iconInk(symbolIcon(Symbol::lock, &view)).first, QColor(0x30, 0x90, 0x90));

    // A label's icon is drawn again when the label's palette changes.
    QLabel label;
    setIconPixmap(&label, Icon::copy, 24);
    QPalette labelPalette = label.palette();
    labelPalette.setColor(QPalette::Active, QPalette::WindowText, QColor(0x90, 0x30, 0x90));
    label.setPalette(labelPalette);
    EXPECT_EQ(iconInk(QIcon(label.pixmap())).first, QColor(0x90, 0x30, 0x90));
}

class IconsInTheme : public VaultPagesTest, public ::testing::WithParamInterface<Brightness> {};

TEST_P(IconsInTheme, ShowAndCopyOfALoginsPasswordDrawVisiblePixels) {
    applyTheme(*qApp, buildTheme(GetParam()));
    AppState& state = openItems();
    const VaultItem saved = runTask(saving(state).saveItem(login(QStringLiteral("Forge"), QStringLiteral("pw-1")),
                                                           state.keyringData->personalVaultId));
    auto* detail = show<ItemDetail>(state, saved.id, std::function<void()>());
    SecretTile* password = nullptr;
    for (SecretTile* tile : detail->findChildren<SecretTile*>())
        if (tile->isVisible() && tile->labelWidget()->text() == QLatin1String("Password"))
            password = tile;
    ASSERT_NE(password, nullptr);

    const QImage window = scope->grab().toImage();
    const qreal ratio = window.devicePixelRatio();
    for (QToolButton* button : {password->toggleButton(), password->copyButton()}) {
        SCOPED_TRACE(button->objectName().toStdString());
        ASSERT_TRUE(button->isVisible());
        const QRect area(button->mapTo(scope.get(), QPoint(0, 0)) * ratio, button->size() * ratio);
        const QImage drawn = window.copy(area);
        // Strokes in the text colour on the card: far apart from the background in both themes.
        EXPECT_GE(iconPixelsApart(drawn, iconCommonestColour(drawn), 200), 30);
    }
}

TEST_P(IconsInTheme, AnIconInASelectedListRowTakesTheSelectedRowsTextColour) {
    const Theme& theme = buildTheme(GetParam());
    applyTheme(*qApp, theme);
    QListView list;
    list.ensurePolished();
    const QIcon icon = tintedIcon(Icon::key, &list);
    EXPECT_EQ(iconInk(icon, QIcon::Selected).first, theme.color(ColorRole::onPrimaryContainer));
    EXPECT_EQ(iconInk(icon).first, list.palette().color(QPalette::Active, QPalette::ButtonText));
}

INSTANTIATE_TEST_SUITE_P(Themes, IconsInTheme, ::testing::Values(Brightness::light, Brightness::dark),
                         [](const auto& info) { return info.param == Brightness::dark ? "dark" : "light"; });

} // namespace
} // namespace zelvon::test
