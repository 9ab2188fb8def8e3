#pragma once

// The template lexer. Internal to the tokenizer library.

#include <string>
#include <vector>

namespace vexlo::tokenizer::jinja {

enum class Tok { Text, OpenStmt, CloseStmt, OpenExpr, CloseExpr, Name, String, Int, Float, Op, End };

struct Token {
    Tok type;
    std::string value;
    int line;
};

// Tokens of the whole template, ending with Tok::End; throws TemplateError
// naming the line on an unclosed tag, string or comment.
std::vector<Token> lex(std::string source);

} // namespace vexlo::tokenizer::jinja
