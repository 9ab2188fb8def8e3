#pragma once

// One selector window: borderless, above everything (outside the window
// manager's control), covering one screen, with the crosshair cursor. It
// paints the dimmed screen, the selection with its border and size label,
// and the hint; its SelectionModel decides everything else. Without a
// compositor it cannot show the screen through itself, so it paints `frozen`,
// a picture of the screen taken before it opened. A window is kept between
// openings (its memory stays warm): begin() before each showing, end() after.

#include "platform/selector/SelectionModel.h"

#include <QImage>
#include <QPointer>
#include <QRasterWindow>
#include <QScreen>

#include <functional>

namespace vexlo::platform {

class SelectorWindow final : public QRasterWindow {
    Q_OBJECT
public:
    // `translucent`: a compositor shows the screen through the window, and
    // no picture is painted.
    SelectorWindow(QScreen *screen, bool translucent);

    bool isTranslucent() const { return m_translucent; }
    // A new selection over `frozen` (null when translucent).
    void begin(QImage frozen);
    // Clears the selection and lets the picture go.
    void end();

    const SelectionModel &model() const { return m_model; }
    QScreen *targetScreen() const { return m_screen; }
    // Takes the keyboard (an override-redirect window gets no focus from the
    // window manager), retrying until the server grants it.
    void grabKeyboard();

    std::function<void()> onCancel;
    std::function<void(QScreen *, QRectF)> onSelection;

protected:
    void paintEvent(QPaintEvent *) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QPointer<QScreen> m_screen;
    bool m_translucent;
    QImage m_frozen;
    SelectionModel m_model;
    int m_grabAttempts = 0;
};

} // namespace vexlo::platform
