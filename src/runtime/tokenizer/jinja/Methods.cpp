// Attributes and items of values: dictionary keys, list and string indices,
// and the Python methods of strings, dictionaries and lists, found by name.
// Nothing else is reachable (no Python object attributes).

#include "runtime/tokenizer/jinja/Interpreter.h"

#include "runtime/tokenizer/Utf8.h"

#include <QString>

#include <algorithm>

namespace vexlo::tokenizer::jinja {

namespace {

using I = Interpreter;
using A = Arguments;
using Table = std::unordered_map<std::string_view, MethodFunction>;

// ---- strings

Value startsOrEndsWith(const Value &self, A &a, bool starts) {
    // A list or tuple of options matches when one of its entries does, and an empty one gives
    // false. Entries are checked in order, so an entry that isn't text fails the call only if
    // nothing before it matched.
    const std::string &s = self.string();
    Value arg = a.get(0, "prefix");
    std::vector<Value> options = arg.isList() ? arg.list() : std::vector<Value>{arg};
    for (const Value &o : options) {
        if (!o.isString())
            fail("startswith/endswith need text");
        const std::string &x = o.string();
        // compare shortens its range at the end of s, so a prefix longer than s just compares
        // unequal. The suffix case needs the size check first: s.size() - x.size() would wrap
        // around for a longer x, and compare throws on a start beyond the text. An empty x matches
        // both ways.
        if (starts ? s.compare(0, x.size(), x) == 0
                   : (s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0))
            return Value(true);
    }
    return Value(false);
}

// Find and Index search alike and differ only on a miss: Find and RFind return -1, Index fails the
// render.
enum class Find { Find, RFind, Index, Count };

// Shared by find, rfind, index and count. The search runs on UTF-8 bytes, which cannot match in
// the middle of a character when both texts are valid UTF-8, and the byte position is turned into
// a character position at the end. The name is used only in the error message.
Value findText(const Value &self, A &a, Find which, const char *name) {
    const std::string &s = self.string();
    Value sub = a.get(0, "sub");
    if (!sub.isString())
        fail(std::string(name) + " needs text");
    const std::string &x = sub.string();
    if (which == Find::Count) {
        // Python counts an empty text once before each character and once at the end, so "abc"
        // gives 4. It also has to leave here because the loop below steps by x.size() and would
        // never advance.
        if (x.empty())
            return Value(int64_t(utf8::length(s) + 1));
        int64_t n = 0;
        // Continuing after the whole match counts matches without overlap: "aaaa".count("aa") is
        // 2, not 3.
        for (size_t p = s.find(x); p != std::string::npos; p = s.find(x, p + x.size()))
            ++n;
        return Value(n);
    }
    const size_t p = which == Find::RFind ? s.rfind(x) : s.find(x);
    if (p == std::string::npos) {
        if (which == Find::Index)
            fail("substring not found");
        return Value(int64_t(-1));
    }
    // Templates index by character, so the result is the number of characters before the match. In
    // "éa" the "a" is at byte 2, and the prefix "é" has length 1, so find gives 1.
    return Value(int64_t(utf8::length(std::string_view(s).substr(0, p))));
}

// Python's str.splitlines: every line boundary Python knows, the boundary
// kept with keepends.
Value splitLines(I &, const Value &self, A &a) {
    const std::string &s = self.string();
    const bool keepEnds = a.get(0, "keepends", Value(false)).truthy();
    List lines;
    size_t start = 0, pos = 0;
    while (pos < s.size()) {
        // at is where the boundary character starts and pos is where it ends, since next moves pos
        // past it. The line is cut at one or the other depending on keepEnds.
        const size_t at = pos;
        const uint32_t cp = utf8::next(s, pos);
        const bool boundary = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D ||
                              cp == 0x1E || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
        if (!boundary)
            continue;
        // "\r\n" is one boundary. For "a\r\nb", pos moves from 2 to 3, the first line is "a" or
        // "a\r\n", and the next starts at 3. Without this step an empty line would appear between
        // them.
        if (cp == '\r' && pos < s.size() && s[pos] == '\n')
            ++pos;
        lines.emplace_back(s.substr(start, (keepEnds ? pos : at) - start));
        start = pos;
    }
    // Only text after the last boundary makes a final line, so "a\n" gives one line and an empty
    // string gives an empty list.
    if (start < s.size())
        lines.emplace_back(s.substr(start));
    return Value(std::move(lines));
}

enum class CharClass { Digit, Alpha, Alnum, Space, Upper, Lower };

// The first character that breaks the class decides the answer, and an empty text is false for
// each class, as in Python. The upper and lower tests reject only the opposite case, so digits and
// punctuation pass the loop and are settled by cased.
Value isClass(const Value &self, CharClass which) {
    QString q = utf8::toQString(self.string());
    if (q.isEmpty())
        return Value(false);
    bool cased = false;
    for (QChar c : q) {
        if (which == CharClass::Digit && !c.isDigit())
            return Value(false);
        if (which == CharClass::Alpha && !c.isLetter())
            return Value(false);
        if (which == CharClass::Alnum && !c.isLetterOrNumber())
            return Value(false);
        if (which == CharClass::Space && !c.isSpace())
            return Value(false);
        if (which == CharClass::Upper && c.isLower())
            return Value(false);
        if (which == CharClass::Lower && c.isUpper())
            return Value(false);
        cased = cased || c.isUpper() || c.isLower();
    }
    // At least one cased character is required: "A1" is upper, but "12" is neither upper nor
    // lower.
    if ((which == CharClass::Upper || which == CharClass::Lower) && !cased)
        return Value(false);
    return Value(true);
}

// "{}" / "{0}" / "{name}" replacement fields.
Value formatFields(I &, const Value &self, A &a) {
    const std::string &s = self.string();
    std::string out;
    // Counts only the empty fields, so "{} {}" takes arguments 0 and 1. A numbered field doesn't
    // move it.
    size_t auto_ = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Doubled braces must be handled before the field search, or "{{" would be read as the
        // start of a field. The extra ++i skips the second brace.
        if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        if (s[i] == '}' && i + 1 < s.size() && s[i + 1] == '}') {
            out += '}';
            ++i;
            continue;
        }
        if (s[i] != '{') {
            out += s[i];
            continue;
        }
        size_t end = s.find('}', i);
        if (end == std::string::npos)
            fail("unmatched '{' in format");
        std::string field = s.substr(i + 1, end - i - 1);
        Value v;
        // An empty field takes the next position, a field of digits its own position, and other
        // text is looked up as a keyword. SIZE_MAX is a position no argument can have, which
        // leaves only the name to match.
        if (field.empty())
            v = a.get(auto_++, "");
        else if (std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
            v = a.get(size_t(std::stoul(field)), "");
        else
            v = a.get(SIZE_MAX, field);
        out += v.toText();
        // i lands on the closing brace and the loop's ++i steps past it. For "{0}-" the end is 2,
        // and copying resumes with "-" at 3.
        i = end;
    }
    return Value(std::move(out));
}

// Built once, on the first call. The keys are views of string literals, which live as long as the
// program, so a key made from a temporary string must not be added here. Each entry gets the text
// as its second parameter and can rely on it being a string, because findMethod picks the table by
// type.
const Table &stringMethods() {
    static const Table table = {
        {"upper", [](I &, const Value &s, A &) { return Value(pyUpper(s.string())); }},
        {"lower", [](I &, const Value &s, A &) { return Value(pyLower(s.string())); }},
        {"strip", [](I &, const Value &s, A &a) { return Value(stripChars(s.string(), a.get(0, "chars"), true, true)); }},
        {"lstrip", [](I &, const Value &s, A &a) { return Value(stripChars(s.string(), a.get(0, "chars"), true, false)); }},
        {"rstrip", [](I &, const Value &s, A &a) { return Value(stripChars(s.string(), a.get(0, "chars"), false, true)); }},
        {"split",
         [](I &, const Value &s, A &a) {
             // The defaults are Python's: no separator, and -1 for no limit on the number of
             // splits.
             Value max = a.get(1, "maxsplit", Value(-1));
             return splitString(s.string(), a.get(0, "sep", Value::none()), toInt(max, "split"));
         }},
        {"startswith", [](I &, const Value &s, A &a) { return startsOrEndsWith(s, a, true); }},
        {"endswith", [](I &, const Value &s, A &a) { return startsOrEndsWith(s, a, false); }},
        {"replace",
         [](I &, const Value &s, A &a) {
             Value from = a.get(0, "old"), to = a.get(1, "new");
             if (!from.isString() || !to.isString())
                 fail("replace needs text");
             return Value(replaceAll(s.string(), from.string(), to.string(), toInt(a.get(2, "count", Value(-1)), "replace")));
         }},
        {"title", [](I &, const Value &s, A &) { return Value(titleCase(s.string())); }},
        {"capitalize", [](I &, const Value &s, A &) { return Value(capitalize(s.string())); }},
        {"find", [](I &, const Value &s, A &a) { return findText(s, a, Find::Find, "find"); }},
        {"rfind", [](I &, const Value &s, A &a) { return findText(s, a, Find::RFind, "rfind"); }},
        {"index", [](I &, const Value &s, A &a) { return findText(s, a, Find::Index, "index"); }},
        {"count", [](I &, const Value &s, A &a) { return findText(s, a, Find::Count, "count"); }},
        {"join",
         [](I &, const Value &s, A &a) {
             // The separator and the items are appended as values, not as bare strings, so
             // TrackedText sees each piece with what its value carries.
             TrackedText out;
             bool first = true;
             for (const Value &v : iterate(a.get(0, "iterable"))) {
                 if (!first)
                     out.append(s);
                 first = false;
                 out.append(v);
                 // Checked after each item, so the text can pass the limit by no more than one
                 // item and its separator before the call fails, however long the iterable is.
                 if (out.size() > kMaxPrintedValue)
                     fail("the joined text would be too long");
             }
             return std::move(out).toValue();
         }},
        {"splitlines", splitLines},
        {"isdigit", [](I &, const Value &s, A &) { return isClass(s, CharClass::Digit); }},
        {"isalpha", [](I &, const Value &s, A &) { return isClass(s, CharClass::Alpha); }},
        {"isalnum", [](I &, const Value &s, A &) { return isClass(s, CharClass::Alnum); }},
        {"isspace", [](I &, const Value &s, A &) { return isClass(s, CharClass::Space); }},
        {"isupper", [](I &, const Value &s, A &) { return isClass(s, CharClass::Upper); }},
        {"islower", [](I &, const Value &s, A &) { return isClass(s, CharClass::Lower); }},
        {"format", formatFields},
    };
    return table;
}

// ---- dictionaries

const Table &dictMethods() {
    static const Table table = {
        {"items",
         [](I &, const Value &d, A &) {
             List out;
             // One flag covers the keys of the whole dictionary. Keys are stored as plain strings,
             // so the mark for outside text has to be put back on each one here. The values are
             // passed on as they are.
             const bool outside = d.dict().outsideKeys;
             for (const auto &[k, v] : d.dict().items)
                 out.push_back(Value::tuple({outside ? Value::outsideText(k) : Value(k), v}));
             return Value(std::move(out));
         }},
        {"keys",
         [](I &, const Value &d, A &) {
             List out;
             for (const auto &item : d.dict().items)
                 out.push_back(d.dict().outsideKeys ? Value::outsideText(item.first) : Value(item.first));
             return Value(std::move(out));
         }},
        {"values",
         [](I &, const Value &d, A &) {
             List out;
             for (const auto &item : d.dict().items)
                 out.push_back(item.second);
             return Value(std::move(out));
         }},
        {"get",
         [](I &, const Value &d, A &a) {
             Value key = a.get(0, "key");
             // Keys are text, so a key of another type can't be present and gets the default, none
             // if no default was passed, instead of an error.
             if (key.isString())
                 if (const Value *v = d.dict().find(key.string()))
                     return *v;
             return a.get(1, "default", Value::none());
         }},
    };
    return table;
}

// ---- lists

const Table &listMethods() {
    static const Table table = {
        {"index",
         [](I &, const Value &l, A &a) {
             Value x = a.get(0, "value");
             const List &list = l.list();
             // The first equal element wins, and a value that isn't found fails the render, while
             // count below returns 0 for it.
             for (size_t i = 0; i < list.size(); ++i)
                 if (list[i].equals(x))
                     return Value(int64_t(i));
             fail("value is not in the list");
         }},
        {"count",
         [](I &, const Value &l, A &a) {
             Value x = a.get(0, "value");
             int64_t n = 0;
             for (const Value &v : l.list())
                 n += v.equals(x) ? 1 : 0;
             return Value(n);
         }},
    };
    return table;
}

} // namespace

// Returns null when the type has no methods or the name isn't among them. A namespace is also a
// dictionary, but it is kept out so that its entries are reached only by their own names. Tuples
// count as lists here and share index and count.
MethodFunction findMethod(const Value &self, std::string_view name) {
    const Table *table = self.isString() ? &stringMethods()
                         : self.isDict() && !self.isNamespace() ? &dictMethods()
                         : self.isList()                        ? &listMethods()
                                                                : nullptr;
    if (!table)
        return nullptr;
    auto it = table->find(name);
    return it == table->end() ? nullptr : it->second;
}

namespace {

// What a missing attribute or item of this value is undefined with.
Value missing(const Value &object, const std::string &what) {
    // The order of the tests matters: a tuple also answers to isList and a namespace to isDict, so
    // the narrower type must come first to be named correctly.
    const std::string owner = object.isNone()       ? "'None'"
                              : object.isString()   ? "'str object'"
                              : object.isTuple()    ? "'tuple object'"
                              : object.isList()     ? "'list object'"
                              : object.isNamespace() ? "'Namespace object'"
                              : object.isDict()     ? "'dict object'"
                                                    : std::string("'") + object.typeName() + " object'";
    return Value::undefined(owner + " has no attribute " + what);
}

} // namespace

// A dictionary's own keys come before its methods: with a key "items", d.items is that entry and
// not the method. A name found nowhere gives an undefined value, which fails with its stored
// reason only when something is looked up on it in turn.
Value Interpreter::attribute(const Value &object, const std::string &name) {
    if (object.isUndefined())
        fail(object.undefinedReason());
    if (object.isDict()) {
        if (const Value *v = object.dict().find(name))
            return *v;
    }
    MethodFunction method = findMethod(object, name);
    if (!method)
        return missing(object, "'" + name + "'");
    // The method bound to its value, a copy taken now.
    Value self = object.isDict() ? Value(object.dict()) : object.isList() ? Value(object.list()) : object;
    // The function can outlive this call, so it captures self and method by value. The outside
    // text mark is applied here for each method in the tables: it is set when the value or an
    // argument holds outside text, so a table entry need not set it for its own result.
    return Value::makeFunction([self, method](Interpreter &in, Arguments &a) {
        return derived(method(in, self, a), self.hasOutsideText() || argumentsHoldOutsideText(a));
    });
}

// Text keys fall back to attribute, so d["items"] reaches the method when there is no such key. An
// index out of range gives an undefined value, while a list index of the wrong type fails.
Value Interpreter::item(const Value &object, const Value &key) {
    if (object.isUndefined())
        fail(object.undefinedReason());
    if (object.isDict()) {
        if (key.isString()) {
            if (const Value *v = object.dict().find(key.string()))
                return *v;
            return attribute(object, key.string());
        }
        // Dictionaries from JSON only have text keys.
        return missing(object, key.repr());
    }
    if (object.isList()) {
        if (key.isString())
            return attribute(object, key.string());
        // Booleans pass as indices, as in Python, where true is 1.
        if (!key.isInt() && !key.isBool())
            fail("list indices must be integers");
        const int64_t i = normalizeIndex(toInt(key, "an index"), object.list().size());
        // The index can still be out of range on either side. With three elements, both -1 and 3
        // end here. The sign is tested before the cast, which would turn a negative number into a
        // huge one.
        if (i < 0 || size_t(i) >= object.list().size())
            return Value::undefined(std::string(object.isTuple() ? "tuple" : "list") + " object has no element " + key.repr());
        return object.list()[size_t(i)];
    }
    if (object.isString()) {
        if (key.isString())
            return attribute(object, key.string());
        const std::string &s = object.string();
        const int64_t i = normalizeIndex(toInt(key, "an index"), utf8::length(s));
        if (i < 0 || size_t(i) >= utf8::length(s))
            return Value::undefined("str object has no element " + key.repr());
        // i counts characters, so it is converted to a byte offset, and next moves to past that
        // one character. In "aéb", index 1 gives from 1 and to 3, and both bytes of "é" are
        // returned.
        const size_t from = utf8::offsetOf(s, size_t(i));
        size_t to = from;
        utf8::next(s, to);
        return derived(Value(s.substr(from, to - from)), object.hasOutsideText());
    }
    return missing(object, key.repr());
}

} // namespace vexlo::tokenizer::jinja
