// SmolVLM: a SigLIP vision tower on square tiles, a pixel-shuffle connector
// and a Llama-style decoder.
//
// The tower (vision_config): a patch × patch convolution with its stride
// equal to its kernel (one product per patch; the last image_size % patch
// rows and columns of a picture fall outside every patch), a learned position
// per patch, pre-norm LayerNorm encoder layers
// (attention over all patches of one picture, GELU feed-forward), a final
// LayerNorm. The connector folds each scale_factor × scale_factor block of
// patches into one row (the block's patches row by row, each patch's
// features in turn) and projects it to the decoder's width without a bias.
// Pictures are the image's tiles and its global view (session/SmolvlmInput.h);
// each gives (side / scale_factor)² image tokens, row by row.
//
// The decoder (text_config) is the Llama one; image features replace the
// embeddings of the prompt's image tokens in order, positions stay 1D.
//
// Tensors: "vision_model.embeddings.*", "vision_model.encoder.layers.<i>.*",
// "vision_model.post_layernorm", "connector.modality_projection.proj" and
// "language_model.*" ("language_model.model.*" read as well) with
// "language_model.lm_head".

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/LlamaDecoder.h"
#include "runtime/engine/models/VisionKit.h"
#include "runtime/engine/session/SmolvlmInput.h"

#include <cstring>

namespace vexlo::engine {

namespace {

namespace fj = tokenizer::fastjson;

class Smolvlm final : public Architecture {
public:
    Smolvlm(const ModelConfig &config, const WeightStore &weights) {
        // One tensor is enough to tell the two layouts apart, since the embedding sits directly
        // under the prefix in both. The head's name does not depend on the prefix.
        const std::string prefix =
            weights.contains("language_model.model.embed_tokens.weight") ? "language_model.model." : "language_model.";
        // The decoder comes first: bindVision needs its hidden width for the shape of the
        // projection, and the image token lookup needs its vocabulary size.
        m_decoder = LlamaDecoder(config, weights, prefix, "language_model.lm_head");
        bindVision(config, weights);
        m_imageToken = imageTokenFromConfig(config, m_decoder.vocabularySize());
    }

    int vocabularySize() const override { return m_decoder.vocabularySize(); }
    int contextLength() const override { return m_decoder.contextLength(); }
    std::optional<int32_t> imageTokenId() const override { return m_imageToken; }
    std::unique_ptr<InferenceState> newState() const override { return m_decoder.newState(); }
    uint64_t weightBytesPerToken() const override { return m_decoder.weightBytesPerToken(); }

    std::unique_ptr<VisionInput> visionInput(const std::string &folder) const override {
        // The input side gets the tower's own image size, patch and scale, so that the tiles it
        // cuts have the m_side × m_side grid that encodeImage insists on.
        return std::make_unique<SmolvlmInput>(SmolvlmInput::readConfig(folder, m_imageSize, m_patch, m_scale));
    }

    double visionFlops(const PixelValues &px) const override {
        const double rows = double(m_side) * m_side, h = m_visionHidden;
        // Attention stays within a picture, so its quadratic term uses the rows of one picture and
        // the total grows linearly with the number of pictures.
        const double perLayer = rows * (4 * h * h + 2 * h * m_intermediate) + 2 * rows * rows * h;
        // The projection has rows / scale² inputs, each h · scale² long. The scale cancels out,
        // which leaves rows · h · hidden.
        const double perPicture =
            rows * m_patchEmbed.patchDim * h + m_layers.size() * perLayer + rows * h * m_decoder.hidden();
        return 2 * perPicture * px.pictures;
    }

