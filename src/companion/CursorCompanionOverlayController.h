#pragma once

// The cursor companion: the real CompanionController. It decides whether the
// companion shows (idle hides it), on which display (the one under the anchor),
// whether it takes clicks and keys (needsInteraction) and where the anchor sits
// (pinned where the pointer was when it turned interactive), publishes all of
// it to the window's view model, and forwards every user action to the flow's
// callback of the moment.
//
// The flow pushes in the order of CompanionController.h: setFlowState,
// setRecoveryActions, setKeyboardSubmenu, then each card group followed by
// refreshInteractivity. The group setters store and republish; the pin rule
// and the interactivity are applied by setFlowState, setRecoveryActions and
// refreshInteractivity (so a card that arrives after its flow state pins the
// anchor at the refresh that follows it).
//
// The desktop (screens, pointer, windows, the tracking timer) is reached
// through CompanionDesktop, so the controller is tested without windows.
// While hidden there is no window, no timer and no observer: the companion
// costs nothing.

#include "companion/CompanionController.h"
#include "companion/CompanionGeometry.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace vexlo::companion {

class CursorCompanionOverlayViewModel;

// One companion window on one display.
class CompanionWindowHandle {
public:
    virtual ~CompanionWindowHandle() = default;
    virtual CursorCompanionOverlayViewModel *viewModel() = 0;
    virtual std::optional<quint32> displayID() const = 0;
    virtual bool ignoresMouseEvents() const = 0;
    virtual void setIgnoresMouseEvents(bool ignores) = 0;
    // Activates the application's window and gives it the keyboard.
    virtual void activate() = 0;
    virtual void orderFront() = 0;
    virtual void close() = 0;
};

// The desktop as the controller sees it.
class CompanionDesktop : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // The displays in the desktop's order, in global coordinates.
    virtual QList<geometry::ScreenFrame> screens() const = 0;
    virtual std::optional<int> mainScreen() const = 0;
    virtual std::optional<quint32> displayID(int screen) const = 0;
    virtual QPointF pointerLocation() const = 0;
    virtual std::unique_ptr<CompanionWindowHandle> createWindow(int screen) = 0;
    // The 1/60 s pointer tracking.
    virtual void startTracking(std::function<void()> tick) = 0;
    virtual void stopTracking() = 0;
    virtual bool isTracking() const = 0;
    // Screen-parameter notices are delivered only while observed.
    virtual void setObservingScreens(bool observing) = 0;
    virtual bool isObservingScreens() const = 0;
signals:
    void screensChanged();
};

class CursorCompanionOverlayController : public QObject, public CompanionController {
    Q_OBJECT
public:
    explicit CursorCompanionOverlayController(std::unique_ptr<CompanionDesktop> desktop);
    ~CursorCompanionOverlayController() override;

    void setFlowState(const ActiveFlowState &state) override;
    void setRecoveryActions(const std::optional<QString> &primaryTitle, const std::optional<QString> &secondaryTitle,
                            std::function<void()> onPrimary, std::function<void()> onSecondary) override;
    void setKeyboardSubmenu(const std::optional<KeyboardSubmenuState> &submenu) override;
    void setPresetPicker(const std::optional<CompanionPresetPickerState> &state,
                         PresetPickerCallbacks callbacks) override;
    void setReplyIntent(const std::optional<CompanionReplyIntentState> &state, ReplyIntentCallbacks callbacks) override;
    void setPinnedResult(const std::optional<CompanionPinnedResultState> &state,
                         PinnedResultCallbacks callbacks) override;
    void refreshInteractivity() override;
    bool needsInteraction() const override;

    // For tests and the window test.
    CompanionWindowHandle *window() const { return m_window.get(); }
    std::optional<QPointF> pinnedGlobalPoint() const { return m_pinnedGlobalPoint; }
    CompanionDesktop *desktop() const { return m_desktop.get(); }
    // Runs one tracking tick.
    void updatePosition();

private:
    void applyPinRule();
    void applyInteractivity(CompanionWindowHandle &window);
    void show();
    void hide();
    void installWindow(int screen);
    void closeWindow();
    void syncViewModel(CompanionWindowHandle &window);
    void rebuildWindowForCurrentScreen();
    QPointF anchor() const;

    std::unique_ptr<CompanionDesktop> m_desktop;
    std::unique_ptr<CompanionWindowHandle> m_window;
    ActiveFlowState m_flowState;
    std::optional<QString> m_recoveryActionTitle;
    std::optional<QString> m_secondaryRecoveryActionTitle;
    std::function<void()> m_onRecoveryAction;
    std::function<void()> m_onSecondaryRecoveryAction;
    std::optional<CompanionPresetPickerState> m_pickerState;
    PresetPickerCallbacks m_pickerCallbacks;
    std::optional<KeyboardSubmenuState> m_keyboardSubmenu;
    std::optional<CompanionReplyIntentState> m_replyState;
    ReplyIntentCallbacks m_replyCallbacks;
    std::optional<CompanionPinnedResultState> m_pinnedState;
    PinnedResultCallbacks m_pinnedCallbacks;
    std::optional<QPointF> m_pinnedGlobalPoint;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The application's companion: windows on the X11 desktop (or offscreen).
// `userTimestamp` gives the server time of the latest hot-key press (0 when
// unknown), used when the companion turns interactive and activates.
std::unique_ptr<CompanionController> makeCursorCompanion(std::function<quint32()> userTimestamp = {});

} // namespace vexlo::companion
