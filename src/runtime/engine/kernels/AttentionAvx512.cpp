// Attention of one token's query heads that share a key head, in AVX-512.
//
// Scores: each query head's vector stays in registers while sixteen keys are
// multiplied with it, sixteen partial-sum vectors are then folded into one
// vector of sixteen scores (no horizontal sum per key). Weighted values: the
// output of two heads stays in registers while the value rows stream past.
// Sums are float32 throughout; only their order differs from the scalar form.

#include "runtime/engine/kernels/KernelShared.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/Ops.h"

#if defined(__x86_64__) || defined(__i386__)

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace vexlo::engine::avx512 {

namespace {

// Where the cache keeps position p's row, of floats or of float16 values.
template <typename T>
struct Slots {
    // Callers hand in a pointer already moved to one key head's columns, so a row found from it
    // starts with that head's headDim numbers, while rowStride still spans all the key heads of a
    // position.
    const T *base;
    size_t rowStride;
    int64_t capacity;
    bool ring;
    // In a ring the position wraps: with capacity 8, position 10 lives in slot 2. The cast to
    // size_t comes before the multiplication, so a long cache's offset is computed in 64 bits on
    // x86-64 and does not overflow an int.
    const T *row(int64_t p) const { return base + size_t(ring ? p % capacity : p) * rowStride; }
};

// Two overloads under one name let the templates below read float and float16 rows with the same
// code; the float16 one widens sixteen halves to sixteen floats as it loads them.
VEXLO_AVX512 inline __m512 load16(const float *p) { return _mm512_loadu_ps(p); }
VEXLO_AVX512 inline __m512 load16(const uint16_t *p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
}

// Lane j of the result is the sum of a[j]'s sixteen lanes.
VEXLO_AVX512 inline __m512 foldSixteen(const __m512 *a) {
    // Each stage halves the number of vectors, 16 to 8 to 4 to 2 to 1, by adding halves of
    // neighbouring inputs. Here 0x44 takes the lower two 128-bit blocks of both inputs and 0xee
    // the upper two, so z[i] holds a[2i] in its lower half and a[2i+1] in its upper half.
    __m512 z[8];
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i)
        z[i] = _mm512_add_ps(_mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0x44),
                             _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0xee));
    __m512 w[4];
#pragma GCC unroll 4
    // 0x88 picks blocks 0 and 2 of each input and 0xdd blocks 1 and 3, which are the two halves
    // still to be added for each original vector.
    for (int i = 0; i < 4; ++i)
        w[i] = _mm512_add_ps(_mm512_shuffle_f32x4(z[2 * i], z[2 * i + 1], 0x88),
                             _mm512_shuffle_f32x4(z[2 * i], z[2 * i + 1], 0xdd));
    // w[k] holds a[4k..4k+3], four lanes each.
    __m512 u[2];
#pragma GCC unroll 2
    // From here the shuffles work inside each 128-bit block, so block k of every intermediate
    // keeps the partial sums of the vectors a[k], a[4+k], a[8+k] and a[12+k].
    for (int i = 0; i < 2; ++i)
        u[i] = _mm512_add_ps(_mm512_shuffle_ps(w[2 * i], w[2 * i + 1], 0x44),
                             _mm512_shuffle_ps(w[2 * i], w[2 * i + 1], 0xee));
    const __m512 s = _mm512_add_ps(_mm512_shuffle_ps(u[0], u[1], 0x88), _mm512_shuffle_ps(u[0], u[1], 0xdd));
    // Lane 4k + m of s holds a[4m + k].
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    // The permutation undoes that interleaving: result lane 1 is read from lane 4 of s, which is
    // block 1, element 0, and so the sum of a[1].
    return _mm512_permutexvar_ps(order, s);
}

// scores[i] = q · key(first + i) × scale for i < count; CH chunks of 16 per pass.
template <int CH, typename T>
VEXLO_AVX512 void scoreHead(const float *q, int headDim, const Slots<T> &keys, int64_t first, int count, float scale,
                            float *scores) {
    // The division must leave no remainder, or the last inputs would be ignored. attendAny
    // guarantees this by its choice of CH: a headDim of 96 runs with CH = 2 in three passes.
    const int passes = headDim / (16 * CH);
    for (int i0 = 0; i0 < count; i0 += 16) {
        // For 20 keys the second block has 4 live ones. The remaining accumulators stay zero,
        // their rows are not read, and the mask at the store keeps their lanes out of scores.
        const int live = std::min(16, count - i0);
        __m512 acc[16];
#pragma GCC unroll 16
        for (int j = 0; j < 16; ++j)
            acc[j] = _mm512_setzero_ps();
        for (int pass = 0; pass < passes; ++pass) {
            __m512 qv[CH];
#pragma GCC unroll 8
            for (int c = 0; c < CH; ++c)
                qv[c] = _mm512_loadu_ps(q + (pass * CH + c) * 16);
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j) {
                if (j < live) {
                    const T *k = keys.row(first + i0 + j) + pass * CH * 16;
#pragma GCC unroll 8
                    for (int c = 0; c < CH; ++c)
                        acc[j] = _mm512_fmadd_ps(qv[c], load16(k + c * 16), acc[j]);
                }
            }
        }
        // The scale is applied once to the sixteen finished scores instead of to every product.
        const __m512 s = _mm512_mul_ps(foldSixteen(acc), _mm512_set1_ps(scale));
        _mm512_mask_storeu_ps(scores + i0, __mmask16(live >= 16 ? 0xffff : (1u << live) - 1u), s);
    }
}

