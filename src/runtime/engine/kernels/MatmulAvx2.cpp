// AVX2/FMA kernels. Every function carries its own target attribute (no
// file-wide pragma), so inline library code compiled here never replaces the
// portable copies; they run only after cpuSupportsAvx2().

#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/KernelShared.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// Helpers inlined into the kernels carry the attribute too, as the compiler refuses to inline AVX2
// intrinsics into a function whose target lacks them. F16C is there for the float16 conversions.
#define VEXLO_AVX2 __attribute__((target("avx2,fma,f16c")))

namespace vexlo::engine::avx2 {

namespace {

// Rows and columns of the tile that tiled() dequantizes at once: 16 × 512 floats make 32 KB.
constexpr int kRowBlock = 16;
// Must stay a multiple of the group sizes in use, because dequantTile starts each column chunk at
// a group boundary; 512 divides evenly by 32, 64 and 128.
constexpr int kColChunk = 512;
// The most tokens handled together before the rows are walked again. tiled() uses it directly,
// int8Rows as an upper limit.
constexpr int kTokenBlock = 64;
// How far ahead of the codes being read decode prefetches.
constexpr size_t kPrefetchBytes = 512;

using simd::hsum;

// Reads eight elements, which is 16 bytes for the two half-width types and 32 for float32. No
// alignment is needed.
VEXLO_AVX2 inline __m256 load8(const void *p, DType type) {
    switch (type) {
    case DType::BF16: {
        __m128i h = _mm_loadu_si128(static_cast<const __m128i *>(p));
        // A bfloat16 number is the upper half of a float32, so shifting its bits up by 16 is an
        // exact conversion with no arithmetic.
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    }
    case DType::F16: return _mm256_cvtph_ps(_mm_loadu_si128(static_cast<const __m128i *>(p)));
    default: return _mm256_loadu_ps(static_cast<const float *>(p));
    }
}

// A group's scale or bias broadcast to all lanes.
template <DType T>
VEXLO_AVX2 inline __m256 broadcastScale(const void *p, size_t i) {
    // T is known at compile time, so the choice of format costs nothing inside the loops that call
    // this once per row and group.
    if constexpr (T == DType::BF16)
        return _mm256_castsi256_ps(_mm256_set1_epi32(int(uint32_t(static_cast<const uint16_t *>(p)[i]) << 16)));
    else if constexpr (T == DType::F16)
        return _mm256_set1_ps(_cvtsh_ss(static_cast<const uint16_t *>(p)[i]));
    else
        return _mm256_set1_ps(static_cast<const float *>(p)[i]);
}

// Σg bias[g]·xsum[g] over one row's groups.
template <DType T>
VEXLO_AVX2 inline float biasDot(const void *biases, size_t base, const float *xsum, int groups) {
    // A weight is scale·code + bias, so a row's product splits into Σ scale·Σ(code·x) and Σ
    // bias·Σx. The second part needs only each group's input sum, which is the same for every row
    // and is therefore computed once by the caller.
    __m256 acc = _mm256_setzero_ps();
    int g = 0;
    if constexpr (T == DType::F32) {
        for (; g + 8 <= groups; g += 8)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(static_cast<const float *>(biases) + base + size_t(g)),
                                  _mm256_loadu_ps(xsum + g), acc);
    } else {
        for (; g + 8 <= groups; g += 8)
            acc = _mm256_fmadd_ps(load8(static_cast<const uint16_t *>(biases) + base + size_t(g), T),
                                  _mm256_loadu_ps(xsum + g), acc);
    }
    float total = hsum(acc);
    // With 20 groups the vector loop covers 16 and these last four are read one at a time through
    // scaleAt.
    for (; g < groups; ++g)
        total += scaleAt(biases, T, base + size_t(g)) * xsum[g];
    return total;
}

// RR rows of 4-bit codes from r0 against one vector x (with its group sums):
// per group, Σ q·x for each row from the same loads of x, then times the
// row's scale; the bias part is one short dot product per row at the end.
// Each code word holds 8 consecutive inputs (code j at bits 4j..4j+3).
template <int RR, DType T>
VEXLO_AVX2 void rowsDot4(const Matrix &w, int r0, const float *x, const float *xsum, float *y) {
    // Scales and biases are stored row after row with one entry per group, so row r0 + i starts at
    // gBase + i·groups. The y passed in already points at row r0, unlike in rowsDotFloat.
    const int groups = w.groupsPerRow();
    const int wordsPerGroup = w.groupSize / 8;
    const size_t wordsPerRow = size_t(w.wordsPerRow());
    const uint32_t *codes = static_cast<const uint32_t *>(w.data) + size_t(r0) * wordsPerRow;
    const size_t gBase = size_t(r0) * size_t(groups);
    // Eight copies of one code word are shifted by a different amount per lane and masked to four
    // bits. A word of 0x21 gives code 1 in lane 0, code 2 in lane 1 and zeros after that.
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    const __m256i mask = _mm256_set1_epi32(0xf);
    __m256 total[RR];
#pragma GCC unroll 4
    for (int i = 0; i < RR; ++i)
        total[i] = _mm256_setzero_ps();
    for (int g = 0; g < groups; ++g) {
        const uint32_t *c = codes + size_t(g) * size_t(wordsPerGroup);
        const float *xg = x + size_t(g) * size_t(w.groupSize);
        __m256 acc[RR];
        {
            // The group's first word is multiplied rather than added to a cleared accumulator, so
            // the loop after it begins at word 1.
            const __m256 xv = _mm256_loadu_ps(xg);
#pragma GCC unroll 4
            for (int i = 0; i < RR; ++i) {
                const __m256i q = _mm256_and_si256(
                    _mm256_srlv_epi32(_mm256_set1_epi32(int(c[size_t(i) * wordsPerRow])), shifts), mask);
                acc[i] = _mm256_mul_ps(_mm256_cvtepi32_ps(q), xv);
            }
        }
#pragma GCC unroll 2
        for (int k = 1; k < wordsPerGroup; ++k) {
            const __m256 xv = _mm256_loadu_ps(xg + 8 * k);
#pragma GCC unroll 4
            for (int i = 0; i < RR; ++i) {
                const __m256i q = _mm256_and_si256(
                    _mm256_srlv_epi32(_mm256_set1_epi32(int(c[size_t(i) * wordsPerRow + size_t(k)])), shifts), mask);
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(q), xv, acc[i]);
            }
        }
#pragma GCC unroll 4
        // Scaling happens after a group's codes have been summed, one multiplication per group and
        // lane instead of one per weight. total keeps eight lanes across the groups, which leaves
        // a single horizontal sum per row.
        for (int i = 0; i < RR; ++i)
            total[i] = _mm256_fmadd_ps(broadcastScale<T>(w.scales, gBase + size_t(i) * size_t(groups) + size_t(g)),
                                       acc[i], total[i]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < RR; ++i)
        y[i] = hsum(total[i]) + biasDot<T>(w.biases, gBase + size_t(i) * size_t(groups), xsum, groups);
}

// Same product with x in "split" order: within each run of 16 inputs, the 8
// even ones then the 8 odd ones (splitPairs()). Eight code bytes widened to
// eight lanes then give the even inputs' codes by a mask and the odd ones' by
// a shift, two conversions per two words instead of two shifts, two masks and
// two broadcasts. groupSize is a multiple of 16.
template <int RR, DType T>
VEXLO_AVX2 void rowsDot4Split(const Matrix &w, int r0, const float *xs, const float *xsum, float *y) {
    // xs must come from splitPairs, while xsum is the same as for rowsDot4, since reordering
    // inputs inside a group does not change the group's sum.
    const int groups = w.groupsPerRow();
    const size_t bytesPerRow = size_t(w.wordsPerRow()) * 4;
    // Two codes share a byte, so a group of 64 inputs takes 32 bytes.
    const size_t bytesPerGroup = size_t(w.groupSize) / 2;
    const uint8_t *codes = static_cast<const uint8_t *>(w.data) + size_t(r0) * bytesPerRow;
    const size_t gBase = size_t(r0) * size_t(groups);
    const __m256i mask = _mm256_set1_epi32(0xf);
    __m256 total[RR];
#pragma GCC unroll 4
    for (int i = 0; i < RR; ++i)
        total[i] = _mm256_setzero_ps();
    for (int g = 0; g < groups; ++g) {
        const uint8_t *c = codes + size_t(g) * bytesPerGroup;
        const float *xg = xs + size_t(g) * size_t(w.groupSize);
        // Four rows are four streams: ask for their lines well ahead.
#pragma GCC unroll 4
        for (int i = 0; i < RR; ++i)
            _mm_prefetch(reinterpret_cast<const char *>(c + size_t(i) * bytesPerRow + kPrefetchBytes), _MM_HINT_T0);
        __m256 acc[RR];
#pragma GCC unroll 4
        for (int i = 0; i < RR; ++i)
            acc[i] = _mm256_setzero_ps();
        // Eight code bytes cover sixteen inputs, hence the factor of two: at k = 8 the even inputs
        // of 16 to 31 are read from xg + 16 and the odd ones from xg + 24.
        for (size_t k = 0; k < bytesPerGroup; k += 8) {
            const __m256 xe = _mm256_loadu_ps(xg + 2 * k);
            const __m256 xo = _mm256_loadu_ps(xg + 2 * k + 8);
#pragma GCC unroll 4
            for (int i = 0; i < RR; ++i) {
                const __m256i b = _mm256_cvtepu8_epi32(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i *>(c + size_t(i) * bytesPerRow + k)));
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_and_si256(b, mask)), xe, acc[i]);
                // The bytes were widened with zeros, so the shift alone isolates the upper code
                // and no mask is needed.
                acc[i] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_srli_epi32(b, 4)), xo, acc[i]);
            }
        }
