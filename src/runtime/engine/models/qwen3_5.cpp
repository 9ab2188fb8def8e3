// Qwen3.5 (text): pre-norm blocks, each a gated delta-net linear-attention
// layer or a gated full-attention layer, followed by a SiLU-gated MLP. The
// settings sit under "text_config"; "layer_types" ("linear_attention" /
// "full_attention") or full_attention_interval (every n-th layer attends)
// says which layer is which.
//
//   linear attention: in_proj_qkv → q, k, v (key_dim, key_dim, value_dim
//     channels) → depthwise causal convolution (linear_conv_kernel_dim taps)
//     → SiLU; q and k L2-normalised per key head, q also scaled by
//     keyDim^−½; β = sigmoid(in_proj_b), g = exp(−exp(A_log) ·
//     softplus(in_proj_a + dt_bias)); the gated delta rule
//     (kernels/Recurrent.h) gives o per value head; RMSNorm(o) · norm ·
//     silu(in_proj_z) per value head; out_proj. The convolution history and
//     the delta-rule state are the layer's state between tokens.
//   full attention: q_proj gives per head [query | gate]; per-head RMSNorm of
//     queries and keys; rotary positions over the first head_dim ·
//     partial_rotary_factor dimensions (for text the three multimodal
//     position sections coincide, so this is plain rotary embedding);
//     attention · sigmoid(gate) → o_proj.
//
// Tensors live under language_model.model. (the MLX conversions of the
// multimodal checkpoint) or model.; the converter has already folded the
// "1 + w" of the layer norms into the stored weights. Vision tensors are not
// read. The head is language_model.lm_head, or the embedding when tied.

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/kernels/Recurrent.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/Blocks.h"

#include <cmath>
#include <cstring>

