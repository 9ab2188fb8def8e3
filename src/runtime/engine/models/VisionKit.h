#pragma once

// Blocks of the vision towers: LayerNorm, exact (erf) GELU, the patch
// embedding (a convolution whose stride equals its kernel, so one product per
// patch), attention over all patches of an image without a cache, the
// two-layer GELU feed-forward, the patch merger (merge × merge neighbouring
// patches into one token) and the helpers for positions: bilinear
// interpolation of a learned square position table to the image's patch grid
// and the 2D rotary angles (rows on the first half of the rotated pairs,
// columns on the second).
//
// Rows of patches are in merge-block order (see ImageInput.h), so the
// merge × merge patches of one token are consecutive rows.

#include "runtime/engine/models/Blocks.h"
#include "runtime/engine/session/PageArray.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::engine {

class ThreadPool;

// out = (x − mean) / sqrt(var + eps) · w + b per row of dim; out may be x.
void layerNorm(const float *x, const float *w, const float *b, float *out, int rows, int dim, float eps);
// gelu with the error function.
void geluErf(float *x, int n);

enum class VisionActivation { GeluErf, GeluTanh };
// hidden_act of a vision config: "gelu" (erf) or "gelu_pytorch_tanh"/"gelu_new"
// (tanh); anything else is an UnsupportedModelError.
VisionActivation visionActivation(const std::string &name);
void applyActivation(VisionActivation activation, float *x, int n);

// Open while a tower encodes an image: the layers' working buffers are then
// kept between layers on this thread, and released when the last scope closes.
class VisionScratchScope {
public:
    VisionScratchScope();
    ~VisionScratchScope();
    VisionScratchScope(const VisionScratchScope &) = delete;
    VisionScratchScope &operator=(const VisionScratchScope &) = delete;
};

struct NormLayer {
    std::vector<float> weight, bias;
    float eps = 1e-6f;
    int dim() const { return int(weight.size()); }
    void apply(const float *x, float *out, int rows) const;
};
NormLayer bindLayerNorm(const WeightStore &weights, const std::string &prefix, int dim, float eps = 1e-6f);

// "<prefix>.proj.weight": [hidden, T, P, P, C] (the MLX layout) or
// [hidden, C, T, P, P] (the original one), and its bias (required unless
// withBias is false: then none is read). apply() takes pixel values in the
// channel, time, row, column order of a patch.
struct PatchEmbedding {
    std::vector<float> weight; // [hidden, stride], f32: C·T·P·P inputs, then zeros
    std::vector<float> bias;
    int hidden = 0;
    int patchDim = 0;
    int stride = 0; // patchDim rounded up to the vector kernels' 8 (SigLIP's 3·14·14 = 588)
    void apply(ThreadPool &pool, const float *pixels, int patches, float *out) const;
};
PatchEmbedding bindPatchEmbedding(const WeightStore &weights, const std::string &prefix, int hidden, int channels,
                                  int temporal, int patch, bool withBias = true);

// Softmax attention of every row against every row, per head. q, k, v:
// [n, heads, headDim]; out likewise.
void fullAttention(ThreadPool &pool, const float *q, const float *k, const float *v, int n, int heads, int headDim,
                   float scale, float *out);

struct VisionAttention {
    Linear qkv, proj; // fused [3·hidden, hidden]
    int heads = 0, headDim = 0;
    // x[n, hidden] → out[n, hidden]; angles: [n, headDim / 2] rotary angles
    // (half-split pairs), or null for none.
    void apply(ThreadPool &pool, const float *x, int n, const float *angles, float *out) const;
    // The same with attention kept inside segments of consecutive rows:
    // bounds = {0, end of the first, …, n} (each row attends only to the rows
    // of its own segment, as in a windowed layer).
    void applySegments(ThreadPool &pool, const float *x, int n, const float *angles, const std::vector<int> &bounds,
                       float *out) const;
};

