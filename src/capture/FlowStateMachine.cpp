/*
 * Runs one capture-to-text flow, from the preset picker through generation to a pinned result, a
 * failure or dismissal, and mirrors it to the companion. The setters store a value, emit the
 * change and call syncCompanion, which pushes the whole state together with fresh callbacks. User
 * input returns through those callbacks or through the key filter, and ends in a method here or in
 * one of the coordinators reached through AppState. Content has to be stored before the flow state
 * that shows it, and a snapshot for recall has to be taken before dismissFlow clears the drafts.
 */
#include "capture/FlowStateMachine.h"

#include "app/AppState.h"
#include "app/PermissionsViewModel.h"
#include "capture/CaptureCoordinator.h"
#include "capture/OCRCoordinator.h"
#include "generation/ContextDefaults.h"
#include "generation/GenerationCoordinator.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWindow>

namespace vexlo {

// Feeds key presses of the application's windows to the flow. Installed on the
// application object while the flow wants keys; a key press reaches a window
// first, so looking only at windows sees each press once.
class FlowKeyFilter : public QObject {
public:
    explicit FlowKeyFilter(FlowStateMachine *flow) : QObject(flow), m_flow(flow) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::KeyPress || !watched->isWindowType() || !m_flow)
            return false;
        // Returning true stops the key from being delivered. Carrying out a key can delete this
        // very filter, as when Escape closes the picker and removes the monitor, so no member may
        // be touched once this call has returned.
        return m_flow->handlePickerKey(FlowKeyInput::fromKeyEvent(*static_cast<QKeyEvent *>(event)));
    }

private:
    QPointer<FlowStateMachine> m_flow;
};

namespace {

// Each newline or tab becomes one space, so the length is unchanged and runs are not collapsed:
// "a\n\tb" becomes "a", two spaces, "b".
QString oneLinePreview(const QString &trimmed) {
    QString preview = trimmed;
    preview.replace(QLatin1Char('\n'), QLatin1Char(' '));
    preview.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return preview;
}

bool defaultTextFieldFocused() {
    // With no focused widget this is null, and qobject_cast of null is null, so the answer is
    // false.
    QWidget *focus = QApplication::focusWidget();
    return qobject_cast<QLineEdit *>(focus) || qobject_cast<QTextEdit *>(focus) ||
           qobject_cast<QPlainTextEdit *>(focus);
}

} // namespace

QString defaultTitle(ActiveFlowRecoveryAction action) {
    // The switch has no default, so a compiler that warns about unhandled enum values can point
    // here when an action is added. The empty string after it covers a value outside the enum.
    switch (action) {
    case ActiveFlowRecoveryAction::retryCapture:
        return QStringLiteral("Retry Capture");
    case ActiveFlowRecoveryAction::retryGeneration:
        return QStringLiteral("Retry");
    case ActiveFlowRecoveryAction::openScreenRecordingSettings:
    case ActiveFlowRecoveryAction::openAccessibilitySettings:
    case ActiveFlowRecoveryAction::openAPIKeySettings:
    case ActiveFlowRecoveryAction::openLocalModelSettings:
        return QStringLiteral("Open Settings");
    case ActiveFlowRecoveryAction::revealAppInFinderForAccessibility:
        return QStringLiteral("Find Vexlo");
    case ActiveFlowRecoveryAction::dismissFlow:
        return QStringLiteral("Close");
    }
    return {};
}

FlowStateMachine::FlowStateMachine(AppState &app, const CompanionControllerFactory &factory, QObject *parent)
    : QObject(parent), m_app(app) {
    // A missing factory and a factory that returns null both end in the headless controller.
    // m_companion is therefore never null after construction, and syncCompanion dereferences it
    // without a check.
    if (factory)
        m_companion = factory();
    if (!m_companion)
        m_companion = std::make_unique<HeadlessCompanionController>();
    // The focus test is a replaceable function. handlePickerKey checks that it is set before
    // calling it, so an empty one counts as no text field focused.
    textFieldFocused = defaultTextFieldFocused;
}

FlowStateMachine::~FlowStateMachine() {
    m_flowCompletionTask.cancel();
    removePresetPickerKeyMonitor();
}

// --- fields -------------------------------------------------------------

void FlowStateMachine::setActiveFlowState(const ActiveFlowState &state) {
    // The member is stored first because syncCompanion and noteFirstWorkflowSuccess read it and
    // take no argument. Both also read the draft, so the text of a result must be in place before
    // its state is set.
    m_activeFlowState = state;
    emitChanged();
    syncCompanion();
    noteFirstWorkflowSuccess();
}

void FlowStateMachine::setActiveFlowRecoveryActionLabel(std::optional<QString> label) {
    m_recoveryLabel = std::move(label);
    emitChanged();
    syncCompanion();
}

void FlowStateMachine::setActiveFlowSecondaryRecoveryActionLabel(std::optional<QString> label) {
    m_secondaryRecoveryLabel = std::move(label);
    emitChanged();
    syncCompanion();
}

