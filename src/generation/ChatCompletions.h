#pragma once

// The JSON documents of an OpenAI-compatible chat-completions exchange: the
// request body we send (encode only, members in a fixed order), the body of a
// successful reply and the error envelope of a failed one (decode only,
// strict types, unknown members ignored).

#include "generation/GenerationTypes.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <variant>
#include <vector>

namespace vexlo {

struct OpenAIImageURL {
    QString url;
    QString detail;
};

// One element of a multi-part message content.
class MessageContentPart {
public:
    enum class Kind { text, imageURL };

    static MessageContentPart text(QString text);
    static MessageContentPart imageURL(OpenAIImageURL image);

    Kind kind() const { return m_kind; }
    const QString &textValue() const { return m_text; }
    const OpenAIImageURL &imageValue() const { return m_image; }

private:
    Kind m_kind = Kind::text;
    QString m_text;
    OpenAIImageURL m_image;
};

// A message's content: a bare string, or an array of parts.
class MessageContent {
public:
    static MessageContent text(QString text);
    static MessageContent parts(std::vector<MessageContentPart> parts);

    bool isText() const { return std::holds_alternative<QString>(m_value); }
    const QString &textValue() const { return std::get<QString>(m_value); }
    const std::vector<MessageContentPart> &partsValue() const { return std::get<std::vector<MessageContentPart>>(m_value); }

private:
    std::variant<QString, std::vector<MessageContentPart>> m_value;
};

struct OpenAIChatCompletionsRequest {
    struct Message {
        QString role;
        MessageContent content;
    };

    QString model;
    std::vector<Message> messages;
    double temperature = 0;
    std::optional<qint64> maxTokens; // left out of the body when absent

    // Compact UTF-8 JSON: "model", "messages", "temperature", then "max_tokens"
    // when there is a limit.
    QByteArray encode() const;
};

struct OpenAIChatCompletionsResponse {
    struct Choice {
        struct Message {
            std::optional<QString> content;
        };
        Message message;
    };

    QString model;
    std::vector<Choice> choices;

    // Throws json::DecodeError when the body is not such a document.
    static OpenAIChatCompletionsResponse decode(const QByteArray &bytes);
};

struct OpenAIErrorEnvelope {
    struct OpenAIErrorBody {
        std::optional<QString> message;
    };
    std::optional<OpenAIErrorBody> error;

    // Throws json::DecodeError when the body is not such a document.
    static OpenAIErrorEnvelope decode(const QByteArray &bytes);
};

// "data:<mime type>;base64,<standard Base64 of the bytes>".
QString imageDataURL(const GenerationImagePayload &payload);

} // namespace vexlo
