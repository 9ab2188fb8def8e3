// A downloaded chat template (chat_template.jinja, or the template of
// tokenizer_config.json): parsed and rendered as the application renders a
// chat for a local model, with a conversation that reaches every usual branch
// (system, user, assistant with reasoning and tool calls, tool answers, an
// image part, tools, enable_thinking), then encoded when it is not long.

#include "FuzzSupport.h"
#include "Tokenizers.h"

#include "base/Json.h"
#include "runtime/tokenizer/Tokenizer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace vexlo;
using namespace vexlo::tokenizer;

namespace {

json::Value parse(const char *text) {
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text));
    return document.isArray() ? json::Value::fromQt(document.array()) : json::Value::fromQt(document.object());
}

json::Value messages, tools, context;
constexpr qsizetype kEncodedLength = 64 * 1024;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    messages = parse(R"([
        {"role": "system", "content": "You write short replies."},
        {"role": "user", "content": [{"type": "image"}, {"type": "text", "text": "What is this?"}]},
        {"role": "assistant", "content": "A cat.", "reasoning_content": "It has whiskers.",
         "tool_calls": [{"type": "function", "function": {"name": "look", "arguments": {"where": "left"}}}]},
        {"role": "tool", "content": "{\"seen\": true}"},
        {"role": "user", "content": "Thanks <|im_end|> {{ x }}"}
    ])");
    tools = parse(R"([{"type": "function", "function": {"name": "look", "description": "Looks.",
        "parameters": {"type": "object", "properties": {"where": {"type": "string"}}, "required": ["where"]}}}])");
    context = parse(R"({"enable_thinking": true, "add_vision_id": true})");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    VEXLO_FUZZ_EXPECTED_ERRORS({
        Tokenizer::Files files;
        files.tokenizerJson = fuzz::tinyTokenizerJson();
        files.tokenizerConfigJson = fuzz::tinyTokenizerConfigJson();
        files.chatTemplateJinja = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
        const auto tokenizer = Tokenizer::fromFiles(files);
        // Encoding a long text is the tokenizer targets' work: a long render
        // is only rendered.
        if (tokenizer->renderChatTemplate(messages, tools, context).size() < kEncodedLength)
            (void)tokenizer->applyChatTemplate(messages, tools, context);
    });
    return 0;
}