#pragma GCC unroll 4
        for (int i = 0; i < RR; ++i)
            total[i] = _mm256_fmadd_ps(broadcastScale<T>(w.scales, gBase + size_t(i) * size_t(groups) + size_t(g)),
                                       acc[i], total[i]);
    }
#pragma GCC unroll 4
    for (int i = 0; i < RR; ++i)
        y[i] = hsum(total[i]) + biasDot<T>(w.biases, gBase + size_t(i) * size_t(groups), xsum, groups);
}

// x in split order (see rowsDot4Split); cols is a multiple of 16.
VEXLO_AVX2 inline void splitPairs(const float *x, int cols, float *out) {
    // The shuffles stay inside 128-bit halves and give x0 x2 x8 x10 | x4 x6 x12 x14 for the even
    // inputs. The 0xd8 permutation then swaps the middle two pairs, which puts them in order from
    // x0 to x14.
    for (int b = 0; b < cols; b += 16) {
        const __m256 lo = _mm256_loadu_ps(x + b);
        const __m256 hi = _mm256_loadu_ps(x + b + 8);
        const __m256 even = _mm256_shuffle_ps(lo, hi, 0x88); // a0 a2 b0 b2 | a4 a6 b4 b6
        const __m256 odd = _mm256_shuffle_ps(lo, hi, 0xdd);
        _mm256_storeu_ps(out + b, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xd8)));
        _mm256_storeu_ps(out + b + 8, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xd8)));
    }
}

template <DType T>
VEXLO_AVX2 void decode4Split(const Matrix &w, const float *xs, const float *xsum, float *y, int rowBegin, int rowEnd) {
    // Four rows share each load of x; what remains runs singly. Ten rows become two calls of four
    // and two of one, and y + r hands each call its own first output.
    int r = rowBegin;
    for (; r + 4 <= rowEnd; r += 4)
        rowsDot4Split<4, T>(w, r, xs, xsum, y + r);
    for (; r < rowEnd; ++r)
        rowsDot4Split<1, T>(w, r, xs, xsum, y + r);
}

template <DType T>
VEXLO_AVX2 void decode4(const Matrix &w, const float *x, const float *xsum, float *y, int rowBegin, int rowEnd) {
    // The same division into fours and singles as decode4Split, for x in its natural order.
    int r = rowBegin;
    for (; r + 4 <= rowEnd; r += 4)
        rowsDot4<4, T>(w, r, x, xsum, y + r);
    for (; r < rowEnd; ++r)
        rowsDot4<1, T>(w, r, x, xsum, y + r);
}

// One row of 8-bit codes.
VEXLO_AVX2 float rowDot8(const Matrix &w, int r, const float *x, const float *xsum) {
    // Unlike the 4-bit kernels this takes one row at a time and gathers the bias part as it goes,
    // instead of calling biasDot at the end.
    const int groups = w.groupsPerRow();
    const uint8_t *codes =
        reinterpret_cast<const uint8_t *>(static_cast<const uint32_t *>(w.data) + size_t(r) * size_t(w.wordsPerRow()));
    const size_t gBase = size_t(r) * size_t(groups);
    __m256 total = _mm256_setzero_ps();
    float biasPart = 0;
    for (int g = 0; g < groups; ++g) {
        // Two accumulators let the lower and upper eight inputs of each sixteen proceed without
        // waiting for one another; they are joined when the group's scale is applied.
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        const uint8_t *c = codes + size_t(g) * size_t(w.groupSize);
        const float *xg = x + size_t(g) * size_t(w.groupSize);
        for (int k = 0; k < w.groupSize; k += 16) {
            __m128i b16 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + k));
            __m256 f0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b16));
            // The byte shift brings codes 8 to 15 down to the low end, the only part the widening
            // conversion reads.
            __m256 f1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(b16, 8)));
            a0 = _mm256_fmadd_ps(f0, _mm256_loadu_ps(xg + k), a0);
            a1 = _mm256_fmadd_ps(f1, _mm256_loadu_ps(xg + k + 8), a1);
        }
        // Looked up once per group through the run-time scale type, whose cost is spread over all
        // the inputs of the group.
        const float s = scaleAt(w.scales, w.scaleType, gBase + size_t(g));
        const float b = scaleAt(w.biases, w.scaleType, gBase + size_t(g));
        total = _mm256_fmadd_ps(_mm256_set1_ps(s), _mm256_add_ps(a0, a1), total);
        biasPart += b * xsum[g];
    }
    return hsum(total) + biasPart;
}

