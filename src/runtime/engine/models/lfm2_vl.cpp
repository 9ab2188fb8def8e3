// LFM2-VL (and LFM2.5-VL): a SigLIP 2 vision encoder over images of variable
// size, a projector into the LFM2 decoder's width, and the LFM2 decoder
// (Lfm2Decoder.h).
//
// The tower (vision_config): each patch (rows, columns, channels; see
// Lfm2VlInput.h) goes through a linear patch embedding; the learned
// num_patches position table, seen as a side × side grid, is resized to the
// picture's patch grid with the antialiased bilinear filter (half-pixel
// centres) and added. Then num_hidden_layers SigLIP encoder layers (LayerNorm
// eps layer_norm_eps, attention over all patches of the picture without
// positions, a hidden_act feed-forward; only the first vision_feature_layer + 1
// when that is not −1) and the post LayerNorm.
//
// The projector: the patch grid is folded downsample_factor² neighbours at a
// time (pixel unshuffle: the merged row of block (i, j) is the patches
// (i·f + r, j·f + c) in r, c order, channels innermost), then LayerNorm
// (unless projector_use_layernorm is false; eps 1e-5), linear_1, GELU
// (projector_hidden_act), linear_2. Each picture gives (gridH / f) · (gridW / f)
// feature rows, row-major, which replace the embeddings of the prompt's image
// tokens in order. Positions stay one-dimensional.
//
// Tensors: "vision_tower.embeddings.*", "vision_tower.encoder.layers.<i>.*",
// "vision_tower.post_layernorm", "multi_modal_projector.*",
// "language_model.model.*" (+ "language_model.lm_head" when untied).

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/Ops.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/Lfm2Decoder.h"
#include "runtime/engine/models/VisionKit.h"
#include "runtime/engine/session/Lfm2VlInput.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vexlo::engine {

namespace {

namespace fj = tokenizer::fastjson;

// Turns pictures into rows of the language decoder's width and lets those rows stand in for image
// tokens in the prompt. The decoder is built first, because bindVision sizes the projector's
// output by its width. encodeImage produces the rows; once they sit in state.image, forward copies
// them in one at a time and counts them in the state, so the replacement carries on across chunks.
// Sizes come through visionInt, which accepts 0 to 2^24 and otherwise returns the fallback, or
// throws when the fallback is negative.
int visionInt(const fj::Value &vision, const char *key, int fallback = -1) {
    const fj::Value v = vision[key];
    if (v.isNumber() && v.toInt() >= 0 && v.toInt() <= (1 << 24))
        return int(v.toInt());
    if (fallback < 0)
        throw UnsupportedModelError(std::string("The model's vision_config has no ") + key + ".");
    return fallback;
}

class Lfm2Vl final : public Architecture {
public:
    Lfm2Vl(const ModelConfig &config, const WeightStore &weights)
        : m_decoder(config, weights, "language_model.model", "language_model.lm_head") {
        bindVision(config, weights);
        m_imageToken = imageTokenFromConfig(config, m_decoder.vocabularySize());
        const fj::Value special = config.root["use_image_special_tokens"];
        // Special tokens stay on unless the config holds an explicit false; a missing or
        // non-boolean value counts as true.
        m_specialTokens = !special.isBool() || special.toBool();
    }

    int vocabularySize() const override { return m_decoder.vocabularySize(); }
    int contextLength() const override { return m_decoder.contextLength(); }
    std::optional<int32_t> imageTokenId() const override { return m_imageToken; }
    std::unique_ptr<InferenceState> newState() const override { return m_decoder.newState(); }

    std::unique_ptr<VisionInput> visionInput(const std::string &folder) const override {
        return std::make_unique<Lfm2VlImageInput>(Lfm2VlImageInput::fromFolder(folder, m_specialTokens));
    }

