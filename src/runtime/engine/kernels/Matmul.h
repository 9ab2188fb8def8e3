#pragma once

// Products of a weight matrix with activations: y = x · Wᵀ, for n rows of x
// (one per token): y[t·rows + r] = Σc W[r][c] · x[t·cols + c]. f32 accumulation;
// quantized weights are dequantized on the fly a group or a small tile at a
// time, never into a full copy.
//
// Two implementations share one signature over a range of output rows: a
// portable scalar one (the reference) and an AVX2/FMA one, chosen at run time
// (cpuSupportsAvx2()). Where the processor also has AVX-512 VNNI, the int8
// products below use it (Isa::Avx512: the AVX2 set with those products).
// VEXLO_ENGINE_ISA=scalar forces the portable set, =avx2 the AVX2 one.
// matmul() spreads the output rows over the thread pool.
//
// Int8 activations: with the AVX2 set, 4-bit weights (groups of 32, 64 or
// 128, rows a multiple of 64 inputs wide) meet x as two int8 numbers per input,
// per run of 32 inputs: x ≈ step·(254·q + rest), q the input rounded to 1/127
// of the run's largest value and rest what that leaves, rounded to 1/254 of q's
// step. A product is then integer multiply-adds of codes and int8 inputs,
// scaled once per run: no float conversion of the codes, so decoding reads the
// weights at the memory's speed. The rounding error is at most
// 1/64516 of the run's largest value (a single int8 number per input, 1/254,
// moved a tiny model's logits by up to 4 % of their range and changed its
// greedy tokens; the pair moves them by under 5e-3 of their range over a
// 530-token prompt, see tests/runtime/engine/reference/compare.py). The
// portable set stays float32 throughout.
//
// Prompt reading (more than one token) takes one int8 number per input
// instead, per weight group: x ≈ step·q, q the input rounded to 1/127 of the
// group's largest value (the prompt form below). The weights are then
// unpacked a tile at a time (packPromptTile: one code byte per input, four
// inputs of 16 rows, or 8 with AVX2, side by side) and each tile serves every
// token of the prompt: per four inputs, one multiply-add instruction per
// token covers all rows of the tile, and the scales apply once per group.
// Its error is that of an 8-bit-activation engine, judged by the reference
// comparison's low-precision tier; decoding keeps the pairs. One core of the
// 8-core test machine: the VNNI prompt kernel about 245 G multiply-adds/s,
// the pairs 55, the AVX2 prompt kernel 63, the float kernel 35.

#include "runtime/engine/weights/Matrix.h"

#include <cstdint>
#include <vector>

