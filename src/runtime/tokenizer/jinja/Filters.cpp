// The filters of "value | name(args)", found by name.

#include "runtime/tokenizer/jinja/Interpreter.h"

#include "runtime/tokenizer/Utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vexlo::tokenizer::jinja {

namespace {

using I = Interpreter;
using A = Arguments;

std::string text(const Value &x) { return x.toText(); }

// Text is measured in code points through utf8::length, so a two-byte "é" counts as 1. Undefined
// has length 0 instead of failing; numbers and other kinds without a length end in the error.
Value length(I &, const Value &v, A &) {
    if (v.isString())
        return Value(int64_t(utf8::length(v.string())));
    if (v.isList())
        return Value(int64_t(v.list().size()));
    if (v.isDict())
        return Value(int64_t(v.dict().items.size()));
    if (v.isUndefined())
        return Value(int64_t(0));
    fail(std::string("a ") + v.typeName() + " has no length");
}

// Undefined is refused before the options are read, since it has no JSON form. The rest is option
// parsing for toJson, which appends its result to out.
Value tojson(I &, const Value &v, A &args) {
    if (v.isUndefined())
        fail("Object of type Undefined is not JSON serializable");
    Value indentV = args.get(0, "indent", Value::none());
    const int indent = indentV.isNone() ? 0 : int(toInt(indentV, "tojson"));
    // A positive indent drops the blank after the comma; no indent, zero or a negative one keeps
    // ", ".
    std::string itemSep = indent > 0 ? "," : ", ", keySep = ": ";
    // SIZE_MAX as the position lies beyond the positional arguments, so separators and sort_keys
    // can be given by name alone. Separators that are not a list of exactly two entries leave the
    // defaults in place.
    Value separators = args.get(SIZE_MAX, "separators", Value::none());
    if (separators.isList() && separators.list().size() == 2) {
        itemSep = text(separators.list()[0]);
        keySep = text(separators.list()[1]);
    }
    const bool sortKeys = args.get(SIZE_MAX, "sort_keys", Value(false)).truthy();
    std::string out;
    toJson(v, out, indent, 0, itemSep, keySep, sortKeys);
    return Value(std::move(out));
}

// Registered as escape, e and forceescape, which therefore behave alike. The safe filter returns
// its input without marking it, so text that went through safe first is still escaped here.
Value escape(I &, const Value &v, A &) { return Value(htmlEscape(text(v))); }

// Without boolean, undefined alone is replaced, and a defined but falsy value such as none passes
// through. With boolean set, falsy values are replaced too. The fallback is empty text if no
// default was given.
Value defaultValue(I &, const Value &v, A &args) {
    const bool boolean = args.get(1, "boolean", Value(false)).truthy();
    if (v.isUndefined() || (boolean && !v.truthy()))
        return args.get(0, "default_value", Value(std::string()));
    return v;
}

// Copies the whole input through iterate before picking an end. Empty input yields a default
// Value, because front() and back() on an empty vector are undefined behaviour.
Value firstOrLast(const Value &v, bool first) {
    std::vector<Value> items = iterate(v);
    if (items.empty())
        return Value();
    return first ? items.front() : items.back();
}

// With an attribute, in.item picks that part of each element and the part is joined instead.
// Separator and elements are appended as Values, not as plain strings, so TrackedText can record
// which stretches hold outside text.
Value join(I &in, const Value &v, A &args) {
    const Value sep = args.get(0, "d", Value(std::string()));
    Value attr = args.get(1, "attribute");
    TrackedText out;
    bool first = true;
    for (const Value &item : iterate(v)) {
        if (!first)
            out.append(sep);
        first = false;
        out.append(attr.isUndefined() ? item : in.item(item, attr));
        // Checked after each element, so the text can pass the limit by no more than one separator
        // and one element before the render stops.
        if (out.size() > kMaxPrintedValue)
            fail("the joined text would be too long");
    }
    return std::move(out).toValue();
}

// Undefined is an error even when a default is given; the default serves text that does not parse,
// and kinds such as lists or none.
Value toInteger(I &, const Value &v, A &args) {
    if (v.isUndefined())
        fail(v.undefinedReason());
    if (v.isString()) {
        int64_t x = 0;
        std::string s = stripChars(v.string(), Value(), true, true);
        auto r = std::from_chars(s.data(), s.data() + s.size(), x);
        // The number must use up the whole stripped text. "42" parses as an integer; "3.7" stops
        // at the dot, is read again as a double and goes through toInt; "12abc" stops early both
        // times and gives the default.
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
            double d = 0;
            auto r2 = std::from_chars(s.data(), s.data() + s.size(), d);
            if (r2.ec != std::errc() || r2.ptr != s.data() + s.size())
                return args.get(0, "default", Value(int64_t(0)));
            return Value(toInt(Value(d), "int"));
        }
        return Value(x);
    }
    if (v.isNumber() || v.isBool())
        return Value(toInt(v, "int"));
    return args.get(0, "default", Value(int64_t(0)));
}

