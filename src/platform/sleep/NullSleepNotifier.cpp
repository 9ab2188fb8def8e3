/*
 * A sleep notifier for sessions without a real one: it reports itself unavailable and emits
 * nothing.
 */
#include "platform/sleep/SleepNotifier.h"

namespace vexlo::platform {

namespace {

class NullSleepNotifier final : public SleepNotifier {
public:
    bool isAvailable() const override { return false; }
};

} // namespace

std::unique_ptr<SleepNotifier> makeNullSleepNotifier() { return std::make_unique<NullSleepNotifier>(); }

} // namespace vexlo::platform
