// Qwen 3 VL: a vision tower and the Qwen 3 decoder.
//
// The tower (vision_config): patch embedding over temporal × spatial patches,
// a learned square position table interpolated bilinearly to the image's
// patch grid, pre-norm LayerNorm blocks with fused-qkv attention over all
// patches (2D rotary positions: rows, then columns) and a GELU feed-forward,
// then the 2 × 2 patch merger into the decoder's width. After the blocks that
// deepstack_visual_indexes lists, extra mergers (normed over the merged row)
// give the deep features added to the decoder's hidden states at the image
// tokens after its first layers (one per feature).
//
// The decoder: RMSNorm pre-norm layers, grouped-query attention with per-head
// q/k RMS norms, SiLU-gated feed-forward. Rotary positions are multimodal: each
// token has (time, row, column) positions and the frequencies are shared out
// between them interleaved (index i goes to the row axis when i % 3 == 1 and
// i < 3 · section[1], to the column axis when i % 3 == 2 and i < 3 · section[2],
// else to time). A text token's three positions are equal; the image block
// starts at s (the position after the text before it) and token (t, r, c) of
// the merged grid sits at (s + t, s + r, s + c); text after it continues at
// s + max(grid sides), through the whole generation.
//
// Tensors: "vision_tower.*" and "language_model.model.*" (+
// "language_model.lm_head" unless the embedding is tied).

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Matmul.h"
#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/Blocks.h"
#include "runtime/engine/models/MultimodalRope.h"
#include "runtime/engine/models/VisionKit.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vexlo::engine {

namespace {

namespace fj = tokenizer::fastjson;

// A negative fallback, which is the default, marks the key as required: a missing or non-numeric
// value then throws. With a fallback of 0 or more that value is returned instead. A number found
// in the config comes back without a range check, so bindVision has to reject values such as a
// depth of 0.
int visionInt(const fj::Value &vision, const char *key, int fallback = -1) {
    const fj::Value v = vision[key];
    if (v.isNumber())
        return int(v.toInt());
    if (fallback < 0)
        throw UnsupportedModelError(std::string("The model's vision_config has no ") + key + ".");
    return fallback;
}

// The constructor fills the members and the public methods are const: what changes during a run
// lives in the InferenceState or in local buffers. encodeImage produces the VisionFeatures that
// forward later picks up from state.image.
class Qwen3Vl final : public Architecture {
public:
    Qwen3Vl(const ModelConfig &config, const WeightStore &weights) {
        // The tower is bound first because bindText compares the number of deep mergers with its
        // layer count; in the other order that list would still be empty and the check would pass
        // unseen.
        bindVision(config, weights);
        bindText(config, weights);
        // forward steps through the image rows with a stride of m_hidden floats, while encodeImage
        // writes rows of m_visionOut floats. Unequal widths would make it read across row borders.
        if (m_visionOut != m_hidden)
            throw UnsupportedModelError("The vision tower's output width (" + std::to_string(m_visionOut) +
                                        ") differs from the language model's (" + std::to_string(m_hidden) + ").");
        m_imageToken = imageTokenFromConfig(config, m_vocab);
    }

    int vocabularySize() const override { return m_vocab; }
    int contextLength() const override { return m_context; }
    std::optional<int32_t> imageTokenId() const override { return m_imageToken; }

    std::unique_ptr<InferenceState> newState() const override {
        auto s = std::make_unique<InferenceState>();
        // One cache per decoder layer, in layer order, since forward pairs state.kv[i] with
        // m_layers[i]. The window of 0 makes each cache keep the whole sequence.
        for (size_t i = 0; i < m_layers.size(); ++i)
            s->kv.emplace_back(m_kvHeads, m_headDim, 0, m_context);
        return s;
    }

