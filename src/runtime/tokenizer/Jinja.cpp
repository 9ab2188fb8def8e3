/*
 * Renders chat templates written in a subset of the Jinja language. The constructor of a template
 * sends the source through the Lexer, which makes tokens and trims white space around tags, and
 * the Parser, which builds a tree of nodes. The tree is kept, and a render walks it with a new
 * Interpreter and a chain of scopes: expressions give values, statements append to an output
 * string. A Failure thrown during the walk picks up the line of the innermost node and leaves as a
 * TemplateError. Limits on nesting, loop rounds and text sizes turn runaway templates into errors.
 */
#include "runtime/tokenizer/Jinja.h"

#include "base/Json.h"

#include "runtime/tokenizer/TokenizerError.h"
#include "runtime/tokenizer/Utf8.h"

#include <QString>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <unordered_map>

namespace vexlo::tokenizer::jinja {

namespace {

// A failure while rendering; the interpreter adds the line.
struct Failure {
    std::string message;
    // Zero means not known yet. Interpreter::eval and Interpreter::render fill it in on the way up
    // and leave a line that is already set, so the innermost node wins.
    int line = 0;
};

[[noreturn]] void fail(std::string message) { throw Failure{std::move(message), 0}; }

// Break and continue are exceptions so that they can leave nested if blocks at once. renderFor
// catches them; text the body has already appended to the output stays there.
struct BreakSignal {};
struct ContinueSignal {};

} // namespace

// ---------------------------------------------------------------- Values

const Value *Dict::find(std::string_view key) const {
    // A linear scan, because the items stay in insertion order, which printing, looping and tojson
    // show. The result points into items, so it must not be kept across a set that may add a key.
    for (const auto &item : items)
        if (item.first == key)
            return &item.second;
    return nullptr;
}

Value *Dict::find(std::string_view key) {
    for (auto &item : items)
        if (item.first == key)
            return &item.second;
    return nullptr;
}

void Dict::set(const std::string &key, Value value) {
    // Replacing a value keeps the key in its old place, and just a new key goes to the end.
    // Setting a, b and then a again leaves the order a, b. This is also what keeps keys unique,
    // which equals relies on.
    if (Value *v = find(key))
        *v = std::move(value);
    else
        items.emplace_back(key, std::move(value));
}

// None is a value of its own, apart from the undefined one that a default-made Value holds: it
// prints as "None" and is not replaced by the default filter, while undefined prints as nothing.
Value Value::none() {
    Value v;
    v.m_kind = Kind::None;
    return v;
}
Value::Value(bool b) : m_kind(Kind::Bool), m_bool(b) {}
Value::Value(int i) : m_kind(Kind::Int), m_int(i) {}
Value::Value(int64_t i) : m_kind(Kind::Int), m_int(i) {}
Value::Value(double d) : m_kind(Kind::Float), m_float(d) {}
Value::Value(std::string s) : m_kind(Kind::String), m_string(std::make_shared<std::string>(std::move(s))) {}
// Without this overload a text literal would turn into a bool, because C++ prefers the built-in
// pointer conversion to the one through std::string.
Value::Value(const char *s) : Value(std::string(s)) {}
Value::Value(List list) : m_kind(Kind::List), m_list(std::make_shared<List>(std::move(list))) {}
Value::Value(Dict dict) : m_kind(Kind::Dict), m_dict(std::make_shared<Dict>(std::move(dict))) {}

// A namespace is stored like a dictionary and differs just in its kind. isDict holds for both, so
// code that must tell them apart has to ask isNamespace as well.
Value Value::makeNamespace(Dict dict) {
    Value v(std::move(dict));
    v.m_kind = Kind::Namespace;
    return v;
}

Value Value::makeFunction(Function fn) {
    Value v;
    v.m_kind = Kind::Function;
    v.m_function = std::make_shared<Function>(std::move(fn));
    return v;
}

Value Value::fromJson(const json::Value &value) {
    // The case numbers are positions in the variant of json::Value and have to follow its order:
    // std::get by type throws if the number and the type disagree. Arrays and objects recurse, one
    // call for each level of nesting.
    const auto &data = value.data();
    switch (data.index()) {
    case 0:
        return none();
    case 1:
        return Value(std::get<bool>(data));
    case 2:
        return Value(int64_t(std::get<qint64>(data)));
    case 3:
        return Value(std::get<double>(data));
    case 4:
        return Value(std::get<QString>(data).toStdString());
    case 5: {
        List list;
        for (const json::Value &item : std::get<json::Value::Array>(data))
            list.push_back(fromJson(item));
        return Value(std::move(list));
    }
    case 6: {
        Dict dict;
        for (const auto &[key, item] : std::get<json::Value::Object>(data))
            dict.set(key.toStdString(), fromJson(item));
        return Value(std::move(dict));
    }
    }
    return none();
}

// Follows Python: zero, empty text and empty containers are false. A namespace is true even when
// it is empty, unlike a dictionary, and NaN is true because it differs from zero.
bool Value::truthy() const {
    switch (m_kind) {
    case Kind::Undefined:
    case Kind::None:
        return false;
    case Kind::Bool:
        return m_bool;
    case Kind::Int:
        return m_int != 0;
    case Kind::Float:
        return m_float != 0;
    case Kind::String:
        return !m_string->empty();
    case Kind::List:
        return !m_list->empty();
    case Kind::Dict:
        return !m_dict->items.empty();
    case Kind::Namespace:
    case Kind::Function:
        return true;
    }
    return false;
}

namespace {

// Writes floats as Python does, for output as well as for tojson. Whole numbers keep one decimal,
// so 3.0 gives "3.0" and can be told from the integer 3.
std::string formatFloat(double d) {
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    // From 1e16 on Python changes to the exponent form, so larger whole numbers go to to_chars:
    // 1e16 becomes "1e+16". The limit also keeps the %.1f text far below the 64 bytes of the
    // buffer.
    if (d == std::floor(d) && std::fabs(d) < 1e16) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", d);
        return buf;
    }
    char buf[64];
    // Without a precision to_chars gives the shortest digits that read back as the same double, so
    // 0.1 stays "0.1".
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string pythonQuote(const std::string &s) {
    // Same choice as Python's repr: double quotes just when the text has a single quote and no
    // double one. The text it's is written "it's" without a backslash; with both kinds inside,
    // single quotes are used and the inner ones escaped.
    const bool useDouble = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char q = useDouble ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c == q)
                out += '\\';
            out += c;
        }
    }
    out += q;
    return out;
}

// Lists and dictionaries may share items or (through a namespace) hold
// themselves: printing and comparing them is bounded in depth and work.
thread_local int tl_valueDepth = 0;
// Counts the values visited since the outermost repr or equals began. It is thread_local like the
// depth, so renders on different threads do not add to each other's count.
thread_local size_t tl_valueSteps = 0;
constexpr int kMaxValueDepth = 200;
constexpr size_t kMaxValueSteps = 2'000'000;
constexpr size_t kMaxPrintedValue = 64 * 1024 * 1024;

// Placed at the top of repr and equals, which call themselves for nested items. Depth alone is no
// bound: a list that holds the same inner list twice, repeated over 30 levels, is 30 deep but has
// about a billion paths through it. The step count stops that case.
struct ValueDepthGuard {
    ValueDepthGuard() {
        // Depth zero means an outermost call, so a new count starts.
        if (tl_valueDepth == 0)
            tl_valueSteps = 0;
        if (++tl_valueDepth > kMaxValueDepth || ++tl_valueSteps > kMaxValueSteps) {
            // When a constructor throws, the destructor does not run, so the depth is taken back
            // by hand. Otherwise the thread would start its next print or comparison with a depth
            // above zero and never reset the steps.
            --tl_valueDepth;
            fail("the value is nested too deeply or is too large");
        }
    }
    ~ValueDepthGuard() { --tl_valueDepth; }
};

// Called after each item, since a few steps are enough to print a lot when the items share one
// long text.
void checkPrintedSize(const std::string &out) {
    if (out.size() > kMaxPrintedValue)
        fail("the value is too large to print");
}

} // namespace

// The form a value has inside a container: text is quoted here but not in toText. So the text a
// prints as a on its own and as ['a'] within a list.
std::string Value::repr() const {
    ValueDepthGuard guard;
    switch (m_kind) {
    case Kind::String:
        return pythonQuote(*m_string);
    case Kind::List: {
        std::string out = "[";
        for (size_t i = 0; i < m_list->size(); ++i) {
            if (i)
                out += ", ";
            out += (*m_list)[i].repr();
            checkPrintedSize(out);
        }
        return out + "]";
    }
    case Kind::Dict:
    case Kind::Namespace: {
        std::string out = m_kind == Kind::Namespace ? "<Namespace {" : "{";
        bool first = true;
        for (const auto &[k, v] : m_dict->items) {
            if (!first)
                out += ", ";
            first = false;
            out += pythonQuote(k) + ": " + v.repr();
            checkPrintedSize(out);
        }
        return out + (m_kind == Kind::Namespace ? "}>" : "}");
    }
    // The remaining kinds look the same in both forms. This cannot loop, because toText comes back
    // to repr just for lists, dictionaries and namespaces.
    default:
        return toText();
    }
}

// What an output tag, the ~ operator and join write. Undefined gives empty text, so a misspelled
// variable in an output tag leaves no trace, while none prints as "None".
std::string Value::toText() const {
    switch (m_kind) {
    case Kind::Undefined:
        return {};
    case Kind::None:
        return "None";
    case Kind::Bool:
        return m_bool ? "True" : "False";
    case Kind::Int:
        return std::to_string(m_int);
    case Kind::Float:
        return formatFloat(m_float);
    case Kind::String:
        return *m_string;
    case Kind::Function:
        return "<function>";
    default:
        return repr();
    }
}

bool Value::equals(const Value &o) const {
    ValueDepthGuard guard;
    // Integers and floats compare as doubles and a bool counts as 0 or 1, as in Python: 1 equals
    // 1.0 and true equals 1. These mixed cases must come before the check for equal kinds, which
    // would call them different.
    if (isNumber() && o.isNumber())
        return number() == o.number();
    if (isBool() && o.isNumber())
        return double(m_bool) == o.number();
    if (isNumber() && o.isBool())
        return number() == double(o.m_bool);
    if (m_kind != o.m_kind) {
        if (isDict() && o.isDict())
            ; // namespaces compare like dictionaries
        else
            return false;
    }
    switch (m_kind) {
    case Kind::Undefined:
    case Kind::None:
        return true;
    case Kind::Bool:
        return m_bool == o.m_bool;
    case Kind::String:
        return *m_string == *o.m_string;
    case Kind::List:
        // Same storage means equal. Besides saving time this ends the comparison of a list with
        // itself when it contains itself.
        if (m_list == o.m_list)
            return true;
        if (m_list->size() != o.m_list->size())
            return false;
        for (size_t i = 0; i < m_list->size(); ++i)
            if (!(*m_list)[i].equals((*o.m_list)[i]))
                return false;
        return true;
    case Kind::Dict:
    case Kind::Namespace:
        if (m_dict == o.m_dict)
            return true;
        // With equal sizes and unique keys it is enough to look up this side's keys in the other
        // one. The order of the keys plays no part.
        if (m_dict->items.size() != o.m_dict->items.size())
            return false;
        for (const auto &[k, v] : m_dict->items) {
            const Value *other = o.m_dict->find(k);
            if (!other || !v.equals(*other))
                return false;
        }
        return true;
    case Kind::Function:
        // Functions are equal just when they are the same object. Two lookups of one method, such
        // as s.upper, make two objects and so differ.
        return m_function == o.m_function;
    default:
        return false;
    }
}

// The words complete error messages such as "a list cannot be called", so they are written to
// follow an article.
const char *Value::typeName() const {
    switch (m_kind) {
    case Kind::Undefined: return "undefined";
    case Kind::None: return "none";
    case Kind::Bool: return "boolean";
    case Kind::Int: return "integer";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::List: return "list";
    case Kind::Dict: return "dictionary";
    case Kind::Namespace: return "namespace";
    case Kind::Function: return "function";
    }
    return "value";
}

Value Arguments::get(size_t index, std::string_view name, Value fallback) const {
    // A positional argument wins over a named one. Filters pass SIZE_MAX as the index to make an
    // argument keyword-only, since no list of positional arguments is that long.
    if (index < positional.size())
        return positional[index];
    for (const auto &[k, v] : named)
        if (k == name)
            return v;
    return fallback;
}

// ---------------------------------------------------------------- Lexer

