// AVX-512 VNNI products of 4-bit weights with int8 activation pairs (the
// QuantizedActivations of Matmul.h, in the same order the AVX2 kernel reads).
//
// One 512-bit register holds two rows' 32 code bytes of a 64-input chunk, the
// lower half row r and the upper half row r+1; the token's int8 inputs are the
// same 32 bytes broadcast to both halves. vpdpbusd then multiplies unsigned
// codes by signed inputs and adds four products into each int32 lane in one
// instruction (the AVX2 kernel needs two, at half the width), so each lane
// holds eight inputs of one 32-input run of one row: lanes 0–3 run 2m of row
// r, 4–7 run 2m+1, 8–15 the same for row r+1. The integer sums are those of
// the scalar definition; only the float accumulation order differs.
//
// One token (decoding) takes a wider form instead: its inputs are laid out
// again per 128 (widen()), so a single 64-byte load of one row's codes meets
// them, and the row's scales are converted sixteen at a time.
//
// Every function carries its own target attribute and runs only after
// cpuSupportsAvx512Vnni().

#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/KernelShared.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12's AVX-512 headers start some intrinsics from a deliberately
// undefined register, which its own warnings then flag.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vexlo::engine::avx512 {

namespace {

constexpr int kTokenBlock = 64;

using simd::hsum;

// One or two (count) consecutive scales as floats, in the low lanes.
template <DType T>
VEXLO_AVX512 inline __m128 loadScales(const void *p, size_t i, int count) {
    if constexpr (T == DType::F32) {
        const float *f = static_cast<const float *>(p) + i;
        return count == 2 ? _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(f)))
                          : _mm_set_ss(*f);
    } else {
        const uint16_t *h = static_cast<const uint16_t *>(p) + i;
        uint32_t bits = h[0];
        if (count == 2)
            bits |= uint32_t(h[1]) << 16;
        const __m128i v = _mm_cvtsi32_si128(int(bits));
        if constexpr (T == DType::BF16)
            return _mm_castsi128_ps(_mm_slli_epi32(_mm_cvtepu16_epi32(v), 16));
        else
            return _mm_cvtph_ps(v);
    }
}

// Row scales of chunk m for rows r and r+1, spread over the lanes as above:
// groups of 32 (Pair) give two values per row, larger groups one.
template <DType T, bool Pair>
VEXLO_AVX512 inline __m512 pairScales(const void *scales, size_t rowA, size_t rowB, int m, int chunkShift) {
    if constexpr (Pair) {
        const __m128 a = loadScales<T>(scales, rowA + size_t(2 * m), 2);
        const __m128 b = loadScales<T>(scales, rowB + size_t(2 * m), 2);
        const __m512 both = _mm512_castps128_ps512(_mm_movelh_ps(a, b)); // a0 a1 b0 b1
        return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3), both);
    } else {
        const size_t g = size_t(m >> chunkShift);
        const __m128 a = loadScales<T>(scales, rowA + g, 1);
        const __m128 b = loadScales<T>(scales, rowB + g, 1);
        const __m512 both = _mm512_castps128_ps512(_mm_unpacklo_ps(a, b)); // a b
        return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1), both);
    }
}

// A token's steps of runs 2m and 2m+1 for both halves.
VEXLO_AVX512 inline __m512 tokenSteps(const float *steps) {
    const __m512 two = _mm512_castps128_ps512(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(steps))));
    return _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1), two);
}

// Σg bias[g]·xsum[g] over one row's groups.
template <DType T>
VEXLO_AVX512 inline float biasDot(const void *biases, size_t base, const float *xsum, int groups) {
    __m512 acc = _mm512_setzero_ps();
    int g = 0;
    for (; g + 16 <= groups; g += 16) {
        __m512 b;
        if constexpr (T == DType::F32)
            b = _mm512_loadu_ps(static_cast<const float *>(biases) + base + size_t(g));
        else {
            const __m256i h =
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(static_cast<const uint16_t *>(biases) + base + g));
            if constexpr (T == DType::BF16)
                b = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
            else
                b = _mm512_cvtph_ps(h);
        }
        acc = _mm512_fmadd_ps(b, _mm512_loadu_ps(xsum + g), acc);
    }
    float total = _mm512_reduce_add_ps(acc);
    for (; g < groups; ++g)
        total += scaleAt(biases, T, base + size_t(g)) * xsum[g];
    return total;
}