    // The patch embedding, per block the projections, the feed-forward and
    // attention's two products, and the mergers.
    double visionFlops(const PixelValues &px) const override {
        // wide is the length of a merged row: m2 patches of h features side by side, so 4 · h for
        // a merge side of 2.
        const double n = px.patches(), h = m_visionHidden, m2 = double(m_merge) * m_merge, wide = h * m2;
        double f = n * m_patchEmbed.patchDim * h;
        // Per patch, attention's projections cost 4 · h² (three for the fused qkv, one for the
        // output) and the two feed-forward matrices 2 · h · width. The scores and the weighted sum
        // each cost n² · h, so this term takes over for large pictures: doubling n makes it four
        // times as large.
        for (const auto &block : m_blocks)
            f += n * (4 * h * h + 2 * h * block.mlp.fc1.out()) + 2 * n * n * h;
        // The final merger and each deep one work on n / m2 merged rows, with one wide × wide
        // product and one from wide to the output width.
        f += double(1 + m_deepstack.size()) * n / m2 * (wide * wide + wide * m_visionOut);
        // The sum so far counts multiply-add pairs; each is two operations.
        return 2 * f;
    }

    std::shared_ptr<const VisionFeatures> encodeImage(ThreadPool &pool, const PixelValues &px,
                                                      const CancelFlag *cancel) const override {
        const VisionScratchScope keepBuffers;
        const int n = px.patches();
        // Both grid sides must be multiples of the merge side, or the last patches of a row or
        // column would have no complete block to be merged in. The size check keeps the patch
        // embedding from reading past the end of the values.
        if (px.pictures != 1 || px.gridT < 1 || px.gridH < m_merge || px.gridW < m_merge || px.gridH % m_merge || px.gridW % m_merge ||
            px.patchDim != m_patchEmbed.patchDim || px.values.size() != size_t(n) * size_t(px.patchDim))
            throw EngineError("The image's pixel values do not fit the vision tower.");
        const size_t h = size_t(m_visionHidden);
        std::vector<float> x(size_t(n) * h), xn(x.size()), y(x.size());
        m_patchEmbed.apply(pool, px.values.data(), n, x.data());
        // y holds the interpolated position rows only until they are added to x; the blocks below
        // then reuse it for the output of attention and feed-forward. Rotary angles depend on the
        // grid alone, so they are computed once and shared by the blocks.
        interpolatePositions(m_posTable, m_posSide, px.gridT, px.gridH, px.gridW, m_merge, y.data());
        add(pool, x.data(), y.data(), x.size());
        const std::vector<float> angles =
            visionRotaryAngles(px.gridT, px.gridH, px.gridW, m_merge, m_visionHidden / m_visionHeads);

        auto features = std::make_shared<VisionFeatures>();
        // The merger turns each square of patches into one token. A 1 × 28 × 42 patch grid with
        // merge side 2 has 1176 patches and gives 294 tokens, which is the 1 × 14 × 21 grid stored
        // below.
        features->tokens = n / (m_merge * m_merge);
        features->dim = m_visionOut;
        features->gridT = px.gridT;
        features->gridH = px.gridH / m_merge;
        features->gridW = px.gridW / m_merge;
        features->deepstack.resize(m_deepstack.size());
        for (size_t i = 0; i < m_blocks.size(); ++i) {
            // A cancelled run returns null, while unfit input throws, so callers must tell the two
            // apart. The flag is read once per block, which means that a block already started is
            // finished first.
            if (cancel && cancel->isCancelled())
                return nullptr;
            const VisionBlock &b = m_blocks[i];
            // Each half of the block reads a normed copy in xn and adds its result to the unnormed
            // x. Norming x in place would lose the residual path.
            b.norm1.apply(x.data(), xn.data(), n);
            b.attention.apply(pool, xn.data(), n, angles.data(), y.data());
            add(pool, x.data(), y.data(), x.size());
            b.norm2.apply(x.data(), xn.data(), n);
            b.mlp.apply(pool, xn.data(), n, y.data());
            add(pool, x.data(), y.data(), x.size());
            // The deep features are taken from x after both residual additions of the block. They
            // are stored by their place in the list and not by block number: with indexes 5, 11,
            // 17 the output of block 11 lands in deepstack[1], and the decoder adds it after its
            // layer 1.
            for (size_t d = 0; d < m_deepstack.size(); ++d)
                if (m_deepstackLayers[d] == int(i)) {
                    features->deepstack[d].resize(size_t(features->tokens) * size_t(m_visionOut));
                    m_deepstack[d].apply(pool, x.data(), n, features->deepstack[d].data());
                }
        }
        features->embeddings.resize(size_t(features->tokens) * size_t(m_visionOut));
        m_merger.apply(pool, x.data(), n, features->embeddings.data());
        return features;
    }

