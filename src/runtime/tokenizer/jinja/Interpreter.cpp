// Evaluation of expressions and rendering of statements, operators, macros
// and the globals every render starts with.

#include "runtime/tokenizer/jinja/Interpreter.h"

#include "runtime/tokenizer/jinja/Parser.h"

#include "runtime/tokenizer/TokenizerError.h"

#include <QString>

#include <algorithm>
#include <cmath>

namespace vexlo::tokenizer::jinja {

// Serves calls, filters and tests alike. children holds the positional values followed by the
// keyword values, and names holds the keyword names only. For f(1, 2, x=3) there are 3 children
// and 1 name, so 2 are positional and names[0] belongs to children[2]. There must be no more names
// than children, or the subtraction would wrap.
Arguments Interpreter::evalArguments(const NodePtr &call, const ScopePtr &scope) {
    Arguments args;
    args.line = call->line;
    const size_t keywordCount = call->names.size();
    const size_t positionalCount = call->children.size() - keywordCount;
    for (size_t i = 0; i < positionalCount; ++i)
        args.positional.push_back(eval(call->children[i], scope));
    for (size_t k = 0; k < keywordCount; ++k)
        args.named.emplace_back(call->names[k], eval(call->children[positionalCount + k], scope));
    return args;
}

Value Interpreter::callValue(const Value &callee, Arguments &args) {
    if (!callee.isFunction())
        fail(callee.isUndefined() ? "call of an undefined function" : std::string("a ") + callee.typeName() + " cannot be called");
    // A macro that calls itself without end would otherwise use up the native stack. The refused
    // call takes back its own count by hand, because the guard does not exist yet at that point.
    if (++depth > 200) {
        --depth;
        fail("too many nested calls");
    }
    // The destructor lowers depth on normal return and also when an exception passes through, so a
    // failed call leaves the count right.
    struct DepthGuard {
        int &d;
        ~DepthGuard() { --d; }
    } guard{depth};
    return callee.function()(*this, args);
}

// The returned function holds the macro node, which keeps that part of the tree alive. Its scope
// is a child of the scope where the macro was defined, not of the one calling it, so a caller's
// local variables are not visible in the body.
Value Interpreter::makeMacro(const NodePtr &node, const ScopePtr &definition) {
    // The function value is stored in the very scope it refers to. A shared pointer here would
    // form a cycle, and the scope would never be freed.
    std::weak_ptr<Scope> weakScope = definition;
    NodePtr macro = node;
    return Value::makeFunction([macro, weakScope](Interpreter &in, Arguments &args) {
        ScopePtr parent = weakScope.lock();
        auto scope = std::make_shared<Scope>();
        scope->parent = parent;
        const size_t n = macro->names.size();
        if (args.positional.size() > n)
            fail("macro “" + macro->name + "” takes " + std::to_string(n) + " arguments");
        // Parameters are bound from left to right, and children[i] is the default of names[i], or
        // null without one. A default is evaluated in the new scope, so it can use earlier
        // parameters: with b=a as second parameter, a call with 1 sets both to 1.
        for (size_t i = 0; i < n; ++i) {
            const std::string &param = macro->names[i];
            Value v;
            bool given = false;
            if (i < args.positional.size()) {
                v = args.positional[i];
                given = true;
            } else {
                for (const auto &[k, x] : args.named)
                    if (k == param) {
                        v = x;
                        given = true;
                    }
            }
            if (!given && macro->children[i])
                v = in.eval(macro->children[i], scope);
            // Stored even when nothing was given and there is no default, so an outer variable of
            // the same name does not show through.
            scope->vars[param] = v;
        }
        // A misspelt keyword would otherwise be dropped in silence. The check comes before the
        // body is rendered.
        for (const auto &[k, x] : args.named)
            if (std::find(macro->names.begin(), macro->names.end(), k) == macro->names.end())
                fail("macro “" + macro->name + "” has no argument “" + k + "”");
        // The body writes to its own buffer and the text comes back as a value, so the caller can
        // print it, store it or pass it to a filter.
        TrackedText out;
        in.render(macro->b, scope, out);
        return std::move(out).toValue();
    });
}

// The order of the tests matters: comparisons and containment come first, then the text and list
// meanings of +, * and %, and what remains must be numeric or ends in the type error. The
// operators "and" and "or" are handled in evalNode, since here both operands are already
// evaluated. The sum filter calls this too.
Value Interpreter::binaryOp(const std::string &op, const Value &l, const Value &r) {
    if (op == "==")
        return Value(l.equals(r));
    if (op == "!=")
        return Value(!l.equals(r));
    if (op == "<")
        return Value(compareValues(l, r) < 0);
    if (op == ">")
        return Value(compareValues(l, r) > 0);
    if (op == "<=")
        return Value(compareValues(l, r) <= 0);
    if (op == ">=")
        return Value(compareValues(l, r) >= 0);
    // Text looks for a substring, lists compare elements with equals, and dictionaries look at
    // their keys only. A key that is not text is simply not found, whereas a non-text left side on
    // text is an error.
    if (op == "in" || op == "not in") {
        bool found = false;
        if (r.isString()) {
            if (!l.isString())
                fail("'in <string>' needs text on the left");
            found = r.string().find(l.string()) != std::string::npos;
        } else if (r.isList()) {
            for (const Value &v : r.list())
                if (v.equals(l)) {
                    found = true;
                    break;
                }
        } else if (r.isDict()) {
            found = l.isString() && r.dict().find(l.string()) != nullptr;
        } else if (r.isUndefined()) {
            found = false; // an undefined value iterates as empty
        } else if (r.isNone()) {
            fail(std::string("'in' needs a container, not ") + r.typeName());
        } else {
            fail(std::string("'in' needs a container, not a ") + r.typeName());
        }
        return Value(op == "in" ? found : !found);
    }
    // Joined values are bounded like repeated text, so that doubling in a loop
    // cannot exhaust memory.
    constexpr size_t kMaxJoinedText = kMaxPrintedValue, kMaxJoinedList = 1'000'000;
    // "~" joins values of any kind as text, while "+" does so only if both sides are text; text
    // plus a number falls through to the type error. Appending Values keeps the outside-text marks
    // of both sides.
    if (op == "~" || (op == "+" && l.isString() && r.isString())) {
        TrackedText out;
        out.append(l);
        if (out.size() > kMaxJoinedText)
            fail("the joined text would be too long");
        out.append(r);
        if (out.size() > kMaxJoinedText)
            fail("the joined text would be too long");
        return std::move(out).toValue();
    }
    if (op == "+") {
        if (l.isList() && r.isList()) {
            // isList holds for tuples as well, so the kinds are compared separately; mixing them
            // is refused.
            if (l.isTuple() != r.isTuple())
                fail(std::string("can only concatenate ") + l.typeName() + " (not " + r.typeName() + ") to " + l.typeName());
            if (l.list().size() + r.list().size() > kMaxJoinedList)
                fail("the joined list would be too long");
            List out = l.list();
            out.insert(out.end(), r.list().begin(), r.list().end());
            return l.isTuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
        }
    }
    if (op == "*") {
        if ((l.isString() && r.isInt()) || (l.isInt() && r.isString())) {
            const std::string &s = l.isString() ? l.string() : r.string();
            // Empty text repeated stays empty however large the count.
            const int64_t n = s.empty() ? 0 : l.isInt() ? l.integer() : r.integer();
            // Dividing the limit avoids a product that could overflow. Empty text has n set to 0,
            // so the first condition also prevents a division by zero. A negative count gives
            // empty text.
            if (n > 0 && uint64_t(n) > kMaxJoinedText / s.size())
                fail("the repeated text would be too long");
            TrackedText out;
            for (int64_t i = 0; i < n; ++i)
                out.append(l.isString() ? l : r);
            return std::move(out).toValue();
        }
        if (l.isList() && r.isInt()) {
            List out;
            // The emptiness test ends the loop at once for an empty list, where out would not grow
            // and a huge count would spin for nothing.
            for (int64_t i = 0; !l.list().empty() && i < r.integer() && out.size() < 1'000'000; ++i)
                out.insert(out.end(), l.list().begin(), l.list().end());
            return l.isTuple() ? Value::tuple(std::move(out)) : Value(std::move(out));
        }
    }
    // Must come before the numeric check, since text on the left makes % a formatting operator.
    // pyFormat returns a plain string, so derived is told whether either side held outside text.
    if (op == "%" && l.isString())
        return derived(Value(pyFormat(l.string(), r)), l.hasOutsideText() || r.hasOutsideText());
    const bool numeric = (l.isNumber() || l.isBool()) && (r.isNumber() || r.isBool());
    if (!numeric)
        fail(std::string("unsupported operand types for ") + op + ": " + l.typeName() + " and " + r.typeName());
    // Booleans count as 0 and 1 in arithmetic, so true + true is the integer 2.
    auto asNumber = [](const Value &v) { return v.isBool() ? Value(int64_t(v.boolean())) : v; };
    const Value a = asNumber(l), b = asNumber(r);
    const bool ints = a.isInt() && b.isInt();
    // Integers are 64-bit here: a result beyond that is an error, not a wrap.
    int64_t result = 0;
    // The overflow built-ins are evaluated as the argument, so they have written result by the
    // time the body reads it through the reference.
    auto checked = [&result](bool overflow) {
        if (overflow)
            fail("the integer result is too large");
        return Value(result);
    };
    if (op == "+")
        return ints ? checked(__builtin_add_overflow(a.integer(), b.integer(), &result))
                    : Value(a.number() + b.number());
    if (op == "-")
        return ints ? checked(__builtin_sub_overflow(a.integer(), b.integer(), &result))
                    : Value(a.number() - b.number());
    if (op == "*")
        return ints ? checked(__builtin_mul_overflow(a.integer(), b.integer(), &result))
                    : Value(a.number() * b.number());
    // Division gives a float even for two integers: 4 / 2 is 2.0.
    if (op == "/") {
        if (b.number() == 0)
            fail("division by zero");
        return Value(a.number() / b.number());
    }
    if (op == "//") {
        if (b.number() == 0)
            fail("division by zero");
        if (ints) {
            // Dividing the smallest int64_t by -1 overflows and can trap on the hardware.
            // Subtracting from zero gives the same quotient and lets checked report the overflow.
            if (b.integer() == -1)
                return checked(__builtin_sub_overflow(int64_t(0), a.integer(), &result));
            int64_t q = a.integer() / b.integer();
            // C++ division cuts toward zero, while // rounds down. -7 // 2 first gives -3 with a
            // remainder, and since the signs differ it becomes -4.
            if ((a.integer() % b.integer() != 0) && ((a.integer() < 0) != (b.integer() < 0)))
                --q;
            return Value(q);
        }
        return Value(std::floor(a.number() / b.number()));
    }
    if (op == "%") {
        if (b.number() == 0)
            fail("modulo by zero");
        if (ints) {
            // The remainder by -1 is 0 for any integer; computing it in C++ would be undefined for
            // the smallest int64_t.
            if (b.integer() == -1)
                return Value(int64_t(0));
            int64_t m = a.integer() % b.integer();
            // The result takes the sign of the divisor, where C++ gives it that of the dividend:
            // -7 % 2 starts as -1 and becomes 1, and 7 % -2 starts as 1 and becomes -1. The fmod
            // branch below makes the same correction.
            if (m != 0 && ((m < 0) != (b.integer() < 0)))
                m += b.integer();
            return Value(m);
        }
        double m = std::fmod(a.number(), b.number());
        if (m != 0 && ((m < 0) != (b.number() < 0)))
            m += b.number();
        return Value(m);
    }
    if (op == "**") {
        // A negative exponent or a float operand goes to std::pow instead, so 2 ** -1 is 0.5.
        if (ints && b.integer() >= 0) {
            const int64_t base = a.integer(), exponent = b.integer();
            // Powers of 0, 1 and -1 do not overflow, so the loop below would run for as many steps
            // as the exponent says. They are answered directly, with 0 ** 0 as 1.
            if (base == 0 || base == 1)
                return Value(exponent == 0 ? int64_t(1) : base);
            if (base == -1)
                return Value(exponent % 2 == 0 ? int64_t(1) : int64_t(-1));
            // |base| >= 2 overflows within 63 steps.
            result = 1;
            for (int64_t i = 0; i < exponent; ++i)
                if (__builtin_mul_overflow(result, base, &result))
                    fail("the integer result is too large");
            return Value(result);
        }
        return Value(std::pow(a.number(), b.number()));
    }
    fail("unknown operator " + op);
}

// Evaluates one expression node, calling eval for its operands. Values come back by copy, and
// failures leave as exceptions.
Value Interpreter::evalNode(const NodePtr &node, const ScopePtr &scope) {
    LineGuard guard(*this, node->line);
    switch (node->type) {
    case Node::Type::Literal:
        return node->literal;
    case Node::Type::Name: {
        if (const Value *v = scope->lookup(node->name))
            return *v;
        // An unknown name is not an error in itself. The value carries the reason along, so
        // default or a test can deal with it, and filters such as int report it through
        // undefinedReason when they cannot.
        return Value::undefined("'" + node->name + "' is undefined");
    }
    case Node::Type::Attr: {
        Value object = eval(node->a, scope);
        return attribute(object, node->name);
    }
    case Node::Type::Index: {
        Value object = eval(node->a, scope);
        Value key = eval(node->b, scope);
        return item(object, key);
    }
    case Node::Type::Slice: {
        Value object = eval(node->a, scope);
        // Omitted bounds are passed as default Values, leaving it to sliceOf to fill them in.
        return sliceOf(object, node->b ? eval(node->b, scope) : Value(), node->c ? eval(node->c, scope) : Value(),
                       node->d ? eval(node->d, scope) : Value());
    }
    case Node::Type::Call: {
        Value callee = eval(node->a, scope);
        Arguments args = evalArguments(node, scope);
        return callValue(callee, args);
    }
    case Node::Type::Filter: {
        Value value = eval(node->a, scope);
        Arguments args = evalArguments(node, scope);
        return applyFilter(node->name, value, args);
    }
    case Node::Type::Test: {
        Value value = eval(node->a, scope);
        Arguments args = evalArguments(node, scope);
        const bool result = applyTest(node->name, value, args);
        return Value(node->negated ? !result : result);
    }
    case Node::Type::Unary: {
        Value v = eval(node->a, scope);
        if (node->name == "not")
            return Value(!v.truthy());
        if (node->name == "-") {
            if (v.isInt())
                return Value(-v.integer());
            if (v.isFloat())
                return Value(-v.number());
            fail(std::string("bad operand for unary -: ") + v.typeName());
        }
        if (!v.isNumber())
            fail(std::string("bad operand for unary +: ") + v.typeName());
        return v;
    }
    case Node::Type::Binary: {
        // "and" and "or" return one of the operands, not a boolean, and evaluate the right side
        // only if the left does not decide. That is why they are kept out of binaryOp.
        if (node->name == "and") {
            Value l = eval(node->a, scope);
            return l.truthy() ? eval(node->b, scope) : l;
        }
        if (node->name == "or") {
            Value l = eval(node->a, scope);
            return l.truthy() ? l : eval(node->b, scope);
        }
        Value l = eval(node->a, scope);
        Value r = eval(node->b, scope);
        return binaryOp(node->name, l, r);
    }
    // a is the condition, b the value if it holds and c the optional else value. The branch not
    // chosen is not evaluated; a missing else gives a default Value.
    case Node::Type::Ternary: {
        if (eval(node->a, scope).truthy())
            return eval(node->b, scope);
        return node->c ? eval(node->c, scope) : Value();
    }
    case Node::Type::ListLit: {
        List list;
        for (const auto &child : node->children)
            list.push_back(eval(child, scope));
        return node->tuple ? Value::tuple(std::move(list)) : Value(std::move(list));
    }
    case Node::Type::DictLit: {
        Dict dict;
        // Keys and values alternate in children, so entry i pairs with i + 1.
        for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
            Value key = eval(node->children[i], scope);
            if (!key.isString())
                fail("dictionary keys must be text");
            // The key is stored as a plain string and loses its marks, so a single outside key
            // sets the flag for the whole dictionary. It is not cleared by later keys.
            dict.outsideKeys = dict.outsideKeys || !key.outsideSpans().empty();
            dict.set(key.string(), eval(node->children[i + 1], scope));
        }
        return Value(std::move(dict));
    }
    default:
        fail("a statement is not an expression");
    }
}

