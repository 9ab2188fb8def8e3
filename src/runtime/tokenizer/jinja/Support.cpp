// Python-like operations on values and text shared by the filters, methods
// and operators of the template interpreter.

#include "runtime/tokenizer/jinja/Support.h"

#include "runtime/tokenizer/Utf8.h"

#include "base/Json.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

namespace vexlo::tokenizer::jinja {

// Spans are byte ranges within their own value, so they move by the length the buffer had before
// the text was added: with 5 bytes present, a span 0 to 3 becomes 5 to 8. The base therefore has
// to be read before m_text grows.
void TrackedText::append(const Value &v) {
    const size_t base = m_text.size();
    if (v.isString()) {
        m_text += v.string();
        for (const auto &[b, e] : v.outsideSpans())
            m_outside.emplace_back(base + b, base + e);
        return;
    }
    // A list, number or other value has no byte ranges that fit its printed form, so one mark
    // covers the whole printed text as soon as the value holds outside text. Printing that adds no
    // bytes adds no range.
    m_text += v.toText();
    if (m_text.size() > base && v.hasOutsideText())
        m_outside.emplace_back(base, m_text.size());
}

// Both closing methods move the members out, hence the && qualifier: they are called on a
// TrackedText that is finished with, and it must not be appended to afterwards.
Value TrackedText::toValue() && { return Value::text(std::move(m_text), std::move(m_outside)); }

Template::Rendered TrackedText::toRendered() && {
    Value joined = Value::text(std::string(), std::move(m_outside)); // joins touching ranges
    return {std::move(m_text), joined.outsideSpans()};
}

namespace {

// Marks plain strings as wholly outside text, going down through lists and tuples. A string that
// already has spans keeps them, since they are more exact than a blanket mark, and an empty string
// has nothing to mark. Dicts and scalars come back unchanged.
Value markStrings(Value v, int depth) {
    if (v.isString())
        return v.outsideSpans().empty() && !v.string().empty() ? Value::outsideText(v.string()) : v;
    if (v.isList() && depth < 100) {
        List items = v.list();
        for (Value &item : items)
            item = markStrings(std::move(item), depth + 1);
        // Tuples are rebuilt as tuples because the kind matters later: pyFormat spreads a tuple
        // over several conversions but treats a plain list as a single argument.
        return v.isTuple() ? Value::tuple(std::move(items)) : Value(std::move(items));
    }
    return v;
}

} // namespace

bool argumentsHoldOutsideText(const Arguments &args) {
    for (const Value &v : args.positional)
        if (v.hasOutsideText())
            return true;
    for (const auto &named : args.named)
        if (named.second.hasOutsideText())
            return true;
    return false;
}

// For operations that build a fresh result and lose the positions of the spans. The mark is all or
// nothing: if the source held outside text, unmarked strings in the result count as outside in
// full. sliceOf uses it this way for strings.
Value derived(Value result, bool fromOutside) {
    if (!fromOutside || !(result.isString() || result.isList()))
        return result;
    return markStrings(std::move(result), 0);
}

// Gives the elements a loop sees: list items, dict keys in stored order, or the characters of a
// string. An undefined value acts as an empty sequence, while None, numbers and booleans end in
// the failure below.
std::vector<Value> iterate(const Value &v) {
    if (v.isList())
        return v.list();
    if (v.isDict()) {
        std::vector<Value> keys;
        for (const auto &item : v.dict().items)
            keys.push_back(v.dict().outsideKeys ? Value::outsideText(item.first) : Value(item.first));
        return keys;
    }
    if (v.isString()) {
        std::vector<Value> chars;
        const std::string &s = v.string();
        const Value::Spans &outside = v.outsideSpans();
        size_t pos = 0, span = 0;
        while (pos < s.size()) {
            size_t start = pos;
            utf8::next(s, pos);
            // Walks the characters and the spans side by side, which relies on the spans being in
            // ascending order. For "abc" with a span 1 to 2, "a" ends where the span begins and
            // stays plain, "b" overlaps it and is marked, and at "c" the span is already passed
            // and dropped.
            while (span < outside.size() && outside[span].second <= start)
                ++span;
            const bool fromOutside = span < outside.size() && outside[span].first < pos;
            std::string c = s.substr(start, pos - start);
            chars.push_back(fromOutside ? Value::outsideText(std::move(c)) : Value(std::move(c)));
        }
        return chars;
    }
    if (v.isUndefined())
        return {};
    fail(std::string("a ") + v.typeName() + " cannot be iterated");
}

int64_t toInt(const Value &v, const char *what) {
    if (v.isInt())
        return v.integer();
    if (v.isBool())
        return v.boolean() ? 1 : 0;
    if (v.isFloat()) {
        const double d = std::trunc(v.number());
        // The cast is undefined outside the range of int64_t, so the test comes first. The upper
        // bound is exclusive because 2 to the 63rd is a valid double but one more than the largest
        // integer. Writing the test as a negation also rejects NaN, which fails both comparisons.
        // Truncation goes towards zero, so -2.7 gives -2.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            fail(std::string(what) + " needs an integer within 64 bits");
        return int64_t(d);
    }
    fail(std::string(what) + " needs an integer, not a " + v.typeName());
}

// Python's string methods also count the four separator controls U+001C to U+001F as white space,
// so they are named here in addition to utf8::isSpace.
bool isWhite(uint32_t cp) { return utf8::isSpace(cp) || cp == 0x1C || cp == 0x1D || cp == 0x1E || cp == 0x1F; }

// A text in chars is a set of characters, not a prefix or suffix: stripping "xy" from both ends of
// "xxabyx" leaves "ab". A value that is not a string, such as the default Value that splitString
// passes, selects white space.
std::string stripChars(const std::string &s, const Value &chars, bool left, bool right) {
    std::vector<uint32_t> set;
    const bool custom = chars.isString();
    if (custom) {
        size_t p = 0;
        while (p < chars.string().size())
            set.push_back(utf8::next(chars.string(), p));
    }
    auto strip = [&](uint32_t cp) { return custom ? std::find(set.begin(), set.end(), cp) != set.end() : isWhite(cp); };
    // Collect code point boundaries.
    std::vector<size_t> starts;
    std::vector<uint32_t> cps;
    size_t p = 0;
    while (p < s.size()) {
        starts.push_back(p);
        cps.push_back(utf8::next(s, p));
    }
    size_t b = 0, e = cps.size();
    if (left)
        while (b < e && strip(cps[b]))
            ++b;
    if (right)
        while (e > b && strip(cps[e - 1]))
            --e;
    // The indices b and e count characters and have to be turned back into byte offsets. An index
    // equal to the character count has no entry in starts and stands for the end of the text,
    // which also covers an empty input.
    const size_t from = b < starts.size() ? starts[b] : s.size();
    const size_t to = e < starts.size() ? starts[e] : s.size();
    return s.substr(from, to - from);
}

// A negative count means no limit. An empty search text needs its own branch, because find would
// match it at the same place again and again without moving forward.
std::string replaceAll(const std::string &s, const std::string &from, const std::string &to, int64_t count) {
    std::string out;
    if (from.empty()) {
        // Python inserts between every character.
        size_t p = 0;
        int64_t n = 0;
        // The loop includes the position after the last character, so "ab" with "-" becomes
        // "-a-b-". With a count of 2 the result is "-a-b": the insertions stop, but the remaining
        // characters are still copied.
        while (p <= s.size()) {
            if (count < 0 || n < count) {
                out += to;
                ++n;
            }
            if (p == s.size())
                break;
            size_t start = p;
            utf8::next(s, p);
            out += s.substr(start, p - start);
        }
        return out;
    }
    size_t prev = 0, pos;
    int64_t n = 0;
    // The search runs over the source and resumes after the matched text, so inserted text is not
    // searched again and matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba". The
    // count is tested first, so a count of 0 does no search.
    while ((count < 0 || n < count) && (pos = s.find(from, prev)) != std::string::npos) {
        out.append(s, prev, pos - prev);
        out += to;
        prev = pos + from.size();
        ++n;
    }
    out.append(s, prev, std::string::npos);
    return out;
}

// Two modes, as in Python. Without a separator, runs of white space split and no empty pieces
// arise. With one, each occurrence splits and empty pieces stay, so "a,,b" gives "a", "" and "b".
// A negative maxsplit means no limit. The input is a bare string, so spans do not reach the
// pieces.
Value splitString(const std::string &s, const Value &sepValue, int64_t maxsplit) {
    List result;
    if (sepValue.isNone() || sepValue.isUndefined()) {
        size_t p = 0;
        auto skipSpace = [&] {
            while (p < s.size()) {
                size_t q = p;
                if (!isWhite(utf8::next(s, q)))
                    break;
                p = q;
            }
        };
        skipSpace();
        while (p < s.size()) {
            // Once the permitted splits are made, the rest becomes one piece with its inner
            // spacing kept and its trailing white space removed. For " a  b c " and a maxsplit of
            // 1 the pieces are "a" and "b c".
            if (maxsplit >= 0 && int64_t(result.size()) >= maxsplit) {
                std::string rest = s.substr(p);
                result.emplace_back(stripChars(rest, Value(), false, true));
                break;
            }
            size_t start = p;
            while (p < s.size()) {
                size_t q = p;
                if (isWhite(utf8::next(s, q)))
                    break;
                p = q;
            }
            result.emplace_back(s.substr(start, p - start));
            skipSpace();
        }
        return Value(std::move(result));
    }
    if (!sepValue.isString())
        fail("split needs a text separator");
    const std::string &sep = sepValue.string();
    if (sep.empty())
        fail("empty separator");
    size_t prev = 0, pos;
    while ((maxsplit < 0 || int64_t(result.size()) < maxsplit) && (pos = s.find(sep, prev)) != std::string::npos) {
        result.emplace_back(s.substr(prev, pos - prev));
        prev = pos + sep.size();
    }
    result.emplace_back(s.substr(prev));
    return Value(std::move(result));
}

namespace {

std::vector<uint32_t> codePoints(const std::string &s) {
    std::vector<uint32_t> out;
    size_t pos = 0;
    while (pos < s.size())
        out.push_back(utf8::next(s, pos));
    return out;
}

std::string fromCodePoint(uint32_t cp) {
    std::string out;
    utf8::append(out, cp);
    return out;
}

// Python's "cased": a letter with case.
bool isCased(uint32_t cp) {
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    return QChar::isLower(char32_t(cp)) || QChar::isUpper(char32_t(cp)) || QChar::isTitleCase(char32_t(cp));
}

// Skipped when deciding whether a sigma ends a word.
bool isCaseIgnorable(uint32_t cp) {
    // The apostrophe, full stop and colon are punctuation, which none of the categories below
    // include, so such characters are listed by value.
    if (cp == '\'' || cp == '.' || cp == ':' || cp == '^' || cp == '`' || cp == 0xB7 || cp == 0x2019)
        return true;
    switch (QChar::category(char32_t(cp))) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Letter_Modifier:
    case QChar::Symbol_Modifier:
        return true;
    default:
        return false;
    }
}

// The full title case of one character: its title case letter, else its
// upper case with the rest lowered ("ß" is "Ss", "ﬁ" is "Fi").
std::string titleOf(uint32_t cp) {
    const char32_t title = QChar::toTitleCase(char32_t(cp));
    if (title != char32_t(cp))
        return fromCodePoint(uint32_t(title));
    const std::string upper = utf8::toUpper(fromCodePoint(cp));
    size_t first = 0;
    // The call serves to move first past one whole code point, since an upper case letter may take
    // several bytes and must not be cut in the middle.
    utf8::next(upper, first);
    return upper.substr(0, first) + utf8::toLower(upper.substr(first));
}

} // namespace