void FlowStateMachine::clearRecoveryActions() {
    // The actions are plain fields and the labels have setters that notify. Resetting the actions
    // first means that no listener woken by a label change finds an old action behind it.
    activeFlowRecoveryAction.reset();
    activeFlowSecondaryRecoveryAction.reset();
    setActiveFlowRecoveryActionLabel(std::nullopt);
    setActiveFlowSecondaryRecoveryActionLabel(std::nullopt);
}

void FlowStateMachine::setCompanionReplyIntentState(std::optional<CompanionReplyIntentState> card) {
    m_replyIntent = std::move(card);
    emitChanged();
    syncCompanion();
}

void FlowStateMachine::setIsRefining(bool refining) {
    m_isRefining = refining;
    emitChanged();
    syncCompanion();
}

void FlowStateMachine::setLastRefineErrorMessage(std::optional<QString> message) {
    m_refineError = std::move(message);
    emitChanged();
    syncCompanion();
}

void FlowStateMachine::setIsPinnedToneMenuPresented(bool presented) {
    m_toneMenuPresented = presented;
    emitChanged();
    syncCompanion();
}

void FlowStateMachine::setDraftHistory(QList<DraftSnapshot> history) {
    m_draftHistory = std::move(history);
    emitChanged();
    syncCompanion();
}

void FlowStateMachine::setDraftFuture(QList<DraftSnapshot> future) {
    m_draftFuture = std::move(future);
    emitChanged();
    syncCompanion();
}

// --- failure, completion, dismissal --------------------------------------

void FlowStateMachine::fail(const QString &message, std::optional<ActiveFlowRecoveryAction> recovery,
                            std::optional<QString> recoveryLabel,
                            std::optional<ActiveFlowRecoveryAction> secondaryRecovery) {
    // Each action is stored before its label, so a label that becomes visible already has its
    // action behind it. The failed state comes last, when both labels are ready to be shown with
    // the message.
    activeFlowRecoveryAction = recovery;
    // A label from the caller wins over the default title: retryGeneration without a label shows
    // "Retry". The secondary action has no such override and takes its default title.
    setActiveFlowRecoveryActionLabel(recoveryLabel ? recoveryLabel
                                     : recovery    ? std::optional<QString>(defaultTitle(*recovery))
                                                   : std::nullopt);
    activeFlowSecondaryRecoveryAction = secondaryRecovery;
    setActiveFlowSecondaryRecoveryActionLabel(secondaryRecovery ? std::optional<QString>(defaultTitle(*secondaryRecovery))
                                                                : std::nullopt);
    setActiveFlowState(ActiveFlowState::failed(message));
}

void FlowStateMachine::cancelFlowCompletion() { TaskHandle::cancelAndClear(m_flowCompletionTask); }

void FlowStateMachine::dismissFlow() {
    // A timer left by completeFlow is stopped first. The state then goes to idle before the
    // content is cleared, so the many syncs during the reset describe an idle flow and not a
    // pinned card losing its text piece by piece.
    cancelFlowCompletion();
    setActiveFlowState(ActiveFlowState::idle());
    resetFlowContent();
}

void FlowStateMachine::resetFlowContent() {
    // These fields are cleared without a notification of their own; the setter calls further down
    // carry the change to listeners and the companion. m_lastSnapshot is deliberately absent from
    // the list of resets here, since recallLastResult needs it once the flow is idle.
    m_generatedResult.clear();
    activeFlowSelectedPreset.reset();
    activeFlowSelectedToneID.reset();
    m_picker.reset();
    m_submenu.reset();
    removePresetPickerKeyMonitor();
    setCompanionReplyIntentState(std::nullopt);
    m_app.generationCoordinator().cancelReplySuggestions();
    m_app.captureCoordinator().setLatestVisionImagePayload(std::nullopt);
    clearRecoveryActions();
    m_app.generationCoordinator().cancelRefine();
    setLastRefineErrorMessage(std::nullopt);
    lastRefineErrorIsRetryable = false;
    m_app.generationCoordinator().setLastRefineSpec(std::nullopt);
    m_app.generationCoordinator().discardLastVisionRequest();
    clearDraftHistory();
    if (m_toneMenuPresented)
        setIsPinnedToneMenuPresented(false);
    clearPinnedPermissionPrompt();
    emitChanged();
}

void FlowStateMachine::completeFlow() {
    clearRecoveryActions();
    setActiveFlowState(ActiveFlowState(ActiveFlowState::Kind::completed));
    m_flowCompletionTask.cancel();
    // The flow may be destroyed during the wait, so the coroutine holds a guarded pointer and
    // takes the clock beforehand. That way it does not go through the flow until the pointer has
    // been checked.
    QPointer<FlowStateMachine> self(this);
    Clock *clock = &m_app.clock();
    m_flowCompletionTask = spawn([self, clock](CancelTokenPtr token) -> QCoro::Task<> {
        // A cancelled sleep is swallowed because the token test below handles it, along with a
        // cancel that arrives just as the sleep ends.
        try {
            co_await clock->sleep(std::chrono::milliseconds(900), token);
        } catch (const CancelledError &) {
        }
        if (token->isCancelled() || !self)
            co_return;
        // The handle is dealt with before dismissFlow, whose cancelFlowCompletion acts on the same
        // field and would otherwise meet this running task.
        TaskHandle::clearIfSame(self->m_flowCompletionTask, token);
        // The state may have moved on during the 900 ms, for example to a new picker, and that
        // flow must not be dismissed by the old timer.
        if (self->m_activeFlowState.is(ActiveFlowState::Kind::completed))
            self->dismissFlow();
    });
}

