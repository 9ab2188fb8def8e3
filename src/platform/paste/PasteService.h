#pragma once

// Pasting into another application: the synthesized paste keystroke (Ctrl+V).
// paste() re-activates the target window, waits (bounded, cancellable) until
// it is really active and the user has released the hot key's modifiers, then
// sends the keystroke with keycodes looked up from keysyms. It never sends the
// keystroke to a different window than the one asked for: a target that has
// gone is reported as `targetGone`, and the caller decides what to do (the
// flow pins the draft). With no target the keystroke goes to the active
// window.

#include "base/Async.h"
#include "platform/window/WindowService.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vexlo::platform {

enum class PasteOutcome {
    pasted,
    targetGone,      // the window (or its process) no longer exists
    notActivated,    // the window did not become active in time
    unavailable,     // keystrokes cannot be synthesized in this session
};

class PasteService {
public:
    virtual ~PasteService() = default;
    // True when keystrokes can be synthesized (on X11: the XTEST extension is present).
    virtual bool isAvailable() const = 0;
    // Throws CancelledError when `token` is cancelled while waiting; then no keystroke is sent.
    virtual QCoro::Task<PasteOutcome> paste(std::optional<WindowRef> target, CancelTokenPtr token) = 0;
};

std::unique_ptr<PasteService> makeNullPasteService();
// The X11 paste; it activates and checks windows through `windows`, which must outlive it.
std::unique_ptr<PasteService> makeX11PasteService(WindowService *windows);

} // namespace vexlo::platform
