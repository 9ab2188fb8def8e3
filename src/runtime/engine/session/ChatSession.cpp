#include "runtime/engine/session/ChatSession.h"

#include "base/Error.h"
#include "runtime/tokenizer/Tokenizer.h"

namespace vexlo::engine {

ChatSession::ChatSession(ModelPtr model, std::shared_ptr<const tokenizer::Tokenizer> tokenizer, std::string instructions,
                         GenerationParameters parameters, std::optional<json::Value> additionalContext)
    : m_model(std::move(model)), m_tokenizer(std::move(tokenizer)), m_parameters(std::move(parameters)),
      m_additionalContext(std::move(additionalContext)) {
    if (!instructions.empty())
        m_history.push_back({"system", std::move(instructions)});
}

std::vector<int32_t> ChatSession::prepare(const tokenizer::Tokenizer &tokenizer, const std::vector<ChatMessage> &messages,
                                          const std::optional<json::Value> &additionalContext) {
    json::Value::Array list;
    for (const auto &m : messages)
        list.push_back(json::Value::object({{QStringLiteral("role"), QString::fromStdString(m.role)},
                                            {QStringLiteral("content"), QString::fromStdString(m.content)}}));
    return tokenizer.applyChatTemplate(json::Value(std::move(list)), std::nullopt, additionalContext);
}

ChatSession::StreamResult ChatSession::streamResponse(const std::string &prompt,
                                                      const std::function<void(const std::string &)> &onText,
                                                      const CancelFlag *cancel) {
    std::vector<ChatMessage> messages = m_history;
    messages.push_back({"user", prompt});
    const std::vector<int32_t> ids = prepare(*m_tokenizer, messages, m_additionalContext);

    tokenizer::StreamingDecoder decoder(*m_tokenizer, true);
    StreamResult result;
    Generator generator(m_model);
    result.generation = generator.generate(ids, m_parameters, m_tokenizer->eosTokenIds(), cancel, [&](int32_t id) {
        std::string piece = decoder.pushUtf8(id);
        if (!piece.empty()) {
            result.text += piece;
            if (onText)
                onText(piece);
        }
    });
    if (result.generation.stopReason != StopReason::Cancelled) {
        std::string rest = decoder.finishUtf8();
        if (!rest.empty()) {
            result.text += rest;
            if (onText)
                onText(rest);
        }
        m_history.push_back({"user", prompt});
        m_history.push_back({"assistant", result.text});
    }
    return result;
}

std::string ChatSession::respond(const std::string &prompt, const CancelFlag *cancel) {
    StreamResult r = streamResponse(prompt, {}, cancel);
    if (r.generation.stopReason == StopReason::Cancelled)
        throw CancelledError();
    return r.text;
}

} // namespace vexlo::engine
