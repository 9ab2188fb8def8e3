/*
 * Parses JSON text into a flat array of nodes plus one buffer of decoded strings, and reads values
 * back out of them. Document::parse hands the text to a Parser, which walks it recursively and
 * keeps finished children on a stack until their container ends. The children then move into the
 * array as one contiguous run, so a container needs just a first index and a count, which the
 * Value accessors use for lookup. Keys and strings are pointers into the document's buffer, so
 * that buffer must not move during parsing. The first error throws ParseError, and no document is
 * returned.
 */
#include "runtime/tokenizer/FastJson.h"

#include "runtime/tokenizer/Utf8.h"

#include <charconv>
#include <cstring>

namespace vexlo::tokenizer::fastjson {

Value Value::at(size_t index) const {
    if (index >= size())
        return {};
    return Value(m_doc, m_doc->node(m_node->first + uint32_t(index)));
}

// Index i names the same node here as in at(i), so the two together walk an object's members in
// source order. An empty view can mean either no such member or a member whose key is "".
std::string_view Value::keyAt(size_t index) const {
    if (!isObject() || index >= size())
        return {};
    const Node *n = m_doc->node(m_node->first + uint32_t(index));
    return std::string_view(n->key, n->keyLength);
}

// Scans the members in order, so the cost grows with the object's size and the first of several
// equal keys wins: {"a":1,"a":2} gives 1 for "a".
Value Value::operator[](std::string_view key) const {
    if (!isObject())
        return {};
    for (uint32_t i = 0; i < m_node->count; ++i) {
        const Node *n = m_doc->node(m_node->first + i);
        if (std::string_view(n->key, n->keyLength) == key)
            return Value(m_doc, n);
    }
    return {};
}

class Parser {
public:
    Parser(std::string_view text, Document &doc) : p(text.data()), begin(text.data()), end(text.data() + text.size()), d(doc) {}

    void run() {
        d.m_strings.reserve(size_t(end - begin) + 1);
        // Just an estimate; the node array may grow, since containers refer to their children by
        // index and not by pointer.
        d.m_nodes.reserve(size_t(end - begin) / 12 + 16);
        stack.reserve(1024);
        skipSpace();
        Node root;
        parseValue(root, 0);
        skipSpace();
        if (p != end)
            fail("unexpected text after the document");
        // The root is stored last, after all its descendants.
        d.m_nodes.push_back(root);
    }

private:
    const char *p;
    const char *begin;
    const char *end;
    Document &d;
    // Finished children of every container still open, outermost first; each container owns the
    // part above the base it noted on entry.
    std::vector<Node> stack;

    [[noreturn]] void fail(const std::string &what) {
        // Lines are counted here, on failure, so that normal parsing needn't track them.
        size_t line = 1;
        for (const char *q = begin; q < p && q < end; ++q)
            if (*q == '\n')
                ++line;
        throw ParseError("malformed JSON at line " + std::to_string(line) + ": " + what, line);
    }

