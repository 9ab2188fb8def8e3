#include "platform/window/WindowService.h"

namespace vexlo::platform {

// The X11 window service is not built yet.
std::unique_ptr<WindowService> makeX11WindowService() { return nullptr; }

} // namespace vexlo::platform