// fullAttention within each segment [bounds[i], bounds[i + 1]) of the rows.
void segmentAttention(ThreadPool &pool, const float *q, const float *k, const float *v, const std::vector<int> &bounds,
                      int heads, int headDim, float scale, float *out);
VisionAttention bindVisionAttention(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                                    int hidden, int heads);

struct VisionMlp {
    Linear fc1, fc2;
    VisionActivation activation = VisionActivation::GeluErf;
    void apply(ThreadPool &pool, const float *x, int n, float *out) const;
};
VisionMlp bindVisionMlp(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                        const std::string &fc1, const std::string &fc2, int hidden, int intermediate, int out,
                        VisionActivation activation);

// norm (over one patch, or over the merged row when postShuffleNorm), then
// fc1 → GELU → fc2 on the merged rows: x[n, hidden] → out[n / merge², outDim].
struct PatchMerger {
    NormLayer norm;
    VisionMlp mlp;
    int hidden = 0; // of one patch
    int merged = 0; // rows merged into one (merge²)
    bool postShuffleNorm = false;
    int outDim() const { return mlp.fc2.out(); }
    void apply(ThreadPool &pool, const float *x, int n, float *out) const;
};
PatchMerger bindPatchMerger(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                            int hidden, int mergeSize, int outDim, bool postShuffleNorm);

// The side × side position table interpolated bilinearly (corner-aligned) to a
// gridH × gridW patch grid and laid out in merge-block order, repeated gridT
// times: out[gridT · gridH · gridW, hidden].
void interpolatePositions(const Matrix &table, int side, int gridT, int gridH, int gridW, int mergeSize, float *out);

// Rotary angles of each patch (merge-block order) for heads of headDim: the
// first headDim / 4 angles are row · invFreq, the next headDim / 4 column ·
// invFreq, invFreq = theta^(−2i / (headDim / 2)). out: [patches, headDim / 2].
std::vector<float> visionRotaryAngles(int gridT, int gridH, int gridW, int mergeSize, int headDim,
                                      double theta = 10000.0);

} // namespace vexlo::engine

namespace vexlo::engine {

// The patch embedding of a square-patch 2D convolution:
// "<prefix>.weight" [hidden, P, P, C] (the MLX layout) or [hidden, C, P, P]
// (the original one) and "<prefix>.bias"; apply() takes a patch's pixel
// values channel by channel, each row by row.
PatchEmbedding bindPatchEmbedding2d(const WeightStore &weights, const std::string &prefix, int hidden, int channels,
                                    int patch);

// One pre-norm encoder layer of a SigLIP-style tower: x += out_proj(attention(
// layer_norm1(x))) over all rows of each picture, then x += fc2(act(fc1(
// layer_norm2(x)))). Projections with biases, no rotary positions.
struct EncoderLayer {
    NormLayer norm1, norm2;
    Linear q, k, v, out;
    VisionMlp mlp;
    int heads = 0, headDim = 0;
    // Working memory of apply(), kept from layer to layer.
    struct Scratch {
        PageArray<float> normed, q, k, v, attended, hidden;
    };
    // x[pictures · rows, hidden] in place; attention stays within each picture's rows.
    void apply(ThreadPool &pool, float *x, int pictures, int rows, Scratch &scratch) const;
};
// "<prefix>.layer_norm1/2", "<prefix>.self_attn.{q,k,v,out}_proj",
// "<prefix>.mlp.fc1/fc2".
EncoderLayer bindEncoderLayer(const ModelConfig &config, const WeightStore &weights, const std::string &prefix,
                              int hidden, int heads, int intermediate, VisionActivation activation, float eps);

// config.json's image_token_id (or image_token_index): the prompt token that
// stands for one image token. UnsupportedModelError when it is missing or
// outside the vocabulary.
int32_t imageTokenFromConfig(const ModelConfig &config, int vocabulary);

} // namespace vexlo::engine