namespace vexlo::engine {

class ThreadPool;
struct KvView;

enum class Isa { Scalar, Avx2, Avx512 };

bool cpuSupportsAvx2();
bool cpuSupportsAvx512Vnni();
// AVX-512 BF16 dot products (with the VNNI set): float16 and bfloat16
// matrices meet many tokens' inputs rounded to bfloat16.
bool cpuSupportsAvx512Bf16();
// The implementation matmul() uses.
Isa activeIsa();
void setActiveIsa(Isa isa); // tests; falls back to what the processor supports

void matmul(ThreadPool &pool, const Matrix &w, const float *x, int n, float *y);

// Several products of the same input in one parallel pass (one barrier
// instead of one per matrix): y_i = x · W_iᵀ.
struct MatmulTarget {
    const Matrix *w;
    float *y;
};
void matmulMany(ThreadPool &pool, const MatmulTarget *targets, int count, const float *x, int n);

// Output rows in blocks of this many; a block is the unit of parallel work.
// A prompt's blocks are two of the tiled kernels' 16-row tiles, which run
// together (each token's activations loaded once for both): a task's share
// then never ends in a lone tile.
constexpr int kMatmulRowBlock = 16;
constexpr int matmulRowBlock(int tokens) { return tokens > 1 ? 2 * kMatmulRowBlock : kMatmulRowBlock; }
// Same, single-threaded with the given implementation (tests, tools).
void matmulRows(Isa isa, const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd);

// x[n, cols] as int8 pairs for the integer kernels (see above). Within each 64
// inputs the order of q and rest is: the even inputs of the first 32, the even
// ones of the second 32, then the odd ones likewise (the order of a 4-bit code
// byte's low and high halves). scale[t·cols/32 + b]: run b's step;
// sum[t·groups + g]: the rounded inputs' sum over weight group g, for the
// groups' bias terms.
constexpr int kInt8Rest = 254;
// Where input c sits in that order.
inline int int8Position(int c) {
    const int o = c & 63;
    return (c & ~63) + (o & 1) * 32 + (o >> 5) * 16 + ((o & 31) >> 1);
}
struct QuantizedActivations {
    int n = 0;
    int cols = 0;
    int groupSize = 0;
    std::vector<int8_t> q;
    std::vector<int8_t> rest;
    std::vector<float> scale;
    std::vector<float> sum;
    // One token, cols a multiple of 128, AVX-512 VNNI: q and rest again per
    // 128 inputs as [evens of the first 64, evens of the second 64, odds of
    // the first, odds of the second] (each 64 in the order above), so one
    // 64-byte load of a row's codes meets its inputs; steps: the four runs'
    // steps of each 128, each repeated four times. Empty otherwise.
    std::vector<int8_t> wideQ;
    std::vector<int8_t> wideRest;
    std::vector<float> wideSteps;
    // The prompt form: q one int8 per input in the inputs' order, rest empty,
    // scale[t·groups + g] group g's step, sum as above (step·Σq).
    bool prompt = false;
    // The bfloat16 form (16-bit matrices, more than two tokens, AVX-512
    // BF16): each token's inputs rounded to bfloat16 (to nearest even), rows
    // of cols rounded up to a multiple of 32 with zeros. Empty otherwise.
    std::vector<uint16_t> bf16;
};

// Whether the int8 kernels take this matrix.
bool int8Applies(const Matrix &w);
// Rounds x for matrices of the given group size; tokens spread over the pool.
// Both implementations give the same numbers.
void quantizeActivations(ThreadPool *pool, const float *x, int n, int cols, int groupSize, QuantizedActivations &out,
                         Isa isa = Isa::Scalar);
// The prompt form of x (see QuantizedActivations::prompt); both
// implementations give the same numbers.
void quantizePrompt(ThreadPool *pool, const float *x, int n, int cols, int groupSize, QuantizedActivations &out,
                    Isa isa = Isa::Scalar);

// The prompt kernels' tile: rows [r0, r0 + height) of a 4-bit matrix, one
// code byte per input; per four inputs (k) the rows' four bytes side by side,
// codes[(k·height + i)·4 + j] = code of row r0 + i, input 4k + j; scales and
// biases as floats, scales[g·height + i]. Rows past the matrix are zero.
void packPromptTile(const Matrix &w, int r0, int height, uint8_t *codes, float *scales, float *biases);
// Just the scales and biases of that tile.
void packPromptScales(const Matrix &w, int r0, int height, float *scales, float *biases);

// x prepared once for one or more products of the same input: quantized when
// the active kernels use int8 activations for a matrix of this shape, else
// the floats as they are. rows() then computes output rows [rowBegin, rowEnd)
// of x · wᵀ for any w of the same width (a matrix the quantized form does not
// fit takes the float kernel).
class MatmulInput {
public:
    MatmulInput(ThreadPool &pool, const Matrix &w, const float *x, int n);
    MatmulInput(ThreadPool &pool, const MatmulTarget *targets, int count, const float *x, int n);
    ~MatmulInput();
    MatmulInput(const MatmulInput &) = delete;
    MatmulInput &operator=(const MatmulInput &) = delete;