// Rows [r0, r0 + 2·RP) × tokens [t0, t0 + TT), over the whole width. Single:
// just row r0 (RP 1), read into both halves and written once.
template <int RP, int TT, DType T, bool Pair, bool Single>
VEXLO_AVX512 void tile(const Matrix &w, int r0, const QuantizedActivations &x, int t0, float *y) {
    const int cols = w.cols;
    const int chunks = cols / 64;
    const int runs = cols / 32;
    const int groups = w.groupsPerRow();
    const int chunkShift = w.groupSize >= 128 ? 1 : 0;
    const size_t bytesPerRow = size_t(cols) / 2;
    const uint8_t *codes = static_cast<const uint8_t *>(w.data) + size_t(r0) * bytesPerRow;
    const __m512i low = _mm512_set1_epi8(0x0f);
    const __m512 restWeight = _mm512_set1_ps(float(kInt8Rest));
    const int8_t *xq = x.q.data() + size_t(t0) * size_t(cols);
    const int8_t *xr = x.rest.data() + size_t(t0) * size_t(cols);
    const float *xd = x.scale.data() + size_t(t0) * size_t(runs);
    __m512 acc[RP][TT];
#pragma GCC unroll 4
    for (int p = 0; p < RP; ++p)
#pragma GCC unroll 8
        for (int j = 0; j < TT; ++j)
            acc[p][j] = _mm512_setzero_ps();
    for (int m = 0; m < chunks; ++m) {
        // The rows' codes and scales of this chunk, then token by token the
        // inputs once each against every row pair.
        __m512i lo[RP], hi[RP];
        __m512 sv[RP];
#pragma GCC unroll 4
        for (int p = 0; p < RP; ++p) {
            const uint8_t *ca = codes + size_t(2 * p) * bytesPerRow + size_t(m) * 32;
            const uint8_t *cb = Single ? ca : ca + bytesPerRow;
            if constexpr (TT == 1) {
                // The same chunk of the next tile's rows: each row is a short
                // stream (cols / 2 bytes) that the hardware prefetcher barely
                // learns before it ends.
                const size_t ahead = size_t(2 * RP) * bytesPerRow;
                _mm_prefetch(reinterpret_cast<const char *>(ca + ahead), _MM_HINT_T0);
                _mm_prefetch(reinterpret_cast<const char *>(cb + ahead), _MM_HINT_T0);
            }
            const __m512i packed =
                _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(ca))),
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i *>(cb)), 1);
            lo[p] = _mm512_and_si512(packed, low);
            hi[p] = _mm512_and_si512(_mm512_srli_epi16(packed, 4), low);
            sv[p] = pairScales<T, Pair>(w.scales, size_t(r0 + 2 * p) * size_t(groups),
                                        size_t(r0 + 2 * p + (Single ? 0 : 1)) * size_t(groups), m, chunkShift);
        }
#pragma GCC unroll 8
        for (int j = 0; j < TT; ++j) {
            const __m512 dv = tokenSteps(xd + size_t(j) * size_t(runs) + size_t(2 * m));
            const size_t at = size_t(j) * size_t(cols) + size_t(m) * 64;
            const __m256i *q = reinterpret_cast<const __m256i *>(xq + at);
            const __m256i *rq = reinterpret_cast<const __m256i *>(xr + at);
            const __m512i qe = _mm512_broadcast_i64x4(_mm256_loadu_si256(q));
            const __m512i qo = _mm512_broadcast_i64x4(_mm256_loadu_si256(q + 1));
            const __m512i re = _mm512_broadcast_i64x4(_mm256_loadu_si256(rq));
            const __m512i ro = _mm512_broadcast_i64x4(_mm256_loadu_si256(rq + 1));
#pragma GCC unroll 4
            for (int p = 0; p < RP; ++p) {
                const __m512i main = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), lo[p], qe), hi[p], qo);
                const __m512i rest = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), lo[p], re), hi[p], ro);
                // |main| ≤ 8·15·127, so 254·main + rest is exact in float.
                const __m512 sums =
                    _mm512_fmadd_ps(_mm512_cvtepi32_ps(main), restWeight, _mm512_cvtepi32_ps(rest));
                acc[p][j] = _mm512_fmadd_ps(sums, _mm512_mul_ps(sv[p], dv), acc[p][j]);
            }
        }
    }