// out[h] = Σ_i weights[h][i] · value(first + i) for HH heads, CH chunks per pass.
template <int HH, int CH, typename T>
VEXLO_AVX512 void weighHeads(const float *weights, size_t weightStride, int headDim, const Slots<T> &values,
                             int64_t first, int count, float *out) {
    // The pass over columns is the outer loop, so all rows of the range are walked once per CH·16
    // columns. With two heads and CH = 8 that needs 16 accumulators, two weights and one value
    // vector, which fit in the 32 registers.
    const int passes = headDim / (16 * CH);
    for (int pass = 0; pass < passes; ++pass) {
        __m512 acc[HH][CH];
#pragma GCC unroll 2
        for (int h = 0; h < HH; ++h)
#pragma GCC unroll 8
            for (int c = 0; c < CH; ++c)
                acc[h][c] = _mm512_setzero_ps();
        for (int i = 0; i < count; ++i) {
            const T *v = values.row(first + i) + pass * CH * 16;
            __m512 p[HH];
#pragma GCC unroll 2
            for (int h = 0; h < HH; ++h)
                p[h] = _mm512_set1_ps(weights[size_t(h) * weightStride + size_t(i)]);
#pragma GCC unroll 8
            for (int c = 0; c < CH; ++c) {
                // One load of the value chunk serves both heads; loading and, for float16,
                // converting it is the cost the pairing shares.
                const __m512 vv = load16(v + c * 16);
#pragma GCC unroll 2
                for (int h = 0; h < HH; ++h)
                    acc[h][c] = _mm512_fmadd_ps(p[h], vv, acc[h][c]);
            }
        }
#pragma GCC unroll 2
        // These are plain stores, so out needs no clearing beforehand, and an empty range of
        // positions leaves zeros there.
        for (int h = 0; h < HH; ++h)
#pragma GCC unroll 8
            for (int c = 0; c < CH; ++c)
                _mm512_storeu_ps(out + size_t(h) * size_t(headDim) + size_t(pass * CH + c) * 16, acc[h][c]);
    }
}

template <int CH, typename T>
VEXLO_AVX512 void attend(const float *q, int heads, int headDim, const Slots<T> &keys, const Slots<T> &values,
                         int64_t first, int count, float scale, float softcapValue, float *out,
                         std::vector<float> &scores, float *stats) {
    // Rounds up to a multiple of 16 floats: 20 positions give a stride of 32. weighHeads must
    // receive the same stride, since it finds its second head's weights by it.
    const size_t stride = (size_t(count) + 15) & ~size_t(15);
    scores.resize(stride * size_t(heads));
    for (int h = 0; h < heads; ++h) {
        float *s = scores.data() + size_t(h) * stride;
        scoreHead<CH>(q + size_t(h) * size_t(headDim), headDim, keys, first, count, scale, s);
        // The cap works on the scaled scores and has to come before the softmax, which replaces
        // them with weights in place.
        if (softcapValue > 0)
            softcap(s, count, softcapValue);
        // The largest score must be read before softmax overwrites s. Taking stats needs count to
        // be at least 1, because the result of max_element is dereferenced.
        if (stats) {
            // The largest score and the sum of exp(score − largest), which
            // is 1 / the largest weight once they are normalised.
            stats[2 * h] = *std::max_element(s, s + count);
            softmax(s, count);
            // For scores 2 and 1 the sum is 1 + e^-1 = 1.368, and the larger weight is 0.731,
            // whose reciprocal is the same 1.368.
            stats[2 * h + 1] = 1.0f / *std::max_element(s, s + count);
        } else {
            softmax(s, count);
        }
    }
    int h = 0;
    // Five heads run as two pairs and one single; h carries on from the pair loop into the single
    // one.
    for (; h + 2 <= heads; h += 2)
        weighHeads<2, CH>(scores.data() + size_t(h) * stride, stride, headDim, values, first, count,
                          out + size_t(h) * size_t(headDim));
    for (; h < heads; ++h)
        weighHeads<1, CH>(scores.data() + size_t(h) * stride, stride, headDim, values, first, count,
                          out + size_t(h) * size_t(headDim));
}

} // namespace

