/*
 * Computes the parts vision towers are built from: patch projection, learned and rotary positions,
 * attention over a whole picture or over segments, feed-forward layers and the merging of
 * neighboring patches. Bind functions load the weights and refuse unsupported shapes; const apply
 * methods then run them over rows of floats, one row per patch. The row order set by
 * interpolatePositions() and visionRotaryAngles() is the one PatchMerger relies on.
 * VisionAttention and VisionMlp draw work buffers from a per-thread pool, kept filled while a
 * VisionScratchScope is open, whereas EncoderLayer works in a Scratch its caller passes in.
 */
#include "runtime/engine/models/VisionKit.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/session/PageArray.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace vexlo::engine {

// Normalizes each row by its own mean and variance, then scales and shifts it. A null w means a
// scale of 1 and a null b a shift of 0. out may be x itself, since a row's statistics are complete
// before its first value is written. A row {1, 3} has mean 2 and variance 1 and becomes about {-1,
// 1} before w and b.
void layerNorm(const float *x, const float *w, const float *b, float *out, int rows, int dim, float eps) {
    for (int r = 0; r < rows; ++r) {
        const float *xr = x + size_t(r) * size_t(dim);
        float *o = out + size_t(r) * size_t(dim);
        // The sums run in double because a wide row added up in float would lose low bits.
        double sum = 0;
        for (int i = 0; i < dim; ++i)
            sum += xr[i];
        const float mean = float(sum / dim);
        double var = 0;
        for (int i = 0; i < dim; ++i) {
            const double d = double(xr[i]) - mean;
            var += d * d;
        }
        // The variance is divided by dim, not dim - 1. eps under the root keeps a constant row
        // from dividing by zero; such a row comes out as just the bias.
        const float inv = float(1.0 / std::sqrt(var / dim + double(eps)));
        for (int i = 0; i < dim; ++i) {
            const float v = (xr[i] - mean) * inv;
            o[i] = v * (w ? w[i] : 1.0f) + (b ? b[i] : 0.0f);
        }
    }
}

// The exact GELU through the error function, in place; geluTanh() is the approximation that
// applyActivation() picks for the other enum value.
void geluErf(float *x, int n) {
    for (int i = 0; i < n; ++i)
        x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * 0.70710678118654752f));
}

// A config without an activation passes an empty name and gets the exact form. An unknown name
// throws here, while the model is being bound, rather than giving wrong features later.
VisionActivation visionActivation(const std::string &name) {
    if (name.empty() || name == "gelu")
        return VisionActivation::GeluErf;
    if (name == "gelu_pytorch_tanh" || name == "gelu_new" || name == "gelu_fast")
        return VisionActivation::GeluTanh;
    throw UnsupportedModelError("The vision tower's activation “" + name + "” is not supported.");
}

void applyActivation(VisionActivation activation, float *x, int n) {
    if (activation == VisionActivation::GeluErf)
        geluErf(x, n);
    else
        geluTanh(x, n);
}

void NormLayer::apply(const float *x, float *out, int rows) const {
    layerNorm(x, weight.data(), bias.data(), out, rows, dim(), eps);
}

NormLayer bindLayerNorm(const WeightStore &weights, const std::string &prefix, int dim, float eps) {
    NormLayer n;
    n.weight = loadVector(weights, prefix + ".weight", dim);
    n.bias = loadVector(weights, prefix + ".bias", dim);
    n.eps = eps;
    return n;
}

void PatchEmbedding::apply(ThreadPool &pool, const float *pixels, int patches, float *out) const {
    // A view over the weight vector for the kernels; nothing is copied, so it must not outlive
    // this call.
    Matrix m;
    m.kind = MatrixKind::F32;
    m.rows = hidden;
    m.cols = stride;
    m.data = weight.data();
    if (stride == patchDim) {
        matmul(pool, m, pixels, patches, out);
    } else {
        // The pixels arrive patchDim apart but the kernel was widened by padColumns(), so each row
        // is copied into a zeroed row of the same stride. The extra columns multiply zero by zero
        // and leave the product unchanged.
        std::vector<float> padded(size_t(patches) * size_t(stride), 0.0f);
        for (int t = 0; t < patches; ++t)
            std::memcpy(padded.data() + size_t(t) * size_t(stride), pixels + size_t(t) * size_t(patchDim),
                        size_t(patchDim) * sizeof(float));
        matmul(pool, m, padded.data(), patches, out);
    }
    if (!bias.empty())
        for (int t = 0; t < patches; ++t)
            add(out + size_t(t) * size_t(hidden), bias.data(), hidden);
}

namespace {
// Rows of patchDim inputs laid out stride apart, the gap zero: a width the
// vector kernels take whole.
void padColumns(PatchEmbedding &e) {
    // Rounds up to a multiple of 8: 3 · 14 · 14 = 588 becomes 592, with four zero columns, while
    // 96 stays 96 and needs no copy here or in apply().
    e.stride = (e.patchDim + 7) / 8 * 8;
    if (e.stride == e.patchDim)
        return;
    std::vector<float> padded(size_t(e.hidden) * size_t(e.stride), 0.0f);
    for (int o = 0; o < e.hidden; ++o)
        std::memcpy(padded.data() + size_t(o) * size_t(e.stride), e.weight.data() + size_t(o) * size_t(e.patchDim),
                    size_t(e.patchDim) * sizeof(float));
    e.weight = std::move(padded);
}
} // namespace

