#include "platform/permissions/PermissionProbe.h"

namespace vexlo::platform {

// The X11 probes are not built yet.
std::unique_ptr<PermissionProbe> makeX11PermissionProbe() { return nullptr; }

} // namespace vexlo::platform