// Follows toInteger: undefined fails, and text must parse to its very end after stripping.
// Unparsable text and other kinds fall through to the default, 0.0 if none was given.
Value toFloat(I &, const Value &v, A &args) {
    if (v.isUndefined())
        fail(v.undefinedReason());
    if (v.isNumber())
        return Value(v.number());
    if (v.isBool())
        return Value(double(v.boolean()));
    if (v.isString()) {
        double d = 0;
        std::string s = stripChars(v.string(), Value(), true, true);
        auto r = std::from_chars(s.data(), s.data() + s.size(), d);
        if (r.ec == std::errc() && r.ptr == s.data() + s.size())
            return Value(d);
    }
    return args.get(0, "default", Value(0.0));
}

Value absolute(I &, const Value &v, A &) {
    if (v.isInt())
        return Value(v.integer() < 0 ? -v.integer() : v.integer());
    if (v.isFloat())
        return Value(std::fabs(v.number()));
    fail("abs needs a number");
}

// Python's round(x, ndigits) of a float: the exact binary value rounded at
// that decimal place, an exact half to the even digit (2.675 is 2.67499...).
double roundFloat(double x, int64_t ndigits) {
    // Infinities and NaN have no decimal digits to work on, and a zero is returned as it is to
    // keep its sign. Capping ndigits at 330 also keeps cut within the 1080 fraction digits printed
    // below, so the substr calls cannot go out of range.
    if (!std::isfinite(x) || x == 0 || ndigits > 330)
        return x;
    // The largest double has 309 integer digits, so rounding this far to the left of the point
    // leaves nothing but a signed zero.
    if (ndigits < -330)
        return std::copysign(0.0, x);
    // Every double has an exact decimal expansion of at most 1074 fraction digits.
    char buf[1500];
    // The sign is taken off here and put back by copysign at the end, so the digit logic sees
    // magnitudes only. The longest output is 309 integer digits, the point and 1080 fraction
    // digits, which fits the buffer.
    const int n = std::snprintf(buf, sizeof buf, "%.1080f", std::fabs(x));
    const std::string text(buf, size_t(std::max(n, 0)));
    const size_t point = text.find('.');
    std::string digits = text.substr(0, point) + text.substr(point + 1);
    // For 2.675 with ndigits 2 the digits are "2674999...", point is 1 and cut is 3. That keeps
    // "267" and leaves "4999...", so the result is 267e-2, or 2.67.
    const int64_t cut = int64_t(point) + ndigits; // digits kept
    // The rounding unit is more than ten times the value: 12.0 with ndigits -3 has point 2 and cut
    // -1, and rounds to zero.
    if (cut < 0)
        return std::copysign(0.0, x);
    std::string kept = digits.substr(0, size_t(cut));
    const std::string rest = digits.substr(size_t(cut));
    bool up = false;
    // A first dropped digit above 5 rounds up. A 5 followed by a nonzero digit is more than half
    // and also rounds up; a bare 5 is an exact half and rounds up only after an odd kept digit. So
    // 2.5 gives 2 and 3.5 gives 4. An empty kept part counts as an even zero.
    if (!rest.empty() && rest[0] > '5')
        up = true;
    else if (!rest.empty() && rest[0] == '5')
        up = rest.find_first_not_of('0', 1) != std::string::npos || (!kept.empty() && (kept.back() - '0') % 2 == 1);
    // Adds one to the decimal string, turning trailing nines into zeros as the carry moves left.
    // "199" becomes "200". If the carry runs off the front, a 1 is put there: 9.99 at one digit
    // keeps "99", which turns into "100", and 100e-1 is 10.
    if (up) {
        size_t k = kept.size();
        while (k > 0 && kept[k - 1] == '9')
            kept[--k] = '0';
        if (k == 0)
            kept.insert(kept.begin(), '1');
        else
            ++kept[k - 1];
    }
    // The exponent needs a digit in front of it to form a number for strtod.
    if (kept.empty())
        kept = "0";
    const std::string number = kept + "e" + std::to_string(-ndigits);
    return std::copysign(std::strtod(number.c_str(), nullptr), x);
}

