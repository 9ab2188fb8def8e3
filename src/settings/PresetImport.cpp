/*
 * Turns a list of imported presets into one that fits the editor's text limits and whose hot keys
 * do not collide. Oversized lists are refused with a MessageError before anything is changed;
 * after that, long texts are cut and unusable hot keys removed rather than failing the import.
 * Both kinds of repair are recorded in the result, from which notes() builds the text that reports
 * them. Hot keys are settled in list order against one growing list of taken keys, so the order of
 * the presets decides who keeps a shared key.
 */
#include "settings/PresetImport.h"

#include "base/Error.h"
#include "base/Text.h"
#include "settings/PresetEditorView.h"

namespace vexlo::settings {

namespace {

// Adds to the caller's running count only when text is really cut: with a limit of 32, a
// 32-character name passes unchanged, while a 33-character one loses its last character and counts
// once.
QString capped(const QString &value, int limit, int &shortened) {
    if (text::characterCount(value) <= limit)
        return value;
    ++shortened;
    return text::prefixCharacters(value, limit);
}

// Translates bit by bit, since the two modifier masks are separate sets of constants; bits other
// than these four are dropped.
quint64 flagsFromCarbon(quint32 carbon) {
    quint64 flags = 0;
    if (carbon & VexloShortcut::cmdKey)
        flags |= VexloShortcut::commandFlag;
    if (carbon & VexloShortcut::shiftKey)
        flags |= VexloShortcut::shiftFlag;
    if (carbon & VexloShortcut::optionKey)
        flags |= VexloShortcut::optionFlag;
    if (carbon & VexloShortcut::controlKey)
        flags |= VexloShortcut::controlFlag;
    return flags;
}

// Leaves displayString out, so two keys that differ only in their shown text still clash.
bool sameKey(const VexloShortcut &a, const VexloShortcut &b) {
    return a.keyCode == b.keyCode && a.carbonModifiers == b.carbonModifiers;
}

} // namespace

bool isAcceptableHotkey(const VexloShortcut &shortcut) {
    constexpr quint32 known = VexloShortcut::cmdKey | VexloShortcut::shiftKey | VexloShortcut::optionKey |
                              VexloShortcut::controlKey;
    if (shortcut.carbonModifiers & ~known)
        return false;
    // Shift alone does not count as a modifier here: Shift with a letter fails, Ctrl+Shift with it
    // passes.
    if (!(shortcut.carbonModifiers & (VexloShortcut::cmdKey | VexloShortcut::optionKey | VexloShortcut::controlKey)))
        return false;
    // The upper bound also keeps the quint16 cast in sanitizeImportedPresets from losing bits.
    return shortcut.keyCode <= 0xFFFF && VexloShortcut::qtKeyForKeyCode(shortcut.keyCode).has_value();
}

// Each sentence starts with a space so the result can follow another message directly; with
// nothing to report it is empty.
QString SanitizedImport::notes() const {
    QString out;
    if (!droppedHotkeyPresets.isEmpty()) {
        out += QStringLiteral(" Dropped %1 hot key%2 that lacked Ctrl, Alt or Super, named an unknown key, or was "
                              "already in use (%3).")
                   .arg(droppedHotkeyPresets.size())
                   .arg(droppedHotkeyPresets.size() == 1 ? QString() : QStringLiteral("s"))
                   .arg(droppedHotkeyPresets.join(QStringLiteral(", ")));
    }
    if (shortenedFields > 0)
        out += QStringLiteral(" Shortened %1 over-long text%2 to the editor's limits.")
                   .arg(shortenedFields)
                   .arg(shortenedFields == 1 ? QString() : QStringLiteral("s"));
    return out;
}

SanitizedImport sanitizeImportedPresets(QList<PresetOption> presets, const VexloShortcut &captureShortcut,
                                        const std::optional<VexloShortcut> &recallShortcut,
                                        const QList<PresetOption> &kept) {
    // Exactly maxPresets still passes; the tone and sample limits below work the same way.
    if (presets.size() > PresetImportLimits::maxPresets)
        throw MessageError(QStringLiteral("This file holds more than %1 presets, more than a preset export can hold.")
                               .arg(PresetImportLimits::maxPresets));
    for (const auto &preset : presets) {
        if (preset.toneOptions.size() > PresetImportLimits::maxTonesPerPreset)
            throw MessageError(QStringLiteral("Preset %1 has more than %2 tones.")
                                   .arg(preset.presetID)
                                   .arg(PresetImportLimits::maxTonesPerPreset));
        for (const auto &tone : preset.toneOptions)
            if (tone.writingSamples.size() > PresetImportLimits::maxSamplesPerTone)
                throw MessageError(QStringLiteral("Preset %1 has a tone with more than %2 examples.")
                                       .arg(preset.presetID)
                                       .arg(PresetImportLimits::maxSamplesPerTone));
    }

    SanitizedImport result;
    QList<VexloShortcut> taken;
    taken.append(captureShortcut);
    if (recallShortcut)
        taken.append(*recallShortcut);
    // Keys of kept presets are reserved first, so an imported preset cannot take one over.
    for (const auto &preset : kept)
        if (preset.hotkey)
            taken.append(*preset.hotkey);

    for (auto &preset : presets) {
        preset.name = capped(preset.name, PresetEditorView::nameLimit, result.shortenedFields);
        preset.label = capped(preset.label, PresetEditorView::labelLimit, result.shortenedFields);
        preset.detail = capped(preset.detail, PresetEditorView::detailLimit, result.shortenedFields);
        preset.promptTemplate = capped(preset.promptTemplate, PresetEditorView::promptTemplateLimit, result.shortenedFields);
        if (preset.hotkey) {
            VexloShortcut key = *preset.hotkey;
            bool clash = false;
            for (const auto &other : taken)
                clash = clash || sameKey(other, key);
            if (!isAcceptableHotkey(key) || clash) {
                preset.hotkey.reset();
                // The name is already shortened here; a blank one is reported by its ID instead.
                result.droppedHotkeyPresets.append(text::isBlank(preset.name) ? preset.presetID : preset.name);
            } else {
                // The shown text is rebuilt from the key itself, so it matches the key whatever
                // the import carried.
                key.displayString = VexloShortcut::makeDisplayString(quint16(key.keyCode),
                                                                     flagsFromCarbon(key.carbonModifiers), std::nullopt);
                preset.hotkey = key;
                // A later preset with this same key now clashes and loses its own.
                taken.append(key);
            }
        }
    }
    result.presets = std::move(presets);
    return result;
}

} // namespace vexlo::settings