#pragma GCC unroll 4
    for (int p = 0; p < RP; ++p)
#pragma GCC unroll 8
        for (int j = 0; j < TT; ++j) {
            const float *xsum = x.sum.data() + size_t(t0 + j) * size_t(groups);
            float *yt = y + size_t(t0 + j) * size_t(w.rows) + size_t(r0 + 2 * p);
            const int ra = r0 + 2 * p;
            yt[0] = hsum(_mm512_castps512_ps256(acc[p][j])) +
                    biasDot<T>(w.biases, size_t(ra) * size_t(groups), xsum, groups);
            if (!Single)
                yt[1] = hsum(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(acc[p][j]), 1))) +
                        biasDot<T>(w.biases, size_t(ra + 1) * size_t(groups), xsum, groups);
        }
}

template <int RP, DType T, bool Pair, bool Single = false>
VEXLO_AVX512 void tokens(const Matrix &w, int r, const QuantizedActivations &x, int t0, int t1, float *y) {
    int t = t0;
    for (; t + 6 <= t1; t += 6)
        tile<RP, 6, T, Pair, Single>(w, r, x, t, y);
    switch (t1 - t) {
    case 5: tile<RP, 5, T, Pair, Single>(w, r, x, t, y); break;
    case 4: tile<RP, 4, T, Pair, Single>(w, r, x, t, y); break;
    case 3: tile<RP, 3, T, Pair, Single>(w, r, x, t, y); break;
    case 2: tile<RP, 2, T, Pair, Single>(w, r, x, t, y); break;
    case 1: tile<RP, 1, T, Pair, Single>(w, r, x, t, y); break;
    default: break;
    }
}

template <DType T, bool Pair>
VEXLO_AVX512 void rowsInt8(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    const int n = x.n;
    // A block of tokens' inputs stays in the core's cache while every row of
    // the range passes over it; the rows' codes stay in L1 across the block.
    const int tokenBlock = n == 1 ? 1 : std::clamp((256 << 10) / (2 * w.cols), 8, kTokenBlock);
    for (int t0 = 0; t0 < n; t0 += tokenBlock) {
        const int t1 = std::min(n, t0 + tokenBlock);
        int r = rowBegin;
        for (; r + 4 <= rowEnd; r += 4)
            tokens<2, T, Pair>(w, r, x, t0, t1, y);
        for (; r + 2 <= rowEnd; r += 2)
            tokens<1, T, Pair>(w, r, x, t0, t1, y);
        if (r < rowEnd)
            tokens<1, T, Pair, true>(w, r, x, t0, t1, y);
    }
}

// One token against R rows from r0, with x in its wide form: per 128 inputs
// a row's 64 code bytes are one load, lanes 4k..4k+3 holding run k of the
// 128. Groups of 32, 64 or 128 give four, two or one scale per 128.
// Sixteen consecutive scales of a row as floats (fewer at the row's end).
template <DType T>
VEXLO_AVX512 inline __m512 sixteenScales(const void *scales, size_t at, int count) {
    const __mmask16 keep = __mmask16(count >= 16 ? 0xffff : (1u << count) - 1u);
    if constexpr (T == DType::F32)
        return _mm512_maskz_loadu_ps(keep, static_cast<const float *>(scales) + at);
    else {
        const __m256i h = _mm256_maskz_loadu_epi16(keep, static_cast<const uint16_t *>(scales) + at);
        if constexpr (T == DType::BF16)
            return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        else
            return _mm512_cvtph_ps(h);
    }
}

