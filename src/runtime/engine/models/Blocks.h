#pragma once

// Building blocks shared by the architectures: a linear layer (optionally with
// bias), the token embedding (which can serve as the tied output head), a
// grouped-query attention layer with optional QK norms, rotary positions and a
// sliding window, and the gated feed-forward layer.
//
// Every block works on n token rows at once; scratch space comes from the
// InferenceState's buffers (indices below kScratchFirstFree are the blocks').

#include "runtime/engine/models/ModelConfig.h"
#include "runtime/engine/session/Caches.h"
#include "runtime/engine/weights/Matrix.h"
#include "runtime/engine/weights/SafeTensors.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace vexlo::engine {

class ThreadPool;

constexpr size_t kScratchFirstFree = 8;

struct Linear {
    Matrix weight;
    std::vector<float> bias; // empty: none

    int in() const { return weight.cols; }
    int out() const { return weight.rows; }
    // y[n, out] = x[n, in] · Wᵀ (+ bias)
    void apply(ThreadPool &pool, const float *x, int n, float *y) const;
    uint64_t bytes() const { return weight.bytes() + bias.size() * sizeof(float); }
};

// Several linear layers of the same input in one parallel pass (the input
// rounded once, one wait for the workers instead of one per layer):
// targets[i].y[n, out] = x[n, in] · W_iᵀ (+ bias).
struct LinearTarget {
    const Linear *layer;
    float *y;
};
void applyLinears(ThreadPool &pool, std::initializer_list<LinearTarget> targets, const float *x, int n);

// "<prefix>.weight" (+ ".scales"/".biases"), and "<prefix>.bias" when present
// or required.
Linear bindLinear(const ModelConfig &config, const WeightStore &weights, const std::string &prefix, int out, int in,
                  bool requireBias = false);

struct Embedding {
    Matrix table; // [vocab, hidden]
    float scale = 1.0f;

    // out[n, hidden]; ids must be < vocab (checked by the generator).
    void lookup(const int32_t *tokens, int n, float *out) const;
};

Embedding bindEmbedding(const ModelConfig &config, const WeightStore &weights, const std::string &prefix, int vocab,
                        int hidden);

enum class Activation { Silu, GeluTanh };

struct Mlp {
    Linear gate, up, down;
    Activation activation = Activation::Silu;

    // out[n, hidden] = down(act(gate(x)) · up(x))
    void apply(ThreadPool &pool, InferenceState &state, const float *x, int n, float *out) const;
    uint64_t bytes() const { return gate.bytes() + up.bytes() + down.bytes(); }
};

Mlp bindMlp(const ModelConfig &config, const WeightStore &weights, const std::string &prefix, int hidden,
            int intermediate, Activation activation, bool bias = false);

// The last step of every architecture: the final RMS norm (offset 1 for the
// (1 + w) form) and the output head [vocab, hidden]. With allLogits every
// row's logits go to logits[offset + row]; otherwise only the last row of the
// last chunk (`last`) gives logits[0]. A softcap of 0 is none.
void applyOutputHead(ThreadPool &pool, const float *x, float *xn, int m, int hidden, int offset, bool last,
                     bool allLogits, const std::vector<float> &norm, float eps, float normOffset,
                     const Matrix &head, float softcap, float *logits);

struct Attention {
    int heads = 0;
    int kvHeads = 0;
    int headDim = 0;
    float scale = 1.0f;          // applied to q·k
    int window = 0;              // sliding window (0: full)
    std::vector<float> ropeFreq; // empty: no rotary positions
    int rotaryDim = 0;
    float logitSoftcap = 0.0f;
    Linear q, k, v, o;
    std::vector<float> qNorm, kNorm; // per-head RMS norms (empty: none)
    float normEps = 1e-6f;
    float normOffset = 0.0f;         // 1 for the (1 + w) form

    // Projects x[n, hidden], stores keys and values at state.position …, attends
    // and writes out[n, hidden]. Does not advance state.position.
    void apply(ThreadPool &pool, InferenceState &state, LayerKv &cache, const float *x, int n, float *out) const;
    // The same with each token's rotary angles given (ropeFreq is not used):
    // angles[n, headDim / 2], angle i turning the pair (i, i + headDim / 2) of
    // every head. For positions that are not one number per token, such as the
    // (time, row, column) positions of a vision model's prompt.
    void applyAngles(ThreadPool &pool, InferenceState &state, LayerKv &cache, const float *x, int n,
                     const float *angles, float *out) const;
    uint64_t bytes() const { return q.bytes() + k.bytes() + v.bytes() + o.bytes(); }
};

// Binds q_proj, k_proj, v_proj, o_proj under prefix ("model.layers.3.self_attn").
Attention bindAttention(const ModelConfig &config, const WeightStore &weights, const std::string &prefix, int hidden,
                        int heads, int kvHeads, int headDim, bool bias = false);

// Reads a rope_scaling entry: the linear factor (1 when absent); throws
// UnsupportedModelError for a type other than linear/default.
double ropeLinearFactor(const ModelConfig &config, const std::string &key = "rope_scaling");

// Runs a forward pass in chunks of at most kMaxForwardChunk tokens: calls
// chunk(tokens, n, position, lastChunk) for each and leaves state.position
// advanced by the total. Stops early once state.cancelled().
template <typename Fn>
void forEachChunk(InferenceState &state, const int32_t *tokens, int n, Fn &&chunk) {
    for (int done = 0; done < n && !state.cancelled();) {
        const int m = std::min(kMaxForwardChunk, n - done);
        chunk(tokens + done, m, done, done + m == n);
        state.position += m;
        done += m;
    }
}

} // namespace vexlo::engine
