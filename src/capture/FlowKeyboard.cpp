/*
 * Turns a Qt key event into a plain key value and picks one action from that value and a snapshot
 * of what the flow shows, changing nothing itself. A key is first normalised, then decideFlowKey
 * tests manual entry, Escape, the pinned card and the preset picker in that order, and the first
 * rule that applies wins. The last two have helpers of their own. A key no rule claims ends as
 * passThrough, the one kind that consumes() reports as not taken.
 */
#include "capture/FlowKeyboard.h"

#include <QGuiApplication>
#include <QKeyEvent>

namespace vexlo {

namespace {

using Kind = FlowKeyAction::Kind;
using Key = FlowKeyInput::Key;
using S = ActiveFlowState::Kind;

FlowKeyAction make(Kind kind) {
    FlowKeyAction action;
    action.kind = kind;
    return action;
}

FlowKeyAction runPreset(const PresetOption &preset, std::optional<QString> toneID) {
    FlowKeyAction action = make(Kind::runPreset);
    action.preset = preset;
    action.toneID = std::move(toneID);
    return action;
}

bool isReturn(Key key) { return key == Key::returnKey || key == Key::keypadEnter; }

// X keycodes of the top-row digit keys 1 to 9 (evdev positions).
constexpr quint32 kFirstDigitScanCode = 10;
constexpr quint32 kLastDigitScanCode = 18;
// X modifier state bit of Caps Lock.
constexpr quint32 kLockMask = 0x2;

// The matched flag separates "no rule for this key" from a rule whose answer is passThrough:
// Ctrl+C in a focused text field returns passThrough with matched true. A key without text gives
// an empty first character and matches nothing.
FlowKeyAction pinnedCommand(const FlowKeyContext &context, const FlowKeyInput &key, bool &matched) {
    matched = true;
    const QString first = key.characters.left(1).toLower();
    if (first == QLatin1String("s") || first == QLatin1String("l")) {
        // A refine that is not possible now still swallows the key, so it does not reach the
        // focused control.
        if (!context.canRefine)
            return make(Kind::consume);
        FlowKeyAction action = make(Kind::refine);
        action.refineAction = first == QLatin1String("s") ? RefineAction::shorter : RefineAction::longer;
        return action;
    }
    if (first == QLatin1String("t")) {
        FlowKeyAction action = make(Kind::setToneMenuPresented);
        action.flag = !context.toneMenuPresented;
        return action;
    }
    if (first == QLatin1String("r"))
        return make(context.canRegenerate ? Kind::regenerate : Kind::consume);
    if (first == QLatin1String("c"))
        return make(context.textFieldFocused ? Kind::passThrough : Kind::copyDraft);
    matched = false;
    return make(Kind::passThrough);
}

FlowKeyAction pickerKey(const FlowKeyContext &context, const FlowKeyInput &key) {
    const auto &presets = context.keyboardPresets;
    // a. An open tone submenu.
    if (context.submenu) {
        // The submenu stores a preset kind, so the first preset of that kind is taken. If none is
        // left, or it has no tones, control drops to the digit rule; the rules for no submenu stay
        // off.
        const PresetOption *match = nullptr;
        for (const auto &preset : presets)
            if (preset.kind == context.submenu->presetKind) {
                match = &preset;
                break;
            }
        if (match && !match->toneOptions.isEmpty()) {
            const int count = int(match->toneOptions.size());
            const int index = context.submenu->focusedToneIndex;
            if (isReturn(key.key)) {
                if (key.shift)
                    return make(Kind::passThrough);
                // A focused index outside the tones (the presets changed while
                // the submenu stayed open) only closes the submenu.
                if (index < 0 || index >= count)
                    return make(Kind::closeSubmenu);
                return runPreset(*match, match->toneOptions.at(index).id);
            }
            if (key.key == Key::downArrow || key.key == Key::upArrow) {
                if (key.shift)
                    return make(Kind::passThrough);
                FlowKeyAction action = make(Kind::setSubmenu);
                action.preset = *match;
                // Stepping up is written as adding count - 1, which keeps the sum positive. With 3
                // tones, up from 0 gives (0 + 2) % 3 = 2, and down from 2 gives 0. The double
                // modulo first brings an out-of-range index into the list: -1 becomes 2.
                const int step = key.key == Key::downArrow ? 1 : count - 1;
                action.index = ((index % count + count) % count + step) % count;
                return action;
            }
        }
    }
    // b. No modifier and no submenu.
    if (key.noModifiers() && !context.submenu) {
        // Right opens the first preset in list order that has a choice of tones, even when another
        // preset is the recommended one.
        if (key.key == Key::rightArrow) {
            for (const auto &preset : presets)
                if (preset.toneOptions.size() > 1) {
                    FlowKeyAction action = make(Kind::openSubmenu);
                    action.preset = preset;
                    return action;
                }
            return make(Kind::passThrough);
        }
        if (isReturn(key.key) && context.recommendedPresetID) {
            for (const auto &preset : presets)
                if (preset.presetID == *context.recommendedPresetID)
                    return runPreset(preset, context.recommendedToneID);
        }
    }
    // c. A digit.
    if (key.digit && *key.digit >= 1 && *key.digit <= presets.size()) {
        // Digit 1 is element 0. The check above keeps the index inside the list, so 4 with three
        // presets falls through to passThrough.
        const PresetOption &preset = presets.at(*key.digit - 1);
        if (key.shift) {
            if (preset.toneOptions.size() < 2)
                return make(Kind::consume);
            FlowKeyAction action = make(Kind::openSubmenu);
            action.preset = preset;
            return action;
        }
        // A digit names no tone, unlike Return, which hands on the recommended one.
        return runPreset(preset, std::nullopt);
    }
    return make(Kind::passThrough);
}

} // namespace

FlowKeyInput FlowKeyInput::fromKeyEvent(const QKeyEvent &event) {
    FlowKeyInput input;
    const int qtKey = event.key();
    switch (qtKey) {
    case Qt::Key_Escape:
        input.key = Key::escape;
        break;
    case Qt::Key_Return:
        input.key = Key::returnKey;
        break;
    case Qt::Key_Enter:
        input.key = Key::keypadEnter;
        break;
    case Qt::Key_Right:
        input.key = Key::rightArrow;
        break;
    case Qt::Key_Down:
        input.key = Key::downArrow;
        break;
    case Qt::Key_Up:
        input.key = Key::upArrow;
        break;
    default:
        break;
    }
    // Letters and digits come from the key code because event.text() gives a control character
    // while Ctrl is held. Key_C is two past Key_A, so Ctrl+C yields "c".
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        input.characters = QChar(u'a' + (qtKey - Qt::Key_A));
    else if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        input.characters = QChar(u'0' + (qtKey - Qt::Key_0));
    else
        input.characters = event.text();

    // Shift can turn a digit key into a symbol key code, so the scan code is the fallback: Shift+1
    // on a US layout arrives as an exclamation mark with scan code 10, and 10 - 10 + 1 = 1.
    if (qtKey >= Qt::Key_1 && qtKey <= Qt::Key_9)
        input.digit = qtKey - Qt::Key_0;
    else if (event.nativeScanCode() >= kFirstDigitScanCode && event.nativeScanCode() <= kLastDigitScanCode)
        input.digit = int(event.nativeScanCode() - kFirstDigitScanCode) + 1;

    const Qt::KeyboardModifiers modifiers = event.modifiers();
    input.command = modifiers.testFlag(Qt::ControlModifier);
    input.shift = modifiers.testFlag(Qt::ShiftModifier);
    input.otherModifiers = modifiers.testFlag(Qt::AltModifier) || modifiers.testFlag(Qt::MetaModifier) ||
                           modifiers.testFlag(Qt::GroupSwitchModifier);
    // Native modifier bits differ by platform, so this mask is tested on xcb alone.
    if (QGuiApplication::platformName() == QLatin1String("xcb") && (event.nativeModifiers() & kLockMask))
        input.otherModifiers = true;
    return input;
}

FlowKeyAction decideFlowKey(const FlowKeyContext &context, const FlowKeyInput &key) {
    // 1. Manual entry owns every key.
    if (context.manualEntryActive)
        return make(Kind::passThrough);

    const S state = context.state.kind();
    // 2. Escape.
    if (key.key == Key::escape && key.noModifiers()) {
        // Escape closes one layer at a time: an open submenu or tone menu goes first, and a second
        // press closes what lies under it. Other states fall through to the rules below.
        switch (state) {
        case S::warmingModel:
        case S::loadingModel:
        case S::thinking:
        case S::drafting:
            return make(Kind::cancelGeneration);
        case S::choosingPreset:
            return make(context.submenu ? Kind::closeSubmenu : Kind::closePresetPicker);
        case S::pinnedResult:
            return make(context.toneMenuPresented ? Kind::closeToneMenu : Kind::closePinnedResult);
        default:
            break;
        }
    }
    // 3. Commands of the pinned card.
    if (state == S::pinnedResult && key.onlyCommand()) {
        bool matched = false;
        const FlowKeyAction action = pinnedCommand(context, key, matched);
        if (matched)
            return action;
    }
    // 4. Keys of the preset picker.
    if (state == S::choosingPreset && (key.noModifiers() || key.onlyShift()) && !context.keyboardPresets.isEmpty())
        return pickerKey(context, key);
    return make(Kind::passThrough);
}

// The result is also 0 for a preset without tones, so a caller must check the size before using it
// as an index.
int defaultSubmenuToneIndex(const PresetOption &preset) {
    const QString defaultID = preset.resolvedDefaultToneID();
    for (int i = 0; i < preset.toneOptions.size(); ++i)
        if (preset.toneOptions.at(i).id == defaultID)
            return i;
    return 0;
}

} // namespace vexlo
