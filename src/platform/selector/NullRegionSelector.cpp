/*
 * Never opens and never calls any of the inherited callbacks, so nothing may wait for one after
 * present().
 */
#include "platform/selector/RegionSelector.h"

namespace vexlo::platform {

namespace {

class NullRegionSelector final : public RegionSelector {
public:
    void present() override {}
    bool isVisible() const override { return false; }
};

} // namespace

std::unique_ptr<RegionSelector> makeNullRegionSelector() { return std::make_unique<NullRegionSelector>(); }

} // namespace vexlo::platform
