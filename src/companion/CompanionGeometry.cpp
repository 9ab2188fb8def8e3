/*
 * Turns a pointer position and display rectangles into panel positions and sizes, using nothing
 * but the arguments. The functions chain: a flipped global point selects a display,
 * companionAnchorPoint moves it into that display's panel coordinates, usableBounds limits the
 * area, and panelCenter with panelBox places a card of a given size there. Mixing the two systems
 * in one call gives wrong places without an error, since both use the same Qt types.
 */
#include "companion/CompanionGeometry.h"

#include <QtMath>

#include <algorithm>

namespace vexlo::companion::geometry {

QPointF toGlobal(QPointF qtPoint, qreal primaryBottom) { return QPointF(qtPoint.x(), primaryBottom - qtPoint.y()); }

QRectF toGlobal(const QRectF &qtRect, qreal primaryBottom) {
    // The lower edge in Qt becomes the new y, because a QRectF is stored from its smallest y. With
    // primaryBottom 1080, a rectangle at y 100 and 200 high starts at 780 and ends at 980.
    return QRectF(qtRect.x(), primaryBottom - (qtRect.y() + qtRect.height()), qtRect.width(), qtRect.height());
}

QPointF fromGlobal(QPointF globalPoint, qreal primaryBottom) {
    return QPointF(globalPoint.x(), primaryBottom - globalPoint.y());
}

std::optional<int> screenContaining(const QList<ScreenFrame> &screens, QPointF p) {
    for (int i = 0; i < screens.size(); ++i) {
        const QRectF &f = screens[i].frame;
        if (f.left() <= p.x() && p.x() < f.right() && f.top() <= p.y() && p.y() < f.bottom())
            return i;
    }
    return std::nullopt;
}

QRectF visibleBoundsInWindow(const ScreenFrame &screen) {
    // Global rectangles here have y upward: top() is minY, bottom() is maxY.
    const QRectF &f = screen.frame;
    const QRectF &v = screen.visibleFrame;
    const qreal x = v.left() - f.left();
    // The distance from the display's upper edge: a frame 900 high whose visible part runs from 80
    // to 875 gives y 25 and height (900 - 80) - 25 = 795.
    const qreal y = f.bottom() - v.bottom();
    const qreal width = std::max<qreal>(0, (v.right() - f.left()) - x);
    const qreal height = std::max<qreal>(0, (f.bottom() - v.top()) - y);
    return QRectF(x, y, width, height);
}

QPointF companionAnchorPoint(const ScreenFrame &screen, QPointF g) {
    const QRectF &f = screen.frame;
    const QRectF b = visibleBoundsInWindow(screen);
    qreal x = g.x() - f.left() + 35;
    qreal y = f.bottom() - g.y() + 25;
    x = std::min(std::max(x, b.left() + 14), b.right() - 14);
    y = std::min(std::max(y, b.top() + 14), b.bottom() - 14);
    return QPointF(x, y);
}

QRectF usableBounds(const QRectF &v, QSizeF s) {
    const QRectF view(0, 0, s.width(), s.height());
    if (v.width() > 0 && v.height() > 0) {
        const QRectF i = v.intersected(view);
        if (!i.isNull() && i.width() > 0 && i.height() > 0)
            return i;
    }
    return view.adjusted(8, 8, -8, -8);
}

QPointF panelCenter(QPointF a, QSizeF z, const QRectF &u) {
    qreal ox = a.x() + 24;
    qreal oy = a.y() + 18;
    // Flips test the unclamped origin. With anchor x 1300, width 320 and right edge 1432, 1324 +
    // 320 passes the edge, so the panel starts at 1300 - 24 - 320 = 956.
    if (ox + z.width() > u.right())
        ox = a.x() - 24 - z.width();
    if (oy + z.height() > u.bottom())
        oy = a.y() - 20 - z.height();
    ox = std::max(std::min(ox, u.right() - z.width()), u.left());
    oy = std::max(std::min(oy, u.bottom() - z.height()), u.top());
    return QPointF(ox + z.width() / 2, oy + z.height() / 2);
}

QRectF panelBox(QPointF c, QSizeF z) { return QRectF(c.x() - z.width() / 2, c.y() - z.height() / 2, z.width(), z.height()); }

qreal pickerEstimatedHeight(bool isLowConfidence, bool isOcrText) { return isLowConfidence && isOcrText ? 296 : 274; }

// The first 160 is half of pickerWidth, so the sum starts at the picker's right edge. With a right
// bound of 1432, a centre at 1104 still opens right and 1105 opens left.
bool submenuOpensLeft(QPointF c, const QRectF &u) { return c.x() + 160 + 160 + 8 > u.right(); }

QSizeF replyIntentCardSize(const QRectF &u) {
    // The minimum wins over a small usable area: a width of 200 still gives a card 240 wide, while
    // 300 gives 276 and 500 gives 360.
    return QSizeF(std::min<qreal>(std::max<qreal>(u.width() - 24, 240), 360),
                  std::min<qreal>(std::max<qreal>(u.height() - 24, 200), 332));
}

QSizeF pinnedResultCardSize(const QRectF &u) {
    return QSizeF(std::min<qreal>(std::max<qreal>(u.width() - 24, 220), 340),
                  std::min<qreal>(std::max<qreal>(u.height() - 24, 140), 420));
}

QSizeF statusBubbleSize(bool isError, bool hasSecondaryTitle) {
    if (isError)
        return hasSecondaryTitle ? QSizeF(286, 102) : QSizeF(250, 76);
    return QSizeF(170, 34);
}

Triangle cursorTriangle(const QRectF &r) {
    const qreal s = std::min(r.width(), r.height());
    // The height of an equilateral triangle; its centroid lies two thirds of it below the apex,
    // hence h / 1.5 above the centre and h / 3 below.
    const qreal h = std::sqrt(3.0) * s * 0.5;
    const QPointF c = r.center();
    return Triangle{QPointF(c.x(), c.y() - h / 1.5), QPointF(c.x() - s * 0.5, c.y() + h / 3),
                    QPointF(c.x() + s * 0.5, c.y() + h / 3)};
}

} // namespace vexlo::companion::geometry
