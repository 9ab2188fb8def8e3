// tokenizer.json, tokenizer_config.json, chat_template.json and
// generation_config.json of a downloaded model, loaded as the application
// loads a model folder.
//
// Each input is read twice: as tokenizer.json (beside a small
// tokenizer_config.json), and as tokenizer_config.json, chat_template.json and
// generation_config.json beside a small byte-level tokenizer.json. Whatever
// loads then encodes and decodes a fixed text, decodes every id it knows and a
// few it does not, and renders its chat template when it has one.

#include "FuzzSupport.h"
#include "Tokenizers.h"

#include "base/Json.h"
#include "runtime/tokenizer/Tokenizer.h"

using namespace vexlo;
using namespace vexlo::tokenizer;

namespace {

void exercise(const Tokenizer &tokenizer) {
    const std::vector<TokenId> ids = tokenizer.encodeUtf8("Hello, world! 12 345  ünïcode 😀\n<|im_start|>user\tx<|im_end|>");
    (void)tokenizer.decodeUtf8(ids);
    (void)tokenizer.decodeUtf8(ids, true);
    std::vector<TokenId> probe = {-1, 0, 1, 2, 255, 256, 100000, 0x7fffffff};
    const size_t known = std::min<size_t>(tokenizer.vocabularySize(), 64);
    for (size_t i = 0; i < known; ++i)
        probe.push_back(TokenId(i));
    (void)tokenizer.decodeUtf8(probe);
    StreamingDecoder stream(tokenizer);
    for (const TokenId id : probe)
        (void)stream.pushUtf8(id);
    (void)stream.finishUtf8();
    (void)tokenizer.eosTokenIds();
    if (tokenizer.hasChatTemplate()) {
        const json::Value messages = json::Value::array(
            {json::Value::object({{QStringLiteral("role"), "system"}, {QStringLiteral("content"), "Be brief."}}),
             json::Value::object({{QStringLiteral("role"), "user"}, {QStringLiteral("content"), "Hi"}})});
        (void)tokenizer.applyChatTemplate(messages);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray input = fuzz::bytes(data, size);
    VEXLO_FUZZ_EXPECTED_ERRORS({
        Tokenizer::Files files;
        files.tokenizerJson = input;
        files.tokenizerConfigJson = fuzz::tinyTokenizerConfigJson();
        exercise(*Tokenizer::fromFiles(files));
    });
    VEXLO_FUZZ_EXPECTED_ERRORS({
        Tokenizer::Files files;
        files.tokenizerJson = fuzz::tinyTokenizerJson();
        files.tokenizerConfigJson = input;
        files.chatTemplateJson = input;
        files.generationConfigJson = input;
        exercise(*Tokenizer::fromFiles(files));
    });
    return 0;
}