// The kernels have no tail for a width that is not a multiple of 16, so this has to hold before
// attendHeads or attendCache is called. Zero is excluded explicitly because 0 % 16 is also 0.
bool attentionApplies(int headDim) { return headDim > 0 && headDim % 16 == 0; }

namespace {

// Picks the largest chunk count that divides the head width, as more columns per pass mean fewer
// walks over the rows. A width of 80 falls through to CH = 1 and takes five passes.
template <typename T>
void attendAny(const float *q, int heads, int headDim, const T *keys, const T *values, size_t rowStride,
               int64_t first, int count, int capacity, bool ring, float scale, float softcapValue, float *out,
               std::vector<float> &scores, float *stats) {
    const Slots<T> k{keys, rowStride, capacity, ring};
    const Slots<T> v{values, rowStride, capacity, ring};
    if (headDim % 128 == 0)
        attend<8>(q, heads, headDim, k, v, first, count, scale, softcapValue, out, scores, stats);
    else if (headDim % 64 == 0)
        attend<4>(q, heads, headDim, k, v, first, count, scale, softcapValue, out, scores, stats);
    else if (headDim % 32 == 0)
        attend<2>(q, heads, headDim, k, v, first, count, scale, softcapValue, out, scores, stats);
    else
        attend<1>(q, heads, headDim, k, v, first, count, scale, softcapValue, out, scores, stats);
}

} // namespace

void attendHeads(const float *q, int heads, int headDim, const float *keys, const float *values, size_t rowStride,
                 int64_t first, int count, int capacity, bool ring, float scale, float softcapValue, float *out,
                 std::vector<float> &scores, float *stats) {
    attendAny(q, heads, headDim, keys, values, rowStride, first, count, capacity, ring, scale, softcapValue, out,
              scores, stats);
}

void attendCache(const float *q, int heads, int headDim, const KvView &kv, int kvHeads, int kvh, int64_t first,
                 int count, float scale, float softcapValue, float *out, std::vector<float> &scores, float *stats) {
    // One cache row holds all key heads side by side. With 4 heads of 64 numbers, rows are 256
    // apart and head 2 begins at column 128.
    const size_t rowStride = size_t(kvHeads) * size_t(headDim);
    const size_t column = size_t(kvh) * size_t(headDim);
    // A non-null halfKeys selects float16 for keys and values alike, so both half pointers have to
    // be set together.
    if (kv.halfKeys)
        attendAny(q, heads, headDim, kv.halfKeys + column, kv.halfValues + column, rowStride, first, count,
                  kv.capacity, kv.ring, scale, softcapValue, out, scores, stats);
    else
        attendAny(q, heads, headDim, kv.keys + column, kv.values + column, rowStride, first, count, kv.capacity,
                  kv.ring, scale, softcapValue, out, scores, stats);
}

VEXLO_AVX512 void toHalf(const float *x, uint16_t *out, int n) {
    // Beyond float16's range a value is held at its largest, not made infinite.
    const __m512 top = _mm512_set1_ps(65504.0f), bottom = _mm512_set1_ps(-65504.0f);
    // min returns its second operand when the first is NaN, so a NaN input also ends up as 65504.
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 v = _mm512_max_ps(_mm512_min_ps(_mm512_loadu_ps(x + i), top), bottom);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i),
                            _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
    // For the last 1 to 15 values, say 3, keep is 0b111: the masked load reads only those and the
    // masked store leaves the rest of out untouched.
    if (i < n) {
        const __mmask16 keep = __mmask16((1u << (n - i)) - 1u);
        const __m512 v = _mm512_max_ps(_mm512_min_ps(_mm512_maskz_loadu_ps(keep, x + i), top), bottom);
        _mm256_mask_storeu_epi16(out + i, keep, _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
}

// Widening is exact, since float32 can represent each float16 value, so a round trip loses only
// what toHalf rounded or clamped.
VEXLO_AVX512 void fromHalf(const uint16_t *x, float *out, int n) {
    int i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(out + i, load16(x + i));
    if (i < n) {
        const __mmask16 keep = __mmask16((1u << (n - i)) - 1u);
        _mm512_mask_storeu_ps(out + i, keep, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(keep, x + i)));
    }
}

} // namespace vexlo::engine::avx512

#pragma GCC diagnostic pop

#else

namespace vexlo::engine::avx512 {
// On other processors the answer is false, so callers that ask first take another path; the bodies
// below only satisfy the linker and write nothing to their outputs.
bool attentionApplies(int) { return false; }
void attendHeads(const float *, int, int, const float *, const float *, size_t, int64_t, int, int, bool, float, float,
                 float *, std::vector<float> &, float *) {}
void attendCache(const float *, int, int, const KvView &, int, int, int64_t, int, float, float, float *,
                 std::vector<float> &, float *) {}
void toHalf(const float *, uint16_t *, int) {}
void fromHalf(const uint16_t *, float *, int) {}
} // namespace vexlo::engine::avx512

#endif
