// The replies of a chat-completions server: each input is read as a
// successful reply (the text the user gets: the first choice's content,
// trimmed) and as an error reply (the sentence shown for it, and whether it
// says that images are not supported).

#include "FuzzSupport.h"

#include "base/Text.h"
#include "generation/ChatCompletions.h"
#include "generation/OpenAIGenerationProvider.h"

using namespace vexlo;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray body = fuzz::bytes(data, size);
    VEXLO_FUZZ_EXPECTED_ERRORS({
        const OpenAIChatCompletionsResponse reply = OpenAIChatCompletionsResponse::decode(body);
        if (!reply.choices.empty() && reply.choices.front().message.content)
            (void)text::trimmed(*reply.choices.front().message.content);
    });
    VEXLO_FUZZ_EXPECTED_ERRORS((void)OpenAIErrorEnvelope::decode(body));
    const std::optional<QString> message = OpenAIGenerationProvider::errorMessageFromBody(body);
    (void)OpenAIGenerationProvider::isUnsupportedVisionMessage(message);
    return 0;
}
