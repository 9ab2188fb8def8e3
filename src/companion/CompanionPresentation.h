#pragma once

// What the companion shows, as pure functions of the flow's values: which
// panel a flow state gets, the status bubble of each state, the derived values
// of the preset picker's rows, header chip and tone submenus, the reply card's
// selected suggestion chips and the pinned card's tone label. The widgets only
// draw what these functions decide, so the decisions are tested as tables.

#include "capture/FlowTypes.h"
#include "companion/VisualKit.h"

#include <QString>

#include <optional>

namespace vexlo::companion {

// ---- panel choice and status bubble

enum class PanelKind { none, presetPicker, replyIntent, pinnedResult, statusBubble };

struct StatusBubbleModel {
    QString label;
    QString symbol; // empty while showsProgress
    VexloStatusTint tint = VexloStatusTint::accent;
    bool showsProgress = false;
    bool isError = false;

    friend bool operator==(const StatusBubbleModel &, const StatusBubbleModel &) = default;
};

// The bubble of a flow state; none for idle, choosingPreset,
// composingReplyIntent and pinnedResult.
std::optional<StatusBubbleModel> statusBubbleModel(const ActiveFlowState &state);

// The one panel shown beside the triangle: the picker, the reply card or the
// pinned card when the flow state and its card state agree, else the bubble of
// the state (none when the state has no bubble).
PanelKind choosePanel(const ActiveFlowState &state, bool hasPicker, bool hasReplyIntent, bool hasPinnedResult);

// ---- preset picker

// The first nine visible presets, the rows the picker shows.
QList<PresetOption> pickerRows(const CompanionPresetPickerState &state);
// "1-" and the number of rows.
QString digitHint(const CompanionPresetPickerState &state);
bool hasToneSubmenu(const PresetOption &preset);
bool isRecommended(const PresetOption &preset, const CompanionPresetPickerState &state);
// The tone a row's click passes: the recommended tone on the recommended row.
std::optional<QString> actionToneID(const PresetOption &preset, const CompanionPresetPickerState &state);
// The tone named under a row with tones.
std::optional<QString> rowToneLabel(const PresetOption &preset, const CompanionPresetPickerState &state);
// The detail for a preset with fewer than two tones, else "<tone> tone".
QString rowSubtitle(const PresetOption &preset, const CompanionPresetPickerState &state);
// The symbol a row draws ("sparkles" for unknown or empty names).
QString rowSymbol(const PresetOption &preset);
// The context-defaults chip's text; none: no chip.
std::optional<QString> contextDefaultsLabel(const CompanionPresetPickerState &state);

// Whether a row's tone submenu shows, and which tone row is highlighted.
struct SubmenuPresentation {
    bool shown = false;
    std::optional<int> highlightedToneIndex;
    friend bool operator==(const SubmenuPresentation &, const SubmenuPresentation &) = default;
};
SubmenuPresentation submenuPresentation(const PresetOption &preset,
                                        std::optional<PresetOption::Kind> pointerOpenedKind,
                                        const std::optional<KeyboardSubmenuState> &keyboardSubmenu);

// ---- reply-intent card

// A suggestion chip is selected when it and the intent, both trimmed, are equal
// regardless of case and diacritics.
bool isSuggestionSelected(const QString &suggestion, const QString &intentText);
bool canSubmitReplyIntent(const QString &intentText);

// ---- pinned result card

// The label of the current tone, else of the first tone; empty without tones.
QString currentToneLabel(const CompanionPinnedResultState &state);

} // namespace vexlo::companion