// Python's round(n, ndigits) of an integer: an integer, halves to even.
int64_t roundInteger(int64_t x, int64_t ndigits) {
    if (ndigits >= 0)
        return x;
    if (ndigits < -18)
        return 0;
    // ndigits is between -18 and -1 from here on, so unit is at most 10^18, which fits in int64_t.
    int64_t unit = 1;
    for (int64_t i = 0; i < -ndigits; ++i)
        unit *= 10;
    const int64_t sign = x < 0 ? -1 : 1;
    // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t,
    // whose positive counterpart does not fit in a signed integer.
    const uint64_t magnitude = x < 0 ? uint64_t(0) - uint64_t(x) : uint64_t(x);
    uint64_t q = magnitude / uint64_t(unit);
    const uint64_t r = magnitude % uint64_t(unit);
    // r * 2 stays below 2 * 10^18, so the doubling cannot wrap. 25 at ndigits -1 has q 2 and r 5,
    // an exact half after an even q, and gives 20; 35 has q 3 and gives 40.
    if (r * 2 > uint64_t(unit) || (r * 2 == uint64_t(unit) && q % 2 == 1))
        ++q;
    int64_t result = 0;
    // Rounding up can leave the 64-bit range: 9223372036854775807 at ndigits -1 would become
    // 9223372036854775810.
    if (__builtin_mul_overflow(int64_t(q), unit, &result))
        fail("the integer result is too large");
    return sign * result;
}

// The common method keeps the kind: integers stay integers through roundInteger and floats go
// through roundFloat. A boolean counts as the integer 0 or 1. The ceil and floor methods give a
// float even for an integer.
Value round(I &, const Value &v, A &args) {
    if (v.isUndefined())
        fail(v.undefinedReason());
    if (!v.isNumber() && !v.isBool())
        fail(std::string("round needs a number, not a ") + v.typeName());
    const int64_t precision = toInt(args.get(0, "precision", Value(int64_t(0))), "round");
    const std::string method = text(args.get(1, "method", Value("common")));
    if (method == "common") {
        if (!v.isFloat())
            return Value(roundInteger(v.isBool() ? int64_t(v.boolean()) : v.integer(), precision));
        return Value(roundFloat(v.number(), precision));
    }
    if (method != "ceil" && method != "floor")
        fail("round: method must be 'common', 'ceil' or 'floor'");
    // Scales, cuts and scales back: 2.31 with precision 1 and floor becomes 23.1, then 23, then
    // 2.3. Unlike the common method, this works in binary floating point throughout.
    const double factor = std::pow(10.0, double(precision));
    double x = (v.isBool() ? double(v.boolean()) : v.number()) * factor;
    x = method == "ceil" ? std::ceil(x) : std::floor(x);
    return Value(x / factor);
}

// Shared by items and dictsort. Dict keys are plain strings without marks of their own, so the one
// outsideKeys flag stands for the whole dictionary: when it is set, every key handed out is marked
// as outside text. The dict argument is needed for that flag alone, since items may be a reordered
// copy.
Value pairsOf(const Dict &dict, const std::vector<std::pair<std::string, Value>> &items) {
    List out;
    for (const auto &[k, x] : items)
        out.push_back(Value::tuple({dict.outsideKeys ? Value::outsideText(k) : Value(k), x}));
    return Value(std::move(out));
}

// Undefined gives an empty list here, so a loop over it does nothing, whereas dictsort fails on
// undefined.
Value items(I &, const Value &v, A &) {
    if (v.isUndefined())
        return Value(List());
    if (!v.isDict())
        fail("items needs a dictionary");
    return pairsOf(v.dict(), v.dict().items);
}

