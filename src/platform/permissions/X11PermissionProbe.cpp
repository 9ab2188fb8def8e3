#include "platform/permissions/PermissionProbe.h"

#include "platform/x11/Xcb.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

namespace vexlo::platform {

namespace {

// X11 has no permission prompts: screen capture is granted when a one-pixel
// screenshot of the first screen comes back, pasting when XTEST is present.
class X11PermissionProbe final : public PermissionProbe {
public:
    bool screenCaptureGranted() override {
        if (!x11::connection())
            return false;
        const QList<QScreen *> screens = QGuiApplication::screens();
        return !screens.isEmpty() && !screens.first()->grabWindow(0, 0, 0, 1, 1).isNull();
    }
    bool accessibilityGranted() override { return x11::hasXTest(); }
    bool requestScreenCapture() override { return screenCaptureGranted(); }
    bool requestAccessibility() override { return accessibilityGranted(); }
};

} // namespace

std::unique_ptr<PermissionProbe> makeX11PermissionProbe() {
    if (!x11::connection())
        return nullptr;
    return std::make_unique<X11PermissionProbe>();
}

} // namespace vexlo::platform
