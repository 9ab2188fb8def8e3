/*
 * Turns a window class into a paste keystroke in two steps: a lookup in a constant table gives a
 * PasteKeys value, and that value gives the X keysyms to press. Between the two, X11PasteService
 * asks whether the primary selection has to be filled first. Nothing here keeps state or talks to
 * the X server.
 */
#include "platform/paste/PasteKeys.h"

namespace vexlo::platform {

namespace {

struct ClassKeys {
    // An entry with a capital letter would never match, since only the window's name is lowered
    // before the comparison.
    const char *windowClass; // lower case
    PasteKeys keys;
};

// WM_CLASS class names, lower-cased. A terminal missing here gets Ctrl+V,
// which it passes to the program inside as the byte ^V.
constexpr ClassKeys kTable[] = {
    // Terminals that paste the clipboard with Ctrl+Shift+V (VTE-based ones and others).
    {"gnome-terminal", PasteKeys::controlShiftV},
    {"gnome-terminal-server", PasteKeys::controlShiftV},
    {"kgx", PasteKeys::controlShiftV},
    {"org.gnome.console", PasteKeys::controlShiftV},
    {"org.gnome.ptyxis", PasteKeys::controlShiftV},
    {"ptyxis", PasteKeys::controlShiftV},
    {"com.raggesilver.blackbox", PasteKeys::controlShiftV},
    {"konsole", PasteKeys::controlShiftV},
    {"yakuake", PasteKeys::controlShiftV},
    {"xfce4-terminal", PasteKeys::controlShiftV},
    {"mate-terminal", PasteKeys::controlShiftV},
    {"lxterminal", PasteKeys::controlShiftV},
    {"qterminal", PasteKeys::controlShiftV},
    {"io.elementary.terminal", PasteKeys::controlShiftV},
    {"deepin-terminal", PasteKeys::controlShiftV},
    {"terminator", PasteKeys::controlShiftV},
    {"tilix", PasteKeys::controlShiftV},
    {"guake", PasteKeys::controlShiftV},
    {"tilda", PasteKeys::controlShiftV},
    {"sakura", PasteKeys::controlShiftV},
    {"roxterm", PasteKeys::controlShiftV},
    {"terminology", PasteKeys::controlShiftV},
    {"cool-retro-term", PasteKeys::controlShiftV},
    {"kitty", PasteKeys::controlShiftV},
    {"alacritty", PasteKeys::controlShiftV},
    {"org.wezfurlong.wezterm", PasteKeys::controlShiftV},
    {"wezterm", PasteKeys::controlShiftV},
    {"foot", PasteKeys::controlShiftV},
    {"footclient", PasteKeys::controlShiftV},
    {"com.mitchellh.ghostty", PasteKeys::controlShiftV},
    {"st", PasteKeys::controlShiftV},
    {"st-256color", PasteKeys::controlShiftV},
    // Terminals that paste only the primary selection from the keyboard.
    {"xterm", PasteKeys::shiftInsert},
    {"uxterm", PasteKeys::shiftInsert},
    {"koi8rxterm", PasteKeys::shiftInsert},
    {"rxvt", PasteKeys::shiftInsert},
    {"urxvt", PasteKeys::shiftInsert},
    {"mrxvt", PasteKeys::shiftInsert},
    {"aterm", PasteKeys::shiftInsert},
    {"eterm", PasteKeys::shiftInsert},
};

constexpr quint32 kShiftL = 0xffe1;
constexpr quint32 kControlL = 0xffe3;
constexpr quint32 kInsert = 0xff63;
constexpr quint32 kLowerV = 0x76;

} // namespace

PasteKeys pasteKeysForWindowClass(const QString &windowClass) {
    const QString key = windowClass.trimmed().toLower();
    for (const ClassKeys &entry : kTable) {
        // The whole name must match: " XTerm " becomes "xterm" and gives shiftInsert, while
        // "xterm-dev" matches no entry.
        if (key == QLatin1String(entry.windowClass))
            return entry.keys;
    }
    // An empty class ends here too; X11PasteService passes one when there is no window in front.
    return PasteKeys::controlV;
}

bool pastesPrimarySelection(PasteKeys keys) { return keys == PasteKeys::shiftInsert; }

std::vector<quint32> pasteKeysyms(PasteKeys keys) {
    switch (keys) {
    case PasteKeys::controlV: return {kControlL, kLowerV};
    // Pressed as Control, Shift, v and released as v, Shift, Control, so both modifiers are down
    // for as long as v is.
    case PasteKeys::controlShiftV: return {kControlL, kShiftL, kLowerV};
    case PasteKeys::shiftInsert: return {kShiftL, kInsert};
    }
    // Reached only by a value outside the enumerators, which is then treated as Ctrl+V.
    return {kControlL, kLowerV};
}

} // namespace vexlo::platform
