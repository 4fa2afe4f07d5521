/*
 * Paints the glyphs as vector shapes and packs them into icons for checkable buttons. shellIcon()
 * asks shellGlyphPixmap() for two pixmaps, an outlined one for the unchecked state and a filled
 * one for the checked state. Each starts transparent, gets its glyph from shellDrawGlyph() and
 * then, for a positive count, a badge over the top right corner.
 */
#include "features/shell/nav_icons.h"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace zelvon {

namespace {

// The glyphs use fixed coordinates within a square of 48, so changing this value alone would move
// the badge but not scale the drawings.
constexpr int kShellIconSize = 48;

// Strokes each shape with the same round pen and, if filled is set, fills the closed ones too. Pen
// and brush stay changed on return, so the caller sets its own before drawing more.
void shellDrawGlyph(QPainter& p, ShellGlyph glyph, const QColor& color, bool filled) {
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
    switch (glyph) {
    case ShellGlyph::vault: {
        p.setBrush(Qt::NoBrush);
        // Qt counts angles in sixteenths of a degree, anticlockwise from three o'clock; 180 * 16
        // is the upper half. The two lines carry its ends from 17 down to the body at 21.
        p.drawArc(QRectF(15, 7, 18, 20), 0, 180 * 16);
        p.drawLine(QPointF(15, 17), QPointF(15, 21));
        p.drawLine(QPointF(33, 17), QPointF(33, 21));
        p.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
        p.drawRoundedRect(QRectF(10, 21, 28, 20), 4, 4);
        break;
    }
    case ShellGlyph::servers:
        for (int row = 0; row < 3; ++row) {
            // The boxes start at 8, 19.5 and 31, which leaves 2.5 between them before the stroke.
            const QRectF box(9, 8 + row * 11.5, 30, 9);
            p.setBrush(filled ? QBrush(color) : QBrush(Qt::NoBrush));
            p.drawRoundedRect(box, 2.5, 2.5);
            p.setPen(Qt::NoPen);
            p.setBrush(filled ? QColor(Qt::transparent) : color);
            // On a filled box a dot in the same colour would vanish, so it is erased down to
            // transparency. Mode and pen are restored below, or the next row would be erased as
            // well.
            if (filled)
                p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.drawEllipse(QPointF(15, box.center().y()), 1.8, 1.8);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            p.setPen(pen);
        }
        break;
    case ShellGlyph::teams:
        p.drawEllipse(QPointF(24, 17), 6, 6);
        p.drawEllipse(QPointF(11, 20), 4, 4);
        p.drawEllipse(QPointF(37, 20), 4, 4);
        p.drawChord(QRectF(13, 26, 22, 20), 0, 180 * 16);
        // The outer shoulders leave out 30 degrees on the side facing the middle figure: this one
        // runs from 30 to 180, the other from 0 to 150.
        p.drawChord(QRectF(3, 27, 15, 14), 30 * 16, 150 * 16);
        p.drawChord(QRectF(30, 27, 15, 14), 0, 150 * 16);
        break;
    case ShellGlyph::settings: {
        QPainterPath gear;
        const QPointF centre(24, 24);
        for (int tooth = 0; tooth < 8; ++tooth) {
            QPainterPath spoke;
            // Each tooth is drawn pointing up from the origin, then turned and moved to the
            // centre; tooth 2 turns by 90 degrees and points right. Its inner end at radius 7 lies
            // inside the ring of radius 12, so no gap shows.
            spoke.addRoundedRect(QRectF(-3.5, -17, 7, 10), 1.5, 1.5);
            QTransform turn;
            turn.translate(centre.x(), centre.y());
            turn.rotate(tooth * 45.0);
            gear = gear.united(turn.map(spoke));
        }
        QPainterPath ring;
        ring.addEllipse(centre, 12, 12);
        gear = gear.united(ring);
        QPainterPath hole;
        hole.addEllipse(centre, 5, 5);
        // Comes last, because uniting the ring afterwards would close the hole again.
        gear = gear.subtracted(hole);
        p.drawPath(gear);
        break;
    }
    case ShellGlyph::extension: {
        QPainterPath piece;
        piece.addRoundedRect(QRectF(9, 14, 26, 26), 3, 3);
        QPainterPath knob;
        knob.addEllipse(QPointF(22, 12), 5, 5);
        knob.addEllipse(QPointF(37, 27), 5, 5);
        // Uniting the shapes first removes the outlines where the knobs overlap the body.
        p.drawPath(piece.united(knob));
        break;
    }
    case ShellGlyph::key:
        p.drawEllipse(QPointF(15, 24), 7, 7);
        p.drawLine(QPointF(22, 24), QPointF(40, 24));
        p.drawLine(QPointF(34, 24), QPointF(34, 31));
        p.drawLine(QPointF(40, 24), QPointF(40, 30));
        break;
    case ShellGlyph::pinPad:
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                p.drawEllipse(QPointF(13 + col * 11, 12 + row * 11), 2.6, 2.6);
        p.drawEllipse(QPointF(24, 44), 2.6, 2.6);
        break;
    case ShellGlyph::save:
        p.drawRoundedRect(QRectF(9, 9, 30, 30), 3, 3);
        p.drawRect(QRectF(16, 9, 14, 9));
        p.drawRect(QRectF(15, 27, 18, 12));
        break;
    case ShellGlyph::lockArrows:
        // The arcs cover 30 to 150 and 210 to 330 degrees, leaving gaps of 60 at the left and
        // right.
        p.drawArc(QRectF(7, 7, 34, 34), 30 * 16, 120 * 16);
        p.drawArc(QRectF(7, 7, 34, 34), 210 * 16, 120 * 16);
        p.drawArc(QRectF(19, 14, 10, 10), 0, 180 * 16);
        p.drawRoundedRect(QRectF(16, 19, 16, 13), 2, 2);
        break;
    case ShellGlyph::sparkle: {
        QPainterPath star;
        star.moveTo(24, 6);
        // The control points lie close to the centre, which bends the sides inwards between the
        // four tips.
        star.quadTo(26, 22, 42, 24);
        star.quadTo(26, 26, 24, 42);
        star.quadTo(22, 26, 6, 24);
        star.quadTo(22, 22, 24, 6);
        p.drawPath(star);
        break;
    }
    case ShellGlyph::close:
        p.drawLine(QPointF(14, 14), QPointF(34, 34));
        p.drawLine(QPointF(34, 14), QPointF(14, 34));
        break;
    }
}

QPixmap shellGlyphPixmap(ShellGlyph glyph, const QColor& color, bool filled, int badge, const QColor& badgeColor,
                         const QColor& badgeText) {
    QPixmap pixmap(kShellIconSize, kShellIconSize);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    shellDrawGlyph(painter, glyph, color, filled);
    if (badge > 0) {
        // 99 is written out, while 100 and above become 99+ to keep the badge short.
        const QString count = badge > 99 ? QStringLiteral("99+") : QString::number(badge);
        QFont font = painter.font();
        font.setPixelSize(15);
        font.setBold(true);
        painter.setFont(font);
        // At the minimum of 20 the badge is a circle, as its height is 20 and its radius 10. A
        // text 24 wide gives 32, and the badge grows leftwards from the right edge to start at 16.
        const qreal width = std::max<qreal>(20, QFontMetricsF(font).horizontalAdvance(count) + 8);
        const QRectF pill(kShellIconSize - width, 0, width, 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(badgeColor);
        painter.drawRoundedRect(pill, 10, 10);
        painter.setPen(badgeText);
        painter.drawText(pill, Qt::AlignCenter, count);
    }
    return pixmap;
}

} // namespace

// Colours and count are fixed in the pixmaps, so a new theme or count needs a new icon. A checked
// button shows the On pixmap, and both carry the same badge.
QIcon shellIcon(ShellGlyph glyph, const QColor& color, const QColor& selectedColor, int badge, const QColor& badgeColor,
                const QColor& badgeText) {
    QIcon icon;
    icon.addPixmap(shellGlyphPixmap(glyph, color, false, badge, badgeColor, badgeText), QIcon::Normal, QIcon::Off);
    icon.addPixmap(shellGlyphPixmap(glyph, selectedColor, true, badge, badgeColor, badgeText), QIcon::Normal,
                   QIcon::On);
    return icon;
}

} // namespace zelvon
