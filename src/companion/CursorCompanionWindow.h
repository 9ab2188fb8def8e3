#pragma once

// The companion's window on one display and the desktop it lives on.
//
// CursorCompanionWindow is a frameless, stay-on-top, translucent tool window
// that covers its display and hosts the overlay view. It is shown without
// being activated and, while passive, lets every click through to the windows
// below by an empty X input shape (Qt's transparent-for-input flag would
// re-create the window) and refuses focus from the window manager, so a paste
// reaches the window the user came from. Turning interactive gives the input
// shape to its panels and activates it once, with the time of the user's
// latest input; the shown panel takes the keyboard as the window becomes
// active, and a panel that replaces another while the window takes keys (the
// reply card after the picker) takes it at once.
// Without a compositor it cannot be translucent: it then shapes its visible
// area to the triangle and the panels and draws them opaquely.
//
// LatestUserTime is the X server time of the user's latest input to this
// application, which the window manager compares an activation with: one
// stamped before the user's latest input may be refused.
//
// QtCompanionDesktop reads the screens and the pointer from Qt, converts them
// to the global bottom-left coordinates once, and runs the 1/60 s tracking
// timer and the screen notices only while asked.

#include "companion/CursorCompanionOverlayController.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QScreen;

namespace vexlo::companion {

class CursorCompanionOverlayView;
class CursorCompanionOverlayViewModel;

class CursorCompanionWindow : public QWidget {
    Q_OBJECT
public:
    CursorCompanionWindow(QScreen *screen, std::optional<quint32> displayID, std::function<quint32()> userTimestamp);
    ~CursorCompanionWindow() override;

    CursorCompanionOverlayViewModel *viewModel() const { return m_viewModel; }
    CursorCompanionOverlayView *overlay() const { return m_overlay; }
    QScreen *screenReference() const { return m_screen; }
    std::optional<quint32> displayID() const { return m_displayID; }
    bool ignoresMouseEvents() const { return m_ignoresMouse; }
    void setIgnoresMouseEvents(bool ignores);
    void activateCompanion();
    // The region that takes clicks now (empty while passive).
    QRegion inputRegion() const { return m_inputRegion; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    // Bubbles shown straight on the window (the tooltips) join its shape.
    void childEvent(QChildEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void applyInputRegion();
    void applyShapeWithoutCompositor();

    QPointer<QScreen> m_screen;
    std::optional<quint32> m_displayID;
    std::function<quint32()> m_userTimestamp;
    CursorCompanionOverlayViewModel *m_viewModel;
    CursorCompanionOverlayView *m_overlay;
    bool m_ignoresMouse = true;
    bool m_composited = true;
    QRegion m_inputRegion;
};

// Installed on the application, it notes the time of every key press and
// mouse button press or release any of the application's windows receives
// (the drag over the screen ends with one); note() adds input that reaches
// the application outside Qt's events (the global hot key). The latest noted
// wins: input arrives in order. 0 until there was any.
class LatestUserTime : public QObject {
    Q_OBJECT
public:
    explicit LatestUserTime(QObject *parent = nullptr);
    ~LatestUserTime() override;

    quint32 time() const { return m_time; }
    void note(quint32 timestamp);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    quint32 m_time = 0;
};

class QtCompanionDesktop : public CompanionDesktop {
    Q_OBJECT
public:
    explicit QtCompanionDesktop(std::function<quint32()> userTimestamp = {});
    ~QtCompanionDesktop() override;

    QList<geometry::ScreenFrame> screens() const override;
    std::optional<int> mainScreen() const override;
    std::optional<quint32> displayID(int screen) const override;
    QPointF pointerLocation() const override;
    std::unique_ptr<CompanionWindowHandle> createWindow(int screen) override;
    void startTracking(std::function<void()> tick) override;
    void stopTracking() override;
    bool isTracking() const override { return m_timer.isActive(); }
    void setObservingScreens(bool observing) override;
    bool isObservingScreens() const override { return m_observing; }

    // The window made last (for tests).
    CursorCompanionWindow *currentWindow() const { return m_current; }

private:
    qreal primaryBottom() const;
    void watchScreen(QScreen *screen);

    std::function<quint32()> m_userTimestamp;
    QTimer m_timer;
    std::function<void()> m_tick;
    bool m_observing = false;
    QList<QMetaObject::Connection> m_connections;
    QPointer<CursorCompanionWindow> m_current;
};

} // namespace vexlo::companion