std::string pyUpper(const std::string &s) { return utf8::toUpper(s); }

// Lower case depends on context for one letter, the Greek sigma. Text without a capital sigma
// takes the short path. Otherwise the text between sigmas collects in run and is lowered in one
// go, and each sigma is decided on its own.
std::string pyLower(const std::string &s) {
    static const std::string capitalSigma = "\u03A3";
    if (s.find(capitalSigma) == std::string::npos)
        return utf8::toLower(s);
    // A capital sigma that ends a word becomes the final form.
    const std::vector<uint32_t> cps = codePoints(s);
    std::string out, run;
    for (size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] != 0x3A3) {
            utf8::append(run, cps[i]);
            continue;
        }
        out += utf8::toLower(run);
        run.clear();
        size_t b = i;
        while (b > 0 && isCaseIgnorable(cps[b - 1]))
            --b;
        size_t a = i + 1;
        while (a < cps.size() && isCaseIgnorable(cps[a]))
            ++a;
        // The final form needs a cased letter before the sigma and none after it, with ignorable
        // characters skipped on both sides. In "ΑΣ." the full stop is skipped, the text ends, and
        // the sigma is final; a sigma standing alone has no letter before it and takes the
        // ordinary form. The neighbours are read from the unchanged input.
        const bool final = b > 0 && isCased(cps[b - 1]) && !(a < cps.size() && isCased(cps[a]));
        out += final ? "\u03C2" : "\u03C3";
    }
    return out + utf8::toLower(run);
}

