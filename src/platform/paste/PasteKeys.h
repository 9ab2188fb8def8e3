#pragma once

// Which keys paste in a given application, by its window class (WM_CLASS
// class name). Most applications paste the clipboard with Ctrl+V. Terminals
// hand Ctrl+V to the program running in them, so the ones that bind a paste
// key take Ctrl+Shift+V; xterm and the rxvt family bind none for the
// clipboard and paste the primary selection with Shift+Insert, so the draft
// has to be put there as well. This table is the one place that knows.

#include <QString>

#include <vector>

namespace vexlo::platform {

enum class PasteKeys {
    controlV,       // the clipboard, in nearly every application
    controlShiftV,  // the clipboard, in terminals that bind it
    shiftInsert,    // the primary selection, in xterm and rxvt
};

// The keys for a window of class `windowClass` (compared without case and
// surrounding white space); Ctrl+V for any class the table does not name.
PasteKeys pasteKeysForWindowClass(const QString &windowClass);

// True when the keys paste the primary selection rather than the clipboard.
bool pastesPrimarySelection(PasteKeys keys);

// The keysyms to press, in order (modifiers first); released in reverse order.
std::vector<quint32> pasteKeysyms(PasteKeys keys);

} // namespace vexlo::platform
