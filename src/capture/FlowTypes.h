#pragma once

// The plain values the flow, the generation coordinator, the root state and the
// cursor companion hand to each other: the active flow's state, the three card
// states and the keyboard tone submenu the companion shows, the draft history
// entries, the per-capture timings, the generation phase, the capture
// understanding mode, and the refine actions with their rewrite instructions.
//
// Every type is a value without identity: built whole, handed over whole,
// replaced whole, and compared member by member (so the companion can skip a
// push that changes nothing).

#include "generation/GenerationTypes.h"
#include "generation/PresetOption.h"
#include "generation/SourceContext.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace vexlo {

// What the active flow is doing. warmingModel carries a progress from 0 to 1,
// failed the user-facing message; the other cases carry nothing.
class ActiveFlowState {
public:
    enum class Kind {
        warmingModel,
        failed,
        idle,
        capturing,
        recognizingText,
        choosingPreset,
        composingReplyIntent,
        loadingModel,
        thinking,
        drafting,
        copied,
        pasting,
        pinnedResult,
        completed,
    };

    ActiveFlowState() = default;
    ActiveFlowState(Kind kind) : m_kind(kind) {} // NOLINT: a payload-free case reads as its kind

    static ActiveFlowState warmingModel(double progress) { return ActiveFlowState(Kind::warmingModel, progress, {}); }
    static ActiveFlowState failed(QString message) { return ActiveFlowState(Kind::failed, 0, std::move(message)); }
    static ActiveFlowState idle() { return Kind::idle; }

    Kind kind() const { return m_kind; }
    bool is(Kind kind) const { return m_kind == kind; }
    // The progress of warmingModel (0 for every other case).
    double progress() const { return m_progress; }
    // The message of failed (empty for every other case).
    const QString &message() const { return m_message; }

    // Same case, and for warmingModel equal progress, for failed equal messages.
    friend bool operator==(const ActiveFlowState &a, const ActiveFlowState &b) {
        if (a.m_kind != b.m_kind)
            return false;
        if (a.m_kind == Kind::warmingModel)
            return a.m_progress == b.m_progress;
        if (a.m_kind == Kind::failed)
            return a.m_message == b.m_message;
        return true;
    }

private:
    ActiveFlowState(Kind kind, double progress, QString message)
        : m_kind(kind), m_progress(progress), m_message(std::move(message)) {}

    Kind m_kind = Kind::idle;
    double m_progress = 0;
    QString m_message;
};

// The case name ("warmingModel", "failed", "idle", ...), for logs and tests.
QString toString(ActiveFlowState::Kind kind);
// The case name with its payload, e.g. "failed(No text)" or "warmingModel(0.5)".
QString toString(const ActiveFlowState &state);

// What the preset picker shows.
struct CompanionPresetPickerState {
    GenerationRequestSourceMode sourceMode = GenerationRequestSourceMode::ocrText;
    QString sourcePreview;
    std::optional<GenerationImagePayload> imagePayload; // vision mode only
    bool isLowConfidence = false;
    std::optional<QString> recommendedPresetID;
    std::optional<QString> recommendedToneID;
    SourceContext sourceContext = SourceContext::unknown;
    QList<PresetOption> visiblePresets;
    QString editableSourceText;
    bool isManualEntryActive = false;

    // The presets the digit keys 1 to 9 pick: the first nine visible presets.
    QList<PresetOption> keyboardPresets() const;

    friend bool operator==(const CompanionPresetPickerState &, const CompanionPresetPickerState &) = default;
};

// What the reply-intent card shows. The last four fields change while the card
// is open; the others are fixed when it opens.
struct CompanionReplyIntentState {
    GenerationRequestSourceMode sourceMode = GenerationRequestSourceMode::ocrText;
    QString sourcePreview;
    QString sourceText;
    std::optional<GenerationImagePayload> imagePayload;
    bool isLowConfidenceSource = false;
    QString selectedToneID;
    QList<PresetTone> availableTones;
    QString intentText;
    QList<QString> suggestions;
    bool isLoadingSuggestions = false;

    friend bool operator==(const CompanionReplyIntentState &, const CompanionReplyIntentState &) = default;
};

