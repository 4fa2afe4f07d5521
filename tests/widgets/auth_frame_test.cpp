/*
 * Checks the password strength meter, the centred sign-in column and the brand images by building
 * the real widgets and reading their state back. Widgets hang under the view that the fixture
 * supplies, and spoken messages land in the fixture's announcer. Geometry and announcements are
 * read after the event loop has run, because layout and announcing may wait for it. The brand
 * images are read straight after their palette changes.
 */
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include "widget_test_support.h"
#include "widgets/auth_frame.h"
#include "widgets/page_parts.h"

namespace zelvon {
namespace {

class AuthViewsTest : public test::ViewTest {};

TEST_F(AuthViewsTest, StrengthMeterShowsAndAnnouncesTheScore) {
    struct Case {
        int score;
        // Segments of the bar to fill, one more than the held score, so the lowest score still
        // shows something: 2 fills 3 of 5, and 9 is held to 4 and fills 5.
        int filled;
        const char* word;
        const char* role;
    };
    const Case cases[] = {
        {0, 1, "Very weak", "error"},
        {1, 2, "Weak", "error"},
        {2, 3, "Fair", "primary"},
        {3, 4, "Strong", "tertiary"},
        {4, 5, "Very strong", "tertiary"},
        // Scores outside the scale are held to its ends.
        {-3, 1, "Very weak", "error"},
        {9, 5, "Very strong", "tertiary"},
    };
    // One meter serves the whole table, so a row also checks that nothing stays behind from the
    // row before: after Very strong, the score -3 must take the role back from tertiary to error.
    auto* meter = new StrengthMeter(0, view);
    meter->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.score);
        meter->setScore(c.score);
        auto* bar = meter->findChild<QProgressBar*>(QStringLiteral("strengthBar"));
        auto* word = meter->findChild<QLabel*>(QStringLiteral("strengthWord"));
        ASSERT_NE(bar, nullptr);
        ASSERT_NE(word, nullptr);
        EXPECT_EQ(bar->value(), c.filled);
        EXPECT_EQ(bar->maximum(), 5);
        EXPECT_EQ(word->text(), QString::fromUtf8(c.word));
        EXPECT_EQ(bar->property("role").toString(), QString::fromUtf8(c.role));
        EXPECT_EQ(meter->accessibleName(), QStringLiteral("Password strength: ") + QString::fromUtf8(c.word));
    }

    // Each change of the word is announced once; setting the same score again says nothing.
    QCoreApplication::processEvents();
    // Drops what the loop had announced. The meter still stands at the held 4 from the score 9, so
    // the first setScore(1) below is a real change of word.
    announcer.announcements.clear();
    meter->setScore(1);
    meter->setScore(1);
    QCoreApplication::processEvents();
    ASSERT_EQ(announcer.announcements.size(), 1u);
    EXPECT_EQ(announcer.announcements[0].message, QStringLiteral("Password strength: Weak"));
    EXPECT_FALSE(announcer.announcements[0].assertive);
}

TEST_F(AuthViewsTest, AuthFrameCentresANarrowColumnAndFillsTheViewport) {
    auto* frame = new AuthFrame(view);
    auto* field = new QLabel(QStringLiteral("E-mail"));
    frame->addChild(field);
    frame->resize(1200, 700);
    frame->show();
    QCoreApplication::processEvents();

    EXPECT_EQ(frame->column()->width(), AuthFrame::columnMaxWidth);
    // The child takes the column's whole width.
    EXPECT_EQ(field->width(), AuthFrame::columnMaxWidth);
    // The column sits in the middle.
    const int left = frame->column()->mapTo(frame->widget(), QPoint(0, 0)).x();
    const int right = frame->widget()->width() - left - frame->column()->width();
    // A spare width of 7 pixels can only be split 3 and 4, so the sides may differ by one.
    EXPECT_LE(std::abs(left - right), 1);
    EXPECT_GE(frame->widget()->height(), frame->viewport()->height() - AuthFrame::viewportAllowance);

    // A narrow window narrows the column rather than scrolling sideways.
    frame->resize(360, 500);
    QCoreApplication::processEvents();
    EXPECT_LT(frame->column()->width(), 360);
    EXPECT_LE(frame->widget()->width(), frame->viewport()->width());
}

TEST_F(AuthViewsTest, BrandImagesAreDrawnForLightAndDarkPalettes) {
    auto* mark = new BrandMark(view);
    auto* icon = new BrandIcon(36, view);
    QPalette light;
    light.setColor(QPalette::Window, Qt::white);
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x12, 0x12, 0x12));

    mark->setPalette(light);
    const QImage lightLogo = mark->pixmap().toImage();
    ASSERT_FALSE(lightLogo.isNull());
    // The device-independent height is the pixel height divided by the pixel ratio, so 44 holds on
    // a doubled screen too, where the pixmap has 88 rows.
    EXPECT_EQ(mark->pixmap().deviceIndependentSize().height(), 44);
    EXPECT_GT(mark->pixmap().deviceIndependentSize().width(), 44) << "the logo carries the name beside the icon";
    mark->setPalette(dark);
    EXPECT_NE(mark->pixmap().toImage(), lightLogo) << "a dark palette gets the light-on-dark logo";

    EXPECT_EQ(icon->pixmap().deviceIndependentSize(), QSizeF(36, 36));
}

} // namespace
} // namespace zelvon
