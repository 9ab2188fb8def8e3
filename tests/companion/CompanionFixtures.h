/*
 * Builds ready-made view states and a painted background, so that the layout, render and widget
 * tests start from the same texts, presets and tones. Each function returns a fresh value, which a
 * test then alters for its own case without touching the others. The tone lists come from the
 * first built-in preset, so the tone names the tests expect depend on the order of tones in that
 * preset.
 */
#pragma once

// Values the companion tests share: picker, reply and pinned states built from
// the built-in presets, and a backdrop to render panels over.

#include "capture/FlowTypes.h"
#include "generation/BuiltInPresets.h"

#include <QImage>
#include <QPainter>

namespace vexlo::test {

// The recommendation is the first preset with its second tone, which the tests expect to be
// reply_assist_v1 with casual. With recommended false both IDs stay unset and the context is
// unknown, so there is nothing for a defaults chip to name.
inline CompanionPresetPickerState pickerState(bool recommended = true, bool lowConfidence = false) {
    CompanionPresetPickerState state;
    state.sourceMode = GenerationRequestSourceMode::ocrText;
    state.sourcePreview = QStringLiteral(
        "Hi Sam, could we move Thursday's design review to next week? Half the team is out at the offsite and "
        "I'd rather everyone sees the new onboarding flow together.");
    state.isLowConfidence = lowConfidence;
    state.sourceContext = recommended ? SourceContext::email : SourceContext::unknown;
    state.visiblePresets = builtInPresets();
    if (recommended) {
        state.recommendedPresetID = state.visiblePresets.first().presetID;
        state.recommendedToneID = state.visiblePresets.first().toneOptions.value(1).id;
    }
    state.editableSourceText = state.sourcePreview;
    return state;
}

inline CompanionPinnedResultState pinnedState() {
    CompanionPinnedResultState state;
    state.outputText = QStringLiteral(
        "Hi Sam,\n\nThat works for me. Let's move the design review to Tuesday at 10:00 so the whole team can see "
        "the new onboarding flow together. I'll update the invite and share the prototype link beforehand.\n\n"
        "Thanks,\nAlex");
    state.actionLabel = QStringLiteral("Reply · Friendly");
    state.canRegenerate = true;
    state.canUndoRefine = true;
    state.availableTones = builtInPresets().first().toneOptions;
    // value(1) takes the second tone and gives a default-constructed one if the list is shorter,
    // whereas first() above needs a non-empty list.
    state.currentToneID = state.availableTones.value(1).id;
    return state;
}

inline CompanionReplyIntentState replyState() {
    CompanionReplyIntentState state;
    state.sourceMode = GenerationRequestSourceMode::ocrText;
    state.sourcePreview = QStringLiteral(
        "Hi Sam, could we move Thursday's design review to next week? Half the team is out at the offsite.");
    state.sourceText = state.sourcePreview;
    state.availableTones = builtInPresets().first().toneOptions;
    state.selectedToneID = state.availableTones.first().id;
    return state;
}

// A desktop-like backdrop: a soft gradient with a few window-like blocks, so
// translucency and shadows show in the renders.
inline QImage backdrop(QSize size, bool dark) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, dark ? QColor(32, 40, 58) : QColor(196, 214, 236));
    gradient.setColorAt(1, dark ? QColor(58, 36, 60) : QColor(238, 214, 226));
    painter.fillRect(image.rect(), gradient);
    painter.setPen(Qt::NoPen);
    painter.setBrush(dark ? QColor(45, 45, 48) : QColor(255, 255, 255));
    painter.drawRoundedRect(QRect(30, 30, size.width() / 2, size.height() - 60), 8, 8);
    painter.setBrush(dark ? QColor(80, 80, 86) : QColor(220, 220, 224));
    // The bars end unevenly, like lines of text: at width 1000 the bar at y 60 is 500 - 60 - 420 %
    // 90 = 380 wide and the one at y 82 is 406. An image at least 300 wide keeps each bar's width
    // positive.
    for (int y = 60; y < size.height() - 60; y += 22)
        painter.drawRoundedRect(QRect(50, y, size.width() / 2 - 60 - (y * 7) % 90, 9), 4, 4);
    return image;
}

} // namespace vexlo::test
