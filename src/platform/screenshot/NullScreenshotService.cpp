/*
 * Fails both capture operations with one fixed sentence, each through its own exception type.
 */
#include "platform/screenshot/ScreenshotService.h"

namespace vexlo::platform {

namespace {

const QString kReason = QStringLiteral("Screen capture is not available in this session.");

class NullScreenshotService final : public ScreenshotService {
public:
    // The unreachable co_return makes this a coroutine, so the exception surfaces when the task is
    // awaited, not from the call.
    QCoro::Task<> probeShareableContent() override {
        throw ScreenCaptureUnavailableError(kReason);
        co_return;
    }
    QCoro::Task<QImage> captureRegionImage(QPointer<QScreen>, QRectF) override {
        throw CaptureOverlayError::captureFailed(kReason);
        co_return QImage();
    }
};

} // namespace

std::unique_ptr<ScreenshotService> makeNullScreenshotService() { return std::make_unique<NullScreenshotService>(); }

} // namespace vexlo::platform
