/*
 * Runs the float-vector steps of a transformer around its matrix products: normalization, rotary
 * positions, activations, attention over a key/value cache and a streaming causal convolution.
 * Callers own the buffers, and many functions overwrite their input. Where a function has both a
 * scalar and an AVX2 form, activeIsa picks one at each call, and the overloads that take a pool
 * cut their range and call the serial form. Attention chooses among several ways to divide its
 * work by token count, key heads and threads, and its portable path is built from dot, softmax and
 * axpy. The convolution carries its history in a state buffer, so consecutive pieces of a stream
 * must be passed in order.
 */
#include "runtime/engine/kernels/Ops.h"

#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/ThreadPool.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace vexlo::engine {

// Divides each row by its root mean square, then multiplies by offset + w when w is given. Without
// weights and with eps 0, the row (3, 4) has a mean square of 12.5 and becomes about (0.85, 1.13).
// Each row is summed before it is written, so out may be the same buffer as x.
void rmsNorm(const float *x, const float *w, float *out, int rows, int dim, float eps, float offset) {
    for (int r = 0; r < rows; ++r) {
        const float *xr = x + size_t(r) * size_t(dim);
        float *o = out + size_t(r) * size_t(dim);
        // Summing in double keeps small squares from being lost in a long row; eps sits inside the
        // root, so a positive value keeps a row of zeros from dividing by zero.
        double ss = 0;
        for (int i = 0; i < dim; ++i)
            ss += double(xr[i]) * double(xr[i]);
        const float inv = float(1.0 / std::sqrt(ss / dim + double(eps)));
        if (w)
            for (int i = 0; i < dim; ++i)
                o[i] = xr[i] * inv * (offset + w[i]);
        else
            for (int i = 0; i < dim; ++i)
                o[i] = xr[i] * inv;
    }
}

// Gives one frequency per rotated pair, base^(-2i / rotaryDim) / linearFactor. With rotaryDim 4,
// base 10000 and factor 1 these are 1 and 0.01; a factor of 8 makes position 8 turn as far as
// position 1 would without it.
std::vector<float> ropeFrequencies(int rotaryDim, double base, double linearFactor) {
    std::vector<float> f(size_t(rotaryDim / 2));
    for (int i = 0; i < rotaryDim / 2; ++i)
        f[size_t(i)] = float(std::pow(base, -2.0 * i / rotaryDim) / linearFactor);
    return f;
}

// Rotates pairs in every head by an angle that grows with the position. The angles are the same
// for all heads, so their sines and cosines are computed once, and values from rotaryDim up to
// headDim are left alone.
void applyRope(float *x, int heads, int headDim, int rotaryDim, const float *invFreq, double position) {
    const int half = rotaryDim / 2;
    float cosv[512], sinv[512];
    for (int i = 0; i < half && i < 512; ++i) {
        const float angle = float(position) * invFreq[i];
        cosv[i] = std::cos(angle);
        sinv[i] = std::sin(angle);
    }
    for (int h = 0; h < heads; ++h) {
        float *v = x + size_t(h) * size_t(headDim);
        for (int i = 0; i < half; ++i) {
            // A pair is element i and element i + half, not two neighbours. Both are read before
            // either is written, since each result needs both; a quarter turn takes (1, 0) to (0,
            // 1).
            const float a = v[i], b = v[i + half];
            v[i] = a * cosv[i] - b * sinv[i];
            v[i + half] = b * cosv[i] + a * sinv[i];
        }
    }
}

// Computes x · sigmoid(x) in one division. For a very negative x the exponential overflows to
// infinity and the quotient goes to zero, as the function should.
void silu(float *x, int n) {
    for (int i = 0; i < n; ++i)
        x[i] = x[i] / (1.0f + std::exp(-x[i]));
}

// The tanh approximation of GELU, shared by the plain and the gated form so that they agree; an
// input of 1 gives about 0.841.
static inline float geluTanhOne(float v) {
    const float c = 0.7978845608028654f; // sqrt(2/pi)
    return 0.5f * v * (1.0f + std::tanh(c * (v + 0.044715f * v * v * v)));
}

namespace scalar {

void geluTanh(float *x, int n) {
    for (int i = 0; i < n; ++i)
        x[i] = geluTanhOne(x[i]);
}

// Subtracting the maximum first makes the largest exponential exactly 1, so large finite scores
// cannot overflow: (1000, 1000) gives (0.5, 0.5).
void softmax(float *x, int n) {
    float m = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < n; ++i)
        m = std::max(m, x[i]);
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - m);
        sum += x[i];
    }
    const float inv = float(1.0 / sum);
    for (int i = 0; i < n; ++i)
        x[i] *= inv;
}

