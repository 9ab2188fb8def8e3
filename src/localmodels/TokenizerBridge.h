#pragma once

// The language-model runtime's tokenizer interface, its missing-chat-template
// error, and the bridge that answers that interface with a tokenizer of the
// tokenizer library.

#include "base/Error.h"
#include "base/Json.h"
#include "runtime/tokenizer/Tokenizer.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace vexlo {

// What the language-model runtime asks of a tokenizer while it prepares input
// and decodes output, in this order.
class RuntimeTokenizer {
public:
    virtual ~RuntimeTokenizer() = default;
    // 1. Encodes a text into token ids.
    virtual std::vector<int> encode(const QString &text, bool addSpecialTokens) const = 0;
    // 2. Decodes token ids into text.
    virtual QString decode(const std::vector<int> &ids, bool skipSpecialTokens) const = 0;
    // 3. The id of a token text.
    virtual std::optional<int> convertTokenToId(const QString &token) const = 0;
    // 4. The token text of an id.
    virtual std::optional<QString> convertIdToToken(int id) const = 0;
    // 5.–7. The beginning-of-sequence, end-of-sequence and out-of-vocabulary tokens.
    virtual std::optional<QString> bosToken() const = 0;
    virtual std::optional<QString> eosToken() const = 0;
    virtual std::optional<QString> unknownToken() const = 0;
    // 8. Renders chat messages through the model's chat template into token ids.
    virtual std::vector<int> applyChatTemplate(const json::Value &messages, const std::optional<json::Value> &tools,
                                               const std::optional<json::Value> &additionalContext) const = 0;
};

// The runtime's own error for a model that has no chat template.
class RuntimeMissingChatTemplateError : public Error {
public:
    QString description() const override { return QStringLiteral("This model has no chat template."); }
};

// Answers every operation of the runtime's tokenizer interface with the
// matching operation of a tokenizer of the tokenizer library, with the same
// arguments and the result unchanged. The one translation: the library's
// missing-chat-template error becomes the runtime's.
class TokenizerBridge final : public RuntimeTokenizer {
public:
    explicit TokenizerBridge(std::shared_ptr<const tokenizer::Tokenizer> upstream) : upstream(std::move(upstream)) {}

    std::vector<int> encode(const QString &text, bool addSpecialTokens) const override;
    QString decode(const std::vector<int> &ids, bool skipSpecialTokens) const override;
    std::optional<int> convertTokenToId(const QString &token) const override;
    std::optional<QString> convertIdToToken(int id) const override;
    std::optional<QString> bosToken() const override;
    std::optional<QString> eosToken() const override;
    std::optional<QString> unknownToken() const override;
    std::vector<int> applyChatTemplate(const json::Value &messages, const std::optional<json::Value> &tools,
                                       const std::optional<json::Value> &additionalContext) const override;

    const std::shared_ptr<const tokenizer::Tokenizer> upstream;
};

} // namespace vexlo