namespace vexlo::engine {

namespace {

// Scratch buffers of this file, after the shared blocks' and the residual's.
enum : size_t {
    // Both layer kinds reuse the same slots with different shapes, since a layer runs only one of
    // the two paths and fills its buffers before reading them. Arrays that are live at the same
    // time need distinct slots.
    kX = kScratchFirstFree,
    kXn,
    kY,
    kMixed,  // [m, convChannels] or [m, 2·heads·headDim]
    kConv,   // [m, convChannels]
    kQ,      // [m, keyHeads·keyDim] or [m, heads·headDim]
    kK,      // [m, keyHeads·keyDim] or [m, kvHeads·headDim]
    kV,      // [m, valueHeads·valueDim] or [m, kvHeads·headDim]
    kZ,      // [m, valueHeads·valueDim]; the gate of full attention
    kBeta,   // [m, valueHeads]
    kDecay,  // [m, valueHeads]
    kOut,    // [m, valueHeads·valueDim] or [m, heads·headDim]
};

// Everything here is fixed once the constructor ends: forward is const, and whatever changes
// between tokens sits in the InferenceState from newState. The layer order in m_layers is also the
// index into that state's kv and recurrent vectors.
class Qwen35 final : public Architecture {
public:
    // Settings are read and checked before any layer is bound, so an unsupported shape ends in
    // UnsupportedModelError before the widths derived from it are used to load tensors.
    Qwen35(const ModelConfig &config, const WeightStore &weights) {
        m_hidden = int(config.requireInt("hidden_size"));
        const int layers = int(config.requireInt("num_hidden_layers"));
        m_vocab = int(config.requireInt("vocab_size"));
        m_context = int(config.integer("max_position_embeddings", 262144));
        m_eps = float(config.number("rms_norm_eps", 1e-6));
        const int intermediate = int(config.requireInt("intermediate_size"));
        if (config.integer("num_experts", 0) > 0)
            throw UnsupportedModelError("Mixture-of-experts Qwen3.5 models are not supported.");

        m_heads = int(config.requireInt("num_attention_heads"));
        m_kvHeads = int(config.integer("num_key_value_heads", m_heads));
        // The fallback guards its own division, because m_heads is only tested for zero on the
        // next line. head_dim may differ from hidden_size / heads, so later code uses heads ·
        // headDim as the attention width, not m_hidden.
        m_headDim = int(config.integer("head_dim", m_heads ? m_hidden / m_heads : 0));
        // Each key/value head is shared by a whole number of query heads: 16 query heads with 4
        // key/value heads gives groups of 4, while 16 with 3 is refused.
        if (m_heads <= 0 || m_kvHeads <= 0 || m_heads % m_kvHeads != 0 || m_headDim <= 0)
            throw UnsupportedModelError("The model's attention shape is not supported.");
        if (!config.boolean("attn_output_gate", true))
            throw UnsupportedModelError("Qwen3.5 attention without an output gate is not supported.");
        const auto rope = config.value("rope_parameters");
        // The top-level keys act as defaults; a rope_parameters object overrides them one by one
        // when it is present.
        double theta = config.number("rope_theta", 10000000.0);
        double partial = config.number("partial_rotary_factor", 0.25);
        if (rope.isObject()) {
            theta = rope["rope_theta"].toDouble(theta);
            partial = rope["partial_rotary_factor"].toDouble(partial);
            // The kind may be stored under either key, with rope_type taking precedence. If both
            // are empty the plain rotary embedding is assumed, and any kind other than "default"
            // is refused because the frequencies below apply no scaling.
            std::string type = rope["rope_type"].toString();
            if (type.empty())
                type = rope["type"].toString();
            if (!type.empty() && type != "default")
                throw UnsupportedModelError("The model's rotary scaling “" + type + "” is not supported.");
        }
        // Written as a negated range test so that NaN, for which both comparisons are false, is
        // rejected too.
        if (!(partial > 0.0 && partial <= 1.0))
            throw UnsupportedModelError("The model's partial_rotary_factor is out of range.");
        // Rotary embedding turns dimensions in pairs, so the product is truncated and then lowered
        // to an even number: 128 · 0.25 gives 32, and 30 · 0.25 = 7.5 gives 7, then 6.
        m_rotaryDim = int(double(m_headDim) * partial);
        m_rotaryDim -= m_rotaryDim % 2;
        // A valid factor can still round down to nothing, as with a head of 4 dimensions at 0.25:
        // 1 becomes 0.
        if (m_rotaryDim <= 0 || m_rotaryDim > m_headDim)
            throw UnsupportedModelError("The model's partial_rotary_factor is out of range.");
        // Frequencies are built for the rotated part alone, so applyRope must be given the same
        // m_rotaryDim.
        m_ropeFreq = ropeFrequencies(m_rotaryDim, theta);

        m_delta.keyHeads = int(config.requireInt("linear_num_key_heads"));
        m_delta.valueHeads = int(config.requireInt("linear_num_value_heads"));
        m_delta.keyDim = int(config.requireInt("linear_key_head_dim"));
        m_delta.valueDim = int(config.requireInt("linear_value_head_dim"));
        m_taps = int(config.integer("linear_conv_kernel_dim", 4));
        // Value heads must be a multiple of key heads so that every key head serves the same
        // number of them. At least one tap keeps m_taps - 1, the length of the convolution
        // history, from going negative.
        if (m_delta.keyHeads <= 0 || m_delta.valueHeads <= 0 || m_delta.valueHeads % m_delta.keyHeads != 0 ||
            m_delta.keyDim <= 0 || m_delta.valueDim <= 0 || m_taps < 1)
            throw UnsupportedModelError("The model's linear-attention shape is not supported.");
        m_keyWidth = m_delta.keyHeads * m_delta.keyDim;
        m_valueWidth = m_delta.valueHeads * m_delta.valueDim;
        // Queries and keys have equal width, hence the factor 2. With 16 key heads of 128 and 32
        // value heads of 128 this is 2 · 2048 + 4096 = 8192 channels.
        m_convChannels = 2 * m_keyWidth + m_valueWidth;

        std::vector<bool> linear(static_cast<size_t>(layers), false);
        // An explicit list wins over the interval, which is read only when the list is absent.
        if (auto types = config.stringList("layer_types")) {
            if (int(types->size()) != layers)
                throw UnsupportedModelError("The model's layer_types does not list every layer.");
            for (int i = 0; i < layers; ++i) {
                const std::string &t = (*types)[size_t(i)];
                // Without this test an unknown name would fall through to false below and be run
                // as full attention.
                if (t != "linear_attention" && t != "full_attention")
                    throw UnsupportedModelError("The layer type “" + t + "” is not supported.");
                linear[size_t(i)] = t == "linear_attention";
            }
        } else {
            const int interval = int(config.integer("full_attention_interval", 4));
            if (interval <= 0)
                throw UnsupportedModelError("The model's full_attention_interval is not positive.");
            // Counting starts at one, so the last layer of each group attends: with an interval of
            // 4, layers 0, 1 and 2 are linear and 3 is full, then 7, 11 and so on. An interval of
            // 1 makes every layer full attention.
            for (int i = 0; i < layers; ++i)
                linear[size_t(i)] = (i + 1) % interval != 0;
        }

        // The MLX conversions of the multimodal checkpoint keep the text model
        // under language_model.; a text-only conversion has it at the top.
        std::string root;
        // rfind with position 0 tests for a prefix only; one matching name is enough to settle the
        // root.
        for (const std::string &name : weights.names())
            if (name.rfind("language_model.model.", 0) == 0) {
                root = "language_model.";
                break;
            }
        // The root is kept apart from "model." because lm_head sits beside the model subtree, not
        // inside it.
        const std::string p0 = root + "model.";
        m_embed = bindEmbedding(config, weights, p0 + "embed_tokens", m_vocab, m_hidden);
        for (int i = 0; i < layers; ++i) {
            const std::string p = p0 + "layers." + std::to_string(i);
            Layer l;
            l.linear = linear[size_t(i)];
            l.inputNorm = loadVector(weights, p + ".input_layernorm.weight", m_hidden);
            l.postNorm = loadVector(weights, p + ".post_attention_layernorm.weight", m_hidden);
            if (l.linear) {
                const std::string a = p + ".linear_attn";
                l.inProjQkv = bindLinear(config, weights, a + ".in_proj_qkv", m_convChannels, m_hidden);
                l.inProjZ = bindLinear(config, weights, a + ".in_proj_z", m_valueWidth, m_hidden);
                l.inProjB = bindLinear(config, weights, a + ".in_proj_b", m_delta.valueHeads, m_hidden);
                l.inProjA = bindLinear(config, weights, a + ".in_proj_a", m_delta.valueHeads, m_hidden);
                // [channels, taps, 1] as MLX stores it
                l.convWeight = loadVector(weights, a + ".conv1d.weight", int64_t(m_convChannels) * m_taps);
                l.dtBias = loadVector(weights, a + ".dt_bias", m_delta.valueHeads);
                l.decayRate = loadVector(weights, a + ".A_log", m_delta.valueHeads);
                // The exponential is taken once at load, so the per-token decay only multiplies by
                // it. From here on decayRate holds positive rates, not the stored logarithms.
                for (float &v : l.decayRate)
                    v = std::exp(v);
                // One weight vector of valueDim entries is shared by all value heads; the norm
                // runs per head, not across the whole m_valueWidth.
                l.gatedNorm = loadVector(weights, a + ".norm.weight", m_delta.valueDim);
                l.outProj = bindLinear(config, weights, a + ".out_proj", m_hidden, m_valueWidth);
            } else {
                const std::string a = p + ".self_attn";
                // Twice the query width, because each head's output carries its query followed by
                // a gate of the same size.
                l.q = bindLinear(config, weights, a + ".q_proj", 2 * m_heads * m_headDim, m_hidden);
                l.k = bindLinear(config, weights, a + ".k_proj", m_kvHeads * m_headDim, m_hidden);
                l.v = bindLinear(config, weights, a + ".v_proj", m_kvHeads * m_headDim, m_hidden);
                l.o = bindLinear(config, weights, a + ".o_proj", m_hidden, m_heads * m_headDim);
                l.qNorm = loadVector(weights, a + ".q_norm.weight", m_headDim);
                l.kNorm = loadVector(weights, a + ".k_norm.weight", m_headDim);
            }
            l.mlp = bindMlp(config, weights, p + ".mlp", m_hidden, intermediate, Activation::Silu);
            m_layers.push_back(std::move(l));
        }
        m_norm = loadVector(weights, p0 + "norm.weight", m_hidden);
        // Only the matrix is kept from lm_head. A checkpoint without that tensor projects back
        // through the embedding table.
        if (weights.contains(root + "lm_head.weight"))
            m_head = bindLinear(config, weights, root + "lm_head", m_vocab, m_hidden).weight;
        else
            m_head = m_embed.table;
    }