// What the pinned result card shows; derived from the flow on every push.
struct CompanionPinnedResultState {
    QString outputText;
    std::optional<QString> actionLabel;
    bool sourceTextWasTruncated = false;
    bool canRegenerate = false;
    bool isRefining = false;
    std::optional<QString> refineErrorMessage;
    bool refineErrorIsRetryable = false;
    bool canUndoRefine = false;
    bool canRedoRefine = false;
    QList<PresetTone> availableTones;
    std::optional<QString> currentToneID;
    bool isToneMenuPresented = false;
    std::optional<QString> permissionRecoveryMessage;
    std::optional<QString> permissionPrimaryActionTitle;
    std::optional<QString> permissionSecondaryActionTitle;

    friend bool operator==(const CompanionPinnedResultState &, const CompanionPinnedResultState &) = default;
};

// The tone submenu opened from the keyboard in the preset picker: the preset
// (named by its kind) and the highlighted tone, counted from 0.
struct KeyboardSubmenuState {
    PresetOption::Kind presetKind = PresetOption::Kind::reply;
    int focusedToneIndex = 0;

    friend bool operator==(const KeyboardSubmenuState &, const KeyboardSubmenuState &) = default;
};

// One entry of the refine undo and redo history.
struct DraftSnapshot {
    QString text;
    std::optional<QString> actionLabel;
    QDateTime timestamp;

    friend bool operator==(const DraftSnapshot &, const DraftSnapshot &) = default;
};

// Durations of the current capture in whole milliseconds; absent until measured.
struct PipelineTimings {
    std::optional<qint64> captureDurationMS;
    std::optional<qint64> ocrDurationMS;
    std::optional<qint64> generationDurationMS;
    std::optional<qint64> modelLoadDurationMS;

    friend bool operator==(const PipelineTimings &, const PipelineTimings &) = default;
};

// The phase of a running generation; raw texts "Thinking" and "Drafting".
enum class GenerationPhase { thinking, drafting };
QString rawValue(GenerationPhase phase);
// Exactly "Thinking" or "Drafting"; none for anything else.
std::optional<GenerationPhase> generationPhaseFromRaw(const QString &raw);

// How a capture is understood: its recognized text ("ocr_text") or the image
// itself ("vision_image").
enum class CaptureUnderstandingMode { ocrText, visionImage };
QString rawValue(CaptureUnderstandingMode mode);
std::optional<CaptureUnderstandingMode> captureUnderstandingModeFromRaw(const QString &raw);
QList<CaptureUnderstandingMode> allCaptureUnderstandingModes();

// A canned rewrite of a draft; raw texts are the case names.
enum class RefineAction { shorter, longer, moreFormal, moreCasual, bulletize };
QString rawValue(RefineAction action);
// Exact match, letter case included; none for anything else.
std::optional<RefineAction> refineActionFromRaw(const QString &raw);
QList<RefineAction> allRefineActions();

// One refine request: a canned action or a free instruction the user typed.
class RefineSpec {
public:
    static RefineSpec canned(RefineAction action) { return RefineSpec(action, {}); }
    static RefineSpec freeForm(QString instruction) { return RefineSpec(std::nullopt, std::move(instruction)); }

    bool isCanned() const { return m_action.has_value(); }
    // The action of a canned spec.
    const std::optional<RefineAction> &action() const { return m_action; }
    // The instruction of a free-form spec (empty for a canned one).
    const QString &instruction() const { return m_instruction; }

    friend bool operator==(const RefineSpec &, const RefineSpec &) = default;

private:
    RefineSpec(std::optional<RefineAction> action, QString instruction)
        : m_action(action), m_instruction(std::move(instruction)) {}
    std::optional<RefineAction> m_action;
    QString m_instruction;
};

// The instruction text a refine request carries with the current draft. The
// free-form instruction is inserted as given (trimming is the caller's).
QString rewriteInstruction(const RefineSpec &spec);

// The presets whose isVisible is set, in list order.
QList<PresetOption> visiblePresetsOf(const QList<PresetOption> &presets);

} // namespace vexlo