// An apostrophe or a digit is uncased and so starts a new word here: "don't 3d" becomes "Don'T
// 3D". titleWords splits at its own separators instead and gives "Don't" for the same word.
std::string titleCase(const std::string &s) {
    // Cased letters after an uncased character start upper case, the rest
    // go lower case.
    std::string out;
    bool previousCased = false;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t start = pos;
        const uint32_t cp = utf8::next(s, pos);
        const bool cased = isCased(cp);
        if (!cased)
            out.append(s, start, pos - start);
        else
            out += previousCased ? utf8::toLower(s.substr(start, pos - start)) : titleOf(cp);
        previousCased = cased;
    }
    return out;
}

// The whole remainder is lowered, not just the first word, so "hELLO wORLD" becomes "Hello world".
std::string capitalize(const std::string &s) {
    if (s.empty())
        return s;
    size_t first = 0;
    const uint32_t cp = utf8::next(s, first);
    return titleOf(cp) + pyLower(s.substr(first));
}

std::string titleWords(const std::string &s) {
    // Words are split at runs of "-", white space, "(", "{", "[" and "<"; each
    // word's first character goes upper case and the rest lower case.
    auto separates = [](uint32_t cp) {
        return cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<' || isWhite(cp);
    };
    std::string out;
    size_t pos = 0;
    while (pos < s.size()) {
        size_t start = pos;
        const uint32_t cp = utf8::next(s, pos);
        if (separates(cp)) {
            out.append(s, start, pos - start);
            continue;
        }
        // The word runs to the next separator.
        size_t end = pos;
        while (end < s.size()) {
            size_t next = end;
            if (separates(utf8::next(s, next)))
                break;
            end = next;
        }
        // The first character takes its upper case form, not its title case form, so a word that
        // starts with "ß" starts with "SS" here, while titleCase and capitalize give "Ss".
        out += pyUpper(s.substr(start, pos - start)) + pyLower(s.substr(pos, end - pos));
        pos = end;
    }
    return out;
}