namespace {

// Keywords such as if, in or not have no kind of their own: they come as Name and the Parser tells
// them apart by where they stand. Comments leave no token.
enum class Tok { Text, OpenStmt, CloseStmt, OpenExpr, CloseExpr, Name, String, Int, Float, Op, End };

struct Token {
    Tok type;
    std::string value;
    // Text and strings can span lines and carry the line they start on.
    int line;
};

bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void trimEnd(std::string &s) {
    // Unicode-aware enough: ASCII white space and the usual wide spaces.
    while (!s.empty()) {
        if (isSpaceChar(s.back())) {
            s.pop_back();
            continue;
        }
        // Walks back over continuation bytes, which have the form 10xxxxxx, to the first byte of
        // the last character. For a character of three bytes p ends two bytes before the last one,
        // and the whole character is then tested and erased.
        size_t p = s.size() - 1;
        while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80)
            --p;
        size_t q = p;
        if (utf8::isSpace(utf8::next(s, q))) {
            s.erase(p);
            continue;
        }
        break;
    }
}

// Turns the source into one flat list of tokens. run alternates between plain text and tags, and
// lexInside takes over between the opening and closing marks. Trimming happens here as well, so
// the Parser sees text that is ready for output. pos and line move together: code that skips a
// line break must count it.
class Lexer {
public:
    explicit Lexer(std::string source) : src(std::move(source)) {
        // Line breaks "\r\n" and "\r" read as "\n", as Jinja reads them.
        if (src.find('\r') != std::string::npos) {
            // Line counting and the trimming of blocks look for "\n" alone, so this has to come
            // first. In "\r\n" the "\r" is dropped and the "\n" copied; a lone "\r" becomes "\n".
            // The source "a\r\nb\rc" turns into "a\nb\nc".
            std::string normalized;
            normalized.reserve(src.size());
            for (size_t i = 0; i < src.size(); ++i) {
                if (src[i] != '\r')
                    normalized += src[i];
                else if (i + 1 >= src.size() || src[i + 1] != '\n')
                    normalized += '\n';
            }
            src = std::move(normalized);
        }
        // A single trailing newline is dropped, as Jinja does by default.
        if (!src.empty() && src.back() == '\n')
            src.pop_back();
    }

    // Each round takes the text up to the next tag and then the tag itself. The tokens are moved
    // out at the end, so a Lexer is good for one run.
    std::vector<Token> run() {
        while (pos < src.size()) {
            size_t next = findTagStart(pos);
            if (next > pos) {
                std::string text = src.substr(pos, next - pos);
                // Saved before advanceLines moves on, so that the token gets the line where its
                // text begins.
                int textLine = line;
                advanceLines(pos, next);
                pos = next;
                // lstrip_blocks: spaces and tabs from the start of a line up to a block tag
                // ("{%+" keeps them).
                if (pos < src.size() && (src[pos + 1] == '%' || src[pos + 1] == '#') &&
                    !(pos + 2 < src.size() && src[pos + 2] == '+') && lineStartBefore(pos))
                    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                        text.pop_back();
                // Text that was nothing but the indentation of a block tag is empty by now and
                // needs no token.
                if (!text.empty())
                    tokens.push_back({Tok::Text, std::move(text), textLine});
            }
            if (pos >= src.size())
                break;
            // findTagStart stops at a brace just when a second character follows it, so reading
            // pos + 1 stays inside the source.
            const char kind = src[pos + 1];
            pos += 2;
            // A "-" after the opening mark trims the text before the tag. A "+" trims nothing
            // here; its effect was to keep the indentation above. Both are stepped over, or they
            // would be read as operators.
            bool stripBefore = false;
            if (pos < src.size() && src[pos] == '-') {
                stripBefore = true;
                ++pos;
            } else if (pos < src.size() && src[pos] == '+') {
                ++pos;
            }
            // The text before the tag is already a token and is trimmed in place. If it becomes
            // empty it is removed. When two tags stand side by side the last token is no text, and
            // there is nothing to trim.
            if (stripBefore && !tokens.empty() && tokens.back().type == Tok::Text) {
                trimEnd(tokens.back().value);
                if (tokens.back().value.empty())
                    tokens.pop_back();
            }
            if (kind == '#') {
                size_t end = src.find("#}", pos);
                if (end == std::string::npos)
                    throw TemplateError(QStringLiteral("a comment is not closed"), line);
                // In "{#-#}" the single dash was already taken as the opening one, so end equals
                // pos and the dash is not used a second time.
                const bool stripAfter = end > pos && src[end - 1] == '-';
                advanceLines(pos, end + 2);
                pos = end + 2;
                // Comments count as block tags, so a line with nothing but a comment leaves no
                // empty line in the output.
                afterTag(stripAfter, true);
                continue;
            }
            tokens.push_back({kind == '%' ? Tok::OpenStmt : Tok::OpenExpr, {}, line});
            // The closer is the first character of the closing pair: "%" for "%}" and "}" for
            // "}}".
            lexInside(kind == '%' ? '%' : '}');
        }
        // The Parser counts on this last token: its peek falls back to it when it looks past the
        // end.
        tokens.push_back({Tok::End, {}, line});
        return std::move(tokens);
    }

private:
    std::string src;
    size_t pos = 0;
    int line = 1;
    std::vector<Token> tokens;

    // A "{" that no second "{", "%" or "#" follows is plain text, so the search goes on after it.
    // Without another tag the result is the end of the source, and run takes the rest as text.
    size_t findTagStart(size_t from) const {
        size_t p = from;
        while ((p = src.find('{', p)) != std::string::npos) {
            if (p + 1 < src.size() && (src[p + 1] == '{' || src[p + 1] == '%' || src[p + 1] == '#'))
                return p;
            ++p;
        }
        return src.size();
    }

    // Looks at the source and not at the text token, since that token may begin in the middle of a
    // line. In "{% a %}  {% b %}" the two spaces follow a tag, so they are no indentation and
    // stay.
    bool lineStartBefore(size_t tag) const {
        size_t p = tag;
        while (p > 0 && (src[p - 1] == ' ' || src[p - 1] == '\t'))
            --p;
        return p == 0 || src[p - 1] == '\n';
    }

    void advanceLines(size_t from, size_t to) {
        for (size_t i = from; i < to && i < src.size(); ++i)
            if (src[i] == '\n')
                ++line;
    }

    // Called right after a closing mark. A dash removes all white space that follows, over several
    // lines if need be. Without one, a block tag or comment takes a single newline with it, while
    // an output tag keeps the newline after it.
    void afterTag(bool stripAfter, bool block) {
        if (stripAfter) {
            while (pos < src.size()) {
                if (isSpaceChar(src[pos])) {
                    if (src[pos] == '\n')
                        ++line;
                    ++pos;
                    continue;
                }
                // Wide white space too, as trimming before a tag does.
                size_t q = pos;
                if (static_cast<unsigned char>(src[pos]) < 0x80 || !utf8::isSpace(utf8::next(src, q)))
                    break;
                pos = q;
            }
        } else if (block && pos < src.size() && src[pos] == '\n') {
            // trim_blocks: the first newline after a block tag goes.
            ++line;
            ++pos;
        }
    }

    [[noreturn]] void error(const std::string &message) { throw TemplateError(QString::fromStdString(message), line); }

    // Reads tokens up to the closing mark and adds the closing token itself. Running out of source
    // before that is an error, reported at the line reached.
    void lexInside(char closer) {
        // Tells the "}}" that ends the tag from two closing braces of nested dictionaries. In {{
        // {"a": {"b": 1}} }} the depth is 2 at the first pair, so it gives two brace tokens, and 0
        // at the second, which ends the tag.
        int depth = 0; // open braces inside an expression
        for (;;) {
            while (pos < src.size() && isSpaceChar(src[pos])) {
                if (src[pos] == '\n')
                    ++line;
                ++pos;
            }
            if (pos >= src.size())
                error("a tag is not closed");
            // Closing, with or without "-".
            const bool dash = src[pos] == '-' && pos + 2 < src.size() + 1 && pos + 1 < src.size() &&
                              src[pos + 1] == closer && pos + 2 < src.size() && src[pos + 2] == '}';
            if (dash || (src[pos] == closer && pos + 1 < src.size() && src[pos + 1] == '}' && (closer == '%' || depth == 0))) {
                // Three characters with the dash, two without.
                pos += dash ? 3 : 2;
                tokens.push_back({closer == '%' ? Tok::CloseStmt : Tok::CloseExpr, {}, line});
                afterTag(dash, closer == '%');
                return;
            }
            const char c = src[pos];
            if (c == '"' || c == '\'') {
                lexString(c);
                continue;
            }
            // A sign is not part of the number; it comes as an operator and the Parser makes a
            // unary node of it. Underscores may group the digits and are removed below, so 1_000
            // gives "1000".
            if (c >= '0' && c <= '9') {
                size_t start = pos;
                while (pos < src.size() && ((src[pos] >= '0' && src[pos] <= '9') || src[pos] == '_'))
                    ++pos;
                bool isFloat = false;
                // A point belongs to the number just when a digit follows. Right after a "." token
                // it does not: in x.0.1 the 0 and the 1 are two attribute steps, not the float
                // 0.1.
                if (pos + 1 < src.size() && src[pos] == '.' && src[pos + 1] >= '0' && src[pos + 1] <= '9' &&
                    !(tokens.size() && tokens.back().type == Tok::Op && tokens.back().value == ".")) {
                    isFloat = true;
                    ++pos;
                    while (pos < src.size() && src[pos] >= '0' && src[pos] <= '9')
                        ++pos;
                }
                if (pos < src.size() && (src[pos] == 'e' || src[pos] == 'E')) {
                    // An "e" without digits after it is given back by resetting pos, so that it
                    // can begin the next name.
                    size_t save = pos;
                    ++pos;
                    if (pos < src.size() && (src[pos] == '+' || src[pos] == '-'))
                        ++pos;
                    if (pos < src.size() && src[pos] >= '0' && src[pos] <= '9') {
                        isFloat = true;
                        while (pos < src.size() && src[pos] >= '0' && src[pos] <= '9')
                            ++pos;
                    } else {
                        pos = save;
                    }
                }
                std::string text = src.substr(start, pos - start);
                text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
                tokens.push_back({isFloat ? Tok::Float : Tok::Int, text, line});
                continue;
            }
            if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                size_t start = pos;
                while (pos < src.size() && (src[pos] == '_' || (src[pos] >= 'a' && src[pos] <= 'z') ||
                                            (src[pos] >= 'A' && src[pos] <= 'Z') || (src[pos] >= '0' && src[pos] <= '9')))
                    ++pos;
                tokens.push_back({Tok::Name, src.substr(start, pos - start), line});
                continue;
            }
            // The first match wins, so the two-character operators stand in front. If "/" came
            // before "//", integer division would be read as two divisions.
            static const char *ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<", ">",
                                        "=", "(", ")", "[", "]", "{", "}", ",", ".", ":", "|"};
            bool matched = false;
            for (const char *op : ops) {
                const size_t n = std::strlen(op);
                // Near the end of the source compare sees fewer than n characters, which does not
                // match a longer operator.
                if (src.compare(pos, n, op) == 0) {
                    // Just single braces change the depth. Round and square brackets cannot be
                    // mistaken for the closing mark, so the Parser alone checks them.
                    if (op[0] == '{' && n == 1)
                        ++depth;
                    if (op[0] == '}' && n == 1)
                        --depth;
                    tokens.push_back({Tok::Op, op, line});
                    pos += n;
                    matched = true;
                    break;
                }
            }
            if (!matched)
                error(std::string("unexpected character '") + c + "'");
        }
    }

    // Begins on the opening quote and ends after the closing one. The other kind of quote is an
    // ordinary character inside, and a line break is allowed.
    void lexString(char quote) {
        ++pos;
        std::string out;
        // An unclosed string runs to the end of the source, so the error names the line where the
        // string began.
        const int startLine = line;
        while (pos < src.size() && src[pos] != quote) {
            char c = src[pos];
            if (c == '\n')
                ++line;
            // The backslash and the character after it are taken together, so that an escaped
            // quote does not end the string.
            if (c == '\\' && pos + 1 < src.size()) {
                char e = src[pos + 1];
                pos += 2;
                switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'v': out += '\v'; break;
                case '0': out += '\0'; break;
                case '\\': out += '\\'; break;
                case '\'': out += '\''; break;
                case '"': out += '"'; break;
                case 'x':
                case 'u':
                case 'U': {
                    const size_t len = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    if (pos + len > src.size())
                        error("bad escape in a string");
                    uint32_t cp = 0;
                    for (size_t i = 0; i < len; ++i) {
                        char h = src[pos + i];
                        int v = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                        if (v < 0)
                            error("bad escape in a string");
                        cp = cp * 16 + uint32_t(v);
                    }
                    pos += len;
                    utf8::append(out, cp);
                    break;
                }
                default:
                    // An unknown escape keeps its backslash, as in Python, so "\d" stays two
                    // characters.
                    out += '\\';
                    out += e;
                }
                continue;
            }
            out += c;
            ++pos;
        }
        if (pos >= src.size())
            throw TemplateError(QStringLiteral("a string is not closed"), startLine);
        ++pos;
        tokens.push_back({Tok::String, std::move(out), startLine});
    }
};

} // namespace

