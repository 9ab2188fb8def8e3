// LFM2 (and LFM2.5): the decoder of Lfm2Decoder.h over the tensors
// "model.*" (+ "lm_head" when the file carries one).

#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/Lfm2Decoder.h"

namespace vexlo::engine {

namespace {

// Serves a text model by holding one Lfm2Decoder and passing the Architecture calls on to it. Only
// forward adds a step: for every chunk it looks up the token embeddings into a buffer of the state
// and lets the decoder run on those rows.
class Lfm2 final : public Architecture {
public:
    Lfm2(const ModelConfig &config, const WeightStore &weights) : m_decoder(config, weights, "model", "lm_head") {}

    int vocabularySize() const override { return m_decoder.vocabularySize(); }
    int contextLength() const override { return m_decoder.contextLength(); }
    std::unique_ptr<InferenceState> newState() const override { return m_decoder.newState(); }

    void forward(ThreadPool &pool, InferenceState &state, const int32_t *tokens, int n, float *logits,
                 bool allLogits) const override {
        forEachChunk(state, tokens, n, [&](const int32_t *ids, int m, int offset, bool last) {
            // The decoder takes embedded rows, not token ids, so the lookup must fill this buffer
            // of m × hidden floats before run is called.
            float *x = state.buffer(kScratchFirstFree, size_t(m) * size_t(m_decoder.hidden()));
            m_decoder.embedding().lookup(ids, m, x);
            m_decoder.run(pool, state, x, m, offset, last, allLogits, logits);
        });
    }

    uint64_t weightBytesPerToken() const override { return m_decoder.weightBytesPerToken(); }

private:
    Lfm2Decoder m_decoder;
};

} // namespace

} // namespace vexlo::engine

VEXLO_ENGINE_ARCHITECTURE(lfm2) { return std::make_unique<vexlo::engine::Lfm2>(config, weights); }
