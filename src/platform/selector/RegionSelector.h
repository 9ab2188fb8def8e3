#pragma once

// The full-screen region selector: one window per screen in which the user
// drags the rectangle to capture. present() opens it (nothing happens while it
// is open); Escape cancels; a drag of at least 4 × 4 points closes every
// window, waits 80 ms, takes the screenshot of the rectangle and re-activates
// the window that was in front. Exactly one of the three callbacks is called
// per opening, on the GUI thread, and none after the selector is destroyed.

#include "platform/screenshot/ScreenshotService.h"

#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QScreen>

#include <functional>
#include <memory>

namespace vexlo::platform {

class ScreenshotService;
class WindowService;

struct CapturedRegion {
    QImage image;             // the screenshot of the selection
    QRectF displayLocalRect;  // the selection in points, relative to the screen's top-left corner
    QPointer<QScreen> screen; // the screen the selection was made on
};

class RegionSelector {
public:
    virtual ~RegionSelector() = default;

    virtual void present() = 0;
    virtual bool isVisible() const = 0;

    std::function<void()> onCancel;
    std::function<void(const CapturedRegion &)> onCaptured;
    std::function<void(const CaptureOverlayError &)> onCaptureFailed;
};

// A selector that never opens (present() does nothing).
std::unique_ptr<RegionSelector> makeNullRegionSelector();
// The X11 selector; it takes its screenshots and activations through the
// given services, which must outlive it. None when it cannot be built.
std::unique_ptr<RegionSelector> makeX11RegionSelector(ScreenshotService *screenshots, WindowService *windows);

} // namespace vexlo::platform
