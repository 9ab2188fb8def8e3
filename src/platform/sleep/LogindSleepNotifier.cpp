#include "platform/sleep/SleepNotifier.h"

namespace vexlo::platform {

// The logind notifier is not built yet.
std::unique_ptr<SleepNotifier> makeLogindSleepNotifier() { return nullptr; }

} // namespace vexlo::platform
