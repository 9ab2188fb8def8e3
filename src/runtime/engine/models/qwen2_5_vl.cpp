// Qwen 2.5 VL: a vision tower and the Qwen 2 decoder.
//
// The tower (vision_config): patch embedding (no bias) over temporal × spatial
// patches, then blocks of RMSNorm pre-norm attention (fused qkv with bias, 2D
// rotary positions: rows, then columns) and a SiLU-gated feed-forward with
// biases. Most blocks attend within windows: the merged grid (merge × merge
// patches a token) is cut into squares of window_size / (merge · patch) tokens
// from the top left (the last row and column of windows may be narrower), and
// the patches are reordered window by window so that every window is a run
// of rows; the blocks fullatt_block_indexes lists attend over the whole image.
// The merger RMSNorms each patch, joins the merge² patches of a token and runs
// fc1 → exact GELU → fc2 into the decoder's width; its rows are then put back
// in grid order.
//
// The decoder: Qwen 2 (RMSNorm pre-norm, grouped-query attention with q/k/v
// biases and no q/k norms, SiLU-gated feed-forward), with multimodal rotary
// positions whose frequencies go to time, rows and columns in contiguous
// sections (see MultimodalRope.h).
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
#include <cstring>
#include <memory>
#include <mutex>

namespace vexlo::engine {

namespace {

namespace fj = tokenizer::fastjson;

constexpr float kVisionEps = 1e-6f;

int visionInt(const fj::Value &vision, const char *key, int fallback = -1) {
    const fj::Value v = vision[key];
    if (v.isNumber() && v.toInt() >= 0 && v.toInt() <= (1 << 24))
        return int(v.toInt());
    if (fallback < 0 || !v.isNull())
        throw UnsupportedModelError(std::string("The model's vision_config has no valid ") + key + ".");
    return fallback;
}

// The tower's row order: merged tokens window by window (each window row by
// row), frame by frame. order[i] is the grid-order token at window-order
// position i; bounds are the windows' first patch rows, then the patch count.
struct WindowOrder {
    std::vector<int> order;
    std::vector<int> bounds;
};

WindowOrder windowOrder(int frames, int tokensH, int tokensW, int window, int unit) {
    WindowOrder w;
    w.bounds.push_back(0);
    for (int f = 0; f < frames; ++f)
        for (int wr = 0; wr < tokensH; wr += window)
            for (int wc = 0; wc < tokensW; wc += window) {
                const int rows = std::min(window, tokensH - wr), cols = std::min(window, tokensW - wc);
                for (int r = wr; r < wr + rows; ++r)
                    for (int c = wc; c < wc + cols; ++c)
                        w.order.push_back((f * tokensH + r) * tokensW + c);
                w.bounds.push_back(w.bounds.back() + rows * cols * unit);
            }
    return w;
}

// Rows of `unit` floats × per moved from grid order to window order.
void gather(const std::vector<int> &order, const float *src, float *dst, size_t per) {
    for (size_t i = 0; i < order.size(); ++i)
        std::memcpy(dst + i * per, src + size_t(order[i]) * per, per * sizeof(float));
}

// The tower's SiLU-gated feed-forward with biases. Its width (3420) is not a
// multiple of 8, which the vector kernels need of a float matrix's inputs: a
// float down projection is copied with zero columns up to the next multiple
// of 8, and the gated activations are laid out as wide (zeros in the extra
// columns), so the product is the same. The copy (140 MB over the real
// tower's blocks) is made on the first image, not when the model is bound:
// binding only checks the weights.
struct TowerMlp {
    Linear gate, up, down;
    int width = 0; // of the gated activations as laid out

    struct Widened {
        std::once_flag made;
        std::vector<uint8_t> bytes;
        Linear down;
    };
    std::unique_ptr<Widened> widened; // null when the down projection is used as it is

    void bind(const ModelConfig &config, const WeightStore &weights, const std::string &prefix, int hidden,
              int intermediate) {
        gate = bindLinear(config, weights, prefix + ".gate_proj", intermediate, hidden, true);
        up = bindLinear(config, weights, prefix + ".up_proj", intermediate, hidden, true);
        down = bindLinear(config, weights, prefix + ".down_proj", hidden, intermediate, true);
        width = intermediate;
        if (intermediate % 8 == 0 || down.weight.kind == MatrixKind::Affine)
            return;
        width = (intermediate + 7) / 8 * 8;
        widened = std::make_unique<Widened>();
    }

