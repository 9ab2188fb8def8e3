// The template parser: statements by recursive descent, expressions by
// one routine over a table of precedence levels.

#include "runtime/tokenizer/jinja/Parser.h"

#include "runtime/tokenizer/TokenizerError.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <string_view>

namespace vexlo::tokenizer::jinja {

namespace {

// Turns one token list into one tree. parseBody walks text, output tags and statements;
// parseStatement sends each statement to its own method, which calls parseBody again for its
// contents; the expression methods go from inline if through the operator levels down to single
// values. They share the position i, and each method leaves it just after what it has read, except
// parseBody, which stops on the closing keyword. The first error throws and ends the parse.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t(std::move(tokens)) {}

    NodePtr parseTemplate() {
        auto root = makeNode(Node::Type::Block, 1);
        std::string stop;
        // Without stop keywords the body runs to the end of the template, so a stray "endif" isn't
        // a stop here: it reaches parseStatement and is reported as an unknown statement.
        parseBody(root, {}, stop);
        if (peek().type != Tok::End)
            error("unexpected tag");
        return root;
    }

private:
    // Not changed after construction. The methods keep references to tokens while i moves on, and
    // adding or removing tokens during the parse would leave them dangling.
    std::vector<Token> t;
    size_t i = 0;

    // A position past the end gives the last token, which is Tok::End, so looking ahead needs no
    // bounds check. The list must not be empty, or size() - 1 would wrap around.
    const Token &peek(size_t ahead = 0) const { return t[std::min(i + ahead, t.size() - 1)]; }
    const Token &take() { return t[std::min(i++, t.size() - 1)]; }
    // Reports the line of the current token, so call it before moving past the token at fault.
    [[noreturn]] void error(const std::string &message) const {
        throw TemplateError(QString::fromStdString(message), peek().line);
    }
    // The type is compared as well as the text, so the string literal "(" is not taken for a
    // bracket.
    bool isOp(const char *op, size_t ahead = 0) const {
        return peek(ahead).type == Tok::Op && peek(ahead).value == op;
    }
    // Keywords have no token type of their own. Words such as "if" or "in" are plain names and
    // count as keywords only where a method asks for them.
    bool isName(const char *name, size_t ahead = 0) const {
        return peek(ahead).type == Tok::Name && peek(ahead).value == name;
    }
    void expectOp(const char *op) {
        if (!isOp(op))
            error(std::string("expected '") + op + "'");
        ++i;
    }
    void expectName(const char *name) {
        if (!isName(name))
            error(std::string("expected '") + name + "'");
        ++i;
    }
    std::string takeName() {
        if (peek().type != Tok::Name)
            error("expected a name");
        return take().value;
    }
    void expectCloseStmt() {
        if (peek().type != Tok::CloseStmt)
            error("expected the end of the tag");
        ++i;
    }

    // Parses statements into block until one of the stop keywords opens a
    // tag; leaves i on that keyword and reports it in stop.
    void parseBody(const NodePtr &block, const std::vector<std::string> &stops, std::string &stop) {
        for (;;) {
            const Token &tok = peek();
            if (tok.type == Tok::End) {
                // Callers put the closing keyword last in stops, so {"elif", "else", "endif"}
                // gives "missing endif". A new block statement has to keep that order.
                if (!stops.empty())
                    error("missing " + stops.back() + " before the end of the template");
                stop.clear();
                return;
            }
            if (tok.type == Tok::Text) {
                auto n = makeNode(Node::Type::Text, tok.line);
                n->literal = Value(tok.value);
                block->children.push_back(n);
                ++i;
                continue;
            }
            if (tok.type == Tok::OpenExpr) {
                ++i;
                auto n = makeNode(Node::Type::Output, tok.line);
                n->a = parseExpression();
                if (peek().type != Tok::CloseExpr)
                    error("expected '}}'");
                ++i;
                block->children.push_back(n);
                continue;
            }
            if (tok.type == Tok::OpenStmt) {
                const Token &kw = peek(1);
                if (kw.type != Tok::Name)
                    error("expected a statement name");
                // Stops are tested before statements. An inner block reads its own closing tag in
                // its own parseBody call, so a stop found here belongs to the innermost open
                // block.
                if (std::find(stops.begin(), stops.end(), kw.value) != stops.end()) {
                    i += 1; // leave on the keyword
                    stop = kw.value;
                    return;
                }
                // Skips the tag opening and the keyword, so each statement method starts with the
                // first token after its keyword.
                i += 2;
                block->children.push_back(parseStatement(kw.value, kw.line));
                continue;
            }
            error("unexpected token");
        }
    }

