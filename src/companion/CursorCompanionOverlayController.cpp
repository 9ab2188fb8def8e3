/*
 * Turns the flow's pushes into the life of a single companion window. The setters store the pushed
 * state first and publish it through syncViewModel when a window exists; a window made later picks
 * up the same stored state in installWindow. A non-idle flow state runs show, which makes the
 * window and starts the tracking tick. From then on updatePosition moves the anchor, swaps the
 * window when the anchor reaches another display and hides the companion when no display holds it.
 * needsInteraction is computed from the stored state, so that state has to be in place before
 * applyPinRule and applyInteractivity run.
 */
#include "companion/CursorCompanionOverlayController.h"

#include "companion/CursorCompanionOverlayViewModel.h"

namespace vexlo::companion {

namespace {

// Calls a copy of the flow's callback: the flow may replace the stored one
// while it runs.
template <typename Fn, typename... Args>
void raiseCallback(const Fn &callback, Args &&...args) {
    if (!callback)
        return;
    Fn copy = callback;
    copy(std::forward<Args>(args)...);
}

} // namespace

CursorCompanionOverlayController::CursorCompanionOverlayController(std::unique_ptr<CompanionDesktop> desktop)
    : m_desktop(std::move(desktop)) {
    // With this as the context object, the connection and a queued call still waiting both end
    // with the controller.
    connect(m_desktop.get(), &CompanionDesktop::screensChanged, this, [this] {
        // Delivered later, so a notice during a push never re-enters it.
        QMetaObject::invokeMethod(this, [this] { rebuildWindowForCurrentScreen(); }, Qt::QueuedConnection);
    });
}

// The flag is cleared first, so a tick or a view-model callback raised during the shutdown below
// returns without touching the controller. The desktop still exists here, because members are
// destroyed only after this body.
CursorCompanionOverlayController::~CursorCompanionOverlayController() {
    *m_alive = false;
    m_desktop->stopTracking();
    m_desktop->setObservingScreens(false);
    closeWindow();
}

bool CursorCompanionOverlayController::needsInteraction() const {
    // Only presence counts, not content: a title that is set but holds an empty string is still
    // passed as present.
    return companionNeedsInteraction(m_flowState, m_recoveryActionTitle.has_value(),
                                     m_secondaryRecoveryActionTitle.has_value(), m_pickerState.has_value(),
                                     m_replyState.has_value(), m_pinnedState.has_value());
}

QPointF CursorCompanionOverlayController::anchor() const {
    return m_pinnedGlobalPoint.value_or(m_desktop->pointerLocation());
}

void CursorCompanionOverlayController::applyPinRule() {
    // A pin already taken is left alone while interaction lasts. Pinned at (400, 300) with the
    // pointer now at (900, 500), a second push keeps (400, 300); once nothing needs interaction
    // the pin goes and anchor() follows the pointer again.
    if (!needsInteraction())
        m_pinnedGlobalPoint.reset();
    else if (!m_pinnedGlobalPoint)
        m_pinnedGlobalPoint = m_desktop->pointerLocation();
}

void CursorCompanionOverlayController::applyInteractivity(CompanionWindowHandle &window) {
    const bool interactive = needsInteraction();
    // Read before it is overwritten, because activate belongs only to the change from
    // click-through to interactive. updatePosition comes here on each tick, so activating whenever
    // the companion is interactive would grab the keyboard again and again.
    const bool wasIgnoring = window.ignoresMouseEvents();
    window.setIgnoresMouseEvents(!interactive);
    if (interactive && wasIgnoring)
        window.activate();
}

void CursorCompanionOverlayController::setFlowState(const ActiveFlowState &state) {
    m_flowState = state;
    // Idle drops the pin and the window but keeps the stored titles, cards and callbacks, so the
    // next window is filled from them unless the flow replaces them first.
    if (state.is(ActiveFlowState::Kind::idle)) {
        m_pinnedGlobalPoint.reset();
        hide();
        return;
    }
    // Settled before show, which picks the display from anchor().
    applyPinRule();
    show();
    // show can end without a window: no display was found, or createWindow returned null.
    if (m_window)
        applyInteractivity(*m_window);
}

void CursorCompanionOverlayController::setRecoveryActions(const std::optional<QString> &primaryTitle,
                                                          const std::optional<QString> &secondaryTitle,
                                                          std::function<void()> onPrimary,
                                                          std::function<void()> onSecondary) {
    m_recoveryActionTitle = primaryTitle;
    m_secondaryRecoveryActionTitle = secondaryTitle;
    m_onRecoveryAction = std::move(onPrimary);
    m_onSecondaryRecoveryAction = std::move(onSecondary);
    // The titles just stored count in needsInteraction, so the pin may have to be taken or dropped
    // now.
    applyPinRule();
    if (m_window) {
        syncViewModel(*m_window);
        applyInteractivity(*m_window);
    }
}

void CursorCompanionOverlayController::setKeyboardSubmenu(const std::optional<KeyboardSubmenuState> &submenu) {
    // An equal submenu stops here and does not reach the view model. A new one is stored even
    // without a window, for syncViewModel to hand to the next one.
    if (submenu == m_keyboardSubmenu)
        return;
    m_keyboardSubmenu = submenu;
    if (m_window)
        m_window->viewModel()->setKeyboardSubmenu(submenu);
}

void CursorCompanionOverlayController::setPresetPicker(const std::optional<CompanionPresetPickerState> &state,
                                                       PresetPickerCallbacks callbacks) {
    // State and callbacks are replaced as a pair, also when the state is empty, so the callbacks
    // of an earlier picker do not answer for a later one. setReplyIntent and setPinnedResult work
    // the same way.
    m_pickerState = state;
    m_pickerCallbacks = std::move(callbacks);
    if (m_window)
        syncViewModel(*m_window);
}

void CursorCompanionOverlayController::setReplyIntent(const std::optional<CompanionReplyIntentState> &state,
                                                      ReplyIntentCallbacks callbacks) {
    m_replyState = state;
    m_replyCallbacks = std::move(callbacks);
    if (m_window)
        syncViewModel(*m_window);
}

void CursorCompanionOverlayController::setPinnedResult(const std::optional<CompanionPinnedResultState> &state,
                                                       PinnedResultCallbacks callbacks) {
    m_pinnedState = state;
    m_pinnedCallbacks = std::move(callbacks);
    if (m_window)
        syncViewModel(*m_window);
}

void CursorCompanionOverlayController::refreshInteractivity() {
    // A pin taken while hidden would be kept by the next state that needs interaction, and the
    // companion would open at that old point.
    if (m_flowState.is(ActiveFlowState::Kind::idle))
        return;
    applyPinRule();
    if (m_window)
        applyInteractivity(*m_window);
}

void CursorCompanionOverlayController::show() {
    if (!m_window) {
        const QList<geometry::ScreenFrame> screens = m_desktop->screens();
        std::optional<int> screen = geometry::screenContaining(screens, anchor());
        // The anchor can lie outside all screen frames. The window is then made on the main
        // screen, and updatePosition keeps the companion invisible until the anchor is inside a
        // frame.
        if (!screen)
            screen = m_desktop->mainScreen();
        if (screen)
            installWindow(*screen);
    }
    if (!m_desktop->isTracking()) {
        // The tick holds the flag weakly, so it may outlive the controller: lock then fails, or
        // the flag reads false, and this is not used.
        std::weak_ptr<bool> alive = m_alive;
        m_desktop->startTracking([this, alive] {
            if (auto still = alive.lock(); still && *still)
                updatePosition();
        });
    }
    // One tick at once, since installWindow leaves the companion invisible and the timer has not
    // fired yet.
    updatePosition();
}

void CursorCompanionOverlayController::hide() {
    m_pinnedGlobalPoint.reset();
    m_desktop->stopTracking();
    closeWindow();
    m_desktop->setObservingScreens(false);
}

void CursorCompanionOverlayController::closeWindow() {
    if (m_window) {
        // m_window is emptied before close runs, so a call that comes back into the controller
        // from close finds no window and cannot close it twice.
        std::unique_ptr<CompanionWindowHandle> window = std::move(m_window);
        window->close();
    }
}

void CursorCompanionOverlayController::installWindow(int screen) {
    std::unique_ptr<CompanionWindowHandle> window = m_desktop->createWindow(screen);
    if (!window)
        return;
    // m_window is still null during these steps, so whatever they trigger in the controller finds
    // no window. The content and the mouse handling are set before the window comes to the front.
    syncViewModel(*window);
    applyInteractivity(*window);
    window->orderFront();
    // Stays invisible until updatePosition has set the bounds and the position, so nothing is
    // drawn at a place not yet worked out.
    window->viewModel()->setIsCompanionVisible(false);
    m_window = std::move(window);
    m_desktop->setObservingScreens(true);
}

void CursorCompanionOverlayController::updatePosition() {
    if (!m_window)
        return;
    // Read once and used for both the display and the position, so a pointer that moves in between
    // cannot make the two disagree.
    const QPointF point = anchor();
    const QList<geometry::ScreenFrame> screens = m_desktop->screens();
    const std::optional<int> screen = geometry::screenContaining(screens, point);
    const std::optional<quint32> id = screen ? m_desktop->displayID(*screen) : std::nullopt;
    if (!screen || !id) {
        // The window stays but is invisible and lets clicks through. When the anchor is back on a
        // display, applyInteractivity sees the change from ignoring and activates the window again
        // if interaction is needed.
        m_window->viewModel()->setIsCompanionVisible(false);
        m_window->setIgnoresMouseEvents(true);
        return;
    }
    // A window serves one display. IDs are compared because an index can shift when the list of
    // displays changes: a window on ID 7 with the anchor now on ID 9 is closed and made anew. A
    // window without an ID is replaced too.
    if (!m_window->displayID() || *m_window->displayID() != *id) {
        closeWindow();
        installWindow(*screen);
        if (!m_window)
            return;
    }
    syncViewModel(*m_window);
    CursorCompanionOverlayViewModel *vm = m_window->viewModel();
    // Bounds and position go in before visibility turns on, so the companion appears in its right
    // place.
    vm->setVisibleBounds(geometry::visibleBoundsInWindow(screens[*screen]));
    vm->setCompanionPosition(geometry::companionAnchorPoint(screens[*screen], point));
    vm->setIsCompanionVisible(true);
    applyInteractivity(*m_window);
}

void CursorCompanionOverlayController::rebuildWindowForCurrentScreen() {
    // This runs queued, so the window may have closed since the notice.
    if (!m_window)
        return;
    // Replaced even when the display stays the same, because updatePosition compares only IDs and
    // would keep a window made for the old geometry.
    closeWindow();
    const QList<geometry::ScreenFrame> screens = m_desktop->screens();
    std::optional<int> screen = geometry::screenContaining(screens, anchor());
    if (!screen)
        screen = m_desktop->mainScreen();
    if (screen)
        installWindow(*screen);
    updatePosition();
}

// Runs on each tick as well as after pushes, so it hands over the whole stored state and not just
// what changed.
void CursorCompanionOverlayController::syncViewModel(CompanionWindowHandle &window) {
    CursorCompanionOverlayViewModel *vm = window.viewModel();
    vm->setFlowState(m_flowState);
    vm->setRecoveryActionTitle(m_recoveryActionTitle);
    vm->setSecondaryRecoveryActionTitle(m_secondaryRecoveryActionTitle);

    // Forwarding callbacks: each reads the controller's callback of the same
    // name when it is raised, so a callback the flow replaced takes effect
    // without a new sync, and nothing happens once the controller is gone.
    std::weak_ptr<bool> alive = m_alive;
    // Copied into each lambda below; the captured this is used only after live() has returned
    // true.
    auto live = [alive] {
        auto still = alive.lock();
        return still && *still;
    };
    vm->onRecoveryAction = [this, live] { if (live()) raiseCallback(m_onRecoveryAction); };
    vm->onSecondaryRecoveryAction = [this, live] { if (live()) raiseCallback(m_onSecondaryRecoveryAction); };

    vm->setPresetPickerState(m_pickerState);
    PresetPickerCallbacks &p = vm->picker;
    p.onSelectPreset = [this, live](const PresetOption &preset, const std::optional<QString> &tone) {
        if (live())
            raiseCallback(m_pickerCallbacks.onSelectPreset, preset, tone);
    };
    p.onRetryCapture = [this, live] { if (live()) raiseCallback(m_pickerCallbacks.onRetryCapture); };
    p.onEditText = [this, live] { if (live()) raiseCallback(m_pickerCallbacks.onEditText); };
    p.onSubmitManualText = [this, live](const QString &text) {
        if (live())
            raiseCallback(m_pickerCallbacks.onSubmitManualText, text);
    };
    p.onCancelManualEntry = [this, live] { if (live()) raiseCallback(m_pickerCallbacks.onCancelManualEntry); };
    p.onClose = [this, live] { if (live()) raiseCallback(m_pickerCallbacks.onClose); };
    p.onOpenContextDefaults = [this, live] { if (live()) raiseCallback(m_pickerCallbacks.onOpenContextDefaults); };

    // Needed besides the direct push in setKeyboardSubmenu, which skips equal values and so would
    // not fill a new window.
    vm->setKeyboardSubmenu(m_keyboardSubmenu);

    vm->setReplyIntentState(m_replyState);
    // As with the picker, a callback the flow left empty makes its control do nothing, because
    // raiseCallback returns early.
    ReplyIntentCallbacks &r = vm->reply;
    r.onUpdateReplyIntentText = [this, live](const QString &text) {
        if (live())
            raiseCallback(m_replyCallbacks.onUpdateReplyIntentText, text);
    };
    r.onSelectReplySuggestion = [this, live](const QString &text) {
        if (live())
            raiseCallback(m_replyCallbacks.onSelectReplySuggestion, text);
    };
    r.onSelectReplyTone = [this, live](const QString &id) {
        if (live())
            raiseCallback(m_replyCallbacks.onSelectReplyTone, id);
    };
    r.onGenerateReplyPreview = [this, live] { if (live()) raiseCallback(m_replyCallbacks.onGenerateReplyPreview); };
    r.onGenerateReplyAndPaste = [this, live] { if (live()) raiseCallback(m_replyCallbacks.onGenerateReplyAndPaste); };
    r.onBackReplyIntent = [this, live] { if (live()) raiseCallback(m_replyCallbacks.onBackReplyIntent); };
    r.onCloseReplyIntent = [this, live] { if (live()) raiseCallback(m_replyCallbacks.onCloseReplyIntent); };

    vm->setPinnedResultState(m_pinnedState);
    PinnedResultCallbacks &c = vm->pinned;
    c.onCopyPinnedResult = [this, live] { if (live()) raiseCallback(m_pinnedCallbacks.onCopyPinnedResult); };
    c.onRegeneratePinnedResult = [this, live] {
        if (live())
            raiseCallback(m_pinnedCallbacks.onRegeneratePinnedResult);
    };
    c.onClosePinnedResult = [this, live] { if (live()) raiseCallback(m_pinnedCallbacks.onClosePinnedResult); };
    c.onRefinePinnedResult = [this, live](RefineAction action) {
        if (live())
            raiseCallback(m_pinnedCallbacks.onRefinePinnedResult, action);
    };
    c.onRetryRefinePinnedResult = [this, live] {
        if (live())
            raiseCallback(m_pinnedCallbacks.onRetryRefinePinnedResult);
    };
    c.onDismissRefineErrorPinnedResult = [this, live] {
        if (live())
            raiseCallback(m_pinnedCallbacks.onDismissRefineErrorPinnedResult);
    };
    c.onFreeFormRefinePinnedResult = [this, live](const QString &instruction, bool paste) {
        if (live())
            raiseCallback(m_pinnedCallbacks.onFreeFormRefinePinnedResult, instruction, paste);
    };
    c.onUndoRefinePinnedResult = [this, live] {
        if (live())
            raiseCallback(m_pinnedCallbacks.onUndoRefinePinnedResult);
    };
    c.onRedoRefinePinnedResult = [this, live] {
        if (live())
            raiseCallback(m_pinnedCallbacks.onRedoRefinePinnedResult);
    };
    c.onSelectPinnedTone = [this, live](const QString &id) {
        if (live())
            raiseCallback(m_pinnedCallbacks.onSelectPinnedTone, id);
    };
    c.onSetPinnedToneMenuPresented = [this, live](bool presented) {
        if (live())
            raiseCallback(m_pinnedCallbacks.onSetPinnedToneMenuPresented, presented);
    };
    c.onPinnedPermissionPrimaryAction = [this, live] {
        if (live())
            raiseCallback(m_pinnedCallbacks.onPinnedPermissionPrimaryAction);
    };
    c.onPinnedPermissionSecondaryAction = [this, live] {
        if (live())
            raiseCallback(m_pinnedCallbacks.onPinnedPermissionSecondaryAction);
    };
}

} // namespace vexlo::companion
