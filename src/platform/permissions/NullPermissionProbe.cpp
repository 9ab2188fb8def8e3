/*
 * Reports both permissions as not granted and turns down both requests without asking the user, so
 * a request never changes what the checks return.
 */
#include "platform/permissions/PermissionProbe.h"

namespace vexlo::platform {

namespace {

class NullPermissionProbe final : public PermissionProbe {
public:
    bool screenCaptureGranted() override { return false; }
    bool accessibilityGranted() override { return false; }
    bool requestScreenCapture() override { return false; }
    bool requestAccessibility() override { return false; }
};

} // namespace

std::unique_ptr<PermissionProbe> makeNullPermissionProbe() { return std::make_unique<NullPermissionProbe>(); }

} // namespace vexlo::platform
