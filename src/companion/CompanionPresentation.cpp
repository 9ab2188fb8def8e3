/*
 * Derives labels, symbols, selections and the panel choice from flow values, without widgets or
 * stored state. choosePanel first matches a flow state with its card and otherwise asks
 * statusBubbleModel, so the two must agree on which states have no bubble. The picker functions
 * build on each other: actionToneID feeds rowToneLabel, which feeds rowSubtitle, so a row names
 * the recommended tone that its click passes. Missing or unmatched tone IDs lead to fallbacks or
 * an absent value, not to errors.
 */
#include "companion/CompanionPresentation.h"

#include "base/Text.h"
#include "generation/PresetIcons.h"

namespace vexlo::companion {

std::optional<StatusBubbleModel> statusBubbleModel(const ActiveFlowState &state) {
    using Kind = ActiveFlowState::Kind;
    // Progress bubbles leave the symbol empty, because the widget draws a spinner in its place
    // when showsProgress is set.
    const auto progress = [](const char *label) {
        return StatusBubbleModel{QString::fromUtf8(label), {}, VexloStatusTint::info, true, false};
    };
    switch (state.kind()) {
    case Kind::warmingModel:
        return progress("Downloading model…");
    case Kind::failed: {
        // Trimming comes before the test, so a message of blanks alone also gets the fallback text
        // and the error bubble is not left without words.
        QString message = text::trimmed(state.message());
        if (message.isEmpty())
            message = QStringLiteral("Something went wrong");
        return StatusBubbleModel{message, QStringLiteral("exclamationmark.triangle.fill"), VexloStatusTint::danger,
                                 false, true};
    }
    case Kind::capturing:
        return StatusBubbleModel{QStringLiteral("Capture region"), QStringLiteral("selection.pin.in.out"),
                                 VexloStatusTint::accent, false, false};
    case Kind::recognizingText:
        return progress("Reading text");
    case Kind::loadingModel:
        return progress("Loading model…");
    case Kind::thinking:
        return progress("Thinking");
    case Kind::drafting:
        return progress("Drafting");
    case Kind::copied:
        return StatusBubbleModel{QStringLiteral("Copied"), QStringLiteral("checkmark.circle.fill"),
                                 VexloStatusTint::success, false, false};
    case Kind::pasting:
        return progress("Pasting");
    case Kind::completed:
        return StatusBubbleModel{QStringLiteral("Pasted"), QStringLiteral("checkmark.circle.fill"),
                                 VexloStatusTint::success, false, false};
    case Kind::idle:
    case Kind::choosingPreset:
    case Kind::composingReplyIntent:
    case Kind::pinnedResult:
        return std::nullopt;
    }
    // Reached only for a value outside the listed kinds. The switch has no default, which lets
    // compilers warn when a new kind is added without a case.
    return std::nullopt;
}

PanelKind choosePanel(const ActiveFlowState &state, bool hasPicker, bool hasReplyIntent, bool hasPinnedResult) {
    using Kind = ActiveFlowState::Kind;
    if (state.is(Kind::choosingPreset) && hasPicker)
        return PanelKind::presetPicker;
    if (state.is(Kind::composingReplyIntent) && hasReplyIntent)
        return PanelKind::replyIntent;
    if (state.is(Kind::pinnedResult) && hasPinnedResult)
        return PanelKind::pinnedResult;
    // A card state whose card is absent also lands here. choosingPreset without a picker has no
    // bubble, so the result is none rather than an empty panel.
    return statusBubbleModel(state) ? PanelKind::statusBubble : PanelKind::none;
}

QList<PresetOption> pickerRows(const CompanionPresetPickerState &state) { return state.keyboardPresets(); }

QString digitHint(const CompanionPresetPickerState &state) {
    return QStringLiteral("1-") + QString::number(pickerRows(state).size());
}

// A single tone leaves nothing to choose, so such a preset gets no submenu and its row shows the
// detail text.
bool hasToneSubmenu(const PresetOption &preset) { return preset.toneOptions.size() >= 2; }

bool isRecommended(const PresetOption &preset, const CompanionPresetPickerState &state) {
    return state.recommendedPresetID && *state.recommendedPresetID == preset.presetID;
}

std::optional<QString> actionToneID(const PresetOption &preset, const CompanionPresetPickerState &state) {
    // Both parts are needed: a recommended preset without a recommended tone passes no tone, and a
    // recommended tone is not applied to other rows.
    if (isRecommended(preset, state) && state.recommendedToneID)
        return state.recommendedToneID;
    return std::nullopt;
}

std::optional<QString> rowToneLabel(const PresetOption &preset, const CompanionPresetPickerState &state) {
    if (preset.toneOptions.isEmpty())
        return std::nullopt;
    // Three steps find a label: the recommended or default tone, then the default again in case
    // the recommended ID is not among this preset's tones, then the first tone. The empty check
    // above keeps first() valid.
    const QString shown = actionToneID(preset, state).value_or(preset.resolvedDefaultToneID());
    if (auto tone = preset.toneWithID(shown))
        return tone->label;
    if (auto tone = preset.toneWithID(preset.resolvedDefaultToneID()))
        return tone->label;
    return preset.toneOptions.first().label;
}

QString rowSubtitle(const PresetOption &preset, const CompanionPresetPickerState &state) {
    if (!hasToneSubmenu(preset))
        return preset.detail;
    // With two or more tones rowToneLabel returns a value, so the empty fallback is not reached
    // here.
    return rowToneLabel(preset, state).value_or(QString()) + QStringLiteral(" tone");
}

QString rowSymbol(const PresetOption &preset) { return PresetIcons::displaySymbol(preset.symbol); }

std::optional<QString> contextDefaultsLabel(const CompanionPresetPickerState &state) {
    std::optional<QString> word;
    switch (state.sourceContext) {
    case SourceContext::email:
        word = QStringLiteral("Email");
        break;
    case SourceContext::chat:
        word = QStringLiteral("Chat");
        break;
    case SourceContext::document:
        word = QStringLiteral("Document");
        break;
    case SourceContext::code:
        word = QStringLiteral("Code");
        break;
    case SourceContext::unknown:
        break;
    }
    std::optional<QString> toneLabel;
    // Searches visiblePresets rather than pickerRows, so the chip can name the tone of a
    // recommended preset that has no row. The search ends at the first matching preset even if the
    // tone is not found there, which leaves toneLabel absent.
    if (state.recommendedPresetID) {
        for (const PresetOption &preset : state.visiblePresets) {
            if (preset.presetID != *state.recommendedPresetID)
                continue;
            const QString toneID = state.recommendedToneID.value_or(preset.resolvedDefaultToneID());
            if (auto tone = preset.toneWithID(toneID))
                toneLabel = tone->label;
            break;
        }
    }
    // Both parts are joined by a middle dot, as in "Email · Formal"; with one part missing the
    // other stands alone, and with neither the result is empty and no chip shows.
    if (word && toneLabel)
        return *word + QStringLiteral(" \u00B7 ") + *toneLabel;
    if (word)
        return word;
    return toneLabel;
}

SubmenuPresentation submenuPresentation(const PresetOption &preset,
                                        std::optional<PresetOption::Kind> pointerOpenedKind,
                                        const std::optional<KeyboardSubmenuState> &keyboardSubmenu) {
    if (!hasToneSubmenu(preset))
        return {};
    // Without a keyboard submenu the pointer decides. An empty pointerOpenedKind equals no kind,
    // so no submenu shows, and pointer opening highlights no tone.
    if (!keyboardSubmenu)
        return SubmenuPresentation{pointerOpenedKind == preset.kind, std::nullopt};
    // An open keyboard submenu overrides the pointer on each row: a submenu the pointer opened on
    // another preset closes, so two are not shown together.
    if (keyboardSubmenu->presetKind != preset.kind)
        return {};
    return SubmenuPresentation{true, keyboardSubmenu->focusedToneIndex};
}

namespace {

// Makes a comparison key. Compatibility decomposition splits "É" into "E" and a combining accent,
// the loop drops the accent, and case folding gives "e", so "  Café " and "CAFE" both become
// "cafe". Decomposition must come before the loop, since a composed letter is not itself a mark.
QString folded(const QString &value) {
    const QString decomposed = text::trimmed(value).normalized(QString::NormalizationForm_KD);
    QString out;
    out.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        if (c.category() == QChar::Mark_NonSpacing || c.category() == QChar::Mark_Enclosing)
            continue;
        out.append(c);
    }
    return out.toCaseFolded();
}

} // namespace

bool isSuggestionSelected(const QString &suggestion, const QString &intentText) {
    return folded(suggestion) == folded(intentText);
}

bool canSubmitReplyIntent(const QString &intentText) { return !text::trimmed(intentText).isEmpty(); }

QString currentToneLabel(const CompanionPinnedResultState &state) {
    // A current ID that matches no available tone falls through to the first label, just like an
    // absent ID.
    if (state.currentToneID) {
        for (const PresetTone &tone : state.availableTones) {
            if (tone.id == *state.currentToneID)
                return tone.label;
        }
    }
    return state.availableTones.isEmpty() ? QString() : state.availableTones.first().label;
}

} // namespace vexlo::companion
