#include "platform/selector/RegionSelector.h"

namespace vexlo::platform {

// The X11 selector is not built yet.
std::unique_ptr<RegionSelector> makeX11RegionSelector(ScreenshotService *, WindowService *) { return nullptr; }

} // namespace vexlo::platform