    const Linear &downLayer() const {
        if (!widened)
            return down;
        std::call_once(widened->made, [&] {
            const Matrix &w = down.weight;
            const size_t element = w.kind == MatrixKind::F32 ? 4 : 2;
            widened->bytes.assign(size_t(w.rows) * size_t(width) * element, 0);
            for (int r = 0; r < w.rows; ++r)
                std::memcpy(widened->bytes.data() + size_t(r) * size_t(width) * element,
                            static_cast<const uint8_t *>(w.data) + size_t(r) * size_t(w.cols) * element,
                            size_t(w.cols) * element);
            widened->down = down;
            widened->down.weight.cols = width;
            widened->down.weight.data = widened->bytes.data();
        });
        return widened->down;
    }

    // out[n, hidden] = down(silu(gate(x)) · up(x)); scratch from state.
    void apply(ThreadPool &pool, InferenceState &state, const float *x, int n, float *out) const {
        const int inter = gate.out();
        float *g = state.buffer(0, size_t(n) * size_t(inter));
        float *u = state.buffer(1, size_t(n) * size_t(inter));
        float *a = state.buffer(2, size_t(n) * size_t(width));
        const MatmulTarget targets[2] = {{&gate.weight, g}, {&up.weight, u}};
        matmulMany(pool, targets, 2, x, n);
        pool.parallelFor(n, 8, [&](int64_t b, int64_t e) {
            for (int64_t t = b; t < e; ++t) {
                float *gt = g + size_t(t) * size_t(inter);
                float *ut = u + size_t(t) * size_t(inter);
                float *at = a + size_t(t) * size_t(width);
                add(gt, gate.bias.data(), inter);
                add(ut, up.bias.data(), inter);
                siluMul(gt, ut, at, inter);
                std::fill(at + inter, at + width, 0.0f);
            }
        });
        downLayer().apply(pool, a, n, out);
    }
};

class Qwen25Vl final : public Architecture {
public:
    Qwen25Vl(const ModelConfig &config, const WeightStore &weights) {
        bindVision(config, weights);
        bindText(config, weights);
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
        for (size_t i = 0; i < m_layers.size(); ++i)
            s->kv.emplace_back(m_kvHeads, m_headDim, 0, m_context);
        return s;
    }

    std::shared_ptr<const VisionFeatures> encodeImage(ThreadPool &pool, const PixelValues &px,
                                                      const CancelFlag *cancel) const override {
        const VisionScratchScope keepBuffers;
        const int n = px.patches();
        if (px.gridT < 1 || px.gridH < m_merge || px.gridW < m_merge || px.gridH % m_merge || px.gridW % m_merge ||
            px.patchDim != m_patchEmbed.patchDim || px.values.size() != size_t(n) * size_t(px.patchDim))
            throw EngineError("The image's pixel values do not fit the vision tower.");
        const int frames = n / (px.gridH * px.gridW);
        const int tokensH = px.gridH / m_merge, tokensW = px.gridW / m_merge;
        const int unit = m_merge * m_merge;
        const size_t h = size_t(m_visionHidden);
        const int headDim = m_visionHidden / m_visionHeads;
        const WindowOrder windows = windowOrder(frames, tokensH, tokensW, m_window, unit);
        std::vector<int> full;
        for (int f = 0; f <= frames; ++f)
            full.push_back(f * px.gridH * px.gridW);

        std::vector<float> x(size_t(n) * h), xn(x.size()), y(x.size());
        m_patchEmbed.apply(pool, px.values.data(), n, y.data());
        gather(windows.order, y.data(), x.data(), size_t(unit) * h);
        std::vector<float> angles(size_t(n) * size_t(headDim / 2));
        {
            const std::vector<float> grid = visionRotaryAngles(frames, px.gridH, px.gridW, m_merge, headDim);
            gather(windows.order, grid.data(), angles.data(), size_t(unit) * size_t(headDim / 2));
        }

        InferenceState scratch;
        for (size_t i = 0; i < m_blocks.size(); ++i) {
            if (cancel && cancel->isCancelled())
                return nullptr;
            const VisionBlock &b = m_blocks[i];
            rmsNorm(pool, x.data(), b.norm1.data(), xn.data(), n, m_visionHidden, kVisionEps);
            b.attention.applySegments(pool, xn.data(), n, angles.data(), b.fullAttention ? full : windows.bounds,
                                      y.data());
            add(pool, x.data(), y.data(), x.size());
            rmsNorm(pool, x.data(), b.norm2.data(), xn.data(), n, m_visionHidden, kVisionEps);
            b.mlp.apply(pool, scratch, xn.data(), n, y.data());
            add(pool, x.data(), y.data(), x.size());
        }

        auto features = std::make_shared<VisionFeatures>();
        features->tokens = n / unit;
        features->dim = m_visionOut;
        features->gridT = frames;
        features->gridH = tokensH;
        features->gridW = tokensW;
        rmsNorm(pool, x.data(), m_mergerNorm.data(), xn.data(), n, m_visionHidden, kVisionEps);
        std::vector<float> merged(size_t(features->tokens) * size_t(m_visionOut));
        m_mergerMlp.apply(pool, xn.data(), features->tokens, merged.data());
        features->embeddings.resize(merged.size());
        for (size_t i = 0; i < windows.order.size(); ++i)
            std::memcpy(features->embeddings.data() + size_t(windows.order[i]) * size_t(m_visionOut),
                        merged.data() + i * size_t(m_visionOut), size_t(m_visionOut) * sizeof(float));
        return features;
    }