// One loopScope serves all passes. A variable set in the body is still there in the next pass, but
// it is not visible after the loop, since lookups go to parents and not to children.
void Interpreter::renderFor(const NodePtr &node, const ScopePtr &scope, TrackedText &out) {
    auto loopScope = std::make_shared<Scope>();
    loopScope->parent = scope;
    Value iterable = eval(node->a, loopScope);
    // Undefined is accepted and iterates as empty, which leads to the else body. None and numbers
    // are refused.
    if (!iterable.isList() && !iterable.isDict() && !iterable.isString() && !iterable.isUndefined())
        fail(std::string("a ") + iterable.typeName() + " cannot be iterated");
    std::vector<Value> all = iterate(iterable);

    // A single name takes the element whole. Several names need a list or tuple of exactly that
    // length, as when looping over the pairs from items. The target scope is a parameter because
    // the filter and the body bind into different scopes.
    auto bind = [&](const ScopePtr &target, const Value &current) {
        if (node->names.size() == 1) {
            target->vars[node->names[0]] = current;
            return;
        }
        if (!current.isList())
            fail(std::string("cannot unpack a ") + current.typeName());
        if (current.list().size() != node->names.size())
            fail(current.list().size() < node->names.size() ? "too few values to unpack" : "too many values to unpack");
        for (size_t k = 0; k < node->names.size(); ++k)
            target->vars[node->names[k]] = current.list()[k];
    };

    std::vector<Value> items;
    // The condition runs over the whole input before the first pass, so loop.length, loop.last and
    // the reverse counters count the kept elements only: if 2 of 5 pass, loop.length is 2. Each
    // test has its own scope, so its bindings do not reach the body.
    if (node->d) {
        for (const Value &current : all) {
            auto testScope = std::make_shared<Scope>();
            testScope->parent = loopScope;
            bind(testScope, current);
            if (eval(node->d, testScope).truthy())
                items.push_back(current);
        }
    } else {
        items = std::move(all);
    }

    bool iterated = false;
    for (size_t k = 0; k < items.size(); ++k) {
        // A fresh dictionary per pass. With 3 elements the first pass has index 1, index0 0,
        // revindex 3 and revindex0 2. previtem in the first pass and nextitem in the last are
        // default Values.
        Dict loop;
        loop.set("index", Value(int64_t(k + 1)));
        loop.set("index0", Value(int64_t(k)));
        loop.set("revindex", Value(int64_t(items.size() - k)));
        loop.set("revindex0", Value(int64_t(items.size() - k - 1)));
        loop.set("first", Value(k == 0));
        loop.set("last", Value(k + 1 == items.size()));
        loop.set("length", Value(int64_t(items.size())));
        loop.set("previtem", k > 0 ? items[k - 1] : Value());
        loop.set("nextitem", k + 1 < items.size() ? items[k + 1] : Value());
        // The counter is not reset per loop, so nested and successive loops draw on the same
        // budget. Limiting each loop alone would still let nesting multiply the work.
        if (++iterations > kMaxIterations)
            fail("the template loops too long");
        loopScope->vars["loop"] = Value(std::move(loop));
        bind(loopScope, items[k]);
        // Set before the body runs, so a break in the first pass still counts as iterated and the
        // else body is skipped.
        iterated = true;
        try {
            render(node->b, loopScope, out);
        } catch (const ContinueSignal &) {
            continue;
        } catch (const BreakSignal &) {
            break;
        }
    }
    if (!iterated && node->c)
        render(node->c, loopScope, out);
}

