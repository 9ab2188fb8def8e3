#pragma once

// The flow's keyboard rules as a pure function: given what the flow shows (a
// small context value) and one key press (a small key value), which action to
// take and whether the key is consumed. FlowStateMachine feeds it from an
// application-wide event filter and carries the action out.
//
// Inside the application the command key of the rules is Ctrl (Ctrl+C copies).
// Caps Lock and every modifier other than Ctrl and Shift count as modifiers, so
// with Caps Lock on no rule that asks for no modifier, Shift or Ctrl alone
// applies.

#include "capture/FlowTypes.h"
#include "generation/PresetOption.h"

#include <QList>
#include <QString>

#include <optional>

class QKeyEvent;

namespace vexlo {

struct FlowKeyInput {
    enum class Key { escape, returnKey, keypadEnter, rightArrow, downArrow, upArrow, other };

    Key key = Key::other;
    // The characters the key gives without modifiers ("c" for Ctrl+C).
    QString characters;
    // The digit 1 to 9 of a digit key, read from the key's position (so Shift
    // with a digit key still gives its number on every layout); none otherwise.
    std::optional<int> digit;
    bool command = false;        // Ctrl
    bool shift = false;
    bool otherModifiers = false; // Alt, Super, Caps Lock, ...

    bool noModifiers() const { return !command && !shift && !otherModifiers; }
    bool onlyShift() const { return shift && !command && !otherModifiers; }
    bool onlyCommand() const { return command && !shift && !otherModifiers; }

    // The key value of a Qt key press (X11 native modifiers give Caps Lock).
    static FlowKeyInput fromKeyEvent(const QKeyEvent &event);
};

// What the flow shows when the key arrives.
struct FlowKeyContext {
    ActiveFlowState state;
    bool manualEntryActive = false;
    std::optional<KeyboardSubmenuState> submenu;
    bool toneMenuPresented = false;
    QList<PresetOption> keyboardPresets;
    std::optional<QString> recommendedPresetID;
    std::optional<QString> recommendedToneID;
    bool canRefine = false;
    // Not generating, not refining, and a last request to repeat.
    bool canRegenerate = false;
    // A text field has the keyboard focus (its own copy wins over Ctrl+C).
    bool textFieldFocused = false;
};

struct FlowKeyAction {
    enum class Kind {
        passThrough,        // let the key reach the focused control
        consume,            // swallow the key, do nothing
        cancelGeneration,
        closeSubmenu,
        closePresetPicker,
        closeToneMenu,
        closePinnedResult,
        refine,             // refineAction
        setToneMenuPresented, // flag
        regenerate,
        copyDraft,
        runPreset,          // preset, toneID; closes an open submenu first
        setSubmenu,         // preset's kind and index
        openSubmenu,        // preset
    };

    Kind kind = Kind::passThrough;
    std::optional<RefineAction> refineAction;
    bool flag = false;
    std::optional<PresetOption> preset;
    std::optional<QString> toneID;
    int index = 0;

    bool consumes() const { return kind != Kind::passThrough; }
};

FlowKeyAction decideFlowKey(const FlowKeyContext &context, const FlowKeyInput &key);

// The focused tone of a newly opened submenu: the preset's default tone, or 0.
int defaultSubmenuToneIndex(const PresetOption &preset);

} // namespace vexlo
