#include "platform/screenshot/ScreenshotService.h"

namespace vexlo::platform {

// The X11 screenshot is not built yet.
std::unique_ptr<ScreenshotService> makeX11ScreenshotService() { return nullptr; }

} // namespace vexlo::platform