template <int R, DType T, int GroupSize>
VEXLO_AVX512 void wideRows(const Matrix &w, int r0, const QuantizedActivations &x, float *y, size_t ahead) {
    const int cols = w.cols;
    const int blocks = cols / 128;
    const int groups = w.groupsPerRow();
    const size_t bytesPerRow = size_t(cols) / 2;
    const uint8_t *codes = static_cast<const uint8_t *>(w.data) + size_t(r0) * bytesPerRow;
    const __m512i low = _mm512_set1_epi8(0x0f);
    const __m512 restWeight = _mm512_set1_ps(float(kInt8Rest));
    // Which of sixteen scales each lane takes for the batch's first block;
    // the next block's are kScalesPerBlock further on.
    constexpr int kScalesPerBlock = 128 / GroupSize;
    constexpr int kBlocksPerBatch = 16 / kScalesPerBlock;
    const __m512i first = GroupSize == 32   ? _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3)
                          : GroupSize == 64 ? _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1)
                                            : _mm512_setzero_si512();
    const __m512i step = _mm512_set1_epi32(kScalesPerBlock);
    __m512 acc[R];
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
        acc[i] = _mm512_setzero_ps();
    for (int b0 = 0; b0 < blocks; b0 += kBlocksPerBatch) {
        __m512 batch[R];
#pragma GCC unroll 8
        for (int i = 0; i < R; ++i)
            batch[i] = sixteenScales<T>(w.scales, size_t(r0 + i) * size_t(groups) + size_t(b0) * kScalesPerBlock,
                                        groups - b0 * kScalesPerBlock);
        __m512i pick = first;
        const int b1 = std::min(blocks, b0 + kBlocksPerBatch);
        for (int b = b0; b < b1; ++b, pick = _mm512_add_epi32(pick, step)) {
            const __m512i qe = _mm512_loadu_si512(x.wideQ.data() + size_t(b) * 128);
            const __m512i qo = _mm512_loadu_si512(x.wideQ.data() + size_t(b) * 128 + 64);
            const __m512i re = _mm512_loadu_si512(x.wideRest.data() + size_t(b) * 128);
            const __m512i ro = _mm512_loadu_si512(x.wideRest.data() + size_t(b) * 128 + 64);
            const __m512 dv = _mm512_loadu_ps(x.wideSteps.data() + size_t(b) * 16);
#pragma GCC unroll 8
            for (int i = 0; i < R; ++i) {
                const uint8_t *c = codes + size_t(i) * bytesPerRow + size_t(b) * 64;
                _mm_prefetch(reinterpret_cast<const char *>(c + ahead), _MM_HINT_T0);
                const __m512i packed = _mm512_loadu_si512(c);
                const __m512i lo = _mm512_and_si512(packed, low);
                const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(packed, 4), low);
                const __m512 sv = _mm512_permutexvar_ps(pick, batch[i]);
                __m512i main = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, qe);
                main = _mm512_dpbusd_epi32(main, hi, qo);
                __m512i rest = _mm512_dpbusd_epi32(_mm512_setzero_si512(), lo, re);
                rest = _mm512_dpbusd_epi32(rest, hi, ro);
                const __m512 sums =
                    _mm512_fmadd_ps(_mm512_cvtepi32_ps(main), restWeight, _mm512_cvtepi32_ps(rest));
                acc[i] = _mm512_fmadd_ps(sums, _mm512_mul_ps(sv, dv), acc[i]);
            }
        }
    }
#pragma GCC unroll 8
    for (int i = 0; i < R; ++i)
        y[r0 + i] = _mm512_reduce_add_ps(acc[i]) +
                    biasDot<T>(w.biases, size_t(r0 + i) * size_t(groups), x.sum.data(), groups);
}

template <DType T, int GroupSize>
VEXLO_AVX512 void wideProduct(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    constexpr int kRows = 8;
    // The same blocks of the next rows: each row is a short stream (cols / 2
    // bytes) that the hardware prefetcher barely learns before it ends.
    const size_t ahead = size_t(kRows) * size_t(w.cols) / 2;
    int r = rowBegin;
    for (; r + kRows <= rowEnd; r += kRows)
        wideRows<kRows, T, GroupSize>(w, r, x, y, ahead);
    for (; r < rowEnd; ++r)
        wideRows<1, T, GroupSize>(w, r, x, y, ahead);
}

template <DType T>
VEXLO_AVX512 void wideProduct(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    if (w.groupSize == 32)
        wideProduct<T, 32>(w, x, y, rowBegin, rowEnd);
    else if (w.groupSize == 64)
        wideProduct<T, 64>(w, x, y, rowBegin, rowEnd);
    else
        wideProduct<T, 128>(w, x, y, rowBegin, rowEnd);
}