    // The patch embedding, per layer the four projections, the feed-forward
    // and attention's two products, and the projector, for each picture.
    double visionFlops(const PixelValues &px) const override {
        // Computed in double because n² for a large grid would overflow an int.
        const double n = double(px.gridH) * px.gridW, h = m_visionHidden;
        const double folded = n / (double(m_downsample) * m_downsample), wide = h * m_downsample * m_downsample;
        double f = n * m_patchDim * h;
        for (const EncoderLayer &l : m_layers)
            f += n * (4 * h * h + 2 * h * l.mlp.fc1.out()) + 2 * n * n * h;
        f += folded * (wide * m_projector.fc1.out() + m_projector.fc1.out() * m_projector.fc2.out());
        // f counts multiply-add pairs for one picture, so it is doubled to give operations. With
        // 1024 patches and a width of 768, the 2·n²·h attention term alone is about 1.6 billion
        // pairs per layer.
        return 2 * f * px.pictures;
    }

    std::shared_ptr<const VisionFeatures> encodeImage(ThreadPool &pool, const PixelValues &px,
                                                      const CancelFlag *cancel) const override {
        const VisionScratchScope keepBuffers;
        const int f = m_downsample;
        const int pictures = px.pictures;
        const size_t perPicture = size_t(px.gridH) * size_t(px.gridW);
        // Grid sides must be multiples of f, or the unshuffle below would drop the patches at the
        // edge. The exact size check keeps each picture's slice inside px.values. The modulo
        // relies on f being at least 1, which bindVision ensures.
        if (pictures < 1 || px.gridT != 1 || px.gridH < f || px.gridW < f || px.gridH % f || px.gridW % f ||
            px.patchDim != m_patchDim || px.values.size() != size_t(pictures) * perPicture * size_t(px.patchDim))
            throw EngineError("The image's pixel values do not fit the vision tower.");
        const int n = int(perPicture);
        const size_t h = size_t(m_visionHidden);
        // All pictures of one call share a grid, so the resized positions are computed once and
        // added to each of them.
        std::vector<float> positions(perPicture * h);
        {
            // The table is expanded to floats because it may be stored quantized. Row r is the
            // cell (r / side, r % side): with a side of 16, row 17 is row 1, column 1. The block
            // frees this copy before the layers run.
            std::vector<float> table(size_t(m_posSide) * size_t(m_posSide) * h);
            for (int r = 0; r < m_posSide * m_posSide; ++r)
                dequantizeRow(m_posTable, r, table.data() + size_t(r) * h);
            resampleAntialiased(table.data(), m_posSide, m_posSide, m_visionHidden, px.gridH, px.gridW,
                                positions.data());
        }

        auto features = std::make_shared<VisionFeatures>();
        // A grid of 32 × 48 patches with f = 2 gives 16 · 24 = 384 rows per picture.
        const int rowsPerPicture = (px.gridH / f) * (px.gridW / f);
        features->tokens = pictures * rowsPerPicture;
        features->dim = m_decoder.hidden();
        features->gridT = 1;
        features->gridH = px.gridH / f;
        features->gridW = px.gridW / f;
        features->embeddings.resize(size_t(features->tokens) * size_t(features->dim));
        // The folded copy is as large as x because folding only regroups floats: f² times fewer
        // rows, each f² times wider.
        std::vector<float> x(perPicture * h), folded(x.size());
        EncoderLayer::Scratch scratch;
        // x holds one picture at a time, so patches do not attend to those of another picture.
        for (int p = 0; p < pictures; ++p) {
            m_patchEmbed.apply(pool, px.values.data() + size_t(p) * perPicture * size_t(px.patchDim), n, x.data());
            add(x.data(), positions.data(), int(x.size()));
            for (const EncoderLayer &layer : m_layers) {
                // A null result means the encoding was cancelled; input that does not fit throws
                // instead.
                if (cancel && cancel->isCancelled())
                    return nullptr;
                layer.apply(pool, x.data(), 1, n, scratch);
            }
            m_postNorm.apply(x.data(), x.data(), n);
            // Pixel unshuffle: block (i, j) gathers patches (i·f + r, j·f + c).
            float *dst = folded.data();
            // On a grid 4 patches wide with f = 2, block (0, 1) copies patches 2, 3, 6 and 7 one
            // after another. dst simply moves on by h floats, so every f² copies complete one row
            // for the projector.
            for (int i = 0; i < px.gridH / f; ++i)
                for (int j = 0; j < px.gridW / f; ++j)
                    for (int r = 0; r < f; ++r)
                        for (int c = 0; c < f; ++c) {
                            const size_t src = size_t(i * f + r) * size_t(px.gridW) + size_t(j * f + c);
                            std::memcpy(dst, x.data() + src * h, h * sizeof(float));
                            dst += h;
                        }
            // From here on the rows are f² · h wide and there are rowsPerPicture of them, not n.
            if (m_projectorNorm)
                m_projectorNormLayer.apply(folded.data(), folded.data(), rowsPerPicture);
            // Picture p writes behind the rows of the pictures before it, which is the order in
            // which forward uses them up.
            m_projector.apply(pool, folded.data(), rowsPerPicture,
                              features->embeddings.data() + size_t(p) * size_t(rowsPerPicture) * size_t(features->dim));
        }
        return features;
    }