    void rows(const Matrix &w, float *y, int rowBegin, int rowEnd) const;

private:
    void prepare(ThreadPool &pool, const Matrix &w);
    Isa m_isa;
    const float *m_x;
    int m_n;
    QuantizedActivations *m_q = nullptr; // taken from a per-thread spare list
};

namespace scalar {
// The int8 product's definition (exact integer sums, then the scales).
void matmulRowsInt8(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd);
// One token's row of QuantizedActivations (q, rest: cols; scale: cols/32; sum: cols/groupSize).
void quantizeActivationRow(const float *x, int cols, int groupSize, int8_t *q, int8_t *rest, float *scale, float *sum);
// The prompt form's product (exact integer sums per group, then the scales)
// and one token's row of that form (q: cols; scale, sum: cols/groupSize).
void matmulRowsPrompt(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd);
void quantizePromptRow(const float *x, int cols, int groupSize, int8_t *q, float *scale, float *sum);
void matmulRows(const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd);
void siluMul(const float *gate, const float *up, float *out, int n);
void geluTanhMul(const float *gate, const float *up, float *out, int n);
void geluTanh(float *x, int n);
void softmax(float *x, int n);
}
namespace avx512 {
// The int8 product with vpdpbusd; the same integer sums as scalar's.
void matmulRowsInt8(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd);
// Fills x's wide form where it applies (see QuantizedActivations).
void widen(QuantizedActivations &x);
// The prompt form's product over packed tiles of 16 rows.
void matmulRowsPrompt(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd);
// A float16 or bfloat16 matrix (bf16Applies) with x's bfloat16 form: the
// rows packed as bfloat16 pairs, 16 rows side by side, through vdpbf16ps
// with float32 sums (a float16 matrix is rounded to bfloat16 as it is packed).
bool bf16Applies(const Matrix &w);
void toBf16(const float *x, int n, int cols, std::vector<uint16_t> &out);
void matmulRowsBf16(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd);
// One token's query heads [heads, headDim] that share a key head, against
// cache positions [first, first + count) (keys and values point at the key
// head's columns of a row; rows rowStride apart, slot p % capacity when
// ring): scores × scale, soft-capped when softcapValue > 0, softmax, then the
// weighted values into out [heads, headDim]. scores is scratch. With stats
// [heads, 2], each head's largest score and Σ exp(score − largest) go there,
// so parts of one attention over disjoint position ranges can be merged.
bool attentionApplies(int headDim);
void attendHeads(const float *q, int heads, int headDim, const float *keys, const float *values, size_t rowStride,
                 int64_t first, int count, int capacity, bool ring, float scale, float softcapValue, float *out,
                 std::vector<float> &scores, float *stats = nullptr);
// The same over key head kvh of a cache, its rows float or float16.
void attendCache(const float *q, int heads, int headDim, const KvView &kv, int kvHeads, int kvh, int64_t first,
                 int count, float scale, float softcapValue, float *out, std::vector<float> &scores,
                 float *stats = nullptr);
// Float16 rounding (nearest even; held at ±65504 beyond its range) and back.
void toHalf(const float *x, uint16_t *out, int n);
void fromHalf(const uint16_t *x, float *out, int n);
}
namespace avx2 {
void matmulRows(const Matrix &w, const float *x, int n, float *y, int rowBegin, int rowEnd);
void matmulRowsInt8(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd);
void quantizeActivationRow(const float *x, int cols, int groupSize, int8_t *q, int8_t *rest, float *scale, float *sum);
// The prompt form's product over packed tiles of 8 rows, and its rounding.
void matmulRowsPrompt(const Matrix &w, const QuantizedActivations &x, float *y, int rowBegin, int rowEnd);
void quantizePromptRow(const float *x, int cols, int groupSize, int8_t *q, float *scale, float *sum);
float dot(const float *a, const float *b, int n);
void axpy(float a, const float *x, float *y, int n);
// The gated activations of Ops.h with a polynomial e^x (a few ulp).
void siluMul(const float *gate, const float *up, float *out, int n);
void geluTanhMul(const float *gate, const float *up, float *out, int n);
void geluTanh(float *x, int n);
void softmax(float *x, int n);
}

// a·b over n floats, with the active implementation.
float dot(const float *a, const float *b, int n);
// y += a·x.
void axpy(float a, const float *x, float *y, int n);

} // namespace vexlo::engine
