#pragma once

// The template parser: tokens to the node tree. Internal to the tokenizer
// library.

#include "runtime/tokenizer/jinja/Ast.h"
#include "runtime/tokenizer/jinja/Lexer.h"

#include <vector>

namespace vexlo::tokenizer::jinja {

// The root block of the template; throws TemplateError naming the line.
NodePtr parse(std::vector<Token> tokens);

} // namespace vexlo::tokenizer::jinja
