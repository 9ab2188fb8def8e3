/*
 * Runs the shared layers of the decoders and binds their weights from a model's config and weight
 * store. The bind functions fill plain structs once at load time; the apply methods are const and
 * keep what changes in the InferenceState and the LayerKv they are given. A decoder passes
 * normalized rows to an attention or feed-forward block, adds the result to its hidden rows, and
 * calls applyOutputHead after the last layer. Each block fetches its scratch buffers by fixed
 * index, so results that must survive a block call belong in other buffers.
 */
#include "runtime/engine/models/Blocks.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/kernels/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vexlo::engine {

namespace {
// Every index stays below kScratchFirstFree (8), because decoders keep their own rows in buffers
// from 8 up while these blocks run.
enum Scratch : size_t { kGate = 0, kUp = 1, kQ = 2, kK = 3, kV = 4, kAttn = 5 };
}

// When neither allLogits nor last is set, nothing is computed: a middle chunk of a prompt only has
// to fill the caches. xn needs room for m rows with allLogits, but for just one otherwise.
void applyOutputHead(ThreadPool &pool, const float *x, float *xn, int m, int hidden, int offset, bool last,
                     bool allLogits, const std::vector<float> &norm, float eps, float normOffset,
                     const Matrix &head, float cap, float *logits) {
    const int vocab = head.rows;
    if (allLogits) {
        rmsNorm(x, norm.data(), xn, m, hidden, eps, normOffset);
        // offset counts the rows of earlier chunks: with offset 512 and a vocabulary of 1000, this
        // chunk starts at float 512000.
        float *out = logits + size_t(offset) * size_t(vocab);
        matmul(pool, head, xn, m, out);
        softcap(out, int(size_t(m) * size_t(vocab)), cap);
    } else if (last) {
        // Only the final row is normalized and projected; with m = 4 and hidden = 8 it starts at
        // float 24.
        rmsNorm(x + size_t(m - 1) * size_t(hidden), norm.data(), xn, 1, hidden, eps, normOffset);
        matmul(pool, head, xn, 1, logits);
        softcap(logits, vocab, cap);
    }
}

void Linear::apply(ThreadPool &pool, const float *x, int n, float *y) const {
    matmul(pool, weight, x, n, y);
    if (!bias.empty())
        for (int t = 0; t < n; ++t)
            add(y + size_t(t) * size_t(out()), bias.data(), out());
}

// The targets must write to separate y buffers, since one pass fills them all from the same x.
void applyLinears(ThreadPool &pool, std::initializer_list<LinearTarget> targets, const float *x, int n) {
    std::vector<MatmulTarget> products;
    products.reserve(targets.size());
    for (const LinearTarget &t : targets)
        products.push_back({&t.layer->weight, t.y});
    matmulMany(pool, products.data(), int(products.size()), x, n);
    // Biases wait until the shared product is done, as matmulMany is given only the weights.
    for (const LinearTarget &t : targets)
        if (!t.layer->bias.empty())
            for (int i = 0; i < n; ++i)
                add(t.y + size_t(i) * size_t(t.layer->out()), t.layer->bias.data(), t.layer->out());
}

Linear bindLinear(const ModelConfig &config, const WeightStore &weights, const std::string &prefix, int out, int in,
                  bool requireBias) {
    Linear l;
    l.weight = bindMatrix(weights, prefix, out, in, config.quantization);
    // With requireBias the load is attempted even if the store has no such tensor, so a missing
    // bias is left to loadVector instead of being taken for a layer without one.
    if (requireBias || weights.contains(prefix + ".bias"))
        l.bias = loadVector(weights, prefix + ".bias", out);
    return l;
}

void Embedding::lookup(const int32_t *tokens, int n, float *out) const {
    for (int t = 0; t < n; ++t) {
        float *row = out + size_t(t) * size_t(table.cols);
        dequantizeRow(table, tokens[t], row);
        // The engine:: qualifier is needed because the member scale hides the free function of
        // that name.
        if (scale != 1.0f)
            engine::scale(row, scale, table.cols);
    }
}

Embedding bindEmbedding(const ModelConfig &config, const WeightStore &weights, const std::string &prefix, int vocab,
                        int hidden) {
    Embedding e;
    e.table = bindMatrix(weights, prefix, vocab, hidden, config.quantization);
    return e;
}