Value dictsort(I &, const Value &v, A &args) {
    if (v.isUndefined())
        fail(v.undefinedReason());
    if (!v.isDict())
        fail("dictsort needs a dictionary");
    const bool caseSensitive = args.get(0, "case_sensitive", Value(false)).truthy();
    const std::string by = text(args.get(1, "by", Value("key")));
    const bool reverse = args.get(2, "reverse", Value(false)).truthy();
    if (by != "key" && by != "value")
        fail("dictsort: you can only sort by either 'key' or 'value'");
    // The lower-cased copy serves the comparison only; the pairs returned keep their original
    // spelling.
    const auto key = [&](const std::pair<std::string, Value> &item) {
        const Value x = by == "key" ? Value(item.first) : item.second;
        return !caseSensitive && x.isString() ? Value(utf8::toLower(x.string())) : x;
    };
    auto items = v.dict().items;
    // Reversing swaps the operands instead of negating the result. That keeps the strict ordering
    // stable_sort requires, and equal entries stay in input order in both directions.
    std::stable_sort(items.begin(), items.end(), [&](const auto &a, const auto &b) {
        return reverse ? compareValues(key(b), key(a)) < 0 : compareValues(key(a), key(b)) < 0;
    });
    return pairsOf(v.dict(), items);
}

// Sorts a copy, so the input value is left as it was. The key is worked out anew for every
// comparison, including the attribute lookup, and any failure in it ends the sort.
Value sort(I &in, const Value &v, A &args) {
    std::vector<Value> items = iterate(v);
    const bool reverse = args.get(0, "reverse", Value(false)).truthy();
    const bool caseSensitive = args.get(1, "case_sensitive", Value(false)).truthy();
    Value attr = args.get(2, "attribute");
    const auto key = [&](const Value &a) {
        Value x = attr.isUndefined() ? a : in.item(a, attr);
        return !caseSensitive && x.isString() ? Value(utf8::toLower(x.string())) : x;
    };
    std::stable_sort(items.begin(), items.end(), [&](const Value &a, const Value &b) {
        const Value x = key(a);
        const Value y = key(b);
        return reverse ? compareValues(y, x) < 0 : compareValues(x, y) < 0;
    });
    return Value(List(std::move(items)));
}

// The first of several equal elements is kept, in its own spelling: ['a', 'A', 'b'] gives ['a',
// 'b'].
Value unique(I &in, const Value &v, A &args) {
    // Strings compare without case unless case_sensitive is set.
    const bool caseSensitive = args.get(0, "case_sensitive", Value(false)).truthy();
    Value attr = args.get(1, "attribute");
    const auto key = [&](const Value &a) {
        Value x = attr.isUndefined() ? a : in.item(a, attr);
        return !caseSensitive && x.isString() ? Value(utf8::toLower(x.string())) : x;
    };
    // keys runs parallel to out and holds the comparison form of each kept element. Membership is
    // a linear search with equals, so the cost grows with the square of the number of distinct
    // elements.
    List out, keys;
    for (const Value &x : iterate(v)) {
        const Value k = key(x);
        bool seen = false;
        for (const Value &y : keys)
            seen = seen || y.equals(k);
        if (!seen) {
            out.push_back(x);
            keys.push_back(k);
        }
    }
    return Value(std::move(out));
}

// Adds through binaryOp, so the operator's rules apply: integer overflow is an error, and lists
// can be summed if start is a list. Empty input returns start. Note the positions: attribute comes
// first and start second.
Value sum(I &in, const Value &v, A &args) {
    Value total = args.get(1, "start", Value(int64_t(0)));
    Value attr = args.get(0, "attribute");
    for (const Value &x : iterate(v))
        total = in.binaryOp("+", total, attr.isUndefined() ? x : in.item(x, attr));
    return total;
}

// The strict comparisons keep the first of several equal elements. Text is compared as it stands,
// without the lower-casing that sort does by default. Empty input gives a default Value.
Value minOrMax(const Value &v, bool min) {
    std::vector<Value> items = iterate(v);
    if (items.empty())
        return Value();
    Value best = items.front();
    for (const Value &x : items)
        if (min ? compareValues(x, best) < 0 : compareValues(x, best) > 0)
            best = x;
    return best;
}