// Rows [rowBegin, rowEnd) as packed tiles of 16, two at a time while more
// than 16 rows remain: pack(p, r0) fills tile p with the rows from r0, then
// run.template operator()<tiles>(r, keep) multiplies them, keep[p] masking
// tile p's rows past rowEnd.
template <class Pack, class Run>
inline void overTilePairs(int rowBegin, int rowEnd, Pack &&pack, Run &&run) {
    constexpr int kHeight = 16;
    auto mask = [&](int r0) {
        const int left = std::clamp(rowEnd - r0, 0, kHeight);
        return __mmask16(left >= kHeight ? 0xffff : (1u << left) - 1u);
    };
    for (int r = rowBegin; r < rowEnd; r += 2 * kHeight) {
        const int tiles = rowEnd - r > kHeight ? 2 : 1;
        for (int p = 0; p < tiles; ++p)
            pack(p, r + p * kHeight);
        const __mmask16 keep[2] = {mask(r), mask(r + kHeight)};
        if (tiles == 2)
            run.template operator()<2>(r, keep);
        else
            run.template operator()<1>(r, keep);
    }
}

// tile.template operator()<TT>(t0) over tokens [0, n): Wide at a time, then
// four, then one.
template <int Wide, class Tile>
inline void overTokenTiles(int n, Tile &&tile) {
    int t = 0;
    for (; t + Wide <= n; t += Wide)
        tile.template operator()<Wide>(t);
    for (; t + 4 <= n; t += 4)
        tile.template operator()<4>(t);
    for (; t < n; ++t)
        tile.template operator()<1>(t);
}

// acc += the products of unsigned bytes a with signed bytes b, four per lane,
// in acc's own register: written with the intrinsic, GCC 12 copies every
// accumulator of promptTile's loop to another register and back each step.
VEXLO_AVX512 inline void dpbusd(__m512i &acc, __m512i a, __m512i b) {
    asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
}

// Prompt form: RR packed tiles of 16 rows (one 64-byte vector per four
// inputs) against TT tokens; lane i of a sum is row i of its tile. Per four
// inputs each tile's vector meets each token's four int8 inputs broadcast, so
// one vpdpbusd does 64 multiply-adds; the integer sums convert once per
// group, scaled by the rows' and the token's steps, and the groups' bias
// terms add the token's sums.
template <int RR, int TT>
VEXLO_AVX512 void promptTile(const uint8_t *codes, const float *scales, const float *biases, size_t tileBytes,
                             size_t tileFloats, const QuantizedActivations &x, int t0, float *y, int rows, int r0,
                             const __mmask16 *keep) {
    const int cols = x.cols;
    const int groups = cols / x.groupSize;
    const int stepsPerGroup = x.groupSize / 4;
    __m512 acc[RR][TT];
#pragma GCC unroll 2
    for (int p = 0; p < RR; ++p)
#pragma GCC unroll 8
        for (int j = 0; j < TT; ++j)
            acc[p][j] = _mm512_setzero_ps();
    const int8_t *xq = x.q.data() + size_t(t0) * size_t(cols);
    for (int g = 0; g < groups; ++g) {
        __m512i sums[RR][TT];
#pragma GCC unroll 2
        for (int p = 0; p < RR; ++p)
#pragma GCC unroll 8
            for (int j = 0; j < TT; ++j)
                sums[p][j] = _mm512_setzero_si512();
        const uint8_t *c = codes + size_t(g) * size_t(stepsPerGroup) * 64;
        const int8_t *xg = xq + size_t(g) * size_t(x.groupSize);
        for (int k = 0; k < stepsPerGroup; ++k) {
            __m512i wv[RR];
#pragma GCC unroll 2
            for (int p = 0; p < RR; ++p)
                wv[p] = _mm512_loadu_si512(c + size_t(p) * tileBytes + size_t(k) * 64);
#pragma GCC unroll 8
            for (int j = 0; j < TT; ++j) {
                int32_t four;
                std::memcpy(&four, xg + size_t(j) * size_t(cols) + size_t(k) * 4, 4);
                const __m512i xv = _mm512_set1_epi32(four);
#pragma GCC unroll 2
                for (int p = 0; p < RR; ++p)
                    dpbusd(sums[p][j], wv[p], xv);
            }
        }
#pragma GCC unroll 2
        for (int p = 0; p < RR; ++p) {
            const __m512 sv = _mm512_loadu_ps(scales + size_t(p) * tileFloats + size_t(g) * 16);
            const __m512 bv = _mm512_loadu_ps(biases + size_t(p) * tileFloats + size_t(g) * 16);
#pragma GCC unroll 8
            for (int j = 0; j < TT; ++j) {
                const size_t xi = size_t(t0 + j) * size_t(groups) + size_t(g);
                acc[p][j] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(sums[p][j]),
                                            _mm512_mul_ps(sv, _mm512_set1_ps(x.scale[xi])), acc[p][j]);
                acc[p][j] = _mm512_fmadd_ps(bv, _mm512_set1_ps(x.sum[xi]), acc[p][j]);
            }
        }
    }
