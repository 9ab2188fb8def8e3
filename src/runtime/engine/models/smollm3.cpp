// SmolLM3: a Llama-style decoder (pre-norm RMSNorm, grouped-query attention,
// SiLU-gated feed-forward) in which some layers use no rotary positions:
// "no_rope_layers" lists per layer 1 (rotary) or 0 (none); without it every
// no_rope_layer_interval-th layer (4) goes without. The output head is
// lm_head, or the embedding when the file has no lm_head (tied).

#include "runtime/engine/EngineError.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/LlamaDecoder.h"

namespace vexlo::engine {

namespace {

class Smollm3 final : public Architecture {
public:
    Smollm3(const ModelConfig &config, const WeightStore &weights) {
        const int layers = int(config.requireInt("num_hidden_layers"));
        std::vector<int64_t> useRope;
        if (auto list = config.intList("no_rope_layers"))
            useRope = *list;
        const int interval = int(config.integer("no_rope_layer_interval", 4));
        if (!useRope.empty() && int(useRope.size()) < layers)
            throw UnsupportedModelError("The model's no_rope_layers lists fewer layers than num_hidden_layers.");
        m_decoder = LlamaDecoder(config, weights, "model.", "lm_head", [&](int i) {
            return useRope.empty() ? (interval <= 0 || (i + 1) % interval != 0) : useRope[size_t(i)] != 0;
        });
    }

    int vocabularySize() const override { return m_decoder.vocabularySize(); }
    int contextLength() const override { return m_decoder.contextLength(); }
    std::unique_ptr<InferenceState> newState() const override { return m_decoder.newState(); }

    void forward(ThreadPool &pool, InferenceState &state, const int32_t *tokens, int n, float *logits,
                 bool allLogits) const override {
        forEachChunk(state, tokens, n, [&](const int32_t *ids, int m, int offset, bool last) {
            m_decoder.run(pool, state, m_decoder.embed(state, ids, m), m, offset, last, allLogits, logits);
        });
    }

    uint64_t weightBytesPerToken() const override { return m_decoder.weightBytesPerToken(); }

private:
    LlamaDecoder m_decoder;
};

} // namespace

} // namespace vexlo::engine

VEXLO_ENGINE_ARCHITECTURE(smollm3) { return std::make_unique<vexlo::engine::Smollm3>(config, weights); }
