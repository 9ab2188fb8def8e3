/*
 * Builds and runs a decoder in which every layer is attention followed by a gated feed-forward
 * block, each with a norm before it and a residual addition after it. The constructor binds all
 * weights, newState creates one cache per layer, embed turns token ids into rows, and run takes
 * those rows through the layers to the logits. The decoder itself stays constant while running;
 * caches, scratch rows and the position belong to the InferenceState.
 */
#include "runtime/engine/models/LlamaDecoder.h"

#include "runtime/engine/kernels/Ops.h"

namespace vexlo::engine {

LlamaDecoder::LlamaDecoder(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                           const std::string &head, const std::function<bool(int)> &rotary) {
    m_hidden = int(config.requireInt("hidden_size"));
    const int layers = int(config.requireInt("num_hidden_layers"));
    const int heads = int(config.requireInt("num_attention_heads"));
    m_kvHeads = int(config.integer("num_key_value_heads", heads));
    // A hidden size of 2048 with 32 heads gives 64. A head_dim in the config may differ from that
    // quotient, as the projections are sized by heads * headDim. The conditional avoids dividing
    // by zero heads.
    m_headDim = int(config.integer("head_dim", heads ? m_hidden / heads : 0));
    const int intermediate = int(config.requireInt("intermediate_size"));
    m_vocab = int(config.requireInt("vocab_size"));
    m_context = int(config.integer("max_position_embeddings", 4096));
    m_eps = float(config.number("rms_norm_eps", 1e-6));
    const bool attentionBias = config.boolean("attention_bias", false);
    const bool mlpBias = config.boolean("mlp_bias", false);
    const auto freq = ropeFrequencies(m_headDim, config.ropeTheta(10000.0), ropeLinearFactor(config));

    // Names are joined without a dot, so a non-empty prefix must bring its own, as in "model.".
    m_embed = bindEmbedding(config, weights, prefix + "embed_tokens", m_vocab, m_hidden);
    for (int i = 0; i < layers; ++i) {
        const std::string p = prefix + "layers." + std::to_string(i);
        Layer l;
        l.inputNorm = loadVector(weights, p + ".input_layernorm.weight", m_hidden);
        l.postNorm = loadVector(weights, p + ".post_attention_layernorm.weight", m_hidden);
        l.attention =
            bindAttention(config, weights, p + ".self_attn", m_hidden, heads, m_kvHeads, m_headDim, attentionBias);
        // An empty rotary function means all layers rotate. A layer it declines keeps an empty
        // ropeFreq, which makes Attention::apply skip the rotation.
        if (!rotary || rotary(i)) {
            l.attention.ropeFreq = freq;
            l.attention.rotaryDim = m_headDim;
        }
        l.mlp = bindMlp(config, weights, p + ".mlp", m_hidden, intermediate, Activation::Silu, mlpBias);
        m_layers.push_back(std::move(l));
    }
    m_norm = loadVector(weights, prefix + "norm.weight", m_hidden);
    // A stored head is used even if the config says the weights are tied. If they are declared
    // untied, the head is bound even when the store lacks it, so the embedding is not silently
    // substituted.
    if (weights.contains(head + ".weight") || !config.boolean("tie_word_embeddings", true))
        m_head = bindLinear(config, weights, head, m_vocab, m_hidden).weight;
    else
        m_head = m_embed.table;
}

std::unique_ptr<InferenceState> LlamaDecoder::newState() const {
    auto s = std::make_unique<InferenceState>();
    for (size_t i = 0; i < m_layers.size(); ++i)
        s->kv.emplace_back(m_kvHeads, m_headDim, 0, m_context);
    return s;
}

uint64_t LlamaDecoder::weightBytesPerToken() const {
    uint64_t total = m_head.bytes() + uint64_t(m_hidden) * 4;
    for (const auto &l : m_layers)
        total += l.attention.bytes() + l.mlp.bytes();
    return total;
}

// The returned rows live in the state's buffer 8, not in memory the caller owns. run can take them
// directly, since its own buffers are 9 and 10, but it overwrites them.
float *LlamaDecoder::embed(InferenceState &state, const int32_t *ids, int m) const {
    float *x = state.buffer(kScratchFirstFree, size_t(m) * size_t(m_hidden));
    m_embed.lookup(ids, m, x);
    return x;
}

void LlamaDecoder::run(ThreadPool &pool, InferenceState &state, float *x, int m, int offset, bool last, bool allLogits,
                       float *logits) const {
    const size_t h = size_t(m_hidden);
    float *xn = state.buffer(kScratchFirstFree + 1, size_t(m) * h);
    float *y = state.buffer(kScratchFirstFree + 2, size_t(m) * h);
    for (size_t i = 0; i < m_layers.size(); ++i) {
        // Checked before each layer so that a long chunk can stop midway; logits are then not
        // written.
        if (state.cancelled())
            return;
        const Layer &l = m_layers[i];
        rmsNorm(pool, x, l.inputNorm.data(), xn, m, m_hidden, m_eps);
        l.attention.apply(pool, state, state.kv[i], xn, m, y);
        // Adds the attention output before the second norm, so the feed-forward block sees the
        // updated rows.
        add(pool, x, y, size_t(m) * h);
        rmsNorm(pool, x, l.postNorm.data(), xn, m, m_hidden, m_eps);
        l.mlp.apply(pool, state, xn, m, y);
        add(pool, x, y, size_t(m) * h);
    }
    applyOutputHead(pool, x, xn, m, m_hidden, offset, last, allLogits, m_norm, m_eps, 0.0f, m_head, 0.0f, logits);
}

} // namespace vexlo::engine
