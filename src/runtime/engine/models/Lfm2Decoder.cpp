/*
 * Builds and runs a decoder whose layers mix tokens either by attention or by a gated short
 * convolution. The constructor checks the config, decides each layer's kind and binds its weights;
 * after that the decoder is only read. What changes between calls lives in the InferenceState from
 * newState, which holds a key/value cache and a convolution history slot per layer index. run
 * takes a chunk of embedded rows through the layers in place and ends in applyOutputHead. Chunks
 * must arrive in order, because both kinds of layer build on what earlier chunks left in the
 * state.
 */
#include "runtime/engine/models/Lfm2Decoder.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/kernels/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vexlo::engine {

namespace {

// For example, a width of 1000 with a multiplier of 1.5 and a multiple of 256 becomes 666, then
// 999, then 1024. Without the auto-adjust flag the configured width is used as it is.
int lfm2FeedForwardWidth(const ModelConfig &config) {
    int64_t ff = config.integer("block_ff_dim", config.requireInt("intermediate_size"));
    if (config.boolean("block_auto_adjust_ff_dim", false)) {
        // Integer division drops the fraction before the multiplier is applied, and the multiplied
        // value is truncated again, so the order of these steps affects the result.
        ff = int64_t(2 * ff / 3);
        if (config.has("block_ffn_dim_multiplier"))
            ff = int64_t(config.number("block_ffn_dim_multiplier", 1.0) * double(ff));
        const int64_t multiple = config.integer("block_multiple_of", 256);
        // A multiple of zero or less skips the rounding, which would otherwise divide by zero.
        if (multiple > 0)
            ff = multiple * ((ff + multiple - 1) / multiple);
    }
    // Tested after the adjustments because they can reach zero: a width of 1 becomes 2 / 3 = 0 and
    // stays 0 when rounded up.
    if (ff <= 0)
        throw UnsupportedModelError("The model's feed-forward width is not positive.");
    return int(ff);
}

} // namespace