    NodePtr parseStatement(const std::string &kw, int line) {
        // A nested block comes back through here, so this counts statement depth in the same
        // counter as expression depth.
        NestingGuard guard(*this);
        if (kw == "if")
            return parseIf(line);
        if (kw == "for")
            return parseFor(line);
        if (kw == "set")
            return parseSet(line);
        if (kw == "macro")
            return parseMacro(line);
        if (kw == "filter") {
            auto n = makeNode(Node::Type::FilterBlock, line);
            // The first filter stands without "|", so it is built by hand around an empty literal
            // as its input. The chain then wraps it: "upper|trim" becomes trim over upper over
            // that literal, and the body to be filtered is kept apart in b.
            auto first = makeNode(Node::Type::Filter, line);
            first->name = takeName();
            first->a = makeNode(Node::Type::Literal, line);
            if (isOp("(")) {
                ++i;
                parseCallArguments(first);
            }
            n->a = parseFilterChain(first);
            expectCloseStmt();
            n->b = makeNode(Node::Type::Block, line);
            std::string stop;
            parseBody(n->b, {"endfilter"}, stop);
            // parseBody has stopped on the closing keyword. This steps over it, and the end of
            // that tag follows. The other block statements close in the same way.
            ++i;
            expectCloseStmt();
            return n;
        }
        if (kw == "generation") {
            expectCloseStmt();
            auto body = makeNode(Node::Type::Block, line);
            std::string stop;
            parseBody(body, {"endgeneration"}, stop);
            ++i;
            expectCloseStmt();
            // The block itself is returned, so the two tags leave no node of their own in the
            // tree.
            return body;
        }
        if (kw == "break" || kw == "continue") {
            expectCloseStmt();
            return makeNode(kw == "break" ? Node::Type::Break : Node::Type::Continue, line);
        }
        if (kw == "include" || kw == "import" || kw == "from" || kw == "extends" || kw == "block")
            throw TemplateError(QStringLiteral("“%1” is not available in chat templates").arg(QString::fromStdString(kw)), line);
        throw TemplateError(QStringLiteral("unknown statement “%1”").arg(QString::fromStdString(kw)), line);
    }

    // Conditions and bodies alternate in children, and the else body goes to a. "if x", "elif y",
    // "else" gives children x, body, y, body. Without an else, a stays null.
    NodePtr parseIf(int line) {
        auto n = makeNode(Node::Type::If, line);
        auto cond = parseExpression();
        expectCloseStmt();
        for (;;) {
            auto body = makeNode(Node::Type::Block, line);
            std::string stop;
            parseBody(body, {"elif", "else", "endif"}, stop);
            n->children.push_back(cond);
            n->children.push_back(body);
            ++i; // keyword
            if (stop == "elif") {
                cond = parseExpression();
                expectCloseStmt();
                continue;
            }
            if (stop == "else") {
                expectCloseStmt();
                auto elseBody = makeNode(Node::Type::Block, line);
                // After "else" only "endif" closes the block, so a later "elif" is reported as an
                // unknown statement.
                parseBody(elseBody, {"endif"}, stop);
                ++i;
                expectCloseStmt();
                n->a = elseBody;
                return n;
            }
            expectCloseStmt();
            return n;
        }
    }

    NodePtr parseFor(int line) {
        auto n = makeNode(Node::Type::For, line);
        // The loop names may stand in parentheses, as in "for (k, v) in d", and then the closing
        // one is required.
        const bool paren = isOp("(");
        if (paren)
            ++i;
        n->names.push_back(takeName());
        while (isOp(",")) {
            ++i;
            n->names.push_back(takeName());
        }
        if (paren)
            expectOp(")");
        expectName("in");
        // In "for x in xs if x.ok" the "if" starts the loop filter. parseTernary would read it as
        // an inline if on xs, so both the iterable and the filter are read one step below it. An
        // inline if in either place needs parentheses.
        n->a = parseTernaryFree();
        if (isName("if")) {
            ++i;
            n->d = parseTernaryFree();
        }
        if (isName("recursive"))
            error("recursive loops are not supported");
        expectCloseStmt();
        n->b = makeNode(Node::Type::Block, line);
        std::string stop;
        parseBody(n->b, {"else", "endfor"}, stop);
        ++i;
        // The loop's else body goes to c, which stays null when there is none. Both paths then
        // meet at the end of the closing tag.
        if (stop == "else") {
            expectCloseStmt();
            n->c = makeNode(Node::Type::Block, line);
            parseBody(n->c, {"endfor"}, stop);
            ++i;
        }
        expectCloseStmt();
        return n;
    }

