#pragma once

// Token generation on a loaded model: prefill of the prompt (in chunks of
// prefillStepSize), then one token at a time, sampled by GenerationParameters.
//
// Blocking: call generate() from a worker thread, never from the GUI thread.
// One generation at a time runs per model; a second call waits for the first
// (and returns Cancelled if its flag is set while it waits). The generator
// keeps a shared_ptr to the model, so the model outlives any generation.
//
// Stop rules, checked after every sampled token, in this order:
//   - an end-of-sequence id (the model's config.json ids plus stopTokenIds):
//     EndOfSequence; the id is not part of the result;
//   - maxNewTokens produced (default 4096): MaxNewTokens;
//   - the context is full (prompt + produced = the model's context length, or
//     maxContextTokens when smaller): ContextLength;
//   - the cancel flag is set: Cancelled. The flag is read before every token and
//     between the layers of a prefill, so a cancel is seen within one token.
// A prompt that already fills the context produces nothing (ContextLength).
// onToken is called on the generating thread for every produced id, before the
// next one is computed.

#include "runtime/engine/session/CancelFlag.h"
#include "runtime/engine/session/ImageInput.h"
#include "runtime/engine/session/Model.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::engine {

struct GenerationParameters {
    float temperature = 0.6f; // 0: greedy (arg max)
    float topP = 1.0f;        // 1: off
    int topK = 0;             // 0: off
    float minP = 0.0f;        // 0: off; else drop tokens below minP × the top probability
    std::optional<uint64_t> seed; // none: a random seed
    int maxNewTokens = 4096;      // at least 1
    int maxContextTokens = 0;     // 0: the model's context length
    // Penalties over the last N tokens (prompt and produced); none: off.
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    int presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    int frequencyContextSize = 20;
    int prefillStepSize = 512;
};

enum class StopReason { EndOfSequence, MaxNewTokens, ContextLength, Cancelled };

const char *stopReasonName(StopReason reason);

struct GenerationResult {
    std::vector<int32_t> tokens; // produced ids, without the end-of-sequence id
    StopReason stopReason = StopReason::EndOfSequence;
    int promptTokens = 0;
    double prefillSeconds = 0;
    double decodeSeconds = 0;
};

using TokenCallback = std::function<void(int32_t token)>;

class Generator {
public:
    explicit Generator(ModelPtr model);

    // Throws EngineError for an empty prompt, an id outside the vocabulary or
    // invalid parameters. With image (a vision model's pixel values), the
    // vision tower runs first (its time counts as prompt reading) and its
    // features take the places of the prompt's image tokens, whose count must
    // match (EngineError otherwise; a text model refuses any image).
    GenerationResult generate(const std::vector<int32_t> &prompt, const GenerationParameters &parameters,
                              const std::vector<int32_t> &stopTokenIds = {}, const CancelFlag *cancel = nullptr,
                              const TokenCallback &onToken = {}, const PixelValues *image = nullptr);

    const ModelPtr &model() const { return m_model; }

private:
    ModelPtr m_model;
};

} // namespace vexlo::engine