// RR rows of a float32, float16 or bfloat16 matrix from r0 against TT (one
// or two) tokens, read straight from the rows (decoding: each weight is used
// once per token, so a converted tile would only add a pass over memory).
template <int RR, int TT>
VEXLO_AVX2 void rowsDotFloat(const Matrix &w, int r0, const float *x, float *y) {
    // The matrix kind is turned into an element type for load8. Anything that is neither F32 nor
    // F16 is read as bfloat16, so affine matrices must not come here.
    const DType type = w.kind == MatrixKind::F32 ? DType::F32 : w.kind == MatrixKind::F16 ? DType::F16 : DType::BF16;
    const size_t elementBytes = type == DType::F32 ? 4 : 2;
    const size_t cols = size_t(w.cols);
    const uint8_t *rows = static_cast<const uint8_t *>(w.data) + size_t(r0) * cols * elementBytes;
    // Four rows and two tokens use eight accumulators; with two input vectors and one weight
    // vector that is 11 of the 16 AVX2 registers.
    __m256 acc[RR][TT];
#pragma GCC unroll 4
    for (int i = 0; i < RR; ++i)
#pragma GCC unroll 2
        for (int j = 0; j < TT; ++j)
            acc[i][j] = _mm256_setzero_ps();
    // There is no tail for leftover columns. matmulRows sends widths that are not a multiple of 8
    // to the scalar code before this can be reached.
    for (size_t k = 0; k < cols; k += 8) {
        __m256 xv[TT];
#pragma GCC unroll 2
        for (int j = 0; j < TT; ++j)
            xv[j] = _mm256_loadu_ps(x + size_t(j) * cols + k);
#pragma GCC unroll 4
        for (int i = 0; i < RR; ++i) {
            const uint8_t *p = rows + (size_t(i) * cols + k) * elementBytes;
            _mm_prefetch(reinterpret_cast<const char *>(p + kPrefetchBytes), _MM_HINT_T0);
            const __m256 wv = load8(p, type);
#pragma GCC unroll 2
            for (int j = 0; j < TT; ++j)
                acc[i][j] = _mm256_fmadd_ps(wv, xv[j], acc[i][j]);
        }
    }
#pragma GCC unroll 4
    // Here y is the start of the whole output and both token and row are added to it, which is why
    // decodeFloat passes it on without an offset.
    for (int i = 0; i < RR; ++i)
#pragma GCC unroll 2
        for (int j = 0; j < TT; ++j)
            y[size_t(j) * size_t(w.rows) + size_t(r0 + i)] = hsum(acc[i][j]);
}

template <int TT>
VEXLO_AVX2 void decodeFloat(const Matrix &w, const float *x, float *y, int rowBegin, int rowEnd) {
    // TT has to equal the number of tokens, as each row's dot products with all of them are formed
    // in a single walk over that row.
    int r = rowBegin;
    for (; r + 4 <= rowEnd; r += 4)
        rowsDotFloat<4, TT>(w, r, x, y);
    for (; r < rowEnd; ++r)
        rowsDotFloat<1, TT>(w, r, x, y);
}

// Rows [r0, r0+R) × columns [k0, k0+K) of w as floats into tile[R][K].
VEXLO_AVX2 void dequantTile(const Matrix &w, int r0, int R, int k0, int K, float *tile) {
    for (int i = 0; i < R; ++i) {
        const int r = r0 + i;
        // Tile rows are K floats apart rather than kColChunk. For 640 columns the second chunk has
        // K = 128 and its rows lie 128 floats apart, so the kernels must be given the same K.
        float *out = tile + size_t(i) * size_t(K);
        switch (w.kind) {
        case MatrixKind::F32:
            std::memcpy(out, static_cast<const float *>(w.data) + size_t(r) * size_t(w.cols) + size_t(k0),
                        size_t(K) * 4);
            break;
        case MatrixKind::F16:
        case MatrixKind::BF16: {
            const uint16_t *src = static_cast<const uint16_t *>(w.data) + size_t(r) * size_t(w.cols) + size_t(k0);
            const DType t = w.kind == MatrixKind::F16 ? DType::F16 : DType::BF16;
            for (int k = 0; k < K; k += 8)
                _mm256_storeu_ps(out + k, load8(src + k, t));
            break;
        }
        case MatrixKind::Affine: {
            const int groups = w.groupsPerRow();
            const uint32_t *codes = static_cast<const uint32_t *>(w.data) + size_t(r) * size_t(w.wordsPerRow());
            // Whole groups are written, so k0 and K must be multiples of the group size. With
            // groups of 64, column 512 begins group 8 of the row.
            for (int kk = 0; kk < K; kk += w.groupSize) {
                const int g = (k0 + kk) / w.groupSize;
                const size_t gi = size_t(r) * size_t(groups) + size_t(g);
                const __m256 s = _mm256_set1_ps(scaleAt(w.scales, w.scaleType, gi));
                const __m256 b = _mm256_set1_ps(scaleAt(w.biases, w.scaleType, gi));
                float *o = out + kk;
                if (w.bits == 4) {
                    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
                    const __m256i mask = _mm256_set1_epi32(0xf);
                    // Eight 4-bit codes fill a 32-bit word, so input 512 is found in word 64 of
                    // the row.
                    const uint32_t *c = codes + (k0 + kk) / 8;
                    for (int j = 0; j < w.groupSize / 8; ++j) {
                        __m256i v = _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(c[j])), shifts), mask);
                        _mm256_storeu_ps(o + 8 * j, _mm256_fmadd_ps(_mm256_cvtepi32_ps(v), s, b));
                    }
                } else if (w.bits == 8) {
                    // At 8 bits a code is a byte, so the input's number is its byte offset within
                    // the row.
                    const uint8_t *c = reinterpret_cast<const uint8_t *>(codes) + (k0 + kk);
                    for (int j = 0; j < w.groupSize; j += 8) {
                        __m128i b8 = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(c + j));
                        _mm256_storeu_ps(o + j, _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b8)), s, b));
                    }
                } else {
                    // Other code widths may straddle word boundaries, so each code is fetched by
                    // its input number in the row. This is the slow path and has no vector form.
                    const float sf = _mm256_cvtss_f32(s), bf = _mm256_cvtss_f32(b);
                    for (int j = 0; j < w.groupSize; ++j)
                        o[j] = sf * float(affineCode(codes, w.bits, k0 + kk + j)) + bf;
                }
            }
            break;
        }
        }
    }
}

template <int RR, int TT>
VEXLO_AVX2 inline void zeroAll(__m256 (&acc)[RR][TT]) {
#pragma GCC unroll 4
    // The array is taken by reference so that its size is deduced and the unrolled loop can keep
    // every element in a register.
    for (int i = 0; i < RR; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < TT; ++j)
            acc[i][j] = _mm256_setzero_ps();
}