// --- pickers ------------------------------------------------------------

void FlowStateMachine::showPresetPicker(bool isLowConfidence, bool isManualEntryActive) {
    const QString text = m_app.ocrCoordinator().ocrEditedText();
    const QString trimmed = text.trimmed();
    // Without text there is nothing to choose a preset for, so the call leaves the flow as it was.
    // Manual entry is the exception, because there the user starts from an empty editor.
    if (trimmed.isEmpty() && !isManualEntryActive)
        return;
    const QList<PresetOption> visible = m_app.visiblePresets();
    const SourceContext context = m_app.ocrCoordinator().currentSourceContext();

    std::optional<QString> recommendedPresetID;
    std::optional<QString> recommendedToneID;
    // A default stored for the source context comes first and brings its own tone. Failing that,
    // text that looks like an incoming message recommends the first visible reply preset and
    // leaves the tone open. If neither applies, nothing is recommended and Return passes through
    // until a submenu is open.
    if (const auto resolved = m_app.contextDefaultsStore().resolve(context, visible)) {
        recommendedPresetID = resolved->preset.presetID;
        recommendedToneID = resolved->toneID;
    } else if (looksLikeIncomingMessage(trimmed) && !visible.isEmpty()) {
        for (const auto &preset : visible)
            if (preset.kind == PresetOption::Kind::reply) {
                recommendedPresetID = preset.presetID;
                break;
            }
    }

    CompanionPresetPickerState picker;
    picker.sourceMode = GenerationRequestSourceMode::ocrText;
    picker.sourcePreview = oneLinePreview(trimmed);
    picker.isLowConfidence = isLowConfidence;
    picker.recommendedPresetID = recommendedPresetID;
    picker.recommendedToneID = recommendedToneID;
    picker.sourceContext = context;
    picker.visiblePresets = visible;
    // The editor gets the text untrimmed, while the preview and the emptiness test use the trimmed
    // form.
    picker.editableSourceText = text;
    picker.isManualEntryActive = isManualEntryActive;
    // The picker is stored before choosingPreset is set, so the companion never receives that
    // state from here without the picker that belongs to it.
    m_picker = picker;
    setCompanionReplyIntentState(std::nullopt);
    installPresetPickerKeyMonitor();
    setActiveFlowState(ActiveFlowState(ActiveFlowState::Kind::choosingPreset));
}

void FlowStateMachine::showImagePresetPicker(const GenerationImagePayload &payload) {
    CompanionPresetPickerState picker;
    picker.sourceMode = GenerationRequestSourceMode::visionImage;
    picker.sourcePreview = QStringLiteral("Image captured");
    picker.imagePayload = payload;
    // An image has no text to judge, so the context is unknown and no preset is recommended.
    picker.sourceContext = SourceContext::unknown;
    picker.visiblePresets = m_app.visiblePresets();
    m_picker = picker;
    setCompanionReplyIntentState(std::nullopt);
    installPresetPickerKeyMonitor();
    setActiveFlowState(ActiveFlowState(ActiveFlowState::Kind::choosingPreset));
}

void FlowStateMachine::retryCaptureFromPicker() {
    m_picker.reset();
    m_submenu.reset();
    removePresetPickerKeyMonitor();
    m_app.ocrCoordinator().reset();
    m_app.captureCoordinator().beginCapture();
}

void FlowStateMachine::dismissWithoutGenerating() {
    m_picker.reset();
    m_submenu.reset();
    removePresetPickerKeyMonitor();
    // The recognised text and the captured image are dropped here because dismissFlow does not
    // clear them; its reset covers the vision payload and the flow's own fields.
    m_app.ocrCoordinator().reset();
    m_app.captureCoordinator().clearLatestCapturedImage();
    m_app.captureCoordinator().setLatestVisionImagePayload(std::nullopt);
    m_app.setLatestAction(QStringLiteral("Flow Dismissed"), QStringLiteral("Closed without generating."));
    dismissFlow();
}

void FlowStateMachine::closePresetPicker() {
    if (m_picker)
        dismissWithoutGenerating();
}

void FlowStateMachine::openContextDefaults() {
    m_picker.reset();
    m_submenu.reset();
    removePresetPickerKeyMonitor();
    m_app.ocrCoordinator().reset();
    m_app.setLatestAction(QStringLiteral("Opening Settings"),
                          QStringLiteral("Configure per-context defaults in Settings → Presets."));
    dismissFlow();
    m_app.openSettings(SettingsTab::presets);
}

void FlowStateMachine::updateReplyIntentText(const QString &text) {
    if (!m_replyIntent)
        return;
    // The card is changed as a copy and handed to the setter. Editing m_replyIntent in place would
    // skip both the change signal and the companion sync.
    auto card = *m_replyIntent;
    card.intentText = text;
    setCompanionReplyIntentState(card);
}

