#pragma once

// The one capture flow in progress, from the capture hot key to a pasted,
// pinned or abandoned draft, and everything the cursor companion shows for it.
//
// The capture, text-recognition and generation coordinators drive the flow
// through the operations and setters below. Writing a pushing field pushes the
// whole flow to the companion at once (syncCompanion); writing the flow state
// then also reports a first successful run to the permissions model. The flow
// owns the companion controller and answers its callbacks; every callback
// holds the flow weakly.
//
// While a picker, a run or a pinned result is on screen an application-wide
// key filter feeds decideFlowKey (FlowKeyboard.h) and carries its action out.
// The flow also keeps the refine undo and redo history, the snapshot of the
// last result for the recall hot key, and performs the recovery actions.
// GUI thread only.

#include "base/Async.h"
#include "capture/FlowKeyboard.h"
#include "capture/FlowTypes.h"
#include "companion/CompanionController.h"
#include "platform/window/WindowService.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace vexlo {

class AppState;
class FlowKeyFilter;

// What a recovery button does.
enum class ActiveFlowRecoveryAction : quint8 {
    retryCapture,
    retryGeneration,
    openScreenRecordingSettings,
    openAccessibilitySettings,
    revealAppInFinderForAccessibility,
    openAPIKeySettings,
    openLocalModelSettings,
    dismissFlow,
};

// The default title of a button that performs the action.
QString defaultTitle(ActiveFlowRecoveryAction action);

// Everything needed to re-open the last result with the recall hot key.
struct LastGenerationSnapshot {
    QString outputDraft;
    QString activeFlowGeneratedResult;
    std::optional<GenerationResponse> latestGenerationResponse;
    std::optional<GenerationRequest> lastGenerationRequest;
    std::optional<QString> lastGenerationActionLabel;
    std::optional<PresetOption> lastGenerationPreset;
    std::optional<QString> lastGenerationSourceText;
    std::optional<QString> lastGenerationToneID;
    QList<DraftSnapshot> draftHistory;
    QList<DraftSnapshot> draftFuture;
    // The window the capture started from (the paste target).
    std::optional<platform::WindowRef> previouslyFocusedApp;
};

class FlowStateMachine : public QObject {
    Q_OBJECT
public:
    static constexpr int maxDraftHistory = 20;

    // factory: makes the companion controller (none: a headless controller).
    explicit FlowStateMachine(AppState &app, const CompanionControllerFactory &factory = {},
                              QObject *parent = nullptr);
    ~FlowStateMachine() override;

    CompanionController &companion() { return *m_companion; }

    // --- fields --------------------------------------------------------
    const ActiveFlowState &activeFlowState() const { return m_activeFlowState; }
    void setActiveFlowState(const ActiveFlowState &state); // push, then the first-success note
    const std::optional<QString> &activeFlowRecoveryActionLabel() const { return m_recoveryLabel; }
    const std::optional<QString> &activeFlowSecondaryRecoveryActionLabel() const { return m_secondaryRecoveryLabel; }
    void setActiveFlowRecoveryActionLabel(std::optional<QString> label);          // push
    void setActiveFlowSecondaryRecoveryActionLabel(std::optional<QString> label); // push
    std::optional<ActiveFlowRecoveryAction> activeFlowRecoveryAction;
    std::optional<ActiveFlowRecoveryAction> activeFlowSecondaryRecoveryAction;
    // Clears both actions and both labels (two pushes).
    void clearRecoveryActions();

    const QString &activeFlowGeneratedResult() const { return m_generatedResult; }
    void setActiveFlowGeneratedResult(QString text) { m_generatedResult = std::move(text); emitChanged(); }
    std::optional<PresetOption> activeFlowSelectedPreset;
    std::optional<QString> activeFlowSelectedToneID;

    const std::optional<CompanionPresetPickerState> &companionPresetPickerState() const { return m_picker; }
    void setCompanionPresetPickerState(std::optional<CompanionPresetPickerState> picker) {
        m_picker = std::move(picker);
        emitChanged();
    }
    const std::optional<CompanionReplyIntentState> &companionReplyIntentState() const { return m_replyIntent; }
    void setCompanionReplyIntentState(std::optional<CompanionReplyIntentState> card); // push
    const std::optional<KeyboardSubmenuState> &presetPickerKeyboardSubmenu() const { return m_submenu; }
    void setPresetPickerKeyboardSubmenuField(std::optional<KeyboardSubmenuState> submenu) {
        m_submenu = submenu;
        emitChanged();
    }

    bool isRefining() const { return m_isRefining; }
    void setIsRefining(bool refining); // push
    const std::optional<QString> &lastRefineErrorMessage() const { return m_refineError; }
    void setLastRefineErrorMessage(std::optional<QString> message); // push
    bool lastRefineErrorIsRetryable = false;
    bool isPinnedToneMenuPresented() const { return m_toneMenuPresented; }
    void setIsPinnedToneMenuPresented(bool presented); // push