// Applies SiLU to the gate and multiplies by up in the same pass, leaving both inputs unchanged
// unless out is one of them.
void siluMul(const float *gate, const float *up, float *out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = gate[i] / (1.0f + std::exp(-gate[i])) * up[i];
}

void geluTanhMul(const float *gate, const float *up, float *out, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = geluTanhOne(gate[i]) * up[i];
}

} // namespace scalar

void siluMul(const float *gate, const float *up, float *out, int n) {
    if (activeIsa() != Isa::Scalar)
        avx2::siluMul(gate, up, out, n);
    else
        scalar::siluMul(gate, up, out, n);
}

void geluTanhMul(const float *gate, const float *up, float *out, int n) {
    if (activeIsa() != Isa::Scalar)
        avx2::geluTanhMul(gate, up, out, n);
    else
        scalar::geluTanhMul(gate, up, out, n);
}

void sigmoid(float *x, int n) {
    for (int i = 0; i < n; ++i)
        x[i] = 1.0f / (1.0f + std::exp(-x[i]));
}

// Above 20 the exact result exceeds x by less than about 2e-9, far below float precision there, so
// x itself is returned and the exponential cannot overflow.
void softplus(float *x, int n) {
    for (int i = 0; i < n; ++i)
        x[i] = x[i] > 20.0f ? x[i] : std::log1p(std::exp(x[i]));
}

void add(float *y, const float *x, int n) {
    for (int i = 0; i < n; ++i)
        y[i] += x[i];
}

// Rows do not depend on each other, so a task simply normalizes its own slice; the weights are
// shared and not sliced.
void rmsNorm(ThreadPool &pool, const float *x, const float *w, float *out, int rows, int dim, float eps,
             float offset) {
    pool.parallelFor(rows, 8, [&](int64_t r0, int64_t r1) {
        rmsNorm(x + size_t(r0) * size_t(dim), w, out + size_t(r0) * size_t(dim), int(r1 - r0), dim, eps, offset);
    });
}

void add(ThreadPool &pool, float *y, const float *x, size_t n) {
    constexpr int64_t kBlock = 16384;
    // Splits the elements into blocks, rounding up, and clips the last. With n = 40000 there are 3
    // blocks, the last one covering elements 32768 to 39999.
    pool.parallelFor((int64_t(n) + kBlock - 1) / kBlock, 2, [&](int64_t b0, int64_t b1) {
        const size_t i0 = size_t(b0 * kBlock);
        const size_t i1 = std::min(n, size_t(b1 * kBlock));
        add(y + i0, x + i0, int(i1 - i0));
    });
}

void mul(float *y, const float *x, int n) {
    for (int i = 0; i < n; ++i)
        y[i] *= x[i];
}

void scale(float *y, float s, int n) {
    for (int i = 0; i < n; ++i)
        y[i] *= s;
}

// Scales each row to unit length in place. Unlike rmsNorm it uses the sum of squares, not the
// mean, so with eps 0 the row (3, 4) becomes (0.6, 0.8).
void l2Norm(float *x, int rows, int dim, float eps) {
    for (int r = 0; r < rows; ++r) {
        float *v = x + size_t(r) * size_t(dim);
        double ss = 0;
        for (int i = 0; i < dim; ++i)
            ss += double(v[i]) * double(v[i]);
        const float inv = float(1.0 / std::sqrt(ss + double(eps)));
        for (int i = 0; i < dim; ++i)
            v[i] *= inv;
    }
}

void geluTanh(float *x, int n) {
    if (activeIsa() != Isa::Scalar)
        avx2::geluTanh(x, n);
    else
        scalar::geluTanh(x, n);
}

void softmax(float *x, int n) {
    if (activeIsa() != Isa::Scalar)
        avx2::softmax(x, n);
    else
        scalar::softmax(x, n);
}

// Squeezes values smoothly into the range from -cap to cap, barely changing those near zero; with
// a cap of 50, a value of 50 becomes about 38.1. A cap of zero or less turns it off.
void softcap(float *x, int n, float cap) {
    if (cap <= 0)
        return;
    for (int i = 0; i < n; ++i)
        x[i] = std::tanh(x[i] / cap) * cap;
}