    void skipSpace() {
        while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t'))
            ++p;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    uint32_t readHex4() {
        if (end - p < 4)
            fail("short \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hexValue(p[i]);
            if (h < 0)
                fail("bad \\u escape");
            v = (v << 4) | uint32_t(h);
        }
        p += 4;
        return v;
    }

    // Reads a string (p on the opening quote) into the document's buffer.
    std::string_view parseString() {
        ++p;
        std::string &out = d.m_strings;
        const size_t start = out.size();
        for (;;) {
            const char *run = p;
            // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would
            // otherwise be negative and be taken for control characters.
            while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20)
                ++p;
            out.append(run, size_t(p - run));
            if (p >= end)
                fail("unterminated string");
            if (*p == '"') {
                ++p;
                break;
            }
            if (static_cast<unsigned char>(*p) < 0x20)
                fail("control character in a string");
            ++p; // backslash
            if (p >= end)
                fail("unterminated escape");
            switch (*p++) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp = readHex4();
                if (cp >= 0xD800 && cp < 0xDC00) {
                    if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        const char *save = p;
                        p += 2;
                        uint32_t low = readHex4();
                        if (low >= 0xDC00 && low < 0xE000) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            p = save;
                            cp = 0xFFFD;
                        }
                    } else {
                        cp = 0xFFFD;
                    }
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    cp = 0xFFFD;
                }
                utf8::append(out, cp);
                break;
            }
            default:
                // Steps back onto the offending character, so that a newline after the backslash
                // isn't counted in the reported line.
                --p;
                fail("unknown escape");
            }
        }
        return std::string_view(out.data() + start, out.size() - start);
    }

    void parseNumber(Node &n) {
        const char *start = p;
        bool integral = true;
        if (p < end && *p == '-')
            ++p;
        // This loop just finds where the number's text ends and accepts odd mixes such as "1-2";
        // from_chars below must consume all of it, which rejects them. Values out of double's
        // range fail there too.
        while (p < end && ((*p >= '0' && *p <= '9') || *p == '.' || *p == 'e' || *p == 'E' || *p == '+' || *p == '-')) {
            // The flag follows the spelling, not the value: 1e3 and 2.0 count as non-integral.
            if (*p == '.' || *p == 'e' || *p == 'E')
                integral = false;
            ++p;
        }
        double value = 0;
        auto result = std::from_chars(start, p, value);
        if (result.ec != std::errc() || result.ptr != p)
            fail("bad number");
        n.type = Type::Number;
        n.number = value;
        n.integral = integral;
    }

    void parseValue(Node &n, int depth) {
        // Bounds the recursion, and with it the call stack, on deeply nested input. The root has
        // depth 0, so 513 nested arrays pass and one more fails.
        if (depth > 512)
            fail("nesting too deep");
        if (p >= end)
            fail("unexpected end");
        switch (*p) {
        case '{': {
            ++p;
            // Children pushed from here on belong to this object; close() takes exactly those.
            const size_t base = stack.size();
            skipSpace();
            if (p < end && *p == '}') {
                ++p;
            } else {
                for (;;) {
                    skipSpace();
                    if (p >= end || *p != '"')
                        fail("expected a key");
                    std::string_view key = parseString();
                    skipSpace();
                    if (p >= end || *p != ':')
                        fail("expected ':'");
                    ++p;
                    skipSpace();
                    // A local node, not a slot on the stack, because parsing the child may push to
                    // the stack and reallocate it.
                    Node child;
                    parseValue(child, depth + 1);
                    child.key = key.data();
                    child.keyLength = uint32_t(key.size());
                    stack.push_back(child);
                    skipSpace();
                    if (p < end && *p == ',') {
                        ++p;
                        // Back at the top a key is required, so a trailing comma before '}' is an
                        // error.
                        continue;
                    }
                    if (p < end && *p == '}') {
                        ++p;
                        break;
                    }
                    fail("expected ',' or '}'");
                }
            }
            close(n, Type::Object, base);
            break;
        }
        case '[': {
            ++p;
            const size_t base = stack.size();
            skipSpace();
            if (p < end && *p == ']') {
                ++p;
            } else {
                for (;;) {
                    skipSpace();
                    Node child;
                    // After a trailing comma this call meets ']' and fails, as no value starts
                    // with it.
                    parseValue(child, depth + 1);
                    stack.push_back(child);
                    skipSpace();
                    if (p < end && *p == ',') {
                        ++p;
                        continue;
                    }
                    if (p < end && *p == ']') {
                        ++p;
                        break;
                    }
                    fail("expected ',' or ']'");
                }
            }
            close(n, Type::Array, base);
            break;
        }
        case '"': {
            std::string_view s = parseString();
            n.type = Type::String;
            n.string = s.data();
            n.stringLength = uint32_t(s.size());
            break;
        }
        case 't':
            // Checking the remaining length first keeps memcmp inside the text. Whatever follows
            // the literal is left to the caller, which rejects "truex" at the x.
            if (end - p >= 4 && std::memcmp(p, "true", 4) == 0) {
                p += 4;
                n.type = Type::Bool;
                n.boolean = true;
                break;
            }
            fail("unexpected character");
        case 'f':
            if (end - p >= 5 && std::memcmp(p, "false", 5) == 0) {
                p += 5;
                n.type = Type::Bool;
                n.boolean = false;
                break;
            }
            fail("unexpected character");
        case 'n':
            if (end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
                p += 4;
                n.type = Type::Null;
                break;
            }
            fail("unexpected character");
        default:
            if (*p == '-' || (*p >= '0' && *p <= '9')) {
                parseNumber(n);
                break;
            }
            fail("unexpected character");
        }
    }

    // Moves the children above base from the stack into the node array. For [1,[2,3]] the inner
    // array closes first with base 1, storing 2 and 3 at indexes 0 and 1; the outer then stores 1
    // and the inner array at 2 and 3, and the root lands at 4.
    void close(Node &n, Type type, size_t base) {
        n.type = type;
        n.count = uint32_t(stack.size() - base);
        n.first = uint32_t(d.m_nodes.size());
        d.m_nodes.insert(d.m_nodes.end(), stack.begin() + std::ptrdiff_t(base), stack.end());
        // Drops the moved children, leaving the enclosing container's earlier children on top for
        // its next push.
        stack.resize(base);
    }
};

// Strings are copied into the document during parsing, so text needn't outlive this call. Empty
// text is an error, not an empty document.
std::shared_ptr<Document> Document::parse(std::string_view text) {
    auto doc = std::make_shared<Document>();
    // Skip a UTF-8 byte order mark.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF && static_cast<unsigned char>(text[1]) == 0xBB &&
        static_cast<unsigned char>(text[2]) == 0xBF)
        text.remove_prefix(3);
    Parser parser(text, *doc);
    parser.run();
    return doc;
}

} // namespace vexlo::tokenizer::fastjson