// Loads a patch kernel stored in either of two axis orders, told apart by shape alone, and keeps
// it channels first, so pixels must be laid out [C, T, P, P] too. When the two shapes coincide, as
// with temporal, patch and channels all equal, the MLX order is assumed.
PatchEmbedding bindPatchEmbedding(const WeightStore &weights, const std::string &prefix, int hidden, int channels,
                                  int temporal, int patch, bool withBias) {
    const std::string name = prefix + ".proj.weight";
    const Tensor &t = weights.require(name);
    const std::vector<int64_t> mlx = {hidden, temporal, patch, patch, channels};
    const std::vector<int64_t> original = {hidden, channels, temporal, patch, patch};
    const bool isMlx = t.shape == mlx;
    if (!isMlx && t.shape != original)
        throw WeightsError("The model's tensor “" + name + "” is " + t.describe() + ", expected a patch kernel of " +
                           std::to_string(hidden) + " × " + std::to_string(temporal) + " × " + std::to_string(patch) +
                           " × " + std::to_string(patch) + " × " + std::to_string(channels) + ".");
    PatchEmbedding e;
    e.hidden = hidden;
    e.patchDim = channels * temporal * patch * patch;
    const std::vector<float> raw = loadVector(weights, name, int64_t(hidden) * e.patchDim);
    if (!isMlx) {
        e.weight = raw;
    } else {
        // [T, P, P, C] → [C, T, P, P] per output feature.
        e.weight.resize(raw.size());
        const int pp = patch * patch;
        // With T = 2, P = 4 and C = 3, the value at time 1, pixel 5, channel 2 moves from (1 · 16
        // + 5) · 3 + 2 = 65 to (2 · 2 + 1) · 16 + 5 = 85.
        for (int o = 0; o < hidden; ++o) {
            const float *src = raw.data() + size_t(o) * size_t(e.patchDim);
            float *dst = e.weight.data() + size_t(o) * size_t(e.patchDim);
            for (int tt = 0; tt < temporal; ++tt)
                for (int yx = 0; yx < pp; ++yx)
                    for (int c = 0; c < channels; ++c)
                        dst[(size_t(c) * size_t(temporal) + size_t(tt)) * size_t(pp) + size_t(yx)] =
                            src[(size_t(tt) * size_t(pp) + size_t(yx)) * size_t(channels) + size_t(c)];
        }
    }
    // Without a bias the vector stays empty, which apply() takes as nothing to add.
    if (withBias)
        e.bias = loadVector(weights, prefix + ".proj.bias", hidden);
    // Padding must come last: the loop above indexes rows patchDim apart, and padColumns() changes
    // that distance.
    padColumns(e);
    return e;
}

namespace {

// Buffers of a product's size whose contents are written before they are read.
// While a tower runs (a VisionScratchScope is open on the thread) a buffer
// given back is kept for the next layer, whose buffers have the same sizes:
// the layers then reuse pages rather than fault in and zero fresh ones.
struct ScratchPool {
    // Blocks given back and waiting for reuse. A block in use is moved out of this list, so it has
    // one owner at a time.
    std::vector<PageArray<float>> free;
    // How many scopes are open on this thread; a count rather than a flag, so that scopes can
    // nest.
    int scopes = 0;
};
// One pool per thread, so no lock is needed. A buffer goes back to the pool of the thread that
// destroys it.
thread_local ScratchPool t_scratch;

class ScratchBuffer {
public:
    explicit ScratchBuffer(size_t n) {
        auto &pool = t_scratch.free;
        // The smallest kept block that holds n, else the largest (grown).
        int best = -1;
        // A block that fits beats one that does not; of two that fit the smaller wins, of two that
        // do not the larger. For n = 100, blocks of 50, 300 and 120 give 120, while 50 and 80 give
        // 80, which is then grown.
        auto better = [&](size_t have, size_t current) {
            const bool fits = have >= n, currentFits = current >= n;
            return fits != currentFits ? fits : (fits ? have < current : have > current);
        };
        for (int i = 0; i < int(pool.size()); ++i)
            if (best < 0 || better(pool[size_t(i)].size(), pool[size_t(best)].size()))
                best = i;
        if (best >= 0) {
            m_block = std::move(pool[size_t(best)]);
            // The entry was emptied by the move and has to leave the list, or a later search would
            // weigh a block that holds nothing.
            pool.erase(pool.begin() + best);
        }
        // A larger block keeps its size, so a buffer can be longer than n; callers must use their
        // own counts.
        if (m_block.size() < n)
            m_block.resize(n);
    }
    // Copying is off because two objects would otherwise hand back the same role in the pool and
    // double its memory.
    ScratchBuffer(const ScratchBuffer &) = delete;
    ScratchBuffer &operator=(const ScratchBuffer &) = delete;
    ~ScratchBuffer() {
        // With no scope open, the block is released together with this object.
        if (t_scratch.scopes > 0)
            t_scratch.free.push_back(std::move(m_block));
    }
    // Gives a writable pointer from a const object, so callers can hold the buffer as const and
    // still fill it from their lambdas.
    float *get() const { return const_cast<float *>(m_block.data()); }

private:
    PageArray<float> m_block;
};

// Returning the temporary constructs it directly in the caller's variable, which the language
// guarantees from C++17 on; the deleted copy constructor allows no other way.
ScratchBuffer uninitialized(size_t n) { return ScratchBuffer(n); }

// One head's keys [len, headDim] and values transposed [headDim, len], as
// floats or (AVX-512 BF16) as bfloat16.
struct HeadKeys {
    bool halves = false;
    std::vector<float> keys, valuesT;
    std::vector<uint16_t> keysB, valuesB;
    // Views into the vectors above. A copied HeadKeys would still point at the source's vectors,
    // so an object is filled where it stays.
    Matrix keyMatrix, valueMatrix;

