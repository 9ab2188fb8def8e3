// The template's text cut into tokens: text between tags, tag delimiters,
// and inside tags names, literals and operators. White space control
// (trim_blocks, lstrip_blocks, "-" and "+") is applied to the text tokens here.

#include "runtime/tokenizer/jinja/Lexer.h"

#include "runtime/tokenizer/TokenizerError.h"
#include "runtime/tokenizer/Utf8.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace vexlo::tokenizer::jinja {

namespace {

// Cuts a template into a flat list of tokens that closes with End. The constructor first
// normalizes the source; run then alternates between the text up to the next tag and the tag
// itself. A comment leaves no token, a raw block becomes plain text, and lexInside cuts up the
// inside of the other tags between an open and a close token. The helpers share one cursor, pos
// and line: whoever consumes input has to move both, or later errors name the wrong line.
bool isSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void trimEnd(std::string &s) {
    // Unicode-aware enough: ASCII white space and the usual wide spaces.
    while (!s.empty()) {
        if (isSpaceChar(s.back())) {
            s.pop_back();
            continue;
        }
        // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte of the last
        // character. The wide space U+3000 is E3 80 80, so p ends two bytes before the last one.
        size_t p = s.size() - 1;
        while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80)
            --p;
        // A copy, because next moves its argument while p must still mark where to erase.
        size_t q = p;
        if (utf8::isSpace(utf8::next(s, q))) {
            s.erase(p);
            continue;
        }
        break;
    }
}