void Interpreter::render(const NodePtr &block, const ScopePtr &scope, TrackedText &out) {
    // The length is checked on entry to a block, not after each node. A loop renders its body as a
    // block on every pass, so growing output is caught there as well.
    if (out.size() > kMaxPrintedValue)
        fail("the rendered text is too long");
    for (const NodePtr &node : block->children) {
        try {
            renderNode(node, scope, out);
        } catch (Failure &f) {
            if (f.line == 0)
                f.line = node->line;
            throw;
        }
    }
}

// Runs one statement. If and Block render their bodies in the same scope, so a variable set inside
// an if is still visible after it; For makes a scope of its own.
void Interpreter::renderNode(const NodePtr &node, const ScopePtr &scope, TrackedText &out) {
    {
        LineGuard guard(*this, node->line);
        switch (node->type) {
        case Node::Type::Text:
            // The template's own text takes a different path from printed values, so TrackedText
            // can tell the two apart.
            out.appendTemplateText(node->literal.string());
            break;
        case Node::Type::Output:
            out.append(eval(node->a, scope));
            break;
        case Node::Type::Block:
            render(node, scope, out);
            break;
        case Node::Type::If: {
            bool done = false;
            // children holds condition and body in turn, and the first true condition wins; later
            // ones are not evaluated. The else body is in a.
            for (size_t k = 0; k + 1 < node->children.size(); k += 2) {
                if (eval(node->children[k], scope).truthy()) {
                    render(node->children[k + 1], scope, out);
                    done = true;
                    break;
                }
            }
            if (!done && node->a)
                render(node->a, scope, out);
            break;
        }
        case Node::Type::For:
            renderFor(node, scope, out);
            break;
        case Node::Type::Set: {
            // The right side is complete before any name is assigned, so "set a, b = b, a" swaps
            // the two.
            Value v = eval(node->a, scope);
            if (!node->name2.empty()) {
                const Value *target = scope->lookup(node->name);
                if (!target || !target->isNamespace())
                    fail("cannot assign an attribute of “" + node->name + "”, which is not a namespace");
                // lookup returns a pointer to the value in whichever scope holds it, and the write
                // goes there. This is how a loop body can pass a result out, because a plain set
                // writes to the current scope only. The const_cast is needed since lookup gives
                // read-only access.
                const_cast<Value *>(target)->mutableDict().set(node->name2, v);
            } else if (node->names.size() == 1) {
                scope->vars[node->names[0]] = v;
            } else {
                if (!v.isList() || v.list().size() != node->names.size())
                    fail("the values do not match the names to set");
                for (size_t k = 0; k < node->names.size(); ++k)
                    scope->vars[node->names[k]] = v.list()[k];
            }
            break;
        }
        case Node::Type::SetBlock: {
            // The body is rendered into its own buffer, so nothing reaches out; the text is kept
            // as a value with its marks.
            TrackedText captured;
            render(node->b, scope, captured);
            scope->vars[node->name] = std::move(captured).toValue();
            break;
        }
        case Node::Type::Macro:
            scope->vars[node->name] = makeMacro(node, scope);
            break;
        case Node::Type::FilterBlock: {
            TrackedText captured;
            render(node->b, scope, captured);
            // The filter chain was parsed over a placeholder literal: walk it.
            std::vector<NodePtr> chain;
            // The links run from the last filter to the first. For "upper | indent" node->a is
            // indent, whose a is upper, whose a is the placeholder that ends the walk. Going
            // through chain backwards then applies upper first, with the rendered body in place of
            // the placeholder.
            for (NodePtr f = node->a; f && f->type == Node::Type::Filter; f = f->a)
                chain.push_back(f);
            Value v = std::move(captured).toValue();
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                Arguments args = evalArguments(*it, scope);
                v = applyFilter((*it)->name, v, args);
            }
            out.append(v);
            break;
        }
        case Node::Type::Break:
            // Control leaves by exception, through any blocks in between, up to the nearest
            // renderFor. With no loop around it, renderTracked turns the signal into a
            // TemplateError.
            throw BreakSignal{};
        case Node::Type::Continue:
            throw ContinueSignal{};
        default:
            fail("unexpected node");
        }
    }
}