    // Fills from rows t0..t0+len of k and v (stride floats apart) for head h.
    void fill(const float *k, const float *v, size_t stride, int h, int t0, int len, int headDim, bool bf16) {
        halves = bf16;
        // A row holds the heads side by side, so head h begins h · headDim floats into it.
        const size_t at = size_t(h) * size_t(headDim);
        if (halves) {
            keysB.resize(size_t(len) * size_t(headDim));
            valuesB.resize(keysB.size());
            for (int t = 0; t < len; ++t) {
                const size_t row = size_t(t0 + t) * stride + at;
                for (int d = 0; d < headDim; ++d) {
                    // Keys stay in row order while values are transposed, because the kernels
                    // yield one output per matrix row. With len = 3 and headDim = 4, token 2,
                    // dimension 1 lands at 9 in the keys and at 5 in the values.
                    keysB[size_t(t) * size_t(headDim) + size_t(d)] = floatToBf16(k[row + size_t(d)]);
                    valuesB[size_t(d) * size_t(len) + size_t(t)] = floatToBf16(v[row + size_t(d)]);
                }
            }
        } else {
            keys.resize(size_t(len) * size_t(headDim));
            valuesT.resize(keys.size());
            for (int t = 0; t < len; ++t) {
                const size_t row = size_t(t0 + t) * stride + at;
                std::memcpy(keys.data() + size_t(t) * size_t(headDim), k + row, size_t(headDim) * sizeof(float));
                for (int d = 0; d < headDim; ++d)
                    valuesT[size_t(d) * size_t(len) + size_t(t)] = v[row + size_t(d)];
            }
        }
        // The views are rebuilt on each fill because resizing may have moved the vectors and len
        // may differ from the last use.
        keyMatrix = Matrix();
        keyMatrix.kind = halves ? MatrixKind::BF16 : MatrixKind::F32;
        keyMatrix.rows = len;
        keyMatrix.cols = headDim;
        keyMatrix.data = halves ? static_cast<const void *>(keysB.data()) : keys.data();
        valueMatrix = keyMatrix;
        valueMatrix.rows = headDim;
        valueMatrix.cols = len;
        valueMatrix.data = halves ? static_cast<const void *>(valuesB.data()) : valuesT.data();
    }
};

// Queries [m, headDim] against one head: softmax(q·kᵀ·scale)·v into out
// [m, headDim]. With bfloat16 keys the queries and the weights are rounded to
// bfloat16 too (as a bfloat16 framework computes attention), sums in float32.
void attendBlock(Isa isa, const HeadKeys &head, const float *q, int m, int headDim, float scale, float *out) {
    const int len = head.keyMatrix.rows;
    // Kept per thread so that successive blocks reuse the memory; each call sets the sizes again
    // before writing.
    thread_local std::vector<float> scores;
    thread_local QuantizedActivations halves;
    scores.resize(size_t(m) * size_t(len));
    if (head.halves) {
        halves.n = m;
        // cols is the width of the rows being multiplied: headDim for the queries here, len once
        // the attention weights take their place below.
        halves.cols = headDim;
        avx512::toBf16(q, m, headDim, halves.bf16);
        avx512::matmulRowsBf16(head.keyMatrix, halves, scores.data(), 0, len);
    } else {
        matmulRows(isa, head.keyMatrix, q, m, scores.data(), 0, len);
    }
    for (int i = 0; i < m; ++i) {
        float *s = scores.data() + size_t(i) * size_t(len);
        // The engine:: prefix is needed because the parameter scale hides the function of that
        // name. Scaling has to precede the softmax, which is not linear.
        engine::scale(s, scale, len);
        softmax(s, len);
    }
    if (head.halves) {
        // The weights as the sum of two bfloat16 numbers (16 significant
        // bits): rounded once, they move a token of the tiny checkpoints.
        thread_local std::vector<float> rest, part;
        halves.cols = len;
        avx512::toBf16(scores.data(), m, len, halves.bf16);
        rest.resize(scores.size());
        // Converted rows may be spaced wider than len, so the real spacing is derived from the
        // buffer's size instead of assumed.
        const size_t stride = halves.bf16.size() / size_t(m);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < len; ++j)
                rest[size_t(i) * size_t(len) + size_t(j)] =
                    scores[size_t(i) * size_t(len) + size_t(j)] - bf16ToFloat(halves.bf16[size_t(i) * stride + size_t(j)]);
        // This product must run before the next conversion, which overwrites halves with the
        // remainders. Multiplying both parts and adding the results equals one product with their
        // sum, up to rounding.
        avx512::matmulRowsBf16(head.valueMatrix, halves, out, 0, headDim);
        avx512::toBf16(rest.data(), m, len, halves.bf16);
        part.resize(size_t(m) * size_t(headDim));
        avx512::matmulRowsBf16(head.valueMatrix, halves, part.data(), 0, headDim);
        add(out, part.data(), m * headDim);
    } else {
        matmulRows(isa, head.valueMatrix, scores.data(), m, out, 0, headDim);
    }
}

