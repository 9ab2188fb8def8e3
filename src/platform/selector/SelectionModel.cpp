/*
 * Turns pointer press, move and release into a selection rectangle, and works out the text and
 * place of its label. The stored drag start marks a drag in progress: press sets it, release
 * clears it, and without it move and release change nothing.
 */
#include "platform/selector/SelectionModel.h"

#include <algorithm>
#include <cmath>

namespace vexlo::platform {

void SelectionModel::press(QPointF point) {
    m_dragStart = point;
    m_selection = QRectF(point, QSizeF(0, 0));
}

void SelectionModel::move(QPointF point) {
    if (m_dragStart)
        m_selection = span(*m_dragStart, point);
}

std::optional<QRectF> SelectionModel::release(QPointF point) {
    if (!m_dragStart)
        return std::nullopt;
    const QRectF rect = span(*m_dragStart, point);
    m_dragStart.reset();
    if (rect.width() >= minimumSide && rect.height() >= minimumSide) {
        m_selection = rect;
        return rect;
    }
    m_selection.reset();
    return std::nullopt;
}

QRectF SelectionModel::span(QPointF a, QPointF b) {
    return QRectF(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(a.x() - b.x()), std::abs(a.y() - b.y()));
}

QString SelectionModel::sizeLabel(const QRectF &selection) {
    // std::llround rounds halves away from zero.
    return QString::number(std::llround(selection.width())) + QStringLiteral(" × ") +
           QString::number(std::llround(selection.height()));
}

QPointF SelectionModel::labelCenter(const QRectF &selection, const QSizeF &view) {
    const qreal x = std::min(view.width() - 50, std::max<qreal>(50, selection.center().x()));
    const qreal bottom = selection.y() + selection.height();
    // The label is 22 points high with a gap of 6: in a view 1080 high, a selection from y 1000 to
    // 1050 would need 1078, past the limit of 1072, so the centre goes above it, at 983.
    const qreal y = bottom + 6 + 22 > view.height() - 8 ? std::max<qreal>(15, selection.y() - 6 - 11)
                                                        : std::min(view.height() - 11 - 4, bottom + 6 + 11);
    return QPointF(x, y);
}

const QString &SelectionModel::hintText() {
    static const QString text = QStringLiteral("Drag to select  •  Esc to cancel");
    return text;
}

} // namespace vexlo::platform