    int vocabularySize() const override { return m_vocab; }
    int contextLength() const override { return m_context; }

    // A fresh state means no history: zeros for the recurrent layers and, for the attention
    // layers, a cache that gatedAttention enlarges through reserve as tokens arrive.
    std::unique_ptr<InferenceState> newState() const override {
        auto s = std::make_unique<InferenceState>();
        s->recurrent.resize(m_layers.size());
        for (size_t i = 0; i < m_layers.size(); ++i) {
            if (m_layers[i].linear) {
                // An empty placeholder keeps kv[i] lined up with layer i; the recurrent entry of
                // an attention layer likewise stays empty.
                s->kv.emplace_back();
                // One block holds the convolution history first and the delta-rule state after it.
                // linearAttention finds the second part by skipping convStateFloats(), so the
                // order must match there.
                s->recurrent[i].assign(convStateFloats() + deltaStateFloats(), 0.0f);
            } else {
                s->kv.emplace_back(m_kvHeads, m_headDim, 0, m_context);
            }
        }
        return s;
    }

    // Runs the tokens in chunks through all layers. x carries the residual stream, xn its
    // normalised copy and y the output of the current sublayer. Chunks have to follow token order,
    // since each one continues from the recurrent state and cached keys left by the one before.
    void forward(ThreadPool &pool, InferenceState &state, const int32_t *tokens, int n, float *logits,
                 bool allLogits) const override {
        forEachChunk(state, tokens, n, [&](const int32_t *ids, int m, int offset, bool last) {
            const size_t h = size_t(m_hidden);
            const size_t rows = size_t(m) * h;
            float *x = state.buffer(kX, rows);
            float *xn = state.buffer(kXn, rows);
            float *y = state.buffer(kY, rows);
            m_embed.lookup(ids, m, x);
            for (size_t i = 0; i < m_layers.size(); ++i) {
                // Tested once per layer, so a cancelled run stops early; the return skips the
                // output head, and no logits are written for this chunk.
                if (state.cancelled())
                    return;
                const Layer &l = m_layers[i];
                rmsNorm(pool, x, l.inputNorm.data(), xn, m, m_hidden, m_eps);
                if (l.linear)
                    linearAttention(pool, state, l, state.recurrent[i].data(), xn, m, y);
                else
                    gatedAttention(pool, state, l, state.kv[i], xn, m, y);
                add(pool, x, y, rows);
                // xn and y can be reused here because the attention output has already been added
                // into x. The MLP must see the sum, so this norm cannot move before that addition.
                rmsNorm(pool, x, l.postNorm.data(), xn, m, m_hidden, m_eps);
                l.mlp.apply(pool, state, xn, m, y);
                add(pool, x, y, rows);
            }
            applyOutputHead(pool, x, xn, m, m_hidden, offset, last, allLogits, m_norm, m_eps, 0.0f, m_head, 0.0f,
                            logits);
        });
    }

