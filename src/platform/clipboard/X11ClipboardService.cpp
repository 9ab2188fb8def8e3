#include "platform/clipboard/ClipboardService.h"

namespace vexlo::platform {

// The X11 clipboard is not built yet.
std::unique_ptr<ClipboardService> makeX11ClipboardService() { return nullptr; }

} // namespace vexlo::platform