void FlowStateMachine::selectReplyTone(const QString &toneID) {
    if (!m_replyIntent)
        return;
    // An ID the card does not offer is ignored, so neither the flow's selected tone nor the card
    // can name a tone missing from the list. Both are written below to stay in step.
    const bool offered = std::any_of(m_replyIntent->availableTones.begin(), m_replyIntent->availableTones.end(),
                                     [&](const PresetTone &tone) { return tone.id == toneID; });
    if (!offered)
        return;
    activeFlowSelectedToneID = toneID;
    auto card = *m_replyIntent;
    card.selectedToneID = toneID;
    setCompanionReplyIntentState(card);
}

void FlowStateMachine::setReplySuggestions(const QList<QString> &suggestions, bool isLoading) {
    // Suggestions can arrive after the card has closed; with no card they are dropped.
    if (!m_replyIntent)
        return;
    auto card = *m_replyIntent;
    card.suggestions = suggestions;
    card.isLoadingSuggestions = isLoading;
    setCompanionReplyIntentState(card);
}

void FlowStateMachine::backFromReplyIntent() {
    if (!m_replyIntent)
        return;
    // The copy has to be made before the card is reset below, since the source mode, the payload
    // and the confidence flag are still needed to choose which picker to show again.
    const auto card = *m_replyIntent;
    m_app.generationCoordinator().cancelReplySuggestions();
    setCompanionReplyIntentState(std::nullopt);
    if (card.sourceMode == GenerationRequestSourceMode::visionImage && card.imagePayload)
        showImagePresetPicker(*card.imagePayload);
    else
        showPresetPicker(card.isLowConfidenceSource, false);
}

void FlowStateMachine::closeReplyIntent() {
    m_app.generationCoordinator().cancelReplySuggestions();
    setCompanionReplyIntentState(std::nullopt);
    m_app.captureCoordinator().setLatestVisionImagePayload(std::nullopt);
    m_app.setLatestAction(QStringLiteral("Flow Dismissed"), QStringLiteral("Closed without generating."));
    dismissFlow();
}

// --- keyboard -----------------------------------------------------------

void FlowStateMachine::installPresetPickerKeyMonitor() {
    // One filter serves the whole flow. Installing a second one would make a single key press run
    // through the rules twice, so repeated calls do nothing.
    if (m_keyFilter)
        return;
    m_keyFilter = new FlowKeyFilter(this);
    if (QCoreApplication::instance())
        QCoreApplication::instance()->installEventFilter(m_keyFilter);
}

void FlowStateMachine::removePresetPickerKeyMonitor() {
    if (!m_keyFilter)
        return;
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeEventFilter(m_keyFilter);
    delete m_keyFilter;
    m_keyFilter = nullptr;
}

bool FlowStateMachine::handlePickerKey(const FlowKeyInput &key) {
    const auto &generation = m_app.generationCoordinator();
    FlowKeyContext context;
    context.state = m_activeFlowState;
    // Without a picker the preset list stays empty, which switches off the picker rules in
    // decideFlowKey while Escape and the pinned card's commands keep working.
    context.manualEntryActive = m_picker && m_picker->isManualEntryActive;
    context.submenu = m_submenu;
    context.toneMenuPresented = m_toneMenuPresented;
    if (m_picker) {
        context.keyboardPresets = m_picker->keyboardPresets();
        context.recommendedPresetID = m_picker->recommendedPresetID;
        context.recommendedToneID = m_picker->recommendedToneID;
    }
    context.canRefine = generation.canRefine();
    context.canRegenerate = !generation.isGenerating() && !m_isRefining && generation.canRegenerate();
    // The focus lookup runs for Ctrl combinations alone, because copying is the one rule that
    // reads the result.
    context.textFieldFocused = key.onlyCommand() && textFieldFocused && textFieldFocused();
    // The action carries its own copies of the preset and tone, so they stay valid when carrying
    // it out clears m_picker. The return value follows the decision and not the outcome: Ctrl+T is
    // swallowed even if the preset has no tones to show.
    const FlowKeyAction action = decideFlowKey(context, key);
    carryOut(action);
    return action.consumes();
}

void FlowStateMachine::carryOut(const FlowKeyAction &action) {
    using K = FlowKeyAction::Kind;
    auto &generation = m_app.generationCoordinator();
    // The optional fields are dereferenced below without a check. Whoever builds an action must
    // fill in what its kind reads: refineAction for refine, and preset for runPreset, setSubmenu
    // and openSubmenu.
    switch (action.kind) {
    case K::passThrough:
    case K::consume:
        return;
    case K::cancelGeneration:
        generation.cancelGeneration();
        return;
    case K::closeSubmenu:
        setKeyboardSubmenu(std::nullopt);
        return;
    case K::closePresetPicker:
        closePresetPicker();
        return;
    case K::closeToneMenu:
        setIsPinnedToneMenuPresented(false);
        return;
    case K::closePinnedResult:
        closePinnedResult();
        return;
    case K::refine:
        generation.refine(RefineSpec::canned(*action.refineAction), false);
        return;
    case K::setToneMenuPresented:
        // Ctrl+T goes through the checked method, which can refuse to open the menu. Closing it
        // above needs no check and uses the plain setter.
        setPinnedToneMenuPresented(action.flag);
        return;
    case K::regenerate:
        generation.regenerate();
        return;
    case K::copyDraft:
        copyPinnedResult();
        return;
    case K::runPreset:
        if (m_submenu)
            setKeyboardSubmenu(std::nullopt);
        generation.runPreset(*action.preset, action.toneID);
        return;
    case K::setSubmenu:
        setKeyboardSubmenu(KeyboardSubmenuState{action.preset->kind, action.index});
        return;
    case K::openSubmenu:
        openKeyboardSubmenu(*action.preset);
        return;
    }
}

