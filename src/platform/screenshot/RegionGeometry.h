#pragma once

// The pixel size of a captured region: max(1, round(points × devicePixelRatio))
// in each direction, halves away from zero.

#include <QRectF>
#include <QSize>

namespace vexlo::platform {

QSize capturePixelSize(const QSizeF &points, qreal devicePixelRatio);

} // namespace vexlo::platform
