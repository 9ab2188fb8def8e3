/*
 * Paints one full-screen selection overlay and turns its mouse and key events into a result.
 * Left-button events are passed to the SelectionModel, each followed by update(), and paintEvent()
 * draws whatever state the model then holds. An accepted release leaves through onSelection and
 * Escape through onCancel; both callbacks may be unset. begin() must come before a showing, since
 * it also restarts the count of keyboard grab attempts.
 */
#include "platform/selector/SelectorWindow.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

namespace vexlo::platform {

SelectorWindow::SelectorWindow(QScreen *screen, bool translucent) : m_screen(screen), m_translucent(translucent) {
    setFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::BypassWindowManagerHint | Qt::Tool);
    if (translucent) {
        // The format must be set before the first show, when the native window is created; without
        // alpha bits the transparent fill in paintEvent() could not let the desktop through.
        QSurfaceFormat format = this->format();
        format.setAlphaBufferSize(8);
        setFormat(format);
    }
    setScreen(screen);
    // The geometry is taken once. X11RegionSelector compares it with the screen's at each opening
    // and builds new windows when they differ.
    setGeometry(screen->geometry());
    setCursor(Qt::CrossCursor);
}

void SelectorWindow::begin(QImage frozen) {
    m_frozen = std::move(frozen);
    m_model = SelectionModel();
    m_grabAttempts = 0;
}

void SelectorWindow::end() {
    m_frozen = QImage();
    m_model = SelectionModel();
}

void SelectorWindow::grabKeyboard() {
    // The order matters: a hidden window ends the chain without grabbing, and only a failed grab
    // is counted. Failures 1 to 50 each schedule another try and the 51st gives up, after about
    // half a second of 10 ms waits.
    if (!isVisible() || setKeyboardGrabEnabled(true) || ++m_grabAttempts > 50)
        return;
    QTimer::singleShot(10, this, [this] { grabKeyboard(); });
}

void SelectorWindow::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRectF view(QPointF(0, 0), QSizeF(size()));
    if (m_frozen.isNull()) {
        // Source mode replaces the old pixels, alpha included. Blending a transparent colour would
        // change nothing, and the dim layers of successive frames could pile up.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(view, m_translucent ? QColor(Qt::transparent) : QColor(Qt::black));
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    } else {
        // An opaque image at the window's own pixel size: a plain copy of its lines.
        painter.drawImage(view, m_frozen, QRectF(m_frozen.rect()));
    }
    // The dim layer, with the selection left clear (even-odd: a selection
    // dragged past the edge leaves only its part on the screen clear).
    const QColor dimColor(0, 0, 0, int(0.35 * 255 + 0.5));
    if (m_model.hasArea()) {
        QPainterPath dim;
        dim.setFillRule(Qt::OddEvenFill);
        dim.addRect(view);
        dim.addRect(*m_model.selection());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillPath(dim, dimColor);
    } else {
        painter.fillRect(view, dimColor); // the first frame: a plain fill is the fastest
    }
    painter.setRenderHint(QPainter::Antialiasing);

    if (m_model.hasArea()) {
        const QRectF selection = *m_model.selection();
        // A side shorter than 1 is drawn as 1 around the same centre: a selection 0.4 wide at x =
        // 100 gets a border from 99.5 to 100.5.
        QRectF border(0, 0, std::max<qreal>(1, selection.width()), std::max<qreal>(1, selection.height()));
        border.moveCenter(selection.center());
        painter.setBrush(Qt::NoBrush);
        // The dark line goes first and the white one on top, leaving 0.75 of dark on either side,
        // so the border shows on light and dark content alike.
        painter.setPen(QPen(QColor(0, 0, 0, int(0.65 * 255 + 0.5)), 2.5));
        painter.drawRect(border);
        painter.setPen(QPen(Qt::white, 1));
        painter.drawRect(border);

        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSizeF(11);
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        const QString label = SelectionModel::sizeLabel(selection);
        const QSizeF text = QFontMetricsF(font).size(Qt::TextSingleLine, label);
        // The text gets 8 of padding left and right and 4 above and below; a corner radius of half
        // the height then makes the ends round.
        QRectF capsule(0, 0, text.width() + 16, text.height() + 8);
        capsule.moveCenter(SelectionModel::labelCenter(selection, view.size()));
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, int(0.70 * 255 + 0.5)));
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter.setPen(Qt::white);
        painter.drawText(capsule, Qt::AlignCenter, label);
    }

    // Drawn last, so the hint stays on top of a selection that reaches under it.
    if (m_model.hintVisible()) {
        QFont font = QGuiApplication::font();
        font.setPointSizeF(10);
        painter.setFont(font);
        const QString &hint = SelectionModel::hintText();
        const QSizeF text = QFontMetricsF(font).size(Qt::TextSingleLine, hint);
        QRectF capsule(0, 24, text.width() + 24, text.height() + 12);
        capsule.moveLeft((view.width() - capsule.width()) / 2);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, int(0.55 * 255 + 0.5)));
        painter.drawRoundedRect(capsule, capsule.height() / 2, capsule.height() / 2);
        painter.setPen(Qt::white);
        painter.drawText(capsule, Qt::AlignCenter, hint);
    }
}

void SelectorWindow::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        if (onCancel)
            onCancel();
        return;
    }
    QRasterWindow::keyPressEvent(event);
}

void SelectorWindow::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton)
        return;
    // position() is relative to this window, so the selection is measured from this screen's
    // top-left corner, not from that of the whole desktop.
    m_model.press(event->position());
    update();
}

void SelectorWindow::mouseMoveEvent(QMouseEvent *event) {
    if (!m_model.isDragging())
        return;
    m_model.move(event->position());
    update();
}

void SelectorWindow::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton || !m_model.isDragging())
        return;
    // The result is a local copy because onSelection may lead to end(), which resets the model. An
    // empty result calls nothing and leaves the window open.
    const std::optional<QRectF> accepted = m_model.release(event->position());
    update();
    if (accepted && onSelection)
        onSelection(m_screen.data(), *accepted);
}

} // namespace vexlo::platform
