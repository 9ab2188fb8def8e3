#include "platform/memorypressure/MemoryPressureSource.h"

namespace vexlo::platform {

// The pressure-stall source is not built yet.
std::unique_ptr<MemoryPressureSource> makePsiMemoryPressureSource() { return nullptr; }

} // namespace vexlo::platform
