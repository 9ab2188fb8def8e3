#pragma once

// Where the companion draws, as pure functions of the screens and the pointer.
//
// Two coordinate systems meet here. Placement rules are written in global
// screen points with the origin at the bottom-left of the main (primary)
// display and y growing upward ("global"), and in panel points with the origin
// at the top-left of the display a panel covers and y growing downward
// ("panel"). Qt's global coordinates have their origin at the top-left of the
// virtual desktop and y growing downward; toGlobal/fromGlobal are the one place
// that converts between Qt and the global system.

#include <QList>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace vexlo::companion::geometry {

// ---- Qt top-left <-> global bottom-left

// `primaryBottom` is the bottom edge (top + height) of the primary screen's
// geometry in Qt coordinates.
QPointF toGlobal(QPointF qtPoint, qreal primaryBottom);
QRectF toGlobal(const QRectF &qtRect, qreal primaryBottom);
QPointF fromGlobal(QPointF globalPoint, qreal primaryBottom);

// ---- screens

// A display as the companion sees it, in global coordinates.
struct ScreenFrame {
    QRectF frame;        // the whole display
    QRectF visibleFrame; // without panels and docks
};

// The index of the first frame that holds the point, with half-open bounds on
// both axes (minX <= x < maxX, minY <= y < maxY); none when none holds it.
std::optional<int> screenContaining(const QList<ScreenFrame> &screens, QPointF globalPoint);

// The visible frame in the panel coordinates of its display.
QRectF visibleBoundsInWindow(const ScreenFrame &screen);
// The anchor: the pointer in panel coordinates, 35 right and 25 below it,
// kept 14 inside the visible bounds (the upper bound applied last).
QPointF companionAnchorPoint(const ScreenFrame &screen, QPointF globalPoint);

// ---- panels

// The usable area of a view of `viewSize`: the visible bounds clipped to the
// view, or the whole view inset by 8 when they are empty or outside it.
QRectF usableBounds(const QRectF &visibleBounds, QSizeF viewSize);
// The centre of a panel of `size` beside the anchor: below-right, flipped left
// or above when it would pass the usable area, then kept inside it (the lower
// bound applied last).
QPointF panelCenter(QPointF anchor, QSizeF size, const QRectF &usable);
// The box a panel is laid out in, from its centre and size.
QRectF panelBox(QPointF center, QSizeF size);

inline constexpr qreal pickerWidth = 320;
// 296 for low-confidence recognized text, 274 otherwise.
qreal pickerEstimatedHeight(bool isLowConfidence, bool isOcrText);
// Whether tone submenus open to the left of the picker centred at `center`.
bool submenuOpensLeft(QPointF pickerCenter, const QRectF &usable);

QSizeF replyIntentCardSize(const QRectF &usable);
QSizeF pinnedResultCardSize(const QRectF &usable);
// Error bubbles: 286 × 102 with a secondary title, else 250 × 76; others 170 × 34.
QSizeF statusBubbleSize(bool isError, bool hasSecondaryTitle);

// ---- shapes

// The pointer triangle in a rectangle: equilateral with the rectangle's
// shorter side, centroid at the centre, apex up. Returns apex, left, right.
struct Triangle {
    QPointF apex, left, right;
};
Triangle cursorTriangle(const QRectF &rect);

} // namespace vexlo::companion::geometry