    NodePtr parseSet(int line) {
        std::string target = takeName();
        // A dotted target fills name and name2, while the plain form below fills names. The filled
        // fields tell the two kinds of Set node apart.
        if (isOp(".")) {
            ++i;
            auto n = makeNode(Node::Type::Set, line);
            n->name = target;
            n->name2 = takeName();
            expectOp("=");
            n->a = parseExpression();
            expectCloseStmt();
            return n;
        }
        std::vector<std::string> targets{target};
        while (isOp(",")) {
            ++i;
            targets.push_back(takeName());
        }
        // A tag that ends without "=" opens a block whose contents become the value. There is one
        // value, so several names make no sense and are refused.
        if (peek().type == Tok::CloseStmt) {
            if (targets.size() != 1)
                error("a block set takes one name");
            ++i;
            auto n = makeNode(Node::Type::SetBlock, line);
            n->name = target;
            n->b = makeNode(Node::Type::Block, line);
            std::string stop;
            parseBody(n->b, {"endset"}, stop);
            ++i;
            expectCloseStmt();
            return n;
        }
        expectOp("=");
        auto n = makeNode(Node::Type::Set, line);
        n->names = targets;
        // parseExpression accepts bare tuples, so "set a, b = 1, 2" gets two names and a tuple of
        // two values.
        n->a = parseExpression();
        expectCloseStmt();
        return n;
    }

    NodePtr parseMacro(int line) {
        auto n = makeNode(Node::Type::Macro, line);
        n->name = takeName();
        expectOp("(");
        // names and children run in parallel, one entry per parameter. For "m(a, b=1)" the names
        // are a and b and the children are null and 1. The null has to be pushed, or later
        // defaults would move to the wrong parameter.
        while (!isOp(")")) {
            n->names.push_back(takeName());
            if (isOp("=")) {
                ++i;
                // parseTernary and not parseExpression: the comma after a default separates
                // parameters, and a bare tuple would swallow it.
                n->children.push_back(parseTernary());
            } else {
                n->children.push_back(nullptr);
            }
            if (isOp(","))
                ++i;
            else if (!isOp(")"))
                error("expected ',' or ')'");
        }
        ++i;
        expectCloseStmt();
        n->b = makeNode(Node::Type::Block, line);
        std::string stop;
        parseBody(n->b, {"endmacro"}, stop);
        ++i;
        if (peek().type == Tok::Name)
            ++i; // {% endmacro name %}
        expectCloseStmt();
        return n;
    }

    // ---- expressions ----

    NodePtr parseExpression() {
        // Bare tuples (a, b) outside brackets.
        auto first = parseTernary();
        if (!isOp(","))
            return first;
        auto list = makeNode(Node::Type::ListLit, first->line);
        list->tuple = true;
        list->children.push_back(first);
        while (isOp(",")) {
            ++i;
            // A trailing comma is allowed, and "{{ a, }}" gives a tuple of one element. Outside
            // brackets the end of the tag is the only sign that nothing follows.
            if (peek().type == Tok::CloseExpr || peek().type == Tok::CloseStmt)
                break;
            list->children.push_back(parseTernary());
        }
        return list;
    }

    // Current depth, shared by statements, expressions and chains, so the limit holds for their
    // sum and bounds the recursion of the parser.
    int nesting = 0;
    struct NestingGuard {
        Parser &p;
        explicit NestingGuard(Parser &parser) : p(parser) {
            // One pair of parentheses costs three levels: parseTernary, the "not" level and
            // parseUnary. In an output tag, 49 pairs around a name reach 3 + 3 * 49 = 150 and
            // pass, and one more pair fails. If this throws, the destructor doesn't run, which is
            // harmless because the parse is over.
            if (++p.nesting > 150)
                p.error("the template nests too deeply");
        }
        ~NestingGuard() { --p.nesting; }
    };

    // Chains (a.b[c](d), x|f|g, a ~ b ~ c) are built in a loop but make trees
    // as deep as they are long, which rendering and freeing walk recursively:
    // each link counts as one more level until the chain's expression ends.
    struct ChainGuard {
        Parser &p;
        // The depth to return to. link can run many times on one guard, so the destructor restores
        // this number instead of subtracting one: with depth 5, a.b.c.d goes up to 8 and then
        // straight back to 5.
        const int before;
        explicit ChainGuard(Parser &parser) : p(parser), before(parser.nesting) {}
        void link() {
            if (++p.nesting > 150)
                p.error("the template nests too deeply");
        }
        ~ChainGuard() { p.nesting = before; }
    };

