#pragma once

// The X11 connection the platform services share, and small helpers around it.
// Every service talks to the X server through Qt's own xcb connection, so key
// presses grabbed on it arrive through Qt's native event filter on the GUI
// thread. connection() is null when this process does not run on X11 (Qt uses
// another platform plugin, for example Wayland or offscreen); the X11
// backends then refuse to be built and the loader falls back to null.
//
// Replies are held in XcbReply (freed automatically). Atoms are interned once
// and cached. All of this is for the GUI thread only.

#include <QByteArray>
#include <QString>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace vexlo::platform::x11 {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

// Qt's xcb connection, or null when the process does not run on X11.
xcb_connection_t *connection();
// The root window of the default screen (0 without a connection).
xcb_window_t defaultRoot();
// Every screen's root window.
std::vector<xcb_window_t> rootWindows();

xcb_atom_t atom(const char *name);

// A window property read whole; nullopt when the window or property is missing.
std::optional<QByteArray> property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
std::optional<quint32> cardinalProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);
std::optional<xcb_window_t> windowProperty(xcb_window_t window, xcb_atom_t property);

// True when the window exists on the server.
bool windowExists(xcb_window_t window);
// The window's parent, or none for the root (or a window that has gone).
std::optional<xcb_window_t> parentOf(xcb_window_t window);

// The window manager advertises EWMH (_NET_SUPPORTING_WM_CHECK points to a live window).
bool hasEwmhWindowManager();

// The key-mask bits of the NumLock key on this keyboard (usually Mod2).
quint16 numLockMask();
// Which modifier bits Super and Alt are on (usually Mod4 and Mod1).
quint16 superMask();
quint16 altMask();
// Every keycode that produces `keysym` in any column of the keyboard map.
std::vector<xcb_keycode_t> keycodesForKeysym(quint32 keysym);
// Drops the cached keyboard map (after a MappingNotify).
void keyboardMappingChanged();

// True when the XTEST extension is present.
bool hasXTest();

} // namespace vexlo::platform::x11