// ---------------------------------------------------------------- AST

struct Node {
    // renderNode runs the statements and evalNode the expressions; both reject kinds they do not
    // know. A new kind therefore needs a case in the Parser and in one of these two.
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
    // The value of a Literal. Text nodes keep their text here too.
    Value literal;
    // The layout depends on the type. If alternates conditions and bodies, DictLit alternates keys
    // and values, and Macro has one default for each parameter, null where there is none. Calls,
    // filters and tests hold the positional arguments first and the keyword ones after them.
    std::vector<std::shared_ptr<Node>> children; // block statements, list items, call args
    std::vector<std::string> names;              // for targets, set targets, macro params, keyword names
    // In Attr, Index, Slice, Call, Filter and Test a is the object worked on. Index has its key in
    // b; Slice has start, stop and step in b, c and d, null where left out. Ternary has the
    // condition in a, the value in b and the else value, or null, in c.
    std::shared_ptr<Node> a, b, c, d;            // operands / conditions / bodies
    // Set by "is not": evalNode turns the result of the test around.
    bool negated = false;
    // If: branches as (condition, body) in children pairs; For: a=iterable, b=body, c=else, d=filter
};

using NodePtr = std::shared_ptr<Node>;

namespace {

NodePtr makeNode(Node::Type type, int line) {
    auto n = std::make_shared<Node>();
    n->type = type;
    n->line = line;
    return n;
}

// A recursive descent parser over the token list, with the index i as its single position.
// Expressions have one method for each level of binding, and a method calls the next tighter one
// for its operands: ternary, or, and, not, comparison, + and -, ~, * and /, **, unary. Statement
// methods start after their keyword and take the end of their tag themselves. Errors are thrown as
// TemplateError, so a template with a mistake yields no tree.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t(std::move(tokens)) {}

    NodePtr parseTemplate() {
        auto root = makeNode(Node::Type::Block, 1);
        std::string stop;
        // Without stop words the body runs to the End token. A stray endif is then no stop but
        // reaches parseStatement, which reports it as an unknown statement.
        parseBody(root, {}, stop);
        if (peek().type != Tok::End)
            error("unexpected tag");
        return root;
    }

private:
    std::vector<Token> t;
    size_t i = 0;