// AVX-512 alone is not enough: the bfloat16 instructions are a separate extension that many such
// processors lack.
bool bf16Attention(Isa isa) { return isa == Isa::Avx512 && cpuSupportsAvx512Bf16(); }

} // namespace

// The counter belongs to the thread, so a scope must be destroyed on the thread that opened it.
VisionScratchScope::VisionScratchScope() { ++t_scratch.scopes; }

VisionScratchScope::~VisionScratchScope() {
    // Only the outermost scope empties the pool; an inner one leaves the blocks for the layers
    // still to run.
    if (--t_scratch.scopes == 0)
        t_scratch.free.clear();
}

// Lets each of n rows attend to all n. The inputs and out are [n, heads · headDim] with the heads
// side by side. The first parallel pass prepares the keys and values of every head, the second
// only reads them, so it must not start before the first has ended.
void fullAttention(ThreadPool &pool, const float *q, const float *k, const float *v, int n, int heads, int headDim,
                   float scale, float *out) {
    // Per head: keys as a [n, headDim] matrix and values transposed to
    // [headDim, n], so both products are matrix products of a block of queries.
    const size_t stride = size_t(heads) * size_t(headDim);
    const Isa isa = activeIsa();
    const bool bf16 = bf16Attention(isa);
    // Sized in full before the threads start, so no element moves while its matrices point into
    // it.
    std::vector<HeadKeys> keys(static_cast<size_t>(heads));
    pool.parallelFor(heads, 1, [&](int64_t h0, int64_t h1) {
        for (int64_t h = h0; h < h1; ++h)
            keys[size_t(h)].fill(k, v, stride, int(h), 0, n, headDim, bf16);
    });
    // Blocks of queries share each packed tile of the bfloat16 kernel.
    const int block = bf16 ? 96 : 32;
    // Rounded up so a short last block is counted: 100 queries in blocks of 32 make 4 blocks, the
    // last with 4 queries.
    const int blocks = (n + block - 1) / block;
    // Each item is one head and one block, which gives the pool more pieces than heads alone
    // would. With 4 blocks per head, item 6 is head 1 and starts at query 2 · 32 = 64.
    pool.parallelFor(int64_t(heads) * blocks, 1, [&](int64_t b, int64_t e) {
        thread_local std::vector<float> qb, ob;
        qb.resize(size_t(block) * size_t(headDim));
        ob.resize(qb.size());
        for (int64_t item = b; item < e; ++item) {
            const int h = int(item / blocks);
            const int t0 = int(item % blocks) * block;
            const int m = std::min(block, n - t0);
            // A head's queries lie stride apart between those of other heads; they are gathered
            // into consecutive rows for the kernel, and the results are spread back the same way.
            // No two items write the same floats of out, so no lock is needed.
            for (int i = 0; i < m; ++i)
                std::memcpy(qb.data() + size_t(i) * size_t(headDim),
                            q + size_t(t0 + i) * stride + size_t(h) * size_t(headDim), size_t(headDim) * sizeof(float));
            attendBlock(isa, keys[size_t(h)], qb.data(), m, headDim, scale, ob.data());
            for (int i = 0; i < m; ++i)
                std::memcpy(out + size_t(t0 + i) * stride + size_t(h) * size_t(headDim),
                            ob.data() + size_t(i) * size_t(headDim), size_t(headDim) * sizeof(float));
        }
    });
}

