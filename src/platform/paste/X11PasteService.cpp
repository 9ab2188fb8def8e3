#include "platform/paste/PasteService.h"

namespace vexlo::platform {

// The X11 paste is not built yet.
std::unique_ptr<PasteService> makeX11PasteService(WindowService *) { return nullptr; }

} // namespace vexlo::platform
