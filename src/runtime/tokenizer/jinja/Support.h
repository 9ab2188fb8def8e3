#pragma once

// What the parts of the template interpreter share: the failure a render
// throws (the interpreter adds the line), loop-control signals, and the
// Python-like operations on values and text that filters, methods and
// operators all use. Internal to the tokenizer library.

#include "runtime/tokenizer/Jinja.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::tokenizer::jinja {

// A failure while rendering; the interpreter adds the line.
struct Failure {
    std::string message;
    int line = 0;
};

[[noreturn]] void fail(std::string message);

struct BreakSignal {};
struct ContinueSignal {};

// Text being built (a render's output, a concatenation) with the byte ranges
// of it that came from outside.
class TrackedText {
public:
    void appendTemplateText(std::string_view s) { m_text += s; }
    // The value's text: a string with its own ranges, any other value as a
    // whole from outside when it holds outside text (a printed list of
    // messages), else as template text.
    void append(const Value &v);
    const std::string &text() const { return m_text; }
    size_t size() const { return m_text.size(); }
    Value toValue() &&;
    Template::Rendered toRendered() &&;

private:
    std::string m_text;
    Value::Spans m_outside;
};

// Text made from values in any way other than joining them (changing case,
// formatting, cutting out a part, printing as JSON) is from outside as a whole
// when any of its sources held outside text: the strings of result (and of
// lists in it) that are not already marked are then marked whole.
Value derived(Value result, bool fromOutside);
bool argumentsHoldOutsideText(const Arguments &args);

// Printed values (repr, tojson), joined or repeated text and the rendered
// text larger than this fail instead of exhausting memory and time (a chat
// prompt of this size is already far beyond any model's context).
constexpr size_t kMaxPrintedValue = 1024 * 1024;

// Python's text of a float ("1.0", "2.5", "inf").
std::string formatFloat(double d);
// Python's repr of a string: single quotes unless the text holds one.
std::string pythonQuote(const std::string &s);

// The items a for loop visits: list items, dictionary keys, characters.
std::vector<Value> iterate(const Value &v);
// The integer of a number or boolean; fails naming what needed it.
int64_t toInt(const Value &v, const char *what);
// White space as Python's str.strip and str.split see it.
bool isWhite(uint32_t cp);

std::string stripChars(const std::string &s, const Value &chars, bool left, bool right);
std::string replaceAll(const std::string &s, const std::string &from, const std::string &to, int64_t count);
Value splitString(const std::string &s, const Value &sepValue, int64_t maxsplit);
// Python's str.upper, str.lower (final sigma included), str.title and
// str.capitalize (full case mappings: "ß".title() is "Ss").
std::string pyUpper(const std::string &s);
std::string pyLower(const std::string &s);
std::string titleCase(const std::string &s);
std::string capitalize(const std::string &s);
// Jinja's title filter: each word after "-", white space or an opening
// bracket starts upper case, the rest lower case ("don't" is "Don't").
std::string titleWords(const std::string &s);
std::string htmlEscape(const std::string &s);

void toJson(const Value &v, std::string &out, int indent, int depth, const std::string &itemSep,
            const std::string &keySep, bool sortKeys);
// -1, 0 or 1 as Python orders numbers, strings and lists; fails for others.
int compareValues(const Value &a, const Value &b);

// Python-style index into a sequence of n items.
inline int64_t normalizeIndex(int64_t index, size_t n) { return index < 0 ? index + int64_t(n) : index; }
Value sliceOf(const Value &v, const Value &startV, const Value &stopV, const Value &stepV);
// Python's printf-style formatting (format % values): a tuple gives the
// values in turn, a dictionary the %(name)s ones, anything else is one value.
std::string pyFormat(const std::string &format, const Value &values);
std::string strftimeNow(const std::string &format);

} // namespace vexlo::tokenizer::jinja
