#pragma once

// UTF-8 helpers shared by the tokenizer and the template interpreter.

#include <QString>

#include <cstdint>
#include <string>
#include <string_view>

namespace vexlo::tokenizer::utf8 {

// Length in bytes of the sequence that starts with this lead byte (1 for a
// stray continuation byte, so loops always advance).
inline int sequenceLength(unsigned char lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    if (lead >= 0xC0)
        return 2;
    return 1;
}

// Decodes the code point at pos of valid UTF-8 and advances pos.
uint32_t next(std::string_view s, size_t &pos);
void append(std::string &out, uint32_t cp);
// Counts code points.
size_t length(std::string_view s);
// Byte offset of the code point with this index (s.size() past the end).
size_t offsetOf(std::string_view s, size_t index);
bool isValid(std::string_view s);
bool isAscii(std::string_view s);
// Decodes bytes, replacing each maximal ill-formed subpart with U+FFFD.
std::string sanitize(std::string_view bytes);
// Number of bytes at the end of s that start an incomplete (but so far valid)
// sequence; 0 when s ends on a whole character.
size_t incompleteTail(std::string_view s);
// Canonical composition (NFC) and the other Unicode normal forms.
enum class Form { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view s, Form form);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool isSpace(uint32_t cp);
// UTF-8 to QString keeping a leading U+FEFF, which QString::fromUtf8 drops.
QString toQString(std::string_view s);

} // namespace vexlo::tokenizer::utf8