// acc[RR][TT] over K columns of a tile (row stride K) and x (row stride cols).
template <int RR, int TT>
VEXLO_AVX2 inline void microKernel(const float *tile, int K, const float *x, int cols, float *y, int yStride) {
    // With four rows and three tokens there are 12 accumulators, three input vectors and one
    // weight vector, exactly the 16 registers AVX2 offers. A fourth token would force some of them
    // out to memory.
    __m256 acc[RR][TT];
    zeroAll(acc);
    for (int k = 0; k < K; k += 8) {
        __m256 xv[TT];
#pragma GCC unroll 4
        for (int j = 0; j < TT; ++j)
            xv[j] = _mm256_loadu_ps(x + size_t(j) * size_t(cols) + size_t(k));
#pragma GCC unroll 4
        for (int i = 0; i < RR; ++i) {
            const __m256 wv = _mm256_loadu_ps(tile + size_t(i) * size_t(K) + size_t(k));
#pragma GCC unroll 4
            for (int j = 0; j < TT; ++j)
                acc[i][j] = _mm256_fmadd_ps(wv, xv[j], acc[i][j]);
        }
    }
#pragma GCC unroll 4
    // The result is added to y because a tile covers only some of the columns; the full product is
    // the sum over all column chunks, which is why tiled() clears y first.
    for (int i = 0; i < RR; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < TT; ++j)
            y[size_t(j) * size_t(yStride) + size_t(i)] += hsum(acc[i][j]);
}

template <int TT>
VEXLO_AVX2 void microRows(int rr, const float *tile, int K, const float *x, int cols, float *y, int yStride) {
    // Turns the run-time row count, 1 to 4, into a template argument, so the kernel's loops have
    // fixed lengths and can be fully unrolled.
    switch (rr) {
    case 4: microKernel<4, TT>(tile, K, x, cols, y, yStride); break;
    case 3: microKernel<3, TT>(tile, K, x, cols, y, yStride); break;
    case 2: microKernel<2, TT>(tile, K, x, cols, y, yStride); break;
    default: microKernel<1, TT>(tile, K, x, cols, y, yStride); break;
    }
}

VEXLO_AVX2 void tiled(const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd) {
    // Lives on the stack, so every thread running this has a tile of its own.
    alignas(32) float tile[kRowBlock * kColChunk];
    const int cols = w.cols;
    // Only rows from rowBegin up to rowEnd are cleared, for each token. Tasks working on other
    // rows of the same y are not disturbed.
    for (int t = 0; t < n; ++t)
        std::fill(y + size_t(t) * size_t(w.rows) + rowBegin, y + size_t(t) * size_t(w.rows) + rowEnd, 0.0f);
    // Columns outside rows: a token block's slice of x (64 tokens × 256
    // columns) stays in cache while every row block of this task uses it, so
    // x is read once per task rather than once per row block.
    for (int t0 = 0; t0 < n; t0 += kTokenBlock) {
        const int tn = std::min(kTokenBlock, n - t0);
        for (int k0 = 0; k0 < cols; k0 += kColChunk) {
            const int K = std::min(kColChunk, cols - k0);
            for (int r0 = rowBegin; r0 < rowEnd; r0 += kRowBlock) {
                const int R = std::min(kRowBlock, rowEnd - r0);
                // The tile is dequantized once per token block and then serves all its tokens, up
                // to 64, which spreads the cost of decoding the weights.
                dequantTile(w, r0, R, k0, K, tile);
                for (int t = 0; t < tn;) {
                    // Three tokens is the widest step the registers allow. A block of 64 makes 21
                    // steps of three and one of a single token.
                    const int tt = std::min(3, tn - t);
                    const float *xt = x + size_t(t0 + t) * size_t(cols) + size_t(k0);
                    // A last row block of, say, 10 rows runs as 4, 4 and 2; microRows picks the
                    // matching kernel for the shorter step.
                    for (int i = 0; i < R; i += 4) {
                        const int rr = std::min(4, R - i);
                        float *yt = y + size_t(t0 + t) * size_t(w.rows) + size_t(r0 + i);
                        const float *ti = tile + size_t(i) * size_t(K);
                        if (tt == 3)
                            microRows<3>(rr, ti, K, xt, cols, yt, w.rows);
                        else if (tt == 2)
                            microRows<2>(rr, ti, K, xt, cols, yt, w.rows);
                        else
                            microRows<1>(rr, ti, K, xt, cols, yt, w.rows);
                    }
                    t += tt;
                }
            }
        }
    }
}

// ---- int8 activations (see QuantizedActivations) ----

// The per-lane scale of one 64-input chunk: lanes 0–3 carry run 2m's partial
// sums, lanes 4–7 run 2m+1's, so a pair of per-run values becomes
// [a a a a b b b b].
VEXLO_AVX2 inline __m256 spreadPair(__m128 pair) {
    // The cast leaves the upper half of the widened vector undefined, which does no harm because
    // the indices select only lanes 0 and 1.
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(pair), _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
}

// Row scales of chunk m: one group per chunk or more (Pair false: one scale),
// or groups of 32 (Pair: two).
template <DType T, bool Pair>
VEXLO_AVX2 inline __m256 chunkScales(const void *scales, size_t rowBase, int m, int chunkShift) {
    if constexpr (Pair) {
        // With groups of 32, chunk m covers groups 2m and 2m + 1, whose scales lie next to each
        // other.
        const size_t i = rowBase + size_t(2 * m);
        if constexpr (T == DType::F32)
            return spreadPair(_mm_castsi128_ps(
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(static_cast<const float *>(scales) + i))));
        else {
            // Exactly two 16-bit scales are copied out, which avoids reading beyond the last pair
            // and asks nothing of their alignment.
            uint32_t two;
            std::memcpy(&two, static_cast<const uint16_t *>(scales) + i, 4);
            const __m128i h = _mm_cvtsi32_si128(int(two));
            const __m128 f =
                T == DType::BF16 ? _mm_castsi128_ps(_mm_slli_epi32(_mm_cvtepu16_epi32(h), 16)) : _mm_cvtph_ps(h);
            return spreadPair(f);
        }
    } else {
        // With groups of 128 the shift is 1, so chunks 4 and 5 both use the scale of group 2; with
        // groups of 64 each chunk has its own.
        return broadcastScale<T>(scales, rowBase + size_t(m >> chunkShift));
    }
}

