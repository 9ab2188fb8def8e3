// SmolLM3: a Llama-style decoder (pre-norm RMSNorm, grouped-query attention,
// SiLU-gated feed-forward) in which some layers use no rotary positions:
// "no_rope_layers" lists per layer 1 (rotary) or 0 (none); without it every
// no_rope_layer_interval-th layer (4) goes without. The output head is
// lm_head, or the embedding when the file has no lm_head (tied).

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/Blocks.h"

#include <cstring>

namespace vexlo::engine {

namespace {

class Smollm3 final : public Architecture {
public:
    Smollm3(const ModelConfig &config, const WeightStore &weights) {
        m_hidden = int(config.requireInt("hidden_size"));
        const int layers = int(config.requireInt("num_hidden_layers"));
        const int heads = int(config.requireInt("num_attention_heads"));
        const int kvHeads = int(config.integer("num_key_value_heads", heads));
        const int headDim = int(config.integer("head_dim", heads ? m_hidden / heads : 0));
        const int intermediate = int(config.requireInt("intermediate_size"));
        m_vocab = int(config.requireInt("vocab_size"));
        m_context = int(config.integer("max_position_embeddings", 4096));
        m_eps = float(config.number("rms_norm_eps", 1e-6));
        const bool attentionBias = config.boolean("attention_bias", false);
        const bool mlpBias = config.boolean("mlp_bias", false);
        const auto freq = ropeFrequencies(headDim, config.number("rope_theta", 10000.0), ropeLinearFactor(config));

        std::vector<int64_t> useRope;
        if (auto list = config.intList("no_rope_layers"))
            useRope = *list;
        const int interval = int(config.integer("no_rope_layer_interval", 4));
        if (!useRope.empty() && int(useRope.size()) < layers)
            throw UnsupportedModelError("The model's no_rope_layers lists fewer layers than num_hidden_layers.");

        m_embed = bindEmbedding(config, weights, "model.embed_tokens", m_vocab, m_hidden);
        for (int i = 0; i < layers; ++i) {
            const std::string p = "model.layers." + std::to_string(i);
            Layer l;
            l.inputNorm = loadVector(weights, p + ".input_layernorm.weight", m_hidden);
            l.postNorm = loadVector(weights, p + ".post_attention_layernorm.weight", m_hidden);
            l.attention = bindAttention(config, weights, p + ".self_attn", m_hidden, heads, kvHeads, headDim,
                                        attentionBias);
            const bool rope = useRope.empty() ? (interval <= 0 || (i + 1) % interval != 0) : useRope[size_t(i)] != 0;
            if (rope) {
                l.attention.ropeFreq = freq;
                l.attention.rotaryDim = headDim;
            }
            l.mlp = bindMlp(config, weights, p + ".mlp", m_hidden, intermediate, Activation::Silu, mlpBias);
            m_layers.push_back(std::move(l));
        }
        m_norm = loadVector(weights, "model.norm.weight", m_hidden);
        if (weights.contains("lm_head.weight"))
            m_head = bindLinear(config, weights, "lm_head", m_vocab, m_hidden).weight;
        else
            m_head = m_embed.table;
        m_kvHeads = kvHeads;
        m_headDim = headDim;
    }

    int vocabularySize() const override { return m_vocab; }
    int contextLength() const override { return m_context; }

    std::unique_ptr<InferenceState> newState() const override {
        auto s = std::make_unique<InferenceState>();
        for (size_t i = 0; i < m_layers.size(); ++i)
            s->kv.emplace_back(m_kvHeads, m_headDim, 0, m_context);
        return s;
    }

    void forward(ThreadPool &pool, InferenceState &state, const int32_t *tokens, int n, float *logits,
                 bool allLogits) const override {
        forEachChunk(state, tokens, n, [&](const int32_t *ids, int m, int offset, bool last) {
            const size_t h = size_t(m_hidden);
            float *x = state.buffer(kScratchFirstFree, size_t(m) * h);
            float *xn = state.buffer(kScratchFirstFree + 1, size_t(m) * h);
            float *y = state.buffer(kScratchFirstFree + 2, size_t(m) * h);
            m_embed.lookup(ids, m, x);
            for (size_t i = 0; i < m_layers.size(); ++i) {
                if (state.cancelled())
                    return;
                const Layer &l = m_layers[i];
                rmsNorm(x, l.inputNorm.data(), xn, m, m_hidden, m_eps);
                l.attention.apply(pool, state, state.kv[i], xn, m, y);
                add(x, y, int(size_t(m) * h));
                rmsNorm(x, l.postNorm.data(), xn, m, m_hidden, m_eps);
                l.mlp.apply(pool, state, xn, m, y);
                add(x, y, int(size_t(m) * h));
            }
            applyOutputHead(pool, x, xn, m, m_hidden, offset, last, allLogits, m_norm, m_eps, 0.0f, m_head, 0.0f,
                            logits);
        });
    }

    uint64_t weightBytesPerToken() const override {
        uint64_t total = m_head.bytes() + uint64_t(m_hidden) * 4;
        for (const auto &l : m_layers)
            total += l.attention.bytes() + l.mlp.bytes();
        return total;
    }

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

} // namespace

} // namespace vexlo::engine

VEXLO_ENGINE_ARCHITECTURE(smollm3) { return std::make_unique<vexlo::engine::Smollm3>(config, weights); }
