/*
 * Turns a Symbol value into a QIcon by drawing it with QPainter calls on a 48 x 48 grid. The
 * shapes are all in drawSymbol, which is reached by two paths. symbolIcon hands drawnIcon a
 * function that draws the outline in whatever tint it is called with, and itemKindIcon merely
 * picks a symbol for that path. toggleSymbolIcon instead paints two finished pixmaps at once, one
 * per state, with the colours and the badge fixed in them. Nothing is kept between calls, but
 * drawSymbol leaves its pen, brush and font on the painter, so code that paints after it has to
 * set its own.
 */
#include "widgets/symbols.h"

#include <algorithm>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

#include "widgets/icons.h"

namespace zelvon {

namespace {

// Side of the square that the coordinates below are written for. They are literal numbers, so
// changing this value alone moves the centred text and resizes the toggle pixmap but does not
// scale the shapes.
constexpr int kSymbolCanvas = 48;
constexpr qreal kSymbolStroke = 4;
constexpr qreal kToggleSymbolStroke = 3.2;

// The text takes the pen's colour and ignores the brush, so a symbol made of text looks the same
// filled or not, apart from its colour. The size is set in pixels, which here are canvas units, so
// it keeps its proportion to the other shapes.
void symbolText(QPainter& p, const QString& text, int pixelSize) {
    QFont font = p.font();
    font.setPixelSize(pixelSize);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(0, 0, kSymbolCanvas, kSymbolCanvas), Qt::AlignCenter, text);
}

// Qt measures arc angles in sixteenths of a degree, counter-clockwise from three o'clock, hence
// the factors of 16 here and below. Arcs ignore the brush, so the shackle stays a line when the
// body is filled.
void symbolLockBody(QPainter& p, bool open) {
    p.drawRoundedRect(QRectF(11, 22, 26, 19), 3, 3);
    if (open) {
        // The arc runs from 30 to 180 degrees and so stops short on the right. Its left end is at
        // (16, 18), where the one leg takes over down to the body's top edge at y = 22.
        p.drawArc(QRectF(16, 6, 16, 24), 30 * 16, 150 * 16);
        p.drawLine(QPointF(16, 18), QPointF(16, 22));
    } else {
        // A half turn whose ends lie at the box's middle height, 8 + 12 = 20, where both legs
        // start.
        p.drawArc(QRectF(16, 8, 16, 24), 0, 180 * 16);
        p.drawLine(QPointF(16, 20), QPointF(16, 22));
        p.drawLine(QPointF(32, 20), QPointF(32, 22));
    }
}

// Uses the painter's current pen, which lets the passkey draw the same shape with another one. The
// shaft starts at x = 23, the ring's right edge (15 + 8).
void symbolKey(QPainter& p) {
    p.drawEllipse(QPointF(15, 24), 8, 8);
    p.drawLine(QPointF(23, 24), QPointF(42, 24));
    p.drawLine(QPointF(36, 24), QPointF(36, 32));
    p.drawLine(QPointF(42, 24), QPointF(42, 31));
}

void symbolArrowHead(QPainter& p, QPointF tip, QPointF a, QPointF b) {
    p.drawLine(tip, a);
    p.drawLine(tip, b);
}

// Draws the symbol on the 48 x 48 canvas with round strokes of `stroke` units; `filled` fills its closed shapes.
void drawSymbol(QPainter& p, Symbol symbol, const QColor& colour, qreal stroke, bool filled) {
    // The round cap matters beyond looks: it turns a drawPoint into a round dot as wide as the
    // stroke, which the error, server and warning symbols rely on.
    const QPen pen(colour, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    const QBrush fill = filled ? QBrush(colour) : QBrush(Qt::NoBrush);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(pen);
    p.setBrush(fill);
    // There is no default case, so a compiler that checks switches over enums can report a new
    // Symbol that has no drawing; without a case it would come out blank.
    switch (symbol) {
    case Symbol::apiKey:
        symbolText(p, QStringLiteral("{ }"), 26);
        break;
    case Symbol::approval:
        p.drawRoundedRect(QRectF(8, 28, 32, 12), 3, 3);
        p.drawLine(QPointF(18, 28), QPointF(20, 18));
        p.drawLine(QPointF(30, 28), QPointF(28, 18));
        p.drawEllipse(QPointF(24, 13), 7, 6);
        break;
    case Symbol::back:
        p.drawLine(QPointF(10, 24), QPointF(38, 24));
        p.drawLine(QPointF(10, 24), QPointF(22, 12));
        p.drawLine(QPointF(10, 24), QPointF(22, 36));
        break;
    case Symbol::bin:
        p.drawLine(QPointF(10, 13), QPointF(38, 13));
        p.drawLine(QPointF(19, 13), QPointF(20, 7));
        p.drawLine(QPointF(20, 7), QPointF(28, 7));
        p.drawLine(QPointF(28, 7), QPointF(29, 13));
        p.drawLine(QPointF(13, 13), QPointF(16, 41));
        p.drawLine(QPointF(16, 41), QPointF(32, 41));
        p.drawLine(QPointF(32, 41), QPointF(35, 13));
        break;
    case Symbol::block:
        p.drawEllipse(QPointF(24, 24), 16, 16);
        p.drawLine(QPointF(13, 35), QPointF(35, 13));
        break;
    case Symbol::check:
        p.drawLine(QPointF(10, 25), QPointF(20, 35));
        p.drawLine(QPointF(20, 35), QPointF(38, 14));
        break;
    case Symbol::close:
        p.drawLine(QPointF(13, 13), QPointF(35, 35));
        p.drawLine(QPointF(35, 13), QPointF(13, 35));
        break;
    case Symbol::cloudOff: {
        QPainterPath path;
        path.moveTo(14, 36);
        path.cubicTo(4, 36, 4, 24, 13, 23);
        path.cubicTo(14, 12, 30, 10, 33, 20);
        path.cubicTo(44, 20, 44, 36, 34, 36);
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(8, 8), QPointF(40, 42));
        break;
    }
    case Symbol::digits:
        symbolText(p, QStringLiteral("123"), 20);
        break;
    case Symbol::error:
        p.drawEllipse(QPointF(24, 24), 17, 17);
        p.drawLine(QPointF(24, 14), QPointF(24, 27));
        p.drawPoint(QPointF(24, 34));
        break;
    case Symbol::extension: {
        QPainterPath piece;
        piece.addRoundedRect(QRectF(9, 14, 26, 26), 3, 3);
        QPainterPath knob;
        knob.addEllipse(QPointF(22, 12), 5, 5);
        knob.addEllipse(QPointF(37, 27), 5, 5);
        // Uniting the paths removes the lines where the knobs overlap the square, leaving one
        // outline around the whole piece.
        p.drawPath(piece.united(knob));
        break;
    }
    case Symbol::fingerprint:
        // Three arcs around the same centre (24, 26), each running from 20 to 220 degrees. For r =
        // 6 the box is 12 units wide and starts at (18, 20).
        for (const int r : {6, 11, 16})
            p.drawArc(QRectF(24 - r, 26 - r, 2 * r, 2 * r), 20 * 16, 200 * 16);
        p.drawLine(QPointF(24, 26), QPointF(24, 40));
        break;
    case Symbol::folder: {
        QPainterPath path;
        path.moveTo(6, 14);
        path.lineTo(6, 38);
        path.lineTo(42, 38);
        path.lineTo(42, 17);
        path.lineTo(23, 17);
        path.lineTo(19, 11);
        path.lineTo(6, 11);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case Symbol::organization: {
        // A tall block with rows of windows and a lower wing at its side, on one ground line.
        p.drawRoundedRect(QRectF(9, 7, 20, 34), 2.5, 2.5);
        // Both blocks end at y = 41 (7 + 34 and 19 + 22), the height of the ground line drawn
        // last.
        p.drawRoundedRect(QRectF(29, 19, 11, 22), 2, 2);
        p.setBrush(Qt::NoBrush);
        // Filled, the windows are cut out of the block.
        if (filled)
            p.setCompositionMode(QPainter::CompositionMode_Clear);
        // Each window is a line one unit long that gets its size from the pen: with a stroke of
        // 3.2 and round caps it comes out 4.2 wide and 3.2 high.
        for (const qreal y : {14.0, 21.0, 28.0}) {
            p.drawLine(QPointF(15, y), QPointF(16, y));
            p.drawLine(QPointF(22, y), QPointF(23, y));
        }
        p.drawLine(QPointF(34.5, 26), QPointF(34.5, 27));
        p.drawLine(QPointF(34.5, 33), QPointF(34.5, 34));
        // Normal painting has to be back before the ground line, which would otherwise be erased
        // instead of drawn. The badge is painted later with the same painter and depends on this
        // too.
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.drawLine(QPointF(5, 41), QPointF(43, 41));
        break;
    }
    case Symbol::group:
        p.drawEllipse(QPointF(17, 17), 6, 6);
        p.drawEllipse(QPointF(32, 17), 6, 6);
        p.drawArc(QRectF(6, 28, 22, 20), 0, 180 * 16);
        p.drawArc(QRectF(21, 28, 22, 20), 0, 180 * 16);
        break;
    case Symbol::history:
    case Symbol::restore:
        // The negative sweep runs clockwise from 200 degrees over the top to the bottom, leaving
        // the gap at the lower left. The start point, 15 units from the centre at 200 degrees, is
        // about (10, 29), which is why the arrow's tip is there.
        p.drawArc(QRectF(9, 9, 30, 30), 200 * 16, -290 * 16);
        symbolArrowHead(p, QPointF(10, 29), QPointF(6, 22), QPointF(15, 23));
        // The clock hands are the only difference between the two symbols.
        if (symbol == Symbol::history) {
            p.drawLine(QPointF(24, 16), QPointF(24, 24));
            p.drawLine(QPointF(24, 24), QPointF(30, 28));
        }
        break;
    case Symbol::hourglass:
        p.drawLine(QPointF(12, 7), QPointF(36, 7));
        p.drawLine(QPointF(12, 41), QPointF(36, 41));
        p.drawLine(QPointF(14, 7), QPointF(34, 41));
        p.drawLine(QPointF(34, 7), QPointF(14, 41));
        break;
    case Symbol::key:
        symbolKey(p);
        break;
    case Symbol::lock:
        symbolLockBody(p, false);
        break;
    case Symbol::lockArrows:
        // Two arcs of 120 degrees, from 30 to 150 and from 210 to 330, leave gaps of 60 degrees at
        // the right and left.
        p.drawArc(QRectF(7, 7, 34, 34), 30 * 16, 120 * 16);
        p.drawArc(QRectF(7, 7, 34, 34), 210 * 16, 120 * 16);
        p.drawArc(QRectF(19, 14, 10, 10), 0, 180 * 16);
        p.drawRoundedRect(QRectF(16, 19, 16, 13), 2, 2);
        break;
    case Symbol::lockClock:
        p.drawRoundedRect(QRectF(6, 22, 22, 17), 3, 3);
        p.drawArc(QRectF(10, 9, 14, 22), 0, 180 * 16);
        p.drawEllipse(QPointF(34, 32), 9, 9);
        p.drawLine(QPointF(34, 27), QPointF(34, 32));
        p.drawLine(QPointF(34, 32), QPointF(38, 34));
        break;
    case Symbol::lockOpen:
        symbolLockBody(p, true);
        break;
    case Symbol::more:
        // The dots are solid in both states, whatever `filled` says.
        p.setBrush(colour);
        for (const int y : {12, 24, 36})
            p.drawEllipse(QPointF(24, y), 2.5, 2.5);
        break;
    case Symbol::notes:
        p.drawRoundedRect(QRectF(10, 8, 28, 32), 3, 3);
        for (const int y : {17, 24, 31})
            p.drawLine(QPointF(16, y), QPointF(32, y));
        break;
    case Symbol::passkey:
        // This pen replaces the round one: it is 3 units wide whatever `stroke` is, and has QPen's
        // default square caps.
        p.setPen(QPen(colour, 3));
        symbolKey(p);
        break;
    case Symbol::password:
        p.drawRoundedRect(QRectF(5, 14, 38, 20), 4, 4);
        // The pen is wider than the dot's radius of 1.5, so its outline covers the middle and the
        // dots look solid even without a fill.
        for (const int x : {14, 24, 34})
            p.drawEllipse(QPointF(x, 24), 1.5, 1.5);
        break;
    case Symbol::paste:
        p.drawRoundedRect(QRectF(10, 9, 28, 33), 3, 3);
        p.drawRoundedRect(QRectF(17, 5, 14, 8), 2, 2);
        p.drawLine(QPointF(17, 24), QPointF(31, 24));
        p.drawLine(QPointF(17, 32), QPointF(27, 32));
        break;
    case Symbol::person:
        p.drawEllipse(QPointF(24, 16), 7, 7);
        p.drawArc(QRectF(11, 27, 26, 22), 0, 180 * 16);
        break;
    case Symbol::pinPad:
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col)
                p.drawEllipse(QPointF(13 + col * 11, 12 + row * 11), 2.6, 2.6);
        p.drawEllipse(QPointF(24, 44), 2.6, 2.6);
        break;
    case Symbol::plus:
        p.drawLine(QPointF(24, 10), QPointF(24, 38));
        p.drawLine(QPointF(10, 24), QPointF(38, 24));
        break;
    case Symbol::question:
        symbolText(p, QStringLiteral("?"), 34);
        break;
    case Symbol::refresh:
        // Runs counter-clockwise from 60 to 360 degrees, leaving the gap at the upper right. The
        // arrow sits at the start of the arc, 14 units from the centre at 60 degrees, or about
        // (31, 12).
        p.drawArc(QRectF(10, 10, 28, 28), 60 * 16, 300 * 16);
        symbolArrowHead(p, QPointF(31, 12), QPointF(24, 9), QPointF(30, 5));
        break;
    case Symbol::rule:
        for (const int y : {12, 24, 36}) {
            p.drawLine(QPointF(8, y), QPointF(11, y + 3));
            p.drawLine(QPointF(11, y + 3), QPointF(16, y - 3));
            p.drawLine(QPointF(22, y), QPointF(40, y));
        }
        break;
    case Symbol::save:
        p.drawRoundedRect(QRectF(9, 9, 30, 30), 3, 3);
        p.drawRect(QRectF(16, 9, 14, 9));
        p.drawRect(QRectF(15, 27, 18, 12));
        break;
    case Symbol::search:
        p.drawEllipse(QPointF(20, 20), 11, 11);
        p.drawLine(QPointF(28, 28), QPointF(40, 40));
        break;
    case Symbol::send:
        p.drawLine(QPointF(8, 10), QPointF(40, 24));
        p.drawLine(QPointF(40, 24), QPointF(8, 38));
        p.drawLine(QPointF(8, 10), QPointF(14, 24));
        p.drawLine(QPointF(14, 24), QPointF(8, 38));
        p.drawLine(QPointF(14, 24), QPointF(26, 24));
        break;
    case Symbol::server:
        p.drawRoundedRect(QRectF(8, 8, 32, 13), 3, 3);
        p.drawRoundedRect(QRectF(8, 27, 32, 13), 3, 3);
        p.drawPoint(QPointF(15, 14.5));
        p.drawPoint(QPointF(15, 33.5));
        break;
    case Symbol::servers:
        for (int row = 0; row < 3; ++row) {
            const QRectF box(9, 8 + row * 11.5, 30, 9);
            // The light at the end of each pass changes pen, brush and composition mode, so all
            // three are put back for the next box. The boxes start at y = 8, 19.5 and 31.
            p.setBrush(fill);
            p.drawRoundedRect(box, 2.5, 2.5);
            p.setPen(Qt::NoPen);
            // In Clear mode the brush's colour has no effect, but there must be a brush for the
            // ellipse to cover any pixels. Filled, the light becomes a hole; outlined, it is a dot
            // in the symbol's colour.
            p.setBrush(filled ? QColor(Qt::transparent) : colour);
            if (filled)
                p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.drawEllipse(QPointF(15, box.center().y()), 1.8, 1.8);
            p.setCompositionMode(QPainter::CompositionMode_SourceOver);
            p.setPen(pen);
        }
        break;
    case Symbol::settings: {
        QPainterPath gear;
        const QPointF centre(24, 24);
        for (int tooth = 0; tooth < 8; ++tooth) {
            QPainterPath spoke;
            // The tooth is laid out around the origin, pointing up from 7 to 17 units away, so
            // that it can be turned about the gear's centre.
            spoke.addRoundedRect(QRectF(-3.5, -17, 7, 10), 1.5, 1.5);
            QTransform turn;
            // QTransform applies the call made last first: the tooth is turned about the origin
            // and then moved to the centre. Tooth 2 turns by 90 degrees, which takes its outer end
            // from (0, -17) to (17, 0) and then to (41, 24). Swapping the two calls would swing
            // the centre itself around the canvas corner.
            turn.translate(centre.x(), centre.y());
            turn.rotate(tooth * 45.0);
            gear = gear.united(turn.map(spoke));
        }
        QPainterPath ring;
        ring.addEllipse(centre, 12, 12);
        // The ring's radius of 12 covers the inner ends of the teeth, so 5 units of each stand out
        // and the union is a single outline.
        gear = gear.united(ring);
        QPainterPath hole;
        hole.addEllipse(centre, 5, 5);
        // The hole is taken out of the path itself, so it stays open when the gear is filled, with
        // no need for Clear mode.
        gear = gear.subtracted(hole);
        p.drawPath(gear);
        break;
    }
    case Symbol::shield: {
        QPainterPath path;
        path.moveTo(24, 6);
        path.lineTo(39, 12);
        path.cubicTo(39, 28, 33, 37, 24, 42);
        path.cubicTo(15, 37, 9, 28, 9, 12);
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(17, 24), QPointF(22, 29));
        p.drawLine(QPointF(22, 29), QPointF(31, 19));
        break;
    }
    case Symbol::sparkle: {
        QPainterPath star;
        star.moveTo(24, 6);
        // The control points lie only 2 units from the centre on each axis, which pulls the sides
        // inwards between the four tips.
        star.quadTo(26, 22, 42, 24);
        star.quadTo(26, 26, 24, 42);
        star.quadTo(22, 26, 6, 24);
        star.quadTo(22, 22, 24, 6);
        p.drawPath(star);
        break;
    }
    case Symbol::sweep:
        p.drawLine(QPointF(34, 6), QPointF(24, 24));
        p.drawLine(QPointF(14, 24), QPointF(34, 24));
        p.drawLine(QPointF(14, 24), QPointF(10, 40));
        p.drawLine(QPointF(34, 24), QPointF(38, 40));
        p.drawLine(QPointF(10, 40), QPointF(38, 40));
        p.drawLine(QPointF(24, 30), QPointF(24, 40));
        break;
    case Symbol::teams:
        p.drawEllipse(QPointF(24, 17), 6, 6);
        p.drawEllipse(QPointF(11, 20), 4, 4);
        p.drawEllipse(QPointF(37, 20), 4, 4);
        // Chords, unlike the arcs of the group symbol, are closed shapes and take the fill. The
        // two outer ones leave out the 30 degrees that face the middle figure.
        p.drawChord(QRectF(13, 26, 22, 20), 0, 180 * 16);
        p.drawChord(QRectF(3, 27, 15, 14), 30 * 16, 150 * 16);
        p.drawChord(QRectF(30, 27, 15, 14), 0, 150 * 16);
        break;
    case Symbol::terminal:
        p.drawRoundedRect(QRectF(6, 9, 36, 30), 4, 4);
        p.drawLine(QPointF(13, 18), QPointF(19, 24));
        p.drawLine(QPointF(19, 24), QPointF(13, 30));
        p.drawLine(QPointF(23, 31), QPointF(33, 31));
        break;
    case Symbol::turnRight:
        p.drawLine(QPointF(12, 40), QPointF(12, 22));
        // The quarter turn from 90 to 180 degrees joins the two straight lines: it begins at (20,
        // 14) and ends at (12, 22).
        p.drawArc(QRectF(12, 14, 16, 16), 90 * 16, 90 * 16);
        p.drawLine(QPointF(20, 14), QPointF(38, 14));
        p.drawLine(QPointF(38, 14), QPointF(31, 7));
        p.drawLine(QPointF(38, 14), QPointF(31, 21));
        break;
    case Symbol::vault:
        p.setBrush(Qt::NoBrush);
        p.drawArc(QRectF(15, 7, 18, 20), 0, 180 * 16);
        p.drawLine(QPointF(15, 17), QPointF(15, 21));
        p.drawLine(QPointF(33, 17), QPointF(33, 21));
        // Only the body takes the fill; the shackle above it stays a line.
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(10, 21, 28, 20), 4, 4);
        break;
    case Symbol::warning: {
        QPainterPath path;
        path.moveTo(24, 6);
        path.lineTo(43, 40);
        path.lineTo(5, 40);
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(24, 18), QPointF(24, 29));
        p.drawPoint(QPointF(24, 35));
        break;
    }
    }
}

