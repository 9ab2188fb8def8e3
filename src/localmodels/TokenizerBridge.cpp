/*
 * Forwards each tokenizer call of the runtime to the wrapped library tokenizer, which must not be
 * null because no method tests it. The bridge keeps no state of its own besides that pointer.
 */
#include "localmodels/TokenizerBridge.h"

namespace vexlo {

std::vector<int> TokenizerBridge::encode(const QString &text, bool addSpecialTokens) const {
    return upstream->encode(text, addSpecialTokens);
}

QString TokenizerBridge::decode(const std::vector<int> &ids, bool skipSpecialTokens) const {
    return upstream->decode(ids, skipSpecialTokens);
}

// An empty optional from the library is passed on as it is, so the caller has to handle an unknown
// token.
std::optional<int> TokenizerBridge::convertTokenToId(const QString &token) const { return upstream->tokenToId(token); }

std::optional<QString> TokenizerBridge::convertIdToToken(int id) const { return upstream->idToToken(id); }

std::optional<QString> TokenizerBridge::bosToken() const { return upstream->bosToken(); }

std::optional<QString> TokenizerBridge::eosToken() const { return upstream->eosToken(); }

std::optional<QString> TokenizerBridge::unknownToken() const { return upstream->unknownToken(); }

std::vector<int> TokenizerBridge::applyChatTemplate(const json::Value &messages, const std::optional<json::Value> &tools,
                                                    const std::optional<json::Value> &additionalContext) const {
    // Only the missing-template error is translated, so callers need not know the library's type;
    // any other exception passes through unchanged.
    try {
        return upstream->applyChatTemplate(messages, tools, additionalContext);
    } catch (const tokenizer::MissingChatTemplateError &) {
        throw RuntimeMissingChatTemplateError();
    }
}

} // namespace vexlo
