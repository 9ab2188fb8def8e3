// A conversation rendered by the real chat templates of the tests (Qwen3's
// and Gemma 3's, from /var/tmp/vexlo-test-data/npm) and encoded, as a chat
// with a local model is. The input is used twice: as the text of a user
// message, and, when it is JSON, as the messages themselves (an array) or as
// {"messages": .., "tools": .., "context": ..}.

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

std::vector<std::shared_ptr<Tokenizer>> tokenizers;

void render(const json::Value &messages, const std::optional<json::Value> &tools,
            const std::optional<json::Value> &context) {
    for (const auto &tokenizer : tokenizers)
        VEXLO_FUZZ_EXPECTED_ERRORS((void)tokenizer->applyChatTemplate(messages, tools, context));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tokenizers = fuzz::realTokenizers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray input = fuzz::bytes(data, size);
    const json::Value text = QString::fromUtf8(input);
    render(json::Value::array({json::Value::object({{QStringLiteral("role"), "system"}, {QStringLiteral("content"), "Be brief."}}),
                               json::Value::object({{QStringLiteral("role"), "user"}, {QStringLiteral("content"), text}})}),
           std::nullopt, json::Value::object({{QStringLiteral("enable_thinking"), false}}));
    const QJsonDocument document = QJsonDocument::fromJson(input);
    if (document.isArray()) {
        render(json::Value::fromQt(document.array()), std::nullopt, std::nullopt);
    } else if (document.isObject()) {
        const QJsonObject object = document.object();
        std::optional<json::Value> tools, context;
        if (object.contains(QStringLiteral("tools")))
            tools = json::Value::fromQt(object.value(QStringLiteral("tools")));
        if (object.contains(QStringLiteral("context")))
            context = json::Value::fromQt(object.value(QStringLiteral("context")));
        render(json::Value::fromQt(object.value(QStringLiteral("messages"))), tools, context);
    }
    return 0;
}