    // Estimates the weight bytes read for one token. The embedding counts as a single row of
    // 4-byte floats, since a lookup touches one row, while the head counts in full even when it is
    // the same table. The small norm, bias and rate vectors are left out.
    uint64_t weightBytesPerToken() const override {
        uint64_t total = m_head.bytes() + uint64_t(m_hidden) * 4;
        for (const auto &l : m_layers) {
            total += l.mlp.bytes();
            if (l.linear)
                total += l.inProjQkv.bytes() + l.inProjZ.bytes() + l.inProjB.bytes() + l.inProjA.bytes() +
                         l.outProj.bytes() + l.convWeight.size() * sizeof(float);
            else
                total += l.q.bytes() + l.k.bytes() + l.v.bytes() + l.o.bytes();
        }
        return total;
    }

private:
    // Only the group of members matching the linear flag is filled; the other stays empty. The two
    // norms and the MLP are used by both kinds.
    struct Layer {
        bool linear = false;
        std::vector<float> inputNorm, postNorm;
        // linear attention
        Linear inProjQkv, inProjZ, inProjB, inProjA, outProj;
        std::vector<float> convWeight; // [channels, taps]
        // decayRate is already exponentiated, and gatedNorm has valueDim entries, whereas the
        // other two have one per value head.
        std::vector<float> dtBias, decayRate, gatedNorm;
        // full attention
        Linear q, k, v, o;
        std::vector<float> qNorm, kNorm;
        Mlp mlp;
    };