// Restricts attention to ranges of rows: segment s covers bounds[s] up to but not including
// bounds[s + 1], so the bounds must ascend. {0, 4, 10} lets rows 0 to 3 see one another and rows 4
// to 9 likewise, but no row sees across 4.
void segmentAttention(ThreadPool &pool, const float *q, const float *k, const float *v, const std::vector<int> &bounds,
                      int heads, int headDim, float scale, float *out) {
    // A single segment goes to fullAttention(), which also splits the queries among threads; here
    // one segment would give only one task per head. The pointers are moved to its first row, so
    // the callee can count from zero.
    if (bounds.size() == 2) {
        const size_t first = size_t(bounds[0]) * size_t(heads) * size_t(headDim);
        fullAttention(pool, q + first, k + first, v + first, bounds[1] - bounds[0], heads, headDim, scale, out + first);
        return;
    }
    // One task per segment and head; segments are short (a window), so each
    // task copies its keys and transposed values once and runs its queries in
    // blocks as fullAttention does.
    const size_t stride = size_t(heads) * size_t(headDim);
    const int64_t segments = int64_t(bounds.size()) - 1;
    const Isa isa = activeIsa();
    const bool bf16 = bf16Attention(isa);
    pool.parallelFor(segments * heads, 1, [&](int64_t b, int64_t e) {
        const int block = bf16 ? 96 : 32;
        // Filled anew for each item, but the vectors keep their memory on the thread from one
        // segment to the next.
        thread_local HeadKeys head;
        thread_local std::vector<float> qb, ob;
        qb.resize(size_t(block) * size_t(headDim));
        ob.resize(qb.size());
        for (int64_t item = b; item < e; ++item) {
            const int s = int(item / heads), h = int(item % heads);
            const int t0 = bounds[size_t(s)], len = bounds[size_t(s) + 1] - t0;
            // Equal neighboring bounds make an empty segment, which has no rows of out to write.
            if (len <= 0)
                continue;
            head.fill(k, v, stride, h, t0, len, headDim, bf16);
            for (int r0 = 0; r0 < len; r0 += block) {
                const int m = std::min(block, len - r0);
                for (int i = 0; i < m; ++i)
                    std::memcpy(qb.data() + size_t(i) * size_t(headDim),
                                q + size_t(t0 + r0 + i) * stride + size_t(h) * size_t(headDim),
                                size_t(headDim) * sizeof(float));
                attendBlock(isa, head, qb.data(), m, headDim, scale, ob.data());
                for (int i = 0; i < m; ++i)
                    std::memcpy(out + size_t(t0 + r0 + i) * stride + size_t(h) * size_t(headDim),
                                ob.data() + size_t(i) * size_t(headDim), size_t(headDim) * sizeof(float));
            }
        }
    });
}

// The bounds {0, n} form one segment, so every patch attends to every other.
void VisionAttention::apply(ThreadPool &pool, const float *x, int n, const float *angles, float *out) const {
    applySegments(pool, x, n, angles, {0, n}, out);
}

// Projects x to queries, keys and values in one product, turns the first two by the patch angles,
// attends within each segment and projects the result. angles holds headDim / 2 values per patch,
// used by all of its heads, or is null for no rotation.
void VisionAttention::applySegments(ThreadPool &pool, const float *x, int n, const float *angles,
                                    const std::vector<int> &bounds, float *out) const {
    const int hidden = heads * headDim;
    const size_t size = size_t(n) * size_t(hidden);
    const auto qkvOut = uninitialized(3 * size);
    qkv.apply(pool, x, n, qkvOut.get());
    // The attention result a needs a buffer of its own, because queries, keys and values are still
    // read while it is written.
    const auto q = uninitialized(size), k = uninitialized(size), v = uninitialized(size), a = uninitialized(size);
    pool.parallelFor(n, 16, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            // One row holds q, k and v in turn: for hidden = 32 they start at 0, 32 and 64.
            // Splitting them gives three arrays with the row layout segmentAttention() expects.
            const float *row = qkvOut.get() + size_t(t) * size_t(3 * hidden);
            float *qt = q.get() + size_t(t) * size_t(hidden);
            float *kt = k.get() + size_t(t) * size_t(hidden);
            std::memcpy(qt, row, size_t(hidden) * sizeof(float));
            std::memcpy(kt, row + hidden, size_t(hidden) * sizeof(float));
            std::memcpy(v.get() + size_t(t) * size_t(hidden), row + 2 * hidden, size_t(hidden) * sizeof(float));
            // Only queries and keys are turned, since position must affect which patches match and
            // not the values they pass on.
            if (angles) {
                const float *at = angles + size_t(t) * size_t(headDim / 2);
                applyRope(qt, heads, headDim, headDim, at, 1.0);
                applyRope(kt, heads, headDim, headDim, at, 1.0);
            }
        }
    });
    // Dividing by the root of the head size keeps the scores from growing with it: a head of 16
    // gives a scale of 0.25.
    segmentAttention(pool, q.get(), k.get(), v.get(), bounds, heads, headDim, 1.0f / std::sqrt(float(headDim)),
                     a.get());
    proj.apply(pool, a.get(), n, out);
}

VisionAttention bindVisionAttention(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                                    int hidden, int heads) {
    // The count of heads is tested first because the remainders divide by it. A head must be a
    // multiple of 4, as visionRotaryAngles() gives one quarter of it to rows of the picture and
    // one to columns, and each angle turns a pair of values.
    if (heads <= 0 || hidden % heads != 0 || (hidden / heads) % 4 != 0 || hidden / heads > 1024)
        throw UnsupportedModelError("The vision tower's attention shape (" + std::to_string(heads) + " heads over " +
                                    std::to_string(hidden) + ") is not supported.");
    VisionAttention a;
    a.heads = heads;
    a.headDim = hidden / heads;
    a.qkv = bindLinear(config, weights, prefix + ".qkv", 3 * hidden, hidden, true);
    a.proj = bindLinear(config, weights, prefix + ".proj", hidden, hidden, true);
    return a;
}