    std::shared_ptr<const VisionFeatures> encodeImage(ThreadPool &pool, const PixelValues &px,
                                                      const CancelFlag *cancel) const override {
        const VisionScratchScope keepBuffers;
        const int rows = m_side * m_side;
        // The learned positions cover exactly m_side × m_side patches and are not interpolated, so
        // no other grid can be accepted. Several pictures are counted in pictures and not in
        // gridT, which must be 1.
        if (px.pictures < 1 || px.gridT != 1 || px.gridH != m_side || px.gridW != m_side ||
            px.patchDim != m_patchEmbed.patchDim ||
            px.values.size() != size_t(px.pictures) * size_t(rows) * size_t(px.patchDim))
            throw EngineError("The image's pixel values do not fit the vision tower.");
        const int n = px.pictures * rows;
        const size_t h = size_t(m_visionHidden);
        PageArray<float> x(size_t(n) * h);
        m_patchEmbed.apply(pool, px.values.data(), n, x.data());
        // Each picture gets the same position table from its start, so a patch knows its place in
        // its own tile but not which tile it is in.
        for (int p = 0; p < px.pictures; ++p)
            add(x.data() + size_t(p) * size_t(rows) * h, m_positions.data(), int(size_t(rows) * h));
        EncoderLayer::Scratch scratch;
        // x is updated in place, and passing the picture count apart from the rows lets attention
        // treat each picture separately. Null means cancelled; unfit input throws above.
        for (const EncoderLayer &layer : m_layers) {
            if (cancel && cancel->isCancelled())
                return nullptr;
            layer.apply(pool, x.data(), px.pictures, rows, scratch);
        }
        // Each row is normed on its own, so ranges of rows can run on different threads and write
        // over their own input. The norm must be done before the fold below, which copies the
        // rows.
        pool.parallelFor(n, 64, [&](int64_t b, int64_t e) {
            m_postNorm.apply(x.data() + size_t(b) * h, x.data() + size_t(b) * h, int(e - b));
        });

        // Pixel shuffle: block (i, j) of each picture becomes one row.
        const int s = m_scale, blocks = m_side / s, tokens = px.pictures * blocks * blocks;
        // The fold moves values without changing their number: with side 27 and scale 3, 729 rows
        // of h floats become 81 rows of 9 · h.
        PageArray<float> folded(size_t(tokens) * h * size_t(s * s));
        float *dst = folded.data();
        // dst only moves forward, so the nesting of the loops is the layout that the projection
        // expects; swapping r and c would shuffle its inputs. With side 27 and scale 3, picture 1,
        // block (2, 4), r = 1 and c = 2 read patch 729 + 7 · 27 + 14 = 932 and fill the sixth part
        // of row 81 + 2 · 9 + 4 = 103.
        for (int p = 0; p < px.pictures; ++p)
            for (int i = 0; i < blocks; ++i)
                for (int j = 0; j < blocks; ++j)
                    for (int r = 0; r < s; ++r)
                        for (int c = 0; c < s; ++c, dst += h)
                            std::memcpy(dst,
                                        x.data() + (size_t(p) * size_t(rows) + size_t(i * s + r) * size_t(m_side) +
                                                    size_t(j * s + c)) *
                                                       h,
                                        h * sizeof(float));
        auto features = std::make_shared<VisionFeatures>();
        features->tokens = tokens;
        features->dim = m_decoder.hidden();
        // The pictures take the time axis, so that gridT · gridH · gridW still equals tokens.
        features->gridT = px.pictures;
        features->gridH = blocks;
        features->gridW = blocks;
        features->embeddings.resize(size_t(tokens) * size_t(features->dim));
        m_projection.apply(pool, folded.data(), tokens, features->embeddings.data());
        return features;
    }

