/*
 * Talks to the X server over the xcb connection Qt already holds, to shape a widget's input area,
 * set its window-manager state and focus hints, activate it and query compositor and focus. Apart
 * from the platform check, the public functions first fetch that connection and return early when
 * there is none. Properties on the window itself are written directly, while requests meant for
 * the window manager go as client messages through the root window. Functions that change
 * something end with a flush, because xcb otherwise keeps requests in its buffer; queries wait for
 * a reply, which flushes by itself.
 */
#include "companion/X11WindowTraits.h"

#include <QGuiApplication>
#include <QVector>
#include <QWidget>
#include <QWindow>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace vexlo::companion::x11 {

namespace {

// xcb allocates replies with malloc and leaves them to the caller, so they must be released with
// free, not delete.
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The connection belongs to Qt and must not be closed here. Null means the application does not
// run on xcb, or Qt offers no X11 interface.
xcb_connection_t *connection() {
    if (!available())
        return nullptr;
    auto *native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return native ? native->connection() : nullptr;
}

xcb_window_t rootWindow(xcb_connection_t *c) {
    const xcb_setup_t *setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    return it.rem ? it.data->root : XCB_WINDOW_NONE;
}

// The 0 asks the server to create the atom if it does not exist yet, so XCB_ATOM_NONE comes back
// only when the request fails. Each call costs a round trip.
xcb_atom_t atom(xcb_connection_t *c, const char *name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(strlen(name)), name), nullptr));
    return reply ? reply->atom : XCB_ATOM_NONE;
}

// winId() creates the native window if the widget has none yet, so the callers also work before
// the widget is first shown.
xcb_window_t windowOf(QWidget *window) { return window ? xcb_window_t(window->winId()) : XCB_WINDOW_NONE; }

bool wmSupports(xcb_connection_t *c, xcb_atom_t wanted) {
    const xcb_atom_t supported = atom(c, "_NET_SUPPORTED");
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, rootWindow(c), supported, XCB_ATOM_ATOM, 0, 4096), nullptr));
    // A property that does not exist still yields a reply, but with format 0, so this check also
    // covers a root window without _NET_SUPPORTED.
    if (!reply || reply->format != 32)
        return false;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i) {
        if (atoms[i] == wanted)
            return true;
    }
    return false;
}

// The event names the window it concerns but is sent to the root. The two substructure masks
// deliver it to the window manager, which listens there.
void sendToRoot(xcb_connection_t *c, xcb_window_t window, xcb_atom_t type, const uint32_t (&data)[5]) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = type;
    for (int i = 0; i < 5; ++i)
        event.data.data32[i] = data[i];
    xcb_send_event(c, 0, rootWindow(c), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&event));
}

} // namespace

bool available() { return QGuiApplication::platformName() == QLatin1String("xcb"); }

bool compositorRunning() {
    xcb_connection_t *c = connection();
    if (!c)
        return false;
    const xcb_atom_t selection = atom(c, "_NET_WM_CM_S0");
    Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr));
    return reply && reply->owner != XCB_WINDOW_NONE;
}

void setInputRegion(QWidget *window, const QRegion &region) {
    xcb_connection_t *c = connection();
    if (!c || !window)
        return;
    // The shape extension counts in device pixels while the region is in logical ones: at a ratio
    // of 2, a rectangle at x 10 and 30 wide becomes x 20, 60 wide.
    const qreal dpr = window->windowHandle() ? window->windowHandle()->devicePixelRatio() : 1.0;
    QVector<xcb_rectangle_t> rects;
    for (const QRect &r : region) {
        rects.append(xcb_rectangle_t{int16_t(qFloor(r.x() * dpr)), int16_t(qFloor(r.y() * dpr)),
                                     uint16_t(qCeil(r.width() * dpr)), uint16_t(qCeil(r.height() * dpr))});
    }
    // Setting zero rectangles gives an empty input shape, not the default one, which is why an
    // empty region lets clicks through.
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, windowOf(window), 0, 0,
                         uint32_t(rects.size()), rects.constData());
    xcb_flush(c);
}

void applyCompanionWindowState(QWidget *window) {
    xcb_connection_t *c = connection();
    if (!c || !window)
        return;
    const xcb_window_t w = windowOf(window);
    const xcb_atom_t netWmState = atom(c, "_NET_WM_STATE");
    const xcb_atom_t states[] = {atom(c, "_NET_WM_STATE_ABOVE"), atom(c, "_NET_WM_STATE_STICKY"),
                                 atom(c, "_NET_WM_STATE_SKIP_TASKBAR"), atom(c, "_NET_WM_STATE_SKIP_PAGER")};
    if (!window->isVisible()) {
        // Before mapping, the window owns its state property.
        xcb_change_property(c, XCB_PROP_MODE_APPEND, w, netWmState, XCB_ATOM_ATOM, 32, 4, states);
    } else {
        // One message carries two states, so four need two messages: above with sticky, then skip
        // taskbar with skip pager.
        for (int i = 0; i < 4; i += 2) {
            const uint32_t data[5] = {1 /* add */, states[i], states[i + 1], 1, 0};
            sendToRoot(c, w, netWmState, data);
        }
    }
    xcb_flush(c);
}

void setAcceptsFocus(QWidget *window, bool accepts) {
    xcb_connection_t *c = connection();
    if (!c || !window)
        return;
    const xcb_window_t w = windowOf(window);
    uint32_t hints[9] = {};
    // WM_HINTS is replaced as a whole, so the present values are read first to keep its other
    // fields. Without a readable property they stay zero.
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9), nullptr));
    if (reply && reply->format == 32) {
        const int count = qMin(9, xcb_get_property_value_length(reply.get()) / 4);
        const auto *values = static_cast<const uint32_t *>(xcb_get_property_value(reply.get()));
        for (int i = 0; i < count; ++i)
            hints[i] = values[i];
    }
    hints[0] |= 1; // InputHint
    hints[1] = accepts ? 1 : 0;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    xcb_flush(c);
}

void activate(QWidget *window, quint32 timestamp) {
    xcb_connection_t *c = connection();
    if (!c || !window)
        return;
    const xcb_window_t w = windowOf(window);
    const xcb_atom_t active = atom(c, "_NET_ACTIVE_WINDOW");
    // Written before the activation request so the window manager already sees the new time. Zero
    // is left out because a user time of 0 asks not to be focused when mapped.
    if (timestamp != 0) {
        const xcb_atom_t userTime = atom(c, "_NET_WM_USER_TIME");
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, userTime, XCB_ATOM_CARDINAL, 32, 1, &timestamp);
    }
    if (wmSupports(c, active)) {
        const uint32_t data[5] = {1 /* from an application */, timestamp, XCB_WINDOW_NONE, 0, 0};
        sendToRoot(c, w, active, data);
    } else {
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, w, timestamp ? timestamp : XCB_CURRENT_TIME);
    }
    xcb_flush(c);
}

quint32 focusWindow() {
    xcb_connection_t *c = connection();
    if (!c)
        return 0;
    Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    // A failed request and no focus both give 0, as XCB_NONE is 0.
    return reply ? reply->focus : 0;
}

} // namespace vexlo::companion::x11
