#pragma once

// One global hot key as a plain value: the key (a Mac-style virtual key code,
// kept so stored preferences and preset files stay interchangeable), the
// Carbon-style modifier mask and the display text stored with it.
//
// On X11 the key code maps to a key through a positional table (US layout) and
// the mask maps command -> Super, control -> Ctrl, option -> Alt, shift -> Shift.
// The stored display text keeps its glyph form ("⌥⌘K"); what the user is shown
// is nativeText(), made from key code and mask ("Super+Alt+K").

#include "base/Json.h"

#include <QHashFunctions>
#include <QString>
#include <Qt>

#include <cstdint>
#include <optional>

namespace vexlo {

struct VexloShortcut {
    // Carbon modifier bits.
    static constexpr quint32 cmdKey = 0x100;
    static constexpr quint32 shiftKey = 0x200;
    static constexpr quint32 optionKey = 0x800;
    static constexpr quint32 controlKey = 0x1000;

    // Key-event modifier flags (the form a key event reports).
    static constexpr quint64 shiftFlag = 0x20000;
    static constexpr quint64 controlFlag = 0x40000;
    static constexpr quint64 optionFlag = 0x80000;
    static constexpr quint64 commandFlag = 0x100000;

    quint32 keyCode = 0;
    quint32 carbonModifiers = 0;
    QString displayString;

    friend bool operator==(const VexloShortcut &, const VexloShortcut &) = default;

    // The value for a key pressed with modifiers; none when none of control,
    // option, shift and command is held.
    static std::optional<VexloShortcut> fromKeyEvent(quint16 keyCode, quint64 modifierFlags,
                                                     const std::optional<QString> &characters);
    // Modifier glyphs (control, option, shift, command) followed by the key's name.
    static QString makeDisplayString(quint16 keyCode, quint64 modifierFlags, const std::optional<QString> &characters);
    // The key's own name, possibly empty.
    static QString keyName(quint16 keyCode, const std::optional<QString> &characters);

    // JSON form: {"keyCode":…,"carbonModifiers":…,"displayString":…}.
    json::Value toJson() const;
    // Throws json::DecodeError on a missing key, a wrong type or a number
    // outside the unsigned 32-bit range.
    static VexloShortcut fromJson(const json::Reader &reader);

    // --- X11 / Qt side -------------------------------------------------------

    // Which modifier the command bit stands for: Super for global hot keys,
    // Ctrl for keys inside the application.
    enum class CommandKey { super, ctrl };
    // What the user sees: "Super+Shift+K" (or "Ctrl+C" with CommandKey::ctrl).
    QString nativeText(CommandKey command = CommandKey::super) const;
    // The Qt key at the key code's position, or none for a key code we do not map.
    static std::optional<Qt::Key> qtKeyForKeyCode(quint32 keyCode);
    // The key code of a Qt key, or none.
    static std::optional<quint16> keyCodeForQtKey(int qtKey);
    // Key-event modifier flags for Qt modifiers (Meta is Super, i.e. command).
    static quint64 modifierFlagsFromQt(Qt::KeyboardModifiers modifiers);
    // Qt modifiers for a Carbon mask.
    static Qt::KeyboardModifiers qtModifiers(quint32 carbonModifiers, CommandKey command = CommandKey::super);
};

size_t qHash(const VexloShortcut &shortcut, size_t seed = 0) noexcept;

} // namespace vexlo
