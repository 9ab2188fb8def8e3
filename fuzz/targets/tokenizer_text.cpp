// Arbitrary bytes encoded and decoded by the real tokenizers of the tests
// (Qwen3's byte-level BPE and Gemma 3's SentencePiece-style BPE, from
// /var/tmp/vexlo-test-data/npm): the input as text, with and without special
// tokens, and the input as a list of 32-bit ids, whole and streamed.

#include "FuzzSupport.h"
#include "Tokenizers.h"

#include "runtime/tokenizer/Tokenizer.h"

#include <cstring>

using namespace vexlo;
using namespace vexlo::tokenizer;

namespace {

std::vector<std::shared_ptr<Tokenizer>> tokenizers;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    tokenizers = fuzz::realTokenizers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::vector<TokenId> raw(size / 4);
    if (!raw.empty())
        std::memcpy(raw.data(), data, raw.size() * 4);
    for (const auto &tokenizer : tokenizers) {
        VEXLO_FUZZ_EXPECTED_ERRORS({
            for (const bool special : {true, false}) {
                const std::vector<TokenId> ids = tokenizer->encodeUtf8(text, special);
                (void)tokenizer->decodeUtf8(ids);
                (void)tokenizer->decodeUtf8(ids, true);
            }
        });
        VEXLO_FUZZ_EXPECTED_ERRORS({
            (void)tokenizer->decodeUtf8(raw);
            (void)tokenizer->decode(raw, true);
            StreamingDecoder stream(*tokenizer);
            for (const TokenId id : raw)
                (void)stream.pushUtf8(id);
            (void)stream.finishUtf8();
        });
    }
    return 0;
}
