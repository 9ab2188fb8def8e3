#pragma once

// A sandboxed interpreter for the Jinja subset that chat templates use. It
// reaches no file, network or object attribute: values are none, booleans,
// numbers, strings, lists, dictionaries, namespaces and the built-in
// functions below. Errors throw TemplateError naming the template line.
//
// Whitespace follows the chat-template convention: trim_blocks and
// lstrip_blocks on, a single trailing newline dropped, "-" in a tag strips the
// white space on that side.
//
// Statements: set (also tuple targets, namespace attributes and block set),
// if/elif/else, for (loop.index/index0/revindex/revindex0/first/last/length/
// previtem/nextitem, unpacking, an inline filter, else, break, continue),
// macro with default arguments, filter blocks, raw, generation (no-op).
// Expressions: literals, lists, tuples, dictionaries, slices (also [::-1]),
// arithmetic, comparison, in/not in, is tests, ~, inline if/else, filters,
// string, list and dictionary methods. Globals: raise_exception,
// strftime_now, range, namespace, dict. A render is bounded in loop
// iterations, nesting, call depth and output size.
//
// Values behave as Python's Jinja renders them for chat templates: a missing
// variable, key or item is undefined and prints as nothing, while an
// attribute or item of an undefined value fails; tuples print as tuples;
// text methods, case changes, round and % formatting follow Python's.
//
// Text remembers where it came from: strings handed in from outside (a chat's
// messages, tools and context, through Value::fromOutsideJson) keep that mark
// where they are joined or concatenated with other text, and text derived
// from them in any other way (slices, case changes, formatting, JSON) is
// marked as a whole. A tracked render reports the byte ranges
// of its output that came from outside, so that a tokenizer can recognize
// control tokens only where the template itself wrote them.

#include "base/Json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexlo::tokenizer::jinja {

class Value;
struct Node;
class Interpreter;

using List = std::vector<Value>;

struct Dict {
    std::vector<std::pair<std::string, Value>> items;
    // The keys came from outside (a dictionary of fromOutsideJson).
    bool outsideKeys = false;
    const Value *find(std::string_view key) const;
    Value *find(std::string_view key);
    void set(const std::string &key, Value value);
};

struct Arguments;
using Function = std::function<Value(Interpreter &, Arguments &)>;

class Value {
public:
    enum class Kind { Undefined, None, Bool, Int, Float, String, List, Dict, Namespace, Function };

    Value() = default;
    // Undefined, saying why ("'x' is undefined"): what an attribute or item
    // of it fails with.
    static Value undefined(std::string reason);
    static Value none();
    Value(bool b);
    Value(int i);
    Value(int64_t i);
    Value(double d);
    Value(std::string s);
    Value(const char *s);
    Value(List list);
    // A tuple: a list that prints as (a, b) and differs from a list.
    static Value tuple(List items);
    Value(Dict dict);
    static Value makeNamespace(Dict dict);
    static Value makeFunction(Function fn);
    static Value fromJson(const json::Value &value);
    // The same with every string and key marked as coming from outside.
    static Value fromOutsideJson(const json::Value &value);

    // Byte ranges [begin, end) of a string that came from outside, in order.
    using Spans = std::vector<std::pair<size_t, size_t>>;
    // A string with these ranges from outside.
    static Value text(std::string s, Spans outside);
    // A string that came from outside as a whole.
    static Value outsideText(std::string s);
    // The outside ranges of a string (empty for other values).
    const Spans &outsideSpans() const;
    // Whether any text in the value came from outside (strings, items,
    // dictionary keys and values).
    bool hasOutsideText() const;

    Kind kind() const { return m_kind; }
    bool isUndefined() const { return m_kind == Kind::Undefined; }
    bool isNone() const { return m_kind == Kind::None; }
    bool isBool() const { return m_kind == Kind::Bool; }
    bool isInt() const { return m_kind == Kind::Int; }
    bool isFloat() const { return m_kind == Kind::Float; }
    bool isNumber() const { return m_kind == Kind::Int || m_kind == Kind::Float; }
    bool isString() const { return m_kind == Kind::String; }
    bool isList() const { return m_kind == Kind::List; }
    bool isTuple() const { return m_kind == Kind::List && m_tuple; }
    bool isDict() const { return m_kind == Kind::Dict || m_kind == Kind::Namespace; }
    bool isNamespace() const { return m_kind == Kind::Namespace; }
    bool isFunction() const { return m_kind == Kind::Function; }

    // Why an undefined value is undefined.
    std::string undefinedReason() const;

    bool boolean() const { return m_bool; }
    int64_t integer() const { return m_int; }
    double number() const { return m_kind == Kind::Int ? double(m_int) : m_float; }
    const std::string &string() const { return *m_string; }
    const List &list() const { return *m_list; }
    List &mutableList() { return *m_list; }
    const Dict &dict() const { return *m_dict; }
    Dict &mutableDict() { return *m_dict; }
    const Function &function() const { return *m_function; }

    bool truthy() const;
    // Python-like text of the value ({{ value }}).
    std::string toText() const;
    // Python repr-like text (lists and dictionaries printed inside text).
    std::string repr() const;
    bool equals(const Value &other) const;
    const char *typeName() const;

private:
    Kind m_kind = Kind::Undefined;
    bool m_bool = false;
    bool m_tuple = false;
    int64_t m_int = 0;
    double m_float = 0;
    std::shared_ptr<std::string> m_string; // also the reason of an undefined value
    std::shared_ptr<List> m_list;
    std::shared_ptr<Dict> m_dict;
    std::shared_ptr<Function> m_function;
    std::shared_ptr<const Spans> m_outside; // strings: null when all from the template
};

struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;
    int line = 0;
    // Positional i, else the named argument, else the fallback.
    Value get(size_t index, std::string_view name, Value fallback = Value()) const;
};

class Template {
public:
    // Parses the source; throws TemplateError on a syntax error.
    explicit Template(std::string source);
    ~Template();

    // Renders with these global variables; throws TemplateError (or
    // TemplateRaisedError from raise_exception).
    std::string render(const std::vector<std::pair<std::string, Value>> &globals) const;

    // The output and the byte ranges of it that came from outside values.
    struct Rendered {
        std::string text;
        Value::Spans outside;
    };
    Rendered renderTracked(const std::vector<std::pair<std::string, Value>> &globals) const;

private:
    std::shared_ptr<Node> m_root;
};

} // namespace vexlo::tokenizer::jinja