Lfm2Decoder::Lfm2Decoder(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                         const std::string &head) {
    m_hidden = int(config.requireInt("hidden_size"));
    const int layers = int(config.requireInt("num_hidden_layers"));
    const int heads = int(config.requireInt("num_attention_heads"));
    // Without num_key_value_heads every query head has its own key/value head.
    const int kvHeads = int(config.integer("num_key_value_heads", heads));
    m_vocab = int(config.requireInt("vocab_size"));
    m_context = int(config.integer("max_position_embeddings", 128000));
    m_eps = float(config.number("norm_eps", 1e-5));
    m_taps = int(config.integer("conv_L_cache", 3));
    // The test for heads <= 0 comes first so that the remainder is never taken with a zero
    // divisor.
    if (heads <= 0 || m_hidden % heads != 0)
        throw UnsupportedModelError("The model's hidden size is not a multiple of its attention heads.");
    // At least one tap is needed, as newState sizes the history by taps − 1.
    if (m_taps < 1)
        throw UnsupportedModelError("The model's convolution has no taps (conv_L_cache).");
    if (config.boolean("conv_bias", false))
        throw UnsupportedModelError("Convolution biases (conv_bias) are not supported.");
    m_headDim = m_hidden / heads;
    m_kvHeads = kvHeads;
    const int ff = lfm2FeedForwardWidth(config);
    // Its oldest configurations call the base "theta".
    const double theta = config.ropeTheta(config.number("theta", 1e6));
    const auto freq = ropeFrequencies(m_headDim, theta, ropeLinearFactor(config));

    // Layers count as convolutions until the config marks them as attending.
    std::vector<bool> attends(size_t(layers), false);
    // layer_types wins when both keys are present; full_attn_idxs is read only in its absence.
    if (auto types = config.stringList("layer_types")) {
        if (int(types->size()) != layers)
            throw UnsupportedModelError("The model's layer_types does not list every layer.");
        for (int i = 0; i < layers; ++i) {
            const std::string &t = (*types)[size_t(i)];
            if (t == "full_attention")
                attends[size_t(i)] = true;
            else if (t != "conv")
                throw UnsupportedModelError("The layer type “" + t + "” is not supported.");
        }
    } else if (auto idxs = config.intList("full_attn_idxs")) {
        // Order and duplicates don't matter here, since an index only sets a flag. The range test
        // must precede the write into attends.
        for (int64_t i : *idxs) {
            if (i < 0 || i >= layers)
                throw UnsupportedModelError("The model's full_attn_idxs names a layer it does not have.");
            attends[size_t(i)] = true;
        }
    } else {
        throw UnsupportedModelError("The model's config names neither layer_types nor full_attn_idxs.");
    }

    m_embed = bindEmbedding(config, weights, prefix + ".embed_tokens", m_vocab, m_hidden);
    for (int i = 0; i < layers; ++i) {
        const std::string p = prefix + ".layers." + std::to_string(i);
        Layer l;
        l.attends = attends[size_t(i)];
        l.operatorNorm = loadVector(weights, p + ".operator_norm.weight", m_hidden);
        l.ffnNorm = loadVector(weights, p + ".ffn_norm.weight", m_hidden);
        // The attention is filled in by hand because bindAttention looks for o_proj, while these
        // weights call it out_proj.
        if (l.attends) {
            Attention &a = l.attention;
            a.heads = heads;
            a.kvHeads = kvHeads;
            a.headDim = m_headDim;
            a.scale = 1.0f / std::sqrt(float(m_headDim));
            a.q = bindLinear(config, weights, p + ".self_attn.q_proj", heads * m_headDim, m_hidden);
            a.k = bindLinear(config, weights, p + ".self_attn.k_proj", kvHeads * m_headDim, m_hidden);
            a.v = bindLinear(config, weights, p + ".self_attn.v_proj", kvHeads * m_headDim, m_hidden);
            a.o = bindLinear(config, weights, p + ".self_attn.out_proj", m_hidden, heads * m_headDim);
            // One vector of headDim weights, which attendRows applies to each head in turn.
            a.qNorm = loadVector(weights, p + ".self_attn.q_layernorm.weight", m_headDim);
            a.kNorm = loadVector(weights, p + ".self_attn.k_layernorm.weight", m_headDim);
            a.normEps = m_eps;
            a.ropeFreq = freq;
            a.rotaryDim = m_headDim;
        } else {
            // Three times the hidden size, because shortConv splits each output row into three
            // equal parts.
            l.inProj = bindLinear(config, weights, p + ".conv.in_proj", 3 * m_hidden, m_hidden);
            // [channels, taps, 1] as MLX stores it ([channels, 1, taps] elsewhere: the same order)
            l.convWeight = loadVector(weights, p + ".conv.conv.weight", int64_t(m_hidden) * m_taps);
            l.outProj = bindLinear(config, weights, p + ".conv.out_proj", m_hidden, m_hidden);
        }
        // The numbering does not follow the data flow: w1 is the gate, w3 the up projection and w2
        // the way back down.
        l.mlp.gate = bindLinear(config, weights, p + ".feed_forward.w1", ff, m_hidden);
        l.mlp.up = bindLinear(config, weights, p + ".feed_forward.w3", ff, m_hidden);
        l.mlp.down = bindLinear(config, weights, p + ".feed_forward.w2", m_hidden, ff);
        l.mlp.activation = Activation::Silu;
        m_layers.push_back(std::move(l));
    }
    m_norm = loadVector(weights, prefix + ".embedding_norm.weight", m_hidden);
    // A head in the weight store takes precedence; otherwise the embedding table doubles as the
    // output matrix.
    if (weights.contains(head + ".weight"))
        m_head = bindLinear(config, weights, head, m_vocab, m_hidden).weight;
    else
        m_head = m_embed.table;
}

// Both lists get one entry per layer, whatever its kind, so run can index them with the layer
// number.
std::unique_ptr<InferenceState> Lfm2Decoder::newState() const {
    auto s = std::make_unique<InferenceState>();
    s->recurrent.resize(m_layers.size());
    for (size_t i = 0; i < m_layers.size(); ++i) {
        if (m_layers[i].attends) {
            s->kv.emplace_back(m_kvHeads, m_headDim, 0, m_context);
        } else {
            // An empty placeholder that keeps the later caches lined up with their layers.
            s->kv.emplace_back();
            // Zeros stand for the inputs before the first token. With 3 taps and a hidden size of
            // 1024 this is 2048 floats; with 1 tap it is empty.
            s->recurrent[i].assign(size_t(m_taps - 1) * size_t(m_hidden), 0.0f);
        }
    }
    return s;
}

