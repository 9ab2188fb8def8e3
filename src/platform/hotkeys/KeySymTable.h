#pragma once

// The positional key table of global hot keys: a stored key code (the
// Mac-style virtual key code of the application's shortcuts) names a key by
// its place on a US keyboard; here it maps to the X keysym of that key and
// back, and to the name shown in native texts ("Super+Shift+K"). Letters map
// to their lower-case keysyms (the unshifted column). The shortcut recorder
// uses the reverse mapping; the hot-key grab uses the forward one.
//
// No X headers: keysyms are plain numbers here.

#include <QString>

#include <optional>

namespace vexlo::platform {

// Carbon-style modifier bits of a stored hot key.
namespace hotkeymask {
constexpr quint32 command = 0x100; // Super
constexpr quint32 shift = 0x200;
constexpr quint32 option = 0x800;  // Alt
constexpr quint32 control = 0x1000;
constexpr quint32 all = command | shift | option | control;
} // namespace hotkeymask

// The X keysym at the key code's position; none for a key code not in the table.
std::optional<quint32> keysymForKeyCode(quint32 keyCode);
// The key code of an X keysym (either case of a letter); none for a keysym not in the table.
std::optional<quint32> keyCodeForKeysym(quint32 keysym);
// The key's name in native texts ("K", "F5", "Space"); empty for a key code not in the table.
QString nativeKeyName(quint32 keyCode);
// "Super+Ctrl+Alt+Shift+K": the modifiers of `modifiers` in that order, then the key's name.
QString nativeHotKeyText(quint32 keyCode, quint32 modifiers);

} // namespace vexlo::platform
