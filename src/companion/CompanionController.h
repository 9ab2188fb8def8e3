#pragma once

// The cursor companion as the flow sees it. The flow state machine owns one
// controller for its whole life and, after every change of anything the
// companion shows, pushes the whole flow into it, always in this order:
//
//   setFlowState, setRecoveryActions, setKeyboardSubmenu,
//   setPresetPicker, refreshInteractivity,
//   setReplyIntent, refreshInteractivity,
//   setPinnedResult, refreshInteractivity.
//
// The controller owns no flow logic. It decides from the flow state and the
// card states whether the companion shows (idle hides it), whether it takes
// clicks and keys (needsInteraction) and where its anchor sits (the pin rule:
// interactive pins the anchor where the pointer is, unless already pinned;
// passive releases it). setFlowState and setRecoveryActions apply the pin rule
// with the card states of the previous push; the three group setters only
// store their state and callbacks (and republish to a window that exists);
// refreshInteractivity applies the pin rule and the interactivity.
//
// User actions come back through the callbacks of the latest push. A callback
// is read at the moment of the action; an empty one does nothing. The flow
// makes every callback anew on each push and they hold the flow weakly.
// Everything runs on the GUI thread; nothing fails.

#include "capture/FlowTypes.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace vexlo {

// The seven callbacks of the preset picker.
struct PresetPickerCallbacks {
    std::function<void(const PresetOption &preset, const std::optional<QString> &toneID)> onSelectPreset;
    std::function<void()> onRetryCapture;
    std::function<void()> onEditText;
    std::function<void(const QString &text)> onSubmitManualText;
    std::function<void()> onCancelManualEntry;
    std::function<void()> onClose;
    std::function<void()> onOpenContextDefaults;
};

// The seven callbacks of the reply-intent card. No control raises
// onGenerateReplyPreview; the flow offers it all the same.
struct ReplyIntentCallbacks {
    std::function<void(const QString &text)> onUpdateReplyIntentText;
    std::function<void(const QString &suggestion)> onSelectReplySuggestion;
    std::function<void(const QString &toneID)> onSelectReplyTone;
    std::function<void()> onGenerateReplyPreview;
    std::function<void()> onGenerateReplyAndPaste;
    std::function<void()> onBackReplyIntent;
    std::function<void()> onCloseReplyIntent;
};

// The thirteen callbacks of the pinned result card.
struct PinnedResultCallbacks {
    std::function<void()> onCopyPinnedResult;
    std::function<void()> onRegeneratePinnedResult;
    std::function<void()> onClosePinnedResult;
    std::function<void(RefineAction action)> onRefinePinnedResult;
    std::function<void()> onRetryRefinePinnedResult;
    std::function<void()> onDismissRefineErrorPinnedResult;
    // The typed instruction (trimmed, not empty) and whether to paste the result.
    std::function<void(const QString &instruction, bool pasteAfter)> onFreeFormRefinePinnedResult;
    std::function<void()> onUndoRefinePinnedResult;
    std::function<void()> onRedoRefinePinnedResult;
    std::function<void(const QString &toneID)> onSelectPinnedTone;
    std::function<void(bool presented)> onSetPinnedToneMenuPresented;
    std::function<void()> onPinnedPermissionPrimaryAction;
    std::function<void()> onPinnedPermissionSecondaryAction;
};

class CompanionController {
public:
    virtual ~CompanionController() = default;

    // Stores the state. idle hides the companion (no window, no pointer
    // tracking, no pin); any other state shows it beside the pointer.
    virtual void setFlowState(const ActiveFlowState &state) = 0;
    // The titles and actions of the two recovery buttons of a failed flow
    // (an absent title means no button; an empty title still counts).
    virtual void setRecoveryActions(const std::optional<QString> &primaryTitle,
                                    const std::optional<QString> &secondaryTitle, std::function<void()> onPrimary,
                                    std::function<void()> onSecondary) = 0;
    // The tone submenu opened from the keyboard; an equal value changes nothing.
    virtual void setKeyboardSubmenu(const std::optional<KeyboardSubmenuState> &submenu) = 0;
    // Each card group: its state (none: the card is not shown) and its callbacks,
    // replacing the previous ones.
    virtual void setPresetPicker(const std::optional<CompanionPresetPickerState> &state,
                                 PresetPickerCallbacks callbacks) = 0;
    virtual void setReplyIntent(const std::optional<CompanionReplyIntentState> &state,
                                ReplyIntentCallbacks callbacks) = 0;
    virtual void setPinnedResult(const std::optional<CompanionPinnedResultState> &state,
                                 PinnedResultCallbacks callbacks) = 0;
    // Applies the pin rule and the interactivity from the stored values.
    virtual void refreshInteractivity() = 0;
    // Whether the companion must take clicks and keys now (see
    // companionNeedsInteraction).
    virtual bool needsInteraction() const = 0;
};