// x carries the residual sum and is overwritten layer by layer. state.position is left alone, so
// every attention layer stores this chunk at the same positions; the caller advances it
// afterwards.
void Lfm2Decoder::run(ThreadPool &pool, InferenceState &state, float *x, int m, int offset, bool last, bool allLogits,
                      float *logits) const {
    const size_t rows = size_t(m) * size_t(m_hidden);
    // Buffers 9 and 10 lie outside the range the shared blocks use, so xn and y survive the calls
    // below.
    float *xn = state.buffer(kScratchFirstFree + 1, rows);
    float *y = state.buffer(kScratchFirstFree + 2, rows);
    for (size_t i = 0; i < m_layers.size(); ++i) {
        // A cancelled run leaves logits unwritten, although earlier layers have already put this
        // chunk into their state.
        if (state.cancelled())
            return;
        const Layer &l = m_layers[i];
        // The norm writes to xn, not x, because x is still needed unnormalized for the addition
        // after the mixer.
        rmsNorm(pool, x, l.operatorNorm.data(), xn, m, m_hidden, m_eps);
        if (l.attends)
            l.attention.apply(pool, state, state.kv[i], xn, m, y);
        else
            shortConv(pool, state, l, state.recurrent[i].data(), xn, m, y);
        add(pool, x, y, rows);
        rmsNorm(pool, x, l.ffnNorm.data(), xn, m, m_hidden, m_eps);
        l.mlp.apply(pool, state, xn, m, y);
        add(pool, x, y, rows);
    }
    applyOutputHead(pool, x, xn, m, m_hidden, offset, last, allLogits, m_norm, m_eps, 0.0f, m_head, 0.0f, logits);
}

uint64_t Lfm2Decoder::weightBytesPerToken() const {
    // Adds one embedding row at 4 bytes per value, such as 4096 bytes for a hidden size of 1024.
    // Norm vectors are left out of the total.
    uint64_t total = m_head.bytes() + uint64_t(m_hidden) * 4;
    for (const auto &l : m_layers) {
        total += l.mlp.bytes();
        total += l.attends ? l.attention.bytes()
                           : l.inProj.bytes() + l.outProj.bytes() + l.convWeight.size() * sizeof(float);
    }
    return total;
}

// out[m, hidden] = out_proj(C · conv(B · x)) for the rows of xn.
void Lfm2Decoder::shortConv(ThreadPool &pool, InferenceState &state, const Layer &l, float *convState, const float *xn,
                            int m, float *out) const {
    const size_t h = size_t(m_hidden);
    // Indices 11 to 13 avoid run's own 9 and 10, which hold xn and out during this call.
    float *bcx = state.buffer(kScratchFirstFree + 3, size_t(m) * 3 * h);
    float *bx = state.buffer(kScratchFirstFree + 4, size_t(m) * h);
    float *conv = state.buffer(kScratchFirstFree + 5, size_t(m) * h);
    l.inProj.apply(pool, xn, m, bcx);
    for (int t = 0; t < m; ++t) {
        const float *row = bcx + size_t(t) * 3 * h;
        float *dst = bx + size_t(t) * h;
        // With a hidden size of 4 a row has 12 floats: B in 0 to 3, C in 4 to 7 and x in 8 to 11.
        // This multiplies the first and last thirds.
        for (size_t c = 0; c < h; ++c)
            dst[c] = row[c] * row[2 * h + c];
    }
    // convState links the chunks: it provides the rows before row 0, so a token's output can
    // depend on the chunk before.
    causalConv1d(bx, m, m_hidden, l.convWeight.data(), m_taps, convState, conv);
    // The extra h skips B to reach C. The gate is applied in place, and outProj then reads conv.
    for (int t = 0; t < m; ++t)
        mul(conv + size_t(t) * h, bcx + size_t(t) * 3 * h + h, m_hidden);
    l.outProj.apply(pool, conv, m, out);
}

} // namespace vexlo::engine