    const QList<DraftSnapshot> &draftHistory() const { return m_draftHistory; }
    const QList<DraftSnapshot> &draftFuture() const { return m_draftFuture; }
    void setDraftHistory(QList<DraftSnapshot> history); // push
    void setDraftFuture(QList<DraftSnapshot> future);   // push

    const std::optional<LastGenerationSnapshot> &lastGenerationSnapshot() const { return m_lastSnapshot; }
    void clearLastGenerationSnapshot() { m_lastSnapshot.reset(); }

    // The pinned card's permission prompt.
    std::optional<QString> pinnedPermissionRecoveryMessage;
    std::optional<ActiveFlowRecoveryAction> pinnedPermissionPrimaryAction;
    std::optional<ActiveFlowRecoveryAction> pinnedPermissionSecondaryAction;
    std::optional<QString> pinnedPermissionPrimaryActionTitle;
    std::optional<QString> pinnedPermissionSecondaryActionTitle;

    // --- failure, completion, dismissal ----------------------------------
    void fail(const QString &message, std::optional<ActiveFlowRecoveryAction> recovery,
              std::optional<QString> recoveryLabel = std::nullopt,
              std::optional<ActiveFlowRecoveryAction> secondaryRecovery = std::nullopt);
    void dismissFlow();
    void resetFlowContent();
    void completeFlow();
    void cancelFlowCompletion();
    bool hasPendingCompletion() const { return m_flowCompletionTask.isValid(); }

    // --- pickers and their actions ---------------------------------------
    void showPresetPicker(bool isLowConfidence, bool isManualEntryActive);
    void showImagePresetPicker(const GenerationImagePayload &payload);
    void retryCaptureFromPicker();
    void dismissWithoutGenerating();
    void closePresetPicker();
    void openContextDefaults();

    void updateReplyIntentText(const QString &text);
    void selectReplyTone(const QString &toneID);
    void setReplySuggestions(const QList<QString> &suggestions, bool isLoading);
    void backFromReplyIntent();
    void closeReplyIntent();

    // --- keyboard --------------------------------------------------------
    void installPresetPickerKeyMonitor();
    void removePresetPickerKeyMonitor();
    bool hasKeyMonitor() const { return m_keyFilter != nullptr; }
    // True when the key was consumed.
    bool handlePickerKey(const FlowKeyInput &key);
    void setKeyboardSubmenu(std::optional<KeyboardSubmenuState> submenu);
    void openKeyboardSubmenu(const PresetOption &preset);
    void setPinnedToneMenuPresented(bool presented);
    // Answers whether a text field has the keyboard focus (Ctrl+C then copies
    // the field's selection). The application's focus widget by default.
    std::function<bool()> textFieldFocused;

    // --- drafts, recall, recovery ----------------------------------------
    std::optional<DraftSnapshot> makeCurrentDraftSnapshot() const;
    void pushDraftSnapshot();
    void clearDraftHistory();
    bool canUndoRefine() const;
    bool canRedoRefine() const;
    void undoRefine();
    void redoRefine();
    void captureLastGenerationSnapshot();
    void recallLastResult();
    void closePinnedResult();
    void clearPinnedPermissionPrompt();
    void performRecoveryAction(ActiveFlowRecoveryAction action);

    // --- companion -------------------------------------------------------
    void syncCompanion();
    std::optional<CompanionPinnedResultState> makePinnedResultState() const;
    void copyPinnedResult();
    void retryRefine();
    void dismissRefineError();

    void noteFirstWorkflowSuccess();

signals:
    // Any field changed (after the change).
    void changed();

private:
    void emitChanged() { emit changed(); }
    QString currentDraft() const;
    PresetPickerCallbacks makePickerCallbacks();
    ReplyIntentCallbacks makeReplyCallbacks();
    PinnedResultCallbacks makePinnedCallbacks();
    void carryOut(const FlowKeyAction &action);

    AppState &m_app;
    std::unique_ptr<CompanionController> m_companion;

    ActiveFlowState m_activeFlowState;
    std::optional<QString> m_recoveryLabel;
    std::optional<QString> m_secondaryRecoveryLabel;
    QString m_generatedResult;
    std::optional<CompanionPresetPickerState> m_picker;
    std::optional<CompanionReplyIntentState> m_replyIntent;
    std::optional<KeyboardSubmenuState> m_submenu;
    bool m_isRefining = false;
    std::optional<QString> m_refineError;
    bool m_toneMenuPresented = false;
    QList<DraftSnapshot> m_draftHistory;
    QList<DraftSnapshot> m_draftFuture;
    std::optional<LastGenerationSnapshot> m_lastSnapshot;

    TaskHandle m_flowCompletionTask;
    FlowKeyFilter *m_keyFilter = nullptr;
};

} // namespace vexlo
