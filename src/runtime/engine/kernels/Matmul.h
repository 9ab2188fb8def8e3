#pragma once

// Products of a weight matrix with activations: y = x · Wᵀ, for n rows of x
// (one per token): y[t·rows + r] = Σc W[r][c] · x[t·cols + c]. f32 accumulation;
// quantized weights are dequantized on the fly a group or a small tile at a
// time, never into a full copy.
//
// Two implementations share one signature over a range of output rows: a
// portable scalar one (the reference) and an AVX2/FMA one, chosen at run time
// (cpuSupportsAvx2()); VEXLO_ENGINE_ISA=scalar forces the portable one.
// matmul() spreads the output rows over the thread pool.

#include "runtime/engine/weights/Matrix.h"

namespace vexlo::engine {

class ThreadPool;

enum class Isa { Scalar, Avx2 };

bool cpuSupportsAvx2();
// The implementation matmul() uses.
Isa activeIsa();
void setActiveIsa(Isa isa); // tests; Avx2 only takes effect when supported

void matmul(ThreadPool &pool, const Matrix &w, const float *x, int n, float *y);

// Several products of the same input in one parallel pass (one barrier
// instead of one per matrix): y_i = x · W_iᵀ.
struct MatmulTarget {
    const Matrix *w;
    float *y;
};
void matmulMany(ThreadPool &pool, const MatmulTarget *targets, int count, const float *x, int n);

// Output rows in blocks of this many; a block is the unit of parallel work.
constexpr int kMatmulRowBlock = 16;
// Same, single-threaded with the given implementation (tests, tools).
void matmulRows(Isa isa, const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd);

namespace scalar {
void matmulRows(const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd);
void siluMul(const float *gate, const float *up, float *out, int n);
void geluTanhMul(const float *gate, const float *up, float *out, int n);
}
namespace avx2 {
void matmulRows(const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd);
float dot(const float *a, const float *b, int n);
void axpy(float a, const float *x, float *y, int n);
// The gated activations of Ops.h with a polynomial e^x (a few ulp).
void siluMul(const float *gate, const float *up, float *out, int n);
void geluTanhMul(const float *gate, const float *up, float *out, int n);
}

// a·b over n floats, with the active implementation.
float dot(const float *a, const float *b, int n);
// y += a·x.
void axpy(float a, const float *x, float *y, int n);

} // namespace vexlo::engine
