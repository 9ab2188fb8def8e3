#include "platform/hotkeys/HotKeyService.h"

namespace vexlo::platform {

// The X11 grab is not built yet.
std::unique_ptr<HotKeyService> makeX11HotKeyService() { return nullptr; }

} // namespace vexlo::platform
