#pragma once

// The desktop's windows as the flow sees them: which window is in front when a
// hot key fires, bringing a window (or this application) to the front, and
// whether a remembered window still exists. On X11: EWMH _NET_ACTIVE_WINDOW,
// _NET_WM_PID and WM_CLASS; activation by a _NET_ACTIVE_WINDOW client message.

#include <QString>

#include <memory>
#include <optional>

namespace vexlo::platform {

// A top-level window of another application.
struct WindowRef {
    quint64 windowId = 0;   // the server's window id
    qint64 processId = 0;   // 0 when the window does not say
    QString applicationId;  // the application's identifier (WM_CLASS class name, lower-cased); may be empty
    QString title;          // for logs only

    bool isValid() const { return windowId != 0; }
    friend bool operator==(const WindowRef &a, const WindowRef &b) {
        return a.windowId == b.windowId && a.processId == b.processId && a.applicationId == b.applicationId;
    }
};

class WindowService {
public:
    virtual ~WindowService() = default;

    virtual bool isAvailable() const = 0;
    // The active window, unless it belongs to this process or there is none.
    virtual std::optional<WindowRef> frontWindow() const = 0;
    // True while the window exists and, when its process is known, that process runs.
    virtual bool isAlive(const WindowRef &window) const = 0;
    // True when `window` is the active window now.
    virtual bool isActive(const WindowRef &window) const = 0;
    // Asks the window manager to activate the window; false when it cannot be asked.
    // `timestamp` is the server time of the user action that led here (0: current).
    virtual bool activate(const WindowRef &window, quint32 timestamp = 0) = 0;
    // Brings this application's given top-level window to the front and gives it focus.
    virtual bool activateOwnWindow(quint64 windowId, quint32 timestamp = 0) = 0;
};

std::unique_ptr<WindowService> makeNullWindowService();
std::unique_ptr<WindowService> makeX11WindowService();

} // namespace vexlo::platform
