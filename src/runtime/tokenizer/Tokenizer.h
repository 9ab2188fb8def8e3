#pragma once

// A tokenizer built from a downloaded model folder: tokenizer.json (model,
// normalizer, pre-tokenizer, post-processor, decoder, added tokens),
// tokenizer_config.json (special tokens, chat template), the processor's
// chat_template.json, chat_template.jinja and generation_config.json
// (end-of-sequence ids).
//
// Encoding and decoding are thread-safe: a loaded tokenizer is read-only apart
// from an internal, locked cache of encoded words.

#include "base/Json.h"
#include "runtime/tokenizer/TokenizerError.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexlo::tokenizer {

using TokenId = int32_t;

// Where model files come from. The tokenizer only reads folders that are
// already on disk; the settings are accepted for the loader's interface and
// carry nothing the tokenizer needs to fetch.
struct HubSettings {
    static const HubSettings &shared();
};

struct LoadOptions {
    // Reject every component of tokenizer.json this library does not know,
    // naming it, instead of skipping it.
    bool strict = true;
};

class StreamingDecoder;
class TokenizerImpl;

class Tokenizer {
public:
    // Reads the model folder. Throws TokenizerError (UnsupportedComponentError
    // in strict mode for an unknown component).
    static std::shared_ptr<Tokenizer> fromFolder(const QString &folder, const HubSettings &hub = HubSettings::shared(),
                                                 LoadOptions options = {});

    // The same from file contents (an empty array means the file is absent).
    struct Files {
        QByteArray tokenizerJson;
        QByteArray tokenizerConfigJson;
        std::optional<QString> chatTemplateJinja;
        QByteArray chatTemplateJson;
        QByteArray generationConfigJson;
    };
    static std::shared_ptr<Tokenizer> fromFiles(const Files &files, LoadOptions options = {});

    ~Tokenizer();

    std::vector<TokenId> encode(const QString &text, bool addSpecialTokens = true) const;
    std::vector<TokenId> encodeUtf8(std::string_view text, bool addSpecialTokens = true) const;
    QString decode(const std::vector<TokenId> &ids, bool skipSpecialTokens = false) const;
    std::string decodeUtf8(const std::vector<TokenId> &ids, bool skipSpecialTokens = false) const;

    std::optional<TokenId> tokenToId(const QString &token) const;
    std::optional<QString> idToToken(TokenId id) const;

    std::optional<QString> bosToken() const;
    std::optional<QString> eosToken() const;
    std::optional<QString> unknownToken() const;
    std::optional<TokenId> bosTokenId() const;
    std::optional<TokenId> eosTokenId() const;
    std::optional<TokenId> unknownTokenId() const;
    // End-of-sequence ids: those of generation_config.json and the eos token.
    std::vector<TokenId> eosTokenIds() const;
    bool isSpecial(TokenId id) const;
    size_t vocabularySize() const;

    // Chat templates: chat_template.jinja, else chat_template.json's, else
    // tokenizer_config.json's (a named one missing from a source comes from
    // the next). Messages are a list of objects ("role", "content" as text
    // or as a list of typed parts such as {"type": "image"}). Extra context
    // (enable_thinking, ...) becomes template variables. A model without a
    // template throws MissingChatTemplateError; rendering errors throw
    // TemplateError naming the line. applyChatTemplate recognizes special
    // tokens only where the template itself writes them: in the text of
    // messages, tools and context they are encoded as plain text, so that such
    // text cannot start or end a turn.
    bool hasChatTemplate() const;
    std::optional<QString> chatTemplate(const QString &name = QString()) const;
    QString renderChatTemplate(const json::Value &messages, const std::optional<json::Value> &tools = std::nullopt,
                               const std::optional<json::Value> &additionalContext = std::nullopt,
                               bool addGenerationPrompt = true) const;
    std::vector<TokenId> applyChatTemplate(const json::Value &messages,
                                           const std::optional<json::Value> &tools = std::nullopt,
                                           const std::optional<json::Value> &additionalContext = std::nullopt) const;

    // A decoder for generated ids that hands out text as it becomes complete.
    // It refers to this tokenizer, which must outlive it.
    StreamingDecoder streamingDecoder(bool skipSpecialTokens = true) const;

    const TokenizerImpl &impl() const { return *m_impl; }

private:
    explicit Tokenizer(std::unique_ptr<TokenizerImpl> impl);
    std::unique_ptr<TokenizerImpl> m_impl;
};

// Turns generated ids into text piece by piece. Each push returns only
// complete UTF-8 text that will not change with later ids; the pieces joined
// (with finish()) equal decode() of all ids pushed.
class StreamingDecoder {
public:
    explicit StreamingDecoder(std::shared_ptr<const Tokenizer> tokenizer, bool skipSpecialTokens = true);
    StreamingDecoder(const Tokenizer &tokenizer, bool skipSpecialTokens = true);

    QString push(TokenId id);
    std::string pushUtf8(TokenId id);
    // The rest: whatever was held back (an incomplete character at the very
    // end is decoded as the full decode would decode it).
    QString finish();
    std::string finishUtf8();
    const std::vector<TokenId> &ids() const { return m_ids; }

private:
    std::string pending() const;
    // With clean_up_tokenization_spaces: the piece's text cleaned up to where
    // later ids can no longer change it; the rest waits in m_held.
    std::string cleaned(std::string piece, bool last);
    std::shared_ptr<const Tokenizer> m_owner;
    const Tokenizer *m_tokenizer;
    bool m_skipSpecial;
    std::vector<TokenId> m_ids;
    size_t m_emitted = 0; // bytes of the decoded text (before clean-up) already handed out
    size_t m_windowStart = 0;
    std::string m_prefixText;
    std::string m_held; // decoded, not yet cleaned up and handed out
};

} // namespace vexlo::tokenizer