    // A causal filter needs the previous taps - 1 inputs of each channel: 4 taps over 8192
    // channels keep 3 · 8192 = 24576 floats, and a single tap keeps none.
    size_t convStateFloats() const { return size_t(m_taps - 1) * size_t(m_convChannels); }
    // One valueDim × keyDim matrix per value head, whatever the number of tokens seen: 32 heads at
    // 128 × 128 take 524288 floats, or 2 MiB. The factors are widened first so the product is not
    // computed in int.
    size_t deltaStateFloats() const {
        return size_t(m_delta.valueHeads) * size_t(m_delta.valueDim) * size_t(m_delta.keyDim);
    }

    // Projects, convolves, gates and then runs the delta rule over m tokens. recurrent is read and
    // advanced in place, so the same tokens must not be passed twice for one state.
    void linearAttention(ThreadPool &pool, InferenceState &state, const Layer &l, float *recurrent, const float *xn,
                         int m, float *out) const {
        const size_t C = size_t(m_convChannels);
        const size_t K = size_t(m_keyWidth);
        const size_t V = size_t(m_valueWidth);
        const int Hv = m_delta.valueHeads;
        float *mixed = state.buffer(kMixed, size_t(m) * C);
        float *conv = state.buffer(kConv, size_t(m) * C);
        float *q = state.buffer(kQ, size_t(m) * K);
        float *k = state.buffer(kK, size_t(m) * K);
        float *v = state.buffer(kV, size_t(m) * V);
        float *z = state.buffer(kZ, size_t(m) * V);
        float *beta = state.buffer(kBeta, size_t(m) * size_t(Hv));
        float *decay = state.buffer(kDecay, size_t(m) * size_t(Hv));
        float *o = state.buffer(kOut, size_t(m) * V);

        // All four projections read the same xn, so they are handed over together. beta and decay
        // hold raw projections until the token pass below turns them into gates.
        applyLinears(pool, {{&l.inProjQkv, mixed}, {&l.inProjZ, z}, {&l.inProjB, beta}, {&l.inProjA, decay}}, xn, m);

        // The convolution by ranges of channels, then per token the split,
        // norms and gates: parallel passes, not serial work between products.
        constexpr int64_t kChannelBlock = 256;
        // Rounded up so that a partial last block is covered: 600 channels make 3 blocks, the last
        // one spanning channels 512 to 599.
        const int64_t blocks = (int64_t(C) + kChannelBlock - 1) / kChannelBlock;
        // A token or three (decoding) is less work than handing it out: one task.
        pool.parallelFor(blocks, m >= 4 ? 1 : blocks, [&](int64_t b0, int64_t b1) {
            const int c0 = int(b0 * kChannelBlock);
            const int c1 = int(std::min<int64_t>(b1 * kChannelBlock, int64_t(C)));
            // Work is split by channel because each output depends on earlier tokens of its own
            // channel and on no other channel. Tasks therefore share mixed, conv and the history
            // without touching each other's columns.
            causalConv1dChannels(mixed, m, m_convChannels, c0, c1, l.convWeight.data(), m_taps, recurrent, conv);
            for (int t = 0; t < m; ++t)
                silu(conv + size_t(t) * C + size_t(c0), c1 - c0);
        });
        const float qScale = 1.0f / std::sqrt(float(m_delta.keyDim));
        // Tokens are independent in this pass, as the convolution has already mixed in their
        // predecessors. It must follow the channel pass, since one row of conv is written by
        // several channel blocks.
        pool.parallelFor(m, 8, [&](int64_t t0, int64_t t1) {
            for (int64_t t = t0; t < t1; ++t) {
                // A row is laid out as q in [0, K), k in [K, 2K) and v from 2K to the end, the
                // order in which m_convChannels was summed.
                const float *row = conv + size_t(t) * C;
                float *qt = q + size_t(t) * K;
                float *kt = k + size_t(t) * K;
                std::memcpy(qt, row, K * sizeof(float));
                std::memcpy(kt, row + K, K * sizeof(float));
                std::memcpy(v + size_t(t) * V, row + 2 * K, V * sizeof(float));
                l2Norm(qt, m_delta.keyHeads, m_delta.keyDim, 1e-6f);
                l2Norm(kt, m_delta.keyHeads, m_delta.keyDim, 1e-6f);
                // Scaling comes after the normalisation, which would otherwise cancel it. Keys
                // keep their unit length; with a keyDim of 128 the queries are multiplied by about
                // 0.088.
                scale(qt, qScale, int(K));
                sigmoid(beta + size_t(t) * size_t(Hv), Hv);
                float *a = decay + size_t(t) * size_t(Hv);
                add(a, l.dtBias.data(), Hv);
                softplus(a, Hv);
                // Softplus and the rate are both positive, so the result is a decay factor between
                // 0 and 1. With a rate of 1 and a biased input of 0, softplus gives 0.693 and the
                // decay is exp(−0.693) = 0.5.
                for (int hh = 0; hh < Hv; ++hh)
                    a[hh] = std::exp(-l.decayRate[size_t(hh)] * a[hh]);
            }
        });

        // The rule carries its state from token to token, so it gets the whole chunk in one call,
        // once all gates are ready. Its state starts right after the convolution history.
        gatedDeltaRule(pool, m_delta, q, k, v, decay, beta, m, recurrent + convStateFloats(), o);

        pool.parallelFor(m, 8, [&](int64_t t0, int64_t t1) {
            float *ot = o + size_t(t0) * V;
            float *zt = z + size_t(t0) * V;
            const int rows = int(t1 - t0);
            // Each value head of each token counts as one row, so 8 tokens with 32 heads are
            // normalised as 256 separate rows, in place.
            rmsNorm(ot, l.gatedNorm.data(), ot, rows * Hv, m_delta.valueDim, m_eps);
            silu(zt, int(size_t(rows) * V));
            mul(ot, zt, int(size_t(rows) * V));
        });
        l.outProj.apply(pool, o, m, out);
    }