// Works in one of two ways: with attribute, given by name, it picks that part of each element;
// otherwise the first positional argument names a filter to run on each. A missing name is noticed
// only once there is an element to map.
Value map(I &in, const Value &v, A &args) {
    List out;
    Value attr = args.get(SIZE_MAX, "attribute");
    for (const Value &x : iterate(v)) {
        if (!attr.isUndefined()) {
            Value got = in.item(x, attr);
            // The default stands in for an undefined attribute only; a falsy one is kept.
            if (got.isUndefined())
                got = args.get(SIZE_MAX, "default");
            out.push_back(got);
        } else {
            if (args.positional.empty())
                fail("map needs a filter name or an attribute");
            // The filter name is dropped and what follows goes to the named filter: map('default',
            // 'x') calls default with the single argument 'x'. The arguments are rebuilt per
            // element because applyFilter takes them by mutable reference.
            Arguments rest;
            rest.positional.assign(args.positional.begin() + 1, args.positional.end());
            rest.named = args.named;
            out.push_back(in.applyFilter(text(args.positional[0]), x, rest));
        }
    }
    return Value(std::move(out));
}

// select, reject, selectattr, rejectattr.
Value selectItems(I &in, const Value &v, A &args, bool byAttribute, bool keep) {
    size_t next = 0;
    Value attr;
    if (byAttribute)
        attr = args.get(next++, "attribute");
    Value testName = args.get(next++, "test");
    Arguments testArgs;
    for (size_t k = next; k < args.positional.size(); ++k)
        testArgs.positional.push_back(args.positional[k]);
    List out;
    for (const Value &x : iterate(v)) {
        const Value subject = byAttribute ? in.item(x, attr) : x;
        // Without a test name the truth of the subject decides. What is kept is the element
        // itself, not the attribute that was tested.
        const bool passed = testName.isUndefined() ? subject.truthy() : in.applyTest(text(testName), subject, testArgs);
        if (passed == keep)
            out.push_back(x);
    }
    return Value(std::move(out));
}

// A text width is used as the padding itself; a number gives that many blanks. By default the
// first line and empty lines get no padding: "a\n\nb" with width 2 becomes "a\n\n  b".
Value indent(I &, const Value &v, A &args) {
    if (v.isUndefined())
        fail(v.undefinedReason());
    const Value widthV = args.get(0, "width", Value(int64_t(4)));
    const std::string pad = widthV.isString() ? widthV.string() : std::string(size_t(toInt(widthV, "indent")), ' ');
    const bool first = args.get(1, "first", Value(false)).truthy();
    const bool blank = args.get(2, "blank", Value(false)).truthy();
    const std::string s = text(v);
    std::string out;
    size_t start = 0;
    bool isFirst = true;
    for (;;) {
        size_t nl = s.find('\n', start);
        std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if ((!isFirst || first) && (blank || !line.empty()))
            out += pad;
        out += line;
        // The line after the last newline is handled before leaving the loop, so text ending in a
        // newline keeps it and gains no extra one.
        if (nl == std::string::npos)
            break;
        out += '\n';
        start = nl + 1;
        isFirst = false;
    }
    return Value(std::move(out));
}

// A row is opened only when an element needs it, so empty input gives no rows, even with
// fill_with. Five elements in rows of 2 with fill 0 give [1, 2], [3, 4], [5, 0]; without a fill
// the last row stays short.
Value batch(I &, const Value &v, A &args) {
    const int64_t size = toInt(args.get(0, "linecount"), "batch");
    if (size <= 0)
        fail("batch needs a positive size");
    const Value fill = args.get(1, "fill_with");
    List out;
    for (const Value &x : iterate(v)) {
        if (out.empty() || out.back().list().size() == size_t(size))
            out.push_back(Value(List()));
        out.back().mutableList().push_back(x);
    }
    if (!fill.isUndefined() && !out.empty())
        while (out.back().list().size() < size_t(size))
            out.back().mutableList().push_back(fill);
    return Value(std::move(out));
}