    // The patch embedding, per block the projections, the feed-forward and
    // attention's two products (within a window or over the whole frame),
    // and the merger.
    double visionFlops(const PixelValues &px) const override {
        const double n = px.patches(), h = m_visionHidden;
        const int frames = px.gridH > 0 && px.gridW > 0 ? px.patches() / (px.gridH * px.gridW) : 0;
        const WindowOrder windows =
            windowOrder(frames, px.gridH / m_merge, px.gridW / m_merge, m_window, m_merge * m_merge);
        double windowed = 0; // Σ over windows of rows² (score and value products per head dimension)
        for (size_t i = 0; i + 1 < windows.bounds.size(); ++i) {
            const double len = windows.bounds[i + 1] - windows.bounds[i];
            windowed += len * len;
        }
        const double whole = frames > 0 ? n * n / frames : 0;
        double macs = n * m_patchEmbed.patchDim * h;
        for (const VisionBlock &b : m_blocks) {
            macs += n * (4 * h * h + 3 * h * b.mlp.gate.out());
            macs += 2 * h * (b.fullAttention ? whole : windowed);
        }
        const double wide = h * m_merge * m_merge, tokens = n / (m_merge * m_merge);
        macs += tokens * (wide * wide + wide * m_visionOut);
        return 2 * macs;
    }

    void forward(ThreadPool &pool, InferenceState &state, const int32_t *tokens, int n, float *logits,
                 bool allLogits) const override {
        forEachChunk(state, tokens, n, [&](const int32_t *ids, int m, int offset, bool last) {
            const size_t h = size_t(m_hidden);
            float *x = state.buffer(kScratchFirstFree, size_t(m) * h);
            float *xn = state.buffer(kScratchFirstFree + 1, size_t(m) * h);
            float *y = state.buffer(kScratchFirstFree + 2, size_t(m) * h);
            float *angles = state.buffer(kScratchFirstFree + 3, size_t(m) * size_t(m_headDim / 2));
            std::vector<int> imageRow(static_cast<size_t>(m));
            m_embed.lookup(ids, m, x);
            m_rope.place(state, m_imageToken, ids, m, m_hidden, x, angles, imageRow.data());
            for (size_t i = 0; i < m_layers.size(); ++i) {
                if (state.cancelled())
                    return;
                const Layer &l = m_layers[i];
                rmsNorm(pool, x, l.inputNorm.data(), xn, m, m_hidden, m_eps);
                l.attention.applyAngles(pool, state, state.kv[i], xn, m, angles, y);
                add(pool, x, y, size_t(m) * h);
                rmsNorm(pool, x, l.postNorm.data(), xn, m, m_hidden, m_eps);
                l.mlp.apply(pool, state, xn, m, y);
                add(pool, x, y, size_t(m) * h);
            }
            applyOutputHead(pool, x, xn, m, m_hidden, offset, last, allLogits, m_norm, m_eps, 0.0f, m_head, 0.0f,
                            logits);
        });
    }

    uint64_t weightBytesPerToken() const override {
        uint64_t total = m_head.bytes() + uint64_t(m_hidden) * 4;
        for (const auto &l : m_layers)
            total += l.attention.bytes() + l.mlp.bytes();
        return total;
    }

private:
    struct VisionBlock {
        std::vector<float> norm1, norm2;
        VisionAttention attention;
        TowerMlp mlp;
        bool fullAttention = false;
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
        const int patch = visionInt(v, "patch_size", 14);
        const int temporal = visionInt(v, "temporal_patch_size", 2);
        const int channels = visionInt(v, "in_channels", visionInt(v, "in_chans", 3));
        const int windowSize = visionInt(v, "window_size", 112);
        if (depth < 1 || m_visionHidden < 1 || intermediate < 1 || m_merge < 1 || patch < 1 || temporal < 1 ||
            channels != 3 || m_visionOut < 1)
            throw UnsupportedModelError("The model's vision_config describes a tower this engine cannot run.");
        if (windowSize < m_merge * patch || windowSize % (m_merge * patch) != 0)
            throw UnsupportedModelError("The model's window_size (" + std::to_string(windowSize) +
                                        ") is not a whole number of merged patches.");
        m_window = windowSize / (m_merge * patch);
        const std::string act = v["hidden_act"].toString();
        if (!act.empty() && act != "silu")
            throw UnsupportedModelError("The vision tower's activation “" + act + "” is not supported.");
        std::vector<bool> full(size_t(depth), false);
        const fj::Value list = v["fullatt_block_indexes"];
        for (size_t i = 0; list.isArray() && i < list.size(); ++i) {
            const int64_t block = list.at(i).toInt(-1);
            if (block < 0 || block >= depth)
                throw UnsupportedModelError("The model's fullatt_block_indexes name a block the tower lacks.");
            full[size_t(block)] = true;
        }