#pragma GCC unroll 2
    for (int p = 0; p < RR; ++p)
#pragma GCC unroll 8
        for (int j = 0; j < TT; ++j)
            _mm512_mask_storeu_ps(y + size_t(t0 + j) * size_t(rows) + size_t(r0 + 16 * p), keep[p], acc[p][j]);
}


// Stores the 16 × 16 transpose of r's four-byte words: word k of r[i] goes
// to out + (k·16 + i)·4.
VEXLO_AVX512 inline void transposeWords(const __m512i (&r)[16], uint8_t *out) {
    __m512i t[16], u[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 16; i += 4) {
        u[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    // u[4g + e], lane l: rows 4g..4g+3 of word 4l + e.
    __m512i *to = reinterpret_cast<__m512i *>(out);
    for (int e = 0; e < 4; ++e) {
        const __m512i v0 = _mm512_shuffle_i32x4(u[e], u[4 + e], 0x44);
        const __m512i v1 = _mm512_shuffle_i32x4(u[e], u[4 + e], 0xee);
        const __m512i v2 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0x44);
        const __m512i v3 = _mm512_shuffle_i32x4(u[8 + e], u[12 + e], 0xee);
        _mm512_storeu_si512(to + e, _mm512_shuffle_i32x4(v0, v2, 0x88));
        _mm512_storeu_si512(to + 4 + e, _mm512_shuffle_i32x4(v0, v2, 0xdd));
        _mm512_storeu_si512(to + 8 + e, _mm512_shuffle_i32x4(v1, v3, 0x88));
        _mm512_storeu_si512(to + 12 + e, _mm512_shuffle_i32x4(v1, v3, 0xdd));
    }
}

// packPromptTile's layout for 16 rows, 64 inputs at a time: each row's 32
// code bytes widen to 64 (one per input, in order), then a 16 × 16 transpose
// of their four-byte words puts the rows side by side.
VEXLO_AVX512 void packTile16(const Matrix &w, int r0, uint8_t *codes) {
    const size_t bytesPerRow = size_t(w.cols) / 2;
    const uint8_t *base = static_cast<const uint8_t *>(w.data);
    const __m512i lowNibble = _mm512_set1_epi16(0x000f), highNibble = _mm512_set1_epi16(0x0f00);
    const int present = std::clamp(w.rows - r0, 0, 16);
    for (int b = 0; b < w.cols / 64; ++b) {
        __m512i r[16];
        for (int i = 0; i < 16; ++i) {
            if (i >= present) {
                r[i] = _mm512_setzero_si512();
                continue;
            }
            const __m512i x = _mm512_cvtepu8_epi16(_mm256_loadu_si256(
                reinterpret_cast<const __m256i *>(base + size_t(r0 + i) * bytesPerRow + size_t(b) * 32)));
            r[i] = _mm512_or_si512(_mm512_and_si512(x, lowNibble), _mm512_and_si512(_mm512_slli_epi16(x, 4), highNibble));
        }
        transposeWords(r, codes + size_t(b) * 16 * 64);
    }
}

} // namespace

VEXLO_AVX512 void matmulRowsPrompt(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin,
                                   int rowEnd) {
    constexpr int kHeight = 16;
    const size_t tileBytes = size_t(w.cols) * kHeight;
    const size_t tileFloats = size_t(w.groupsPerRow()) * kHeight;
    thread_local std::vector<uint8_t> codes;
    thread_local std::vector<float> scales, biases;
    codes.resize(2 * tileBytes);
    scales.resize(2 * tileFloats);
    biases.resize(2 * tileFloats);
    overTilePairs(
        rowBegin, rowEnd,
        [&](int p, int r0) {
            packTile16(w, r0, codes.data() + size_t(p) * tileBytes);
            packPromptScales(w, r0, kHeight, scales.data() + size_t(p) * tileFloats,
                             biases.data() + size_t(p) * tileFloats);
        },
        [&]<int RR>(int r0, const __mmask16 *keep) {
            overTokenTiles<RR == 2 ? 6 : 12>(x.n, [&]<int TT>(int t0) {
                promptTile<RR, TT>(codes.data(), scales.data(), biases.data(), tileBytes, tileFloats, x, t0, y, w.rows,
                                   r0, keep);
            });
        });
}