// RR rows from r0 × TT tokens from t0, over the whole width. Per 64-input
// chunk a row's 32 code bytes give the even inputs' codes (low halves) and
// the odd ones' (high halves) as unsigned bytes; _mm256_maddubs_epi16 with the
// int8 inputs (int16 sums of at most 4·15·127, never saturating) and
// _mm256_madd_epi16 (by 254 for q, by 1 for rest) give eight int32 partial
// sums of 254·q + rest (at most 8·15·127·255 in magnitude), scaled by the
// row's and the run's steps.
template <int RR, int TT, DType T, bool Pair>
VEXLO_AVX2 void int8Tile(const Matrix &w, int r0, const QuantizedActivations &x, int t0, float *y) {
    const int cols = w.cols;
    // The width must be a multiple of 64, since nothing handles a partial chunk.
    const int chunks = cols / 64;
    const int runs = cols / 32;
    const int groups = w.groupsPerRow();
    // Groups of 64 or 128 (int8Applies): one or two chunks per group, found by
    // a shift rather than a division per row and chunk.
    const int chunkShift = w.groupSize >= 128 ? 1 : 0;
    const size_t bytesPerRow = size_t(cols) / 2;
    const uint8_t *codes = static_cast<const uint8_t *>(w.data) + size_t(r0) * bytesPerRow;
    const __m256i low = _mm256_set1_epi8(0x0f);
    const __m256i ones = _mm256_set1_epi16(1);
    // This is the factor of 254 and it multiplies the q sums, not the rest sums; the rest sums are
    // added with weight 1.
    const __m256i restWeight = _mm256_set1_epi16(kInt8Rest);
    __m256 acc[RR][TT];
    zeroAll(acc);
    // q and rest hold cols values per token, while scale holds one step per run of 32 inputs, so
    // the token offsets differ.
    const int8_t *xq = x.q.data() + size_t(t0) * size_t(cols);
    const int8_t *xr = x.rest.data() + size_t(t0) * size_t(cols);
    const float *xd = x.scale.data() + size_t(t0) * size_t(runs);
    for (int m = 0; m < chunks; ++m) {
        __m256 dv[TT];
#pragma GCC unroll 4
        // Each token's two steps for this chunk are fetched before the row loop, as they are the
        // same for all rows.
        for (int j = 0; j < TT; ++j)
            dv[j] = spreadPair(_mm_castsi128_ps(
                _mm_loadl_epi64(reinterpret_cast<const __m128i *>(xd + size_t(j) * size_t(runs) + size_t(2 * m)))));
#pragma GCC unroll 4
        for (int i = 0; i < RR; ++i) {
            const uint8_t *c = codes + size_t(i) * bytesPerRow + size_t(m) * 32;
            if constexpr (TT == 1)
                _mm_prefetch(reinterpret_cast<const char *>(c + kPrefetchBytes), _MM_HINT_T0);
            const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c));
            // The low half of byte k belongs to input 2k and the high half to input 2k + 1, so 32
            // bytes cover the 64 inputs in the evens-then-odds order that q and rest are stored
            // in.
            const __m256i lo = _mm256_and_si256(packed, low);
            // There is no shift for single bytes. The 16-bit one drags in bits from the
            // neighbouring byte, and the mask removes them.
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), low);
            const __m256 sv = chunkScales<T, Pair>(w.scales, size_t(r0 + i) * size_t(groups), m, chunkShift);
#pragma GCC unroll 4
            for (int j = 0; j < TT; ++j) {
                const size_t at = size_t(j) * size_t(cols) + size_t(m) * 64;
                const __m256i *q = reinterpret_cast<const __m256i *>(xq + at);
                const __m256i *rq = reinterpret_cast<const __m256i *>(xr + at);
                // The instruction treats its first operand as unsigned and its second as signed,
                // so codes and inputs cannot trade places. q covers the 32 even inputs and q + 1
                // the 32 odd ones.
                const __m256i main = _mm256_add_epi16(_mm256_maddubs_epi16(lo, _mm256_loadu_si256(q)),
                                                      _mm256_maddubs_epi16(hi, _mm256_loadu_si256(q + 1)));
                const __m256i rest = _mm256_add_epi16(_mm256_maddubs_epi16(lo, _mm256_loadu_si256(rq)),
                                                      _mm256_maddubs_epi16(hi, _mm256_loadu_si256(rq + 1)));
                // The largest magnitude, 8·15·127·255 = 3,886,200, is below 2^24, so turning these
                // sums into floats is exact and rounding starts only with the scaling.
                const __m256 sums = _mm256_cvtepi32_ps(
                    _mm256_add_epi32(_mm256_madd_epi16(main, restWeight), _mm256_madd_epi16(rest, ones)));
                acc[i][j] = _mm256_fmadd_ps(sums, _mm256_mul_ps(sv, dv[j]), acc[i][j]);
            }
        }
    }
#pragma GCC unroll 4
    // y is assigned rather than added to, as a tile spans the whole width. The bias part uses the
    // sums of the rounded inputs, which keeps it consistent with the integer part.
    for (int i = 0; i < RR; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < TT; ++j)
            y[size_t(t0 + j) * size_t(w.rows) + size_t(r0 + i)] =
                hsum(acc[i][j]) + biasDot<T>(w.biases, size_t(r0 + i) * size_t(groups),
                                             x.sum.data() + size_t(t0 + j) * size_t(groups), groups);
}

template <DType T, bool Pair>
VEXLO_AVX2 void int8Rows(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    const int n = x.n;
    // A single token needs no blocking, since each row's codes are used once and the kernel can
    // stream straight through them.
    if (n == 1) {
        int r = rowBegin;
        for (; r + 4 <= rowEnd; r += 4)
            int8Tile<4, 1, T, Pair>(w, r, x, 0, y);
        for (; r < rowEnd; ++r)
            int8Tile<1, 1, T, Pair>(w, r, x, 0, y);
        return;
    }
    // A block of tokens' inputs (at most 256 KB of int8 pairs) stays in the
    // core's cache while every row of the range passes over it; the rows'
    // codes stay in L1 across the block's tokens.
    const int tokenBlock = std::clamp((256 << 10) / (2 * w.cols), 8, kTokenBlock);
    for (int t0 = 0; t0 < n; t0 += tokenBlock) {
        const int t1 = std::min(n, t0 + tokenBlock);
        int r = rowBegin;
        // Four rows are finished for all tokens of the block, two at a time, before the next four
        // begin. An odd token count ends with one call for a single token.
        for (; r + 4 <= rowEnd; r += 4) {
            int t = t0;
            for (; t + 2 <= t1; t += 2)
                int8Tile<4, 2, T, Pair>(w, r, x, t, y);
            if (t < t1)
                int8Tile<4, 1, T, Pair>(w, r, x, t, y);
        }
        for (; r < rowEnd; ++r) {
            int t = t0;
            for (; t + 2 <= t1; t += 2)
                int8Tile<1, 2, T, Pair>(w, r, x, t, y);
            if (t < t1)
                int8Tile<1, 1, T, Pair>(w, r, x, t, y);
        }
    }
}

