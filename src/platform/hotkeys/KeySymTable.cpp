/*
 * Translates stored key codes to X11 keysyms and display names, and keysyms back to key codes. One
 * constant table serves both directions, so a key added there becomes known to the lookups and to
 * nativeHotKeyText() together. The lookups scan from the top and return the first match, so a
 * repeated key code or keysym would hide the later row.
 */
#include "platform/hotkeys/KeySymTable.h"

#include <QStringList>

namespace vexlo::platform {

namespace {

// Letter rows hold the lower-case keysym, which keyCodeForKeysym() relies on. Names must stay
// within Latin-1, as nativeKeyName() decodes them that way.
struct Row {
    quint32 keyCode;
    quint32 keysym;
    const char *name;
};

// US keyboard positions. Keysym values are those of X11's keysymdef.h.
constexpr Row kRows[] = {
    {0x00, 'a', "A"}, {0x01, 's', "S"}, {0x02, 'd', "D"}, {0x03, 'f', "F"}, {0x04, 'h', "H"}, {0x05, 'g', "G"},
    {0x06, 'z', "Z"}, {0x07, 'x', "X"}, {0x08, 'c', "C"}, {0x09, 'v', "V"}, {0x0B, 'b', "B"}, {0x0C, 'q', "Q"},
    {0x0D, 'w', "W"}, {0x0E, 'e', "E"}, {0x0F, 'r', "R"}, {0x10, 'y', "Y"}, {0x11, 't', "T"}, {0x12, '1', "1"},
    {0x13, '2', "2"}, {0x14, '3', "3"}, {0x15, '4', "4"}, {0x16, '6', "6"}, {0x17, '5', "5"}, {0x18, '=', "="},
    {0x19, '9', "9"}, {0x1A, '7', "7"}, {0x1B, '-', "-"}, {0x1C, '8', "8"}, {0x1D, '0', "0"}, {0x1E, ']', "]"},
    {0x1F, 'o', "O"}, {0x20, 'u', "U"}, {0x21, '[', "["}, {0x22, 'i', "I"}, {0x23, 'p', "P"},
    {0x24, 0xff0d, "Return"}, {0x25, 'l', "L"}, {0x26, 'j', "J"}, {0x27, '\'', "'"}, {0x28, 'k', "K"},
    {0x29, ';', ";"}, {0x2A, '\\', "\\"}, {0x2B, ',', ","}, {0x2C, '/', "/"}, {0x2D, 'n', "N"}, {0x2E, 'm', "M"},
    {0x2F, '.', "."}, {0x30, 0xff09, "Tab"}, {0x31, ' ', "Space"}, {0x32, '`', "`"}, {0x33, 0xff08, "Backspace"},
    {0x35, 0xff1b, "Esc"}, {0x4C, 0xff8d, "Enter"},
    {0x60, 0xffc2, "F5"}, {0x61, 0xffc3, "F6"}, {0x62, 0xffc4, "F7"}, {0x63, 0xffc0, "F3"}, {0x64, 0xffc5, "F8"},
    {0x65, 0xffc6, "F9"}, {0x67, 0xffc8, "F11"}, {0x69, 0xffca, "F13"}, {0x6A, 0xffcd, "F16"},
    {0x6B, 0xffcb, "F14"}, {0x6D, 0xffc7, "F10"}, {0x6F, 0xffc9, "F12"}, {0x71, 0xffcc, "F15"},
    {0x72, 0xff6a, "Help"}, {0x73, 0xff50, "Home"}, {0x74, 0xff55, "PgUp"}, {0x75, 0xffff, "Del"},
    {0x76, 0xffc1, "F4"}, {0x77, 0xff57, "End"}, {0x78, 0xffbf, "F2"}, {0x79, 0xff56, "PgDown"},
    {0x7A, 0xffbe, "F1"}, {0x7B, 0xff51, "Left"}, {0x7C, 0xff53, "Right"}, {0x7D, 0xff54, "Down"},
    {0x7E, 0xff52, "Up"},
};

// Gives null for a code without a row, such as 0x0A. The result points into the constant table, so
// it stays valid.
const Row *rowForKeyCode(quint32 keyCode) {
    for (const Row &row : kRows) {
        if (row.keyCode == keyCode)
            return &row;
    }
    return nullptr;
}

} // namespace

std::optional<quint32> keysymForKeyCode(quint32 keyCode) {
    if (const Row *row = rowForKeyCode(keyCode))
        return row->keysym;
    return std::nullopt;
}

// An unknown keysym gives none rather than 0, since 0x00 is the key code of A. For example, 'Q'
// (0x51) becomes 'q' (0x71) and gives 0x0C.
std::optional<quint32> keyCodeForKeysym(quint32 keysym) {
    // Upper-case Latin letters name the same key as their lower-case keysym.
    if (keysym >= 'A' && keysym <= 'Z')
        keysym += 'a' - 'A';
    for (const Row &row : kRows) {
        if (row.keysym == keysym)
            return row.keyCode;
    }
    return std::nullopt;
}

QString nativeKeyName(quint32 keyCode) {
    if (const Row *row = rowForKeyCode(keyCode))
        return QString::fromLatin1(row->name);
    return {};
}

// The order of the parts is fixed by the tests below: key code 0x0C with mask 0x300, command 0x100
// plus shift 0x200, gives Super+Shift+Q.
QString nativeHotKeyText(quint32 keyCode, quint32 modifiers) {
    QStringList parts;
    if (modifiers & hotkeymask::command)
        parts << QStringLiteral("Super");
    if (modifiers & hotkeymask::control)
        parts << QStringLiteral("Ctrl");
    if (modifiers & hotkeymask::option)
        parts << QStringLiteral("Alt");
    if (modifiers & hotkeymask::shift)
        parts << QStringLiteral("Shift");
    const QString key = nativeKeyName(keyCode);
    // A key code without a row leaves just the modifiers in the text, with no trailing plus sign.
    if (!key.isEmpty())
        parts << key;
    return parts.join(QLatin1Char('+'));
}

} // namespace vexlo::platform