void FlowStateMachine::setKeyboardSubmenu(std::optional<KeyboardSubmenuState> submenu) {
    // The change signal is sent for a real change alone, while the companion is synced either way.
    if (submenu != m_submenu) {
        m_submenu = submenu;
        emitChanged();
    }
    syncCompanion();
}

void FlowStateMachine::openKeyboardSubmenu(const PresetOption &preset) {
    if (preset.toneOptions.size() < 2)
        return;
    // The preset's kind is stored, not its position, so the submenu still finds its preset if the
    // list is reordered.
    setKeyboardSubmenu(KeyboardSubmenuState{preset.kind, defaultSubmenuToneIndex(preset)});
}

void FlowStateMachine::setPinnedToneMenuPresented(bool presented) {
    if (presented == m_toneMenuPresented)
        return;
    // Opening requires a last preset with at least two tones, the same limit makePinnedResultState
    // uses for offering tones. Closing is exempt, so a menu can still be closed after the preset
    // has changed.
    if (presented) {
        const auto &preset = m_app.generationCoordinator().lastGenerationPreset();
        if (!preset || preset->toneOptions.size() < 2)
            return;
    }
    setIsPinnedToneMenuPresented(presented);
}

// --- drafts, recall, recovery ---------------------------------------------

QString FlowStateMachine::currentDraft() const {
    // The flow's own result wins, and the coordinator's draft stands in while it is empty. Text
    // made of spaces is not empty here, so callers that care about blank drafts trim it
    // themselves.
    return m_generatedResult.isEmpty() ? m_app.generationCoordinator().outputDraft() : m_generatedResult;
}

std::optional<DraftSnapshot> FlowStateMachine::makeCurrentDraftSnapshot() const {
    const QString draft = currentDraft();
    if (draft.trimmed().isEmpty())
        return std::nullopt;
    return DraftSnapshot{draft, m_app.generationCoordinator().lastGenerationActionLabel(), m_app.clock().now()};
}

void FlowStateMachine::pushDraftSnapshot() {
    const auto snapshot = makeCurrentDraftSnapshot();
    if (!snapshot)
        return;
    auto history = m_draftHistory;
    history.append(*snapshot);
    setDraftHistory(history);
    // A new draft starts a new branch, so the variants that could be redone no longer follow from
    // it and are dropped.
    setDraftFuture({});
    // The newest entry is last, so trimming cuts from the front. If the limit were 10, an eleventh
    // entry would give mid(1) and lose the oldest.
    if (m_draftHistory.size() > maxDraftHistory)
        setDraftHistory(m_draftHistory.mid(m_draftHistory.size() - maxDraftHistory));
}

void FlowStateMachine::clearDraftHistory() {
    setDraftHistory({});
    setDraftFuture({});
}

bool FlowStateMachine::canUndoRefine() const {
    return !m_app.generationCoordinator().isGenerating() && !m_isRefining && !m_draftHistory.isEmpty();
}

bool FlowStateMachine::canRedoRefine() const {
    return !m_app.generationCoordinator().isGenerating() && !m_isRefining && !m_draftFuture.isEmpty();
}

void FlowStateMachine::undoRefine() {
    if (!canUndoRefine())
        return;
    // Undo moves one step between two stacks. With history [A, B], draft C and an empty future, it
    // leaves history [A], draft B and future [C]. The check above also guarantees a non-empty
    // list, which takeLast needs.
    auto history = m_draftHistory;
    const DraftSnapshot earlier = history.takeLast();
    setDraftHistory(history);
    if (const auto current = makeCurrentDraftSnapshot()) {
        auto future = m_draftFuture;
        future.append(*current);
        setDraftFuture(future);
    }
    // The text is written both here and in the coordinator, because currentDraft prefers this
    // field while other code reads outputDraft. Neither write goes through a notifying setter of
    // this class, hence the explicit signal and sync.
    m_generatedResult = earlier.text;
    m_app.generationCoordinator().setOutputDraft(earlier.text);
    emitChanged();
    syncCompanion();
    m_app.setLatestAction(QStringLiteral("Reverted to Previous"),
                          QStringLiteral("Restored an earlier variant of the draft."));
}

void FlowStateMachine::redoRefine() {
    if (!canRedoRefine())
        return;
    // This is undo in reverse: history [A], draft B and future [C] become history [A, B], draft C
    // and an empty future. The length limit is not applied again, since a step adds at most one
    // entry for the one that undo had taken out.
    auto future = m_draftFuture;
    const DraftSnapshot next = future.takeLast();
    setDraftFuture(future);
    if (const auto current = makeCurrentDraftSnapshot()) {
        auto history = m_draftHistory;
        history.append(*current);
        setDraftHistory(history);
    }
    m_generatedResult = next.text;
    m_app.generationCoordinator().setOutputDraft(next.text);
    emitChanged();
    syncCompanion();
    m_app.setLatestAction(QStringLiteral("Restored Refinement"),
                          QStringLiteral("Restored the next variant of the draft."));
}