void VisionMlp::apply(ThreadPool &pool, const float *x, int n, float *out) const {
    const auto h = uninitialized(size_t(n) * size_t(fc1.out()));
    fc1.apply(pool, x, n, h.get());
    // The activation treats each value alone, so the rows can be cut into ranges at will and a
    // range handled as one long array.
    pool.parallelFor(n, 8, [&](int64_t b, int64_t e) {
        applyActivation(activation, h.get() + size_t(b) * size_t(fc1.out()), int((e - b) * fc1.out()));
    });
    fc2.apply(pool, h.get(), n, out);
}

VisionMlp bindVisionMlp(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                        const std::string &fc1, const std::string &fc2, int hidden, int intermediate, int out,
                        VisionActivation activation) {
    // The two layer names come from the caller because towers differ: the patch merger uses
    // "linear_fc1", the encoder layer "fc1".
    VisionMlp m;
    m.fc1 = bindLinear(config, weights, prefix + "." + fc1, intermediate, hidden, true);
    m.fc2 = bindLinear(config, weights, prefix + "." + fc2, out, intermediate, true);
    m.activation = activation;
    return m;
}

// Turns n patches into n / merged rows. Nothing is moved: consecutive patches are simply read as
// one wide row, so 16 patches of 32 floats become 4 rows of 128. This needs n to be a multiple of
// merged and the patches in merge-block order.
void PatchMerger::apply(ThreadPool &pool, const float *x, int n, float *out) const {
    std::vector<float> normed(size_t(n) * size_t(hidden));
    // After joining, mean and variance span the whole wide row; before joining, each patch has its
    // own. Both cases write the same number of floats.
    if (postShuffleNorm)
        norm.apply(x, normed.data(), n / merged);
    else
        norm.apply(x, normed.data(), n);
    mlp.apply(pool, normed.data(), n / merged, out);
}

PatchMerger bindPatchMerger(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                            int hidden, int mergeSize, int outDim, bool postShuffleNorm) {
    PatchMerger m;
    m.hidden = hidden;
    m.merged = mergeSize * mergeSize;
    m.postShuffleNorm = postShuffleNorm;
    const int wide = hidden * m.merged;
    // The norm's width follows the same choice as in apply(); the feed-forward takes the wide row
    // either way.
    m.norm = bindLayerNorm(weights, prefix + ".norm", postShuffleNorm ? wide : hidden);
    m.mlp = bindVisionMlp(config, weights, prefix, "linear_fc1", "linear_fc2", wide, wide, outDim,
                          VisionActivation::GeluErf);
    return m;
}

// Resizes the learned side × side table to the picture's grid by bilinear interpolation and writes
// one row per patch in merge-block order. gridH and gridW must be multiples of mergeSize, or the
// patches past the last whole block are left out.
void interpolatePositions(const Matrix &table, int side, int gridT, int gridH, int gridW, int mergeSize, float *out) {
    const int hidden = table.cols;
    auto coords = [&](int count) {
        std::vector<float> c(static_cast<size_t>(count));
        // The first and last patches land on the edges of the table: side 6 and count 4 give 0,
        // 1.67, 3.33 and 5. A single patch takes 0, which avoids dividing by zero.
        const float step = count > 1 ? float(side - 1) / float(count - 1) : 0.0f;
        for (int i = 0; i < count; ++i)
            c[size_t(i)] = float(i) * step;
        return c;
    };
    const std::vector<float> hs = coords(gridH), ws = coords(gridW);
    std::vector<float> rowA(static_cast<size_t>(hidden)), rowB(rowA.size()), rowC(rowA.size()), rowD(rowA.size());
    std::vector<float> grid(size_t(gridH) * size_t(gridW) * size_t(hidden));
    for (int y = 0; y < gridH; ++y) {
        // The coordinates are not negative, so the cast rounds down. The last one may equal side -
        // 1, where the next table row does not exist; the clamp then uses the same row twice.
        const int y0 = int(hs[size_t(y)]), y1 = std::min(y0 + 1, side - 1);
        const float dy = hs[size_t(y)] - float(y0);
        for (int x = 0; x < gridW; ++x) {
            const int x0 = int(ws[size_t(x)]), x1 = std::min(x0 + 1, side - 1);
            const float dx = ws[size_t(x)] - float(x0);
            // Only the four rows around the point are expanded, so a quantized table never needs a
            // full float copy.
            dequantizeRow(table, y0 * side + x0, rowA.data());
            dequantizeRow(table, y0 * side + x1, rowB.data());
            dequantizeRow(table, y1 * side + x0, rowC.data());
            dequantizeRow(table, y1 * side + x1, rowD.data());
            // The four weights add up to 1: dy = 0.5 and dx = 0.25 give 0.375, 0.125, 0.375 and
            // 0.125.
            const float wa = (1 - dy) * (1 - dx), wb = (1 - dy) * dx, wc = dy * (1 - dx), wd = dy * dx;
            float *o = grid.data() + (size_t(y) * size_t(gridW) + size_t(x)) * size_t(hidden);
            for (int i = 0; i < hidden; ++i)
                o[i] = rowA[size_t(i)] * wa + rowB[size_t(i)] * wb + rowC[size_t(i)] * wc + rowD[size_t(i)] * wd;
        }
    }
    // The grid was built once in plain row order and is repeated for each time step. On a 4 × 4
    // grid merged by 2, the output runs (0,0), (0,1), (1,0), (1,1), then (0,2), so the patches of
    // a block are neighbors.
    float *dst = out;
    for (int t = 0; t < gridT; ++t)
        for (int br = 0; br < gridH / mergeSize; ++br)
            for (int bc = 0; bc < gridW / mergeSize; ++bc)
                for (int ir = 0; ir < mergeSize; ++ir)
                    for (int ic = 0; ic < mergeSize; ++ic) {
                        const int y = br * mergeSize + ir, x = bc * mergeSize + ic;
                        std::memcpy(dst, grid.data() + (size_t(y) * size_t(gridW) + size_t(x)) * size_t(hidden),
                                    size_t(hidden) * sizeof(float));
                        dst += hidden;
                    }
}