// Appends to out and calls itself for nested values with depth one higher. An indent of zero or
// less keeps everything on one line. The depth limit bounds the recursion, and the size limit is
// tested on entry to each value, so a large tree stops while it is being written.
void toJson(const Value &v, std::string &out, int indent, int depth, const std::string &itemSep, const std::string &keySep,
            bool sortKeys) {
    if (depth > 100)
        fail("the value nests too deeply for tojson");
    if (out.size() > kMaxPrintedValue)
        fail("the value is too large for tojson");
    switch (v.kind()) {
    case Value::Kind::Undefined:
        // fail does not return, so this case needs no break and cannot run on into the next one.
        fail("Object of type Undefined is not JSON serializable");
    case Value::Kind::None:
        out += "null";
        return;
    case Value::Kind::Bool:
        out += v.boolean() ? "true" : "false";
        return;
    case Value::Kind::Int:
        out += std::to_string(v.integer());
        return;
    case Value::Kind::Float: {
        const double d = v.number();
        // These names are not part of standard JSON, but they are what Python's json module writes
        // by default for such numbers.
        if (std::isnan(d))
            out += "NaN";
        else if (std::isinf(d))
            out += d > 0 ? "Infinity" : "-Infinity";
        else
            out += formatFloat(d);
        return;
    }
    case Value::Kind::String:
        json::appendQuoted(out, v.string());
        return;
    case Value::Kind::Function:
        fail("a function cannot be written as JSON");
    case Value::Kind::List: {
        const List &list = v.list();
        // Empty lists are handled before the brackets are written, otherwise an indent would put a
        // line break between them.
        if (list.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i)
                out += itemSep;
            // Items sit one level deeper than their brackets. With an indent of 2, the items of
            // the outermost list get 2 spaces and those of a list inside it get 4, while that
            // inner list's closing bracket goes back to 2.
            if (indent > 0)
                out += '\n' + std::string(size_t(indent * (depth + 1)), ' ');
            toJson(list[i], out, indent, depth + 1, itemSep, keySep, sortKeys);
        }
        if (indent > 0)
            out += '\n' + std::string(size_t(indent * depth), ' ');
        out += ']';
        return;
    }
    case Value::Kind::Dict:
    case Value::Kind::Namespace: {
        // The items are copied because sorting must not change the order of the dict itself, which
        // iterate and later output still follow.
        auto items = v.dict().items;
        if (items.empty()) {
            out += "{}";
            return;
        }
        if (sortKeys)
            std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        out += '{';
        for (size_t i = 0; i < items.size(); ++i) {
            if (i)
                out += itemSep;
            if (indent > 0)
                out += '\n' + std::string(size_t(indent * (depth + 1)), ' ');
            json::appendQuoted(out, items[i].first);
            out += keySep;
            toJson(items[i].second, out, indent, depth + 1, itemSep, keySep, sortKeys);
        }
        if (indent > 0)
            out += '\n' + std::string(size_t(indent * depth), ' ');
        out += '}';
        return;
    }
    }
}