// Good for one run: run moves the token list out at its end.
class Lexer {
public:
    explicit Lexer(std::string source) : src(std::move(source)) {
        // Line breaks "\r\n" and "\r" read as "\n", as Jinja reads them.
        if (src.find('\r') != std::string::npos) {
            std::string normalized;
            normalized.reserve(src.size());
            for (size_t i = 0; i < src.size(); ++i) {
                // In "a\r\nb\rc" the first "\r" is skipped and its "\n" copied on the next turn,
                // while the lone "\r" turns into "\n", giving "a\nb\nc". Line counting can
                // therefore look for "\n" alone.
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

    std::vector<Token> run() {
        while (pos < src.size()) {
            size_t next = findTagStart(pos);
            if (next > pos) {
                std::string text = src.substr(pos, next - pos);
                // Taken before the lines of the text are counted, so the token carries the line it
                // starts on.
                int textLine = line;
                advanceLines(pos, next);
                pos = next;
                // lstrip_blocks: spaces and tabs from the start of a line up to a block tag
                // ("{%+" keeps them).
                if (pos < src.size() && (src[pos + 1] == '%' || src[pos + 1] == '#') &&
                    !(pos + 2 < src.size() && src[pos + 2] == '+') && lineStartBefore(pos))
                    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                        text.pop_back();
                // Text emptied by the stripping above leaves no token.
                if (!text.empty())
                    tokens.push_back({Tok::Text, std::move(text), textLine});
            }
            if (pos >= src.size())
                break;
            // findTagStart promises a second character after "{", so this read stays inside the
            // source; it is "{", "%" or "#".
            const char kind = src[pos + 1];
            pos += 2;
            bool stripBefore = false;
            if (pos < src.size() && src[pos] == '-') {
                stripBefore = true;
                ++pos;
            } else if (pos < src.size() && src[pos] == '+') {
                ++pos;
            }
            // Reaches back only into the token just before the tag. If that is a closing tag, the
            // two tags touch and there is nothing to trim.
            if (stripBefore && !tokens.empty() && tokens.back().type == Tok::Text) {
                trimEnd(tokens.back().value);
                if (tokens.back().value.empty())
                    tokens.pop_back();
            }
            if (kind == '#') {
                // The first "#}" ends the comment, even inside quotes or after another "{#".
                size_t end = src.find("#}", pos);
                if (end == std::string::npos)
                    throw TemplateError(QStringLiteral("a comment is not closed"), line);
                // In "{#-#}" the dash belongs to the opening and end equals pos; without the first
                // check it would count as a closing dash too.
                const bool stripAfter = end > pos && src[end - 1] == '-';
                advanceLines(pos, end + 2);
                pos = end + 2;
                // A comment drops the newline after it just as a block tag does.
                afterTag(stripAfter, true);
                continue;
            }
            // When this is not a raw tag, rawBlock has moved nothing and the tag is read as an
            // ordinary statement.
            if (kind == '%' && rawBlock())
                continue;
            tokens.push_back({kind == '%' ? Tok::OpenStmt : Tok::OpenExpr, {}, line});
            // Passes the first of the two closing characters; the second is "}" for both kinds of
            // tag.
            lexInside(kind == '%' ? '%' : '}');
        }
        tokens.push_back({Tok::End, {}, line});
        // The explicit move is needed because a member, unlike a local variable, would be copied
        // on return.
        return std::move(tokens);
    }

private:
    std::string src;
    size_t pos = 0;
    // The line of pos, counted from 1.
    int line = 1;
    // Also read back while lexing: run trims the last text, and lexInside checks for a "." before
    // a number.
    std::vector<Token> tokens;

    // Returns the size of the source when no tag is left. A lone "{", as in JSON text, is passed
    // over.
    size_t findTagStart(size_t from) const {
        size_t p = from;
        while ((p = src.find('{', p)) != std::string::npos) {
            if (p + 1 < src.size() && (src[p + 1] == '{' || src[p + 1] == '%' || src[p + 1] == '#'))
                return p;
            ++p;
        }
        return src.size();
    }

    // Looks at the source rather than at the text token, so in "{{ x }} {% if" the "}" is seen and
    // the space before the block stays. The start of the source counts as a line start.
    bool lineStartBefore(size_t tag) const {
        size_t p = tag;
        while (p > 0 && (src[p - 1] == ' ' || src[p - 1] == '\t'))
            --p;
        return p == 0 || src[p - 1] == '\n';
    }

    // Call it with the old pos before moving pos, or the newlines in between are not counted.
    void advanceLines(size_t from, size_t to) {
        for (size_t i = from; i < to && i < src.size(); ++i)
            if (src[i] == '\n')
                ++line;
    }

    // Expects pos just after the tag. With a dash all white space goes, blank lines included;
    // without one, at most a single newline goes, and only after a block tag or comment.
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
                // ASCII was settled by isSpaceChar, so a byte below 0x80 ends the run here. Only q
                // is moved by next; pos follows once the character proves to be white space.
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

    // At p: optional white space, the word, optional white space, an
    // optional "-" and "%}". Returns the position after "%}" (0 if not) and
    // whether there was a "-".
    size_t matchTagRest(size_t p, std::string_view word, bool &dash) const {
        while (p < src.size() && isSpaceChar(src[p]))
            ++p;
        // p may equal the size of the source here, which compare accepts and reports as a
        // mismatch.
        if (src.compare(p, word.size(), word) != 0)
            return 0;
        p += word.size();
        // The word must end here, so "raw_x" or "rawish" is not taken for "raw".
        if (p < src.size() && (std::isalnum(static_cast<unsigned char>(src[p])) || src[p] == '_'))
            return 0;
        while (p < src.size() && isSpaceChar(src[p]))
            ++p;
        // Set even if "%}" then fails to match, so callers read it only after a nonzero result.
        dash = p < src.size() && src[p] == '-';
        if (dash)
            ++p;
        if (src.compare(p, 2, "%}") != 0)
            return 0;
        return p + 2;
    }

    // {% raw %}...{% endraw %} (pos just after "{%" and its "-" or "+"): the
    // text between is kept as it is. White space control applies to both
    // tags, but no newline is dropped after the opening one, as in Jinja.
    bool rawBlock() {
        bool dash = false;
        const size_t bodyStart = matchTagRest(pos, "raw", dash);
        if (!bodyStart)
            return false;
        // Kept for the error at the end, which names the opening tag, not the end of the source.
        const int startLine = line;
        advanceLines(pos, bodyStart);
        pos = bodyStart;
        if (dash)
            afterTag(true, false);
        // Each "{%" in the body is tried as the end tag. Any other, such as "{% if %}", stays part
        // of the text and the search goes on behind it.
        for (size_t at = src.find("{%", pos); at != std::string::npos; at = src.find("{%", at + 2)) {
            size_t p = at + 2;
            // matchTagRest does not skip a leading "-" or "+", so it is taken off first.
            const char control = p < src.size() && (src[p] == '-' || src[p] == '+') ? src[p] : 0;
            if (control)
                ++p;
            bool endDash = false;
            const size_t end = matchTagRest(p, "endraw", endDash);
            if (!end)
                continue;
            std::string text = src.substr(pos, at - pos);
            if (control == '-')
                trimEnd(text);
            else if (control != '+' && lineStartBefore(at))
                while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
                    text.pop_back();
            if (!text.empty())
                tokens.push_back({Tok::Text, std::move(text), line});
            // Comes after the token is pushed, so that the text carries the line where the body
            // starts.
            advanceLines(pos, end);
            pos = end;
            afterTag(endDash, true);
            return true;
        }
        throw TemplateError(QStringLiteral("a raw block is not closed"), startLine);
    }

    void lexInside(char closer) {
        // Tells the end of the tag from closing braces: in "{{ {'a': {'b': 1}} }}" the first "}}"
        // is met at depth 2 and becomes two operators.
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
                pos += dash ? 3 : 2;
                tokens.push_back({closer == '%' ? Tok::CloseStmt : Tok::CloseExpr, {}, line});
                // Only a statement passes true, so a newline after "}}" is kept unless there is a
                // dash.
                afterTag(dash, closer == '%');
                return;
            }
            const char c = src[pos];
            if (c == '"' || c == '\'') {
                lexString(c);
                continue;
            }
            if (c >= '0' && c <= '9') {
                size_t start = pos;
                while (pos < src.size() && ((src[pos] >= '0' && src[pos] <= '9') || src[pos] == '_'))
                    ++pos;
                bool isFloat = false;
                // After a "." the digits are an index, not the start of a float: "a.0.1" gives a,
                // ".", 0, ".", 1, whereas "0.1" alone is one float.
                if (pos + 1 < src.size() && src[pos] == '.' && src[pos + 1] >= '0' && src[pos + 1] <= '9' &&
                    !(tokens.size() && tokens.back().type == Tok::Op && tokens.back().value == ".")) {
                    isFloat = true;
                    ++pos;
                    while (pos < src.size() && src[pos] >= '0' && src[pos] <= '9')
                        ++pos;
                }
                if (pos < src.size() && (src[pos] == 'e' || src[pos] == 'E')) {
                    // An "e" without digits behind it is not an exponent. For "2em" pos returns
                    // here, which gives the integer 2 and then the name "em".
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
                // Digit separators go, so "1_000" is stored as "1000".
                text.erase(std::remove(text.begin(), text.end(), '_'), text.end());
                tokens.push_back({isFloat ? Tok::Float : Tok::Int, text, line});
                continue;
            }
            if (c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
                size_t start = pos;
                while (pos < src.size() && (src[pos] == '_' || (src[pos] >= 'a' && src[pos] <= 'z') ||
                                            (src[pos] >= 'A' && src[pos] <= 'Z') || (src[pos] >= '0' && src[pos] <= '9')))
                    ++pos;
                // Words such as "and" or "in" come out as names too; no keywords are singled out
                // here.
                tokens.push_back({Tok::Name, src.substr(start, pos - start), line});
                continue;
            }
            // Two-character operators must stay ahead of the single ones, as the first match wins:
            // otherwise "<=" would be read as "<" and "=".
            static const char *ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<", ">",
                                        "=", "(", ")", "[", "]", "{", "}", ",", ".", ":", "|"};
            bool matched = false;
            for (const char *op : ops) {
                const size_t n = std::strlen(op);
                if (src.compare(pos, n, op) == 0) {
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
            // A "!" without "=" ends here, for instance.
            if (!matched)
                error(std::string("unexpected character '") + c + "'");
        }
    }

    // Starts on the opening quote and ends behind the closing one. The token holds the decoded
    // text without its quotes.
    void lexString(char quote) {
        ++pos;
        std::string out;
        // Both the token and the error for an unclosed string use the line of the opening quote.
        const int startLine = line;
        while (pos < src.size() && src[pos] != quote) {
            char c = src[pos];
            if (c == '\n')
                ++line;
            if (c == '\\' && pos + 1 < src.size()) {
                char e = src[pos + 1];
                // Steps over the escaped character as well, so an escaped quote does not end the
                // string.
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
                    // The number of hex digits is fixed: "\x41" takes two and gives "A". Fewer
                    // digits, or another character among them, is an error.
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
                // An unknown escape keeps its backslash, as in Python: "\d" stays two characters.
                default:
                    out += '\\';
                    out += e;
                }
                continue;
            }
            // Bytes are copied one at a time, so UTF-8 text passes through unchanged.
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

std::vector<Token> lex(std::string source) { return Lexer(std::move(source)).run(); }

} // namespace vexlo::tokenizer::jinja
