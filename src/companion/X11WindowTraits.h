#pragma once

// What the companion's window asks of the X server directly, because Qt's
// widgets either do not offer it or would re-create the window to change it:
// the input shape (click-through without re-creating the window), the
// window-manager state (above, sticky, no taskbar or pager entry), whether the
// window accepts focus from the window manager (WM_HINTS input), activation
// with a given user timestamp, and whether a compositing manager runs.
//
// Every function does nothing (or answers false) when the application does not
// run on X11, so the companion also works offscreen and in tests.

#include <QRegion>
#include <QtGlobal>

class QWidget;

namespace vexlo::companion::x11 {

// True when the application runs on the xcb platform.
bool available();
// True when _NET_WM_CM_S0 has an owner.
bool compositorRunning();
// The window's input region, in the widget's logical coordinates; an empty
// region lets every click through to the windows below.
void setInputRegion(QWidget *window, const QRegion &region);
// _NET_WM_STATE above, sticky, skip taskbar, skip pager: written before the
// window is mapped and asked of the window manager after.
void applyCompanionWindowState(QWidget *window);
// WM_HINTS input: whether the window manager may give the window focus.
void setAcceptsFocus(QWidget *window, bool accepts);
// Asks for the window to become active and take the keyboard focus, with the
// server time of the user action that led here (0: now). Uses the window
// manager's _NET_ACTIVE_WINDOW when it offers it, else sets the input focus.
void activate(QWidget *window, quint32 timestamp);
// The window that has the keyboard focus now (0 when none or not X11).
quint32 focusWindow();

} // namespace vexlo::companion::x11