void FlowStateMachine::captureLastGenerationSnapshot() {
    const auto &generation = m_app.generationCoordinator();
    LastGenerationSnapshot snapshot;
    // The coordinator's draft and the flow's result are saved separately, not as the one text
    // currentDraft would give, so a recall puts both back exactly as they were.
    snapshot.outputDraft = generation.outputDraft();
    snapshot.activeFlowGeneratedResult = m_generatedResult;
    snapshot.latestGenerationResponse = generation.latestGenerationResponse();
    snapshot.lastGenerationRequest = generation.lastGenerationRequest();
    snapshot.lastGenerationActionLabel = generation.lastGenerationActionLabel();
    snapshot.lastGenerationPreset = generation.lastGenerationPreset();
    snapshot.lastGenerationSourceText = generation.lastGenerationSourceText();
    snapshot.lastGenerationToneID = generation.lastGenerationToneID();
    snapshot.draftHistory = m_draftHistory;
    snapshot.draftFuture = m_draftFuture;
    snapshot.previouslyFocusedApp = m_app.captureCoordinator().previouslyFocusedApp();
    m_lastSnapshot = snapshot;
}

void FlowStateMachine::recallLastResult() {
    // Recall works from idle alone, so it cannot overwrite a flow that is still running.
    if (!m_activeFlowState.is(ActiveFlowState::Kind::idle) || !m_lastSnapshot)
        return;
    const LastGenerationSnapshot snapshot = *m_lastSnapshot;
    auto &generation = m_app.generationCoordinator();
    generation.setOutputDraft(snapshot.outputDraft);
    m_generatedResult = snapshot.activeFlowGeneratedResult;
    generation.restoreLastGeneration(snapshot);
    setDraftHistory(snapshot.draftHistory);
    setDraftFuture(snapshot.draftFuture);
    m_app.captureCoordinator().setPreviouslyFocusedApp(snapshot.previouslyFocusedApp);
    // The refine error and the last refine spec are not part of the snapshot. They are cleared so
    // that the recalled card does not offer to retry a refine from another flow.
    setLastRefineErrorMessage(std::nullopt);
    lastRefineErrorIsRetryable = false;
    generation.setLastRefineSpec(std::nullopt);
    m_app.setLatestAction(snapshot.lastGenerationActionLabel.value_or(QStringLiteral("Recalled Result")),
                          QStringLiteral("Re-opened your last generated draft."));
    // Dismissal removed the key filter, so it has to return with the card. The state is set last
    // because its sync builds the card from the text, label and history restored above.
    installPresetPickerKeyMonitor();
    setActiveFlowState(ActiveFlowState(ActiveFlowState::Kind::pinnedResult));
}

void FlowStateMachine::closePinnedResult() {
    // An existing snapshot is renewed so that a later recall brings back refined or undone text
    // and not the first draft. This must come before dismissFlow, which empties the result and the
    // history. If there was no snapshot, none is created.
    if (m_lastSnapshot)
        captureLastGenerationSnapshot();
    m_app.setLatestAction(QStringLiteral("Result Dismissed"), QStringLiteral("Closed the pinned result."));
    dismissFlow();
}

void FlowStateMachine::clearPinnedPermissionPrompt() {
    pinnedPermissionRecoveryMessage.reset();
    pinnedPermissionPrimaryAction.reset();
    pinnedPermissionSecondaryAction.reset();
    pinnedPermissionPrimaryActionTitle.reset();
    pinnedPermissionSecondaryActionTitle.reset();
    emitChanged();
    syncCompanion();
}

// The action is taken by value for a reason: callers pass the content of a field that dismissFlow
// resets while this method is still running.
void FlowStateMachine::performRecoveryAction(ActiveFlowRecoveryAction action) {
    auto &permissions = m_app.permissionsViewModel();
    // Going to the accessibility settings keeps a pinned result open, so its draft is still there
    // when the user returns. From any other state those two actions end the flow.
    const bool pinned = m_activeFlowState.is(ActiveFlowState::Kind::pinnedResult);
    switch (action) {
    case ActiveFlowRecoveryAction::retryCapture:
        m_app.captureCoordinator().setCaptureErrorMessage(std::nullopt);
        m_app.captureCoordinator().beginCapture();
        return;
    case ActiveFlowRecoveryAction::retryGeneration:
        m_app.generationCoordinator().regenerate();
        return;
    case ActiveFlowRecoveryAction::openScreenRecordingSettings:
        permissions.openScreenRecordingSettings();
        dismissFlow();
        return;
    case ActiveFlowRecoveryAction::openAccessibilitySettings:
        permissions.openAccessibilitySettings();
        if (!pinned)
            dismissFlow();
        return;
    case ActiveFlowRecoveryAction::revealAppInFinderForAccessibility:
        permissions.revealAppInFinder();
        permissions.openAccessibilitySettings();
        if (!pinned)
            dismissFlow();
        return;
    case ActiveFlowRecoveryAction::openAPIKeySettings:
        m_app.generationCoordinator().clearGenerationError();
        m_app.showSettingsWindow();
        dismissFlow();
        return;
    case ActiveFlowRecoveryAction::openLocalModelSettings:
        m_app.openSettings(SettingsTab::advanced);
        dismissFlow();
        return;
    case ActiveFlowRecoveryAction::dismissFlow:
        dismissFlow();
        return;
    }
}

