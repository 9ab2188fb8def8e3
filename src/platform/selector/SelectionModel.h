#pragma once

// The selection inside one selector window, without any window: where a drag
// began, the rectangle it spans, whether it is accepted, and where its size
// label goes. Points are the window's own, top-left origin, which are the
// screen's points because each window covers its screen exactly. The windows
// feed pointer events in and paint what this says.

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

namespace vexlo::platform {

class SelectionModel {
public:
    // A selection smaller than this in either direction is dropped.
    static constexpr qreal minimumSide = 4.0;

    void press(QPointF point);
    void move(QPointF point);
    // Ends the drag. The rectangle when it is at least minimumSide in both
    // directions (the selection keeps it); otherwise none, and the selection
    // is cleared so the user can drag again.
    std::optional<QRectF> release(QPointF point);

    const std::optional<QRectF> &selection() const { return m_selection; }
    bool isDragging() const { return m_dragStart.has_value(); }
    // The "Drag to select" hint shows while nothing is being selected.
    bool hintVisible() const { return !isDragging() && (!m_selection || m_selection->width() == 0); }
    // The dim layer has a hole and the border and label show for a selection with area.
    bool hasArea() const { return m_selection && m_selection->width() > 0 && m_selection->height() > 0; }

    // The rectangle spanned by two points (either corner first), unclamped.
    static QRectF span(QPointF a, QPointF b);
    // "121 × 40": width and height in whole points, halves away from zero.
    static QString sizeLabel(const QRectF &selection);
    // The centre of the size label: 17 points below the selection, or above it
    // when it would come within 8 points of the bottom; kept 50 points from the
    // left and right edges and 15 from the top.
    static QPointF labelCenter(const QRectF &selection, const QSizeF &view);

    static const QString &hintText();

private:
    std::optional<QPointF> m_dragStart;
    std::optional<QRectF> m_selection;
};

} // namespace vexlo::platform
