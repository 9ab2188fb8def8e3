/*
 * A memory pressure source that reports itself unavailable and never emits warning() or
 * critical(), so its listeners get no notices.
 */
#include "platform/memorypressure/MemoryPressureSource.h"

namespace vexlo::platform {

namespace {

class NullMemoryPressureSource final : public MemoryPressureSource {
public:
    bool isAvailable() const override { return false; }
};

} // namespace

std::unique_ptr<MemoryPressureSource> makeNullMemoryPressureSource() {
    return std::make_unique<NullMemoryPressureSource>();
}

} // namespace vexlo::platform