// Returns -1, 0 or 1. Booleans take part as 0 and 1, strings compare by bytes, which for UTF-8 is
// the order of code points, and lists compare item by item. If one list is the start of the other,
// the shorter comes first: [1, 2] is less than [1, 2, 0]. Mixed kinds such as text and number
// fail.
int compareValues(const Value &a, const Value &b) {
    if ((a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool())) {
        const double x = a.isBool() ? double(a.boolean()) : a.number();
        const double y = b.isBool() ? double(b.boolean()) : b.number();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.isString() && b.isString())
        return a.string() < b.string() ? -1 : a.string() > b.string() ? 1 : 0;
    if (a.isList() && b.isList()) {
        const List &x = a.list(), &y = b.list();
        for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
            if (int c = compareValues(x[i], y[i]))
                return c;
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    fail(std::string("cannot compare a ") + a.typeName() + " with a " + b.typeName());
}

// One pass over the input, so the ampersands of the inserted entities are not escaped again. Going
// byte by byte works because the bytes of a multibyte UTF-8 character never equal these ASCII
// characters.
std::string htmlEscape(const std::string &s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

Value sliceOf(const Value &v, const Value &startV, const Value &stopV, const Value &stepV) {
    const int64_t step = (stepV.isUndefined() || stepV.isNone()) ? 1 : toInt(stepV, "a slice");
    if (step == 0)
        fail("slice step cannot be zero");
    std::vector<Value> items;
    std::vector<std::string> chars;
    const bool isString = v.isString();
    size_t n;
    // The string is cut into characters first so that the indices count code points, not bytes,
    // and a slice cannot split a character.
    if (isString) {
        const std::string &s = v.string();
        size_t p = 0;
        while (p < s.size()) {
            size_t start = p;
            utf8::next(s, p);
            chars.push_back(s.substr(start, p - start));
        }
        n = chars.size();
    } else if (v.isList()) {
        n = v.list().size();
    } else {
        fail(std::string("a ") + v.typeName() + " cannot be sliced");
    }
    const auto len = int64_t(n);
    // A negative index counts from the end, then the result is clamped to the range valid for the
    // direction. With a length of 5, -2 becomes 3, and -9 becomes -4 and then 0 for a forward
    // slice.
    auto bound = [&](const Value &x, int64_t fallback, int64_t lo, int64_t hi) {
        if (x.isUndefined() || x.isNone())
            return fallback;
        int64_t i = toInt(x, "a slice");
        if (i < 0)
            i += len;
        return std::clamp(i, lo, hi);
    };
    int64_t start, stop;
    if (step > 0) {
        start = bound(startV, 0, 0, len);
        stop = bound(stopV, len, 0, len);
    } else {
        // Going backwards, the default stop of -1 lies just before the first item, so item 0 is
        // included: "abc" with step -1 runs from 2 to 0 and gives "cba". A -1 given by the
        // template means the last item instead, which is why the fallback skips the adjustment in
        // bound.
        start = bound(startV, len - 1, -1, len - 1);
        stop = bound(stopV, -1, -1, len - 1);
    }
    std::string outString;
    List outList;
    for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        if (isString)
            outString += chars[size_t(i)];
        else
            outList.push_back(v.list()[size_t(i)]);
    }
    // The characters were copied without their spans, so the whole slice is marked if the source
    // holds outside text, even where the part taken was plain. List items were copied as values
    // and need no such step.
    if (isString)
        return derived(Value(std::move(outString)), v.hasOutsideText());
    return v.isTuple() ? Value::tuple(std::move(outList)) : Value(std::move(outList));
}

namespace {

// The parsed form of one % conversion, filled by pyFormat and read by the formatting helpers. A
// width or precision of -1 means that none was given, which differs from a precision of 0.
struct Conversion {
    bool left = false, zero = false, plus = false, space = false, alternate = false;
    int width = -1, precision = -1;
    char type = 's';
};

// Pads to the width in characters; zeros go after the sign and prefix.
std::string pad(const std::string &body, const Conversion &c, size_t signAndPrefix = 0) {
    const size_t length = utf8::length(body);
    if (c.width < 0 || length >= size_t(c.width))
        return body;
    const size_t fill = size_t(c.width) - length;
    // Left alignment is tested before zero filling and wins over it, because zeros after a number
    // would change its value. With zero filling, "-42" at width 6 and a sign length of 1 becomes
    // "-00042".
    if (c.left)
        return body + std::string(fill, ' ');
    if (c.zero)
        return body.substr(0, signAndPrefix) + std::string(fill, '0') + body.substr(signAndPrefix);
    return std::string(fill, ' ') + body;
}

std::string formatInteger(int64_t value, const Conversion &c) {
    const int base = c.type == 'o' ? 8 : (c.type == 'x' || c.type == 'X') ? 16 : 10;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive
    // counterpart does not fit the signed type.
    uint64_t magnitude = value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
    std::string digits;
    // The loop body runs at least once so that zero yields the digit "0".
    do {
        const int d = int(magnitude % uint64_t(base));
        digits.insert(digits.begin(), char(d < 10 ? '0' + d : (c.type == 'X' ? 'A' : 'a') + d - 10));
        magnitude /= uint64_t(base);
    } while (magnitude);
    // Precision sets a minimum number of digits and does not count the sign: -42 with a precision
    // of 4 gives "-0042". It is applied before the prefix is added, and padding to the width comes
    // last.
    if (c.precision > 0 && digits.size() < size_t(c.precision))
        digits.insert(0, size_t(c.precision) - digits.size(), '0');
    std::string prefix = value < 0 ? "-" : c.plus ? "+" : c.space ? " " : "";
    if (c.alternate && base != 10)
        prefix += base == 8 ? "0o" : c.type == 'X' ? "0X" : "0x";
    return pad(prefix + digits, c, prefix.size());
}

// Rebuilds a C format from the parsed fields and lets snprintf do the work, including the padding.
// The type must be one of the floating point letters, as convert ensures, because a double is what
// gets passed. The caps on width and precision bound the size of the output.
std::string formatFloatAs(double value, const Conversion &c) {
    std::string spec = "%";
    if (c.left)
        spec += '-';
    if (c.plus)
        spec += '+';
    if (c.space)
        spec += ' ';
    if (c.alternate)
        spec += '#';
    if (c.zero && std::isfinite(value))
        spec += '0';
    if (c.width >= 0)
        spec += std::to_string(std::min(c.width, 10000));
    spec += '.' + std::to_string(c.precision < 0 ? 6 : std::min(c.precision, 400));
    spec += c.type;
    // The first call measures the text and the second writes it. The measured length leaves out
    // the terminating zero, so the buffer is one byte longer and is cut back afterwards.
    const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    std::string out(size_t(std::max(n, 0)) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), value);
    out.resize(size_t(std::max(n, 0)));
    return out;
}

double floatArgument(const Value &v, char type) {
    if (v.isNumber())
        return v.number();
    if (v.isBool())
        return v.boolean() ? 1 : 0;
    fail(std::string("%") + type + " format: a real number is required, not " + v.typeName());
}

int64_t integerArgument(const Value &v, char type) {
    // Decimal conversions accept a float and drop its fraction, so 3.9 prints as 3. Octal and
    // hexadecimal ones refuse floats, as Python does.
    if (v.isInt() || v.isBool() || (v.isFloat() && type != 'o' && type != 'x' && type != 'X'))
        return toInt(v, "a % format");
    fail(std::string("%") + type + " format: an integer is required, not " + v.typeName());
}

std::string convert(const Value &v, const Conversion &c) {
    switch (c.type) {
    case 's':
    case 'r':
    case 'a': {
        std::string text = c.type == 's' ? v.toText() : v.repr();
        // For text, precision is a maximum length in characters, so the cut goes through a byte
        // offset that falls on a character boundary.
        if (c.precision >= 0 && utf8::length(text) > size_t(c.precision))
            text.resize(utf8::offsetOf(text, size_t(c.precision)));
        // Only the alignment and width are passed on, so the zero flag pads text with spaces and
        // not with zeros.
        return pad(text, Conversion{c.left, false, false, false, false, c.width, -1, 's'});
    }
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        return formatInteger(integerArgument(v, c.type), c);
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
        return formatFloatAs(floatArgument(v, c.type), c);
    case 'c': {
        std::string ch;
        if (v.isString() && utf8::length(v.string()) == 1)
            ch = v.string();
        else if (v.isInt() && v.integer() >= 0 && v.integer() <= 0x10FFFF)
            utf8::append(ch, uint32_t(v.integer()));
        else
            fail("%c requires an integer or a single character");
        return pad(ch, Conversion{c.left, false, false, false, false, c.width, -1, 'c'});
    }
    }
    fail(std::string("unsupported format character '") + c.type + "'");
}

} // namespace

