#pragma once

// A small, fast JSON reader for the large files of a model folder
// (tokenizer.json holds hundreds of thousands of strings). The document owns
// one buffer of unescaped strings and one flat array of nodes; values are
// light views into both and stay valid as long as the document lives.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::tokenizer::fastjson {

enum class Type : uint8_t { Null, Bool, Number, String, Array, Object };

class Document;

struct Node {
    Type type = Type::Null;
    bool boolean = false;
    bool integral = false;
    uint32_t count = 0;        // members of an array or object
    uint32_t first = 0;        // index of the first child node
    uint32_t keyLength = 0;    // object members: key in the string buffer
    const char *key = nullptr;
    union {
        double number;
        const char *string;
    };
    uint32_t stringLength = 0;
    Node() : number(0) {}
};

class ParseError : public std::runtime_error {
public:
    ParseError(const std::string &message, size_t line) : std::runtime_error(message), line(line) {}
    size_t line;
};

// A read-only view of one value.
class Value {
public:
    Value() = default;
    Value(const Document *doc, const Node *node) : m_doc(doc), m_node(node) {}

    bool isValid() const { return m_node != nullptr; }
    Type type() const { return m_node ? m_node->type : Type::Null; }
    bool isNull() const { return !m_node || m_node->type == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isNumber() const { return type() == Type::Number; }
    bool isIntegral() const { return type() == Type::Number && m_node->integral; }
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::Array; }
    bool isObject() const { return type() == Type::Object; }

    bool toBool(bool fallback = false) const { return isBool() ? m_node->boolean : fallback; }
    double toDouble(double fallback = 0) const { return isNumber() ? m_node->number : fallback; }
    // Numbers beyond the 64-bit range saturate (converting them is undefined).
    int64_t toInt(int64_t fallback = 0) const {
        if (!isNumber())
            return fallback;
        if (m_node->number >= 0x1p63)
            return INT64_MAX;
        if (m_node->number <= -0x1p63)
            return INT64_MIN;
        return int64_t(m_node->number);
    }
    std::string_view toStringView() const {
        return isString() ? std::string_view(m_node->string, m_node->stringLength) : std::string_view();
    }
    std::string toString() const { return std::string(toStringView()); }

    // Arrays and objects.
    size_t size() const { return (isArray() || isObject()) ? m_node->count : 0; }
    Value at(size_t index) const;
    std::string_view keyAt(size_t index) const;
    // Objects: the member with this key, or an invalid value.
    Value operator[](std::string_view key) const;
    bool contains(std::string_view key) const { return (*this)[key].isValid(); }

private:
    const Document *m_doc = nullptr;
    const Node *m_node = nullptr;
};

class Document {
public:
    // Throws ParseError (with the line) on malformed input.
    static std::shared_ptr<Document> parse(std::string_view text);

    Value root() const { return Value(this, m_nodes.empty() ? nullptr : &m_nodes.back()); }
    const Node *node(uint32_t index) const { return &m_nodes[index]; }

private:
    friend class Parser;
    std::string m_strings;
    std::vector<Node> m_nodes;
};

} // namespace vexlo::tokenizer::fastjson