    NodePtr parseTernary() {
        NestingGuard guard(*this);
        auto value = parseOr();
        // A second round happens only after an if without an else, which leaves c null. With an
        // else, the recursive call takes the ifs that follow, so "a if p else b if q else c" reads
        // as a if p, else (b if q else c).
        while (isName("if")) {
            const int line = peek().line;
            ++i;
            auto cond = parseOr();
            auto n = makeNode(Node::Type::Ternary, line);
            n->a = cond;
            n->b = value;
            if (isName("else")) {
                ++i;
                n->c = parseTernary();
            }
            value = n;
        }
        return value;
    }

    // For loops: no inline if (it is the loop filter).
    NodePtr parseTernaryFree() { return parseOr(); }

    // The binary operators from the loosest to the tightest binding, as
    // Jinja orders them; each level is left-associative. "not" is a prefix
    // between "and" and the comparisons.
    struct Level {
        std::vector<const char *> operators;
        bool notPrefix = false;
    };
    static const std::vector<Level> &levels() {
        // The position in the table is the precedence, and parseLevel goes through it by index.
        // Moving a row changes how expressions group. An operator added here must also be a single
        // Op token from the lexer, or a name.
        static const std::vector<Level> table = {
            {{"or"}},
            {{"and"}},
            {{}, true},
            {{"==", "!=", "<", ">", "<=", ">=", "in", "not in"}},
            {{"+", "-"}},
            {{"~"}},
            {{"*", "/", "//", "%"}},
            {{"**"}},
        };
        return table;
    }

    // A full expression without inline if or bare tuple.
    NodePtr parseOr() { return parseLevel(0); }

    // The operator of this level that starts at the current token, if any
    // (operators spelled as words are names: "or", "in", "not in").
    const char *operatorAt(const Level &level) const {
        // Symbols are matched as operator tokens and words as names. "not in" is two tokens, so
        // the second is checked ahead. A "not" without "in" after it isn't an operator here. The
        // pointer returned is to a literal in the table and stays valid.
        for (const char *op : level.operators) {
            const std::string_view text(op);
            const bool word = text[0] >= 'a' && text[0] <= 'z';
            if (!word ? isOp(op) : text == "not in" ? isName("not") && isName("in", 1) : isName(op))
                return op;
        }
        return nullptr;
    }

    NodePtr parseLevel(size_t index) {
        if (index == levels().size())
            return parseUnary(true);
        const Level &level = levels()[index];
        if (level.notPrefix) {
            // Needed because "not not x" calls the same level again, so the levels of the table
            // alone would not bound the recursion.
            NestingGuard guard(*this);
            if (isName("not")) {
                int line = take().line;
                auto n = makeNode(Node::Type::Unary, line);
                n->name = "not";
                // Staying on this level allows a repeated "not", and the comparisons lie below it,
                // so "not a == b" is not (a == b).
                n->a = parseLevel(index);
                return n;
            }
            return parseLevel(index + 1);
        }
        auto l = parseLevel(index + 1);
        ChainGuard chain(*this);
        while (const char *op = operatorAt(level)) {
            chain.link();
            const int line = take().line;
            // take has read only "not", and this skips the "in" that operatorAt saw ahead.
            if (std::string_view(op) == "not in")
                ++i;
            auto n = makeNode(Node::Type::Binary, line);
            n->name = op;
            n->a = std::move(l);
            // The right side is read one level tighter, so an operator of the same level is left
            // to the loop. "1 - 2 - 3" first becomes 1 - 2, which is then the left side of - 3.
            n->b = parseLevel(index + 1);
            l = std::move(n);
        }
        return l;
    }

    // A sign binds looser than attributes, indices and calls, but tighter than filters and binary
    // operators. The operand of a sign is read without filters, and only the outer call applies
    // them, so "-1|abs" is the filter over -1, and in "a + b|f" the filter gets b alone.
    NodePtr parseUnary(bool withFilter) {
        NestingGuard guard(*this);
        NodePtr node;
        if (isOp("-") || isOp("+")) {
            const Token &tok = take();
            node = makeNode(Node::Type::Unary, tok.line);
            node->name = tok.value;
            node->a = parseUnary(false);
        } else {
            node = parsePostfix(parsePrimary());
        }
        if (withFilter)
            node = parseFilterChain(node);
        return node;
    }