    void forward(ThreadPool &pool, InferenceState &state, const int32_t *tokens, int n, float *logits,
                 bool allLogits) const override {
        forEachChunk(state, tokens, n, [&](const int32_t *ids, int m, int offset, bool last) {
            const size_t h = size_t(m_decoder.hidden());
            float *x = state.buffer(kScratchFirstFree, size_t(m) * h);
            m_decoder.embedding().lookup(ids, m, x);
            const VisionFeatures *image = state.image.get();
            // The counter lives in the state, not in this loop, so an image whose tokens span two
            // chunks continues with the right row in the second. An image token keeps its ordinary
            // embedding when there is no image or all its rows are used. Copying h floats is right
            // because features->dim was set to the decoder's width.
            for (int t = 0; t < m; ++t)
                if (ids[t] == m_imageToken && image && state.imageTokensUsed < image->tokens) {
                    const int k = state.imageTokensUsed++;
                    std::memcpy(x + size_t(t) * h, image->embeddings.data() + size_t(k) * h, h * sizeof(float));
                }
            m_decoder.run(pool, state, x, m, offset, last, allLogits, logits);
        });
    }

    uint64_t weightBytesPerToken() const override { return m_decoder.weightBytesPerToken(); }

private:
    // Checks the tower's sizes before binding any of its weights, so a bad size is reported as an
    // unsupported config.
    void bindVision(const ModelConfig &config, const WeightStore &weights) {
        const fj::Value v = config.root["vision_config"];
        if (!v.isObject())
            throw UnsupportedModelError("The model's config.json has no vision_config.");
        m_visionHidden = visionInt(v, "hidden_size");
        const int heads = visionInt(v, "num_attention_heads");
        int depth = visionInt(v, "num_hidden_layers");
        const int intermediate = visionInt(v, "intermediate_size");
        const int channels = visionInt(v, "num_channels", 3);
        const int patch = visionInt(v, "patch_size", 16);
        const int positions = visionInt(v, "num_patches", 256);
        const float eps = float(v["layer_norm_eps"].isNumber() ? v["layer_norm_eps"].toDouble(1e-6) : 1e-6);
        // Rounding alone would accept any count; the check below squares the side again. 256 gives
        // 16 and passes, while 250 also gives 16 but fails, as 16² is not 250.
        m_posSide = int(std::lround(std::sqrt(double(positions))));
        const fj::Value featureLayer = config.root["vision_feature_layer"];
        if (featureLayer.isNumber()) {
            // With 27 layers, index 25 keeps 26 layers, and so does −2, since 27 − 2 + 1 = 26. −1
            // keeps them all, as does a missing value. Negative indices reach down to −27, which
            // keeps one layer.
            const int64_t layer = featureLayer.toInt();
            if (layer >= 0 && layer < depth)
                depth = int(layer) + 1;
            else if (layer < -1 && layer >= -int64_t(depth))
                depth = depth + int(layer) + 1;
            else if (layer != -1)
                throw UnsupportedModelError("The model's vision_feature_layer names a layer the tower lacks.");
        }
        const fj::Value factor = config.root["downsample_factor"];
        // Clamped while still 64-bit, so a huge value cannot wrap into a valid one when narrowed
        // to int. The clamped ends, 0 and 64, both fail the range check that follows.
        m_downsample = factor.isNumber() ? int(std::clamp<int64_t>(factor.toInt(), 0, 64)) : 2;
        // These limits also keep later int products in range: a width of at most 2^24 times 8² is
        // 2^30, and a patch has at most 3 · 64 · 64 = 12288 values.
        if (depth < 1 || m_visionHidden < 1 || intermediate < 1 || patch < 1 || patch > 64 || channels != 3 ||
            m_posSide < 1 || m_posSide * m_posSide != positions || m_downsample < 1 || m_downsample > 8)
            throw UnsupportedModelError("The model's vision_config describes a tower this engine cannot run.");
        // For 3 channels and a patch size of 16 this is 768. encodeImage rejects pixel values with
        // any other patch length.
        m_patchDim = channels * patch * patch;
        const VisionActivation act = visionActivation(v["hidden_act"].toString());

        const std::string p = "vision_tower";
        m_patchEmbed = bindLinear(config, weights, p + ".embeddings.patch_embedding", m_visionHidden, m_patchDim, true);
        m_posTable =
            bindMatrix(weights, p + ".embeddings.position_embedding", positions, m_visionHidden, config.quantization);
        // depth may have been cut by vision_feature_layer; layers beyond it are not bound at all.
        for (int i = 0; i < depth; ++i)
            m_layers.push_back(bindEncoderLayer(config, weights, p + ".encoder.layers." + std::to_string(i),
                                                m_visionHidden, heads, intermediate, act, eps));
        m_postNorm = bindLayerNorm(weights, p + ".post_layernorm", m_visionHidden, eps);

        const std::string q = "multi_modal_projector";
        const int wide = m_visionHidden * m_downsample * m_downsample;
        const fj::Value useNorm = config.root["projector_use_layernorm"];
        // The norm is expected unless the config says false, and its weights are looked up only in
        // that case.
        m_projectorNorm = !useNorm.isBool() || useNorm.toBool();
        if (m_projectorNorm)
            m_projectorNormLayer = bindLayerNorm(weights, q + ".layer_norm", wide, 1e-5f);
        const fj::Value projectorWidth = config.root["projector_hidden_size"];
        // This width has no fallback: it must be given and lie between 1 and 2^20.
        if (!projectorWidth.isNumber() || projectorWidth.toInt() < 1 || projectorWidth.toInt() > (1 << 20))
            throw UnsupportedModelError("The model's config.json has no projector_hidden_size.");
        const fj::Value bias = config.root["projector_bias"];
        // Only an explicit false is refused; a missing value is taken to mean that biases exist.
        if (bias.isBool() && !bias.toBool())
            throw UnsupportedModelError("A projector without biases (projector_bias false) is not supported.");
        const fj::Value projectorAct = config.root["projector_hidden_act"];
        // The output width must be the decoder's, since forward writes these rows over token
        // embeddings.
        m_projector = bindVisionMlp(config, weights, q, "linear_1", "linear_2", wide, int(projectorWidth.toInt()),
                                    m_decoder.hidden(),
                                    visionActivation(projectorAct.isString() ? projectorAct.toString() : "gelu"));
    }

    // Initialised before the constructor's body runs, so bindVision can already ask it for its
    // width.
    Lfm2Decoder m_decoder;
    int32_t m_imageToken = -1;
    bool m_specialTokens = true;
    // Vision tower.
    int m_visionHidden = 0, m_patchDim = 0, m_posSide = 0, m_downsample = 2;
    Linear m_patchEmbed;
    Matrix m_posTable;
    std::vector<EncoderLayer> m_layers;
    NormLayer m_postNorm;
    // Projector.
    bool m_projectorNorm = true;
    NormLayer m_projectorNormLayer;
    VisionMlp m_projector;
};

} // namespace

} // namespace vexlo::engine

VEXLO_ENGINE_ARCHITECTURE(lfm2_vl) { return std::make_unique<vexlo::engine::Lfm2Vl>(config, weights); }