QPixmap toggleSymbolPixmap(Symbol symbol, const QColor& colour, bool filled, int badge, const QColor& badgeColour,
                           const QColor& badgeText) {
    QPixmap pixmap(kSymbolCanvas, kSymbolCanvas);
    // A new pixmap's contents are undefined until filled. The transparent ground also gives Clear
    // mode an alpha channel to cut the holes into.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    drawSymbol(painter, symbol, colour, kToggleSymbolStroke, filled);
    // Zero and negative counts draw no badge. The pill comes after the symbol so that it covers
    // whatever lies in the corner.
    if (badge > 0) {
        // 99 is still written out; from 100 on the text is "99+", which limits how wide the pill
        // can grow.
        const QString count = badge > 99 ? QStringLiteral("99+") : QString::number(badge);
        QFont font = painter.font();
        font.setPixelSize(15);
        font.setBold(true);
        painter.setFont(font);
        // The text gets 4 units on either side, but the pill is never narrower than it is high, so
        // a short count sits in a circle. An advance of 9 gives 17, raised to 20; an advance of 26
        // gives 34. The right edge stays at 48, so a longer count grows to the left, here to x =
        // 14.
        const qreal width = std::max<qreal>(20, QFontMetricsF(font).horizontalAdvance(count) + 8);
        const QRectF pill(kSymbolCanvas - width, 0, width, 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(badgeColour);
        painter.drawRoundedRect(pill, 10, 10);
        painter.setPen(badgeText);
        painter.drawText(pill, Qt::AlignCenter, count);
    }
    return pixmap;
}

} // namespace