// Prompt form: a packed tile of 8 rows (one 32-byte vector per four inputs)
// against TT tokens; lane i of a sum is row i. vpmaddubsw multiplies each
// row's four codes with the token's four inputs into two int16 pair sums
// (at most 2·15·127 each, so eight steps add up without overflow), vpmaddwd
// with ones then makes them int32 every 32 inputs; the sums convert once per
// group, scaled by the rows' and the token's steps.
template <int TT>
VEXLO_AVX2 void promptTile(const uint8_t *codes, const float *scales, const float *biases,
                           const QuantizedActivations &x, int t0, float *y, int rows, int r0, int count) {
    constexpr int kHeight = 8;
    const int cols = x.cols;
    const int groups = cols / x.groupSize;
    // The group size must be a multiple of 32, because the int16 sums are emptied after exactly
    // that many inputs.
    const int runsPerGroup = x.groupSize / 32;
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc[TT];
#pragma GCC unroll 8
    for (int j = 0; j < TT; ++j)
        acc[j] = _mm256_setzero_ps();
    const int8_t *xq = x.q.data() + size_t(t0) * size_t(cols);
    for (int g = 0; g < groups; ++g) {
        __m256i sums[TT];
#pragma GCC unroll 8
        for (int j = 0; j < TT; ++j)
            sums[j] = _mm256_setzero_si256();
        for (int run = 0; run < runsPerGroup; ++run) {
            const int at = g * x.groupSize + run * 32;
            // Four inputs of eight rows take 32 bytes, so input 64 is step 16 and starts at byte
            // 512 of the tile.
            const uint8_t *c = codes + size_t(at / 4) * (kHeight * 4);
            __m256i pairs[TT];
#pragma GCC unroll 8
            for (int j = 0; j < TT; ++j)
                pairs[j] = _mm256_setzero_si256();
#pragma GCC unroll 1
            for (int k = 0; k < 8; ++k) {
                const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(c + size_t(k) * 32));
#pragma GCC unroll 8
                for (int j = 0; j < TT; ++j) {
                    // Four neighbouring int8 inputs travel as one int32 that is repeated in all
                    // eight lanes, so each row's four codes meet the same four inputs. The copy
                    // avoids an unaligned int32 read.
                    int32_t four;
                    std::memcpy(&four, xq + size_t(j) * size_t(cols) + size_t(at + 4 * k), 4);
                    pairs[j] = _mm256_add_epi16(pairs[j], _mm256_maddubs_epi16(wv, _mm256_set1_epi32(four)));
                }
            }
#pragma GCC unroll 8
            // Eight steps reach at most 8·2·15·127 = 30,480, just under the int16 limit of 32,767.
            // Widening any later could overflow.
            for (int j = 0; j < TT; ++j)
                sums[j] = _mm256_add_epi32(sums[j], _mm256_madd_epi16(pairs[j], ones));
        }
        // Scales and biases are stored as eight rows per group, so a single load lines them up
        // with the lanes of the sums.
        const __m256 sv = _mm256_loadu_ps(scales + size_t(g) * kHeight);
        const __m256 bv = _mm256_loadu_ps(biases + size_t(g) * kHeight);
#pragma GCC unroll 8
        for (int j = 0; j < TT; ++j) {
            const size_t xi = size_t(t0 + j) * size_t(groups) + size_t(g);
            acc[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums[j]), _mm256_mul_ps(sv, _mm256_set1_ps(x.scale[xi])),
                                     acc[j]);
            // Since lanes are rows here, the bias can be added group by group for all eight rows
            // at once, and no horizontal sum is needed at the end.
            acc[j] = _mm256_fmadd_ps(bv, _mm256_set1_ps(x.sum[xi]), acc[j]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < TT; ++j) {
        float *out = y + size_t(t0 + j) * size_t(rows) + size_t(r0);
        // A short last tile goes through a buffer and copies only count floats. Storing the full
        // vector would overwrite outputs beyond the requested rows, which may belong to another
        // task or to the next token.
        if (count == kHeight) {
            _mm256_storeu_ps(out, acc[j]);
        } else {
            alignas(32) float lanes[kHeight];
            _mm256_store_ps(lanes, acc[j]);
            std::memcpy(out, lanes, size_t(count) * 4);
        }
    }
}

} // namespace

VEXLO_AVX2 void matmulRowsPrompt(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    constexpr int kHeight = 8;
    constexpr int kTokens = 4;
    // Each thread keeps its own packing buffers between calls. They grow to the largest matrix met
    // so far, and later calls then need no allocation.
    thread_local std::vector<uint8_t> codes;
    thread_local std::vector<float> scales, biases;
    codes.resize(size_t(w.cols) * kHeight);
    scales.resize(size_t(w.groupsPerRow()) * kHeight);
    biases.resize(scales.size());
    // Tiles are counted from rowBegin. For 20 rows they hold 8, 8 and 4, and the last is still
    // packed at full height, with only its first four results stored.
    for (int r = rowBegin; r < rowEnd; r += kHeight) {
        const int count = std::min(kHeight, rowEnd - r);
        packPromptTile(w, r, kHeight, codes.data(), scales.data(), biases.data());
        int t = 0;
        // One packed tile serves all tokens, which repays the unpacking. Seven tokens run as one
        // step of four and three of one.
        for (; t + kTokens <= x.n; t += kTokens)
            promptTile<kTokens>(codes.data(), scales.data(), biases.data(), x, t, y, w.rows, r, count);
        for (; t < x.n; ++t)
            promptTile<1>(codes.data(), scales.data(), biases.data(), x, t, y, w.rows, r, count);
    }
}