    void forward(ThreadPool &pool, InferenceState &state, const int32_t *tokens, int n, float *logits,
                 bool allLogits) const override {
        // The lambda runs once per chunk of m tokens. The chunks must go in order, because the
        // caches and the image progress in state carry over from one to the next.
        forEachChunk(state, tokens, n, [&](const int32_t *ids, int m, int offset, bool last) {
            const size_t h = size_t(m_hidden);
            // buffer() hands out the same memory for the same index, so these four need indices of
            // their own, apart from those below kScratchFirstFree. Their contents survive from the
            // previous chunk and must be written before they are read.
            float *x = state.buffer(kScratchFirstFree, size_t(m) * h);
            float *xn = state.buffer(kScratchFirstFree + 1, size_t(m) * h);
            float *y = state.buffer(kScratchFirstFree + 2, size_t(m) * h);
            float *angles = state.buffer(kScratchFirstFree + 3, size_t(m) * size_t(m_headDim / 2));
            // -1 marks a token that takes no image row. Other entries are rows of the whole
            // image's features, not of this chunk.
            std::vector<int> imageRow(size_t(m), -1);
            m_embed.lookup(ids, m, x);
            const VisionFeatures *image = state.image.get();
            // This has to follow the lookup, which fills x with the plain token embeddings and
            // would overwrite image features placed earlier. It also supplies the rotary angles
            // that the layers share, headDim / 2 per token.
            m_rope.place(state, m_imageToken, ids, m, m_hidden, x, angles, imageRow.data());
            for (size_t i = 0; i < m_layers.size(); ++i) {
                // Leaving here skips the output head, so logits are not written for this chunk,
                // and some layers may have cached it while others have not. The state cannot be
                // continued afterwards.
                if (state.cancelled())
                    return;
                const Layer &l = m_layers[i];
                rmsNorm(pool, x, l.inputNorm.data(), xn, m, m_hidden, m_eps);
                l.attention.applyAngles(pool, state, state.kv[i], xn, m, angles, y);
                add(pool, x, y, size_t(m) * h);
                rmsNorm(pool, x, l.postNorm.data(), xn, m, m_hidden, m_eps);
                l.mlp.apply(pool, state, xn, m, y);
                add(pool, x, y, size_t(m) * h);
                // Feature i joins after layer i has added both of its results, so layer i + 1 is
                // the first to see it. Text tokens are passed over, and layers beyond the number
                // of deep features run unchanged.
                if (image && i < image->deepstack.size())
                    for (int t = 0; t < m; ++t)
                        if (imageRow[size_t(t)] >= 0)
                            add(x + size_t(t) * h, image->deepstack[i].data() + size_t(imageRow[size_t(t)]) * h,
                                m_hidden);
            }
            applyOutputHead(pool, x, xn, m, m_hidden, offset, last, allLogits, m_norm, m_eps, 0.0f, m_head, 0.0f,
                            logits);
        });
    }

    uint64_t weightBytesPerToken() const override {
        // The tower is left out because it runs once per image and not per token. With a tied
        // embedding the table is counted here through m_head, since the head multiplies by all of
        // it.
        uint64_t total = m_head.bytes() + uint64_t(m_hidden) * 4;
        for (const auto &l : m_layers)
            total += l.attention.bytes() + l.mlp.bytes();
        return total;
    }

private:
    struct VisionBlock {
        NormLayer norm1, norm2;
        VisionAttention attention;
        VisionMlp mlp;
    };
    struct Layer {
        std::vector<float> inputNorm, postNorm;
        Attention attention;
        Mlp mlp;
    };

