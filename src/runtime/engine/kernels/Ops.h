#pragma once

// Element-wise and row-wise kernels the architectures compose: norms, rotary
// positions, activations, attention over a KV cache, short causal
// convolution. Rows are contiguous; sizes are in floats.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexlo::engine {

class ThreadPool;

// out = x / rms(x) · (offset + w), per row of dim. offset is 0 for the usual
// RMSNorm and 1 for the (1 + w) form; w may be null (no weight). out may be x.
void rmsNorm(const float *x, const float *w, float *out, int rows, int dim, float eps, float offset = 0.0f);

// Rotary position embedding in the half-split layout (element i pairs with
// i + rotaryDim/2), over the first rotaryDim elements of each of heads vectors
// of headDim (rotaryDim ≤ 1024). invFreq holds rotaryDim/2 frequencies (see ropeFrequencies).
void applyRope(float *x, int heads, int headDim, int rotaryDim, const float *invFreq, double position);
// base^(−2i/rotaryDim) / scalingFactor for i < rotaryDim/2 (linear scaling).
std::vector<float> ropeFrequencies(int rotaryDim, double base, double linearFactor = 1.0);

void silu(float *x, int n);
void geluTanh(float *x, int n);                   // gelu with the tanh approximation
// The gated forms run in AVX2 when activeIsa() says so (a polynomial e^x,
// within a few ulp of the portable std::exp/std::tanh ones in scalar::).
void siluMul(const float *gate, const float *up, float *out, int n);     // silu(gate)·up
void geluTanhMul(const float *gate, const float *up, float *out, int n); // gelu_tanh(gate)·up
void sigmoid(float *x, int n);
void softplus(float *x, int n);
void add(float *y, const float *x, int n); // y += x
// Over a prompt's rows these run in parallel on the pool (in a single task
// for a token or two); each element gets the same arithmetic as above.
void rmsNorm(ThreadPool &pool, const float *x, const float *w, float *out, int rows, int dim, float eps,
             float offset = 0.0f);
void add(ThreadPool &pool, float *y, const float *x, size_t n);
void mul(float *y, const float *x, int n); // y ·= x
void scale(float *y, float s, int n);
// x / max(‖x‖, eps)... as x · rsqrt(Σx² + eps) per row.
void l2Norm(float *x, int rows, int dim, float eps);
void softmax(float *x, int n);
// tanh(x / cap) · cap, when cap > 0.
void softcap(float *x, int n, float cap);

// Attention of n query rows against a cache.
//   q: [n, heads, headDim]; out: [n, heads, headDim].
//   keys/values(slot) give [kvHeads, headDim] rows of the cache; slot(p) is where
//   position p lives (a ring for sliding windows).
//   Query t sits at position firstPosition + t and sees positions p with
//   p ≤ its own and, when window > 0, p > its own − window.
struct KvView {
    const float *keys = nullptr;   // [capacity, kvHeads, headDim]
    const float *values = nullptr; // [capacity, kvHeads, headDim]
    int capacity = 0;              // slots; position p is at p % capacity when ring
    bool ring = false;
    // A float16 cache (the AVX-512 path) in the same layout; keys/values are then null.
    const uint16_t *halfKeys = nullptr;
    const uint16_t *halfValues = nullptr;
    size_t slot(int64_t p) const { return size_t(ring ? p % capacity : p); }
};
void attention(ThreadPool &pool, const float *q, int n, int heads, int kvHeads, int headDim, const KvView &kv,
               int64_t firstPosition, int window, float scale, float *out, float softcapValue = 0.0f);

// Depthwise causal convolution of width kernelSize over channels, one step at a
// time per row: state holds the previous kernelSize − 1 inputs [k−1, channels]
// and is updated. weight: [channels, kernelSize]. x, out: [n, channels].
void causalConv1d(const float *x, int n, int channels, const float *weight, int kernelSize, float *state, float *out);
// The same for channels [c0, c1) only (rows keep their full width), so tasks
// can take disjoint ranges of one convolution.
void causalConv1dChannels(const float *x, int n, int channels, int c0, int c1, const float *weight, int kernelSize,
                          float *state, float *out);

} // namespace vexlo::engine
