#pragma once

// The Llama-style decoder several architectures share: token embedding,
// pre-norm RMSNorm layers of grouped-query attention (rotary positions, or
// none in the layers the architecture exempts) and a SiLU-gated feed-forward,
// the final norm and the output head (lm_head, or the embedding when the file
// has none and the config does not say tie_word_embeddings false).
//
// A text model runs embed() then run() per chunk; a vision-language model
// overwrites the rows of its image tokens between the two.

#include "runtime/engine/models/Blocks.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vexlo::engine {

class LlamaDecoder {
public:
    LlamaDecoder() = default;
    // Binds "<prefix>embed_tokens", "<prefix>layers.<i>.*", "<prefix>norm" and
    // "<head>.weight" (absent and tied: the embedding). rotary(i) says whether layer i
    // turns its queries and keys (null: every layer does).
    LlamaDecoder(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                 const std::string &head, const std::function<bool(int)> &rotary = {});

    int hidden() const { return m_hidden; }
    int vocabularySize() const { return m_vocab; }
    int contextLength() const { return m_context; }
    std::unique_ptr<InferenceState> newState() const;
    uint64_t weightBytesPerToken() const;

    // The chunk's m token embeddings, in the state's first free scratch buffer.
    float *embed(InferenceState &state, const int32_t *ids, int m) const;
    // Runs the layers over x (from embed()) at state.position …; logits as
    // Architecture::forward describes (offset: the chunk's first row).
    void run(ThreadPool &pool, InferenceState &state, float *x, int m, int offset, bool last, bool allLogits,
             float *logits) const;

private:
    struct Layer {
        std::vector<float> inputNorm, postNorm;
        Attention attention;
        Mlp mlp;
    };
    int m_hidden = 0, m_vocab = 0, m_context = 0, m_kvHeads = 0, m_headDim = 0;
    float m_eps = 1e-6f;
    Embedding m_embed;
    std::vector<Layer> m_layers;
    std::vector<float> m_norm;
    Matrix m_head;
};

} // namespace vexlo::engine
