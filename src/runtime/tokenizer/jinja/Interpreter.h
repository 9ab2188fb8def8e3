#pragma once

// The tree-walking interpreter: scopes, expression evaluation, statement
// rendering, and the name → function tables of filters, tests and methods
// (each kept in its own file). Internal to the tokenizer library.

#include "runtime/tokenizer/jinja/Ast.h"
#include "runtime/tokenizer/jinja/Support.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexlo::tokenizer::jinja {

struct Scope {
    std::shared_ptr<Scope> parent;
    std::unordered_map<std::string, Value> vars;

    const Value *lookup(const std::string &name) const {
        for (const Scope *s = this; s; s = s->parent.get()) {
            auto it = s->vars.find(name);
            if (it != s->vars.end())
                return &it->second;
        }
        return nullptr;
    }
};

using ScopePtr = std::shared_ptr<Scope>;

// {{ value | name(args) }}
using FilterFunction = Value (*)(Interpreter &, const Value &value, Arguments &args);
// {{ value is name(args) }}
using TestFunction = bool (*)(Interpreter &, const Value &value, Arguments &args);
// {{ self.name(args) }} on a string, dictionary or list.
using MethodFunction = Value (*)(Interpreter &, const Value &self, Arguments &args);

// Null when there is no such filter, test or method.
FilterFunction findFilter(std::string_view name);
TestFunction findTest(std::string_view name);
MethodFunction findMethod(const Value &self, std::string_view name);

class Interpreter {
public:
    int line = 0;
    int depth = 0;
    // A template is outside input: bound the work a render may do (loop
    // iterations of a whole render; a real template loops over messages,
    // their parts and the tools, far fewer times).
    int64_t iterations = 0;
    static constexpr int64_t kMaxIterations = 20'000;

    struct LineGuard {
        Interpreter &in;
        int saved;
        LineGuard(Interpreter &interp, int line) : in(interp), saved(interp.line) {
            if (line > 0)
                in.line = line;
        }
        ~LineGuard() { in.line = saved; }
    };

    void render(const NodePtr &block, const ScopePtr &scope, TrackedText &out);
    Value eval(const NodePtr &node, const ScopePtr &scope) {
        try {
            return evalNode(node, scope);
        } catch (Failure &f) {
            if (f.line == 0)
                f.line = node->line;
            throw;
        }
    }

    Value callValue(const Value &callee, Arguments &args);
    Value attribute(const Value &object, const std::string &name);
    Value item(const Value &object, const Value &key);
    Value applyFilter(const std::string &name, const Value &value, Arguments &args);
    bool applyTest(const std::string &name, const Value &value, Arguments &args);
    Value binaryOp(const std::string &op, const Value &l, const Value &r);

private:
    Value evalNode(const NodePtr &node, const ScopePtr &scope);
    void renderNode(const NodePtr &node, const ScopePtr &scope, TrackedText &out);
    Arguments evalArguments(const NodePtr &call, const ScopePtr &scope);
    Value makeMacro(const NodePtr &node, const ScopePtr &scope);
    void renderFor(const NodePtr &node, const ScopePtr &scope, TrackedText &out);
};

} // namespace vexlo::tokenizer::jinja