    void bindVision(const ModelConfig &config, const WeightStore &weights) {
        const fj::Value v = config.root["vision_config"];
        if (!v.isObject())
            throw UnsupportedModelError("The model's config.json has no vision_config.");
        m_visionHidden = visionInt(v, "hidden_size");
        m_visionHeads = visionInt(v, "num_heads");
        const int depth = visionInt(v, "depth");
        const int intermediate = visionInt(v, "intermediate_size");
        m_visionOut = visionInt(v, "out_hidden_size");
        m_merge = visionInt(v, "spatial_merge_size", 2);
        const int patch = visionInt(v, "patch_size", 16);
        const int temporal = visionInt(v, "temporal_patch_size", 2);
        const int channels = visionInt(v, "in_channels", 3);
        const int positions = visionInt(v, "num_position_embeddings");
        // Rounding before the check below makes it exact for squares even if the root comes out
        // slightly low. 2304 gives 48 and passes; 2300 also rounds to 48, but 48 · 48 is 2304, so
        // it is refused.
        m_posSide = int(std::lround(std::sqrt(double(positions))));
        // Checked before any tensor is bound, because these numbers set the shapes that the
        // tensors are bound with.
        if (depth < 1 || m_visionHidden < 1 || intermediate < 1 || m_merge < 1 || patch < 1 || temporal < 1 ||
            channels != 3 || m_posSide < 1 || m_posSide * m_posSide != positions)
            throw UnsupportedModelError("The model's vision_config describes a tower this engine cannot run.");
        const VisionActivation act = visionActivation(v["hidden_act"].toString());
        const std::string p = "vision_tower";
        m_patchEmbed = bindPatchEmbedding(weights, p + ".patch_embed", m_visionHidden, channels, temporal, patch);
        m_posTable = bindMatrix(weights, p + ".pos_embed", positions, m_visionHidden, config.quantization);
        for (int i = 0; i < depth; ++i) {
            const std::string b = p + ".blocks." + std::to_string(i);
            VisionBlock block;
            block.norm1 = bindLayerNorm(weights, b + ".norm1", m_visionHidden);
            block.norm2 = bindLayerNorm(weights, b + ".norm2", m_visionHidden);
            block.attention = bindVisionAttention(config, weights, b + ".attn", m_visionHidden, m_visionHeads);
            block.mlp = bindVisionMlp(config, weights, b + ".mlp", "linear_fc1", "linear_fc2", m_visionHidden,
                                      intermediate, m_visionHidden, act);
            m_blocks.push_back(std::move(block));
        }
        m_merger = bindPatchMerger(config, weights, p + ".merger", m_visionHidden, m_merge, m_visionOut, false);
        const fj::Value deep = v["deepstack_visual_indexes"];
        // A config without the list gives a tower without deep features. An entry that is not a
        // number reads as -1 and is refused with the out-of-range ones; if it were accepted,
        // encodeImage would never reach that block and the feature would stay empty.
        for (size_t i = 0; deep.isArray() && i < deep.size(); ++i) {
            const int layer = int(deep.at(i).toInt(-1));
            if (layer < 0 || layer >= depth)
                throw UnsupportedModelError("The model's deepstack_visual_indexes name a layer the tower lacks.");
            m_deepstackLayers.push_back(layer);
            // The tensor name carries the position in the list, not the block number: the merger
            // for block 11 in 5, 11, 17 is deepstack_merger_list.1. The last argument selects the
            // norm over the merged row, unlike for the final merger.
            m_deepstack.push_back(bindPatchMerger(config, weights, p + ".deepstack_merger_list." + std::to_string(i),
                                                  m_visionHidden, m_merge, m_visionOut, true));
        }
    }