// The interaction rule: failed with a primary or secondary title present,
// choosingPreset with a picker, composingReplyIntent with a reply-intent card,
// pinnedResult with a pinned card; false for every other state.
inline bool companionNeedsInteraction(const ActiveFlowState &state, bool hasPrimaryTitle, bool hasSecondaryTitle,
                                      bool hasPicker, bool hasReplyIntent, bool hasPinnedResult) {
    switch (state.kind()) {
    case ActiveFlowState::Kind::failed:
        return hasPrimaryTitle || hasSecondaryTitle;
    case ActiveFlowState::Kind::choosingPreset:
        return hasPicker;
    case ActiveFlowState::Kind::composingReplyIntent:
        return hasReplyIntent;
    case ActiveFlowState::Kind::pinnedResult:
        return hasPinnedResult;
    default:
        return false;
    }
}

// Makes the controller the flow state machine owns. The application passes the
// real companion's factory; without one the flow uses a controller that only
// stores what it is given (headless runs and tests).
using CompanionControllerFactory = std::function<std::unique_ptr<CompanionController>()>;

// A controller with no window: keeps the latest push, so a headless flow and
// the tests can read it, and answers needsInteraction by the rule above.
class HeadlessCompanionController : public CompanionController {
public:
    void setFlowState(const ActiveFlowState &state) override { flowState = state; }
    void setRecoveryActions(const std::optional<QString> &primaryTitle, const std::optional<QString> &secondaryTitle,
                            std::function<void()> onPrimary, std::function<void()> onSecondary) override {
        recoveryActionTitle = primaryTitle;
        secondaryRecoveryActionTitle = secondaryTitle;
        onRecoveryAction = std::move(onPrimary);
        onSecondaryRecoveryAction = std::move(onSecondary);
    }
    void setKeyboardSubmenu(const std::optional<KeyboardSubmenuState> &submenu) override { keyboardSubmenu = submenu; }
    void setPresetPicker(const std::optional<CompanionPresetPickerState> &state,
                         PresetPickerCallbacks callbacks) override {
        presetPickerState = state;
        pickerCallbacks = std::move(callbacks);
    }
    void setReplyIntent(const std::optional<CompanionReplyIntentState> &state,
                        ReplyIntentCallbacks callbacks) override {
        replyIntentState = state;
        replyCallbacks = std::move(callbacks);
    }
    void setPinnedResult(const std::optional<CompanionPinnedResultState> &state,
                         PinnedResultCallbacks callbacks) override {
        pinnedResultState = state;
        pinnedCallbacks = std::move(callbacks);
    }
    void refreshInteractivity() override {}
    bool needsInteraction() const override {
        return companionNeedsInteraction(flowState, recoveryActionTitle.has_value(),
                                         secondaryRecoveryActionTitle.has_value(), presetPickerState.has_value(),
                                         replyIntentState.has_value(), pinnedResultState.has_value());
    }

    ActiveFlowState flowState;
    std::optional<QString> recoveryActionTitle;
    std::optional<QString> secondaryRecoveryActionTitle;
    std::function<void()> onRecoveryAction;
    std::function<void()> onSecondaryRecoveryAction;
    std::optional<KeyboardSubmenuState> keyboardSubmenu;
    std::optional<CompanionPresetPickerState> presetPickerState;
    PresetPickerCallbacks pickerCallbacks;
    std::optional<CompanionReplyIntentState> replyIntentState;
    ReplyIntentCallbacks replyCallbacks;
    std::optional<CompanionPinnedResultState> pinnedResultState;
    PinnedResultCallbacks pinnedCallbacks;
};

} // namespace vexlo
