/*
 * Works on UTF-8 text held as bytes: reads and writes code points, counts characters, checks and
 * repairs ill-formed input, and changes normalization form or case. The functions share no state.
 * Checking, repair and the search for a cut-off character at the end all rest on one strict
 * sequence check, while stepping, counting and offsets look only at lead or continuation bits.
 * Normalization and case changes handle pure ASCII directly and go through QString for the rest.
 */
#include "runtime/tokenizer/Utf8.h"

#include <QString>
#include <QStringDecoder>

namespace vexlo::tokenizer::utf8 {

// Needs pos < s.size(), as the first byte is read unchecked. Continuation bytes are masked but not
// verified, so ill-formed text gives a meaningless code point.
uint32_t next(std::string_view s, size_t &pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    const int len = sequenceLength(c);
    // A sequence cut off by the end yields its lead byte as the value and advances by one, which
    // keeps the read in bounds and the caller's loop moving.
    if (len == 1 || pos + size_t(len) > s.size()) {
        ++pos;
        return c;
    }
    // The lead byte gives the top bits and each further byte adds six: E2 82 AC goes 0x2, 0x82,
    // 0x20AC.
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int i = 1; i < len; ++i)
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + size_t(i)]) & 0x3F);
    pos += size_t(len);
    return cp;
}

void append(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

size_t length(std::string_view s) {
    size_t n = 0;
    for (char c : s)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

// An index past the last character gives s.size(); the final clamp also covers a last sequence
// whose announced length overruns the text.
size_t offsetOf(std::string_view s, size_t index) {
    size_t pos = 0;
    while (index > 0 && pos < s.size()) {
        pos += size_t(sequenceLength(static_cast<unsigned char>(s[pos])));
        --index;
    }
    return pos < s.size() ? pos : s.size();
}

bool isAscii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

namespace {

// Follows the WHATWG decoder: returns the length of a valid sequence at pos,
// or -(length of the maximal ill-formed subpart).
int validSequence(std::string_view s, size_t pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80)
        return 1;
    int need;
    unsigned char lower = 0x80, upper = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // The narrowed second-byte ranges exclude overlong forms (E0, F0), surrogates (ED) and
        // values above U+10FFFF (F4).
        if (c == 0xE0)
            lower = 0xA0;
        if (c == 0xED)
            upper = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0)
            lower = 0x90;
        if (c == 0xF4)
            upper = 0x8F;
    } else {
        return -1;
    }
    int seen = 1;
    for (int i = 0; i < need; ++i) {
        // Running out of input also reports the bytes matched so far as negative; incompleteTail
        // relies on this.
        if (pos + size_t(seen) >= s.size())
            return -seen;
        const auto b = static_cast<unsigned char>(s[pos + size_t(seen)]);
        if (b < lower || b > upper)
            return -seen;
        // Only the second byte has a special range; later ones take any continuation byte.
        lower = 0x80;
        upper = 0xBF;
        ++seen;
    }
    return seen;
}

} // namespace

bool isValid(std::string_view s) {
    size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            ++pos;
            continue;
        }
        int n = validSequence(s, pos);
        if (n < 0)
            return false;
        pos += size_t(n);
    }
    return true;
}

std::string sanitize(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        const auto c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            out.push_back(char(c));
            ++pos;
            continue;
        }
        int n = validSequence(s, pos);
        if (n > 0) {
            out.append(s.substr(pos, size_t(n)));
            pos += size_t(n);
        } else {
            // One U+FFFD replaces the whole ill-formed part: E2 82 41 becomes U+FFFD followed by
            // "A", since the check returns -2.
            out.append("\xEF\xBF\xBD");
            pos += size_t(-n);
        }
    }
    return out;
}

size_t incompleteTail(std::string_view s) {
    // A character is at most 4 bytes: look at the last three for a lead byte
    // whose sequence runs past the end.
    const size_t n = s.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(s[n - back]);
        if ((c & 0xC0) == 0x80)
            continue; // continuation byte: keep looking for the lead
        if (c < 0x80)
            return 0;
        const int len = sequenceLength(c);
        if (size_t(len) <= back)
            return 0;
        // Incomplete only if what is there is a valid prefix.
        int v = validSequence(s, n - back);
        // The check must fail exactly at the end of the text. A trailing E2 82 gives -2 with back
        // 2, so 2 is returned; E0 80 gives -1, so it counts as malformed, not incomplete.
        return (v == -int(back)) ? back : 0;
    }
    return 0;
}

std::string normalize(std::string_view s, Form form) {
    // ASCII is unchanged by all four forms, so the UTF-16 round trip can be skipped.
    if (isAscii(s))
        return std::string(s);
    QString::NormalizationForm qtForm = QString::NormalizationForm_C;
    switch (form) {
    case Form::NFC: qtForm = QString::NormalizationForm_C; break;
    case Form::NFD: qtForm = QString::NormalizationForm_D; break;
    case Form::NFKC: qtForm = QString::NormalizationForm_KC; break;
    case Form::NFKD: qtForm = QString::NormalizationForm_KD; break;
    }
    return toQString(s).normalized(qtForm).toStdString();
}

std::string toLower(std::string_view s) {
    if (isAscii(s)) {
        std::string out(s);
        for (char &c : out)
            if (c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        return out;
    }
    return toQString(s).toLower().toStdString();
}

std::string toUpper(std::string_view s) {
    if (isAscii(s)) {
        std::string out(s);
        for (char &c : out)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        return out;
    }
    // The result can have more characters than the input, as "ß" becomes "SS".
    return toQString(s).toUpper().toStdString();
}

QString toQString(std::string_view s) {
    // Without this flag the decoder would drop a leading U+FEFF, and the text would lose a
    // character.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(QByteArrayView(s.data(), qsizetype(s.size())));
}

bool isSpace(uint32_t cp) {
    if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D))
        return true;
    if (cp < 0x80)
        return false;
    return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

} // namespace vexlo::tokenizer::utf8