// --- companion ----------------------------------------------------------

void FlowStateMachine::syncCompanion() {
    QPointer<FlowStateMachine> self(this);
    auto &companion = *m_companion;
    companion.setFlowState(m_activeFlowState);
    // The callbacks look up the action when they are clicked, not when they are made. One the
    // companion has kept from an earlier sync therefore runs the current action, or nothing once
    // it has been cleared.
    companion.setRecoveryActions(
        m_recoveryLabel, m_secondaryRecoveryLabel,
        [self] {
            if (self && self->activeFlowRecoveryAction)
                self->performRecoveryAction(*self->activeFlowRecoveryAction);
        },
        [self] {
            if (self && self->activeFlowSecondaryRecoveryAction)
                self->performRecoveryAction(*self->activeFlowSecondaryRecoveryAction);
        });
    companion.setKeyboardSubmenu(m_submenu);
    companion.setPresetPicker(m_picker, makePickerCallbacks());
    companion.refreshInteractivity();
    companion.setReplyIntent(m_replyIntent, makeReplyCallbacks());
    companion.refreshInteractivity();
    // Outside pinnedResult the state passed here is empty, which tells the companion that there is
    // no card.
    companion.setPinnedResult(makePinnedResultState(), makePinnedCallbacks());
    companion.refreshInteractivity();
}

std::optional<CompanionPinnedResultState> FlowStateMachine::makePinnedResultState() const {
    if (!m_activeFlowState.is(ActiveFlowState::Kind::pinnedResult))
        return std::nullopt;
    const auto &generation = m_app.generationCoordinator();
    const QString text = currentDraft();
    // A blank draft gives no card even in the pinned state.
    if (text.trimmed().isEmpty())
        return std::nullopt;
    CompanionPinnedResultState state;
    state.outputText = text;
    state.actionLabel = generation.lastGenerationActionLabel();
    state.sourceTextWasTruncated =
        generation.latestGenerationResponse() && generation.latestGenerationResponse()->sourceTextWasTruncated;
    // The same three conditions feed canRegenerate in handlePickerKey. Change them together, or
    // the button and Ctrl+R will disagree.
    state.canRegenerate = !generation.isGenerating() && !m_isRefining && generation.canRegenerate();
    state.isRefining = m_isRefining;
    state.refineErrorMessage = m_refineError;
    state.refineErrorIsRetryable = lastRefineErrorIsRetryable;
    state.canUndoRefine = canUndoRefine();
    state.canRedoRefine = canRedoRefine();
    if (const auto &preset = generation.lastGenerationPreset(); preset && preset->toneOptions.size() >= 2)
        state.availableTones = preset->toneOptions;
    state.currentToneID = generation.lastGenerationToneID();
    state.isToneMenuPresented = m_toneMenuPresented;
    state.permissionRecoveryMessage = pinnedPermissionRecoveryMessage;
    state.permissionPrimaryActionTitle = pinnedPermissionPrimaryActionTitle;
    state.permissionSecondaryActionTitle = pinnedPermissionSecondaryActionTitle;
    return state;
}

PresetPickerCallbacks FlowStateMachine::makePickerCallbacks() {
    // The companion keeps these callbacks and may call one late, so each checks a guarded pointer
    // before it touches the flow.
    QPointer<FlowStateMachine> self(this);
    PresetPickerCallbacks callbacks;
    callbacks.onSelectPreset = [self](const PresetOption &preset, const std::optional<QString> &toneID) {
        if (self)
            self->m_app.generationCoordinator().runPreset(preset, toneID);
    };
    callbacks.onRetryCapture = [self] {
        if (self)
            self->retryCaptureFromPicker();
    };
    callbacks.onEditText = [self] {
        if (self)
            self->m_app.ocrCoordinator().beginManualEntry();
    };
    callbacks.onSubmitManualText = [self](const QString &text) {
        if (self)
            self->m_app.ocrCoordinator().submitManualText(text);
    };
    callbacks.onCancelManualEntry = [self] {
        if (self)
            self->m_app.ocrCoordinator().cancelManualEntry();
    };
    callbacks.onClose = [self] {
        if (self)
            self->dismissWithoutGenerating();
    };
    callbacks.onOpenContextDefaults = [self] {
        if (self)
            self->openContextDefaults();
    };
    return callbacks;
}

