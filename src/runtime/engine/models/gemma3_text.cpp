// Gemma 3 (text): a decoder whose layers alternate sliding-window attention
// (local rotary base, rope_local_base_freq) with global attention (rope_theta,
// optionally linearly scaled); "layer_types" names each layer, else every
// sliding_window_pattern-th layer (6) is global. Queries and keys get their own
// RMS norms, every norm has the (1 + w) form, each sub-layer is wrapped in a
// pre- and a post-norm, the embedding is scaled by √hidden (rounded to the
// embedding's type, as the trained model saw it), the feed-forward gate uses
// gelu with the tanh approximation, and attention scores are scaled by
// query_pre_attn_scalar^−½. The output head is the embedding.

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/Blocks.h"

#include <cmath>

namespace vexlo::engine {

namespace {

// Binds all weights in the constructor and then runs tokens through const methods, so whatever
// changes between calls lives in the InferenceState the caller passes in. That state has to come
// from newState, because forward pairs state.kv[i] with layer i and each cache is built with that
// layer's window. For every chunk of tokens, forward looks up the embeddings, lets each layer add
// an attention and a feed-forward result to the running rows x, and hands x to the output head.
class Gemma3Text final : public Architecture {
public:
    Gemma3Text(const ModelConfig &config, const WeightStore &weights) {
        m_hidden = int(config.requireInt("hidden_size"));
        const int layers = int(config.requireInt("num_hidden_layers"));
        const int heads = int(config.requireInt("num_attention_heads"));
        const int kvHeads = int(config.integer("num_key_value_heads", heads));
        const int headDim = int(config.integer("head_dim", 256));
        const int intermediate = int(config.requireInt("intermediate_size"));
        m_vocab = int(config.requireInt("vocab_size"));
        m_context = int(config.integer("max_position_embeddings", 32768));
        m_eps = float(config.number("rms_norm_eps", 1e-6));
        m_finalSoftcap = float(config.number("final_logit_softcapping", 0.0));
        const float attnSoftcap = float(config.number("attn_logit_softcapping", 0.0));
        const int window = int(config.integer("sliding_window", 4096));
        const int pattern = int(config.integer("sliding_window_pattern", 6));
        const std::string activation = config.string("hidden_activation", config.string("hidden_act", "gelu_pytorch_tanh"));
        // Both names lead to the same GeluTanh feed-forward below; any other name stops the load
        // here.
        if (activation != "gelu_pytorch_tanh" && activation != "gelu")
            throw UnsupportedModelError("The model's activation “" + activation + "” is not supported.");
        // A query_pre_attn_scalar of 256 gives 1/16 = 0.0625. Without the key the head dimension
        // stands in, which is the usual 1/√headDim.
        const float scale = float(1.0 / std::sqrt(config.number("query_pre_attn_scalar", double(headDim))));
        // The linear scaling factor goes into the global table only; the local one is built
        // without it. Both are computed once and shared out to the layers by type.
        const auto globalFreq =
            ropeFrequencies(headDim, config.number("rope_theta", 1000000.0), ropeLinearFactor(config));
        const auto localFreq = ropeFrequencies(headDim, config.number("rope_local_base_freq", 10000.0));
        const auto layerTypes = config.stringList("layer_types");
        // A shorter list would make the index by layer below read past its end. Extra entries are
        // accepted and ignored.
        if (layerTypes && int(layerTypes->size()) < layers)
            throw UnsupportedModelError("The model's layer_types lists fewer layers than num_hidden_layers.");

        m_embed = bindEmbedding(config, weights, "model.embed_tokens", m_vocab, m_hidden);
        // Any table that is neither F32 nor F16, a quantized one included, has its scale rounded
        // as BF16.
        const DType embedType = m_embed.table.kind == MatrixKind::F32   ? DType::F32
                                : m_embed.table.kind == MatrixKind::F16 ? DType::F16
                                                                        : DType::BF16;
        // With a hidden size of 1152 the root is about 33.94; BF16 steps by 0.25 in that range, so
        // the scale becomes 34.0.
        m_embed.scale = roundTo(embedType, std::sqrt(float(m_hidden)));
        for (int i = 0; i < layers; ++i) {
            const std::string p = "model.layers." + std::to_string(i);
            Layer l;
            l.inputNorm = loadVector(weights, p + ".input_layernorm.weight", m_hidden);
            l.postAttentionNorm = loadVector(weights, p + ".post_attention_layernorm.weight", m_hidden);
            l.preFeedforwardNorm = loadVector(weights, p + ".pre_feedforward_layernorm.weight", m_hidden);
            l.postFeedforwardNorm = loadVector(weights, p + ".post_feedforward_layernorm.weight", m_hidden);
            l.attention = bindAttention(config, weights, p + ".self_attn", m_hidden, heads, kvHeads, headDim,
                                        config.boolean("attention_bias", false));
            // These two norms are headDim long, not m_hidden, because they apply to the queries
            // and keys of one head.
            l.attention.qNorm = loadVector(weights, p + ".self_attn.q_norm.weight", headDim);
            l.attention.kNorm = loadVector(weights, p + ".self_attn.k_norm.weight", headDim);
            l.attention.normEps = m_eps;
            // The offset turns a stored weight w into the factor 1 + w, matching the 1.0f given to
            // rmsNorm in forward. With 0 here, weights stored around zero would wipe out the
            // queries and keys.
            l.attention.normOffset = 1.0f;
            l.attention.scale = scale;
            l.attention.logitSoftcap = attnSoftcap;
            l.attention.rotaryDim = headDim;
            // With a pattern of 6, layers 0 to 4 slide and layer 5 is global, since (5 + 1) % 6 is
            // 0. A pattern of zero or less makes every layer slide, and testing that first avoids
            // a modulo by zero. In layer_types, any name other than "sliding_attention" counts as
            // global.
            const bool sliding = layerTypes ? (*layerTypes)[size_t(i)] == "sliding_attention"
                                            : (pattern <= 0 || (i + 1) % pattern != 0);
            // Zero stands for no window. newState hands this same value to the layer's cache, so
            // attention and cache agree on it.
            l.attention.window = sliding ? window : 0;
            l.attention.ropeFreq = sliding ? localFreq : globalFreq;
            l.mlp = bindMlp(config, weights, p + ".mlp", m_hidden, intermediate, Activation::GeluTanh);
            m_layers.push_back(std::move(l));
        }
        m_norm = loadVector(weights, "model.norm.weight", m_hidden);
        // An lm_head in the weights takes precedence over the shared embedding table.
        m_head = weights.contains("lm_head.weight") ? bindLinear(config, weights, "lm_head", m_vocab, m_hidden).weight
                                                    : m_embed.table;
        m_kvHeads = kvHeads;
        m_headDim = headDim;
    }