        const std::string p = "vision_tower";
        m_patchEmbed = bindPatchEmbedding(weights, p + ".patch_embed", m_visionHidden, channels, temporal, patch,
                                          weights.contains(p + ".patch_embed.proj.bias"));
        for (int i = 0; i < depth; ++i) {
            const std::string b = p + ".blocks." + std::to_string(i);
            VisionBlock block;
            block.norm1 = loadVector(weights, b + ".norm1.weight", m_visionHidden);
            block.norm2 = loadVector(weights, b + ".norm2.weight", m_visionHidden);
            block.attention = bindVisionAttention(config, weights, b + ".attn", m_visionHidden, m_visionHeads);
            block.mlp.bind(config, weights, b + ".mlp", m_visionHidden, intermediate);
            block.fullAttention = full[size_t(i)];
            m_blocks.push_back(std::move(block));
        }
        const int wide = m_visionHidden * m_merge * m_merge;
        m_mergerNorm = loadVector(weights, p + ".merger.ln_q.weight", m_visionHidden);
        m_mergerMlp = bindVisionMlp(config, weights, p + ".merger.mlp", "0", "2", wide, wide, m_visionOut,
                                    VisionActivation::GeluErf);
    }

    void bindText(const ModelConfig &config, const WeightStore &weights) {
        m_hidden = int(config.requireInt("hidden_size"));
        const int layers = int(config.requireInt("num_hidden_layers"));
        const int heads = int(config.requireInt("num_attention_heads"));
        m_kvHeads = int(config.integer("num_key_value_heads", heads));
        m_headDim = int(config.integer("head_dim", heads ? m_hidden / heads : 0));
        const int intermediate = int(config.requireInt("intermediate_size"));
        m_vocab = int(config.requireInt("vocab_size"));
        m_context = int(std::min<int64_t>(config.integer("max_position_embeddings", 32768), 1 << 20));
        m_eps = float(config.number("rms_norm_eps", 1e-6));
        if (config.boolean("use_sliding_window", false))
            throw UnsupportedModelError("The model's sliding-window attention is not supported.");
        m_rope = MultimodalRope::fromConfig(config, m_headDim, config.ropeTheta(1000000.0), {16, 24, 24}, false);

        const std::string p = "language_model.model";
        m_embed = bindEmbedding(config, weights, p + ".embed_tokens", m_vocab, m_hidden);
        for (int i = 0; i < layers; ++i) {
            const std::string lp = p + ".layers." + std::to_string(i);
            Layer l;
            l.inputNorm = loadVector(weights, lp + ".input_layernorm.weight", m_hidden);
            l.postNorm = loadVector(weights, lp + ".post_attention_layernorm.weight", m_hidden);
            l.attention =
                bindAttention(config, weights, lp + ".self_attn", m_hidden, heads, m_kvHeads, m_headDim, true);
            l.mlp = bindMlp(config, weights, lp + ".mlp", m_hidden, intermediate, Activation::Silu);
            m_layers.push_back(std::move(l));
        }
        m_norm = loadVector(weights, p + ".norm.weight", m_hidden);
        if (weights.contains("language_model.lm_head.weight"))
            m_head = bindLinear(config, weights, "language_model.lm_head", m_vocab, m_hidden).weight;
        else
            m_head = m_embed.table;
    }

    // Vision tower.
    int m_visionHidden = 0, m_visionHeads = 0, m_visionOut = 0, m_merge = 2, m_window = 4;
    PatchEmbedding m_patchEmbed;
    std::vector<VisionBlock> m_blocks;
    std::vector<float> m_mergerNorm;
    VisionMlp m_mergerMlp;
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

VEXLO_ENGINE_ARCHITECTURE(qwen2_5_vl) { return std::make_unique<vexlo::engine::Qwen25Vl>(config, weights); }