    void forward(ThreadPool &pool, InferenceState &state, const int32_t *tokens, int n, float *logits,
                 bool allLogits) const override {
        forEachChunk(state, tokens, n, [&](const int32_t *ids, int m, int offset, bool last) {
            float *x = m_decoder.embed(state, ids, m);
            const VisionFeatures *image = state.image.get();
            const size_t h = size_t(m_decoder.hidden());
            // The features go over the embeddings before the decoder runs. The counter is kept in
            // state because an image can span chunks: if the first chunk uses 512 rows, the next
            // one starts at row 512. Once all rows are used, a further image token keeps its
            // ordinary embedding.
            for (int t = 0; t < m && image; ++t)
                if (ids[t] == m_imageToken && state.imageTokensUsed < image->tokens)
                    std::memcpy(x + size_t(t) * h, image->embeddings.data() + size_t(state.imageTokensUsed++) * h,
                                h * sizeof(float));
            m_decoder.run(pool, state, x, m, offset, last, allLogits, logits);
        });
    }

private:
    void bindVision(const ModelConfig &config, const WeightStore &weights) {
        const fj::Value v = config.root["vision_config"];
        if (!v.isObject())
            throw UnsupportedModelError("The model's config.json has no vision_config.");
        // A negative fallback makes the key required. Numbers are clamped in 64 bits before the
        // cast, so 2^32 + 16 becomes 2^24 and does not wrap to a plausible 16, and negative ones
        // become -1 for the check below to refuse.
        const auto integer = [&](const char *key, int fallback) {
            const fj::Value value = v[key];
            if (value.isNumber())
                return int(std::clamp<int64_t>(value.toInt(), -1, 1 << 24));
            if (fallback < 0)
                throw UnsupportedModelError(std::string("The model's vision_config has no ") + key + ".");
            return fallback;
        };
        m_visionHidden = integer("hidden_size", -1);
        const int heads = integer("num_attention_heads", -1);
        const int depth = integer("num_hidden_layers", -1);
        m_intermediate = integer("intermediate_size", -1);
        m_imageSize = integer("image_size", 384);
        m_patch = integer("patch_size", 14);
        const int channels = integer("num_channels", 3);
        // The scale is read from the top level of the config, not from vision_config. Zero and
        // negative values become 0, which the check below refuses; a missing one means 2.
        m_scale = config.root["scale_factor"].isNumber()
                      ? int(std::clamp<int64_t>(config.root["scale_factor"].toInt(), 0, 64))
                      : 2;
        // Integer division drops the pixels that fill no patch: 384 / 14 gives 27, which covers
        // 378 of them. The guard lets a patch size of 0 reach the check below without a division
        // by zero.
        m_side = m_patch > 0 ? m_imageSize / m_patch : 0;
        // The side must be a multiple of the scale, or the pixel shuffle would leave out the last
        // rows and columns of patches. Side 27 works with scale 3 but not with 2.
        if (depth < 1 || m_visionHidden < 1 || m_intermediate < 1 || m_patch < 1 || channels != 3 || m_side < 1 ||
            m_scale < 1 || m_side % m_scale != 0)
            throw UnsupportedModelError("The model's vision_config describes a tower this engine cannot run.");
        const float eps = float(v["layer_norm_eps"].toDouble(1e-6));
        const std::string act = v["hidden_act"].isString() ? v["hidden_act"].toString() : "gelu_pytorch_tanh";
        const VisionActivation activation = visionActivation(act);

        const std::string p = "vision_model.";
        m_patchEmbed =
            bindPatchEmbedding2d(weights, p + "embeddings.patch_embedding", m_visionHidden, channels, m_patch);
        // The table must match the side computed above, for example 27 · 27 = 729 rows of the
        // hidden width.
        m_positions =
            loadVector(weights, p + "embeddings.position_embedding.weight", int64_t(m_side) * m_side * m_visionHidden);
        for (int i = 0; i < depth; ++i)
            m_layers.push_back(bindEncoderLayer(config, weights, p + "encoder.layers." + std::to_string(i),
                                                m_visionHidden, heads, m_intermediate, activation, eps));
        m_postNorm = bindLayerNorm(weights, p + "post_layernorm", m_visionHidden, eps);
        // The input width is that of a folded row: 768 features at scale 3 make 6912.
        m_projection = bindLinear(config, weights, "connector.modality_projection.proj", m_decoder.hidden(),
                                  m_visionHidden * m_scale * m_scale);
    }

    LlamaDecoder m_decoder;
    int32_t m_imageToken = -1;
    // m_side is counted in patches, not pixels, and m_scale divides it; encodeImage relies on
    // both.
    int m_visionHidden = 0, m_intermediate = 0, m_imageSize = 0, m_patch = 0, m_side = 0, m_scale = 1;
    PatchEmbedding m_patchEmbed;
    std::vector<float> m_positions; // [side², hidden]
    std::vector<EncoderLayer> m_layers;
    NormLayer m_postNorm;
    Linear m_projection;
};

} // namespace

} // namespace vexlo::engine

VEXLO_ENGINE_ARCHITECTURE(smolvlm) { return std::make_unique<vexlo::engine::Smolvlm>(config, weights); }
