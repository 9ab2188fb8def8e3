#include "runtime/tokenizer/Jinja.h"
#include "runtime/tokenizer/TokenizerError.h"
namespace vexlo::tokenizer::jinja {
Value Value::none() { Value v; v.m_kind = Kind::None; return v; }
Value::Value(bool b) : m_kind(Kind::Bool), m_bool(b) {}
Value::Value(std::string s) : m_kind(Kind::String), m_string(std::make_shared<std::string>(std::move(s))) {}
Value Value::fromJson(const json::Value &) { return Value(); }
Template::Template(std::string) {}
Template::~Template() = default;
std::string Template::render(const std::vector<std::pair<std::string, Value>> &) const { throw TemplateError("todo", 0); }
}