// Gives each patch its rotary angles, the first quarter of the head from its row and the next from
// its column; the time step has no effect. The loops must keep the order of
// interpolatePositions(), or a patch would get another one's angles.
std::vector<float> visionRotaryAngles(int gridT, int gridH, int gridW, int mergeSize, int headDim, double theta) {
    const int quarter = headDim / 4;
    std::vector<float> invFreq(static_cast<size_t>(quarter));
    // For a head of 16 and theta 10000 the exponents are 0, 0.25, 0.5 and 0.75, which gives 1,
    // 0.1, 0.01 and 0.001.
    for (int i = 0; i < quarter; ++i)
        invFreq[size_t(i)] = float(1.0 / std::pow(theta, double(2 * i) / double(headDim / 2)));
    std::vector<float> out(size_t(gridT) * size_t(gridH) * size_t(gridW) * size_t(headDim / 2));
    float *dst = out.data();
    for (int t = 0; t < gridT; ++t)
        for (int br = 0; br < gridH / mergeSize; ++br)
            for (int bc = 0; bc < gridW / mergeSize; ++bc)
                for (int ir = 0; ir < mergeSize; ++ir)
                    for (int ic = 0; ic < mergeSize; ++ic) {
                        const float row = float(br * mergeSize + ir), col = float(bc * mergeSize + ic);
                        for (int i = 0; i < quarter; ++i) {
                            dst[i] = row * invFreq[size_t(i)];
                            dst[quarter + i] = col * invFreq[size_t(i)];
                        }
                        dst += headDim / 2;
                    }
    return out;
}

} // namespace vexlo::engine

