#pragma once

// Pasting into another application: the synthesized paste keystroke.
// paste() re-activates the target window, waits (bounded, cancellable) until
// it is really active and the user has released the hot key's modifiers, then
// sends the keystroke with keycodes looked up from keysyms. The keys follow
// the window's class (PasteKeys.h): Ctrl+V, Ctrl+Shift+V in terminals that
// bind it, Shift+Insert in xterm and rxvt, for which the clipboard's text is
// first put in the primary selection too. It never sends the keystroke to a
// different window than the one asked for: a target that has gone is reported
// as `targetGone`, and the caller decides what to do (the flow pins the
// draft). With no target the keystroke goes to the active window, with the
// keys of its class.

#include "base/Async.h"
#include "platform/clipboard/ClipboardService.h"
#include "platform/window/WindowService.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace vexlo::platform {

enum class PasteOutcome {
    pasted,
    targetGone,      // the window (or its process) no longer exists
    notActivated,    // the window did not become active in time
    unavailable,     // keystrokes cannot be synthesized in this session, or the
                     // primary selection that the target pastes could not be taken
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
// The X11 paste; it activates and checks windows through `windows` and fills
// the primary selection through `clipboard`; both must outlive it.
std::unique_ptr<PasteService> makeX11PasteService(WindowService *windows, ClipboardService *clipboard);

} // namespace vexlo::platform
