/*
 * Draws the icons in code with QPainter each time one is asked for, with no image files. Both
 * public functions switch on an enum value and hand a small lambda of strokes to one shared
 * helper, which prepares the canvas, the pen and the painter and wraps the result in a QIcon. The
 * colour is fixed at drawing time, so an icon already handed out keeps its colour when the palette
 * changes.
 */
#include "features/vault/item_kind_view.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QWidget>

namespace zelvon {

namespace {

constexpr int kKindIconSize = 48;

// Without a view the application's palette decides the colour, so callers may pass null.
QColor kindIconColour(const QWidget* view) {
    const QPalette palette = view ? view->palette() : QApplication::palette();
    return palette.color(QPalette::Text);
}

// Draws on a 48 x 48 canvas with a 4-pixel pen.
template <typename Draw> QIcon kindIconDrawn(const QWidget* view, Draw&& draw) {
    QPixmap pixmap(kKindIconSize, kKindIconSize);
    // A new pixmap holds undefined pixels until it is filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen reaches 2 units to either side of a path, so strokes need coordinates from 2 to 46
    // to stay uncut.
    QPen pen(kindIconColour(view), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    draw(painter);
    // Painting must end before the pixmap is copied into the icon; the painter's destructor would
    // run only after that.
    painter.end();
    return QIcon(pixmap);
}

void kindIconText(QPainter& painter, const QString& text, int pixelSize) {
    QFont font = painter.font();
    font.setPixelSize(pixelSize);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(0, 0, kKindIconSize, kKindIconSize), Qt::AlignCenter, text);
}

// The ring's right edge is at 15 + 8 = 23, exactly where the shaft starts.
void kindIconKey(QPainter& painter) {
    painter.drawEllipse(QPointF(15, 24), 8, 8);
    painter.drawLine(QPointF(23, 24), QPointF(42, 24));
    painter.drawLine(QPointF(36, 24), QPointF(36, 32));
    painter.drawLine(QPointF(42, 24), QPointF(42, 31));
}

} // namespace

QIcon itemKindIcon(VaultItemType type, const QWidget* view) {
    switch (type) {
    case VaultItemType::login:
        return kindIconDrawn(view, [](QPainter& p) {
            p.drawRoundedRect(QRectF(11, 22, 26, 19), 3, 3);
            // Arc angles count in sixteenths of a degree, so 180 * 16 is the upper half. It ends
            // at the middle of its rectangle, y = 8 + 12 = 20, and the two short lines carry it
            // down to the body at 22.
            p.drawArc(QRectF(16, 8, 16, 24), 0, 180 * 16);
            p.drawLine(QPointF(16, 20), QPointF(16, 22));
            p.drawLine(QPointF(32, 20), QPointF(32, 22));
        });
    case VaultItemType::sshKey:
        return kindIconDrawn(view, [](QPainter& p) { kindIconKey(p); });
    case VaultItemType::apiKey:
        return kindIconDrawn(view, [](QPainter& p) { kindIconText(p, QStringLiteral("{ }"), 26); });
    case VaultItemType::note:
        return kindIconDrawn(view, [](QPainter& p) {
            p.drawRoundedRect(QRectF(10, 8, 28, 32), 3, 3);
            for (const int y : {17, 24, 31})
                p.drawLine(QPointF(16, y), QPointF(32, y));
        });
    case VaultItemType::totp:
        return kindIconDrawn(view, [](QPainter& p) { kindIconText(p, QStringLiteral("123"), 20); });
    case VaultItemType::passkey:
        return kindIconDrawn(view, [](QPainter& p) {
            p.setPen(QPen(p.pen().color(), 3));
            kindIconKey(p);
        });
    }
    return {};
}

QIcon vaultGlyphIcon(VaultGlyph glyph, const QWidget* view) {
    switch (glyph) {
    case VaultGlyph::search:
        return kindIconDrawn(view, [](QPainter& p) {
            p.drawEllipse(QPointF(20, 20), 11, 11);
            // The circle's edge on the diagonal lies at about 20 + 11 * 0.71 = 27.8, so the handle
            // starts at 28.
            p.drawLine(QPointF(28, 28), QPointF(40, 40));
        });
    case VaultGlyph::clear:
    case VaultGlyph::close:
        return kindIconDrawn(view, [](QPainter& p) {
            p.drawLine(QPointF(13, 13), QPointF(35, 35));
            p.drawLine(QPointF(35, 13), QPointF(13, 35));
        });
    case VaultGlyph::back:
        return kindIconDrawn(view, [](QPainter& p) {
            p.drawLine(QPointF(10, 24), QPointF(38, 24));
            p.drawLine(QPointF(10, 24), QPointF(22, 12));
            p.drawLine(QPointF(10, 24), QPointF(22, 36));
        });
    case VaultGlyph::person:
        return kindIconDrawn(view, [](QPainter& p) {
            p.drawEllipse(QPointF(24, 16), 7, 7);
            p.drawArc(QRectF(11, 27, 26, 22), 0, 180 * 16);
        });
    case VaultGlyph::group:
        return kindIconDrawn(view, [](QPainter& p) {
            p.drawEllipse(QPointF(17, 17), 6, 6);
            p.drawEllipse(QPointF(32, 17), 6, 6);
            p.drawArc(QRectF(6, 28, 22, 20), 0, 180 * 16);
            p.drawArc(QRectF(21, 28, 22, 20), 0, 180 * 16);
        });
    case VaultGlyph::add:
        return kindIconDrawn(view, [](QPainter& p) {
            p.drawLine(QPointF(24, 10), QPointF(24, 38));
            p.drawLine(QPointF(10, 24), QPointF(38, 24));
        });
    case VaultGlyph::check:
        return kindIconDrawn(view, [](QPainter& p) {
            p.drawLine(QPointF(10, 25), QPointF(20, 35));
            p.drawLine(QPointF(20, 35), QPointF(38, 14));
        });
    }
    // Every enumerator returns above; only a value outside the enum gets this null icon.
    return {};
}

} // namespace zelvon
