#include "platform/screenshot/ScreenshotService.h"

#include "platform/screenshot/RegionGeometry.h"
#include "platform/x11/Xcb.h"

#include <QGuiApplication>
#include <QPixmap>

#include <cmath>

namespace vexlo::platform {

QSize capturePixelSize(const QSizeF &points, qreal devicePixelRatio) {
    const auto side = [devicePixelRatio](qreal length) {
        return std::max(1, int(std::round(length * devicePixelRatio))); // std::round: halves away from zero
    };
    return QSize(side(points.width()), side(points.height()));
}

namespace {

// Screenshots of the X server's root window through QScreen::grabWindow, at
// the screen's device pixel ratio. The X server never draws the pointer into
// the root window's contents, so the image holds no pointer.
class X11ScreenshotService final : public ScreenshotService {
public:
    QCoro::Task<> probeShareableContent() override {
        const QList<QScreen *> screens = QGuiApplication::screens();
        if (screens.isEmpty())
            throw ScreenCaptureUnavailableError(QStringLiteral("No screen is connected to this session."));
        const QPixmap probe = screens.first()->grabWindow(0, 0, 0, 1, 1);
        if (probe.isNull())
            throw ScreenCaptureUnavailableError(
                QStringLiteral("The display server does not allow screenshots in this session."));
        co_return;
    }

    QCoro::Task<QImage> captureRegionImage(QPointer<QScreen> screen, QRectF rect) override {
        if (!screen || !QGuiApplication::screens().contains(screen.data()))
            throw CaptureOverlayError::noDisplay();
        const qreal ratio = screen->devicePixelRatio();
        const QSize pixels = capturePixelSize(rect.size(), ratio);
        // grabWindow takes whole points; take the points that cover the rectangle.
        const QRect covering = rect.toAlignedRect();
        const QPixmap grabbed = screen->grabWindow(0, covering.x(), covering.y(), std::max(1, covering.width()),
                                                   std::max(1, covering.height()));
        if (grabbed.isNull())
            throw CaptureOverlayError::captureFailed(QStringLiteral("The display server returned no image."));
        QImage image = grabbed.toImage().convertToFormat(QImage::Format_RGB32);
        // Cut the exact rectangle (in device pixels) out of the covering grab.
        const qreal grabbedRatio = grabbed.devicePixelRatio();
        const QPointF offset = (rect.topLeft() - QPointF(covering.topLeft())) * grabbedRatio;
        QRect source(QPoint(int(std::round(offset.x())), int(std::round(offset.y()))), pixels);
        source = source.intersected(image.rect());
        image = image.copy(source);
        if (image.size() != pixels)
            image = image.scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        image.setDevicePixelRatio(ratio);
        co_return image;
    }
};

} // namespace

std::unique_ptr<ScreenshotService> makeX11ScreenshotService() {
    if (!x11::connection())
        return nullptr;
    return std::make_unique<X11ScreenshotService>();
}

} // namespace vexlo::platform
