/*
 * Wraps one content widget, which it takes as its child, in a parentless window of fixed size. The
 * m_quiet flag lets closeEvent tell a close by the program from one by the user.
 */
#include "app/onboarding/SetupWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace vexlo {

SetupWindow::SetupWindow(const QString &title, QSize size, QWidget *content)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint) {
    setWindowTitle(title);
    setFixedSize(size);
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    content->setParent(this);
    layout->addWidget(content);
}

void SetupWindow::closeQuietly() {
    // close() delivers the close event before it returns, so the flag is needed only around the
    // call.
    m_quiet = true;
    close();
    m_quiet = false;
}

void SetupWindow::present() {
    // Only a hidden window is centred; one already showing stays where the user moved it.
    if (!isVisible()) {
        if (QScreen *screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            move(area.center() - QPoint(width() / 2, height() / 2));
        }
        show();
    }
    raise();
    activateWindow();
}

void SetupWindow::closeEvent(QCloseEvent *event) {
    QWidget::closeEvent(event);
    if (event->isAccepted() && !m_quiet)
        emit closedByUser();
}

} // namespace vexlo
