#include "features/vault/vault_symbols.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

namespace zelvon {

namespace {

constexpr int kSymbolCanvas = 48;

void symbolLockBody(QPainter& p, bool open) {
    p.drawRoundedRect(QRectF(11, 22, 26, 19), 3, 3);
    if (open) {
        p.drawArc(QRectF(16, 6, 16, 24), 30 * 16, 150 * 16);
        p.drawLine(QPointF(16, 18), QPointF(16, 22));
    } else {
        p.drawArc(QRectF(16, 8, 16, 24), 0, 180 * 16);
        p.drawLine(QPointF(16, 20), QPointF(16, 22));
        p.drawLine(QPointF(32, 20), QPointF(32, 22));
    }
}

void symbolArrowHead(QPainter& p, QPointF tip, QPointF a, QPointF b) {
    p.drawLine(tip, a);
    p.drawLine(tip, b);
}

void symbolDraw(QPainter& p, VaultSymbol symbol) {
    switch (symbol) {
    case VaultSymbol::lock:
        symbolLockBody(p, false);
        break;
    case VaultSymbol::lockOpen:
        symbolLockBody(p, true);
        break;
    case VaultSymbol::lockClock:
        p.drawRoundedRect(QRectF(6, 22, 22, 17), 3, 3);
        p.drawArc(QRectF(10, 9, 14, 22), 0, 180 * 16);
        p.drawEllipse(QPointF(34, 32), 9, 9);
        p.drawLine(QPointF(34, 27), QPointF(34, 32));
        p.drawLine(QPointF(34, 32), QPointF(38, 34));
        break;
    case VaultSymbol::rule:
        for (const int y : {12, 24, 36}) {
            p.drawLine(QPointF(8, y), QPointF(11, y + 3));
            p.drawLine(QPointF(11, y + 3), QPointF(16, y - 3));
            p.drawLine(QPointF(22, y), QPointF(40, y));
        }
        break;
    case VaultSymbol::shield: {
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
    case VaultSymbol::hourglass:
        p.drawLine(QPointF(12, 7), QPointF(36, 7));
        p.drawLine(QPointF(12, 41), QPointF(36, 41));
        p.drawLine(QPointF(14, 7), QPointF(34, 41));
        p.drawLine(QPointF(34, 7), QPointF(14, 41));
        break;
    case VaultSymbol::block:
        p.drawEllipse(QPointF(24, 24), 16, 16);
        p.drawLine(QPointF(13, 35), QPointF(35, 13));
        break;
    case VaultSymbol::restore:
    case VaultSymbol::history:
        p.drawArc(QRectF(9, 9, 30, 30), 200 * 16, -290 * 16);
        symbolArrowHead(p, QPointF(10, 29), QPointF(6, 22), QPointF(15, 23));
        if (symbol == VaultSymbol::history) {
            p.drawLine(QPointF(24, 16), QPointF(24, 24));
            p.drawLine(QPointF(24, 24), QPointF(30, 28));
        }
        break;
    case VaultSymbol::sweep:
        p.drawLine(QPointF(34, 6), QPointF(24, 24));
        p.drawLine(QPointF(14, 24), QPointF(34, 24));
        p.drawLine(QPointF(14, 24), QPointF(10, 40));
        p.drawLine(QPointF(34, 24), QPointF(38, 40));
        p.drawLine(QPointF(10, 40), QPointF(38, 40));
        p.drawLine(QPointF(24, 30), QPointF(24, 40));
        break;
    case VaultSymbol::refresh:
        p.drawArc(QRectF(10, 10, 28, 28), 60 * 16, 300 * 16);
        symbolArrowHead(p, QPointF(31, 12), QPointF(24, 9), QPointF(30, 5));
        break;
    case VaultSymbol::bin:
        p.drawLine(QPointF(10, 13), QPointF(38, 13));
        p.drawLine(QPointF(19, 13), QPointF(20, 7));
        p.drawLine(QPointF(20, 7), QPointF(28, 7));
        p.drawLine(QPointF(28, 7), QPointF(29, 13));
        p.drawLine(QPointF(13, 13), QPointF(16, 41));
        p.drawLine(QPointF(16, 41), QPointF(32, 41));
        p.drawLine(QPointF(32, 41), QPointF(35, 13));
        break;
    case VaultSymbol::cloudOff: {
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
    case VaultSymbol::approval:
        p.drawRoundedRect(QRectF(8, 28, 32, 12), 3, 3);
        p.drawLine(QPointF(18, 28), QPointF(20, 18));
        p.drawLine(QPointF(30, 28), QPointF(28, 18));
        p.drawEllipse(QPointF(24, 13), 7, 6);
        break;
    case VaultSymbol::question: {
        QFont font = p.font();
        font.setPixelSize(34);
        font.setBold(true);
        p.setFont(font);
        p.drawText(QRect(0, 0, kSymbolCanvas, kSymbolCanvas), Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    case VaultSymbol::send:
        p.drawLine(QPointF(8, 10), QPointF(40, 24));
        p.drawLine(QPointF(40, 24), QPointF(8, 38));
        p.drawLine(QPointF(8, 10), QPointF(14, 24));
        p.drawLine(QPointF(14, 24), QPointF(8, 38));
        p.drawLine(QPointF(14, 24), QPointF(26, 24));
        break;
    case VaultSymbol::cross:
        p.drawLine(QPointF(13, 13), QPointF(35, 35));
        p.drawLine(QPointF(35, 13), QPointF(13, 35));
        break;
    case VaultSymbol::check:
        p.drawLine(QPointF(10, 25), QPointF(20, 35));
        p.drawLine(QPointF(20, 35), QPointF(38, 14));
        break;
    case VaultSymbol::more:
        p.setBrush(p.pen().color());
        for (const int y : {12, 24, 36})
            p.drawEllipse(QPointF(24, y), 2.5, 2.5);
        break;
    }
}

} // namespace

QIcon vaultSymbolIcon(VaultSymbol symbol, const QWidget* view, QColor colour) {
    if (!colour.isValid())
        colour = (view ? view->palette() : QApplication::palette()).color(QPalette::Text);
    QPixmap pixmap(kSymbolCanvas, kSymbolCanvas);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(colour, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    symbolDraw(painter, symbol);
    painter.end();
    return QIcon(pixmap);
}

} // namespace zelvon
