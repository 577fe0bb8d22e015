/*
 * Paints the program's icon with QPainter at six sizes and bundles the pixmaps into one QIcon.
 * QPixmap needs a QGuiApplication, so call this only once one exists.
 */
#include "app/appicon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

QPixmap drawIcon(int size)
{
    QPixmap pixmap(size, size);
    // A new pixmap holds undefined pixels; without this fill they would show around the tile's
    // rounded corners.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // A rounded tile with a play mark: "a file that plays".
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2b, 0x6c, 0xb0));
    painter.drawRoundedRect(QRectF(s * 0.06, s * 0.06, s * 0.88, s * 0.88), s * 0.18, s * 0.18);
    QPainterPath triangle;
    triangle.moveTo(s * 0.38, s * 0.28);
    triangle.lineTo(s * 0.74, s * 0.50);
    triangle.lineTo(s * 0.38, s * 0.72);
    triangle.closeSubpath();
    painter.setBrush(Qt::white);
    painter.drawPath(triangle);
    return pixmap;
}

} // namespace

QIcon velmoraIcon()
{
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128})
        icon.addPixmap(drawIcon(size));
    return icon;
}