namespace vexlo::engine {

// The variant for single pictures: the kernel has no time axis, the tensor sits directly under the
// prefix and the bias is required. As in bindPatchEmbedding(), the shape decides the axis order,
// with MLX preferred if patch equals channels.
PatchEmbedding bindPatchEmbedding2d(const WeightStore &weights, const std::string &prefix, int hidden, int channels,
                                    int patch) {
    const std::string name = prefix + ".weight";
    const Tensor &t = weights.require(name);
    const std::vector<int64_t> mlx = {hidden, patch, patch, channels};
    const std::vector<int64_t> original = {hidden, channels, patch, patch};
    const bool isMlx = t.shape == mlx;
    if (!isMlx && t.shape != original)
        throw WeightsError("The model's tensor “" + name + "” is " + t.describe() + ", expected a patch kernel of " +
                           std::to_string(hidden) + " × " + std::to_string(patch) + " × " + std::to_string(patch) +
                           " × " + std::to_string(channels) + ".");
    PatchEmbedding e;
    e.hidden = hidden;
    e.patchDim = channels * patch * patch;
    std::vector<float> raw = loadVector(weights, name, int64_t(hidden) * e.patchDim);
    if (!isMlx) {
        e.weight = std::move(raw);
    } else {
        // [P, P, C] → [C, P, P] per output feature.
        e.weight.resize(raw.size());
        const size_t pp = size_t(patch) * size_t(patch);
        // For P = 14 and C = 3, pixel 15 of channel 2 moves from 15 · 3 + 2 = 47 to 2 · 196 + 15 =
        // 407.
        for (size_t o = 0; o < size_t(hidden); ++o) {
            const float *src = raw.data() + o * size_t(e.patchDim);
            float *dst = e.weight.data() + o * size_t(e.patchDim);
            for (size_t yx = 0; yx < pp; ++yx)
                for (size_t c = 0; c < size_t(channels); ++c)
                    dst[c * pp + yx] = src[yx * size_t(channels) + c];
        }
    }
    e.bias = loadVector(weights, prefix + ".bias", hidden);
    padColumns(e);
    return e;
}

// Updates x in place with two residual steps, attention and then feed-forward, each on a
// normalized copy. x holds pictures · rows patches, every picture with the same count, so the
// matrix products can take them together while attention stays within one picture.
void EncoderLayer::apply(ThreadPool &pool, float *x, int pictures, int rows, Scratch &scratch) const {
    const int hidden = heads * headDim;
    const int n = pictures * rows;
    const size_t size = size_t(n) * size_t(hidden);
    // The buffers serve more than once: normed later takes the projected attention, attended the
    // feed-forward's output. A reordered step could overwrite a result that is still needed.
    for (PageArray<float> *buffer : {&scratch.normed, &scratch.q, &scratch.k, &scratch.v, &scratch.attended})
        buffer->resize(size);
    scratch.hidden.resize(size_t(n) * size_t(mlp.fc1.out()));
    float *xn = scratch.normed.data(), *qb = scratch.q.data(), *kb = scratch.k.data(), *vb = scratch.v.data(),
          *ab = scratch.attended.data(), *hb = scratch.hidden.data();
    // Each row is normalized on its own, so cutting the rows into ranges does not change the
    // result.
    const auto normRows = [&](const NormLayer &norm, const float *in, float *to) {
        pool.parallelFor(n, 64, [&](int64_t b, int64_t e) {
            norm.apply(in + size_t(b) * size_t(hidden), to + size_t(b) * size_t(hidden), int(e - b));
        });
    };
    // Adds the bias to every row of y and the result to x when given.
    const auto addRows = [&](float *y, const std::vector<float> &bias, float *into) {
        pool.parallelFor(n, 64, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) {
                float *row = y + size_t(t) * size_t(hidden);
                add(row, bias.data(), hidden);
                if (into)
                    add(into + size_t(t) * size_t(hidden), row, hidden);
            }
        });
    };
    normRows(norm1, x, xn);
    // The three projections read the same normalized input, so they are handed over as one batch.
    const MatmulTarget targets[3] = {{&q.weight, qb}, {&k.weight, kb}, {&v.weight, vb}};
    matmulMany(pool, targets, 3, xn, n);
    addRows(qb, q.bias, nullptr);
    addRows(kb, k.bias, nullptr);
    addRows(vb, v.bias, nullptr);
    const float scale = 1.0f / std::sqrt(float(headDim));
    // Each picture is a separate call on its own rows, which is what keeps patches from attending
    // across pictures; the threads share the work inside the call.
    for (int p = 0; p < pictures; ++p) {
        const size_t first = size_t(p) * size_t(rows) * size_t(hidden);
        fullAttention(pool, qb + first, kb + first, vb + first, rows, heads, headDim, scale, ab + first);
    }
    // xn can be overwritten here because the three projections have already consumed it.
    matmul(pool, out.weight, ab, n, xn);
    addRows(xn, out.bias, x);
    // The second norm must read x after the attention result was added, as the feed-forward builds
    // on it.
    normRows(norm2, x, xn);
    const int wide = mlp.fc1.out();
    matmul(pool, mlp.fc1.weight, xn, n, hb);
    pool.parallelFor(n, 16, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            float *row = hb + size_t(t) * size_t(wide);
            // The bias belongs inside the activation, so both are applied to a row together before
            // the second product.
            add(row, mlp.fc1.bias.data(), wide);
            applyActivation(mlp.activation, row, wide);
        }
    });
    // ab is free again, since its attention result went into x above.
    matmul(pool, mlp.fc2.weight, hb, n, ab);
    addRows(ab, mlp.fc2.bias, x);
}

EncoderLayer bindEncoderLayer(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                              int hidden, int heads, int intermediate, VisionActivation activation, float eps) {
    // Unlike bindVisionAttention(), the head need not be a multiple of 4, because this layer
    // applies no rotary angles.
    if (heads <= 0 || hidden % heads != 0 || hidden / heads > 1024)
        throw UnsupportedModelError("The vision tower's attention shape (" + std::to_string(heads) + " heads over " +
                                    std::to_string(hidden) + ") is not supported.");
    // Every projection is bound with its bias, which apply() adds without testing for an empty
    // one.
    EncoderLayer l;
    l.heads = heads;
    l.headDim = hidden / heads;
    l.norm1 = bindLayerNorm(weights, prefix + ".layer_norm1", hidden, eps);
    l.norm2 = bindLayerNorm(weights, prefix + ".layer_norm2", hidden, eps);
    l.q = bindLinear(config, weights, prefix + ".self_attn.q_proj", hidden, hidden, true);
    l.k = bindLinear(config, weights, prefix + ".self_attn.k_proj", hidden, hidden, true);
    l.v = bindLinear(config, weights, prefix + ".self_attn.v_proj", hidden, hidden, true);
    l.out = bindLinear(config, weights, prefix + ".self_attn.out_proj", hidden, hidden, true);
    l.mlp = bindVisionMlp(config, weights, prefix + ".mlp", "fc1", "fc2", hidden, intermediate, hidden, activation);
    return l;
}

// Reads the root directly, not through value(), so an entry inside text_config is not considered.
// image_token_index is used only when image_token_id is not a number.
int32_t imageTokenFromConfig(const ModelConfig &config, int vocabulary) {
    const auto &root = config.root;
    const auto token = root["image_token_id"].isNumber() ? root["image_token_id"] : root["image_token_index"];
    // The id has to be one the vocabulary contains: for 256 entries, 0 to 255 pass and 256 throws.
    if (!token.isNumber() || token.toInt() < 0 || token.toInt() >= vocabulary)
        throw UnsupportedModelError("The model's config.json has no valid image_token_id.");
    return int32_t(token.toInt());
}

} // namespace vexlo::engine
