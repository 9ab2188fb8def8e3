/*
 * Converts a hot key between a key event, its stored form, Qt's keys and modifiers, and display
 * text. Two constant tables drive this: kModifiers ties each event flag to a Carbon bit and a
 * glyph, and kKeys ties each key code to a Qt key and a name. A key event becomes a value through
 * fromKeyEvent, which may then be stored as JSON, while nativeText and qtModifiers work from the
 * stored mask. The functions share no changing state, so they can be called in any order.
 */
#include "capture/VexloShortcut.h"

#include <QHash>
#include <QStringList>

#include <limits>

namespace vexlo {

namespace {

// One modifier in its three forms. The mask and the glyph text are both made from these rows, so a
// key event cannot yield a glyph without its Carbon bit.
struct ModifierRow {
    quint64 flag;
    quint32 carbon;
    const char *glyph;
};

// Display order: control, option, shift, command.
constexpr ModifierRow kModifiers[] = {
    {VexloShortcut::controlFlag, VexloShortcut::controlKey, "⌃"},
    {VexloShortcut::optionFlag, VexloShortcut::optionKey, "⌥"},
    {VexloShortcut::shiftFlag, VexloShortcut::shiftKey, "⇧"},
    {VexloShortcut::commandFlag, VexloShortcut::cmdKey, "⌘"},
};

// Keys whose name does not come from the characters of the event.
const QHash<quint16, QString> &keyNameTable() {
    // Built on the first call and constant afterwards, so the returned reference stays valid for
    // later callers.
    static const QHash<quint16, QString> table = [] {
        // Codes are decimal here and hexadecimal in kKeys: 36 is 0x24, shown as "↩" in stored text
        // and as "Return" in native text.
        const std::pair<quint16, const char *> rows[] = {
            {36, "↩"},  {48, "⇥"},  {49, "Space"}, {51, "⌫"},  {117, "⌦"}, {53, "⎋"},  {123, "←"}, {124, "→"},
            {126, "↑"}, {125, "↓"}, {122, "F1"},   {120, "F2"}, {99, "F3"},  {118, "F4"}, {96, "F5"}, {97, "F6"},
            {98, "F7"}, {100, "F8"}, {101, "F9"},  {109, "F10"}, {103, "F11"}, {111, "F12"},
        };
        QHash<quint16, QString> t;
        for (const auto &[code, name] : rows)
            t.insert(code, QString::fromUtf8(name));
        return t;
    }();
    return table;
}

// Positional key table: virtual key code -> the key at that position on a US
// keyboard, with the name shown in native texts.
struct KeyRow {
    quint16 code;
    Qt::Key key;
    const char *nativeName;
};

// Read in both directions, by code and by Qt key, and the first match wins, so both must stay
// unique. Codes follow no numeric pattern (0x16 is 6 and 0x17 is 5), so they cannot be computed
// from the character.
constexpr KeyRow kKeys[] = {
    {0x00, Qt::Key_A, "A"}, {0x01, Qt::Key_S, "S"}, {0x02, Qt::Key_D, "D"}, {0x03, Qt::Key_F, "F"},
    {0x04, Qt::Key_H, "H"}, {0x05, Qt::Key_G, "G"}, {0x06, Qt::Key_Z, "Z"}, {0x07, Qt::Key_X, "X"},
    {0x08, Qt::Key_C, "C"}, {0x09, Qt::Key_V, "V"}, {0x0B, Qt::Key_B, "B"}, {0x0C, Qt::Key_Q, "Q"},
    {0x0D, Qt::Key_W, "W"}, {0x0E, Qt::Key_E, "E"}, {0x0F, Qt::Key_R, "R"}, {0x10, Qt::Key_Y, "Y"},
    {0x11, Qt::Key_T, "T"}, {0x12, Qt::Key_1, "1"}, {0x13, Qt::Key_2, "2"}, {0x14, Qt::Key_3, "3"},
    {0x15, Qt::Key_4, "4"}, {0x16, Qt::Key_6, "6"}, {0x17, Qt::Key_5, "5"}, {0x18, Qt::Key_Equal, "="},
    {0x19, Qt::Key_9, "9"}, {0x1A, Qt::Key_7, "7"}, {0x1B, Qt::Key_Minus, "-"}, {0x1C, Qt::Key_8, "8"},
    {0x1D, Qt::Key_0, "0"}, {0x1E, Qt::Key_BracketRight, "]"}, {0x1F, Qt::Key_O, "O"}, {0x20, Qt::Key_U, "U"},
    {0x21, Qt::Key_BracketLeft, "["}, {0x22, Qt::Key_I, "I"}, {0x23, Qt::Key_P, "P"}, {0x24, Qt::Key_Return, "Return"},
    {0x25, Qt::Key_L, "L"}, {0x26, Qt::Key_J, "J"}, {0x27, Qt::Key_Apostrophe, "'"}, {0x28, Qt::Key_K, "K"},
    {0x29, Qt::Key_Semicolon, ";"}, {0x2A, Qt::Key_Backslash, "\\"}, {0x2B, Qt::Key_Comma, ","},
    {0x2C, Qt::Key_Slash, "/"}, {0x2D, Qt::Key_N, "N"}, {0x2E, Qt::Key_M, "M"}, {0x2F, Qt::Key_Period, "."},
    {0x30, Qt::Key_Tab, "Tab"}, {0x31, Qt::Key_Space, "Space"}, {0x32, Qt::Key_QuoteLeft, "`"},
    {0x33, Qt::Key_Backspace, "Backspace"}, {0x35, Qt::Key_Escape, "Esc"}, {0x4C, Qt::Key_Enter, "Enter"},
    {0x60, Qt::Key_F5, "F5"}, {0x61, Qt::Key_F6, "F6"}, {0x62, Qt::Key_F7, "F7"}, {0x63, Qt::Key_F3, "F3"},
    {0x64, Qt::Key_F8, "F8"}, {0x65, Qt::Key_F9, "F9"}, {0x67, Qt::Key_F11, "F11"}, {0x69, Qt::Key_F13, "F13"},
    {0x6A, Qt::Key_F16, "F16"}, {0x6B, Qt::Key_F14, "F14"}, {0x6D, Qt::Key_F10, "F10"}, {0x6F, Qt::Key_F12, "F12"},
    {0x71, Qt::Key_F15, "F15"}, {0x72, Qt::Key_Help, "Help"}, {0x73, Qt::Key_Home, "Home"},
    {0x74, Qt::Key_PageUp, "PgUp"}, {0x75, Qt::Key_Delete, "Del"}, {0x76, Qt::Key_F4, "F4"},
    {0x77, Qt::Key_End, "End"}, {0x78, Qt::Key_F2, "F2"}, {0x79, Qt::Key_PageDown, "PgDown"},
    {0x7A, Qt::Key_F1, "F1"}, {0x7B, Qt::Key_Left, "Left"}, {0x7C, Qt::Key_Right, "Right"},
    {0x7D, Qt::Key_Down, "Down"}, {0x7E, Qt::Key_Up, "Up"},
};

// Returns a pointer into the constant table, which the caller need not free, or null for a code
// without a row, such as 0x0A.
const KeyRow *keyRow(quint32 code) {
    for (const auto &row : kKeys) {
        if (row.code == code)
            return &row;
    }
    return nullptr;
}

// Translates flag by flag and ignores bits without a row. Option with command, 0x180000, becomes
// 0x800 | 0x100 = 0x900.
quint32 carbonMask(quint64 flags) {
    quint32 mask = 0;
    for (const auto &row : kModifiers) {
        if (flags & row.flag)
            mask |= row.carbon;
    }
    return mask;
}

// Accepts letters, marks, numbers and punctuation by Unicode category. Thus "a", "5" and "-" pass,
// while "+" (a math symbol), a space and control characters do not.
bool namesKey(char32_t scalar) {
    switch (QChar::category(scalar)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
        return true;
    default:
        return false;
    }
}

quint32 unsigned32(const json::Reader &reader, const QString &key) {
    const qint64 value = reader.integer(key);
    // The value is checked while still signed and 64 bits wide, because the cast below would wrap
    // it: 4294967296 would turn into 0 and -1 into 4294967295.
    if (value < 0 || value > qint64(std::numeric_limits<quint32>::max()))
        reader.fail(key, QStringLiteral("outside the unsigned 32-bit range"));
    return quint32(value);
}

} // namespace

std::optional<VexloShortcut> VexloShortcut::fromKeyEvent(quint16 keyCode, quint64 modifierFlags,
                                                         const std::optional<QString> &characters) {
    const quint32 mask = carbonMask(modifierFlags);
    // Tests the translated mask, not the raw flags, so a flag without a row in kModifiers does not
    // make a hot key by itself.
    if (mask == 0)
        return std::nullopt;
    return VexloShortcut{keyCode, mask, makeDisplayString(keyCode, modifierFlags, characters)};
}

// Glyphs follow the order of the rows, not of the flag values. Code 40 with flags 0x60000 and
// characters "k" gives "⌃⇧K". If the key has no name, the glyphs stand alone.
QString VexloShortcut::makeDisplayString(quint16 keyCode, quint64 modifierFlags,
                                         const std::optional<QString> &characters) {
    QString text;
    for (const auto &row : kModifiers) {
        if (modifierFlags & row.flag)
            text += QString::fromUtf8(row.glyph);
    }
    return text + keyName(keyCode, characters);
}

QString VexloShortcut::keyName(quint16 keyCode, const std::optional<QString> &characters) {
    // The table comes before the characters, so Return gives its glyph whatever character the
    // event carries.
    const auto &table = keyNameTable();
    if (const auto it = table.constFind(keyCode); it != table.constEnd())
        return *it;
    if (characters && !characters->isEmpty()) {
        // A character beyond the 16-bit range takes two units, which are joined before its
        // category is looked up. The size test keeps at(1) inside the string; a lone high
        // surrogate goes on as it is and is refused by namesKey.
        const char32_t first = characters->at(0).isHighSurrogate() && characters->size() > 1
                                   ? QChar::surrogateToUcs4(characters->at(0), characters->at(1))
                                   : characters->at(0).unicode();
        // The first character decides, but the whole string is returned in upper case, which can
        // lengthen it: "ß" becomes "SS".
        if (namesKey(first))
            return characters->toUpper();
    }
    return {};
}

json::Value VexloShortcut::toJson() const {
    return json::Value::object({{"keyCode", keyCode}, {"carbonModifiers", carbonModifiers}, {"displayString", displayString}});
}

VexloShortcut VexloShortcut::fromJson(const json::Reader &reader) {
    VexloShortcut shortcut;
    shortcut.keyCode = unsigned32(reader, QStringLiteral("keyCode"));
    shortcut.carbonModifiers = unsigned32(reader, QStringLiteral("carbonModifiers"));
    // Taken as stored and not rebuilt or compared with key code and mask.
    shortcut.displayString = reader.string(QStringLiteral("displayString"));
    return shortcut;
}

QString VexloShortcut::nativeText(CommandKey command) const {
    QStringList parts;
    // Super first, then the order Qt uses for the rest.
    if ((carbonModifiers & cmdKey) && command == CommandKey::super)
        parts << QStringLiteral("Super");
    // With CommandKey::ctrl, control and command share one entry, so mask 0x1100 gives a single
    // "Ctrl"; with CommandKey::super it gives "Super+Ctrl".
    if ((carbonModifiers & controlKey) || ((carbonModifiers & cmdKey) && command == CommandKey::ctrl))
        parts << QStringLiteral("Ctrl");
    if (carbonModifiers & optionKey)
        parts << QStringLiteral("Alt");
    if (carbonModifiers & shiftKey)
        parts << QStringLiteral("Shift");
    QString key;
    if (const KeyRow *row = keyRow(keyCode)) {
        key = QString::fromUtf8(row->nativeName);
    } else {
        // A key we do not map: show the stored name without its modifier glyphs.
        key = displayString;
        // A stored "⌥⌘§" is cut down to "§", and mask 0x900 then gives "Super+Alt+§". Without this
        // the modifiers would appear twice, as glyphs and as words.
        for (const auto &m : kModifiers)
            key.remove(QString::fromUtf8(m.glyph));
    }
    // A key with no name adds no part, which avoids a trailing plus sign.
    if (!key.isEmpty())
        parts << key;
    return parts.join(QLatin1Char('+'));
}

std::optional<Qt::Key> VexloShortcut::qtKeyForKeyCode(quint32 keyCode) {
    if (const KeyRow *row = keyRow(keyCode))
        return row->key;
    return std::nullopt;
}

// Takes an int because that is what QKeyEvent::key() returns. Return and the keypad's Enter are
// different Qt keys and give 0x24 and 0x4C.
std::optional<quint16> VexloShortcut::keyCodeForQtKey(int qtKey) {
    for (const auto &row : kKeys) {
        if (int(row.key) == qtKey)
            return row.code;
    }
    return std::nullopt;
}

// Produces the flags that fromKeyEvent expects: Ctrl with Shift gives 0x40000 | 0x20000 = 0x60000.
// Other Qt modifiers, such as the keypad one, are dropped.
quint64 VexloShortcut::modifierFlagsFromQt(Qt::KeyboardModifiers modifiers) {
    quint64 flags = 0;
    if (modifiers & Qt::ControlModifier)
        flags |= controlFlag;
    if (modifiers & Qt::AltModifier)
        flags |= optionFlag;
    if (modifiers & Qt::ShiftModifier)
        flags |= shiftFlag;
    if (modifiers & Qt::MetaModifier)
        flags |= commandFlag;
    return flags;
}

Qt::KeyboardModifiers VexloShortcut::qtModifiers(quint32 mask, CommandKey command) {
    Qt::KeyboardModifiers modifiers;
    if (mask & controlKey)
        modifiers |= Qt::ControlModifier;
    if (mask & optionKey)
        modifiers |= Qt::AltModifier;
    if (mask & shiftKey)
        modifiers |= Qt::ShiftModifier;
    // Mask 0x1100 gives Ctrl and Meta with CommandKey::super, but Ctrl alone with
    // CommandKey::ctrl. In the second case the command bit cannot be recovered from the result.
    if (mask & cmdKey)
        modifiers |= command == CommandKey::super ? Qt::MetaModifier : Qt::ControlModifier;
    return modifiers;
}

// Hashes the same three fields that operator== compares, so equal values hash alike. The display
// text is among them: the same key and mask with another text is a different value in a hash.
size_t qHash(const VexloShortcut &shortcut, size_t seed) noexcept {
    return qHashMulti(seed, shortcut.keyCode, shortcut.carbonModifiers, shortcut.displayString);
}

} // namespace vexlo
