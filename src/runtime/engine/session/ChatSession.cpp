/*
 * Keeps one conversation on a shared model and turns each new prompt into a streamed reply. Every
 * turn renders the whole history plus the new user message through the chat template, generates
 * from those ids, and decodes the tokens to text as they arrive. The history grows only when a
 * generation ends without being cancelled, so a cancelled or failed turn can be sent again. A
 * picture's pixels and prompt ids stay in the session, because later turns render its message
 * again. The session takes no lock of its own around this state, so calls on one session must not
 * overlap.
 */
#include "runtime/engine/session/ChatSession.h"

#include "base/Error.h"
#include "runtime/engine/EngineError.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/tokenizer/Tokenizer.h"

#include <algorithm>

namespace vexlo::engine {

ChatSession::ChatSession(ModelPtr model, std::shared_ptr<const tokenizer::Tokenizer> tokenizer, std::string instructions,
                         GenerationParameters parameters, std::optional<json::Value> additionalContext)
    : m_model(std::move(model)), m_tokenizer(std::move(tokenizer)), m_parameters(std::move(parameters)),
      m_additionalContext(std::move(additionalContext)) {
    // Empty instructions add no system turn at all, rather than an empty one.
    if (!instructions.empty())
        m_history.push_back({"system", std::move(instructions)});
}

bool ChatSession::readsImages() const { return m_model->architecture().imageTokenId().has_value(); }

// Merges both sources without duplicates, the model's ids first: {2, 7} and {7, 9} give {2, 7, 9}.
std::vector<int32_t> ChatSession::stopTokenIds() const {
    std::vector<int32_t> ids = m_model->eosTokenIds();
    for (const int32_t id : m_tokenizer->eosTokenIds())
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
    return ids;
}

// Renders the messages to token ids, then widens each image placeholder to the ids the picture
// needs. A negative imageTokenId marks a text model.
std::vector<int32_t> ChatSession::prepare(const tokenizer::Tokenizer &tokenizer, const std::vector<ChatMessage> &messages,
                                          const std::optional<json::Value> &additionalContext, int32_t imageTokenId,
                                          const std::vector<int32_t> &imagePrompt) {
    json::Value::Array list;
    bool anyImage = false;
    // A vision model's template reads turns as lists of parts (some write
    // text only from parts), so every turn goes to it as parts, the image's
    // turn with the image first; a text model gets plain strings.
    const bool asParts = imageTokenId >= 0;
    for (const auto &m : messages) {
        json::Value content(QString::fromStdString(m.content));
        const json::Value text = json::Value::object(
            {{QStringLiteral("type"), QStringLiteral("text")}, {QStringLiteral("text"), QString::fromStdString(m.content)}});
        if (m.image) {
            anyImage = true;
            content = json::Value(
                json::Value::Array{json::Value::object({{QStringLiteral("type"), QStringLiteral("image")}}), text});
        } else if (asParts) {
            content = json::Value(json::Value::Array{text});
        }
        list.push_back(json::Value::object({{QStringLiteral("role"), QString::fromStdString(m.role)},
                                            {QStringLiteral("content"), content}}));
    }
    std::vector<int32_t> ids = tokenizer.applyChatTemplate(json::Value(std::move(list)), std::nullopt, additionalContext);
    // Without an image turn the ids go back untouched, and imagePrompt is not read.
    if (!anyImage)
        return ids;
    const auto places = std::count(ids.begin(), ids.end(), imageTokenId);
    if (places == 0)
        throw EngineError("The model's chat template has no place for an image.");
    // Each placeholder becomes the full imagePrompt. With image id 9 and imagePrompt {9, 9, 9},
    // the ids {5, 9, 6} become {5, 9, 9, 9, 6}.
    std::vector<int32_t> out;
    out.reserve(ids.size() + size_t(places) * imagePrompt.size());
    for (int32_t id : ids) {
        if (id == imageTokenId)
            out.insert(out.end(), imagePrompt.begin(), imagePrompt.end());
        else
            out.push_back(id);
    }
    return out;
}

ChatSession::StreamResult ChatSession::streamResponse(const std::string &prompt,
                                                      const std::function<void(const std::string &)> &onText,
                                                      const CancelFlag *cancel) {
    return run(prompt, false, onText, cancel);
}

ChatSession::StreamResult ChatSession::streamResponse(const std::string &prompt, const Image &image,
                                                      const std::function<void(const std::string &)> &onText,
                                                      const CancelFlag *cancel) {
    if (!readsImages())
        throw EngineError("This model does not read images.");
    // There is one slot for pixels and one for their prompt ids, and each later turn uses them
    // again, so a second picture would replace what the first one's turn refers to.
    if (m_pixels)
        throw EngineError("This conversation already holds an image.");
    const Architecture &arch = m_model->architecture();
    const std::unique_ptr<VisionInput> input = arch.visionInput(m_model->folder());
    // The folder's image settings must leave room for a prompt beside the
    // largest picture they allow.
    const LargestImage largest = input->largestImage();
    // This tests the largest picture the settings allow, not the one given, so such a folder is
    // refused even for a small picture. Equality fails too, as no token would be left for text.
    if (largest.tokens >= arch.contextLength())
        throw WeightsError("The model's " + largest.setting + " lets one picture take up to " +
                           std::to_string(largest.tokens) + " image tokens, beyond its context of " +
                           std::to_string(arch.contextLength()) + ".");
    PixelValues pixels = input->process(image);
    // Must run before the move below, since it reads the pixels. If it throws, m_pixels is still
    // empty and the session can take another picture.
    m_imagePrompt = input->imagePrompt(pixels, *m_tokenizer, *arch.imageTokenId());
    m_pixels = std::move(pixels);
    // The image stays with the session only once its turn is in the history.
    try {
        StreamResult r = run(prompt, true, onText, cancel);
        // Dropping the pixels lets a later call bring a picture again. The stale m_imagePrompt
        // does no harm: no message in the history is marked as having an image, and the next
        // picture overwrites it.
        if (r.generation.stopReason == StopReason::Cancelled)
            m_pixels.reset();
        return r;
    } catch (...) {
        m_pixels.reset();
        throw;
    }
}

ChatSession::StreamResult ChatSession::run(const std::string &prompt, bool withImage,
                                           const std::function<void(const std::string &)> &onText,
                                           const CancelFlag *cancel) {
    // Works on a copy so that an exception or a cancel leaves m_history as it was.
    std::vector<ChatMessage> messages = m_history;
    messages.push_back({"user", prompt, withImage});
    const int32_t imageToken = m_model->architecture().imageTokenId().value_or(-1);
    const std::vector<int32_t> ids = prepare(*m_tokenizer, messages, m_additionalContext, imageToken, m_imagePrompt);

    tokenizer::StreamingDecoder decoder(*m_tokenizer, true);
    StreamResult result;
    Generator generator(m_model);
    result.generation = generator.generate(
        ids, m_parameters, stopTokenIds(), cancel,
        [&](int32_t id) {
            std::string piece = decoder.pushUtf8(id);
            // A token may not complete any text yet; such empty pieces are not passed on.
            if (!piece.empty()) {
                result.text += piece;
                if (onText)
                    onText(piece);
            }
        },
        m_pixels ? &*m_pixels : nullptr);
    // A reply cut short by the token limit or the context still counts as a turn. After a cancel,
    // result.text keeps the pieces already streamed, but the decoder's remainder is dropped.
    if (result.generation.stopReason != StopReason::Cancelled) {
        std::string rest = decoder.finishUtf8();
        if (!rest.empty()) {
            result.text += rest;
            if (onText)
                onText(rest);
        }
        // The withImage mark makes prepare() render the picture's place again on later turns,
        // matching the pixels that run() keeps passing.
        m_history.push_back({"user", prompt, withImage});
        m_history.push_back({"assistant", result.text});
    }
    return result;
}

// Blocking form without a callback. A cancel becomes an exception here, so the partial text that
// streamResponse() would return is lost.
std::string ChatSession::respond(const std::string &prompt, const CancelFlag *cancel) {
    StreamResult r = streamResponse(prompt, {}, cancel);
    if (r.generation.stopReason == StopReason::Cancelled)
        throw CancelledError();
    return r.text;
}

std::string ChatSession::respond(const std::string &prompt, const Image &image, const CancelFlag *cancel) {
    StreamResult r = streamResponse(prompt, image, {}, cancel);
    if (r.generation.stopReason == StopReason::Cancelled)
        throw CancelledError();
    return r.text;
}

} // namespace vexlo::engine