    NodePtr parsePrimary() {
        const Token &tok = peek();
        switch (tok.type) {
        case Tok::String: {
            ++i;
            std::string s = tok.value;
            // Adjacent string literals join.
            while (peek().type == Tok::String)
                s += take().value;
            auto n = makeNode(Node::Type::Literal, tok.line);
            n->literal = Value(std::move(s));
            return n;
        }
        case Tok::Int: {
            ++i;
            auto n = makeNode(Node::Type::Literal, tok.line);
            int64_t v = 0;
            std::from_chars(tok.value.data(), tok.value.data() + tok.value.size(), v);
            n->literal = Value(v);
            return n;
        }
        case Tok::Float: {
            ++i;
            auto n = makeNode(Node::Type::Literal, tok.line);
            double v = 0;
            // from_chars reads "." as the decimal point whatever the locale is.
            std::from_chars(tok.value.data(), tok.value.data() + tok.value.size(), v);
            n->literal = Value(v);
            return n;
        }
        case Tok::Name: {
            ++i;
            auto n = makeNode(Node::Type::Literal, tok.line);
            if (tok.value == "true" || tok.value == "True") {
                n->literal = Value(true);
            } else if (tok.value == "false" || tok.value == "False") {
                n->literal = Value(false);
            } else if (tok.value == "none" || tok.value == "None") {
                n->literal = Value::none();
            } else {
                // The node was made as a literal, and a word that isn't a constant turns it into a
                // variable name. Both the Python and the Jinja spellings of the constants are
                // accepted.
                n->type = Node::Type::Name;
                n->name = tok.value;
            }
            return n;
        }
        case Tok::Op:
            if (tok.value == "(") {
                ++i;
                if (isOp(")")) {
                    ++i;
                    auto empty = makeNode(Node::Type::ListLit, tok.line);
                    empty->tuple = true;
                    return empty;
                }
                // Parentheses alone only group: "(a)" is a itself. The comma makes the tuple, so
                // "(a,)" has one element, and "()" above is the empty one.
                auto inner = parseTernary();
                if (isOp(",")) {
                    auto list = makeNode(Node::Type::ListLit, tok.line);
                    list->tuple = true;
                    list->children.push_back(inner);
                    while (isOp(",")) {
                        ++i;
                        if (isOp(")"))
                            break;
                        list->children.push_back(parseTernary());
                    }
                    inner = list;
                }
                expectOp(")");
                return inner;
            }
            if (tok.value == "[") {
                ++i;
                auto list = makeNode(Node::Type::ListLit, tok.line);
                // The loop tests for the bracket first, so "[]" and a trailing comma as in "[1,
                // 2,]" both work. Dictionaries below follow the same pattern.
                while (!isOp("]")) {
                    list->children.push_back(parseTernary());
                    if (isOp(","))
                        ++i;
                    else if (!isOp("]"))
                        error("expected ',' or ']'");
                }
                ++i;
                return list;
            }
            if (tok.value == "{") {
                ++i;
                auto dict = makeNode(Node::Type::DictLit, tok.line);
                while (!isOp("}")) {
                    // Keys and values alternate in children, so their number is even. A key can be
                    // any expression, not only a string.
                    dict->children.push_back(parseTernary());
                    expectOp(":");
                    dict->children.push_back(parseTernary());
                    if (isOp(","))
                        ++i;
                    else if (!isOp("}"))
                        error("expected ',' or '}'");
                }
                ++i;
                return dict;
            }
            break;
        default:
            break;
        }
        error("unexpected " + (tok.value.empty() ? std::string("end of tag") : "'" + tok.value + "'"));
    }

    void parseCallArguments(const NodePtr &call) {
        // "(" already taken. Positional args in children, keyword ones in
        // names/children after a marker: names[k] pairs with the last
        // names.size() children.
        std::vector<NodePtr> positional, keyword;
        while (!isOp(")")) {
            // Two tokens are needed to tell a keyword argument from a variable. "==" is an
            // operator of its own, so "f(a == b)" still passes one positional argument.
            if (peek().type == Tok::Name && isOp("=", 1)) {
                call->names.push_back(take().value);
                ++i;
                keyword.push_back(parseTernary());
            } else {
                if (!keyword.empty())
                    error("a positional argument follows a keyword argument");
                positional.push_back(parseTernary());
            }
            if (isOp(","))
                ++i;
            else if (!isOp(")"))
                error("expected ',' or ')'");
        }
        ++i;
        // "f(1, k=2)" gives children 1 and 2 and the name k. The number of positional arguments is
        // children.size() - names.size(), which holds only because the keyword values come last.
        call->children = positional;
        call->children.insert(call->children.end(), keyword.begin(), keyword.end());
    }

