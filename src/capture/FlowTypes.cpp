/*
 * Turns the flow's enum values into text and back, and builds the instruction sent with a refine
 * request. Each enum that has text has one table of value and name pairs. nameOf reads a table
 * from value to text and valueOf from text to value, so both directions agree as long as the names
 * in a table differ. The tables are constant and the functions keep no state, so calls may come in
 * any order.
 */
#include "capture/FlowTypes.h"

#include <array>
#include <utility>

namespace vexlo {

namespace {

// Linear search by value, so the order of a table does not affect the result.
template <typename E, size_t N>
QString nameOf(const std::array<std::pair<E, const char *>, N> &table, E value) {
    for (const auto &[entry, name] : table)
        if (entry == value)
            return QString::fromLatin1(name);
    // A value without a table entry gives a null string rather than an assertion, so a new
    // enumerator needs its entry here too.
    return {};
}

// The comparison is exact: "thinking" does not match "Thinking", and surrounding spaces are not
// trimmed.
template <typename E, size_t N>
std::optional<E> valueOf(const std::array<std::pair<E, const char *>, N> &table, const QString &raw) {
    for (const auto &[entry, name] : table)
        if (raw == QLatin1String(name))
            return entry;
    return std::nullopt;
}

using K = ActiveFlowState::Kind;
// The size must equal the number of entries. Too small fails to compile, but too large compiles
// and pads the table with null names, which valueOf would match against empty text.
constexpr std::array<std::pair<K, const char *>, 14> kFlowKinds{{
    {K::warmingModel, "warmingModel"},
    {K::failed, "failed"},
    {K::idle, "idle"},
    {K::capturing, "capturing"},
    {K::recognizingText, "recognizingText"},
    {K::choosingPreset, "choosingPreset"},
    {K::composingReplyIntent, "composingReplyIntent"},
    {K::loadingModel, "loadingModel"},
    {K::thinking, "thinking"},
    {K::drafting, "drafting"},
    {K::copied, "copied"},
    {K::pasting, "pasting"},
    {K::pinnedResult, "pinnedResult"},
    {K::completed, "completed"},
}};

constexpr std::array<std::pair<GenerationPhase, const char *>, 2> kPhases{{
    {GenerationPhase::thinking, "Thinking"},
    {GenerationPhase::drafting, "Drafting"},
}};

constexpr std::array<std::pair<CaptureUnderstandingMode, const char *>, 2> kModes{{
    {CaptureUnderstandingMode::ocrText, "ocr_text"},
    {CaptureUnderstandingMode::visionImage, "vision_image"},
}};

// The order here is also the order allRefineActions returns.
constexpr std::array<std::pair<RefineAction, const char *>, 5> kRefineActions{{
    {RefineAction::shorter, "shorter"},
    {RefineAction::longer, "longer"},
    {RefineAction::moreFormal, "moreFormal"},
    {RefineAction::moreCasual, "moreCasual"},
    {RefineAction::bulletize, "bulletize"},
}};

} // namespace

QString toString(ActiveFlowState::Kind kind) { return nameOf(kFlowKinds, kind); }

QString toString(const ActiveFlowState &state) {
    switch (state.kind()) {
    case K::warmingModel:
        return QStringLiteral("warmingModel(%1)").arg(state.progress());
    case K::failed:
        return QStringLiteral("failed(%1)").arg(state.message());
    default:
        // The Kind overload is an exact match and wins over the implicit conversion to
        // ActiveFlowState, so this does not call itself.
        return toString(state.kind());
    }
}

// mid stops at the end of the list: 12 visible presets give the first nine, 4 give all four.
QList<PresetOption> CompanionPresetPickerState::keyboardPresets() const { return visiblePresets.mid(0, 9); }

QString rawValue(GenerationPhase phase) { return nameOf(kPhases, phase); }
std::optional<GenerationPhase> generationPhaseFromRaw(const QString &raw) { return valueOf(kPhases, raw); }

QString rawValue(CaptureUnderstandingMode mode) { return nameOf(kModes, mode); }
std::optional<CaptureUnderstandingMode> captureUnderstandingModeFromRaw(const QString &raw) {
    return valueOf(kModes, raw);
}
// Listed by hand and not read from kModes, so a new mode has to be added in both places.
QList<CaptureUnderstandingMode> allCaptureUnderstandingModes() {
    return {CaptureUnderstandingMode::ocrText, CaptureUnderstandingMode::visionImage};
}

QString rawValue(RefineAction action) { return nameOf(kRefineActions, action); }
std::optional<RefineAction> refineActionFromRaw(const QString &raw) { return valueOf(kRefineActions, raw); }
QList<RefineAction> allRefineActions() {
    QList<RefineAction> all;
    for (const auto &entry : kRefineActions)
        all.append(entry.first);
    return all;
}

QString rewriteInstruction(const RefineSpec &spec) {
    // Free-form specs must leave here, because their action is empty and the switch below
    // dereferences it. The text is joined with + instead of arg, so a "%1" typed by the user stays
    // as it is.
    if (!spec.isCanned())
        return QStringLiteral("Rewrite the draft below according to this instruction from the user: ") +
               spec.instruction() +
               QStringLiteral("\n\nKeep the meaning intact unless the instruction asks otherwise. Return only the "
                              "rewritten draft, no preface or commentary.");
    switch (*spec.action()) {
    case RefineAction::shorter:
        return QStringLiteral("Rewrite the draft below, making it shorter while preserving meaning and intent. "
                              "Return only the rewritten draft, no preface or commentary.");
    case RefineAction::longer:
        return QStringLiteral("Rewrite the draft below, making it longer with useful elaboration. Stay on topic and "
                              "keep the original meaning. Return only the rewritten draft, no preface or commentary.");
    case RefineAction::moreFormal:
        return QStringLiteral("Rewrite the draft below in a more formal, polished tone. Keep the same meaning and "
                              "structure. Return only the rewritten draft, no preface or commentary.");
    case RefineAction::moreCasual:
        return QStringLiteral("Rewrite the draft below in a more casual, conversational tone. Keep the same meaning. "
                              "Return only the rewritten draft, no preface or commentary.");
    case RefineAction::bulletize:
        return QStringLiteral("Rewrite the draft below as a concise bulleted list. Start each line with \"- \". "
                              "Keep all key points. Return only the bullet list, no preface or commentary.");
    }
    // Reached only by an action without a case above, which then yields an empty instruction.
    return {};
}

QList<PresetOption> visiblePresetsOf(const QList<PresetOption> &presets) {
    QList<PresetOption> visible;
    for (const auto &preset : presets)
        if (preset.isVisible)
            visible.append(preset);
    return visible;
}

} // namespace vexlo