namespace {

#define VEXLO_AVX512_BF16 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx512bf16,avx2,fma,f16c")))

VEXLO_AVX512_BF16 inline void dpbf16(__m512 &acc, __m512i a, __m512i b) {
    asm("vdpbf16ps %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b));
}

// Inputs rounded up to whole blocks of 32.
inline int paddedCols(int cols) { return (cols + 31) / 32 * 32; }

// Rows [r0, r0 + 16) of a 16-bit matrix as bfloat16 pairs: per two inputs k
// the 16 rows' pairs side by side (out + (k·16 + i)·4), zero past the
// matrix's rows and columns.
VEXLO_AVX512_BF16 void packBf16Tile(const Matrix &w, int r0, uint8_t *out) {
    const int cols = w.cols;
    const uint16_t *base = static_cast<const uint16_t *>(w.data);
    const int present = std::clamp(w.rows - r0, 0, 16);
    const bool half = w.kind == MatrixKind::F16;
    for (int b = 0; b < paddedCols(cols) / 32; ++b) {
        const int count = std::min(32, cols - b * 32);
        const __mmask32 keep = count >= 32 ? ~__mmask32(0) : (__mmask32(1) << count) - 1;
        __m512i r[16];
        for (int i = 0; i < 16; ++i) {
            if (i >= present) {
                r[i] = _mm512_setzero_si512();
                continue;
            }
            const uint16_t *src = base + size_t(r0 + i) * size_t(cols) + size_t(b) * 32;
            if (half) {
                const __m512 lo = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(__mmask16(keep), src));
                const __m512 hi = _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(__mmask16(keep >> 16), src + 16));
                r[i] = reinterpret_cast<__m512i>(_mm512_cvtne2ps_pbh(hi, lo));
            } else {
                r[i] = _mm512_maskz_loadu_epi16(keep, src);
            }
        }
        transposeWords(r, out + size_t(b) * 16 * 64);
    }
}

// RR packed tiles of 16 rows against TT tokens: per two inputs one vdpbf16ps
// per tile and token (32 multiply-adds), float32 sums.
template <int RR, int TT>
VEXLO_AVX512_BF16 void bf16Tile(const uint8_t *tiles, size_t tileBytes, const uint16_t *x, int stride, int t0,
                                float *y, int rows, int r0, const __mmask16 *keep) {
    __m512 acc[RR][TT];
#pragma GCC unroll 2
    for (int p = 0; p < RR; ++p)
#pragma GCC unroll 12
        for (int j = 0; j < TT; ++j)
            acc[p][j] = _mm512_setzero_ps();
    const uint16_t *xt = x + size_t(t0) * size_t(stride);
    for (int k = 0; k < stride / 2; ++k) {
        __m512i wv[RR];
#pragma GCC unroll 2
        for (int p = 0; p < RR; ++p)
            wv[p] = _mm512_loadu_si512(tiles + size_t(p) * tileBytes + size_t(k) * 64);
#pragma GCC unroll 12
        for (int j = 0; j < TT; ++j) {
            int32_t two;
            std::memcpy(&two, xt + size_t(j) * size_t(stride) + size_t(2 * k), 4);
            const __m512i xv = _mm512_set1_epi32(two);
#pragma GCC unroll 2
            for (int p = 0; p < RR; ++p)
                dpbf16(acc[p][j], wv[p], xv);
        }
    }
#pragma GCC unroll 2
    for (int p = 0; p < RR; ++p)
#pragma GCC unroll 12
        for (int j = 0; j < TT; ++j)
            _mm512_mask_storeu_ps(y + size_t(t0 + j) * size_t(rows) + size_t(r0 + 16 * p), keep[p], acc[p][j]);
}


} // namespace

bool bf16Applies(const Matrix &w) { return w.kind == MatrixKind::F16 || w.kind == MatrixKind::BF16; }