VEXLO_AVX2 void quantizePromptRow(const float *x, int cols, int groupSize, int8_t *q, float *scale, float *sum) {
    // The scalar definition's operations lane by lane (round half to even).
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 top = _mm256_set1_ps(127.0f), bottom = _mm256_set1_ps(-127.0f);
    for (int g = 0; g < cols / groupSize; ++g) {
        const float *xg = x + g * groupSize;
        // The largest absolute value of the group sets its step, so one outlier makes the rounding
        // coarser for every input beside it.
        __m256 m = _mm256_setzero_ps();
        for (int k = 0; k < groupSize; k += 8)
            m = _mm256_max_ps(m, _mm256_and_ps(_mm256_loadu_ps(xg + k), absMask));
        // Folds eight lanes to one by taking the maximum of halves, then quarters, then
        // neighbours.
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        h = _mm_max_ss(h, _mm_movehdup_ps(h));
        // With a largest value of 2.54 the step d is 0.02, so an input of 1.0 becomes 50 and the
        // largest becomes 127.
        const float d = _mm_cvtss_f32(h) / 127.0f;
        // A group of zeros has d = 0. The inverse is then set to 0, which yields zero codes
        // instead of a division by zero.
        const __m256 inv = _mm256_set1_ps(d > 0 ? 1.0f / d : 0.0f);
        __m256i total = _mm256_setzero_si256();
        for (int k = 0; k < groupSize; k += 8) {
            const __m256 v = _mm256_min_ps(
                top, _mm256_max_ps(bottom, _mm256_round_ps(_mm256_mul_ps(_mm256_loadu_ps(xg + k), inv),
                                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
            // The value has already been rounded to a whole number, so truncation changes nothing.
            const __m256i n = _mm256_cvttps_epi32(v);
            total = _mm256_add_epi32(total, n);
            // Eight int32 lanes to eight int8s.
            const __m128i w16 = _mm_packs_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
            // Both narrowing steps saturate, but the clamp to ±127 means they do not alter a
            // value. Eight bytes are written, matching the eight inputs read.
            _mm_storel_epi64(reinterpret_cast<__m128i *>(q + g * groupSize + k), _mm_packs_epi16(w16, w16));
        }
        // Adds the two halves, then 0x4e swaps the 64-bit halves and 0xb1 the neighbours, so lane
        // 0 ends up with the total of all eight.
        __m128i t = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
        scale[g] = d;
        // The sum is taken over the rounded inputs, not the original ones, so the bias term sees
        // the same numbers as the integer product.
        sum[g] = d * float(_mm_cvtsi128_si32(t));
    }
}

VEXLO_AVX2 void matmulRowsInt8(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    // Scale type and group width are settled once per call, leaving the inner loops with no branch
    // on either.
    byScales(w, [&]<DType T, bool Pair>() { int8Rows<T, Pair>(w, x, y, rowBegin, rowEnd); });
}

VEXLO_AVX2 void matmulRows(const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd) {
    // Everything below reads eight inputs at a time and has no tail, so other widths and group
    // sizes are left to the scalar version.
    if (w.cols % 8 != 0 || (w.kind == MatrixKind::Affine && w.groupSize % 8 != 0)) {
        scalar::matmulRows(w, x, n, y, rowBegin, rowEnd);
        return;
    }
    // One or two tokens read the codes directly, one token after the other, because a dequantized
    // tile would be used too few times to be worth building.
    if (n <= 2 && w.kind == MatrixKind::Affine && (w.bits == 4 || w.bits == 8)) {
        const int groups = w.groupsPerRow();
        float xsum[4096];
        // The sums sit in a fixed stack array, so a matrix with more groups per row than it can
        // hold skips this branch and is handled by tiled() below.
        if (groups <= 4096) {
            for (int t = 0; t < n; ++t) {
                const float *xt = x + size_t(t) * size_t(w.cols);
                // Computed once per token and reused for each row of the range; the bias part of
                // every row depends on these sums alone.
                for (int g = 0; g < groups; ++g) {
                    __m256 a = _mm256_setzero_ps();
                    for (int j = 0; j < w.groupSize; j += 8)
                        a = _mm256_add_ps(a, _mm256_loadu_ps(xt + g * w.groupSize + j));
                    xsum[g] = hsum(a);
                }
                float *yt = y + size_t(t) * size_t(w.rows);
                // splitPairs reorders inputs within runs of 16. Only when a group is made of whole
                // runs do its inputs stay inside it, as its scale requires.
                if (w.bits == 4 && w.groupSize % 16 == 0) {
                    // Kept per thread, so repeated calls reuse the same buffer instead of
                    // allocating for each token.
                    thread_local std::vector<float> split;
                    split.resize(size_t(w.cols));
                    splitPairs(xt, w.cols, split.data());
                    if (w.scaleType == DType::BF16)
                        decode4Split<DType::BF16>(w, split.data(), xsum, yt, rowBegin, rowEnd);
                    else if (w.scaleType == DType::F16)
                        decode4Split<DType::F16>(w, split.data(), xsum, yt, rowBegin, rowEnd);
                    else
                        decode4Split<DType::F32>(w, split.data(), xsum, yt, rowBegin, rowEnd);
                } else if (w.bits == 4) {
                    // Reached for group sizes that are a multiple of 8 but not of 16, such as 8 or
                    // 24, with x left in its natural order.
                    if (w.scaleType == DType::BF16)
                        decode4<DType::BF16>(w, xt, xsum, yt, rowBegin, rowEnd);
                    else if (w.scaleType == DType::F16)
                        decode4<DType::F16>(w, xt, xsum, yt, rowBegin, rowEnd);
                    else
                        decode4<DType::F32>(w, xt, xsum, yt, rowBegin, rowEnd);
                } else
                    for (int r = rowBegin; r < rowEnd; ++r)
                        yt[r] = rowDot8(w, r, xt, xsum);
            }
            return;
        }
    }
    if (n <= 2 && w.kind != MatrixKind::Affine) {
        (n == 1 ? decodeFloat<1> : decodeFloat<2>)(w, x, y, rowBegin, rowEnd);
        return;
    }
    // What remains is more than two tokens, affine codes of another width than 4 or 8 bits, or
    // more groups than the sum buffer holds.
    tiled(w, x, n, y, rowBegin, rowEnd);
}

VEXLO_AVX2 void quantizeActivationRow(const float *x, int cols, int groupSize, int8_t *q, int8_t *rest, float *scale,
                                      float *sum) {
    // The scalar definition's operations lane by lane (no fused multiply-add,
    // round half to even), so the numbers are the same.
    std::fill(sum, sum + cols / groupSize, 0.0f);
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 top = _mm256_set1_ps(127.0f), bottom = _mm256_set1_ps(-127.0f);
    // Each run of 32 inputs gets its own step, independent of the weight's group size.
    for (int b = 0; b < cols / 32; ++b) {
        const float *xb = x + b * 32;
        __m256 v[4];
        __m256 m = _mm256_setzero_ps();
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm256_loadu_ps(xb + 8 * i);
            m = _mm256_max_ps(m, _mm256_and_ps(v[i], absMask));
        }
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        h = _mm_max_ss(h, _mm_movehdup_ps(h));
        // With a largest value of 1.27, d is 0.01. An input of 0.5037 then gives q = 50 and leaves
        // 0.0037, which in units of d/254 rounds to 94.
        const float d = _mm_cvtss_f32(h) / 127.0f;
        const __m256 dv = _mm256_set1_ps(d);
        const __m256 inv = _mm256_set1_ps(d > 0 ? 1.0f / d : 0.0f);
        const __m256 restInv = _mm256_set1_ps(d > 0 ? float(kInt8Rest) / d : 0.0f);
        alignas(32) int32_t qi[32], ri[32];
        __m256i total = _mm256_setzero_si256();
        for (int i = 0; i < 4; ++i) {
            const __m256 qv = _mm256_min_ps(
                top, _mm256_max_ps(bottom, _mm256_round_ps(_mm256_mul_ps(v[i], inv),
                                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
            // What q failed to express, at most about half of d, so multiplying by 254/d brings it
            // to roughly ±127 and it fits an int8 again.
            const __m256 left = _mm256_sub_ps(v[i], _mm256_mul_ps(qv, dv));
            const __m256 rv = _mm256_min_ps(
                top, _mm256_max_ps(bottom, _mm256_round_ps(_mm256_mul_ps(left, restInv),
                                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)));
            const __m256i qn = _mm256_cvttps_epi32(qv), rn = _mm256_cvttps_epi32(rv);
            _mm256_store_si256(reinterpret_cast<__m256i *>(qi + 8 * i), qn);
            _mm256_store_si256(reinterpret_cast<__m256i *>(ri + 8 * i), rn);
            // Adds up 254·q + rest as exact integers, the same combination that int8Tile forms, so
            // the bias term agrees with the product.
            total = _mm256_add_epi32(total, _mm256_add_epi32(_mm256_mullo_epi32(qn, _mm256_set1_epi32(kInt8Rest)), rn));
        }
        // Even inputs, then odd ones, at this run's half of its 64-input chunk.
        const int base = (b & ~1) * 32 + (b & 1) * 16;
        // Run 3 is the second half of chunk 1, so base is 2·32 + 16 = 80: its even inputs go to
        // 80–95 and its odd ones to 112–127, where int8Position puts inputs 96 and 97 onwards.
        for (int k = 0; k < 16; ++k) {
            q[base + k] = int8_t(qi[2 * k]);
            q[base + 32 + k] = int8_t(qi[2 * k + 1]);
            rest[base + k] = int8_t(ri[2 * k]);
            rest[base + 32 + k] = int8_t(ri[2 * k + 1]);
        }
        __m128i t = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
        // The stored step is d/254, the unit of the combined number. In the example above (254·50
        // + 94)·0.01/254 gives back 0.5037.
        const float step = d / float(kInt8Rest);
        scale[b] = step;
        // Groups of 64 or 128 inputs receive two or four runs, each with a different step, so the
        // sums are scaled first and then added into the group's entry.
        sum[b * 32 / groupSize] += step * float(_mm_cvtsi128_si32(t));
    }
}

VEXLO_AVX2 float dot(const float *a, const float *b, int n) {
    // Two independent accumulators shorten the wait between fused multiply-adds. For n = 29 there
    // is one step of 16, one of 8 and five single products.
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), a1);
    }
    for (; i + 8 <= n; i += 8)
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
    float acc = hsum(_mm256_add_ps(a0, a1));
    for (; i < n; ++i)
        acc += a[i] * b[i];
    return acc;
}

VEXLO_AVX2 void axpy(float a, const float *x, float *y, int n) {
    // Updates y in place, eight floats at a time, and then the remaining n % 8 one by one.
    // Elements from n onwards are not touched.
    const __m256 av = _mm256_set1_ps(a);
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += a * x[i];
}

namespace {

// e^x for each lane, Cephes' single-precision polynomial after reducing x by
// multiples of ln 2 (about 2 ulp); x is clamped to [-88.37, 88.37].
VEXLO_AVX2 inline __m256 exp8(__m256 x) {
    // The clamp keeps n between -127 and 127, so the exponent built below stays in its field. At
    // the low end that field is 0 and the result is exactly 0, which also holds for an input of
    // minus infinity.
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-88.37626f)), _mm256_set1_ps(88.37626f));
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts. The first has so few significant bits that n times it is
    // exact, and the small second part restores the precision that a single constant would lose.
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    // Horner's scheme from the highest coefficient down; the last step multiplies by r² and adds r
    // + 1, leaving e^r for the small remainder r.
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // Builds 2^n directly from the bits of a float: for n = 3 the exponent field is 130, which
    // reads as 8.0.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

} // namespace