    // Looking past the end yields the last token, End, so callers need no range checks. This needs
    // a list that is not empty, which Lexer::run provides.
    const Token &peek(size_t ahead = 0) const { return t[std::min(i + ahead, t.size() - 1)]; }
    // The returned reference stays valid while parsing goes on, because the token list does not
    // change after construction. Several methods read tok.value or tok.line after they have parsed
    // further.
    const Token &take() { return t[std::min(i++, t.size() - 1)]; }
    [[noreturn]] void error(const std::string &message) const {
        throw TemplateError(QString::fromStdString(message), peek().line);
    }
    bool isOp(const char *op, size_t ahead = 0) const {
        return peek(ahead).type == Tok::Op && peek(ahead).value == op;
    }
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
    // Takes a Name token as it is, keywords included, since the Lexer does not mark them.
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
                // The message names the last stop word, so callers put the word that closes the
                // statement at the end of the list: elif, else, endif.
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
                // The keyword is the token after the opening mark, which is still at i.
                const Token &kw = peek(1);
                if (kw.type != Tok::Name)
                    error("expected a statement name");
                // Has to be asked before parseStatement, which knows no closing words and would
                // report endif as unknown.
                if (std::find(stops.begin(), stops.end(), kw.value) != stops.end()) {
                    i += 1; // leave on the keyword
                    stop = kw.value;
                    return;
                }
                // Steps over the opening mark and the keyword, so parseStatement begins with what
                // follows the keyword.
                i += 2;
                block->children.push_back(parseStatement(kw.value, kw.line));
                continue;
            }
            error("unexpected token");
        }
    }

    NodePtr parseStatement(const std::string &kw, int line) {
        // Nested blocks recurse through here by way of parseBody, so they count against the same
        // limit as nested expressions.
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
            // The first filter of the tag has no value in front of it, so it gets an empty
            // literal. parseFilterChain then stacks further filters on top, and renderNode feeds
            // the captured text through the chain.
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
            // parseBody stops on the closing keyword; this steps over it, and the end of that tag
            // is taken next. The other statements with a body follow the same pattern.
            ++i;
            expectCloseStmt();
            return n;
        }
        // The tags around a generation have no effect on the output: the body comes back as a
        // plain block and renders in the scope around it.
        if (kw == "generation") {
            expectCloseStmt();
            auto body = makeNode(Node::Type::Block, line);
            std::string stop;
            parseBody(body, {"endgeneration"}, stop);
            ++i;
            expectCloseStmt();
            return body;
        }
        // Whether a loop surrounds the tag is not checked here. Outside a loop the signal reaches
        // Template::render, which turns it into an error.
        if (kw == "break" || kw == "continue") {
            expectCloseStmt();
            return makeNode(kw == "break" ? Node::Type::Break : Node::Type::Continue, line);
        }
        // These words are statements in Jinja, so they get a message of their own in place of
        // "unknown statement".
        if (kw == "include" || kw == "import" || kw == "from" || kw == "extends" || kw == "block")
            throw TemplateError(QStringLiteral("“%1” is not available in chat templates").arg(QString::fromStdString(kw)), line);
        throw TemplateError(QStringLiteral("unknown statement “%1”").arg(QString::fromStdString(kw)), line);
    }

    NodePtr parseIf(int line) {
        auto n = makeNode(Node::Type::If, line);
        auto cond = parseExpression();
        expectCloseStmt();
        for (;;) {
            auto body = makeNode(Node::Type::Block, line);
            std::string stop;
            parseBody(body, {"elif", "else", "endif"}, stop);
            // A condition and its body are added as a pair, which renderNode walks in steps of
            // two.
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
                // After else just endif ends the body. An elif at this point is handed to
                // parseStatement and reported as unknown.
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
        // The loop names may stand in parentheses, as in for (k, v) in pairs.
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
        // Read without the inline if. In "for m in messages if m.role" a full ternary would take
        // the if as its own condition, and the loop filter below would find nothing.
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
        // The else part belongs to the loop and not to an if: renderFor runs it when there was no
        // item to loop over.
        if (stop == "else") {
            expectCloseStmt();
            n->c = makeNode(Node::Type::Block, line);
            parseBody(n->c, {"endfor"}, stop);
            ++i;
        }
        expectCloseStmt();
        return n;
    }

    // Three forms share the keyword and are told apart by what follows the first name: a point for
    // an attribute of a namespace, the end of the tag for a block whose output becomes the value,
    // and otherwise one or more names with an equals sign.
    NodePtr parseSet(int line) {
        std::string target = takeName();
        if (isOp(".")) {
            ++i;
            // name2 marks this form for renderNode. The plain form leaves it empty and puts its
            // targets into names.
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
        // No equals sign follows, so the value is the rendered text up to endset. Such a text
        // cannot be split over several names.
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
        // parseExpression and not parseTernary, so that the right side may be a bare tuple: in
        // "set a, b = 1, 2" it becomes a list of two, which renderNode unpacks.
        n->a = parseExpression();
        expectCloseStmt();
        return n;
    }

    NodePtr parseMacro(int line) {
        auto n = makeNode(Node::Type::Macro, line);
        n->name = takeName();
        expectOp("(");
        // names and children grow together here: parameter k has its default in children[k]. The
        // null for a parameter without a default keeps the two in step, and makeMacro relies on
        // it.
        while (!isOp(")")) {
            n->names.push_back(takeName());
            if (isOp("=")) {
                ++i;
                n->children.push_back(parseTernary());
            } else {
                n->children.push_back(nullptr);
            }
            // A comma may also stand before the closing parenthesis, as the loop condition is
            // tested again right after it.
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
        // There is no tuple type; a tuple becomes a list.
        auto list = makeNode(Node::Type::ListLit, first->line);
        list->children.push_back(first);
        while (isOp(",")) {
            ++i;
            // A comma at the end of the tag is allowed, so "1," gives a list with one item.
            if (peek().type == Tok::CloseExpr || peek().type == Tok::CloseStmt)
                break;
            list->children.push_back(parseTernary());
        }
        return list;
    }

    int nesting = 0;
    // Bounds the recursion, so that a hostile depth of brackets ends in an error before the call
    // stack runs out. One pair of parentheses passes parseTernary, parseNot and parseUnary and
    // costs three counts, so roughly 50 nested pairs reach the limit of 150.
    struct NestingGuard {
        Parser &p;
        explicit NestingGuard(Parser &parser) : p(parser) {
            if (++p.nesting > 150)
                p.error("the template nests too deeply");
        }
        ~NestingGuard() { --p.nesting; }
    };

    NodePtr parseTernary() {
        NestingGuard guard(*this);
        auto value = parseOr();
        // At this point the value is already parsed and turns out to be the left part of "value if
        // condition". A second if after a finished one wraps the result once more.
        while (isName("if")) {
            const int line = peek().line;
            ++i;
            // The condition is read with parseOr, so that an if or else behind it is left to this
            // method.
            auto cond = parseOr();
            auto n = makeNode(Node::Type::Ternary, line);
            n->a = cond;
            n->b = value;
            if (isName("else")) {
                ++i;
                // Recursing makes a chain group to the right: "x if a else y if b else z" tries a,
                // then b, and falls back to z. Without an else, c stays null and the result is
                // undefined.
                n->c = parseTernary();
            }
            value = n;
        }
        return value;
    }

    // For loops: no inline if (it is the loop filter).
    NodePtr parseTernaryFree() { return parseOr(); }

    NodePtr binary(const std::string &op, NodePtr l, NodePtr r, int line) {
        auto n = makeNode(Node::Type::Binary, line);
        n->name = op;
        n->a = std::move(l);
        n->b = std::move(r);
        return n;
    }

    // Loosest of the binary operators. The loop joins to the left, and evalNode decides at run
    // time whether the right side is evaluated at all.
    NodePtr parseOr() {
        auto l = parseAnd();
        while (isName("or")) {
            int line = take().line;
            l = binary("or", l, parseAnd(), line);
        }
        return l;
    }

    NodePtr parseAnd() {
        auto l = parseNot();
        while (isName("and")) {
            int line = take().line;
            l = binary("and", l, parseNot(), line);
        }
        return l;
    }

    // Binds looser than a comparison, so "not a == b" negates the result of a == b. The recursion
    // accepts several nots in a row.
    NodePtr parseNot() {
        NestingGuard guard(*this);
        if (isName("not")) {
            int line = take().line;
            auto n = makeNode(Node::Type::Unary, line);
            n->name = "not";
            n->a = parseNot();
            return n;
        }
        return parseCompare();
    }

    NodePtr parseCompare() {
        auto l = parseMath1();
        for (;;) {
            const Token &tok = peek();
            if (tok.type == Tok::Op &&
                (tok.value == "==" || tok.value == "!=" || tok.value == "<" || tok.value == ">" || tok.value == "<=" || tok.value == ">=")) {
                std::string op = take().value;
                l = binary(op, l, parseMath1(), tok.line);
            } else if (isName("in")) {
                int line = take().line;
                l = binary("in", l, parseMath1(), line);
            } else if (isName("not") && isName("in", 1)) {
                // Both words must be there before either is taken. The pair becomes the single
                // operator "not in", which binaryOp handles beside "in".
                int line = take().line;
                ++i;
                l = binary("not in", l, parseMath1(), line);
            } else {
                return l;
            }
        }
    }

    NodePtr parseMath1() {
        auto l = parseConcat();
        while (isOp("+") || isOp("-")) {
            // The reference is still good after parseConcat has moved on, as the tokens stay where
            // they are.
            const Token &tok = take();
            l = binary(tok.value, l, parseConcat(), tok.line);
        }
        return l;
    }

    // As in Jinja, ~ binds tighter than + but looser than *, so "a" ~ 2 * 3 joins the text with 6
    // and gives "a6".
    NodePtr parseConcat() {
        auto l = parseMath2();
        while (isOp("~")) {
            int line = take().line;
            l = binary("~", l, parseMath2(), line);
        }
        return l;
    }

    NodePtr parseMath2() {
        auto l = parsePow();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            const Token &tok = take();
            l = binary(tok.value, l, parsePow(), tok.line);
        }
        return l;
    }

    // Chains group to the left, as in Jinja and unlike Python: 2 ** 3 ** 2 is 8 ** 2, which is 64.
    NodePtr parsePow() {
        auto l = parseUnary(true);
        while (isOp("**")) {
            int line = take().line;
            l = binary("**", l, parseUnary(true), line);
        }
        return l;
    }

    // Filters belong to the operand with its sign. For -1|abs the inner call reads just the 1, the
    // minus is wrapped around it, and the outer call then adds the filter, so abs sees -1.
    NodePtr parseUnary(bool withFilter) {
        NestingGuard guard(*this);
        NodePtr node;
        if (isOp("-") || isOp("+")) {
            const Token &tok = take();
            node = makeNode(Node::Type::Unary, tok.line);
            node->name = tok.value;
            node->a = parseUnary(false);
        } else {
            // Attributes, subscripts and calls bind tighter than the sign and the filters, so they
            // are taken before either.
            node = parsePostfix(parsePrimary());
        }
        // Filters also bind tighter than the binary operators: in a ~ b|upper just b is raised.
        if (withFilter)
            node = parseFilterChain(node);
        return node;
    }

    NodePtr parsePrimary() {
        // Still valid after the index has moved on, so the cases below read its value and line
        // late.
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
            // The Lexer passes digits alone, without sign or underscores, which is the form
            // from_chars accepts.
            std::from_chars(tok.value.data(), tok.value.data() + tok.value.size(), v);
            n->literal = Value(v);
            return n;
        }
        case Tok::Float: {
            ++i;
            auto n = makeNode(Node::Type::Literal, tok.line);
            double v = 0;
            std::from_chars(tok.value.data(), tok.value.data() + tok.value.size(), v);
            n->literal = Value(v);
            return n;
        }
        case Tok::Name: {
            ++i;
            // Starts as a literal for the constants, in Jinja's and in Python's spelling, and
            // changes to a Name node for other words. The constants are therefore not looked up,
            // and a variable called true cannot be read.
            auto n = makeNode(Node::Type::Literal, tok.line);
            if (tok.value == "true" || tok.value == "True") {
                n->literal = Value(true);
            } else if (tok.value == "false" || tok.value == "False") {
                n->literal = Value(false);
            } else if (tok.value == "none" || tok.value == "None") {
                n->literal = Value::none();
            } else {
                n->type = Node::Type::Name;
                n->name = tok.value;
            }
            return n;
        }
        case Tok::Op:
            if (tok.value == "(") {
                ++i;
                // An empty pair of parentheses is an empty tuple, kept as an empty list.
                if (isOp(")")) {
                    ++i;
                    return makeNode(Node::Type::ListLit, tok.line);
                }
                auto inner = parseTernary();
                // The comma makes the tuple and not the parentheses: (a) is just a, while (a,) is
                // a list of one.
                if (isOp(",")) {
                    auto list = makeNode(Node::Type::ListLit, tok.line);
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
                // Testing for the bracket before each item allows an empty list and a comma after
                // the last item.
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
                    // Keys are expressions too, so {name: 1} uses the value of the variable name.
                    // Whether the key is text is checked when the literal is evaluated.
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
        // Tokens for opening and closing marks have no text, so an empty value is reported as the
        // end of the tag.
        error("unexpected " + (tok.value.empty() ? std::string("end of tag") : "'" + tok.value + "'"));
    }

    void parseCallArguments(const NodePtr &call) {
        // "(" already taken. Positional args in children, keyword ones in
        // names/children after a marker: names[k] pairs with the last
        // names.size() children.
        std::vector<NodePtr> positional, keyword;
        while (!isOp(")")) {
            // A name is a keyword just when a single "=" follows. "==" is a token of its own, so
            // f(a == b) passes a comparison as a positional argument.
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
        // Keyword values go behind the positional ones. evalArguments finds the border by taking
        // names.size() off the number of children, so the two lists must be filled together.
        call->children = positional;
        call->children.insert(call->children.end(), keyword.begin(), keyword.end());
    }

    // Each suffix wraps what was read so far, so a.b[0](x) becomes a call of a subscript of an
    // attribute. The loop ends at the first token that is no suffix.
    NodePtr parsePostfix(NodePtr node) {
        for (;;) {
            if (isOp(".")) {
                int line = take().line;
                auto n = makeNode(Node::Type::Attr, line);
                // After a point a number is accepted too and becomes an attribute named by its
                // digits.
                if (peek().type == Tok::Int)
                    n->name = take().value;
                else
                    n->name = takeName();
                n->a = node;
                node = n;
            } else if (isOp("[")) {
                int line = take().line;
                // The parts are start, stop and step, and each colon moves on to the next one. In
                // x[1:] just the first is set, in x[::2] just the third; an empty part stays null
                // and gets its default in sliceOf.
                NodePtr parts[3];
                bool isSlice = false;
                int part = 0;
                while (!isOp("]")) {
                    if (isOp(":")) {
                        ++i;
                        isSlice = true;
                        // A third colon has to fail here, as parts has room for three entries.
                        if (++part > 2)
                            error("too many ':' in a slice");
                        continue;
                    }
                    parts[part] = parseTernary();
                }
                ++i;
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

    // Filters and tests share one loop and apply from left to right: in x|trim is defined the test
    // looks at the trimmed value. The newest node is the outermost one and holds the earlier steps
    // in a.
    NodePtr parseFilterChain(NodePtr node) {
        for (;;) {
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
                    // A test may take one argument without parentheses, as in "n is divisibleby
                    // 3". The words left out in the condition go on with the expression around the
                    // test: in "x is defined and y" the "and" is no argument.
                    const Token &next = peek();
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

// ---------------------------------------------------------------- Interpreter

struct Scope {
    // Scopes form a chain from the inside out, and an inner one keeps its parents alive.
    std::shared_ptr<Scope> parent;
    std::unordered_map<std::string, Value> vars;

    // The nearest scope that has the name wins, so a loop variable hides an outer one. Assignments
    // do not search: renderNode writes them to the scope it was given.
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

// Walks the tree for one render. render and renderNode write statements to an output string, while
// eval and evalNode work out expressions; macros lead from the second group back into the first.
// The counters belong to a single render, so Template::render makes a new object for each call.
class Interpreter {
public:
    // Line of the node being worked on. Built-in functions have no node, so raise_exception reads
    // its line from here.
    int line = 0;
    // Number of calls now running, counted by callValue.
    int depth = 0;
    // A template is outside input: bound the work a render may do.
    int64_t iterations = 0;
    // Counts the rounds of all loops in a render together, so nested loops multiply against it: a
    // loop of 1000 inside one of 1000 makes 1,001,000 rounds and goes over.
    static constexpr int64_t kMaxIterations = 1'000'000;

    // Sets the line while a node is at work and restores the outer one afterwards, also when an
    // exception passes through. A node without a line keeps the line of its surroundings.
    struct LineGuard {
        Interpreter &in;
        int saved;
        LineGuard(Interpreter &interp, int line) : in(interp), saved(interp.line) {
            if (line > 0)
                in.line = line;
        }
        ~LineGuard() { in.line = saved; }
    };

    void render(const NodePtr &block, const ScopePtr &scope, std::string &out);
    // The way into evalNode for nodes at any depth. The innermost eval catches a Failure first and
    // notes its line; the outer ones find it set and pass the exception on.
    Value eval(const NodePtr &node, const ScopePtr &scope) {
        try {
            return evalNode(node, scope);
        } catch (Failure &f) {
            if (f.line == 0)
                f.line = node->line;
            throw;
        }
    }

private:
    Value evalNode(const NodePtr &node, const ScopePtr &scope);
    void renderNode(const NodePtr &node, const ScopePtr &scope, std::string &out);
    Value callValue(const Value &callee, Arguments &args);
    Value attribute(const Value &object, const std::string &name);
    Value item(const Value &object, const Value &key);
    Value applyFilter(const std::string &name, const Value &value, Arguments &args, const ScopePtr &scope);
    bool applyTest(const std::string &name, const Value &value, Arguments &args);
    Value binaryOp(const std::string &op, const Value &l, const Value &r);
    Arguments evalArguments(const NodePtr &call, const ScopePtr &scope);
    Value makeMacro(const NodePtr &node, const ScopePtr &scope);
    void renderFor(const NodePtr &node, const ScopePtr &scope, std::string &out);
};

namespace {

// Gives the items of a value as a list, copied so that the caller may sort or reverse them. A
// dictionary gives its keys and text its characters. Undefined gives no items, so a loop over a
// missing variable is skipped, while none is an error.
std::vector<Value> iterate(const Value &v) {
    if (v.isList())
        return v.list();
    if (v.isDict()) {
        std::vector<Value> keys;
        for (const auto &item : v.dict().items)
            keys.emplace_back(item.first);
        return keys;
    }
    if (v.isString()) {
        std::vector<Value> chars;
        const std::string &s = v.string();
        size_t pos = 0;
        while (pos < s.size()) {
            size_t start = pos;
            // next moves pos over one whole character, so a piece may have several bytes.
            utf8::next(s, pos);
            chars.emplace_back(s.substr(start, pos - start));
        }
        return chars;
    }
    if (v.isUndefined())
        return {};
    fail(std::string("a ") + v.typeName() + " cannot be iterated");
}

// Strict about kinds: text is not converted here, just by the int filter. The name passed in what
// starts the error message.
int64_t toInt(const Value &v, const char *what) {
    if (v.isInt())
        return v.integer();
    if (v.isBool())
        return v.boolean() ? 1 : 0;
    if (v.isFloat()) {
        // Truncates toward zero, as Python's int does: -2.7 gives -2.
        const double d = std::trunc(v.number());
        // The limits are -2^63, which fits, and 2^63, which is one too many, hence >= on one side
        // and < on the other. Converting a double outside them is undefined in C++. Writing the
        // test with a negation also catches NaN, for which both comparisons are false.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            fail(std::string(what) + " needs an integer within 64 bits");
        return int64_t(d);
    }
    fail(std::string(what) + " needs an integer, not a " + v.typeName());
}

// Python counts the four separators 0x1C to 0x1F as white space as well, so strip and split do
// too.
bool isWhite(uint32_t cp) { return utf8::isSpace(cp) || cp == 0x1C || cp == 0x1D || cp == 0x1E || cp == 0x1F; }

// Works on whole characters and not on bytes, so a set with wide characters cannot cut one in
// half. chars is a set and not a prefix: stripping "ab" from "abba" leaves nothing. If chars is no
// text, white space is stripped.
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
    // b and e enclose what stays, as character indexes. Each loop checks them against the other,
    // so text that is stripped completely ends with b equal to e and gives an empty result.
    size_t b = 0, e = cps.size();
    if (left)
        while (b < e && strip(cps[b]))
            ++b;
    if (right)
        while (e > b && strip(cps[e - 1]))
            --e;
    // An index after the last character has no entry in starts and means the end of the text. For
    // " ab " b is 1 and e is 3, so bytes 1 to 3 are kept, which is "ab".
    const size_t from = b < starts.size() ? starts[b] : s.size();
    const size_t to = e < starts.size() ? starts[e] : s.size();
    return s.substr(from, to - from);
}

// A negative count replaces without a limit. The search goes on behind each match, so matches do
// not overlap and inserted text is not searched again: replacing "aa" by "b" in "aaa" gives "ba".
std::string replaceAll(const std::string &s, const std::string &from, const std::string &to, int64_t count) {
    std::string out;
    if (from.empty()) {
        // Python inserts between every character.
        size_t p = 0;
        int64_t n = 0;
        // Runs once more than there are characters, to insert after the last one too: "ab" with
        // "-" gives "-a-b-". An empty text still gets one insertion.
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
    while ((count < 0 || n < count) && (pos = s.find(from, prev)) != std::string::npos) {
        out.append(s, prev, pos - prev);
        out += to;
        prev = pos + from.size();
        ++n;
    }
    // What is left after the last match, or the whole text if there was none.
    out.append(s, prev, std::string::npos);
    return out;
}

// Two different rules, as in Python. Without a separator, runs of white space divide the text and
// no empty pieces arise. With one, each occurrence divides, so "a,,b" gives "a", "" and "b". A
// negative maxsplit sets no limit.
Value splitString(const std::string &s, const Value &sepValue, int64_t maxsplit) {
    List result;
    if (sepValue.isNone() || sepValue.isUndefined()) {
        size_t p = 0;
        auto skipSpace = [&] {
            while (p < s.size()) {
                // next moves q, and p follows just when the character was white space. So p stops
                // on the first byte of the next word.
                size_t q = p;
                if (!isWhite(utf8::next(s, q)))
                    break;
                p = q;
            }
        };
        // Leading white space is skipped first, otherwise the list would begin with an empty
        // piece. Text of white space alone leaves the list empty.
        skipSpace();
        while (p < s.size()) {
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
    // The list holds one piece for each split made so far, so its size is compared with the limit.
    // With a limit of 1, "a,b,c" gives "a" and "b,c".
    while ((maxsplit < 0 || int64_t(result.size()) < maxsplit) && (pos = s.find(sep, prev)) != std::string::npos) {
        result.emplace_back(s.substr(prev, pos - prev));
        prev = pos + sep.size();
    }
    // The rest is added even when it is empty, so "a," gives "a" and "".
    result.emplace_back(s.substr(prev));
    return Value(std::move(result));
}

// Raises a letter that follows something other than a letter and lowers the rest. An apostrophe
// ends a word too, as in Python: "don't" becomes "Don'T".
std::string titleCase(const std::string &s) {
    QString q = QString::fromStdString(s);
    bool previousCased = false;
    for (qsizetype i = 0; i < q.size(); ++i) {
        QChar c = q[i];
        if (c.isLetter()) {
            q[i] = previousCased ? c.toLower() : c.toUpper();
            previousCased = true;
        } else {
            previousCased = false;
        }
    }
    return q.toStdString();
}

// Lowers the whole text before raising the first character, so "hELLO wORLD" becomes "Hello
// world".
std::string capitalize(const std::string &s) {
    QString q = QString::fromStdString(s).toLower();
    if (!q.isEmpty())
        q[0] = q[0].toUpper();
    return q.toStdString();
}


// Appends to one string through all levels. depth serves the indentation as well as the limit that
// stops a namespace which contains itself. With indent 0 the output is a single line.
void toJson(const Value &v, std::string &out, int indent, int depth, const std::string &itemSep, const std::string &keySep,
            bool sortKeys) {
    if (depth > 100)
        fail("the value nests too deeply for tojson");
    // Checked at each value, because shared lists can make the text far larger than the data in
    // memory.
    if (out.size() > kMaxPrintedValue)
        fail("the value is too large for tojson");
    switch (v.kind()) {
    case Value::Kind::Undefined:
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
        // JSON has no such numbers; the words are the ones Python's json module writes.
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
        if (list.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (size_t i = 0; i < list.size(); ++i) {
            if (i)
                out += itemSep;
            // Items sit one level deeper than the bracket that closes them. With an indent of 2,
            // items of the outermost list get two spaces and its closing bracket none.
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
        // A copy, so that sorting the keys does not reorder the template's own dictionary.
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

// Gives -1, 0 or 1 and is the one order behind the operators <, >, <= and >=, the tests and the
// sort, min and max filters. Text compares byte by byte, which for UTF-8 is the order of the code
// points. Kinds that have no common order are an error, while equals just calls them different.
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
        // The first difference decides. If one list is the beginning of the other, the shorter one
        // is less: [1, 2] < [1, 3] and [1] < [1, 0].
        for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
            if (int c = compareValues(x[i], y[i]))
                return c;
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    fail(std::string("cannot compare a ") + a.typeName() + " with a " + b.typeName());
}

// One pass over the source, so the "&" of an entity just written is not escaped again.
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

// Python-style index into a sequence of n items.
int64_t normalizeIndex(int64_t index, size_t n) { return index < 0 ? index + int64_t(n) : index; }

// Follows Python's slices for text and lists; text is cut by characters. A bound that is undefined
// or none gets a default that depends on the direction of the step.
Value sliceOf(const Value &v, const Value &startV, const Value &stopV, const Value &stepV) {
    const int64_t step = (stepV.isUndefined() || stepV.isNone()) ? 1 : toInt(stepV, "a slice");
    if (step == 0)
        fail("slice step cannot be zero");
    std::vector<Value> items;
    std::vector<std::string> chars;
    const bool isString = v.isString();
    size_t n;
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
    // A negative bound counts from the end, and the result is clamped, so bounds outside the
    // sequence shorten the slice and do not fail. For "abcd"[-3:] the start is -3 + 4 = 1, which
    // gives "bcd". The fallback is returned as it is.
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
        // Going backwards the bounds move down by one: -1 stands for the place before the first
        // item. For "abc"[::-1] the start is 2 and the stop is -1, so i takes 2, 1 and 0.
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
    return isString ? Value(std::move(outString)) : Value(std::move(outList));
}

std::string pyFormat(const std::string &format, const std::vector<Value> &args) {
    // printf-style "%s", "%d", "%%" for the format filter and the % operator.
    std::string out;
    size_t arg = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        // A "%" at the very end has no letter after it and is copied as text.
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        char spec = format[++i];
        if (spec == '%') {
            out += '%';
            continue;
        }
        // Too few arguments are an error; extra ones are ignored.
        if (arg >= args.size())
            fail("not enough arguments for the format");
        const Value &v = args[arg++];
        if (spec == 's')
            out += v.toText();
        else if (spec == 'd' || spec == 'i')
            out += std::to_string(toInt(v, "%d"));
        else if (spec == 'r')
            out += v.repr();
        else
            fail(std::string("unsupported format '%") + spec + "'");
    }
    return out;
}

std::string strftimeNow(const std::string &format) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills a struct of this call. Plain localtime returns shared storage, which another thread
    // could overwrite.
    localtime_r(&now, &local);
    if (format.empty())
        return {};
    // strftime writes into a buffer of fixed size, so room is guessed from the format: "%Y-%m-%d"
    // has 8 characters and gets 8 * 8 + 64 = 128 bytes. The return value is the length without the
    // closing zero, to which the buffer is cut.
    std::string buffer(format.size() * 8 + 64, '\0');
    const size_t n = std::strftime(buffer.data(), buffer.size(), format.c_str(), &local);
    buffer.resize(n);
    return buffer;
}

} // namespace

// Finds a method or dictionary member by name. A method comes back as a function value bound to
// its object, and callValue runs it later. An unknown name gives undefined and no error, so
// templates can test for a member with "is defined"; calling it does fail.
Value Interpreter::attribute(const Value &object, const std::string &name) {
    if (object.isString()) {
        // The lambdas below capture this copy by value, because the object may be a temporary that
        // is gone when the function is called.
        const std::string s = object.string();
        auto method = [&](Function fn) { return Value::makeFunction(std::move(fn)); };
        if (name == "upper")
            return method([s](Interpreter &, Arguments &) { return Value(utf8::toUpper(s)); });
        if (name == "lower")
            return method([s](Interpreter &, Arguments &) { return Value(utf8::toLower(s)); });
        if (name == "strip" || name == "lstrip" || name == "rstrip") {
            // The plain strip is neither of the two other names, so both flags are true for it.
            const bool left = name != "rstrip", right = name != "lstrip";
            return method([s, left, right](Interpreter &, Arguments &a) { return Value(stripChars(s, a.get(0, "chars"), left, right)); });
        }
        if (name == "split")
            return method([s](Interpreter &, Arguments &a) {
                Value max = a.get(1, "maxsplit", Value(-1));
                return splitString(s, a.get(0, "sep", Value::none()), toInt(max, "split"));
            });
        if (name == "startswith" || name == "endswith") {
            const bool starts = name == "startswith";
            return method([s, starts](Interpreter &, Arguments &a) {
                Value arg = a.get(0, "prefix");
                // As in Python several choices may be given at once; a single text is put into a
                // list of one, and the first match answers.
                std::vector<Value> options = arg.isList() ? arg.list() : std::vector<Value>{arg};
                for (const Value &o : options) {
                    if (!o.isString())
                        fail("startswith/endswith need text");
                    const std::string &x = o.string();
                    // For the beginning, compare looks at no more than the text has, so a longer
                    // prefix simply differs. For the end, the size has to be checked first or the
                    // subtraction would wrap.
                    if (starts ? s.compare(0, x.size(), x) == 0
                               : (s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0))
                        return Value(true);
                }
                return Value(false);
            });
        }
        if (name == "replace")
            return method([s](Interpreter &, Arguments &a) {
                Value from = a.get(0, "old"), to = a.get(1, "new");
                if (!from.isString() || !to.isString())
                    fail("replace needs text");
                return Value(replaceAll(s, from.string(), to.string(), toInt(a.get(2, "count", Value(-1)), "replace")));
            });
        if (name == "title")
            return method([s](Interpreter &, Arguments &) { return Value(titleCase(s)); });
        if (name == "capitalize")
            return method([s](Interpreter &, Arguments &) { return Value(capitalize(s)); });
        if (name == "find" || name == "rfind" || name == "count" || name == "index") {
            const std::string which = name;
            return method([s, which](Interpreter &, Arguments &a) {
                Value sub = a.get(0, "sub");
                if (!sub.isString())
                    fail(which + " needs text");
                const std::string &x = sub.string();
                if (which == "count") {
                    // An empty text is found before each character and at the end, so "ab" counts
                    // 3, as in Python. The loop below cannot handle it, as p would not advance.
                    if (x.empty())
                        return Value(int64_t(utf8::length(s) + 1));
                    int64_t n = 0;
                    for (size_t p = s.find(x); p != std::string::npos; p = s.find(x, p + x.size()))
                        ++n;
                    return Value(n);
                }
                // index searches like find and differs just when nothing is found: it fails where
                // find gives -1.
                const size_t p = which == "rfind" ? s.rfind(x) : s.find(x);
                if (p == std::string::npos) {
                    if (which == "index")
                        fail("substring not found");
                    return Value(int64_t(-1));
                }
                // Positions are found in bytes but given in characters. In "éa" the a is at byte
                // 2, and the text before it has one character, so the result is 1.
                return Value(int64_t(utf8::length(std::string_view(s).substr(0, p))));
            });
        }
        if (name == "join")
            return method([s](Interpreter &, Arguments &a) {
                std::string out;
                bool first = true;
                for (const Value &v : iterate(a.get(0, "iterable"))) {
                    // The text the method belongs to goes between the items. They are written with
                    // toText, so numbers can be joined without converting them first.
                    if (!first)
                        out += s;
                    first = false;
                    out += v.toText();
                }
                return Value(std::move(out));
            });
        if (name == "splitlines")
            return method([s](Interpreter &, Arguments &) {
                List lines;
                size_t start = 0;
                for (size_t p = 0; p < s.size(); ++p) {
                    if (s[p] == '\n' || s[p] == '\r') {
                        lines.emplace_back(s.substr(start, p - start));
                        // "\r\n" is one line break, so its second half is skipped.
                        if (s[p] == '\r' && p + 1 < s.size() && s[p + 1] == '\n')
                            ++p;
                        start = p + 1;
                    }
                }
                // A line break at the very end starts no further line: "a\n" gives just "a".
                if (start < s.size())
                    lines.emplace_back(s.substr(start));
                return Value(std::move(lines));
            });
        if (name == "isdigit" || name == "isalpha" || name == "isalnum" || name == "isspace" || name == "isupper" ||
            name == "islower") {
            const std::string which = name;
            return method([s, which](Interpreter &, Arguments &) {
                QString q = QString::fromStdString(s);
                if (q.isEmpty())
                    return Value(false);
                // The upper and lower tests ignore characters without case but need at least one
                // that has it: "A1" is upper, "12" is neither. The loop rejects the wrong case,
                // and this flag notes that a cased letter was seen.
                bool cased = false;
                for (QChar c : q) {
                    if (which == "isdigit" && !c.isDigit())
                        return Value(false);
                    if (which == "isalpha" && !c.isLetter())
                        return Value(false);
                    if (which == "isalnum" && !c.isLetterOrNumber())
                        return Value(false);
                    if (which == "isspace" && !c.isSpace())
                        return Value(false);
                    if (which == "isupper" && c.isLower())
                        return Value(false);
                    if (which == "islower" && c.isUpper())
                        return Value(false);
                    cased = cased || c.isUpper() || c.isLower();
                }
                if ((which == "isupper" || which == "islower") && !cased)
                    return Value(false);
                return Value(true);
            });
        }
        if (name == "format")
            return method([s](Interpreter &, Arguments &a) {
                // "{}" / "{0}" / "{name}" replacement fields.
                std::string out;
                // Counts the empty fields, which take the positional arguments in turn.
                size_t auto_ = 0;
                for (size_t i = 0; i < s.size(); ++i) {
                    // Doubled braces stand for one brace and must be handled before the search for
                    // a field, which would take the first of them as its beginning.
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
                    // Empty fields take the next positional argument, digits choose one by index,
                    // and other names are looked up among the keyword arguments. A field without a
                    // matching argument stays undefined and writes nothing.
                    Value v;
                    if (field.empty())
                        v = a.get(auto_++, "");
                    else if (std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }))
                        v = a.get(size_t(std::stoul(field)), "");
                    else
                        v = a.get(SIZE_MAX, field);
                    out += v.toText();
                    // Leaves i on the closing brace, which the loop then steps over.
                    i = end;
                }
                return Value(std::move(out));
            });
        return Value();
    }
    if (object.isDict()) {
        // A key wins over a method of the same name, so a dictionary with a member called items
        // gives that member.
        if (const Value *v = object.dict().find(name))
            return *v;
        // Namespaces have no methods, so a name that was not set is undefined.
        if (object.isNamespace())
            return Value();
        // The functions below work on a copy taken now, so they do not depend on the object
        // staying alive until the call.
        const Dict dict = object.dict();
        if (name == "items")
            return Value::makeFunction([dict](Interpreter &, Arguments &) {
                List out;
                for (const auto &[k, v] : dict.items)
                    out.emplace_back(List{Value(k), v});
                return Value(std::move(out));
            });
        if (name == "keys")
            return Value::makeFunction([dict](Interpreter &, Arguments &) {
                List out;
                for (const auto &item : dict.items)
                    out.emplace_back(item.first);
                return Value(std::move(out));
            });
        if (name == "values")
            return Value::makeFunction([dict](Interpreter &, Arguments &) {
                List out;
                for (const auto &item : dict.items)
                    out.push_back(item.second);
                return Value(std::move(out));
            });
        if (name == "get")
            return Value::makeFunction([dict](Interpreter &, Arguments &a) {
                // Keys are text, so a key of another kind is not found and gives the default.
                // Without a default the result is none, as in Python, and not undefined.
                Value key = a.get(0, "key");
                if (key.isString())
                    if (const Value *v = dict.find(key.string()))
                        return *v;
                return a.get(1, "default", Value::none());
            });
        return Value();
    }
    if (object.isList()) {
        const List list = object.list();
        if (name == "index")
            return Value::makeFunction([list](Interpreter &, Arguments &a) {
                Value x = a.get(0, "value");
                // Uses equals, so 1 finds 1.0 and nested lists compare by content.
                for (size_t i = 0; i < list.size(); ++i)
                    if (list[i].equals(x))
                        return Value(int64_t(i));
                fail("value is not in the list");
            });
        if (name == "count")
            return Value::makeFunction([list](Interpreter &, Arguments &a) {
                Value x = a.get(0, "value");
                int64_t n = 0;
                for (const Value &v : list)
                    n += v.equals(x) ? 1 : 0;
                return Value(n);
            });
        return Value();
    }
    return Value();
}

Value Interpreter::item(const Value &object, const Value &key) {
    if (object.isDict()) {
        if (key.isString()) {
            if (const Value *v = object.dict().find(key.string()))
                return *v;
            return attribute(object, key.string());
        }
        if (key.isNumber()) {
            // Dictionaries from JSON only have text keys.
            return Value();
        }
        return Value();
    }
    if (object.isList()) {
        if (!key.isInt() && !key.isBool())
            fail("list indices must be integers");
        // In a list of 3 the index -1 becomes 2, while -4 becomes -1 and is caught as out of
        // range.
        const int64_t i = normalizeIndex(toInt(key, "an index"), object.list().size());
        if (i < 0 || size_t(i) >= object.list().size())
            return Value();
        return object.list()[size_t(i)];
    }
    if (object.isString()) {
        if (key.isString())
            return attribute(object, key.string());
        const std::string &s = object.string();
        const int64_t i = normalizeIndex(toInt(key, "an index"), utf8::length(s));
        if (i < 0 || size_t(i) >= utf8::length(s))
            return Value();
        // The index counts characters, so it is turned into a byte offset, and next finds where
        // that character ends.
        const size_t from = utf8::offsetOf(s, size_t(i));
        size_t to = from;
        utf8::next(s, to);
        return Value(s.substr(from, to - from));
    }
    return Value();
}

Arguments Interpreter::evalArguments(const NodePtr &call, const ScopePtr &scope) {
    Arguments args;
    args.line = call->line;
    const size_t keywordCount = call->names.size();
    // Reverses the layout of parseCallArguments: the last children belong to the names. Values are
    // worked out in the order positional, then keyword.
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
    // A macro that calls itself without end would use up the stack, so the depth is limited to
    // 200.
    if (++depth > 200) {
        // The guard that takes the count back does not exist yet at this point.
        --depth;
        fail("too many nested calls");
    }
    // Lowers the count when the function returns or throws.
    struct DepthGuard {
        int &d;
        ~DepthGuard() { --d; }
    } guard{depth};
    return callee.function()(*this, args);
}

Value Interpreter::makeMacro(const NodePtr &node, const ScopePtr &definition) {
    // The macro is stored in the scope that defines it. A strong pointer back to that scope would
    // form a ring of owners that is never freed.
    std::weak_ptr<Scope> weakScope = definition;
    NodePtr macro = node;
    return Value::makeFunction([macro, weakScope](Interpreter &in, Arguments &args) {
        ScopePtr parent = weakScope.lock();
        // Each call has a scope of its own whose parent is the place of the definition. So a macro
        // does not see the local names of its caller, and what it sets is gone after the call.
        auto scope = std::make_shared<Scope>();
        scope->parent = parent;
        const size_t n = macro->names.size();
        if (args.positional.size() > n)
            fail("macro “" + macro->name + "” takes " + std::to_string(n) + " arguments");
        for (size_t i = 0; i < n; ++i) {
            const std::string &param = macro->names[i];
            Value v;
            bool given = false;
            // Parameters are filled in order: first from positional arguments, then from a named
            // one, then from the default.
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
            // The default is evaluated at each call and in the new scope, so it can use parameters
            // to its left, as in macro m(a, b=a).
            if (!given && macro->children[i])
                v = in.eval(macro->children[i], scope);
            // Stored even when nothing was given. The parameter is then undefined and hides an
            // outer variable of the same name.
            scope->vars[param] = v;
        }
        // A misspelled keyword would otherwise be dropped silently and the parameter keep its
        // default.
        for (const auto &[k, x] : args.named)
            if (std::find(macro->names.begin(), macro->names.end(), k) == macro->names.end())
                fail("macro “" + macro->name + "” has no argument “" + k + "”");
        // A macro writes to its own string and returns it as a value, so the caller can filter or
        // store the text before it is printed.
        std::string out;
        in.render(macro->b, scope, out);
        return Value(std::move(out));
    });
}

// Handles the operators in layers: comparison and membership for many kinds, then text and lists,
// and at last numbers. What reaches the numeric part with other operands is a type error. "and"
// and "or" are not here, since both operands are already evaluated by now.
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
    if (op == "in" || op == "not in") {
        bool found = false;
        // What "in" looks for depends on the right side: a part of a text, an equal item of a list
        // or a key of a dictionary. A key that is no text is simply not found, but looking for a
        // non-text inside text is an error.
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
        } else if (r.isUndefined() || r.isNone()) {
            fail(std::string("'in' needs a container, not ") + r.typeName());
        } else {
            fail(std::string("'in' needs a container, not a ") + r.typeName());
        }
        return Value(op == "in" ? found : !found);
    }
    // Joined values are bounded like repeated text, so that doubling in a loop
    // cannot exhaust memory.
    constexpr size_t kMaxJoinedText = 16 * 1024 * 1024, kMaxJoinedList = 1'000'000;
    if (op == "~") {
        // Both sides are turned into text first, so unlike + this joins values of different kinds:
        // 1 ~ "a" gives "1a".
        std::string out = l.toText();
        const std::string right = r.toText();
        if (out.size() + right.size() > kMaxJoinedText)
            fail("the joined text would be too long");
        return Value(out + right);
    }
    if (op == "+") {
        if (l.isString() && r.isString()) {
            // Checked before the texts are joined, so the large string is not built first.
            if (l.string().size() + r.string().size() > kMaxJoinedText)
                fail("the joined text would be too long");
            return Value(l.string() + r.string());
        }
        if (l.isList() && r.isList()) {
            if (l.list().size() + r.list().size() > kMaxJoinedList)
                fail("the joined list would be too long");
            List out = l.list();
            out.insert(out.end(), r.list().begin(), r.list().end());
            return Value(std::move(out));
        }
    }
    if (op == "*") {
        // Text may be repeated with the number on either side. A count of zero or less gives empty
        // text.
        if ((l.isString() && r.isInt()) || (l.isInt() && r.isString())) {
            const std::string &s = l.isString() ? l.string() : r.string();
            const int64_t n = l.isInt() ? l.integer() : r.integer();
            if (n > 0 && s.size() * size_t(n) > 16 * 1024 * 1024)
                fail("the repeated text would be too long");
            std::string out;
            for (int64_t i = 0; i < n; ++i)
                out += s;
            return Value(std::move(out));
        }
        if (l.isList() && r.isInt()) {
            List out;
            for (int64_t i = 0; i < r.integer() && out.size() < 1'000'000; ++i)
                out.insert(out.end(), l.list().begin(), l.list().end());
            return Value(std::move(out));
        }
    }
    // With text on the left % is formatting and not a remainder. A list on the right supplies the
    // arguments one by one, another value is the single argument.
    if (op == "%" && l.isString())
        return Value(pyFormat(l.string(), r.isList() ? r.list() : std::vector<Value>{r}));
    const bool numeric = (l.isNumber() || l.isBool()) && (r.isNumber() || r.isBool());
    if (!numeric)
        fail(std::string("unsupported operand types for ") + op + ": " + l.typeName() + " and " + r.typeName());
    // Bools count as the integers 0 and 1, so true + true is 2. After this step just integers and
    // floats are left.
    auto asNumber = [](const Value &v) { return v.isBool() ? Value(int64_t(v.boolean())) : v; };
    const Value a = asNumber(l), b = asNumber(r);
    const bool ints = a.isInt() && b.isInt();
    // Integers are 64-bit here: a result beyond that is an error, not a wrap.
    int64_t result = 0;
    // The overflow built-ins store through the pointer and report whether the true result fitted.
    // They run while the argument is evaluated, so result is already set when this lambda reads it
    // by reference.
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
    if (op == "/") {
        if (b.number() == 0)
            fail("division by zero");
        // Division always gives a float, even for integers: 4 / 2 prints 2.0. The // operator
        // keeps integers.
        return Value(a.number() / b.number());
    }
    if (op == "//") {
        if (b.number() == 0)
            fail("division by zero");
        if (ints) {
            // The lowest 64-bit integer divided by -1 does not fit, and in C++ that division is
            // undefined. So the case is worked out as a checked subtraction from zero.
            if (b.integer() == -1)
                return checked(__builtin_sub_overflow(int64_t(0), a.integer(), &result));
            // C++ cuts toward zero while Python rounds down. For -7 // 2 the quotient is -3 with a
            // remainder, the signs differ, and one is taken off to give -4.
            int64_t q = a.integer() / b.integer();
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
            // A remainder by -1 is zero for integers, and the lowest integer must not reach the
            // C++ operator here, as its quotient overflows.
            if (b.integer() == -1)
                return Value(int64_t(0));
            // The result takes the sign of the divisor, as in Python: -7 % 3 is -1 in C++ and
            // becomes 2. Together with the rounding of // this keeps a equal to (a // b) * b + a %
            // b.
            int64_t m = a.integer() % b.integer();
            if (m != 0 && ((m < 0) != (b.integer() < 0)))
                m += b.integer();
            return Value(m);
        }
        double m = std::fmod(a.number(), b.number());
        // fmod gives the sign of the left side too, so floats need the same correction.
        if (m != 0 && ((m < 0) != (b.number() < 0)))
            m += b.number();
        return Value(m);
    }
    if (op == "**") {
        // Integers stay integers just for exponents from zero up. A negative one goes to std::pow
        // and gives a float: 2 ** -1 is 0.5.
        if (ints && b.integer() >= 0) {
            const int64_t base = a.integer(), exponent = b.integer();
            // The bases 0, 1 and -1 do not overflow however large the exponent is, so the loop
            // below would run through all its steps. They are answered directly.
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

// Reached from "is" and from the select and reject filters. args holds what follows the test name,
// without the tested value.
bool Interpreter::applyTest(const std::string &name, const Value &v, Arguments &args) {
    if (name == "defined")
        return !v.isUndefined();
    if (name == "undefined")
        return v.isUndefined();
    if (name == "none")
        return v.isNone();
    if (name == "string")
        return v.isString();
    // Bools count as numbers, as in Python, but the integer test does not take them.
    if (name == "number")
        return v.isNumber() || v.isBool();
    if (name == "integer")
        return v.isInt();
    if (name == "float")
        return v.isFloat();
    if (name == "boolean")
        return v.isBool();
    if (name == "true")
        return v.isBool() && v.boolean();
    if (name == "false")
        return v.isBool() && !v.boolean();
    // Namespaces pass as well, because isDict holds for them.
    if (name == "mapping")
        return v.isDict();
    if (name == "sequence")
        return v.isList() || v.isString() || v.isDict();
    if (name == "iterable")
        return v.isList() || v.isString() || v.isDict();
    if (name == "callable")
        return v.isFunction();
    if (name == "even" || name == "odd") {
        if (!v.isInt())
            fail("even/odd need an integer");
        // Works for negative numbers too: -3 % 2 is -1 in C++, which is not 0, so -3 is odd.
        return (v.integer() % 2 == 0) == (name == "even");
    }
    if (name == "divisibleby") {
        const int64_t d = toInt(args.get(0, "num"), "divisibleby");
        if (d == 0)
            fail("division by zero");
        return toInt(v, "divisibleby") % d == 0;
    }
    // Text without letters that have case passes both tests, since changing the case leaves it as
    // it is. The methods islower and isupper differ here.
    if (name == "lower")
        return v.isString() && utf8::toLower(v.string()) == v.string();
    if (name == "upper")
        return v.isString() && utf8::toUpper(v.string()) == v.string();
    // The parser takes a name after "is", so the symbols can come just from a filter argument, as
    // in selectattr("role", "==", "user").
    if (name == "eq" || name == "equalto" || name == "==")
        return v.equals(args.get(0, "other"));
    if (name == "ne" || name == "!=")
        return !v.equals(args.get(0, "other"));
    if (name == "lt" || name == "lessthan" || name == "<")
        return compareValues(v, args.get(0, "other")) < 0;
    if (name == "le" || name == "<=")
        return compareValues(v, args.get(0, "other")) <= 0;
    if (name == "gt" || name == "greaterthan" || name == ">")
        return compareValues(v, args.get(0, "other")) > 0;
    if (name == "ge" || name == ">=")
        return compareValues(v, args.get(0, "other")) >= 0;
    if (name == "in")
        return binaryOp("in", v, args.get(0, "seq")).boolean();
    if (name == "sameas") {
        Value o = args.get(0, "other");
        // Stricter than eq: 1 and 1.0 are equal but differ in kind, so they are not the same.
        if (v.kind() != o.kind())
            return false;
        return v.equals(o);
    }
    fail("unknown test “" + name + "”");
}

// Runs one filter on v. args leaves out the filtered value, so index 0 is the first argument in
// the template's parentheses. The map filter calls this method again for each item.
Value Interpreter::applyFilter(const std::string &name, const Value &v, Arguments &args, const ScopePtr &scope) {
    auto text = [&](const Value &x) -> std::string {
        if (x.isString())
            return x.string();
        return x.toText();
    };
    if (name == "length" || name == "count") {
        if (v.isString())
            return Value(int64_t(utf8::length(v.string())));
        if (v.isList())
            return Value(int64_t(v.list().size()));
        if (v.isDict())
            return Value(int64_t(v.dict().items.size()));
        // A missing variable has length 0, so templates can test the length without asking first
        // whether it is defined.
        if (v.isUndefined())
            return Value(int64_t(0));
        fail(std::string("a ") + v.typeName() + " has no length");
    }
    if (name == "tojson") {
        Value indentV = args.get(0, "indent", Value::none());
        const int indent = indentV.isNone() ? 0 : int(toInt(indentV, "tojson"));
        // With an indent a newline follows each comma, so a space there would be left at the end
        // of the line. A list of two separators replaces both defaults.
        std::string itemSep = indent > 0 ? "," : ", ", keySep = ": ";
        Value separators = args.get(SIZE_MAX, "separators", Value::none());
        if (separators.isList() && separators.list().size() == 2) {
            itemSep = text(separators.list()[0]);
            keySep = text(separators.list()[1]);
        }
        // Keyword-only, like separators: the index SIZE_MAX does not match a positional argument.
        const bool sortKeys = args.get(SIZE_MAX, "sort_keys", Value(false)).truthy();
        std::string out;
        toJson(v, out, indent, 0, itemSep, keySep, sortKeys);
        return Value(std::move(out));
    }
    if (name == "trim")
        return Value(stripChars(text(v), args.get(0, "chars"), true, true));
    if (name == "upper")
        return Value(utf8::toUpper(text(v)));
    if (name == "lower")
        return Value(utf8::toLower(text(v)));
    if (name == "capitalize")
        return Value(capitalize(text(v)));
    if (name == "title")
        return Value(titleCase(text(v)));
    if (name == "string")
        return Value(text(v));
    // Output tags write text without escaping it, so there is nothing to mark and the value passes
    // through.
    if (name == "safe")
        return v;
    if (name == "escape" || name == "e" || name == "forceescape")
        return Value(htmlEscape(text(v)));
    if (name == "replace") {
        Value from = args.get(0, "old"), to = args.get(1, "new");
        return Value(replaceAll(text(v), text(from), text(to), toInt(args.get(2, "count", Value(-1)), "replace")));
    }
    if (name == "default" || name == "d") {
        // By default just undefined is replaced. With the second argument true, other false values
        // are too: ""|default("x") stays empty, while ""|default("x", true) gives "x".
        const bool boolean = args.get(1, "boolean", Value(false)).truthy();
        if (v.isUndefined() || (boolean && !v.truthy()))
            return args.get(0, "default_value", Value(std::string()));
        return v;
    }
    if (name == "first" || name == "last") {
        std::vector<Value> items = iterate(v);
        // No items give undefined and not an error, which default or "is defined" can then handle.
        if (items.empty())
            return Value();
        return name == "first" ? items.front() : items.back();
    }
    if (name == "list")
        return Value(List(iterate(v)));
    if (name == "reverse") {
        // Reversed text stays text, cut by characters; other values become a list.
        if (v.isString())
            return sliceOf(v, Value(), Value(), Value(int64_t(-1)));
        std::vector<Value> items = iterate(v);
        std::reverse(items.begin(), items.end());
        return Value(List(std::move(items)));
    }
    if (name == "join") {
        const std::string sep = text(args.get(0, "d", Value(std::string())));
        Value attr = args.get(1, "attribute");
        std::string out;
        bool first = true;
        for (const Value &item : iterate(v)) {
            if (!first)
                out += sep;
            first = false;
            // With an attribute the member of each item is joined. this-> is needed because the
            // loop variable hides the method item.
            out += (attr.isUndefined() ? item : this->item(item, attr)).toText();
        }
        return Value(std::move(out));
    }
    if (name == "int") {
        if (v.isString()) {
            int64_t x = 0;
            std::string s = stripChars(v.string(), Value(), true, true);
            auto r = std::from_chars(s.data(), s.data() + s.size(), x);
            // The whole text has to be used up: "12abc" stops after the 2 and does not count as a
            // number. What is no integer is tried as a float and cut, so "3.7" gives 3, and other
            // text gives the default.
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
    if (name == "float") {
        if (v.isNumber())
            return Value(v.number());
        if (v.isBool())
            return Value(double(v.boolean()));
        if (v.isString()) {
            double d = 0;
            std::string s = stripChars(v.string(), Value(), true, true);
            auto r = std::from_chars(s.data(), s.data() + s.size(), d);
            // Here too the number must take up the whole text. If it does not, control falls to
            // the default below.
            if (r.ec == std::errc() && r.ptr == s.data() + s.size())
                return Value(d);
        }
        return args.get(0, "default", Value(0.0));
    }
    if (name == "abs") {
        if (v.isInt())
            return Value(v.integer() < 0 ? -v.integer() : v.integer());
        if (v.isFloat())
            return Value(std::fabs(v.number()));
        fail("abs needs a number");
    }
    if (name == "round") {
        const int64_t precision = toInt(args.get(0, "precision", Value(int64_t(0))), "round");
        const std::string method = text(args.get(1, "method", Value("common")));
        // Moves the wanted digit in front of the point, rounds, and moves it back. 3.14159 with a
        // precision of 2 becomes 314.159, then 314 and 3.14. std::round takes halves away from
        // zero, and the result is a float even at precision 0.
        const double factor = std::pow(10.0, double(precision));
        double x = (v.isBool() ? double(v.boolean()) : v.number()) * factor;
        x = method == "ceil" ? std::ceil(x) : method == "floor" ? std::floor(x) : std::round(x);
        return Value(x / factor);
    }
    if (name == "items") {
        if (!v.isDict())
            fail("items needs a dictionary");
        List out;
        for (const auto &[k, x] : v.dict().items)
            out.emplace_back(List{Value(k), x});
        return Value(std::move(out));
    }
    if (name == "dictsort") {
        if (!v.isDict())
            fail("dictsort needs a dictionary");
        auto items = v.dict().items;
        // Sorts a copy by the bytes of the key, so upper-case ASCII letters come before lower-case
        // ones.
        std::stable_sort(items.begin(), items.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        List out;
        for (const auto &[k, x] : items)
            out.emplace_back(List{Value(k), x});
        return Value(std::move(out));
    }
    if (name == "sort") {
        std::vector<Value> items = iterate(v);
        const bool reverse = args.get(0, "reverse", Value(false)).truthy();
        const bool caseSensitive = args.get(1, "case_sensitive", Value(false)).truthy();
        Value attr = args.get(2, "attribute");
        // Items are ordered by the attribute if one is given, and text without regard to case
        // unless case_sensitive is set. This changes just the compared value; the items themselves
        // stay as they are.
        const auto key = [&](const Value &a) {
            Value x = attr.isUndefined() ? a : item(a, attr);
            return !caseSensitive && x.isString() ? Value(utf8::toLower(x.string())) : x;
        };
        std::stable_sort(items.begin(), items.end(), [&](const Value &a, const Value &b) {
            const Value x = key(a);
            const Value y = key(b);
            // Reversing swaps the operands and does not turn the sorted list around. So items with
            // equal keys keep their original order in both directions.
            return reverse ? compareValues(y, x) < 0 : compareValues(x, y) < 0;
        });
        return Value(List(std::move(items)));
    }
    if (name == "unique") {
        // Strings compare without case unless case_sensitive is set.
        const bool caseSensitive = args.get(0, "case_sensitive", Value(false)).truthy();
        Value attr = args.get(1, "attribute");
        const auto key = [&](const Value &a) {
            Value x = attr.isUndefined() ? a : item(a, attr);
            return !caseSensitive && x.isString() ? Value(utf8::toLower(x.string())) : x;
        };
        // keys holds the compared form of the items in out. The first of several equal items is
        // kept with its own spelling: "A" and "a" give just "A". Each item is compared with all
        // kept ones, so the time grows with the square of the length.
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
    if (name == "sum") {
        // Adding goes through binaryOp, so overflow is checked, and with a start of [] lists can
        // be joined. An empty input gives the start value.
        Value total = args.get(1, "start", Value(int64_t(0)));
        Value attr = args.get(0, "attribute");
        for (const Value &x : iterate(v))
            total = binaryOp("+", total, attr.isUndefined() ? x : item(x, attr));
        return total;
    }
    if (name == "min" || name == "max") {
        std::vector<Value> items = iterate(v);
        if (items.empty())
            return Value();
        // Compares strictly, so the first of several equal items is the result.
        Value best = items.front();
        for (const Value &x : items)
            if (name == "min" ? compareValues(x, best) < 0 : compareValues(x, best) > 0)
                best = x;
        return best;
    }
    if (name == "map") {
        List out;
        Value attr = args.get(SIZE_MAX, "attribute");
        for (const Value &x : iterate(v)) {
            if (!attr.isUndefined()) {
                // The default stands in just for items that lack the attribute.
                Value got = item(x, attr);
                if (got.isUndefined())
                    got = args.get(SIZE_MAX, "default");
                out.push_back(got);
            } else {
                if (args.positional.empty())
                    fail("map needs a filter name or an attribute");
                // The first positional argument names the filter, the rest are passed on to it:
                // map("replace", "a", "b") calls replace with "a" and "b". An item takes the place
                // of v.
                Arguments rest;
                rest.positional.assign(args.positional.begin() + 1, args.positional.end());
                rest.named = args.named;
                out.push_back(applyFilter(text(args.positional[0]), x, rest, scope));
            }
        }
        return Value(std::move(out));
    }
    if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr") {
        const bool byAttr = name == "selectattr" || name == "rejectattr";
        const bool keep = name == "select" || name == "selectattr";
        // Index of the next unread argument. For selectattr("role", "equalto", "user") the
        // attribute is 0, the test 1, and "user" is left for the test. For select the test name is
        // already at 0.
        size_t next = 0;
        Value attr;
        if (byAttr)
            attr = args.get(next++, "attribute");
        Value testName = args.get(next++, "test");
        Arguments testArgs;
        for (size_t k = next; k < args.positional.size(); ++k)
            testArgs.positional.push_back(args.positional[k]);
        List out;
        for (const Value &x : iterate(v)) {
            // The test looks at the attribute, but the whole item is kept.
            const Value subject = byAttr ? item(x, attr) : x;
            // Without a test name the item passes if it is true.
            const bool passed = testName.isUndefined() ? subject.truthy() : applyTest(text(testName), subject, testArgs);
            if (passed == keep)
                out.push_back(x);
        }
        return Value(std::move(out));
    }
    if (name == "indent") {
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
            // The first line and empty lines get no padding unless asked for. With a width of 2,
            // "a\n\nb" becomes "a\n\n  b".
            if ((!isFirst || first) && (blank || !line.empty()))
                out += pad;
            out += line;
            if (nl == std::string::npos)
                break;
            out += '\n';
            start = nl + 1;
            isFirst = false;
        }
        return Value(std::move(out));
    }
    if (name == "batch") {
        const int64_t size = toInt(args.get(0, "linecount"), "batch");
        if (size <= 0)
            fail("batch needs a positive size");
        const Value fill = args.get(1, "fill_with");
        List out;
        for (const Value &x : iterate(v)) {
            // Starts a new row when there is none yet or the last one is full. With a size of 2
            // and a fill value of 0, [1, 2, 3] gives [[1, 2], [3, 0]].
            if (out.empty() || out.back().list().size() == size_t(size))
                out.push_back(Value(List()));
            out.back().mutableList().push_back(x);
        }
        if (!fill.isUndefined() && !out.empty())
            while (out.back().list().size() < size_t(size))
                out.back().mutableList().push_back(fill);
        return Value(std::move(out));
    }
    if (name == "format") {
        return Value(pyFormat(text(v), args.positional));
    }
    if (name == "wordcount") {
        return Value(int64_t(splitString(text(v), Value::none(), -1).list().size()));
    }
    fail("unknown filter “" + name + "”");
}

// Works out one expression node. Operands go through eval and not through this method, so that a
// failure gets the line of the part it came from.
Value Interpreter::evalNode(const NodePtr &node, const ScopePtr &scope) {
    LineGuard guard(*this, node->line);
    switch (node->type) {
    case Node::Type::Literal:
        return node->literal;
    case Node::Type::Name: {
        if (const Value *v = scope->lookup(node->name))
            return *v;
        // An unknown name is undefined and not an error. The failure comes later if the value is
        // used in a way that undefined does not allow, such as a call.
        return Value();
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
        // Bounds that were left out are passed as undefined, which sliceOf replaces by its
        // defaults.
        return sliceOf(object, node->b ? eval(node->b, scope) : Value(), node->c ? eval(node->c, scope) : Value(),
                       node->d ? eval(node->d, scope) : Value());
    }
    case Node::Type::Call: {
        // The callee comes before the arguments. For a method call such as s.strip() it is an
        // attribute node, which gives the bound function.
        Value callee = eval(node->a, scope);
        Arguments args = evalArguments(node, scope);
        return callValue(callee, args);
    }
    case Node::Type::Filter: {
        Value value = eval(node->a, scope);
        Arguments args = evalArguments(node, scope);
        return applyFilter(node->name, value, args, scope);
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
        // A plus sign changes nothing but still requires a number.
        if (!v.isNumber())
            fail(std::string("bad operand for unary +: ") + v.typeName());
        return v;
    }
    case Node::Type::Binary: {
        // "and" and "or" give one of their operands and not a bool, and the right side is
        // evaluated just when the left does not decide. So name or "x" supplies a fallback, and x
        // is defined and x.y does not touch x.y when x is missing.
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
    case Node::Type::Ternary: {
        // Just the chosen branch is evaluated, so the other one may contain something that would
        // fail.
        if (eval(node->a, scope).truthy())
            return eval(node->b, scope);
        return node->c ? eval(node->c, scope) : Value();
    }
    case Node::Type::ListLit: {
        List list;
        for (const auto &child : node->children)
            list.push_back(eval(child, scope));
        return Value(std::move(list));
    }
    case Node::Type::DictLit: {
        Dict dict;
        for (size_t i = 0; i + 1 < node->children.size(); i += 2) {
            Value key = eval(node->children[i], scope);
            if (!key.isString())
                fail("dictionary keys must be text");
            // A key given twice keeps its first place and takes the last value.
            dict.set(key.string(), eval(node->children[i + 1], scope));
        }
        return Value(std::move(dict));
    }
    default:
        fail("a statement is not an expression");
    }
}

// Runs in two stages: collect the items that pass the loop filter, then render the body for each.
// The loop variables need the first stage to be complete, because loop.length and loop.last count
// just the items that are kept.
void Interpreter::renderFor(const NodePtr &node, const ScopePtr &scope, std::string &out) {
    // One scope serves all rounds. A name set in the body is still there in the next round but
    // gone after the loop; to carry a value out, a template uses a namespace.
    auto loopScope = std::make_shared<Scope>();
    loopScope->parent = scope;
    Value iterable = eval(node->a, loopScope);
    if (!iterable.isList() && !iterable.isDict() && !iterable.isString() && !iterable.isUndefined())
        fail(std::string("a ") + iterable.typeName() + " cannot be iterated");
    std::vector<Value> all = iterate(iterable);

    // Puts an item into the loop names. With several names the item must be a list of the same
    // length, such as the pairs that items() gives; text is not unpacked.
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
    if (node->d) {
        for (const Value &current : all) {
            // The filter runs before the loop begins, so its names go into a scope of their own
            // and loop is not set by this loop yet.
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
        // Made anew in each round. With 3 items the first round has index 1, index0 0, revindex 3
        // and revindex0 2. previtem and nextitem are undefined at the ends.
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
        if (++iterations > kMaxIterations)
            fail("the template loops too long");
        loopScope->vars["loop"] = Value(std::move(loop));
        bind(loopScope, items[k]);
        // Set before the body runs, so a break in the first round does not bring on the else part.
        iterated = true;
        try {
            render(node->b, loopScope, out);
        } catch (const ContinueSignal &) {
            continue;
        } catch (const BreakSignal &) {
            break;
        }
    }
    // Also runs when there were items but the filter removed them all.
    if (!iterated && node->c)
        render(node->c, loopScope, out);
}

void Interpreter::render(const NodePtr &block, const ScopePtr &scope, std::string &out) {
    // Looked at when a block begins, so loops and macros check it once for each body they render.
    if (out.size() > 64 * 1024 * 1024)
        fail("the rendered text is too long");
    for (const NodePtr &node : block->children) {
        try {
            renderNode(node, scope, out);
        } catch (Failure &f) {
            // Failures from expressions have their line already. This covers the ones a statement
            // throws itself, such as a wrong number of values in a set.
            if (f.line == 0)
                f.line = node->line;
            throw;
        }
    }
}

void Interpreter::renderNode(const NodePtr &node, const ScopePtr &scope, std::string &out) {
    {
        LineGuard guard(*this, node->line);
        switch (node->type) {
        case Node::Type::Text:
            out += node->literal.string();
            break;
        case Node::Type::Output:
            // The result is appended as it is, without HTML escaping, which chat text does not
            // want.
            out += eval(node->a, scope).toText();
            break;
        case Node::Type::Block:
            render(node, scope, out);
            break;
        case Node::Type::If: {
            bool done = false;
            // Takes the first pair whose condition is true and leaves the later conditions
            // unevaluated. The body uses the same scope, so names set inside an if remain after
            // it.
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
            Value v = eval(node->a, scope);
            if (!node->name2.empty()) {
                // lookup searches the outer scopes too, so a namespace made before a loop can be
                // changed inside it. A plain set cannot do that, as it writes to the current
                // scope.
                const Value *target = scope->lookup(node->name);
                if (!target || !target->isNamespace())
                    fail("cannot assign an attribute of “" + node->name + "”, which is not a namespace");
                const_cast<Value *>(target)->mutableDict().set(node->name2, v);
            } else if (node->names.size() == 1) {
                scope->vars[node->names[0]] = v;
            } else {
                // The count is checked before the first name is written, so a failed set leaves
                // the variables as they were.
                if (!v.isList() || v.list().size() != node->names.size())
                    fail("the values do not match the names to set");
                for (size_t k = 0; k < node->names.size(); ++k)
                    scope->vars[node->names[k]] = v.list()[k];
            }
            break;
        }
        case Node::Type::SetBlock: {
            // The body renders into its own string and not into out, so nothing of it appears in
            // the output here.
            std::string captured;
            render(node->b, scope, captured);
            scope->vars[node->name] = Value(std::move(captured));
            break;
        }
        case Node::Type::Macro:
            // A macro is an ordinary variable of the scope it stands in, and it can be called once
            // this statement has run.
            scope->vars[node->name] = makeMacro(node, scope);
            break;
        case Node::Type::FilterBlock: {
            std::string captured;
            render(node->b, scope, captured);
            // The filter chain was parsed over a placeholder literal: walk it.
            std::vector<NodePtr> chain;
            // The outermost node is the last filter, so the walk collects them backwards and the
            // loop below applies them in reverse. For "filter upper | trim" the chain is trim,
            // upper, and upper runs first. The literal at the end stops the walk.
            for (NodePtr f = node->a; f && f->type == Node::Type::Filter; f = f->a)
                chain.push_back(f);
            Value v(std::move(captured));
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                Arguments args = evalArguments(*it, scope);
                v = applyFilter((*it)->name, v, args, scope);
            }
            out += v.toText();
            break;
        }
        case Node::Type::Break:
            throw BreakSignal{};
        case Node::Type::Continue:
            throw ContinueSignal{};
        default:
            fail("unexpected node");
        }
    }
}

// ---------------------------------------------------------------- Template

Template::Template(std::string source) {
    // Lexer and Parser are needed just here; what remains is the tree. Mistakes in the syntax are
    // thrown from this constructor, before a render.
    Lexer lexer(std::move(source));
    Parser parser(lexer.run());
    m_root = parser.parseTemplate();
}

Template::~Template() = default;

std::string Template::render(const std::vector<std::pair<std::string, Value>> &globals) const {
    auto root = std::make_shared<Scope>();
    // Built-in functions first: the caller's variables may shadow them.
    root->vars["raise_exception"] = Value::makeFunction([](Interpreter &in, Arguments &a) -> Value {
        // This is no Failure, so the handlers in eval and render let it pass unchanged, and
        // callers can tell a message the template raised from an error in the template.
        throw TemplateRaisedError(QString::fromStdString(a.get(0, "message", Value("")).toText()), in.line);
    });
    root->vars["strftime_now"] = Value::makeFunction(
        [](Interpreter &, Arguments &a) { return Value(strftimeNow(a.get(0, "format", Value("")).toText())); });
    root->vars["range"] = Value::makeFunction([](Interpreter &, Arguments &a) {
        int64_t start = 0, stop, step = 1;
        // One argument is the stop, with the start at 0. With two or three the first is the start,
        // so range(2, 10, 3) gives 2, 5 and 8. A negative step counts down to just above the stop.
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
        for (int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
            // The list is built in full, so its length is limited.
            if (out.size() >= 1'000'000)
                fail("range is too long");
            out.emplace_back(i);
        }
        return Value(std::move(out));
    });
    root->vars["namespace"] = Value::makeFunction([](Interpreter &, Arguments &a) {
        Dict d;
        // Dictionaries given as positional arguments are merged first, in order, and the keyword
        // arguments after them, so a later value replaces an earlier one.
        for (const Value &p : a.positional)
            if (p.isDict())
                for (const auto &[k, v] : p.dict().items)
                    d.set(k, v);
        for (const auto &[k, v] : a.named)
            d.set(k, v);
        return Value::makeNamespace(std::move(d));
    });
    root->vars["dict"] = Value::makeFunction([](Interpreter &, Arguments &a) {
        Dict d;
        for (const Value &p : a.positional)
            if (p.isDict())
                for (const auto &[k, v] : p.dict().items)
                    d.set(k, v);
        for (const auto &[k, v] : a.named)
            d.set(k, v);
        return Value(std::move(d));
    });
    for (const auto &[name, value] : globals)
        root->vars[name] = value;

    // The template's own names go into a second scope, so a set hides a built-in or a global
    // without replacing it. Macros hold a weak pointer to the scope that defines them; for those
    // at the top level it is this one, which lives until the render is over.
    auto scope = std::make_shared<Scope>();
    scope->parent = root;
    // New for each render, so the counters start at zero.
    Interpreter interpreter;
    std::string out;
    try {
        interpreter.render(m_root, scope, out);
    } catch (const Failure &f) {
        // Failure is a type of this source file alone, so it must not leave it. Callers get the
        // message and the line as a TemplateError.
        throw TemplateError(QString::fromStdString(f.message), f.line);
    } catch (const BreakSignal &) {
        throw TemplateError(QStringLiteral("break outside a loop"), interpreter.line);
    } catch (const ContinueSignal &) {
        throw TemplateError(QStringLiteral("continue outside a loop"), interpreter.line);
    }
    return out;
}

} // namespace vexlo::tokenizer::jinja