    void bindText(const ModelConfig &config, const WeightStore &weights) {
        m_hidden = int(config.requireInt("hidden_size"));
        const int layers = int(config.requireInt("num_hidden_layers"));
        const int heads = int(config.requireInt("num_attention_heads"));
        // Without num_key_value_heads each query head has its own key and value head. The head
        // width falls back to an even split of the hidden size, and the test on heads avoids a
        // division by zero.
        m_kvHeads = int(config.integer("num_key_value_heads", heads));
        m_headDim = int(config.integer("head_dim", heads ? m_hidden / heads : 0));
        const int intermediate = int(config.requireInt("intermediate_size"));
        m_vocab = int(config.requireInt("vocab_size"));
        // The minimum is taken in 64 bits before the cast, so a huge configured length becomes
        // 1048576 and does not wrap to a wrong int.
        m_context = int(std::min<int64_t>(config.integer("max_position_embeddings", 32768), 1 << 20));
        m_eps = float(config.number("rms_norm_eps", 1e-6));
        // forward adds one feature per layer, so surplus features would be dropped without notice.
        if (m_deepstack.size() > size_t(layers))
            throw UnsupportedModelError("The model has more deep vision features than language layers.");
        // With a head width of 128 there are 64 frequencies, and the sections 24, 20, 20 split
        // them like this: rows take 1, 4 … 58 and columns 2, 5 … 59, twenty each; time keeps 0, 3
        // … 57 and the last four, 60 to 63.
        m_rope = MultimodalRope::fromConfig(config, m_headDim, config.number("rope_theta", 5000000.0), {24, 20, 20},
                                            true);

        const std::string p = "language_model.model";
        m_embed = bindEmbedding(config, weights, p + ".embed_tokens", m_vocab, m_hidden);
        for (int i = 0; i < layers; ++i) {
            const std::string lp = p + ".layers." + std::to_string(i);
            Layer l;
            l.inputNorm = loadVector(weights, lp + ".input_layernorm.weight", m_hidden);
            l.postNorm = loadVector(weights, lp + ".post_attention_layernorm.weight", m_hidden);
            l.attention = bindAttention(config, weights, lp + ".self_attn", m_hidden, heads, m_kvHeads, m_headDim,
                                        config.boolean("attention_bias", false));
            // The norms are set after bindAttention because assigning its result replaces the
            // whole object. Each vector is one head wide and serves all heads.
            l.attention.qNorm = loadVector(weights, lp + ".self_attn.q_norm.weight", m_headDim);
            l.attention.kNorm = loadVector(weights, lp + ".self_attn.k_norm.weight", m_headDim);
            l.attention.normEps = m_eps;
            l.mlp = bindMlp(config, weights, lp + ".mlp", m_hidden, intermediate, Activation::Silu);
            m_layers.push_back(std::move(l));
        }
        m_norm = loadVector(weights, p + ".norm.weight", m_hidden);
        // The presence of the tensor decides, not a flag in the config. Only the weight is kept,
        // so a bias would not be applied.
        if (weights.contains("language_model.lm_head.weight"))
            m_head = bindLinear(config, weights, "language_model.lm_head", m_vocab, m_hidden).weight;
        else
            m_head = m_embed.table;
    }

    // Vision tower.
    int m_visionHidden = 0, m_visionHeads = 0, m_visionOut = 0, m_merge = 2, m_posSide = 0;
    PatchEmbedding m_patchEmbed;
    Matrix m_posTable;
    std::vector<VisionBlock> m_blocks;
    PatchMerger m_merger;
    // Parallel to m_deepstack: entry d is the block whose output merger d reads. Both must grow
    // together.
    std::vector<int> m_deepstackLayers;
    std::vector<PatchMerger> m_deepstack;
    // Decoder.
    int m_hidden = 0, m_vocab = 0, m_context = 0, m_kvHeads = 0, m_headDim = 0;
    int32_t m_imageToken = -1;
    float m_eps = 1e-6f;
    MultimodalRope m_rope;
    Embedding m_embed;
    std::vector<Layer> m_layers;
    std::vector<float> m_norm;
    Matrix m_head;
};

} // namespace

} // namespace vexlo::engine

// This stands outside the namespace, so the class is named in full; its unnamed namespace keeps it
// reachable from this file alone.
VEXLO_ENGINE_ARCHITECTURE(qwen3_vl) { return std::make_unique<vexlo::engine::Qwen3Vl>(config, weights); }