// Lexing and parsing happen once, here; each render then walks the same tree.
Template::Template(std::string source) { m_root = parse(lex(std::move(source))); }

Template::~Template() = default;

namespace {

// dict(...) and namespace(...): the items of dictionaries given, then the named arguments.
Dict dictOf(const Arguments &a) {
    Dict d;
    for (const Value &p : a.positional) {
        if (!p.isDict())
            continue;
        d.outsideKeys = d.outsideKeys || p.dict().outsideKeys;
        for (const auto &[k, v] : p.dict().items)
            d.set(k, v);
    }
    for (const auto &[k, v] : a.named)
        d.set(k, v);
    return d;
}

} // namespace

// Returns the text alone and drops the rest of what renderTracked reports.
std::string Template::render(const std::vector<std::pair<std::string, Value>> &globals) const {
    return renderTracked(globals).text;
}

// Each call builds its own scopes and Interpreter, so variables, the call depth and the loop count
// start afresh. Failures inside the render are turned into TemplateError before they reach the
// caller.
Template::Rendered Template::renderTracked(const std::vector<std::pair<std::string, Value>> &globals) const {
    auto root = std::make_shared<Scope>();
    // Built-in functions first: the caller's variables may shadow them.
    root->vars["raise_exception"] = Value::makeFunction([](Interpreter &in, Arguments &a) -> Value {
        throw TemplateRaisedError(QString::fromStdString(a.get(0, "message", Value("")).toText()), in.line);
    });
    root->vars["strftime_now"] = Value::makeFunction(
        [](Interpreter &, Arguments &a) { return Value(strftimeNow(a.get(0, "format", Value("")).toText())); });
    root->vars["range"] = Value::makeFunction([](Interpreter &, Arguments &a) {
        int64_t start = 0, stop, step = 1;
        // A single argument is the stop value and start stays 0, so range(3) gives 0, 1, 2.
        if (a.positional.size() == 1) {
            stop = toInt(a.positional[0], "range");
        } else if (a.positional.size() >= 2) {
            start = toInt(a.positional[0], "range");
            stop = toInt(a.positional[1], "range");
            if (a.positional.size() > 2)
                step = toInt(a.positional[2], "range");
        } else {
            fail("range needs an argument");
        }
        if (step == 0)
            fail("range step cannot be zero");
        List out;
        // The sign of step picks the end test, and stop itself is left out: range(5, 0, -2) gives
        // 5, 3, 1. A zero step would not move toward stop, hence the check above.
        for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
            if (out.size() >= 1'000'000)
                fail("range is too long");
            out.emplace_back(i);
        }
        return Value(std::move(out));
    });
    root->vars["namespace"] = Value::makeFunction([](Interpreter &, Arguments &a) { return Value::makeNamespace(dictOf(a)); });
    root->vars["dict"] = Value::makeFunction([](Interpreter &, Arguments &a) { return Value(dictOf(a)); });
    for (const auto &[name, value] : globals)
        root->vars[name] = value;

    // The template's own variables go into this child scope, so a set at top level hides a global
    // or built-in without replacing it in root. Macros hold their scope weakly, and this local
    // pointer keeps it alive until rendering ends.
    auto scope = std::make_shared<Scope>();
    scope->parent = root;
    Interpreter interpreter;
    TrackedText out;
    try {
        interpreter.render(m_root, scope, out);
    } catch (const Failure &f) {
        throw TemplateError(QString::fromStdString(f.message), f.line);
    } catch (const BreakSignal &) {
        throw TemplateError(QStringLiteral("break outside a loop"), interpreter.line);
    } catch (const ContinueSignal &) {
        throw TemplateError(QStringLiteral("continue outside a loop"), interpreter.line);
    }
    return std::move(out).toRendered();
}

} // namespace vexlo::tokenizer::jinja