VEXLO_AVX2 void siluMul(const float *gate, const float *up, float *out, int n) {
    const __m256 one = _mm256_set1_ps(1.0f);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 g = _mm256_loadu_ps(gate + i);
        // The gate is multiplied by 1/(1 + e^-gate), so the exponential is taken of the negated
        // gate. A gate of 0 gives 0/2 and the output is 0 whatever up holds.
        const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), g));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_div_ps(g, _mm256_add_ps(one, e)), _mm256_loadu_ps(up + i)));
    }
    // The last one to seven elements go to the scalar function, which avoids reading or writing
    // past n.
    if (i < n)
        scalar::siluMul(gate + i, up + i, out + i, n - i);
}

VEXLO_AVX2 void softmax(float *x, int n) {
    // Starting from minus infinity lets the reduction below work for fewer than eight values: the
    // vector part then contributes nothing and the scalar loop finds the maximum.
    const __m256 negInf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    __m256 m8 = negInf;
    int i = 0;
    for (; i + 8 <= n; i += 8)
        m8 = _mm256_max_ps(m8, _mm256_loadu_ps(x + i));
    __m128 h = _mm_max_ps(_mm256_castps256_ps128(m8), _mm256_extractf128_ps(m8, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_movehdup_ps(h));
    float m = _mm_cvtss_f32(h);
    for (int j = i; j < n; ++j)
        m = std::max(m, x[j]);
    // With the maximum subtracted, finite scores give exponents of at most 0, so nothing
    // overflows, and the largest term is 1, which keeps the sum from vanishing. Two equal scores
    // become 1 and 1, and then 0.5 each.
    const __m256 mv = _mm256_set1_ps(m);
    __m256 sum8 = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
        const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv));
        _mm256_storeu_ps(x + i, e);
        sum8 = _mm256_add_ps(sum8, e);
    }
    float sum = hsum(sum8);
    // i continues where the vector loop stopped, and these terms join the same sum, so it has to
    // be complete before the scaling starts.
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - m);
        sum += x[i];
    }
    const __m256 inv = _mm256_set1_ps(1.0f / sum);
    for (i = 0; i + 8 <= n; i += 8)
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), inv));
    for (; i < n; ++i)
        x[i] *= 1.0f / sum;
}

namespace {

// gelu with the tanh approximation: tanh(u) = 1 - 2 / (1 + e^(2u)), so
// 1 + tanh(u) = 2 - 2 / (1 + e^(2u)).
VEXLO_AVX2 inline __m256 geluTanh8(__m256 v) {
    // For a large positive input e is huge, the quotient goes to 0 and the result is v itself. For
    // a large negative one the quotient goes to 2 and the result to 0.
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    const __m256 c = _mm256_set1_ps(0.7978845608028654f), k = _mm256_set1_ps(0.044715f);
    // One fused step forms v + k·v³ as (k·v)·(v·v) + v before the factor c is applied.
    const __m256 u = _mm256_mul_ps(c, _mm256_fmadd_ps(_mm256_mul_ps(k, v), _mm256_mul_ps(v, v), v));
    const __m256 e = exp8(_mm256_add_ps(u, u));
    const __m256 onePlusTanh = _mm256_sub_ps(two, _mm256_div_ps(two, _mm256_add_ps(one, e)));
    return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), onePlusTanh);
}

} // namespace

VEXLO_AVX2 void geluTanh(float *x, int n) {
    // Works in place. The remainder is passed on with its own pointer and length, so no element is
    // transformed twice.
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(x + i, geluTanh8(_mm256_loadu_ps(x + i)));
    if (i < n)
        scalar::geluTanh(x + i, n - i);
}

VEXLO_AVX2 void geluTanhMul(const float *gate, const float *up, float *out, int n) {
    // The activation is applied to gate alone and up only scales the result, in the vector part as
    // in the scalar tail.
    int i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_mul_ps(geluTanh8(_mm256_loadu_ps(gate + i)), _mm256_loadu_ps(up + i)));
    if (i < n)
        scalar::geluTanhMul(gate + i, up + i, out + i, n - i);
}

} // namespace vexlo::engine::avx2

#else

namespace vexlo::engine::avx2 {
// Without x86 the avx2 names still exist and forward to the scalar versions, so callers link and
// get the portable results.
void matmulRows(const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd) {
    scalar::matmulRows(w, x, n, y, rowBegin, rowEnd);
}
void matmulRowsInt8(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    scalar::matmulRowsInt8(w, x, y, rowBegin, rowEnd);
}
void quantizeActivationRow(const float *x, int cols, int groupSize, int8_t *q, int8_t *rest, float *scale, float *sum) {
    scalar::quantizeActivationRow(x, cols, groupSize, q, rest, scale, sum);
}
void matmulRowsPrompt(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    scalar::matmulRowsPrompt(w, x, y, rowBegin, rowEnd);
}
void quantizePromptRow(const float *x, int cols, int groupSize, int8_t *q, float *scale, float *sum) {
    scalar::quantizePromptRow(x, cols, groupSize, q, scale, sum);
}
// dot and axpy have their loops written out here because the scalar namespace declares no function
// of either name to forward to.
float dot(const float *a, const float *b, int n) {
    float acc = 0;
    for (int i = 0; i < n; ++i)
        acc += a[i] * b[i];
    return acc;
}
void axpy(float a, const float *x, float *y, int n) {
    for (int i = 0; i < n; ++i)
        y[i] += a * x[i];
}
void siluMul(const float *gate, const float *up, float *out, int n) { scalar::siluMul(gate, up, out, n); }
void geluTanhMul(const float *gate, const float *up, float *out, int n) { scalar::geluTanhMul(gate, up, out, n); }
void geluTanh(float *x, int n) { scalar::geluTanh(x, n); }
void softmax(float *x, int n) { scalar::softmax(x, n); }
} // namespace vexlo::engine::avx2

#endif
