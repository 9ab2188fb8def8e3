#pragma once

// One still image of a rectangle of one screen, at the screen's full pixel
// density and without the pointer, and a probe that asks whether this session
// can take screenshots at all (run before the region selector opens, so a
// refusal ends a capture before the user drags anything).

#include "base/Error.h"

#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QScreen>

#include <qcoro/qcorotask.h>

#include <memory>

namespace vexlo::platform {

// The two ways a capture of the selected region fails.
class CaptureOverlayError : public Error {
public:
    enum class Case { captureFailed, noDisplay };

    static CaptureOverlayError captureFailed(QString message) { return CaptureOverlayError(Case::captureFailed, std::move(message)); }
    static CaptureOverlayError noDisplay() { return CaptureOverlayError(Case::noDisplay, {}); }

    Case errorCase() const { return m_case; }
    const QString &message() const { return m_message; }
    QString description() const override {
        if (m_case == Case::noDisplay)
            return QStringLiteral("Could not find the display for the selected region.");
        return QStringLiteral("Screen capture failed. ") + m_message;
    }

private:
    CaptureOverlayError(Case c, QString message) : m_case(c), m_message(std::move(message)) {}
    Case m_case;
    QString m_message;
};

// Why the probe failed: the system's own sentence.
class ScreenCaptureUnavailableError : public MessageError {
public:
    using MessageError::MessageError;
};

class ScreenshotService {
public:
    virtual ~ScreenshotService() = default;

    // Succeeds when screenshots can be taken in this session; otherwise throws
    // ScreenCaptureUnavailableError with the reason.
    virtual QCoro::Task<> probeShareableContent() = 0;
    // The image of `displayLocalRect` (points, relative to the screen's top-left
    // corner) on `screen`: max(1, round(size × devicePixelRatio)) pixels, halves
    // away from zero. Throws CaptureOverlayError (noDisplay when the screen has
    // gone, captureFailed with the reason otherwise).
    virtual QCoro::Task<QImage> captureRegionImage(QPointer<QScreen> screen, QRectF displayLocalRect) = 0;
};

std::unique_ptr<ScreenshotService> makeNullScreenshotService();
std::unique_ptr<ScreenshotService> makeX11ScreenshotService();

} // namespace vexlo::platform
