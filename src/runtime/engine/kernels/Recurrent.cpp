/*
 * Carries one state matrix per value head through a run of tokens, writing one output row per head
 * and token. The portable and the AVX2/FMA kernels share one structure: for each row of the state,
 * a first pass decays it and measures what it recalls for the key, and a second adds the
 * correction and reads the result for the query. gatedDeltaRule picks a kernel and gives each task
 * its own range of value heads. Since state is updated in place, a later call continues where this
 * one stopped.
 */
#include "runtime/engine/kernels/Recurrent.h"

#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/ThreadPool.h"

#include <immintrin.h>

#include <cstddef>

namespace vexlo::engine {

namespace scalar {

void gatedDeltaHeads(const DeltaRuleShape &s, const float *q, const float *k, const float *v, const float *g,
                     const float *beta, int n, float *state, float *out, int headBegin, int headEnd) {
    // Needs keyHeads nonzero and valueHeads a multiple of it. With 8 value heads over 4 key heads,
    // group is 2, so value heads 4 and 5 both read key head 2.
    const int group = s.valueHeads / s.keyHeads;
    const size_t qkRow = size_t(s.keyHeads) * size_t(s.keyDim);
    const size_t vRow = size_t(s.valueHeads) * size_t(s.valueDim);
    for (int h = headBegin; h < headEnd; ++h) {
        const int kh = h / group;
        float *S = state + size_t(h) * size_t(s.valueDim) * size_t(s.keyDim);
        for (int t = 0; t < n; ++t) {
            const float *qt = q + size_t(t) * qkRow + size_t(kh) * size_t(s.keyDim);
            const float *kt = k + size_t(t) * qkRow + size_t(kh) * size_t(s.keyDim);
            const float *vt = v + size_t(t) * vRow + size_t(h) * size_t(s.valueDim);
            float *ot = out + size_t(t) * vRow + size_t(h) * size_t(s.valueDim);
            const float decay = g[size_t(t) * size_t(s.valueHeads) + size_t(h)];
            const float b = beta[size_t(t) * size_t(s.valueHeads) + size_t(h)];
            // Row j's correction depends only on row j and vt[j], so finishing one row before the
            // next gives the same result as the whole-matrix steps.
            for (int j = 0; j < s.valueDim; ++j) {
                float *row = S + size_t(j) * size_t(s.keyDim);
                float recalled = 0.0f;
                for (int i = 0; i < s.keyDim; ++i) {
                    row[i] *= decay;
                    recalled += row[i] * kt[i];
                }
                // With keyDim 1, row 2, decay 0.5, k 1, v 3, b 0.5 and q 2: the row decays to 1,
                // recalled is 1, d is 1, the row becomes 2 and o is 4.
                const float d = (vt[j] - recalled) * b;
                float o = 0.0f;
                for (int i = 0; i < s.keyDim; ++i) {
                    row[i] += d * kt[i];
                    o += row[i] * qt[i];
                }
                // Written while later rows still need kt and qt, so out must not overlap q or k.
                ot[j] = o;
            }
        }
    }
}

} // namespace scalar

#define VEXLO_AVX2 __attribute__((target("avx2,fma")))

namespace avx2 {

namespace {
// Folds eight lanes to four, two, then one: 1..8 gives 6, 8, 10, 12, then 16, 20, then 36. This
// order differs from the scalar running sum, so the last bits may too.
VEXLO_AVX2 inline float hsum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}
} // namespace

VEXLO_AVX2 void gatedDeltaHeads(const DeltaRuleShape &s, const float *q, const float *k, const float *v,
                                const float *g, const float *beta, int n, float *state, float *out, int headBegin,
                                int headEnd) {
    const int group = s.valueHeads / s.keyHeads;
    const size_t qkRow = size_t(s.keyHeads) * size_t(s.keyDim);
    const size_t vRow = size_t(s.valueHeads) * size_t(s.valueDim);
    const int D = s.keyDim;
    // Rounds down to a multiple of 8: D = 20 gives 16, leaving 16..19 to the tail loops; below 8
    // the tails do everything.
    const int vec = D & ~7;
    for (int h = headBegin; h < headEnd; ++h) {
        const int kh = h / group;
        float *S = state + size_t(h) * size_t(s.valueDim) * size_t(D);
        for (int t = 0; t < n; ++t) {
            const float *qt = q + size_t(t) * qkRow + size_t(kh) * size_t(D);
            const float *kt = k + size_t(t) * qkRow + size_t(kh) * size_t(D);
            const float *vt = v + size_t(t) * vRow + size_t(h) * size_t(s.valueDim);
            float *ot = out + size_t(t) * vRow + size_t(h) * size_t(s.valueDim);
            const float decay = g[size_t(t) * size_t(s.valueHeads) + size_t(h)];
            const float b = beta[size_t(t) * size_t(s.valueHeads) + size_t(h)];
            const __m256 vdecay = _mm256_set1_ps(decay);
            for (int j = 0; j < s.valueDim; ++j) {
                float *row = S + size_t(j) * size_t(D);
                __m256 acc = _mm256_setzero_ps();
                for (int i = 0; i < vec; i += 8) {
                    const __m256 r = _mm256_mul_ps(_mm256_loadu_ps(row + i), vdecay);
                    _mm256_storeu_ps(row + i, r);
                    acc = _mm256_fmadd_ps(r, _mm256_loadu_ps(kt + i), acc);
                }
                float recalled = hsum(acc);
                for (int i = vec; i < D; ++i) {
                    row[i] *= decay;
                    recalled += row[i] * kt[i];
                }
                const float d = (vt[j] - recalled) * b;
                const __m256 vd = _mm256_set1_ps(d);
                // Cleared so the recall sum does not leak into the output.
                acc = _mm256_setzero_ps();
                for (int i = 0; i < vec; i += 8) {
                    const __m256 r = _mm256_fmadd_ps(vd, _mm256_loadu_ps(kt + i), _mm256_loadu_ps(row + i));
                    _mm256_storeu_ps(row + i, r);
                    acc = _mm256_fmadd_ps(r, _mm256_loadu_ps(qt + i), acc);
                }
                float o = hsum(acc);
                for (int i = vec; i < D; ++i) {
                    row[i] += d * kt[i];
                    o += row[i] * qt[i];
                }
                ot[j] = o;
            }
        }
    }
}

} // namespace avx2

void gatedDeltaRule(ThreadPool &pool, const DeltaRuleShape &shape, const float *q, const float *k, const float *v,
                    const float *g, const float *beta, int n, float *state, float *out) {
    // Every ISA but Scalar takes the AVX2 kernel.
    const bool fast = activeIsa() != Isa::Scalar;
    pool.parallelFor(shape.valueHeads, 1, [&](int64_t b, int64_t e) {
        if (fast)
            avx2::gatedDeltaHeads(shape, q, k, v, g, beta, n, state, out, int(b), int(e));
        else
            scalar::gatedDeltaHeads(shape, q, k, v, g, beta, n, state, out, int(b), int(e));
    });
}

} // namespace vexlo::engine