    // Splits queries from gates, stores this chunk's keys and values in the cache, attends over
    // the cache and gates the result. state.position must be the position of the chunk's first
    // token.
    void gatedAttention(ThreadPool &pool, InferenceState &state, const Layer &l, LayerKv &cache, const float *xn,
                        int m, float *out) const {
        const size_t qDim = size_t(m_heads) * size_t(m_headDim);
        const size_t kvDim = size_t(m_kvHeads) * size_t(m_headDim);
        const size_t D = size_t(m_headDim);
        float *mixed = state.buffer(kMixed, size_t(m) * 2 * qDim);
        float *q = state.buffer(kQ, size_t(m) * qDim);
        float *k = state.buffer(kK, size_t(m) * kvDim);
        float *v = state.buffer(kV, size_t(m) * kvDim);
        float *gate = state.buffer(kZ, size_t(m) * qDim);
        float *o = state.buffer(kOut, size_t(m) * qDim);
        applyLinears(pool, {{&l.q, mixed}, {&l.k, k}, {&l.v, v}}, xn, m);
        // q_proj's output holds per head the query and then its gate.
        for (int t = 0; t < m; ++t)
            for (int hh = 0; hh < m_heads; ++hh) {
                // With 2 heads and D = 4, token 1 and head 1 start at (1 · 2 + 1) · 2 · 4 = 24:
                // the query is 24 to 27 and the gate 28 to 31. Both land at offset 12 in their own
                // buffers.
                const float *src = mixed + (size_t(t) * size_t(m_heads) + size_t(hh)) * 2 * D;
                std::memcpy(q + (size_t(t) * size_t(m_heads) + size_t(hh)) * D, src, D * sizeof(float));
                std::memcpy(gate + (size_t(t) * size_t(m_heads) + size_t(hh)) * D, src + D, D * sizeof(float));
            }
        const int64_t first = state.position;
        // Room is made for the whole chunk before the parallel loop, so the tasks only write rows
        // and never grow the cache while others store into it.
        cache.reserve(first + m);
        pool.parallelFor(m, 1, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) {
                float *qt = q + size_t(t) * qDim;
                float *kt = k + size_t(t) * kvDim;
                rmsNorm(qt, l.qNorm.data(), qt, m_heads, m_headDim, m_eps);
                rmsNorm(kt, l.kNorm.data(), kt, m_kvHeads, m_headDim, m_eps);
                // Rotation follows the per-head norm and uses the absolute position, so a chunk
                // starting at 100 rotates its third token by 102. Keys enter the cache normalised
                // and rotated, and need no further work when later tokens attend to them.
                applyRope(qt, m_heads, m_headDim, m_rotaryDim, m_ropeFreq.data(), double(first + t));
                applyRope(kt, m_kvHeads, m_headDim, m_rotaryDim, m_ropeFreq.data(), double(first + t));
                cache.store(first + t, kt, v + size_t(t) * kvDim);
            }
        });
        // Runs after the parallel loop has finished, since queries may attend to keys of the same
        // chunk that another task stored.
        attention(pool, q, m, m_heads, m_kvHeads, m_headDim, cache.view(), first, 0, 1.0f / std::sqrt(float(m_headDim)),
                  o);
        // The gate acts on each element of each head's output, before o_proj mixes the heads
        // together.
        sigmoid(gate, int(size_t(m) * qDim));
        mul(o, gate, int(size_t(m) * qDim));
        l.o.apply(pool, o, m, out);
    }

    int m_hidden = 0, m_vocab = 0, m_context = 0;
    // m_rotaryDim is even and lies between 2 and m_headDim; the constructor refuses anything else.
    int m_heads = 0, m_kvHeads = 0, m_headDim = 0, m_rotaryDim = 0;
    // The two widths and the channel count are derived from m_delta and must stay consistent with
    // it, as buffer sizes and split offsets depend on them.
    int m_taps = 4, m_keyWidth = 0, m_valueWidth = 0, m_convChannels = 0;
    float m_eps = 1e-6f;
    DeltaRuleShape m_delta;
    std::vector<float> m_ropeFreq;
    Embedding m_embed;
    std::vector<Layer> m_layers;
    std::vector<float> m_norm;
    Matrix m_head;
};

} // namespace

} // namespace vexlo::engine

VEXLO_ENGINE_ARCHITECTURE(qwen3_5) { return std::make_unique<vexlo::engine::Qwen35>(config, weights); }