    NodePtr parsePostfix(NodePtr node) {
        ChainGuard chain(*this);
        for (;;) {
            // Counted before the node is built, so a chain that is too long stops before the tree
            // gets any deeper.
            if (isOp(".") || isOp("[") || isOp("("))
                chain.link();
            if (isOp(".")) {
                int line = take().line;
                auto n = makeNode(Node::Type::Attr, line);
                // A number may follow the dot, as in "x.0", and its digits become the attribute
                // name as text.
                if (peek().type == Tok::Int)
                    n->name = take().value;
                else
                    n->name = takeName();
                n->a = node;
                node = n;
            } else if (isOp("[")) {
                int line = take().line;
                // Start, stop and step, with null for a part left out. "[1:]" fills only the first
                // and "[::2]" only the third. Each ":" moves on to the next part, and a third ":"
                // would run past the array, so it is refused first.
                NodePtr parts[3];
                bool isSlice = false;
                int part = 0;
                while (!isOp("]")) {
                    if (isOp(":")) {
                        ++i;
                        isSlice = true;
                        if (++part > 2)
                            error("too many ':' in a slice");
                        continue;
                    }
                    parts[part] = parseTernary();
                }
                ++i;
                // One ":" is enough for a slice, so "[:]" is a slice with three null parts, while
                // "[]" is an error.
                if (isSlice) {
                    auto n = makeNode(Node::Type::Slice, line);
                    n->a = node;
                    n->b = parts[0];
                    n->c = parts[1];
                    n->d = parts[2];
                    node = n;
                } else {
                    if (!parts[0])
                        error("empty subscript");
                    auto n = makeNode(Node::Type::Index, line);
                    n->a = node;
                    n->b = parts[0];
                    node = n;
                }
            } else if (isOp("(")) {
                int line = take().line;
                auto n = makeNode(Node::Type::Call, line);
                n->a = node;
                parseCallArguments(n);
                node = n;
            } else {
                return node;
            }
        }
    }

    // Filters and tests mix in one chain from left to right: "x|f is g" tests the filtered value.
    // Each new node takes the chain so far as a.
    NodePtr parseFilterChain(NodePtr node) {
        ChainGuard chain(*this);
        for (;;) {
            if (isOp("|") || isName("is"))
                chain.link();
            if (isOp("|")) {
                int line = take().line;
                auto n = makeNode(Node::Type::Filter, line);
                n->name = takeName();
                while (isOp(".")) { // dotted filter names are not supported, keep the error clear
                    error("unknown filter");
                }
                n->a = node;
                if (isOp("(")) {
                    ++i;
                    parseCallArguments(n);
                }
                node = n;
            } else if (isName("is")) {
                int line = take().line;
                auto n = makeNode(Node::Type::Test, line);
                if (isName("not")) {
                    ++i;
                    n->negated = true;
                }
                // Tests named like keywords: none, true, false, in.
                if (peek().type != Tok::Name)
                    error("expected a test name");
                n->name = take().value;
                n->a = node;
                if (isOp("(")) {
                    ++i;
                    parseCallArguments(n);
                } else {
                    const Token &next = peek();
                    // A test may take one argument without parentheses, as in "x is divisibleby
                    // 3". The words excluded here go on with the expression instead, so in "x is
                    // none and y" the "and" isn't taken as an argument of none. A new keyword
                    // operator that can follow a test belongs in this list.
                    const bool startsArgument =
                        next.type == Tok::String || next.type == Tok::Int || next.type == Tok::Float ||
                        (next.type == Tok::Op && (next.value == "[" || next.value == "{")) ||
                        (next.type == Tok::Name && next.value != "else" && next.value != "or" && next.value != "and" &&
                         next.value != "if" && next.value != "is" && next.value != "in" && next.value != "not");
                    if (startsArgument)
                        n->children.push_back(parsePostfix(parsePrimary()));
                }
                node = n;
            } else {
                return node;
            }
        }
    }
};

} // namespace

// The tokens must end with Tok::End, as lex makes them. They are moved into a parser that lives
// only for this call, and a syntax error leaves as a TemplateError with no partial tree.
NodePtr parse(std::vector<Token> tokens) { return Parser(std::move(tokens)).parseTemplate(); }

} // namespace vexlo::tokenizer::jinja
