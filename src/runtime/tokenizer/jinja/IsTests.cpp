// The tests of "value is name(args)" expressions, found by name.

#include "runtime/tokenizer/jinja/Interpreter.h"

#include "runtime/tokenizer/Utf8.h"

#include <QChar>

namespace vexlo::tokenizer::jinja {

namespace {

// Answers "is" tests through a table from name to a small function that takes the value and its
// arguments and gives a bool. Interpreter::applyTest finds the entry with findTest and calls it;
// an unknown name ends in fail. The comparison tests read their right-hand side through one
// helper, as argument 0 or "other", and the ordering ones look only at the sign of compareValues.
// The interpreter is passed to every entry, but only "in" uses it, to share binaryOp with the
// operator.
Value other(Arguments &args) { return args.get(0, "other"); }

int compareWithOther(const Value &v, Arguments &args) { return compareValues(v, other(args)); }

// Python's str.islower / str.isupper: some cased letter, all of one case.
bool allCasedAre(const std::string &s, bool lower) {
    // Stays false when there is no cased letter, so "123" and the empty string are neither lower
    // nor upper.
    bool any = false;
    size_t pos = 0;
    while (pos < s.size()) {
        // next moves pos past one whole code point, so letters outside ASCII are judged too.
        const char32_t cp = char32_t(utf8::next(s, pos));
        // A title-case letter such as "ǅ" counts as upper here, which makes it fail the lower
        // test; the next condition names it again so that it fails the upper test as well.
        const bool isLower = QChar::isLower(cp), isUpper = QChar::isUpper(cp) || QChar::isTitleCase(cp);
        if ((lower && isUpper) || (!lower && (isLower || QChar::isTitleCase(cp))))
            return false;
        any = any || isLower || isUpper;
    }
    return any;
}

bool evenOrOdd(const Value &v, bool even) {
    if (!v.isInt())
        fail("even/odd need an integer");
    // Compared with 0, not 1, because the remainder of a negative number is negative: -3 % 2 is
    // -1, and -3 still counts as odd.
    return (v.integer() % 2 == 0) == even;
}

const std::unordered_map<std::string_view, TestFunction> &tests() {
    using I = Interpreter;
    using A = Arguments;
    // Built once, on the first call. The keys are views of string literals, which live as long as
    // the program; a key made from a temporary string would dangle. The lambdas must capture
    // nothing, or they would not convert to TestFunction.
    static const std::unordered_map<std::string_view, TestFunction> table = {
        {"defined", [](I &, const Value &v, A &) { return !v.isUndefined(); }},
        {"undefined", [](I &, const Value &v, A &) { return v.isUndefined(); }},
        {"none", [](I &, const Value &v, A &) { return v.isNone(); }},
        {"string", [](I &, const Value &v, A &) { return v.isString(); }},
        {"number", [](I &, const Value &v, A &) { return v.isNumber() || v.isBool(); }},
        {"integer", [](I &, const Value &v, A &) { return v.isInt(); }},
        {"float", [](I &, const Value &v, A &) { return v.isFloat(); }},
        {"boolean", [](I &, const Value &v, A &) { return v.isBool(); }},
        {"true", [](I &, const Value &v, A &) { return v.isBool() && v.boolean(); }},
        {"false", [](I &, const Value &v, A &) { return v.isBool() && !v.boolean(); }},
        {"mapping", [](I &, const Value &v, A &) { return v.isDict(); }},
        // An undefined value iterates as empty, has a length and can be called
        // (to fail), as in Jinja.
        {"sequence", [](I &, const Value &v, A &) { return v.isList() || v.isString() || v.isDict() || v.isUndefined(); }},
        {"iterable", [](I &, const Value &v, A &) { return v.isList() || v.isString() || v.isDict() || v.isUndefined(); }},
        {"callable", [](I &, const Value &v, A &) { return v.isFunction() || v.isUndefined(); }},
        {"even", [](I &, const Value &v, A &) { return evenOrOdd(v, true); }},
        {"odd", [](I &, const Value &v, A &) { return evenOrOdd(v, false); }},
        {"divisibleby",
         [](I &, const Value &v, A &args) {
             const int64_t d = toInt(args.get(0, "num"), "divisibleby");
             // Has to come before the remainder below, since % by zero is undefined for integers.
             if (d == 0)
                 fail("division by zero");
             return toInt(v, "divisibleby") % d == 0;
         }},
        {"lower", [](I &, const Value &v, A &) { return allCasedAre(v.toText(), true); }},
        {"upper", [](I &, const Value &v, A &) { return allCasedAre(v.toText(), false); }},
        {"eq", [](I &, const Value &v, A &args) { return v.equals(other(args)); }},
        {"equalto", [](I &, const Value &v, A &args) { return v.equals(other(args)); }},
        {"==", [](I &, const Value &v, A &args) { return v.equals(other(args)); }},
        {"ne", [](I &, const Value &v, A &args) { return !v.equals(other(args)); }},
        {"!=", [](I &, const Value &v, A &args) { return !v.equals(other(args)); }},
        {"lt", [](I &, const Value &v, A &args) { return compareWithOther(v, args) < 0; }},
        {"lessthan", [](I &, const Value &v, A &args) { return compareWithOther(v, args) < 0; }},
        {"<", [](I &, const Value &v, A &args) { return compareWithOther(v, args) < 0; }},
        {"le", [](I &, const Value &v, A &args) { return compareWithOther(v, args) <= 0; }},
        {"<=", [](I &, const Value &v, A &args) { return compareWithOther(v, args) <= 0; }},
        {"gt", [](I &, const Value &v, A &args) { return compareWithOther(v, args) > 0; }},
        {"greaterthan", [](I &, const Value &v, A &args) { return compareWithOther(v, args) > 0; }},
        {">", [](I &, const Value &v, A &args) { return compareWithOther(v, args) > 0; }},
        {"ge", [](I &, const Value &v, A &args) { return compareWithOther(v, args) >= 0; }},
        {">=", [](I &, const Value &v, A &args) { return compareWithOther(v, args) >= 0; }},
        {"in", [](I &in, const Value &v, A &args) { return in.binaryOp("in", v, args.get(0, "seq")).boolean(); }},
        {"sameas",
         [](I &, const Value &v, A &args) {
             // The kinds must match before equals is asked, so values of two different kinds are
             // not the same even if equals would accept them.
             const Value o = other(args);
             return v.kind() == o.kind() && v.equals(o);
         }},
    };
    return table;
}

} // namespace

TestFunction findTest(std::string_view name) {
    // Each call to tests() returns the same static table, so this iterator may be compared with
    // the end() of the next line.
    auto it = tests().find(name);
    return it == tests().end() ? nullptr : it->second;
}

// The call through the pointer relies on fail not returning for an unknown name, as test is null
// then.
bool Interpreter::applyTest(const std::string &name, const Value &v, Arguments &args) {
    TestFunction test = findTest(name);
    if (!test)
        fail("unknown test “" + name + "”");
    return test(*this, v, args);
}

} // namespace vexlo::tokenizer::jinja