// A tuple supplies one argument per conversion, and other values count as a single argument. A
// dict can be read by key, and a conversion without a key prints the dict as a whole. The vector
// single has to live as long as args, which may refer to it.
std::string pyFormat(const std::string &format, const Value &values) {
    const bool isTuple = values.isTuple();
    const bool isMapping = values.isDict();
    const std::vector<Value> single{values};
    const std::vector<Value> &args = isTuple ? values.list() : single;
    size_t next = 0;
    bool usedMapping = false;
    auto nextArgument = [&]() -> const Value & {
        if (next >= args.size())
            fail("not enough arguments for format string");
        return args[next++];
    };
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out += format[i];
            continue;
        }
        if (++i >= format.size())
            fail("incomplete format");
        Value keyed;
        bool haveKeyed = false;
        if (format[i] == '(') {
            const size_t close = format.find(')', i);
            if (close == std::string::npos)
                fail("incomplete format key");
            if (!isMapping)
                fail("format requires a mapping");
            const std::string key = format.substr(i + 1, close - i - 1);
            const Value *found = values.dict().find(key);
            if (!found)
                fail("the format names the key '" + key + "', which is missing");
            keyed = *found;
            haveKeyed = usedMapping = true;
            i = close + 1;
        }
        // The parts are read in a fixed order: key, flags, width, precision, length letters, type.
        // "%-8.3f" sets left, width 8, precision 3 and type f. In "%08d" the leading 0 is taken as
        // a flag before the width is read.
        Conversion c;
        for (; i < format.size(); ++i) {
            const char f = format[i];
            if (f == '-')
                c.left = true;
            else if (f == '0')
                c.zero = true;
            else if (f == '+')
                c.plus = true;
            else if (f == ' ')
                c.space = true;
            else if (f == '#')
                c.alternate = true;
            else
                break;
        }
        auto number = [&](int &target) {
            if (i < format.size() && format[i] == '*') {
                // A star takes its number from the arguments before the value itself is taken, so
                // "%*d" with (5, 42) uses 5 as the width and prints 42 after three spaces. A
                // negative width means left alignment, as in C.
                target = int(std::clamp<int64_t>(toInt(nextArgument(), "a * width"), -10000, 10000));
                if (target < 0 && &target == &c.width) {
                    c.left = true;
                    target = -target;
                }
                ++i;
                return;
            }
            if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                target = 0;
                while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
                    // Capping at each digit keeps the product far below the limit of int, however
                    // many digits the template gives.
                    target = std::min(target * 10 + (format[i] - '0'), 10000);
                    ++i;
                }
            }
        };
        number(c.width);
        if (i < format.size() && format[i] == '.') {
            ++i;
            // A point without digits means a precision of 0, not the default of 6, so "%.f" prints
            // 2.6 as "3".
            c.precision = 0;
            number(c.precision);
        }
        // The C length letters are accepted and have no effect, as in Python.
        while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L'))
            ++i;
        if (i >= format.size())
            fail("incomplete format");
        c.type = format[i];
        if (c.type == '%') {
            out += '%';
            continue;
        }
        // This list and the switch in convert must name the same letters. A zero byte passes here,
        // because strchr also matches the end of its string, and is refused at the end of convert.
        if (!std::strchr("sradiuoxXeEfFgGc", c.type))
            fail(std::string("unsupported format character '") + c.type + "'");
        out += convert(haveKeyed ? keyed : (isMapping && !isTuple) ? values : nextArgument(), c);
        if (out.size() > kMaxPrintedValue)
            fail("the formatted text is too long");
        if (isMapping && !haveKeyed)
            next = args.size();
    }
    // Leftover arguments are an error: "%s" with (1, 2) fails, and so does a format without
    // conversions applied to a number. Dicts are exempt, since a format may use just some of their
    // keys.
    if (!usedMapping && !isMapping && next < args.size())
        fail("not all arguments converted during string formatting");
    return out;
}

std::string strftimeNow(const std::string &format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills a local structure, so threads that render at the same time do not share
    // the static one behind localtime.
    localtime_r(&now, &local);
    if (format.empty())
        return {};
    // Conversions can be longer than their letters, so the buffer allows eight bytes per format
    // byte and some spare room. For "%Y-%m-%d" that is 128 bytes, of which 10 are used; the
    // returned count leaves out the terminator and the resize trims to it.
    std::string buffer(format.size() * 8 + 64, '\0');
    const size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
    buffer.resize(n);
    return buffer;
}

} // namespace vexlo::tokenizer::jinja
