#pragma once

// Turns a chosen preset and tone into a draft and delivers it. One per
// application, created by AppState after the flow state machine.
//
// A run: runPreset checks the source, resolves the tone and the language,
// composes the instructions and hands one GenerationRequest to
// startGeneration, whose kept task asks the provider settings for a provider,
// shows the thinking / loading-model / drafting phases in the flow, stores
// the response, records timings and the last used tone, snapshots the result
// for recall, then copies the draft and pastes it into the window the user
// came from, or pins it in the companion. Image runs and reply presets branch
// off runPreset (runPresetOnImage, the reply-intent card); refine, regenerate
// and the change of tone rework a pinned draft.
//
// Each kind of work keeps one task handle (generation, phase change, refine,
// reply suggestions); a new task of a kind cancels the old one, and a task that
// finds itself cancelled after a suspension ends without touching the status
// or the flow. Delays (1.2 s phase, 650 ms after the copy, 80 ms before the
// keystroke) go through the application's clock. GUI thread only.

#include "base/Async.h"
#include "base/Logging.h"
#include "capture/FlowTypes.h"
#include "generation/GenerationTypes.h"
#include "generation/PresetOption.h"

#include <QObject>

#include <optional>

VEXLO_DECLARE_LOGGING_CATEGORY(lcPipelineTimings)

namespace vexlo {

class AppState;
class FlowStateMachine;
class ModelManaging;
struct LastGenerationSnapshot;

class GenerationCoordinator : public QObject {
    Q_OBJECT
public:
    enum class GenerationResultMode { presetDefault, pasteIfPossible, pinOnly };

    static inline const QString replySuggestionsPresetName = QStringLiteral("reply_intent_suggestions");
    static inline const QString refinePresetName = QStringLiteral("refine");
    static inline const QString matchSourceLanguage = QStringLiteral("match source");

    explicit GenerationCoordinator(AppState &app, QObject *parent = nullptr);
    ~GenerationCoordinator() override;

    // --- state -----------------------------------------------------------
    const QString &outputDraft() const { return m_outputDraft; }
    void setOutputDraft(QString draft);
    bool isGenerating() const { return m_isGenerating; }
    const std::optional<GenerationResponse> &latestGenerationResponse() const { return m_latestResponse; }
    const std::optional<QString> &lastGenerationErrorMessage() const { return m_errorMessage; }
    bool lastGenerationErrorIsRetryable() const { return m_errorIsRetryable; }
    bool lastGenerationErrorRequiresAPIKey() const { return m_errorRequiresAPIKey; }
    GenerationPhase generationPhase() const { return m_phase; }
    const std::optional<GenerationRequest> &lastGenerationRequest() const { return m_lastRequest; }
    const std::optional<QString> &lastGenerationActionLabel() const { return m_lastActionLabel; }
    const std::optional<PresetOption> &lastGenerationPreset() const { return m_lastPreset; }
    const std::optional<QString> &lastGenerationSourceText() const { return m_lastSourceText; }
    const std::optional<QString> &lastGenerationToneID() const { return m_lastToneID; }
    GenerationResultMode lastGenerationResultMode() const { return m_lastResultMode; }
    const std::optional<RefineSpec> &lastRefineSpec() const { return m_lastRefineSpec; }
    void setLastRefineSpec(std::optional<RefineSpec> spec) { m_lastRefineSpec = std::move(spec); }
    // Puts back the memory of a recalled result.
    void restoreLastGeneration(const LastGenerationSnapshot &snapshot);

    bool hasGenerationTask() const { return m_generationTask.isValid(); }
    bool hasRefineTask() const { return m_refineTask.isValid(); }
    bool hasReplySuggestionTask() const { return m_replySuggestionTask.isValid(); }

    // --- running a preset ------------------------------------------------
    void runPreset(const PresetOption &preset, const std::optional<QString> &toneID);
    void runPresetOnImage(const PresetOption &preset, const std::optional<QString> &toneID);
    void startGeneration(const GenerationRequest &request, const QString &actionLabel,
                         const std::optional<PresetOption> &preset, const std::optional<QString> &sourceText,
                         const std::optional<QString> &toneID, GenerationResultMode mode);
    void cancelGeneration();
    // A new capture takes the flow over: the run in progress (also one whose
    // task has not begun yet) and a refine in flight stop, and nothing of
    // theirs is copied, pasted or pinned afterwards.
    void stopForNewCapture();
    void clearGenerationError();
    bool canRefine() const;
    bool canRegenerate() const { return m_lastRequest.has_value(); }

    // --- delivery --------------------------------------------------------
    // True when the text (not blank) is now on the clipboard.
    bool copyToPasteboard(const QString &text);
    // True when the paste keystroke was sent; false when the draft must be pinned.
    QCoro::Task<bool> pasteIntoPreviousApp(CancelTokenPtr token);

