#pragma once

// Pieces the AVX2 and AVX-512 kernels share.

#include "runtime/engine/weights/Matrix.h"

namespace vexlo::engine {

// Runs f.template operator()<T, Pair>() for the matrix's scale type T and
// whether its groups are 32 inputs wide (Pair: two scales per 64 inputs).
template <class F>
inline void byScales(const Matrix &w, F &&f) {
    const bool pair = w.groupSize == 32;
    switch (w.scaleType) {
    case DType::BF16:
        return pair ? f.template operator()<DType::BF16, true>() : f.template operator()<DType::BF16, false>();
    case DType::F16:
        return pair ? f.template operator()<DType::F16, true>() : f.template operator()<DType::F16, false>();
    default:
        return pair ? f.template operator()<DType::F32, true>() : f.template operator()<DType::F32, false>();
    }
}

} // namespace vexlo::engine

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// The AVX-512 kernels' target: VNNI for the int8 products, AVX2 and F16C beside.
#define VEXLO_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni,avx2,fma,f16c")))

namespace vexlo::engine::simd {

// The sum of a 256-bit vector's eight floats (inlined into callers whose
// target includes AVX2).
__attribute__((target("avx2,fma"))) inline float hsum(__m256 v) {
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    __m128 sh = _mm_movehdup_ps(lo);
    __m128 s = _mm_add_ps(lo, sh);
    sh = _mm_movehl_ps(sh, s);
    s = _mm_add_ss(s, sh);
    return _mm_cvtss_f32(s);
}

} // namespace vexlo::engine::simd

#endif