// Built on the first call and shared from then on. The string_view keys are fine because they
// point at literals, which live as long as the program; a key made from a temporary string would
// dangle.
const std::unordered_map<std::string_view, FilterFunction> &filters() {
    static const std::unordered_map<std::string_view, FilterFunction> table = {
        {"length", length},
        {"count", length},
        {"tojson", tojson},
        {"trim", [](I &, const Value &v, A &a) { return Value(stripChars(text(v), a.get(0, "chars"), true, true)); }},
        {"upper", [](I &, const Value &v, A &) { return Value(pyUpper(text(v))); }},
        {"lower", [](I &, const Value &v, A &) { return Value(pyLower(text(v))); }},
        {"capitalize", [](I &, const Value &v, A &) { return Value(capitalize(text(v))); }},
        {"title", [](I &, const Value &v, A &) { return Value(titleWords(text(v))); }},
        {"string",
         [](I &, const Value &v, A &) {
             // Going through TrackedText keeps the marks of outside text in place, where text(v)
             // would return bare characters.
             TrackedText out;
             out.append(v);
             return std::move(out).toValue();
         }},
        {"safe", [](I &, const Value &v, A &) { return v; }},
        {"escape", escape},
        {"e", escape},
        {"forceescape", escape},
        {"replace",
         [](I &, const Value &v, A &a) {
             return Value(replaceAll(text(v), text(a.get(0, "old")), text(a.get(1, "new")),
                                     toInt(a.get(2, "count", Value(-1)), "replace")));
         }},
        {"default", defaultValue},
        {"d", defaultValue},
        {"first", [](I &, const Value &v, A &) { return firstOrLast(v, true); }},
        {"last", [](I &, const Value &v, A &) { return firstOrLast(v, false); }},
        {"list", [](I &, const Value &v, A &) { return Value(List(iterate(v))); }},
        {"reverse",
         [](I &, const Value &v, A &) {
             // Text goes through sliceOf with step -1, because std::reverse on the bytes would
             // tear multi-byte characters apart.
             if (v.isString())
                 return sliceOf(v, Value(), Value(), Value(int64_t(-1)));
             std::vector<Value> items = iterate(v);
             std::reverse(items.begin(), items.end());
             return Value(List(std::move(items)));
         }},
        {"join", join},
        {"int", toInteger},
        {"float", toFloat},
        {"abs", absolute},
        {"round", round},
        {"items", items},
        {"dictsort", dictsort},
        {"sort", sort},
        {"unique", unique},
        {"sum", sum},
        {"min", [](I &, const Value &v, A &) { return minOrMax(v, true); }},
        {"max", [](I &, const Value &v, A &) { return minOrMax(v, false); }},
        {"map", map},
        {"select", [](I &in, const Value &v, A &a) { return selectItems(in, v, a, false, true); }},
        {"reject", [](I &in, const Value &v, A &a) { return selectItems(in, v, a, false, false); }},
        {"selectattr", [](I &in, const Value &v, A &a) { return selectItems(in, v, a, true, true); }},
        {"rejectattr", [](I &in, const Value &v, A &a) { return selectItems(in, v, a, true, false); }},
        {"indent", indent},
        {"batch", batch},
        {"format",
         [](I &, const Value &v, A &a) {
             // pyFormat takes a single right-hand value, either a tuple or a dictionary, so the
             // two styles cannot be mixed. With no arguments at all it gets an empty tuple.
             if (!a.positional.empty() && !a.named.empty())
                 fail("format takes positional or named values, not both");
             Dict named;
             for (const auto &[k, x] : a.named)
                 named.set(k, x);
             return Value(pyFormat(text(v), a.named.empty() ? Value::tuple(a.positional) : Value(std::move(named))));
         }},
        {"wordcount",
         [](I &, const Value &v, A &) {
             return Value(int64_t(splitString(text(v), Value::none(), -1).list().size()));
         }},
    };
    return table;
}

} // namespace

// An unknown name gives a null function, leaving it to the caller to turn that into an error.
FilterFunction findFilter(std::string_view name) {
    auto it = filters().find(name);
    return it == filters().end() ? nullptr : it->second;
}

// The common entry for filter expressions, filter blocks and map. Filters that build plain strings
// need not carry the outside-text mark themselves: derived is told here whether the input or an
// argument held such text.
Value Interpreter::applyFilter(const std::string &name, const Value &v, Arguments &args) {
    FilterFunction filter = findFilter(name);
    if (!filter)
        fail("unknown filter “" + name + "”");
    return derived(filter(*this, v, args), v.hasOutsideText() || argumentsHoldOutsideText(args));
}

} // namespace vexlo::tokenizer::jinja
