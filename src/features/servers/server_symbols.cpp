/*
 * Draws line symbols on a 48 by 48 transparent pixmap and hands them out as icons.
 * serverSymbolIcon settles the colour, sets up one painter with a round 4 wide pen and no brush,
 * then calls serverSymbolDraw, which holds just the geometry. Since pen and brush are set once for
 * all the shapes, the symbols share one stroke and stay unfilled.
 */
#include "features/servers/server_symbols.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

namespace zelvon {

namespace {

// The coordinates below are written for this size, so changing it alone moves the edges without
// scaling the shapes.
constexpr int kServerSymbolCanvas = 48;

void serverSymbolDraw(QPainter& p, ServerSymbol symbol) {
    switch (symbol) {
    case ServerSymbol::server:
        p.drawRoundedRect(QRectF(8, 8, 32, 13), 3, 3);
        p.drawRoundedRect(QRectF(8, 27, 32, 13), 3, 3);
        // With the round 4 wide pen a point becomes a dot; 14.5 is the middle of the upper box, 8
        // + 13 / 2.
        p.drawPoint(QPointF(15, 14.5));
        p.drawPoint(QPointF(15, 33.5));
        break;
    case ServerSymbol::terminal:
        p.drawRoundedRect(QRectF(6, 9, 36, 30), 4, 4);
        p.drawLine(QPointF(13, 18), QPointF(19, 24));
        p.drawLine(QPointF(19, 24), QPointF(13, 30));
        p.drawLine(QPointF(23, 31), QPointF(33, 31));
        break;
    case ServerSymbol::folder: {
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
    case ServerSymbol::key:
        p.drawEllipse(QPointF(15, 24), 8, 8);
        p.drawLine(QPointF(23, 24), QPointF(42, 24));
        p.drawLine(QPointF(36, 24), QPointF(36, 31));
        p.drawLine(QPointF(41, 24), QPointF(41, 30));
        break;
    case ServerSymbol::password:
        p.drawRoundedRect(QRectF(5, 14, 38, 20), 4, 4);
        // The 4 wide pen covers the whole inside of a 1.5 radius circle, so these dots look solid
        // without a brush.
        for (const int x : {14, 24, 34})
            p.drawEllipse(QPointF(x, 24), 1.5, 1.5);
        break;
    case ServerSymbol::notes:
        p.drawRoundedRect(QRectF(10, 6, 28, 36), 3, 3);
        for (const int y : {15, 23, 31})
            p.drawLine(QPointF(16, y), QPointF(32, y));
        break;
    case ServerSymbol::plus:
        p.drawLine(QPointF(24, 10), QPointF(24, 38));
        p.drawLine(QPointF(10, 24), QPointF(38, 24));
        break;
    case ServerSymbol::fingerprint:
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: each
        // arc runs from 20 to 220 degrees around (24, 26).
        for (const int r : {6, 11, 16})
            p.drawArc(QRectF(24 - r, 26 - r, 2 * r, 2 * r), 20 * 16, 200 * 16);
        p.drawLine(QPointF(24, 26), QPointF(24, 40));
        break;
    case ServerSymbol::warning: {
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
    case ServerSymbol::error:
        p.drawEllipse(QPointF(24, 24), 17, 17);
        p.drawLine(QPointF(24, 14), QPointF(24, 27));
        p.drawPoint(QPointF(24, 34));
        break;
    case ServerSymbol::paste:
        p.drawRoundedRect(QRectF(10, 9, 28, 33), 3, 3);
        p.drawRoundedRect(QRectF(17, 5, 14, 8), 2, 2);
        p.drawLine(QPointF(17, 24), QPointF(31, 24));
        p.drawLine(QPointF(17, 32), QPointF(27, 32));
        break;
    case ServerSymbol::history:
        // Runs from 100 round to 400 degrees, that is 40, leaving a 60 degree gap at the top.
        p.drawArc(QRectF(8, 8, 32, 32), 100 * 16, 300 * 16);
        p.drawLine(QPointF(8, 14), QPointF(10, 21));
        p.drawLine(QPointF(10, 21), QPointF(17, 19));
        p.drawLine(QPointF(24, 15), QPointF(24, 24));
        p.drawLine(QPointF(24, 24), QPointF(30, 28));
        break;
    case ServerSymbol::turnRight:
        p.drawLine(QPointF(12, 40), QPointF(12, 22));
        // A quarter circle around (20, 22) with radius 8, joining (20, 14) to (12, 22), where the
        // two straight lines end.
        p.drawArc(QRectF(12, 14, 16, 16), 90 * 16, 90 * 16);
        p.drawLine(QPointF(20, 14), QPointF(38, 14));
        p.drawLine(QPointF(38, 14), QPointF(31, 7));
        p.drawLine(QPointF(38, 14), QPointF(31, 21));
        break;
    case ServerSymbol::back:
        p.drawLine(QPointF(38, 24), QPointF(10, 24));
        p.drawLine(QPointF(10, 24), QPointF(21, 13));
        p.drawLine(QPointF(10, 24), QPointF(21, 35));
        break;
    case ServerSymbol::close:
        p.drawLine(QPointF(13, 13), QPointF(35, 35));
        p.drawLine(QPointF(35, 13), QPointF(13, 35));
        break;
    case ServerSymbol::lock:
        p.drawRoundedRect(QRectF(11, 22, 26, 19), 3, 3);
        p.drawArc(QRectF(16, 8, 16, 24), 0, 180 * 16);
        break;
    }
}

} // namespace

QIcon serverSymbolIcon(ServerSymbol symbol, const QWidget* view, QColor colour) {
    // The default colour is invalid and selects the palette. The choice is painted into the
    // pixmap, so a palette change needs a new icon.
    if (!colour.isValid())
        colour = (view ? view->palette() : QApplication::palette()).color(QPalette::Text);
    QPixmap pixmap(kServerSymbolCanvas, kServerSymbolCanvas);
    // A new pixmap holds undefined pixels, so it is cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    serverSymbolDraw(painter, symbol);
    // Painting must end before the pixmap is copied into the icon.
    painter.end();
    return QIcon(pixmap);
}

} // namespace zelvon
