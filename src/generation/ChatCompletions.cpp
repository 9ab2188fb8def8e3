/*
 * Builds the body of a chat request from typed messages and turns reply and error bodies back into
 * typed values. Encoding goes from the request through each message's content down to its parts;
 * decoding checks the bytes as a JSON object and then reads member by member through json::Reader.
 * The static factories set a value together with its kind, and the encoders rely on that to pick
 * the matching accessor.
 */
#include "generation/ChatCompletions.h"

#include "base/Json.h"

#include <QJsonArray>

namespace vexlo {

MessageContentPart MessageContentPart::text(QString text) {
    MessageContentPart part;
    part.m_kind = Kind::text;
    part.m_text = std::move(text);
    return part;
}

MessageContentPart MessageContentPart::imageURL(OpenAIImageURL image) {
    MessageContentPart part;
    part.m_kind = Kind::imageURL;
    part.m_image = std::move(image);
    return part;
}

MessageContent MessageContent::text(QString text) {
    MessageContent content;
    content.m_value = std::move(text);
    return content;
}

MessageContent MessageContent::parts(std::vector<MessageContentPart> parts) {
    MessageContent content;
    content.m_value = std::move(parts);
    return content;
}

namespace {

// Each kind fills just one of the part's two value fields, so the kind decides which one is read.
// The return after the switch is reached only by a value outside the enum.
json::Value encodePart(const MessageContentPart &part) {
    switch (part.kind()) {
    case MessageContentPart::Kind::text:
        return json::Value::object({{"type", "text"}, {"text", part.textValue()}});
    case MessageContentPart::Kind::imageURL:
        return json::Value::object(
            {{"type", "image_url"},
             {"image_url", json::Value::object({{"url", part.imageValue().url}, {"detail", part.imageValue().detail}})}});
    }
    return {};
}

// Text stays a bare JSON string even when it is empty, and an empty list of parts becomes an empty
// array. The isText() test must come first: partsValue() throws std::bad_variant_access on a text.
json::Value encodeContent(const MessageContent &content) {
    if (content.isText())
        return json::Value(content.textValue());
    json::Value parts = json::Value::array();
    for (const auto &part : content.partsValue())
        parts.append(encodePart(part));
    return parts;
}

} // namespace

QByteArray OpenAIChatCompletionsRequest::encode() const {
    json::Value messageArray = json::Value::array();
    for (const auto &message : messages)
        messageArray.append(json::Value::object({{"role", message.role}, {"content", encodeContent(message.content)}}));
    // A temperature of 0 is still sent. The limit is tested for presence, not for its value, so a
    // limit of 0 is sent too.
    json::Value body = json::Value::object({{"model", model}, {"messages", messageArray}, {"temperature", temperature}});
    if (maxTokens)
        body.insert(QStringLiteral("max_tokens"), json::Value(*maxTokens));
    return json::write(body, json::Format::Compact);
}

OpenAIChatCompletionsResponse OpenAIChatCompletionsResponse::decode(const QByteArray &bytes) {
    const json::Reader root(json::parseObject(bytes));
    OpenAIChatCompletionsResponse response;
    response.model = root.string(QStringLiteral("model"));
    const QJsonArray choices = root.array(QStringLiteral("choices"));
    const QString choicesPath = root.memberPath(QStringLiteral("choices"));
    for (qsizetype i = 0; i < choices.size(); ++i) {
        const json::Reader choice = json::objectAt(choices, i, choicesPath);
        const json::Reader message = choice.object(QStringLiteral("message"));
        Choice decoded;
        // A message without content still yields a choice, so the caller can tell "no content"
        // from an empty string.
        decoded.message.content = message.optionalString(QStringLiteral("content"));
        response.choices.push_back(std::move(decoded));
    }
    return response;
}

// Two absences stay distinct: without an "error" member the envelope's error is empty, while an
// error without a message gives a body whose message is empty.
OpenAIErrorEnvelope OpenAIErrorEnvelope::decode(const QByteArray &bytes) {
    const json::Reader root(json::parseObject(bytes));
    OpenAIErrorEnvelope envelope;
    if (const auto error = root.optionalObject(QStringLiteral("error"))) {
        OpenAIErrorBody body;
        body.message = error->optionalString(QStringLiteral("message"));
        envelope.error = std::move(body);
    }
    return envelope;
}

// Base64 is plain ASCII, so Latin-1 converts it unchanged. The bytes "abc" of an image/png give
// "data:image/png;base64,YWJj".
QString imageDataURL(const GenerationImagePayload &payload) {
    return QStringLiteral("data:") + payload.mimeType + QStringLiteral(";base64,") +
           QString::fromLatin1(payload.encodedData.toBase64(QByteArray::Base64Encoding));
}

} // namespace vexlo
