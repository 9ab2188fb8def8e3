#include "platform/window/WindowService.h"

#include "base/Logging.h"
#include "platform/x11/Xcb.h"

#include <QGuiApplication>
#include <QWindow>

#include <cerrno>
#include <csignal>
#include <unistd.h>

VEXLO_LOGGING_CATEGORY(lcWindows, "windows")

namespace vexlo::platform {

namespace {

using x11::atom;

// Windows through EWMH. The front window is _NET_ACTIVE_WINDOW of the default
// screen; a window of this process (by _NET_WM_PID, or one of Qt's own windows)
// is never reported. Without an EWMH window manager the input focus stands in
// for the active window, and activation sets the focus directly.
class X11WindowService final : public WindowService {
public:
    bool isAvailable() const override { return true; }

    std::optional<WindowRef> frontWindow() const override {
        const std::optional<xcb_window_t> active = activeWindow();
        if (!active || *active == 0)
            return std::nullopt;
        const xcb_window_t window = *active;
        if (isOwnWindow(window))
            return std::nullopt;
        WindowRef ref;
        ref.windowId = window;
        if (const auto pid = x11::cardinalProperty(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL))
            ref.processId = *pid;
        if (ref.processId == qint64(::getpid()))
            return std::nullopt;
        ref.applicationId = applicationId(window);
        ref.title = title(window);
        return ref;
    }

    bool isAlive(const WindowRef &window) const override {
        if (!window.isValid() || !x11::windowExists(xcb_window_t(window.windowId)))
            return false;
        if (window.processId > 0) {
            if (::kill(pid_t(window.processId), 0) != 0 && errno == ESRCH)
                return false;
            // A window id the server has handed to a new window of another process.
            const auto pid = x11::cardinalProperty(xcb_window_t(window.windowId), atom("_NET_WM_PID"),
                                                   XCB_ATOM_CARDINAL);
            if (pid && qint64(*pid) != window.processId)
                return false;
        }
        return true;
    }

    bool isActive(const WindowRef &window) const override {
        if (!window.isValid())
            return false;
        const xcb_window_t target = xcb_window_t(window.windowId);
        if (x11::hasEwmhWindowManager()) {
            const auto active = x11::windowProperty(x11::defaultRoot(), atom("_NET_ACTIVE_WINDOW"));
            if (!active || *active != target)
                return false;
        }
        return focusWithin(target);
    }

    bool activate(const WindowRef &window, quint32 timestamp) override {
        if (!window.isValid() || !x11::windowExists(xcb_window_t(window.windowId)))
            return false;
        return activateWindow(xcb_window_t(window.windowId), timestamp);
    }

    bool activateOwnWindow(quint64 windowId, quint32 timestamp) override {
        if (!windowId)
            return false;
        for (QWindow *w : QGuiApplication::topLevelWindows()) {
            if (w->winId() == windowId) {
                w->raise();
                w->requestActivate();
            }
        }
        return activateWindow(xcb_window_t(windowId), timestamp);
    }

private:
    static std::optional<xcb_window_t> activeWindow() {
        if (x11::hasEwmhWindowManager())
            return x11::windowProperty(x11::defaultRoot(), atom("_NET_ACTIVE_WINDOW"));
        // No window manager: the top-level window that holds the input focus.
        std::optional<xcb_window_t> focus = inputFocus();
        if (!focus)
            return std::nullopt;
        xcb_window_t window = *focus;
        const xcb_window_t root = x11::defaultRoot();
        while (true) {
            const std::optional<xcb_window_t> parent = x11::parentOf(window);
            if (!parent || *parent == root)
                return window;
            window = *parent;
        }
    }

    static std::optional<xcb_window_t> inputFocus() {
        xcb_connection_t *c = x11::connection();
        if (!c)
            return std::nullopt;
        x11::XcbReply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (!reply || reply->focus == XCB_NONE || reply->focus == XCB_INPUT_FOCUS_POINTER_ROOT)
            return std::nullopt;
        return reply->focus;
    }

    // True when the input focus is on the window or on one of its descendants.
    static bool focusWithin(xcb_window_t target) {
        std::optional<xcb_window_t> window = inputFocus();
        const xcb_window_t root = x11::defaultRoot();
        for (int depth = 0; window && *window != root && depth < 64; ++depth) {
            if (*window == target)
                return true;
            window = x11::parentOf(*window);
        }
        return false;
    }

    static bool isOwnWindow(xcb_window_t window) {
        for (QWindow *w : QGuiApplication::allWindows()) {
            if (w->handle() && w->winId() == window)
                return true;
        }
        return false;
    }

    static QString applicationId(xcb_window_t window) {
        // WM_CLASS is two NUL-terminated strings: instance name, then class name.
        const std::optional<QByteArray> value = x11::property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        if (!value)
            return {};
        const QList<QByteArray> parts = value->split('\0');
        const QByteArray className = parts.size() > 1 ? parts.at(1) : parts.value(0);
        return QString::fromLocal8Bit(className).trimmed().toLower();
    }

    static QString title(xcb_window_t window) {
        if (auto name = x11::property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING")))
            return QString::fromUtf8(*name);
        if (auto name = x11::property(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING))
            return QString::fromLatin1(*name);
        return {};
    }

    static bool activateWindow(xcb_window_t window, quint32 timestamp) {
        xcb_connection_t *c = x11::connection();
        if (!c)
            return false;
        if (x11::hasEwmhWindowManager()) {
            // Source indication 2: a request on the user's behalf (the hot key, the paste).
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = window;
            message.type = atom("_NET_ACTIVE_WINDOW");
            message.data.data32[0] = 2;
            message.data.data32[1] = timestamp;
            message.data.data32[2] = 0;
            xcb_send_event(c, 0, x11::defaultRoot(),
                           XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char *>(&message));
        } else {
            const quint32 above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, window, timestamp);
        }
        xcb_flush(c);
        return true;
    }
};

} // namespace

std::unique_ptr<WindowService> makeX11WindowService() {
    if (!x11::connection())
        return nullptr;
    return std::make_unique<X11WindowService>();
}

} // namespace vexlo::platform