    int vocabularySize() const override { return m_vocab; }
    int contextLength() const override { return m_context; }

    std::unique_ptr<InferenceState> newState() const override {
        auto s = std::make_unique<InferenceState>();
        // One cache per layer, in layer order, because forward finds it by the layer's index.
        for (const auto &l : m_layers)
            s->kv.emplace_back(m_kvHeads, m_headDim, l.attention.window, m_context);
        return s;
    }

    void forward(ThreadPool &pool, InferenceState &state, const int32_t *tokens, int n, float *logits,
                 bool allLogits) const override {
        forEachChunk(state, tokens, n, [&](const int32_t *ids, int m, int offset, bool last) {
            const size_t h = size_t(m_hidden);
            const int total = int(size_t(m) * h);
            // The attention and feed-forward blocks receive the same state, so these buffers start
            // at the first slot left free for callers. Three separate slots keep the running rows,
            // their normed copy and the sub-layer's output apart. They are sized by the chunk's m
            // tokens, not by the whole prompt.
            float *x = state.buffer(kScratchFirstFree, size_t(m) * h);
            float *xn = state.buffer(kScratchFirstFree + 1, size_t(m) * h);
            float *y = state.buffer(kScratchFirstFree + 2, size_t(m) * h);
            m_embed.lookup(ids, m, x);
            for (size_t i = 0; i < m_layers.size(); ++i) {
                // Checked before each layer, so a cancel takes effect within one layer's work. The
                // output head is then skipped and this chunk's logits are not written.
                if (state.cancelled())
                    return;
                const Layer &l = m_layers[i];
                // The normed copy goes to xn because x must stay unnormed for the addition that
                // follows.
                rmsNorm(pool, x, l.inputNorm.data(), xn, m, m_hidden, m_eps, 1.0f);
                l.attention.apply(pool, state, state.kv[i], xn, m, y);
                // The post-norm works in place on the sub-layer's output and has to come before
                // the addition; afterwards it would rescale the residual as well.
                rmsNorm(pool, y, l.postAttentionNorm.data(), y, m, m_hidden, m_eps, 1.0f);
                add(pool, x, y, size_t(total));
                rmsNorm(pool, x, l.preFeedforwardNorm.data(), xn, m, m_hidden, m_eps, 1.0f);
                l.mlp.apply(pool, state, xn, m, y);
                rmsNorm(pool, y, l.postFeedforwardNorm.data(), y, m, m_hidden, m_eps, 1.0f);
                add(pool, x, y, size_t(total));
            }
            applyOutputHead(pool, x, xn, m, m_hidden, offset, last, allLogits, m_norm, m_eps, 1.0f, m_head,
                            m_finalSoftcap, logits);
        });
    }

    uint64_t weightBytesPerToken() const override {
        // The head counts in full because each output token multiplies by all of it, while the
        // embedding lookup counts as one row of 4-byte floats: 4608 bytes for a hidden size of
        // 1152. The norm vectors are left out.
        uint64_t total = m_head.bytes() + uint64_t(m_hidden) * 4;
        for (const auto &l : m_layers)
            total += l.attention.bytes() + l.mlp.bytes();
        return total;
    }

private:
    struct Layer {
        std::vector<float> inputNorm, postAttentionNorm, preFeedforwardNorm, postFeedforwardNorm;
        Attention attention;
        Mlp mlp;
    };
    int m_hidden = 0, m_vocab = 0, m_context = 0, m_kvHeads = 0, m_headDim = 0;
    float m_eps = 1e-6f;
    float m_finalSoftcap = 0.0f;
    Embedding m_embed;
    std::vector<Layer> m_layers;
    std::vector<float> m_norm;
    Matrix m_head;
};

} // namespace

} // namespace vexlo::engine

VEXLO_ENGINE_ARCHITECTURE(gemma3_text) { return std::make_unique<vexlo::engine::Gemma3Text>(config, weights); }