void Mlp::apply(ThreadPool &pool, InferenceState &state, const float *x, int n, float *out) const {
    const int inter = gate.out();
    float *g = state.buffer(kGate, size_t(n) * size_t(inter));
    float *u = state.buffer(kUp, size_t(n) * size_t(inter));
    // Gate and up rows of a block are computed by the same task, which then
    // applies the activation to them: one parallel pass instead of three.
    const MatmulTarget targets[2] = {{&gate.weight, g}, {&up.weight, u}};
    // Built once ahead of the parallel loop, so that all tasks share one prepared input.
    const MatmulInput input(pool, targets, 2, x, n);
    const int block = matmulRowBlock(n);
    // Rounds up so a partial block still gets a task: 100 outputs in blocks of 32 give (100 + 31)
    // / 32 = 4.
    const int64_t blocks = (int64_t(inter) + block - 1) / block;
    pool.parallelFor(blocks, 1, [&](int64_t b0, int64_t b1) {
        const int r0 = int(b0 * block);
        // Clips the last block to the layer's width: in that example it covers 96 to 100, not 96
        // to 128. Blocks split the output features, not the tokens, so each task writes its own
        // columns of every token's row.
        const int r1 = int(std::min<int64_t>(b1 * block, inter));
        input.rows(gate.weight, g, r0, r1);
        input.rows(up.weight, u, r0, r1);
        for (int t = 0; t < n; ++t) {
            float *gt = g + size_t(t) * size_t(inter);
            float *ut = u + size_t(t) * size_t(inter);
            if (!gate.bias.empty()) {
                for (int r = r0; r < r1; ++r) {
                    gt[r] += gate.bias[size_t(r)];
                    ut[r] += up.bias[size_t(r)];
                }
            }
            // The product overwrites the gate values in g, which is what the down projection
            // reads.
            if (activation == Activation::Silu)
                siluMul(gt + r0, ut + r0, gt + r0, r1 - r0);
            else
                geluTanhMul(gt + r0, ut + r0, gt + r0, r1 - r0);
        }
    });
    // Has to follow the parallel loop, because each down product needs a token's complete row from
    // all blocks.
    down.apply(pool, g, n, out);
}

Mlp bindMlp(const ModelConfig &config, const WeightStore &weights, const std::string &prefix, int hidden,
            int intermediate, Activation activation, bool bias) {
    Mlp m;
    m.gate = bindLinear(config, weights, prefix + ".gate_proj", intermediate, hidden, bias);
    m.up = bindLinear(config, weights, prefix + ".up_proj", intermediate, hidden, bias);
    m.down = bindLinear(config, weights, prefix + ".down_proj", hidden, intermediate, bias);
    m.activation = activation;
    return m;
}

namespace {

// Projects, norms and rotates (rope(t, q, k) turns token t's heads), stores
// keys and values at state.position …, attends and projects out.
template <typename Rope>
void attendRows(const Attention &a, ThreadPool &pool, InferenceState &state, LayerKv &cache, const float *x, int n,
                float *out, Rope &&rope) {
    // Queries can have more heads than keys and values: 8 heads and 2 key/value heads of 64 make
    // rows of 512 and 128 floats.
    const int qDim = a.heads * a.headDim;
    const int kvDim = a.kvHeads * a.headDim;
    float *qb = state.buffer(kQ, size_t(n) * size_t(qDim));
    float *kb = state.buffer(kK, size_t(n) * size_t(kvDim));
    float *vb = state.buffer(kV, size_t(n) * size_t(kvDim));
    float *ab = state.buffer(kAttn, size_t(n) * size_t(qDim));
    applyLinears(pool, {{&a.q, qb}, {&a.k, kb}, {&a.v, vb}}, x, n);
    const int64_t first = state.position;
    // Makes room for all n tokens before the loop, whose tasks store to the cache concurrently,
    // each at its own positions.
    cache.reserve(first + n);
    pool.parallelFor(n, 1, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            float *qt = qb + size_t(t) * size_t(qDim);
            float *kt = kb + size_t(t) * size_t(kvDim);
            // Treats the heads as rows of headDim floats, so a single weight vector serves every
            // head. The norm works in place and must come before the rotation.
            if (!a.qNorm.empty())
                rmsNorm(qt, a.qNorm.data(), qt, a.heads, a.headDim, a.normEps, a.normOffset);
            if (!a.kNorm.empty())
                rmsNorm(kt, a.kNorm.data(), kt, a.kvHeads, a.headDim, a.normEps, a.normOffset);
            // Keys are rotated before they are stored, so the cached ones already carry their
            // position and later calls don't turn them again.
            rope(t, qt, kt);
            cache.store(first + t, kt, vb + size_t(t) * size_t(kvDim));
        }
    });
    // Starts once every row is stored, since tokens of this call also attend to keys from the same
    // call.
    attention(pool, qb, n, a.heads, a.kvHeads, a.headDim, cache.view(), first, a.window, a.scale, ab, a.logitSoftcap);
    a.o.apply(pool, ab, n, out);
}

} // namespace