// Each query token attends to the cached positions up to and including its own, or to the last
// window of them when window is positive: with window 4, position 10 sees 7 to 10. The keys and
// values of all n tokens must therefore be in the cache before the call. q and out are laid out
// token, head, headDim, and heads must be a multiple of kvHeads.
void attention(ThreadPool &pool, const float *q, int n, int heads, int kvHeads, int headDim, const KvView &kv,
               int64_t firstPosition, int window, float scaleValue, float *out, float softcapValue) {
    const int group = heads / kvHeads;
    const size_t rowStride = size_t(kvHeads) * size_t(headDim);
    // A float16 cache exists only where the AVX-512 kernels run.
    const bool half = kv.halfKeys != nullptr;
    // A float16 cache forces the wide paths, because the portable loop at the end reads kv.keys
    // and kv.values as floats.
    const bool wide = half || (activeIsa() == Isa::Avx512 && avx512::attentionApplies(headDim));
    if (wide && n >= 4) {
        // A prompt: a task takes one key head and a run of tokens, copies the
        // keys and values they see into rows of their own (in the cache a
        // head's rows lie kvHeads · headDim apart, which spreads them over few
        // cache sets) and runs each token's heads against them while they stay
        // in the core's cache.
        const int tokensPerTask = std::max(4, 32 / group);
        // Rounds up, so the last run may be short. With 4 query heads per key head a task takes 8
        // tokens, and 70 tokens make 9 runs, the last holding 6.
        const int64_t runs = (n + tokensPerTask - 1) / tokensPerTask;
        pool.parallelFor(int64_t(kvHeads) * runs, 1, [&](int64_t begin, int64_t end) {
            // Kept per thread so that the copies reuse their capacity from task to task.
            thread_local std::vector<float> keys, values, scores;
            for (int64_t task = begin; task < end; ++task) {
                const int kvh = int(task / runs);
                const int t0 = int(task % runs) * tokensPerTask;
                const int t1 = std::min(n, t0 + tokensPerTask);
                // The copied range is the union of what the run's tokens see: from the first
                // token's oldest position to the last token's own. With firstPosition 100, window
                // 32 and tokens 8 to 15, that is 77 to 115, or 39 rows.
                const int64_t lo = window > 0 ? std::max<int64_t>(0, firstPosition + t0 - window + 1) : 0;
                const int64_t hi = firstPosition + t1 - 1;
                const size_t len = size_t(hi - lo + 1);
                keys.resize(len * size_t(headDim));
                values.resize(keys.size());
                for (int64_t p = lo; p <= hi; ++p) {
                    // A position is turned into its cache slot one at a time, so the copy is in
                    // position order whatever order the slots have.
                    const size_t slot = kv.slot(p);
                    const size_t from = slot * rowStride + size_t(kvh) * size_t(headDim);
                    const size_t to = size_t(p - lo) * size_t(headDim);
                    if (half) {
                        avx512::fromHalf(kv.halfKeys + from, keys.data() + to, headDim);
                        avx512::fromHalf(kv.halfValues + from, values.data() + to, headDim);
                    } else {
                        std::memcpy(keys.data() + to, kv.keys + from, size_t(headDim) * sizeof(float));
                        std::memcpy(values.data() + to, kv.values + from, size_t(headDim) * sizeof(float));
                    }
                }
                for (int t = t0; t < t1; ++t) {
                    const int64_t pos = firstPosition + t;
                    // The copy holds more than a single token may see, so each token gets its own
                    // start and length within it. In a copy starting at 77, the token at position
                    // 110 with window 32 starts at row 110 - 31 - 77 = 2 and reads 32 rows.
                    const int64_t first = window > 0 ? std::max<int64_t>(0, pos - window + 1) : 0;
                    const size_t at = (size_t(t) * size_t(heads) + size_t(kvh) * size_t(group)) * size_t(headDim);
                    avx512::attendHeads(q + at, group, headDim, keys.data(), values.data(), size_t(headDim),
                                        first - lo, int(pos - first + 1), 0, false, scaleValue, softcapValue,
                                        out + at, scores);
                }
            }
        });
        return;
    }
    // One token and fewer key heads than threads: a key head's positions
    // are split into parts, each taken by one task with all the query heads
    // that share the key head (its rows are read once, not once per query
    // head), and the parts are merged by their largest scores and sums.
    if (wide && n == 1 && kvHeads < pool.threadCount()) {
        const int64_t first = window > 0 ? std::max<int64_t>(0, firstPosition - window + 1) : 0;
        const int count = int(firstPosition - first + 1);
        // Aims for about two parts per thread over all key heads, but gives each part at least 64
        // positions. With 8 threads, 2 key heads and 300 positions, that is min(8, 4) = 4 parts.
        // Fewer than two parts leaves the work to the general loop below.
        const int parts = std::min((2 * pool.threadCount() + kvHeads - 1) / kvHeads, count / 64);
        if (parts >= 2) {
            const size_t headFloats = size_t(group) * size_t(headDim);
            thread_local std::vector<float> partOut, partStats;
            partOut.resize(size_t(kvHeads) * size_t(parts) * headFloats);
            partStats.resize(size_t(kvHeads) * size_t(parts) * size_t(group) * 2);
            // The caller's buffers (a worker naming them would find its own).
            float *const outs = partOut.data();
            float *const allStats = partStats.data();
            pool.parallelFor(int64_t(kvHeads) * parts, 1, [&](int64_t begin, int64_t end) {
                thread_local std::vector<float> scores;
                for (int64_t item = begin; item < end; ++item) {
                    const int kvh = int(item / parts), part = int(item % parts);
                    // Multiplying before dividing makes each part end where the next begins, so no
                    // position is skipped or counted twice: 131 positions in two parts split into
                    // 0 to 64 and 65 to 130.
                    const int64_t lo = first + int64_t(count) * part / parts;
                    const int64_t hi = first + int64_t(count) * (part + 1) / parts;
                    const float *qv = q + size_t(kvh) * headFloats;
                    float *o = outs + size_t(item) * headFloats;
                    // Two floats per query head, the part's largest score and then its sum of
                    // exponentials relative to that score; the merge below reads them in this
                    // order.
                    float *stats = allStats + size_t(item) * size_t(group) * 2;
                    avx512::attendCache(qv, group, headDim, kv, kvHeads, kvh, lo, int(hi - lo), scaleValue,
                                        softcapValue, o, scores, stats);
                }
            });
            // The merge runs on the calling thread once all parts are finished, because the weight
            // of any part depends on the largest score among them.
            for (int kvh = 0; kvh < kvHeads; ++kvh)
                for (int g = 0; g < group; ++g) {
                    const auto stat = [&](int part, int which) {
                        return allStats[(size_t(kvh) * size_t(parts) + size_t(part)) * size_t(group) * 2 +
                                        size_t(g) * 2 + size_t(which)];
                    };
                    float top = stat(0, 0);
                    for (int part = 1; part < parts; ++part)
                        top = std::max(top, stat(part, 0));
                    // Brings the sums to a common maximum so they can be added. Parts with maximum
                    // 2 and sum 1.5, and maximum 1 and sum 2, weigh 1.5 and 2 · e^-1 = 0.736, so
                    // their outputs are mixed in shares of about 0.67 and 0.33.
                    float total = 0;
                    for (int part = 0; part < parts; ++part)
                        total += stat(part, 1) * std::exp(stat(part, 0) - top);
                    float *o = out + (size_t(kvh) * size_t(group) + size_t(g)) * size_t(headDim);
                    // axpy adds to its target, so the output has to be cleared before the parts
                    // are mixed in.
                    std::fill(o, o + headDim, 0.0f);
                    for (int part = 0; part < parts; ++part)
                        axpy(stat(part, 1) * std::exp(stat(part, 0) - top) / total,
                             outs + (size_t(kvh) * size_t(parts) + size_t(part)) * headFloats +
                                 size_t(g) * size_t(headDim),
                             o, headDim);
                }
            return;
        }
    }
    // The query heads that share a key head go together where that still
    // gives every thread work: each key and value row is then read once for
    // all of them rather than once per head.
    const int together = int64_t(n) * kvHeads >= int64_t(pool.threadCount()) ? group : 1;
    // An item is one token with either all the query heads of one key head or a single query head.
    // With 32 heads, 8 key heads and one token, 8 threads get 8 items of four heads, while 16
    // threads get 32 items of one.
    const int itemsPerToken = heads / together;
    pool.parallelFor(int64_t(n) * itemsPerToken, 1, [&](int64_t begin, int64_t end) {
        thread_local std::vector<float> scores;
        for (int64_t item = begin; item < end; ++item) {
            const int t = int(item / itemsPerToken);
            const int h0 = int(item % itemsPerToken) * together;
            // Query heads that share a key head are adjacent, so dividing by group finds it for
            // both item sizes.
            const int kvh = h0 / group;
            const int64_t pos = firstPosition + t;
            const int64_t first = window > 0 ? std::max<int64_t>(0, pos - window + 1) : 0;
            const int count = int(pos - first + 1);
            const float *qv = q + (size_t(t) * size_t(heads) + size_t(h0)) * size_t(headDim);
            if (wide) {
                avx512::attendCache(qv, together, headDim, kv, kvHeads, kvh, first, count, scaleValue, softcapValue,
                                    out + (size_t(t) * size_t(heads) + size_t(h0)) * size_t(headDim), scores);
                continue;
            }
            // Each query head has its count scores in one contiguous stretch, which lets softcap
            // and softmax work on them directly.
            scores.resize(size_t(count) * size_t(together));
            for (int i = 0; i < count; ++i) {
                const int64_t p = first + i;
                const size_t slot = kv.slot(p);
                const float *key = kv.keys + slot * rowStride + size_t(kvh) * size_t(headDim);
                for (int g = 0; g < together; ++g)
                    scores[size_t(g) * size_t(count) + size_t(i)] =
                        dot(qv + size_t(g) * size_t(headDim), key, headDim) * scaleValue;
            }
            float *o = out + (size_t(t) * size_t(heads) + size_t(h0)) * size_t(headDim);
            for (int g = 0; g < together; ++g) {
                float *sg = scores.data() + size_t(g) * size_t(count);
                // The cap applies to the scaled scores and must come before softmax, which turns
                // them into weights.
                if (softcapValue > 0)
                    softcap(sg, count, softcapValue);
                softmax(sg, count);
            }
            std::fill(o, o + size_t(together) * size_t(headDim), 0.0f);
            // A second walk over the cache is needed because no value can be weighted until
            // softmax has seen all the scores. Position is the outer loop, so one value row serves
            // all the heads of the item.
            for (int i = 0; i < count; ++i) {
                const int64_t p = first + i;
                const size_t slot = kv.slot(p);
                const float *value = kv.values + slot * rowStride + size_t(kvh) * size_t(headDim);
                for (int g = 0; g < together; ++g)
                    axpy(scores[size_t(g) * size_t(count) + size_t(i)], value, o + size_t(g) * size_t(headDim),
                         headDim);
            }
        }
    });
}

