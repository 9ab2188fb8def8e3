#include "platform/autostart/AutostartService.h"

namespace vexlo::platform {

// The XDG autostart entry is not built yet.
std::unique_ptr<AutostartService> makeXdgAutostartService() { return nullptr; }

} // namespace vexlo::platform
