#pragma once

// The parsed template: one node type for statements and expressions.
// Internal to the tokenizer library.

#include "runtime/tokenizer/Jinja.h"

#include <memory>
#include <string>
#include <vector>

namespace vexlo::tokenizer::jinja {

struct Node {
    enum class Type {
        // statements
        Block, Text, Output, If, For, Set, SetBlock, Macro, FilterBlock, Break, Continue,
        // expressions
        Literal, Name, Attr, Index, Slice, Call, Filter, Test, Unary, Binary, Ternary, ListLit, DictLit,
    };
    Type type;
    int line = 0;
    std::string name;      // Name, Attr, Filter, Test, Unary/Binary operator, Set target, Macro name
    std::string name2;     // Set: attribute of a namespace
    Value literal;
    std::vector<std::shared_ptr<Node>> children; // block statements, list items, call args
    std::vector<std::string> names;              // for targets, set targets, macro params, keyword names
    std::shared_ptr<Node> a, b, c, d;            // operands / conditions / bodies
    bool negated = false;
    bool tuple = false; // ListLit written as a tuple: (a, b), a, b
    // If: branches as (condition, body) in children pairs; For: a=iterable, b=body, c=else, d=filter
};

using NodePtr = std::shared_ptr<Node>;

inline NodePtr makeNode(Node::Type type, int line) {
    auto n = std::make_shared<Node>();
    n->type = type;
    n->line = line;
    return n;
}

} // namespace vexlo::tokenizer::jinja