void causalConv1d(const float *x, int n, int channels, const float *weight, int kernelSize, float *state, float *out) {
    causalConv1dChannels(x, n, channels, 0, channels, weight, kernelSize, state, out);
}

// Convolves each channel with its own kernel, using current and earlier inputs. For kernelSize 3,
// output t is w0 · x[t-2] + w1 · x[t-1] + w2 · x[t]. A call touches just channels c0 to c1 - 1 of
// out and state, so disjoint ranges can be handled separately. state holds kernelSize - 1 rows,
// oldest first, and out must not overlap x, whose earlier rows are read again.
void causalConv1dChannels(const float *x, int n, int channels, int c0, int c1, const float *weight, int kernelSize,
                          float *state, float *out) {
    const int hist = kernelSize - 1;
    const size_t C = size_t(channels);
    // Input j of the stream (j < 0: the history, row hist + j of state).
    auto in = [&](int64_t j) { return j < 0 ? state + size_t(hist + j) * C : x + size_t(j) * C; };
    for (int t = 0; t < n; ++t) {
        const float *xt = x + size_t(t) * C;
        float *o = out + size_t(t) * C;
        // The newest input is handled first and assigned, not added, which also initializes the
        // output row for the additions that follow.
        for (int c = c0; c < c1; ++c)
            o[c] = weight[size_t(c) * size_t(kernelSize) + size_t(hist)] * xt[c];
        // k runs from the oldest input to the one just before t. With kernelSize 3 and t = 0,
        // these are inputs -2 and -1, which are rows 0 and 1 of state.
        for (int k = 0; k < hist; ++k) {
            const float *src = in(int64_t(t) - hist + k);
            for (int c = c0; c < c1; ++c)
                o[c] += weight[size_t(c) * size_t(kernelSize) + size_t(k)] * src[c];
        }
    }
    // The last hist inputs become the history. Row k takes input n − hist + k:
    // when that is still history it is row k + n, above k, not yet rewritten.
    for (int k = 0; k < hist; ++k) {
        // With three rows of history and one new input, rows 0 and 1 take the old rows 1 and 2,
        // and row 2 takes the new input. Going upwards matters, since a row must be read before it
        // is replaced.
        const float *from = in(int64_t(n) - hist + k);
        float *to = state + size_t(k) * C;
        // With n = 0 each row is its own source, so the history stays as it is and memcpy is not
        // called on overlapping memory.
        if (from != to)
            std::memcpy(to + c0, from + c0, size_t(c1 - c0) * sizeof(float));
    }
}

} // namespace vexlo::engine