    // --- reply intent and images ------------------------------------------
    void requestReplySuggestions(const QString &sourceText, GenerationRequestSourceMode mode,
                                 const std::optional<GenerationImagePayload> &image, const QString &toneID);
    static QList<QString> parseReplySuggestions(const QString &answer);
    void cancelReplySuggestions();
    void discardLastVisionRequest();
    void generateReplyFromIntent(bool paste);

    // --- refine and regenerate --------------------------------------------
    QString currentDraftTextValue() const;
    void refine(const RefineSpec &spec, bool pasteAfter);
    void refineFreeForm(const QString &instruction, bool pasteAfter);
    void cancelRefine();
    void regenerate();
    void regenerateWithTone(const QString &toneID);
    static QString refineStatusLabel(const RefineSpec &spec);

    // --- local models and reset --------------------------------------------
    // True when a warm-up was performed (whatever its outcome).
    QCoro::Task<bool> warmLocalModelIfNeeded(CancelTokenPtr token);
    void resetAll();

    // Helpers shared by the roads.
    static PresetTone resolveTone(const PresetOption &preset, const std::optional<QString> &toneID);
    static QString targetLanguage(const PresetOption &preset, const PresetTone &tone);
    static QString actionLabel(const PresetOption &preset, const PresetTone &tone);
    static bool isCancelledTransport(const GenerationProviderError &error);
    // Milliseconds between two instants, rounded to the nearest, halves away from zero.
    static qint64 roundedMilliseconds(const QDateTime &from, const QDateTime &to);

signals:
    void changed();

private:
    struct Run {
        GenerationRequest request;
        QString actionLabel;
        std::optional<PresetOption> preset;
        std::optional<QString> sourceText;
        std::optional<QString> toneID;
        GenerationResultMode mode = GenerationResultMode::presetDefault;
    };

    QCoro::Task<> generationBody(Run run, CancelTokenPtr token);
    QCoro::Task<> deliver(GenerationResponse response, CancelTokenPtr token);
    QCoro::Task<> refineBody(RefineSpec spec, QString draft, bool pasteAfter, CancelTokenPtr token);
    QCoro::Task<> suggestionsBody(GenerationRequest request, CancelTokenPtr token);
    QCoro::Task<bool> warmModel(bool vision, CancelTokenPtr token);
    void handleModelLoadState(bool loading, double progress);
    ModelManaging &modelManager(bool vision) const;
    void schedulePhaseTransition();
    ActiveFlowState initialPhase() const;
    void endRun(const CancelTokenPtr &token);
    // What a run or a refine says when it ends in a cancel it did not ask
    // for: with the local provider, that the active model could not run;
    // otherwise prefix and the error's sentence.
    QString unrequestedCancelMessage(const CancelledError &error, const QString &prefix) const;
    void failGeneration(const QString &message, bool retryable, bool requiresAPIKey);
    // The draft could not be put on the clipboard, so it is pinned instead.
    void reportCopyFailedAndPinned();
    void reportMissingModel();
    void openReplyIntentCard(const PresetOption &preset, const PresetTone &tone, const QString &sourceText,
                             const std::optional<GenerationImagePayload> &image);
    void setPipelineDuration(std::optional<qint64> PipelineTimings::*field, std::optional<qint64> value);
    QString composedInstructions(const PresetOption &preset, const PresetTone &tone) const;
    // The request of a preset run: mode, preset, tone, language and instructions.
    GenerationRequest presetRequest(const PresetOption &preset, const PresetTone &tone,
                                    GenerationRequestSourceMode mode) const;
    // A run starts: the picker closes and the recognized text is let go.
    void closePickerForRun(FlowStateMachine &flow);
    void emitChanged() { emit changed(); }

    AppState &m_app;
    QString m_outputDraft;
    bool m_isGenerating = false;
    // Started by startGeneration, its task not begun yet.
    bool m_runAwaitingStart = false;
    std::optional<GenerationResponse> m_latestResponse;
    std::optional<QString> m_errorMessage;
    bool m_errorIsRetryable = false;
    bool m_errorRequiresAPIKey = false;
    GenerationPhase m_phase = GenerationPhase::thinking;
    std::optional<GenerationRequest> m_lastRequest;
    std::optional<QString> m_lastActionLabel;
    std::optional<PresetOption> m_lastPreset;
    std::optional<QString> m_lastSourceText;
    std::optional<QString> m_lastToneID;
    TaskHandle m_generationTask;
    TaskHandle m_phaseTransitionTask;
    TaskHandle m_refineTask;
    TaskHandle m_replySuggestionTask;
    std::optional<RefineSpec> m_lastRefineSpec;
    GenerationResultMode m_lastResultMode = GenerationResultMode::presetDefault;
};

} // namespace vexlo
