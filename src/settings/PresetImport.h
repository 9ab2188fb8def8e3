#pragma once

// An imported preset file is untrusted. Before its presets reach the store,
// the file's size and counts are bounded, every text gets the limit the
// editors give it, and every direct hot key is checked: one without Ctrl, Alt
// or Super, with a key code no key has, or equal to the capture key, the recall
// key or another preset's key is dropped. Kept hot keys get their display text
// made again from key code and modifiers. What was changed is said in one
// sentence for the completion message.

#include "capture/VexloShortcut.h"
#include "generation/PresetOption.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace vexlo::settings {

struct PresetImportLimits {
    static constexpr qint64 maxFileBytes = 2 * 1024 * 1024;
    static constexpr int maxPresets = 200;
    static constexpr int maxTonesPerPreset = 50;
    static constexpr int maxSamplesPerTone = 50;
};

struct SanitizedImport {
    QList<PresetOption> presets;
    QStringList droppedHotkeyPresets; // names (or ids) of presets whose hot key was dropped
    int shortenedFields = 0;
    // " Dropped …" / " Shortened …" sentences, each with a leading space; empty when nothing changed.
    QString notes() const;
};

// Throws MessageError when the counts are beyond the limits. `kept` are the
// presets that stay in the list beside the imported ones (merge: the current
// list; replace: none); their hot keys count as taken.
SanitizedImport sanitizeImportedPresets(QList<PresetOption> presets, const VexloShortcut &captureShortcut,
                                        const std::optional<VexloShortcut> &recallShortcut,
                                        const QList<PresetOption> &kept);

// Whether a global hot key is acceptable: Ctrl, Alt or Super held, and a key
// code that names a key.
bool isAcceptableHotkey(const VexloShortcut &shortcut);

} // namespace vexlo::settings