// The lambda holds the symbol by value because it may run after this call has returned. It draws
// in the tint it is handed, not in `colour`, which goes to drawnIcon. The name is built from the
// enumerator's number, so it differs for each symbol (apiKey gives "symbol/0", back "symbol/2")
// and shifts when the enum is reordered.
QIcon symbolIcon(Symbol symbol, const QWidget* view, const QColor& colour) {
    return drawnIcon(
        QStringLiteral("symbol/%1").arg(int(symbol)), kSymbolCanvas,
        [symbol](QPainter& painter, const QColor& tint) { drawSymbol(painter, symbol, tint, kSymbolStroke, false); },
        view, QPalette::Text, colour);
}

QIcon itemKindIcon(VaultItemType type, const QWidget* view) {
    switch (type) {
    case VaultItemType::login:
        return symbolIcon(Symbol::lock, view);
    case VaultItemType::sshKey:
        return symbolIcon(Symbol::key, view);
    case VaultItemType::apiKey:
        return symbolIcon(Symbol::apiKey, view);
    case VaultItemType::note:
        return symbolIcon(Symbol::notes, view);
    case VaultItemType::totp:
        return symbolIcon(Symbol::digits, view);
    case VaultItemType::passkey:
        return symbolIcon(Symbol::passkey, view);
    }
    // Reached only by a value that none of the cases names; the result is a null icon.
    return {};
}

// Both pixmaps are painted here and now, so a change of theme, colour or count needs a new icon,
// unlike symbolIcon's, which is tinted when painted. The badge colours default to invalid QColors,
// so a caller with a badge above 0 should pass both. Only Normal mode is supplied; Qt derives the
// disabled look from it.
QIcon toggleSymbolIcon(Symbol symbol, const QColor& colour, const QColor& selectedColour, int badge,
                       const QColor& badgeColour, const QColor& badgeText) {
    QIcon icon;
    icon.addPixmap(toggleSymbolPixmap(symbol, colour, false, badge, badgeColour, badgeText), QIcon::Normal, QIcon::Off);
    icon.addPixmap(toggleSymbolPixmap(symbol, selectedColour, true, badge, badgeColour, badgeText), QIcon::Normal,
                   QIcon::On);
    return icon;
}

} // namespace zelvon
