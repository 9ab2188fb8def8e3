#pragma once

// What the session allows this application to do. Screen capture is granted
// when the display server delivers a screenshot; pasting ("accessibility") is
// granted when keystrokes can be synthesized (on X11: the XTEST extension).
// X11 has no permission prompts, so the requests only re-probe.

#include <memory>

namespace vexlo::platform {

class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    virtual bool screenCaptureGranted() = 0;
    virtual bool accessibilityGranted() = 0;
    // Asks the system for the permission where it has a prompt; returns the new probe result.
    virtual bool requestScreenCapture() = 0;
    virtual bool requestAccessibility() = 0;
};

std::unique_ptr<PermissionProbe> makeNullPermissionProbe();
std::unique_ptr<PermissionProbe> makeX11PermissionProbe();

} // namespace vexlo::platform