ReplyIntentCallbacks FlowStateMachine::makeReplyCallbacks() {
    QPointer<FlowStateMachine> self(this);
    ReplyIntentCallbacks callbacks;
    callbacks.onUpdateReplyIntentText = [self](const QString &text) {
        if (self)
            self->updateReplyIntentText(text);
    };
    // Choosing a suggestion replaces whatever was typed, through the same path as typing.
    callbacks.onSelectReplySuggestion = [self](const QString &suggestion) {
        if (self)
            self->updateReplyIntentText(suggestion);
    };
    callbacks.onSelectReplyTone = [self](const QString &toneID) {
        if (self)
            self->selectReplyTone(toneID);
    };
    callbacks.onGenerateReplyPreview = [self] {
        if (self)
            self->m_app.generationCoordinator().generateReplyFromIntent(false);
    };
    callbacks.onGenerateReplyAndPaste = [self] {
        if (self)
            self->m_app.generationCoordinator().generateReplyFromIntent(true);
    };
    callbacks.onBackReplyIntent = [self] {
        if (!self)
            return;
        // Cancelling here also covers the case without a card, where backFromReplyIntent returns
        // before it reaches its own cancel.
        self->m_app.generationCoordinator().cancelReplySuggestions();
        self->backFromReplyIntent();
    };
    callbacks.onCloseReplyIntent = [self] {
        if (!self)
            return;
        self->m_app.generationCoordinator().cancelReplySuggestions();
        self->closeReplyIntent();
    };
    return callbacks;
}

PinnedResultCallbacks FlowStateMachine::makePinnedCallbacks() {
    QPointer<FlowStateMachine> self(this);
    // Wraps an action in the check that the flow still exists and passes the flow in as a
    // reference. It produces callbacks without parameters, so those that receive a value from the
    // companion repeat the check by hand.
    auto run = [self](auto fn) {
        return [self, fn] {
            if (self)
                fn(*self);
        };
    };
    PinnedResultCallbacks callbacks;
    callbacks.onCopyPinnedResult = run([](FlowStateMachine &flow) { flow.copyPinnedResult(); });
    callbacks.onRegeneratePinnedResult =
        run([](FlowStateMachine &flow) { flow.m_app.generationCoordinator().regenerate(); });
    callbacks.onClosePinnedResult = run([](FlowStateMachine &flow) { flow.closePinnedResult(); });
    callbacks.onRefinePinnedResult = [self](RefineAction action) {
        if (self)
            self->m_app.generationCoordinator().refine(RefineSpec::canned(action), false);
    };
    callbacks.onRetryRefinePinnedResult = run([](FlowStateMachine &flow) { flow.retryRefine(); });
    callbacks.onDismissRefineErrorPinnedResult = run([](FlowStateMachine &flow) { flow.dismissRefineError(); });
    callbacks.onFreeFormRefinePinnedResult = [self](const QString &instruction, bool pasteAfter) {
        if (self)
            self->m_app.generationCoordinator().refineFreeForm(instruction, pasteAfter);
    };
    callbacks.onUndoRefinePinnedResult = run([](FlowStateMachine &flow) { flow.undoRefine(); });
    callbacks.onRedoRefinePinnedResult = run([](FlowStateMachine &flow) { flow.redoRefine(); });
    callbacks.onSelectPinnedTone = [self](const QString &toneID) {
        if (self)
            self->m_app.generationCoordinator().regenerateWithTone(toneID);
    };
    callbacks.onSetPinnedToneMenuPresented = [self](bool presented) {
        if (self)
            self->setPinnedToneMenuPresented(presented);
    };
    // The action is tested at click time because clearPinnedPermissionPrompt may have removed it
    // since the title was shown.
    callbacks.onPinnedPermissionPrimaryAction = run([](FlowStateMachine &flow) {
        if (flow.pinnedPermissionPrimaryAction)
            flow.performRecoveryAction(*flow.pinnedPermissionPrimaryAction);
    });
    callbacks.onPinnedPermissionSecondaryAction = run([](FlowStateMachine &flow) {
        if (flow.pinnedPermissionSecondaryAction)
            flow.performRecoveryAction(*flow.pinnedPermissionSecondaryAction);
    });
    return callbacks;
}

void FlowStateMachine::copyPinnedResult() {
    auto &generation = m_app.generationCoordinator();
    // The card closes only when the copy reports success; after a failure the draft stays on
    // screen. Ctrl+C and the copy button both come through here.
    if (generation.copyToPasteboard(generation.currentDraftTextValue()))
        closePinnedResult();
}

void FlowStateMachine::retryRefine() {
    auto &generation = m_app.generationCoordinator();
    // The spec is copied before the call, so refine may replace the stored one while it works.
    // With no earlier refine this does nothing.
    if (const auto spec = generation.lastRefineSpec())
        generation.refine(*spec, false);
}

void FlowStateMachine::dismissRefineError() {
    setLastRefineErrorMessage(std::nullopt);
    lastRefineErrorIsRetryable = false;
}

void FlowStateMachine::noteFirstWorkflowSuccess() {
    // This runs on each state change, so states that do not show a finished result are filtered
    // out. A later pinned or completed state is reported again, with the draft as it stands at
    // that moment.
    if (!m_activeFlowState.is(ActiveFlowState::Kind::pinnedResult) &&
        !m_activeFlowState.is(ActiveFlowState::Kind::completed))
        return;
    m_app.permissionsViewModel().noteFirstWorkflowSuccess(m_activeFlowState, currentDraft());
}

} // namespace vexlo