void Attention::apply(ThreadPool &pool, InferenceState &state, LayerKv &cache, const float *x, int n,
                      float *out) const {
    const int64_t first = state.position;
    attendRows(*this, pool, state, cache, x, n, out, [&](int64_t t, float *qt, float *kt) {
        if (!ropeFreq.empty()) {
            // Row t sits at absolute position first + t: with state.position 10, row 2 is turned
            // for position 12. Whoever sets ropeFreq must also set rotaryDim, which defaults to 0.
            applyRope(qt, heads, headDim, rotaryDim, ropeFreq.data(), double(first + t));
            applyRope(kt, kvHeads, headDim, rotaryDim, ropeFreq.data(), double(first + t));
        }
    });
}

void Attention::applyAngles(ThreadPool &pool, InferenceState &state, LayerKv &cache, const float *x, int n,
                            const float *angles, float *out) const {
    attendRows(*this, pool, state, cache, x, n, out, [&](int64_t t, float *qt, float *kt) {
        const float *at = angles + size_t(t) * size_t(headDim / 2);
        // Passing the angles in place of frequencies with a position of 1.0 makes each product the
        // angle itself. The cache slot still follows state.position.
        applyRope(qt, heads, headDim, headDim, at, 1.0);
        applyRope(kt, kvHeads, headDim, headDim, at, 1.0);
    });
}

Attention bindAttention(const ModelConfig &config, const WeightStore &weights, const std::string &prefix, int hidden,
                        int heads, int kvHeads, int headDim, bool bias) {
    // Each key/value head must serve a whole number of query heads: 8 with 2 passes, 8 with 3
    // throws. headDim must be even because the rotation turns pairs.
    if (heads <= 0 || kvHeads <= 0 || heads % kvHeads != 0 || headDim <= 0 || headDim % 2 != 0 || headDim > 1024)
        throw UnsupportedModelError("The model's attention shape (" + std::to_string(heads) + " heads, " +
                                    std::to_string(kvHeads) + " key/value heads of " + std::to_string(headDim) +
                                    ") is not supported.");
    Attention a;
    a.heads = heads;
    a.kvHeads = kvHeads;
    a.headDim = headDim;
    // Scaled dot-product attention: a headDim of 64 gives 1 / 8 = 0.125.
    a.scale = 1.0f / std::sqrt(float(headDim));
    a.q = bindLinear(config, weights, prefix + ".q_proj", heads * headDim, hidden, bias);
    a.k = bindLinear(config, weights, prefix + ".k_proj", kvHeads * headDim, hidden, bias);
    a.v = bindLinear(config, weights, prefix + ".v_proj", kvHeads * headDim, hidden, bias);
    // The output projection doesn't follow the bias flag; it gets a bias only when the store
    // contains one.
    a.o = bindLinear(config, weights, prefix + ".o_proj", hidden, heads * headDim, false);
    return a;
}

// A missing entry, or one without a type, counts as no scaling.
double ropeLinearFactor(const ModelConfig &config, const std::string &key) {
    const auto v = config.value(key);
    if (!v.isObject())
        return 1.0;
    std::string type = v["rope_type"].toString();
    if (type.empty())
        type = v["type"].toString();
    if (type.empty() || type == "default")
        return 1.0;
    if (type == "linear") {
        const double factor = v["factor"].toDouble(1.0);
        // A zero or negative factor falls back to 1, so callers get a positive number.
        return factor > 0 ? factor : 1.0;
    }
    throw UnsupportedModelError("The model's rotary scaling “" + type + "” is not supported.");
}

} // namespace vexlo::engine
