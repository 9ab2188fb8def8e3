#include "platform/desktop/DesktopService.h"

namespace vexlo::platform {

// The freedesktop services are not built yet.
std::unique_ptr<DesktopService> makeFreedesktopService() { return nullptr; }

} // namespace vexlo::platform