VEXLO_AVX512_BF16 void toBf16(const float *x, int n, int cols, std::vector<uint16_t> &out) {
    const int stride = paddedCols(cols);
    out.assign(size_t(n) * size_t(stride), 0);
    for (int t = 0; t < n; ++t) {
        const float *xt = x + size_t(t) * size_t(cols);
        uint16_t *o = out.data() + size_t(t) * size_t(stride);
        int c = 0;
        for (; c + 16 <= cols; c += 16)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(o + c),
                                reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(_mm512_loadu_ps(xt + c))));
        if (c < cols) {
            const __mmask16 keep = __mmask16((1u << (cols - c)) - 1u);
            _mm256_mask_storeu_epi16(o + c, keep,
                                     reinterpret_cast<__m256i>(_mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(keep, xt + c))));
        }
    }
}

VEXLO_AVX512_BF16 void matmulRowsBf16(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin,
                                      int rowEnd) {
    const size_t tileBytes = size_t(paddedCols(w.cols)) * 16 * 2;
    const int stride = paddedCols(x.cols);
    thread_local std::vector<uint8_t> tiles;
    tiles.resize(2 * tileBytes);
    overTilePairs(
        rowBegin, rowEnd, [&](int p, int r0) { packBf16Tile(w, r0, tiles.data() + size_t(p) * tileBytes); },
        [&]<int RR>(int r0, const __mmask16 *keep) {
            overTokenTiles<RR == 2 ? 12 : 24>(x.n, [&]<int TT>(int t0) {
                bf16Tile<RR, TT>(tiles.data(), tileBytes, x.bf16.data(), stride, t0, y, w.rows, r0, keep);
            });
        });
}

VEXLO_AVX512 void widen(QuantizedActivations &x) {
    if (x.n != 1 || x.cols % 128 != 0) {
        x.wideQ.clear();
        return;
    }
    const int blocks = x.cols / 128;
    x.wideQ.resize(size_t(x.cols));
    x.wideRest.resize(size_t(x.cols));
    x.wideSteps.resize(size_t(blocks) * 16);
    for (int b = 0; b < blocks; ++b) {
        for (int half = 0; half < 2; ++half) // evens, then odds
            for (int c = 0; c < 2; ++c) {    // of each 64-input chunk
                const size_t from = size_t(b) * 128 + size_t(c) * 64 + size_t(half) * 32;
                const size_t to = size_t(b) * 128 + size_t(half) * 64 + size_t(c) * 32;
                std::memcpy(x.wideQ.data() + to, x.q.data() + from, 32);
                std::memcpy(x.wideRest.data() + to, x.rest.data() + from, 32);
            }
        for (int k = 0; k < 16; ++k)
            x.wideSteps[size_t(b) * 16 + size_t(k)] = x.scale[size_t(b) * 4 + size_t(k / 4)];
    }
}

VEXLO_AVX512 void matmulRowsInt8(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    if (!x.wideQ.empty() && x.n == 1 && size_t(w.cols) == x.wideQ.size()) {
        switch (w.scaleType) {
        case DType::BF16: return wideProduct<DType::BF16>(w, x, y, rowBegin, rowEnd);
        case DType::F16: return wideProduct<DType::F16>(w, x, y, rowBegin, rowEnd);
        default: return wideProduct<DType::F32>(w, x, y, rowBegin, rowEnd);
        }
    }
    byScales(w, [&]<DType T, bool Pair>() { rowsInt8<T, Pair>(w, x, y, rowBegin, rowEnd); });
}

} // namespace vexlo::engine::avx512

#pragma GCC diagnostic pop

#else

namespace vexlo::engine::avx512 {
void matmulRowsInt8(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    scalar::matmulRowsInt8(w, x, y, rowBegin, rowEnd);
}
void widen(QuantizedActivations &x) { x.wideQ.clear(); }
void matmulRowsPrompt(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd) {
    scalar::matmulRowsPrompt(w, x, y, rowBegin, rowEnd);
}
bool bf16Applies(const Matrix &) { return false; }
void toBf16(const float *, int, int, std::vector<uint16_t> &out) { out.clear(); }
void matmulRowsBf16(const Matrix &, const QuantizedActivations &, float *, int, int) {}
} // namespace vexlo::engine::avx512

#endif
