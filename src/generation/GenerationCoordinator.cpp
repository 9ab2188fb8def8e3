/*
 * Runs a preset on captured text or an image and takes the draft from the provider to the
 * clipboard and the window the user came from; refining, regenerating and reply suggestions build
 * on the same pieces. Entry points build a request for startGeneration(), which clears the
 * previous draft's state and spawns generationBody(), which in turn ends in deliver(). The tasks
 * share this object's fields and the flow state machine, so a body resuming after a wait checks
 * that the object still exists, and that its token is not cancelled, before it publishes a result.
 */
#include "generation/GenerationCoordinator.h"

#include "app/AppServices.h"
#include "app/AppState.h"
#include "app/PermissionsViewModel.h"
#include "app/ProviderSettingsViewModel.h"
#include "base/Text.h"
#include "capture/CaptureCoordinator.h"
#include "capture/FlowStateMachine.h"
#include "capture/OCRCoordinator.h"
#include "generation/InstructionComposer.h"
#include "generation/PresetStore.h"
#include "generation/UserProfile.h"

#include <QNetworkReply>
#include <QRegularExpression>

#include <cmath>

VEXLO_LOGGING_CATEGORY(lcPipelineTimings, "pipeline-timings")

namespace vexlo {

namespace {

// What a reply from the intent card adds to its instructions.
const QString kReplyIntentPrefix = QStringLiteral("Reply intent from user: ");

// The preset's instructions with the reply-intent line after them.
QString withIntentLine(const std::optional<QString> &instructions, const QString &intentLine) {
    // Blank instructions yield the intent line alone, without empty lines before it. "Be brief. "
    // with the intent "yes" becomes "Be brief.", an empty line, then "Reply intent from user:
    // yes".
    const QString composed = instructions.value_or(QString()).trimmed();
    return composed.isEmpty() ? intentLine : composed + QStringLiteral("\n\n") + intentLine;
}

using FlowKind = ActiveFlowState::Kind;
using namespace std::chrono_literals;

// In order: how long a run shows as thinking before it shows as drafting, how long the copied
// state stays up before delivery goes on, and the gap between activating the target window and
// pasting into it.
constexpr auto kPhaseDelay = 1200ms;
constexpr auto kCopiedPause = 650ms;
constexpr auto kPastePause = 80ms;

// These are the same five cases for which generationBody() offers a retry, so a change here
// belongs there too. A case added to the enum later falls to the default and gets no retry.
bool isRetryableRefineError(const GenerationProviderError &error) {
    using C = GenerationProviderError::Case;
    switch (error.kind()) {
    case C::rateLimited:
    case C::network:
    case C::localModelLoadFailed:
    case C::transport:
    case C::emptyResponse:
        return true;
    default:
        return false;
    }
}

// Each character is replaced one for one, so the length stays the same and runs of spaces are not
// merged: a line break followed by a tab gives two spaces. The reply card uses this for its
// preview and keeps the untouched text beside it.
QString replacedLineBreaks(QString text) {
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    return text;
}

// Trims spaces and tabs only (line breaks stay).
QString trimBlanks(const QString &text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    // isSpace() is also true for line separators, so each of them is taken out again by hand. A
    // line break stops the scan, which means that blanks on its inner side stay: "a" with a space
    // and a line break after it comes back unchanged. A text of blanks alone gives an empty
    // string.
    auto blank = [](QChar c) { return c.isSpace() && c != QLatin1Char('\n') && c != QLatin1Char('\r') &&
                                      c != QChar(0x2028) && c != QChar(0x2029) && c != QChar(0x0B) &&
                                      c != QChar(0x0C) && c != QChar(0x85); };
    while (start < end && blank(text.at(start)))
        ++start;
    while (end > start && blank(text.at(end - 1)))
        --end;
    return text.mid(start, end - start);
}

} // namespace

GenerationCoordinator::GenerationCoordinator(AppState &app, QObject *parent) : QObject(parent), m_app(app) {}

// A body that resumes after this finds its QPointer null and returns before it uses a member.
GenerationCoordinator::~GenerationCoordinator() {
    m_generationTask.cancel();
    m_phaseTransitionTask.cancel();
    m_refineTask.cancel();
    m_replySuggestionTask.cancel();
}

void GenerationCoordinator::setOutputDraft(QString draft) {
    m_outputDraft = std::move(draft);
    emitChanged();
}

// Brings back what regenerate() and regenerateWithTone() work from. The draft text and the result
// mode are not set here and stay as they are.
void GenerationCoordinator::restoreLastGeneration(const LastGenerationSnapshot &snapshot) {
    m_latestResponse = snapshot.latestGenerationResponse;
    m_lastRequest = snapshot.lastGenerationRequest;
    m_lastActionLabel = snapshot.lastGenerationActionLabel;
    m_lastPreset = snapshot.lastGenerationPreset;
    m_lastSourceText = snapshot.lastGenerationSourceText;
    m_lastToneID = snapshot.lastGenerationToneID;
    emitChanged();
}

// --- helpers ------------------------------------------------------------

PresetTone GenerationCoordinator::resolveTone(const PresetOption &preset, const std::optional<QString> &toneID) {
    // Tries the wanted tone, then the preset's default, then its first tone, so an ID the preset
    // does not have still gives a usable tone. An empty PresetTone comes back only for a preset
    // without tones, which the callers in this file turn away beforehand.
    const QString wanted = toneID.value_or(preset.resolvedDefaultToneID());
    if (auto tone = preset.toneWithID(wanted))
        return *tone;
    if (auto tone = preset.toneWithID(preset.resolvedDefaultToneID()))
        return *tone;
    return preset.toneOptions.isEmpty() ? PresetTone{} : preset.toneOptions.first();
}

// A language set on the tone wins over the preset's behaviour: a tone with "French" gives "French"
// even in a preset that preserves the source language. Without one, the preset decides between
// matching the source and English.
QString GenerationCoordinator::targetLanguage(const PresetOption &preset, const PresetTone &tone) {
    if (tone.language)
        return *tone.language;
    return preset.languageBehavior == PresetLanguageBehavior::preserveSource ? matchSourceLanguage
                                                                             : QStringLiteral("English");
}

// The tone is named only where there is a choice: "Reply" with the tones Warm and Formal gives
// "Reply (Warm)", and with Warm alone it gives "Reply".
QString GenerationCoordinator::actionLabel(const PresetOption &preset, const PresetTone &tone) {
    if (preset.toneOptions.size() >= 2)
        return preset.label + QStringLiteral(" (") + tone.label + QStringLiteral(")");
    return preset.label;
}

// Tells a request that was aborted from one that failed. A timeout can carry the same network
// code, so timedOut() is tested as well, and a timeout stays an error the user gets to see. An
// underlying error that is null or of another type makes the cast null and the answer false.
bool GenerationCoordinator::isCancelledTransport(const GenerationProviderError &error) {
    if (error.kind() != GenerationProviderError::Case::transport)
        return false;
    const auto transport = std::dynamic_pointer_cast<const NetworkTransportError>(error.underlying());
    return transport && transport->code() == int(QNetworkReply::OperationCanceledError) && !transport->timedOut();
}

// msecsTo() already gives whole milliseconds, so the result is the plain difference, negative when
// the second time lies before the first.
qint64 GenerationCoordinator::roundedMilliseconds(const QDateTime &from, const QDateTime &to) {
    return qint64(std::round(double(from.msecsTo(to))));
}

// Leaves the source text and the image unset. The caller must add the one that fits the mode
// before it starts the run.
GenerationRequest GenerationCoordinator::presetRequest(const PresetOption &preset, const PresetTone &tone,
                                                       GenerationRequestSourceMode mode) const {
    GenerationRequest request;
    request.sourceMode = mode;
    request.preset = preset.presetID;
    request.tone = tone.id;
    request.language = targetLanguage(preset, tone);
    request.instructions = composedInstructions(preset, tone);
    return request;
}

// Clears the picker's state and resets the OCR coordinator, so the caller must have copied the
// source text or image out of them first. The key monitor removed here is installed again by
// startGeneration().
void GenerationCoordinator::closePickerForRun(FlowStateMachine &flow) {
    flow.setCompanionPresetPickerState(std::nullopt);
    flow.setPresetPickerKeyboardSubmenuField(std::nullopt);
    flow.removePresetPickerKeyMonitor();
    m_app.ocrCoordinator().reset();
}

// Composed from the profile and the clock at the moment of the call. regenerate() therefore
// repeats the text of the earlier run, while a run with another tone gets a newly composed one.
QString GenerationCoordinator::composedInstructions(const PresetOption &preset, const PresetTone &tone) const {
    return composeInstructions(preset, tone, m_app.userProfileStore().profile(), m_app.clock().now()).text;
}

// Copies the whole set, changes the field the member pointer names and writes the set back, so the
// other durations survive. An empty value clears the field.
void GenerationCoordinator::setPipelineDuration(std::optional<qint64> PipelineTimings::*field,
                                                std::optional<qint64> value) {
    PipelineTimings timings = m_app.pipelineTimingsStore();
    timings.*field = value;
    m_app.setPipelineTimingsStore(timings);
}

void GenerationCoordinator::clearGenerationError() {
    m_errorMessage.reset();
    m_errorIsRetryable = false;
    m_errorRequiresAPIKey = false;
    emitChanged();
}

// refine() tests the same three conditions itself, so they must be kept in step.
bool GenerationCoordinator::canRefine() const {
    return !m_isGenerating && !m_app.flowStateMachine().isRefining() && !currentDraftTextValue().isEmpty();
}

QString GenerationCoordinator::currentDraftTextValue() const {
    // The editable draft wins over the flow's result unless it is blank: a draft of two spaces
    // beside the result "Hi" gives "Hi". The chosen text is returned untrimmed.
    if (!m_outputDraft.trimmed().isEmpty())
        return m_outputDraft;
    return m_app.flowStateMachine().activeFlowGeneratedResult();
}

// --- running a preset ---------------------------------------------------

void GenerationCoordinator::runPreset(const PresetOption &preset, const std::optional<QString> &toneID) {
    auto &flow = m_app.flowStateMachine();
    // A picker opened on an image must branch off before the OCR text is read; with no text there,
    // the test for an empty source below would end the run.
    if (const auto &picker = flow.companionPresetPickerState();
        picker && picker->sourceMode == GenerationRequestSourceMode::visionImage) {
        runPresetOnImage(preset, toneID);
        return;
    }
    const QString source = m_app.ocrCoordinator().ocrEditedText().trimmed();
    // A blank source or a run already under way ends the call before anything is changed.
    if (source.isEmpty() || m_isGenerating)
        return;
    // A preset without tones cannot run; nothing happens.
    if (preset.toneOptions.isEmpty())
        return;
    m_replySuggestionTask.cancel();
    const PresetTone tone = resolveTone(preset, toneID);
    m_app.ocrCoordinator().setLatestOCRText(source);
    flow.activeFlowSelectedPreset = preset;
    flow.activeFlowSelectedToneID = tone.id;
    // A reply does not start generating here. The card first asks what the reply should say, and
    // generateReplyFromIntent() goes on from there; the OCR coordinator is reset only at that
    // point.
    if (preset.kind == PresetOption::Kind::reply) {
        openReplyIntentCard(preset, tone, source, std::nullopt);
        return;
    }
    closePickerForRun(flow);
    GenerationRequest request = presetRequest(preset, tone, GenerationRequestSourceMode::ocrText);
    request.sourceText = source;
    startGeneration(request, actionLabel(preset, tone), preset, source, tone.id, GenerationResultMode::presetDefault);
}

// The one place that spawns generationBody(). Older tasks are cancelled before the flow is
// cleared, so they cannot write into the new run's state. The first phase is shown at once rather
// than when the body begins. m_isGenerating is set only inside the body, so m_runAwaitingStart
// covers the time until then, and stopForNewCapture() looks at both.
void GenerationCoordinator::startGeneration(const GenerationRequest &request, const QString &label,
                                            const std::optional<PresetOption> &preset,
                                            const std::optional<QString> &sourceText,
                                            const std::optional<QString> &toneID, GenerationResultMode mode) {
    m_generationTask.cancel();
    m_phaseTransitionTask.cancel();
    m_replySuggestionTask.cancel();
    // A refine still in flight would otherwise land on the new draft.
    if (m_refineTask.isValid() || m_app.flowStateMachine().isRefining())
        cancelRefine();
    m_lastResultMode = mode;

    auto &flow = m_app.flowStateMachine();
    flow.cancelFlowCompletion();
    flow.clearRecoveryActions();
    flow.clearPinnedPermissionPrompt();
    flow.clearDraftHistory();
    // The new draft starts clean: nothing of the previous draft's refine (its
    // error, its Retry, its instruction) or its open tone menu carries over.
    flow.lastRefineErrorIsRetryable = false;
    flow.setLastRefineErrorMessage(std::nullopt);
    m_lastRefineSpec.reset();
    if (flow.isPinnedToneMenuPresented())
        flow.setIsPinnedToneMenuPresented(false);
    flow.setActiveFlowState(initialPhase());
    flow.installPresetPickerKeyMonitor();
    m_runAwaitingStart = true;

    // The run owns copies of its arguments. regenerate() passes references to this object's own
    // last-run fields, which generationBody() overwrites.
    Run run{request, label, preset, sourceText, toneID, mode};
    QPointer<GenerationCoordinator> self(this);
    m_generationTask = spawn([self, run](CancelTokenPtr token) -> QCoro::Task<> {
        if (!self)
            co_return;
        co_await self->generationBody(run, token);
    });
}

// Picks what the flow shows before the provider is asked. Just a local model that is not in memory
// yet starts as loading; a remote provider or a loaded model starts as thinking. startGeneration()
// and generationBody() both call it, so the two agree unless settings or model state change in
// between.
ActiveFlowState GenerationCoordinator::initialPhase() const {
    const auto &settings = m_app.providerSettingsViewModel();
    if (settings.selectedProvider() != ProviderOption::mlxLocal)
        return FlowKind::thinking;
    const bool vision = m_app.captureUnderstandingMode() == CaptureUnderstandingMode::visionImage;
    const QString wanted = vision ? settings.localVisionModelID() : settings.localModelID();
    return modelManager(vision).isLoaded(wanted) ? ActiveFlowState(FlowKind::thinking)
                                                 : ActiveFlowState(FlowKind::loadingModel);
}

// A cancel nobody asked for, with the local provider, means that the model's load was dropped, so
// the user gets the load failure for that model and the prefix goes unused. Other providers get
// the prefix and the error's own description.
QString GenerationCoordinator::unrequestedCancelMessage(const CancelledError &error, const QString &prefix) const {
    const auto &settings = m_app.providerSettingsViewModel();
    if (settings.selectedProvider() != ProviderOption::mlxLocal)
        return prefix + error.description();
    const bool vision = m_app.captureUnderstandingMode() == CaptureUnderstandingMode::visionImage;
    return GenerationProviderError::localModelLoadFailed(vision ? settings.localVisionModelID()
                                                                : settings.localModelID())
        .description();
}

// Called on each way out of generationBody() while the object lives. After cancelGeneration() or a
// newer startGeneration() the token no longer belongs to m_generationTask, so an old run that
// finishes late leaves the new run's flag and timer alone.
void GenerationCoordinator::endRun(const CancelTokenPtr &token) {
    // Only the run that owns the coordinator's state may end it.
    if (!m_generationTask.isSameTask(token))
        return;
    TaskHandle::cancelAndClear(m_phaseTransitionTask);
    m_isGenerating = false;
    emitChanged();
    // The card was pushed while the run still held the coordinator, with
    // regenerate and the tone menu off; push it again now that they apply.
    m_app.flowStateMachine().syncCompanion();
}

// Records the run, makes sure a local model is present and warm, asks the provider, stores the
// answer and delivers it. m_isGenerating is set before the first wait and stays set through
// delivery until endRun(), and the other entry points refuse to start meanwhile. Each exit with
// the object still alive must go through endRun(), or the flag would stay on and block later runs.
QCoro::Task<> GenerationCoordinator::generationBody(Run run, CancelTokenPtr token) {
    QPointer<GenerationCoordinator> self(this);
    auto &flow = m_app.flowStateMachine();
    m_runAwaitingStart = false;
    flow.clearLastGenerationSnapshot();
    // Recorded before anything can fail, and kept after a failure, so that regenerate() can repeat
    // this very run.
    m_lastRequest = run.request;
    m_lastActionLabel = run.actionLabel;
    m_lastPreset = run.preset;
    m_lastSourceText = run.sourceText;
    m_lastToneID = run.toneID;
    m_lastResultMode = run.mode;
    // The request holds its own image, so the capture coordinator's copy can go.
    if (run.request.sourceMode == GenerationRequestSourceMode::visionImage)
        m_app.captureCoordinator().setLatestVisionImagePayload(std::nullopt);
    flow.activeFlowSelectedPreset = run.preset;
    flow.activeFlowSelectedToneID = run.toneID;
    clearGenerationError();
    const bool local = m_app.providerSettingsViewModel().selectedProvider() == ProviderOption::mlxLocal;
    m_app.setLatestAction(QStringLiteral("Generating ") + run.actionLabel,
                          QStringLiteral("Running through ") +
                              (local ? QStringLiteral("Local (MLX)") : QStringLiteral("OpenAI-Compatible API")) +
                              QStringLiteral("..."));
    m_outputDraft.clear();
    m_latestResponse.reset();
    // Cleared up front, so a run that fails or needs no model load does not show the durations of
    // the run before.
    setPipelineDuration(&PipelineTimings::generationDurationMS, std::nullopt);
    setPipelineDuration(&PipelineTimings::modelLoadDurationMS, std::nullopt);
    m_phase = GenerationPhase::thinking;
    flow.setActiveFlowState(initialPhase());
    m_isGenerating = true;
    emitChanged();

    try {
        // Asked before warming, so that a model absent from disk leads to the download prompt and
        // not to a load failure.
        if (local) {
            const bool downloaded = co_await m_app.providerSettingsViewModel().isActiveLocalModelDownloaded();
            if (!self || token->isCancelled()) {
                if (self)
                    endRun(token);
                co_return;
            }
            if (!downloaded) {
                reportMissingModel();
                endRun(token);
                co_return;
            }
        }
        const qint64 loadStart = m_app.clock().monotonicMs();
        // True means that a warm-up was attempted, even one that failed, and the time of the
        // attempt is recorded: from 1000 to 3500 on the monotonic clock gives 2500 ms. A remote
        // provider or a model already in memory gives false and leaves the duration empty. A
        // failed load comes out of generate() below.
        const bool loaded = co_await warmLocalModelIfNeeded(token);
        if (!self)
            co_return;
        if (loaded)
            setPipelineDuration(&PipelineTimings::modelLoadDurationMS, m_app.clock().monotonicMs() - loadStart);
        if (token->isCancelled()) {
            endRun(token);
            co_return;
        }
        // The timer towards drafting starts only now, so time spent loading the model does not
        // count against the thinking phase.
        flow.setActiveFlowState(FlowKind::thinking);
        schedulePhaseTransition();

        // The shared pointer in this coroutine's frame keeps the provider alive through the wait.
        std::shared_ptr<GenerationProvider> provider = m_app.providerSettingsViewModel().makeProvider();
        GenerationResponse response = co_await provider->generate(run.request, token);
        if (!self)
            co_return;
        if (token->isCancelled()) {
            endRun(token);
            co_return;
        }
        m_latestResponse = response;
        m_outputDraft = response.outputText;
        flow.setActiveFlowGeneratedResult(response.outputText);
        // Must stop before delivery, because m_isGenerating is still true. With an answer after
        // 900 ms, the copied state shows from 900 to 1550 ms, and a timer firing at 1200 ms would
        // put drafting over it.
        TaskHandle::cancelAndClear(m_phaseTransitionTask);
        const qint64 ms = roundedMilliseconds(response.timing.startedAt, response.timing.finishedAt);
        setPipelineDuration(&PipelineTimings::generationDurationMS, ms);
        qCDebug(lcPipelineTimings, "generation duration: %lld ms, provider: %s, model: %s", ms,
                qPrintable(response.providerName), qPrintable(response.modelName));
        m_app.setLatestAction(QStringLiteral("Text Generated"), response.providerName + QStringLiteral(" • ") +
                                                                   response.modelName + QStringLiteral(" • ") +
                                                                   QString::number(ms) + QStringLiteral(" ms"));
        // Recorded only after a successful answer, so a failed run does not change the remembered
        // tone.
        if (run.preset && run.toneID)
            m_app.presetStore().recordLastUsedTone(run.preset->presetID, *run.toneID);
        // Taken while the draft and the flow's state are both in place, before delivery can
        // complete the flow.
        flow.captureLastGenerationSnapshot();
        emitChanged();
        co_await deliver(response, token);
        if (self)
            endRun(token);
    } catch (const GenerationProviderError &error) {
        if (!self)
            co_return;
        // An aborted network request ends the run quietly even when it surfaces as a provider
        // error, so the user sees no failure for a cancel.
        if (token->isCancelled() || isCancelledTransport(error)) {
            endRun(token);
            co_return;
        }
        using C = GenerationProviderError::Case;
        // Sorts the errors by what the user can do next: download a model, enter an API key, try
        // again, or just dismiss.
        switch (error.kind()) {
        case C::localModelNotDownloaded:
            reportMissingModel();
            break;
        case C::invalidAPIKey:
        case C::missingAPIKey:
            failGeneration(error.description(), false, true);
            break;
        case C::rateLimited:
        case C::network:
        case C::localModelLoadFailed:
        case C::transport:
        case C::emptyResponse:
            failGeneration(error.description(), true, false);
            break;
        default:
            failGeneration(error.description(), false, false);
            break;
        }
        endRun(token);
    } catch (const CancelledError &error) {
        if (!self)
            co_return;
        // Only the run's own cancel ends it quietly; a cancel it did not ask
        // for (a local model's load replaced or dropped under it) is a failure
        // the user can retry, never a flow left thinking.
        if (!token->isCancelled())
            failGeneration(unrequestedCancelMessage(error, QStringLiteral("Unexpected generation error: ")), true,
                           false);
        endRun(token);
    } catch (const Error &error) {
        if (!self)
            co_return;
        // These errors carry no case to sort by, so the user is offered a retry. Handlers are
        // tried in order, which is why the more general types stand below the specific ones.
        if (!token->isCancelled())
            failGeneration(QStringLiteral("Unexpected generation error: ") + error.description(), true, false);
        endRun(token);
    } catch (const std::exception &error) {
        if (!self)
            co_return;
        if (!token->isCancelled())
            failGeneration(QStringLiteral("Unexpected generation error: ") + QString::fromUtf8(error.what()), true,
                           false);
        endRun(token);
    }
}

// Moves the display from thinking to drafting by time alone; it says nothing about the provider's
// progress. The task captures the clock by itself, so starting the sleep does not go through the
// coordinator.
void GenerationCoordinator::schedulePhaseTransition() {
    QPointer<GenerationCoordinator> self(this);
    Clock *clock = &m_app.clock();
    m_phaseTransitionTask = spawn([self, clock](CancelTokenPtr token) -> QCoro::Task<> {
        try {
            co_await clock->sleep(kPhaseDelay, token);
        } catch (const CancelledError &) {
        }
        // The cancelled sleep was swallowed above, so the token decides here. m_isGenerating is
        // tested as well, so that a run already over is not shown as drafting.
        if (token->isCancelled() || !self || !self->m_isGenerating)
            co_return;
        self->m_phase = GenerationPhase::drafting;
        emit self->changed();
        self->m_app.flowStateMachine().setActiveFlowState(FlowKind::drafting);
    });
}

// Reached from the check before the run and from a provider that reports the model missing.
// Neither error flag is set, since the way out is the model settings and not a retry or a key. The
// capture mode decides whether the vision or the text model is named.
void GenerationCoordinator::reportMissingModel() {
    m_app.setLatestAction(QStringLiteral("Local Model Download Required"),
                          QStringLiteral("Local (MLX) needs at least one downloaded model before generation can start."));
    m_outputDraft.clear();
    m_latestResponse.reset();
    m_errorMessage = GenerationProviderError::localModelNotDownloaded(
                         m_app.captureUnderstandingMode() == CaptureUnderstandingMode::visionImage
                             ? m_app.providerSettingsViewModel().localVisionModelID()
                             : m_app.providerSettingsViewModel().localModelID())
                         .description();
    m_errorIsRetryable = false;
    m_errorRequiresAPIKey = false;
    emitChanged();
    m_app.flowStateMachine().fail(QStringLiteral("Download a model first"),
                                  ActiveFlowRecoveryAction::openLocalModelSettings, std::nullopt,
                                  ActiveFlowRecoveryAction::dismissFlow);
}

// Updates the coordinator's error fields and emits the change before the flow fails, so listeners
// to either find the message in place. The API key takes precedence over a retry in choosing the
// main action; the callers do not set both flags.
void GenerationCoordinator::failGeneration(const QString &message, bool retryable, bool requiresAPIKey) {
    m_app.setLatestAction(QStringLiteral("Generation Failed"), message);
    m_outputDraft.clear();
    m_latestResponse.reset();
    m_errorMessage = message;
    m_errorIsRetryable = retryable;
    m_errorRequiresAPIKey = requiresAPIKey;
    emitChanged();
    auto &flow = m_app.flowStateMachine();
    if (requiresAPIKey)
        flow.fail(message, ActiveFlowRecoveryAction::openAPIKeySettings, std::nullopt,
                  ActiveFlowRecoveryAction::dismissFlow);
    else if (retryable)
        flow.fail(message, ActiveFlowRecoveryAction::retryGeneration, std::nullopt,
                  ActiveFlowRecoveryAction::dismissFlow);
    else
        flow.fail(message, ActiveFlowRecoveryAction::dismissFlow);
}

// Also stops a run that was spawned but has not begun, because its task handle is already valid.
// Clearing the handle makes the old body's endRun() do nothing, so everything it would have reset
// is reset here.
void GenerationCoordinator::cancelGeneration() {
    if (!m_isGenerating && !m_generationTask.isValid())
        return;
    TaskHandle::cancelAndClear(m_generationTask);
    TaskHandle::cancelAndClear(m_phaseTransitionTask);
    m_isGenerating = false;
    m_runAwaitingStart = false;
    m_outputDraft.clear();
    m_latestResponse.reset();
    clearGenerationError();
    m_app.setLatestAction(QStringLiteral("Generation Cancelled"),
                          QStringLiteral("Stopped before the draft was returned."));
    m_app.flowStateMachine().dismissFlow();
}

void GenerationCoordinator::stopForNewCapture() {
    // A refine-and-paste would otherwise paste into the window of the new capture.
    if (m_refineTask.isValid() || m_app.flowStateMachine().isRefining())
        cancelRefine();
    // cancelGeneration() also reports a cancellation and dismisses the flow, so it is called only
    // for a run under way or about to start.
    if (m_isGenerating || m_runAwaitingStart)
        cancelGeneration();
}

// --- delivery -----------------------------------------------------------

bool GenerationCoordinator::copyToPasteboard(const QString &text) {
    // A blank draft leaves the clipboard as it was and counts as a failed copy, which makes the
    // callers pin instead of paste. Other text is copied untrimmed.
    if (text.trimmed().isEmpty())
        return false;
    return m_app.platform().clipboard->setText(text);
}

// Copies the draft, shows that for a moment, then pastes or pins. Unless the run is cancelled, it
// ends either with the flow completed by the paste or with the draft pinned. The caller still has
// to end the run.
QCoro::Task<> GenerationCoordinator::deliver(GenerationResponse response, CancelTokenPtr token) {
    QPointer<GenerationCoordinator> self(this);
    auto &flow = m_app.flowStateMachine();
    const bool copied = copyToPasteboard(response.outputText);
    if (copied) {
        flow.setActiveFlowState(FlowKind::copied);
        try {
            co_await m_app.clock().sleep(kCopiedPause, token);
        } catch (const CancelledError &) {
        }
        if (!self || token->isCancelled())
            co_return;
    }
    bool paste = false;
    // The mode says how the run was asked for. The default follows the preset and pastes unless
    // the preset always pins; a run without a preset pastes. An explicit request to paste
    // overrides a preset that pins, and an explicit pin overrides one that pastes.
    switch (m_lastResultMode) {
    case GenerationResultMode::presetDefault:
        paste = !m_lastPreset || m_lastPreset->resultBehavior != PresetResultBehavior::alwaysPin;
        break;
    case GenerationResultMode::pasteIfPossible:
        paste = true;
        break;
    case GenerationResultMode::pinOnly:
        paste = false;
        break;
    }
    // A failed copy never pastes: the clipboard still holds whatever was there
    // before (perhaps a password), which must not land in another window.
    if (paste && copied) {
        const bool pasted = co_await pasteIntoPreviousApp(token);
        if (!self || token->isCancelled())
            co_return;
        // pasteIntoPreviousApp() has already recorded why it did not paste, so only the state
        // changes here.
        if (!pasted)
            flow.setActiveFlowState(FlowKind::pinnedResult);
    } else {
        if (!copied)
            reportCopyFailedAndPinned();
        // No paste was tried on this path, so a permission prompt from an earlier attempt would
        // not apply.
        flow.clearPinnedPermissionPrompt();
        flow.setActiveFlowState(FlowKind::pinnedResult);
    }
}

void GenerationCoordinator::reportCopyFailedAndPinned() {
    m_app.setLatestAction(QStringLiteral("Draft Pinned"),
                          QStringLiteral("Could not copy the draft to the clipboard. Your draft was pinned."));
}

// Pastes the clipboard's content, so the caller must have copied the draft first. True comes back
// only after a confirmed paste, with the flow already completed. On false the caller pins the
// draft; unless the attempt was cancelled, the reason is already in the latest action. Shared by
// deliver() and refineBody().
QCoro::Task<bool> GenerationCoordinator::pasteIntoPreviousApp(CancelTokenPtr token) {
    QPointer<GenerationCoordinator> self(this);
    auto &permissions = m_app.permissionsViewModel();
    auto &flow = m_app.flowStateMachine();
    // Refreshed right before the test, since the user may have changed the permission in the
    // system settings meanwhile.
    permissions.refreshAccessibilityState();
    if (permissions.accessibilityPermissionState() != AccessibilityPermissionState::granted) {
        m_app.setLatestAction(QStringLiteral("Accessibility Needed"),
                              QStringLiteral("Paste requires Accessibility permission. Your draft was copied and pinned."));
        flow.pinnedPermissionRecoveryMessage =
            QStringLiteral("Automatic paste is blocked until Accessibility access is granted.");
        flow.pinnedPermissionPrimaryAction = ActiveFlowRecoveryAction::openAccessibilitySettings;
        flow.pinnedPermissionPrimaryActionTitle = QStringLiteral("Open Settings");
        flow.pinnedPermissionSecondaryAction = ActiveFlowRecoveryAction::revealAppInFinderForAccessibility;
        flow.pinnedPermissionSecondaryActionTitle = QStringLiteral("Find Vexlo");
        // The prompt's fields above are assigned directly, so the card has to be synced once they
        // are all in place.
        flow.syncCompanion();
        co_return false;
    }
    flow.clearPinnedPermissionPrompt();
    const std::optional<platform::WindowRef> target = m_app.captureCoordinator().previouslyFocusedApp();
    auto &windows = *m_app.platform().windows;
    // Captures this directly, so after a wait it may be called only once self has been checked.
    auto pinBecause = [this](const QString &description) {
        m_app.setLatestAction(QStringLiteral("Draft Pinned"), description);
    };
    const QString targetGone =
        QStringLiteral("The window you came from has closed. Your draft was copied and pinned.");
    // Without a known window nothing is brought to the front, and paste() gets the empty target.
    if (target) {
        // The window the user came from has gone: never paste into whatever
        // happens to be in front instead.
        if (!windows.isAlive(*target)) {
            pinBecause(targetGone);
            co_return false;
        }
        windows.activate(*target);
    }
    // The window was asked to come forward just above; the 80 ms give it time to do so before the
    // paste. If the sleep is cancelled, the check after it returns without pasting.
    flow.setActiveFlowState(FlowKind::pasting);
    try {
        co_await m_app.clock().sleep(kPastePause, token);
    } catch (const CancelledError &) {
    }
    if (!self || token->isCancelled())
        co_return false;
    platform::PasteOutcome outcome = platform::PasteOutcome::unavailable;
    try {
        outcome = co_await m_app.platform().paste->paste(target, token);
    } catch (const CancelledError &) {
        co_return false;
    }
    if (!self || token->isCancelled())
        co_return false;
    // Only a confirmed paste completes the flow. The other outcomes each record a reason and leave
    // the state at pasting for the caller to change to pinned. targetGone covers a window that
    // closed after the isAlive() test above, hence the same message.
    switch (outcome) {
    case platform::PasteOutcome::pasted:
        flow.completeFlow();
        co_return true;
    case platform::PasteOutcome::targetGone:
        pinBecause(targetGone);
        co_return false;
    case platform::PasteOutcome::notActivated:
        pinBecause(QStringLiteral("The window you came from did not come to the front. Your draft was copied and "
                                  "pinned."));
        co_return false;
    case platform::PasteOutcome::unavailable:
        pinBecause(QStringLiteral("Paste is not available in this session. Your draft was copied and pinned."));
        co_return false;
    }
    co_return false;
}

// --- reply intent and images ----------------------------------------------

void GenerationCoordinator::runPresetOnImage(const PresetOption &preset, const std::optional<QString> &toneID) {
    if (m_isGenerating || preset.toneOptions.isEmpty())
        return;
    auto &flow = m_app.flowStateMachine();
    std::optional<GenerationImagePayload> image;
    // The picker's own image comes first and the latest captured one is the fallback. The image is
    // copied, because closing the picker below clears the state it came from.
    if (const auto &picker = flow.companionPresetPickerState(); picker && picker->imagePayload)
        image = picker->imagePayload;
    else
        image = m_app.captureCoordinator().latestVisionImagePayload();
    if (!image)
        return;
    m_replySuggestionTask.cancel();
    const PresetTone tone = resolveTone(preset, toneID);
    flow.activeFlowSelectedPreset = preset;
    flow.activeFlowSelectedToneID = tone.id;
    if (preset.kind == PresetOption::Kind::reply) {
        openReplyIntentCard(preset, tone, QString(), image);
        return;
    }
    closePickerForRun(flow);
    GenerationRequest request = presetRequest(preset, tone, GenerationRequestSourceMode::visionImage);
    request.imagePayload = image;
    // The source text is left empty on purpose: regenerateWithTone() recognises an image run by
    // that.
    startGeneration(request, actionLabel(preset, tone), preset, std::nullopt, tone.id,
                    GenerationResultMode::presetDefault);
}

// Swaps the picker for the card and puts in place what generateReplyFromIntent() later reads: the
// preset in the flow, and the source, image and tone in the card. Suggestions are requested at the
// same time, so the user can type without waiting for them.
void GenerationCoordinator::openReplyIntentCard(const PresetOption &preset, const PresetTone &tone,
                                                const QString &sourceText,
                                                const std::optional<GenerationImagePayload> &image) {
    auto &flow = m_app.flowStateMachine();
    CompanionReplyIntentState card;
    if (image) {
        card.sourceMode = GenerationRequestSourceMode::visionImage;
        card.sourcePreview = QStringLiteral("Image captured");
        card.imagePayload = image;
    } else {
        card.sourceMode = GenerationRequestSourceMode::ocrText;
        card.sourcePreview = replacedLineBreaks(sourceText);
        card.sourceText = sourceText;
        // Must be read before the picker's state is cleared further down. Without a picker the
        // source does not count as low confidence.
        const auto &picker = flow.companionPresetPickerState();
        card.isLowConfidenceSource = picker && picker->isLowConfidence;
    }
    card.selectedToneID = tone.id;
    card.availableTones = preset.toneOptions;
    flow.setCompanionReplyIntentState(card);
    flow.activeFlowSelectedPreset = preset;
    flow.activeFlowSelectedToneID = tone.id;
    flow.setCompanionPresetPickerState(std::nullopt);
    flow.setPresetPickerKeyboardSubmenuField(std::nullopt);
    flow.removePresetPickerKeyMonitor();
    flow.setActiveFlowState(FlowKind::composingReplyIntent);

    m_replySuggestionTask.cancel();
    // Empties the list left from an earlier card. The flag goes back to false in suggestionsBody()
    // when the answer arrives or the request fails.
    flow.setReplySuggestions({}, true);
    requestReplySuggestions(card.sourceText, card.sourceMode, card.imagePayload, tone.id);
    m_app.setLatestAction(QStringLiteral("Compose Reply"),
                          image ? QStringLiteral("Tell Vexlo what you want to say about the captured image.")
                                : QStringLiteral("Tell Vexlo what you want to say."));
}

// A separate request to the same provider, independent of the run that may follow. Its
// instructions ask for one intent per line, and parseReplySuggestions() depends on that. The
// previous request is cancelled first, so a late answer for another source does not fill the new
// card.
void GenerationCoordinator::requestReplySuggestions(const QString &sourceText, GenerationRequestSourceMode mode,
                                                    const std::optional<GenerationImagePayload> &image,
                                                    const QString &toneID) {
    GenerationRequest request;
    request.sourceMode = mode;
    request.sourceText = sourceText;
    request.imagePayload = image;
    request.preset = replySuggestionsPresetName;
    request.tone = toneID;
    request.language = matchSourceLanguage;
    request.instructions = QStringLiteral("Propose 4 short reply intents the user could send back. Return one intent "
                                          "per line. No numbering, no bullets, no commentary.");
    m_replySuggestionTask.cancel();
    QPointer<GenerationCoordinator> self(this);
    m_replySuggestionTask = spawn([self, request](CancelTokenPtr token) -> QCoro::Task<> {
        if (!self)
            co_return;
        co_await self->suggestionsBody(request, token);
    });
}

// Suggestions are an extra, so a failure of any kind just gives an empty list and no error
// message. A cancelled request leaves the card untouched, since a newer request may be filling it
// by then.
QCoro::Task<> GenerationCoordinator::suggestionsBody(GenerationRequest request, CancelTokenPtr token) {
    QPointer<GenerationCoordinator> self(this);
    QList<QString> suggestions;
    try {
        auto provider = m_app.providerSettingsViewModel().makeProvider();
        const GenerationResponse response = co_await provider->generate(request, token);
        suggestions = parseReplySuggestions(response.outputText);
    } catch (...) {
        suggestions.clear();
    }
    if (!self || token->isCancelled())
        co_return;
    TaskHandle::clearIfSame(m_replySuggestionTask, token);
    m_app.flowStateMachine().setReplySuggestions(suggestions, false);
}

// Splits the answer at line breaks, strips list markers from the start of each line and keeps the
// first four that have text left. "1) Sounds good", an empty line, "- Not today" and "***" give
// "Sounds good" and "Not today": the empty line is skipped by the split, and the last line has
// nothing left once its marker is gone.
QList<QString> GenerationCoordinator::parseReplySuggestions(const QString &answer) {
    static const QRegularExpression separators(QStringLiteral("[\\n\\r\\x{000B}\\x{000C}\\x{0085}\\x{2028}\\x{2029}]"));
    static const QRegularExpression marker(QStringLiteral("^[\\-\\*\\d\\.\\)\\s]+"),
                                           QRegularExpression::UseUnicodePropertiesOption);
    QList<QString> result;
    for (const QString &piece : answer.split(separators, Qt::SkipEmptyParts)) {
        QString text = piece.trimmed();
        text.remove(marker);
        if (text.isEmpty())
            continue;
        result.append(text);
        if (result.size() == 4)
            break;
    }
    return result;
}

void GenerationCoordinator::cancelReplySuggestions() { m_replySuggestionTask.cancel(); }

// Lets go of the image held by the last request. After that, regenerate() and regenerateWithTone()
// do nothing for that run; a text request is kept.
void GenerationCoordinator::discardLastVisionRequest() {
    if (m_lastRequest && m_lastRequest->sourceMode == GenerationRequestSourceMode::visionImage) {
        m_lastRequest.reset();
        m_lastSourceText.reset();
    }
}

// The second half of a reply preset, begun by openReplyIntentCard(). A blank intent leaves the
// card open and unchanged. The flag chooses between pasting and pinning, whatever the preset's own
// result behaviour is.
void GenerationCoordinator::generateReplyFromIntent(bool paste) {
    auto &flow = m_app.flowStateMachine();
    if (m_isGenerating || !flow.activeFlowSelectedPreset || !flow.companionReplyIntentState())
        return;
    // A copy, because the card's state is cleared below while its text and image are still needed.
    const CompanionReplyIntentState card = *flow.companionReplyIntentState();
    const QString intent = card.intentText.trimmed();
    if (intent.isEmpty())
        return;
    const PresetOption preset = *flow.activeFlowSelectedPreset;
    if (preset.toneOptions.isEmpty())
        return;
    const PresetTone tone = resolveTone(preset, card.selectedToneID);
    const QString label = actionLabel(preset, tone);
    GenerationRequest request = presetRequest(preset, tone, card.sourceMode);
    request.sourceText = card.sourceText;
    request.imagePayload = card.imagePayload;
    // The intent goes last, after the composed instructions. regenerateWithTone() later finds it
    // by this same prefix and takes everything from there to the end, so nothing may be added
    // after it.
    request.instructions = withIntentLine(request.instructions, kReplyIntentPrefix + intent);

    m_replySuggestionTask.cancel();
    flow.setCompanionReplyIntentState(std::nullopt);
    m_app.captureCoordinator().setLatestVisionImagePayload(std::nullopt);
    m_app.ocrCoordinator().reset();
    // An image reply passes no source text, which marks it as an image run for a later change of
    // tone.
    const std::optional<QString> sourceText = card.sourceMode == GenerationRequestSourceMode::ocrText
                                                  ? std::optional<QString>(card.sourceText)
                                                  : std::nullopt;
    startGeneration(request, label, preset, sourceText, card.selectedToneID,
                    paste ? GenerationResultMode::pasteIfPossible : GenerationResultMode::pinOnly);
}

// --- refine and regenerate -------------------------------------------------

QString GenerationCoordinator::refineStatusLabel(const RefineSpec &spec) {
    // Canned actions have fixed labels. The switch is left without a return only for a value
    // outside the enum.
    if (spec.isCanned()) {
        switch (*spec.action()) {
        case RefineAction::shorter:
            return QStringLiteral("Shorter");
        case RefineAction::longer:
            return QStringLiteral("Longer");
        case RefineAction::moreFormal:
            return QStringLiteral("More Formal");
        case RefineAction::moreCasual:
            return QStringLiteral("More Casual");
        case RefineAction::bulletize:
            return QStringLiteral("Bullet-ize");
        }
    }
    // Line breaks become spaces before the trim, so blanks around them are trimmed too. A label of
    // exactly 32 characters stays whole; one of 40 is cut to 32 and gets an ellipsis. The second
    // trim removes a space the cut may have left before the ellipsis.
    QString label = spec.instruction();
    label.replace(QLatin1Char('\n'), QLatin1Char(' '));
    label = trimBlanks(label);
    // Cut by user-perceived characters: never inside a surrogate pair or
    // between a letter and its accents.
    constexpr qsizetype maxCharacters = 32;
    if (text::characterCount(label) > maxCharacters)
        return trimBlanks(text::prefixCharacters(label, maxCharacters)) + QStringLiteral("…");
    return label;
}

// Works on a copy of the draft as it stands at the call. Nothing happens during a run, during
// another refine or without a draft. The instruction is remembered before the request goes out, so
// it is still known if the refine fails.
void GenerationCoordinator::refine(const RefineSpec &spec, bool pasteAfter) {
    if (m_isGenerating || m_app.flowStateMachine().isRefining())
        return;
    const QString draft = currentDraftTextValue();
    if (draft.isEmpty())
        return;
    m_lastRefineSpec = spec;
    m_refineTask.cancel();
    QPointer<GenerationCoordinator> self(this);
    m_refineTask = spawn([self, spec, draft, pasteAfter](CancelTokenPtr token) -> QCoro::Task<> {
        if (!self)
            co_return;
        co_await self->refineBody(spec, draft, pasteAfter, token);
    });
}

// The trimmed text is what gets stored and sent; a blank instruction is ignored.
void GenerationCoordinator::refineFreeForm(const QString &instruction, bool pasteAfter) {
    const QString trimmed = instruction.trimmed();
    if (trimmed.isEmpty())
        return;
    refine(RefineSpec::freeForm(trimmed), pasteAfter);
}

// Sends the draft back to the provider with a rewrite instruction and replaces it on success; on
// an error the old draft stays. The refining flag set here is cleared by finish(), or directly
// before a paste. A refine stopped through its own token leaves the flag alone, because
// cancelRefine() clears it and a newer refine may already have set it again.
QCoro::Task<> GenerationCoordinator::refineBody(RefineSpec spec, QString draft, bool pasteAfter,
                                                CancelTokenPtr token) {
    QPointer<GenerationCoordinator> self(this);
    auto &flow = m_app.flowStateMachine();
    flow.setIsRefining(true);
    flow.setLastRefineErrorMessage(std::nullopt);
    flow.lastRefineErrorIsRetryable = false;

    // The draft itself is the source text, so the request is a text one even if the draft came
    // from an image.
    GenerationRequest request;
    request.sourceMode = GenerationRequestSourceMode::ocrText;
    request.sourceText = draft;
    request.preset = refinePresetName;
    request.tone = spec.isCanned() ? rawValue(*spec.action()) : QStringLiteral("freeform");
    request.language = matchSourceLanguage;
    request.instructions = rewriteInstruction(spec);

    auto finish = [&] {
        // Only the refine that is still the current one may clear the flag.
        if (m_refineTask.isSameTask(token)) {
            m_refineTask = {};
            flow.setIsRefining(false);
        }
    };

    try {
        auto provider = m_app.providerSettingsViewModel().makeProvider();
        const GenerationResponse response = co_await provider->generate(request, token);
        if (!self || token->isCancelled())
            co_return;
        // Must come before the new result is set, so that the history receives the text being
        // replaced.
        flow.pushDraftSnapshot();
        flow.setActiveFlowGeneratedResult(response.outputText);
        m_outputDraft = response.outputText;
        m_latestResponse = response;
        emitChanged();
        const qint64 ms = roundedMilliseconds(response.timing.startedAt, response.timing.finishedAt);
        m_app.setLatestAction(QStringLiteral("Refined: ") + refineStatusLabel(spec),
                              response.providerName + QStringLiteral(" • ") + response.modelName +
                                  QStringLiteral(" • ") + QString::number(ms) + QStringLiteral(" ms"));
        // Without a paste the refined text only replaces the draft; the clipboard is not touched.
        if (!pasteAfter) {
            finish();
            co_return;
        }
        // The flag is cleared for the paste, but m_refineTask stays valid, and by that
        // stopForNewCapture() can still find and stop a paste in progress.
        flow.setIsRefining(false);
        const bool copied = copyToPasteboard(response.outputText);
        // Paste only what was really copied, and only while this refine is current.
        bool pasted = false;
        if (copied)
            pasted = co_await pasteIntoPreviousApp(token);
        if (!self || token->isCancelled())
            co_return;
        TaskHandle::clearIfSame(m_refineTask, token);
        // The draft is read again, since it may have been edited during the wait, and the
        // clipboard should match what is pinned. If the first copy failed, this is also a second
        // attempt.
        if (!pasted) {
            if (!copyToPasteboard(currentDraftTextValue()))
                reportCopyFailedAndPinned();
            flow.setActiveFlowState(FlowKind::pinnedResult);
        }
    } catch (const GenerationProviderError &error) {
        if (!self || token->isCancelled() || isCancelledTransport(error))
            co_return;
        // Only the error fields change here, so the user keeps the draft from before the refine.
        flow.setLastRefineErrorMessage(error.description());
        flow.lastRefineErrorIsRetryable = isRetryableRefineError(error);
        finish();
    } catch (const CancelledError &error) {
        if (!self || token->isCancelled())
            co_return;
        // A cancel this refine did not ask for is shown as a failure that can be retried, as in
        // generationBody().
        flow.setLastRefineErrorMessage(unrequestedCancelMessage(error, QStringLiteral("Unexpected refine error: ")));
        flow.lastRefineErrorIsRetryable = true;
        finish();
    } catch (const Error &error) {
        if (!self || token->isCancelled())
            co_return;
        flow.setLastRefineErrorMessage(QStringLiteral("Unexpected refine error: ") + error.description());
        flow.lastRefineErrorIsRetryable = true;
        finish();
    } catch (const std::exception &error) {
        if (!self || token->isCancelled())
            co_return;
        flow.setLastRefineErrorMessage(QStringLiteral("Unexpected refine error: ") + QString::fromUtf8(error.what()));
        flow.lastRefineErrorIsRetryable = true;
        finish();
    }
}

// Clearing the handle keeps the stopped body's finish() from matching, so the flag has to be
// cleared here.
void GenerationCoordinator::cancelRefine() {
    TaskHandle::cancelAndClear(m_refineTask);
    m_app.flowStateMachine().setIsRefining(false);
}

// Repeats the last run with its stored request, instructions and result mode unchanged, so edits
// to the preset or profile since then have no effect. Without a stored label, a general one is
// used.
void GenerationCoordinator::regenerate() {
    if (m_isGenerating || !m_lastRequest)
        return;
    startGeneration(*m_lastRequest, m_lastActionLabel.value_or(QStringLiteral("Generation")), m_lastPreset,
                    m_lastSourceText, m_lastToneID, m_lastResultMode);
}

void GenerationCoordinator::regenerateWithTone(const QString &toneID) {
    // A run of an image has no source text: its tone changes on the same
    // image, kept in the last request while its flow lasts.
    const bool image = !m_lastSourceText && m_lastRequest &&
                       m_lastRequest->sourceMode == GenerationRequestSourceMode::visionImage &&
                       m_lastRequest->imagePayload;
    if (m_isGenerating || !m_lastPreset || (!m_lastSourceText && !image))
        return;
    const PresetOption preset = *m_lastPreset;
    const auto tone = preset.toneWithID(toneID);
    // A tone the preset does not have, or the one already in use, changes nothing.
    if (!tone || m_lastToneID == toneID)
        return;
    auto &flow = m_app.flowStateMachine();
    if (flow.isPinnedToneMenuPresented())
        flow.setIsPinnedToneMenuPresented(false);
    // Instructions and language are composed anew for the chosen tone; only the source is carried
    // over.
    GenerationRequest request =
        presetRequest(preset, *tone, image ? GenerationRequestSourceMode::visionImage : GenerationRequestSourceMode::ocrText);
    if (image)
        request.imagePayload = m_lastRequest->imagePayload;
    else
        request.sourceText = *m_lastSourceText;
    // A reply keeps what the user asked it to say; only the tone changes.
    if (m_lastRequest && m_lastRequest->instructions) {
        const QString &last = *m_lastRequest->instructions;
        // The tail taken from here includes the prefix, so it is appended as it is. From "Be
        // warm.", an empty line and "Reply intent from user: say yes", the prefix is found at 10,
        // and new instructions of "Be formal." become "Be formal.", an empty line and the same
        // intent line.
        const qsizetype at = last.indexOf(kReplyIntentPrefix);
        if (at >= 0)
            request.instructions = withIntentLine(request.instructions, last.mid(at));
    }
    // Delivery follows the preset's own behaviour here, not the mode of the previous run.
    startGeneration(request, actionLabel(preset, *tone), preset, m_lastSourceText, tone->id,
                    GenerationResultMode::presetDefault);
}

// --- local models and reset ----------------------------------------------

QCoro::Task<bool> GenerationCoordinator::warmLocalModelIfNeeded(CancelTokenPtr token) {
    if (m_app.providerSettingsViewModel().selectedProvider() != ProviderOption::mlxLocal)
        co_return false;
    co_return co_await warmModel(m_app.captureUnderstandingMode() == CaptureUnderstandingMode::visionImage, token);
}

// Moves the flow only while it shows a load, so a late signal cannot pull it back from thinking or
// a result. Progress counts strictly between 0 and 1: 0.4 shows as warming at 0.4, while 0 and 1
// leave the display as it is.
void GenerationCoordinator::handleModelLoadState(bool loading, double progress) {
    auto &flow = m_app.flowStateMachine();
    const auto &state = flow.activeFlowState();
    if (!state.is(FlowKind::warmingModel) && !state.is(FlowKind::loadingModel))
        return;
    if (loading && progress > 0 && progress < 1)
        flow.setActiveFlowState(ActiveFlowState::warmingModel(progress));
}

ModelManaging &GenerationCoordinator::modelManager(bool vision) const {
    auto &runtime = *m_app.services().localModels;
    return vision ? runtime.visionModels() : runtime.textModels();
}

// Returns false when the model is already in memory and true once a load was attempted, whether or
// not it succeeded. The token is not handed to warm(), so the caller must check it afterwards.
QCoro::Task<bool> GenerationCoordinator::warmModel(bool vision, CancelTokenPtr token) {
    const auto &settings = m_app.providerSettingsViewModel();
    const QString modelID = vision ? settings.localVisionModelID() : settings.localModelID();
    ModelManaging &manager = modelManager(vision);
    if (manager.isLoaded(modelID))
        co_return false;
    auto &flow = m_app.flowStateMachine();
    // Set only if no load is shown yet, so progress already on display is not thrown back.
    if (!flow.activeFlowState().is(FlowKind::warmingModel) && !flow.activeFlowState().is(FlowKind::loadingModel))
        flow.setActiveFlowState(FlowKind::loadingModel);
    QPointer<GenerationCoordinator> self(this);
    QPointer<ModelManaging> watched(&manager);
    auto deliver = [self, watched] {
        if (!self || !watched)
            return;
        const ModelLoadState state = watched->loadState();
        self->handleModelLoadState(state.kind == ModelLoadState::Kind::loading, state.progress);
    };
    // Called once by hand, because a load that began earlier may already have progress and its
    // past signals were missed.
    deliver();
    const QMetaObject::Connection connection =
        connect(&manager, &ModelManaging::loadStateChanged, this, deliver);
    try {
        co_await manager.warm(modelID);
    } catch (...) {
        // A failed warm-up is not reported here; the provider reports it.
    }
    // Without this, later loads of the same manager would go on reporting through this run's
    // connection.
    QObject::disconnect(connection);
    co_return true;
}

// Clears the task handles along with the fields, so a body still finishing no longer counts as the
// current one and cannot write its result back. Only the coordinator's own state is reset; the
// flow state machine is not touched.
void GenerationCoordinator::resetAll() {
    TaskHandle::cancelAndClear(m_generationTask);
    TaskHandle::cancelAndClear(m_phaseTransitionTask);
    TaskHandle::cancelAndClear(m_refineTask);
    TaskHandle::cancelAndClear(m_replySuggestionTask);
    m_outputDraft.clear();
    m_isGenerating = false;
    m_runAwaitingStart = false;
    m_latestResponse.reset();
    clearGenerationError();
    m_phase = GenerationPhase::thinking;
    m_lastRequest.reset();
    m_lastActionLabel.reset();
    m_lastPreset.reset();
    m_lastSourceText.reset();
    m_lastToneID.reset();
    m_lastRefineSpec.reset();
    m_lastResultMode = GenerationResultMode::presetDefault;
    emitChanged();
}

} // namespace vexlo
