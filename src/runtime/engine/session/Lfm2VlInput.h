#pragma once

// What an LFM2-VL model sees of an image, as its processor makes it.
//
// The image is resized so both sides are multiples of patch × downsample and
// its image tokens (patches / downsample²) stay within min_image_tokens …
// max_image_tokens (the nearest multiples; scaled down, or up, keeping the
// aspect ratio), with the antialiased bilinear filter; an image already of
// such a size (the 512 × 512 the capture hands over) is kept as it is. Its
// pixels are rescaled and normalized and cut into patch × patch squares in
// row-major order, one patch flattened as rows, columns, then channels. The
// prompt gets <|image_start|>, one image token per feature row, <|image_end|>
// (only the image tokens when the model's config turns use_image_special_tokens
// off).
//
// Large images are not cut into tiles and a thumbnail here (the model's own
// processor does that for an image above max_pixels_tolerance times the token
// budget): they are scaled down to the budget, as that processor does with
// splitting turned off.
//
// Settings come from preprocessor_config.json (flat) or processor_config.json
// ("image_processor"); missing keys keep the defaults below.

#include "runtime/engine/session/VisionInput.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::engine {

struct Lfm2VlImageSettings {
    int patchSize = 16; // encoder_patch_size
    int downsample = 2; // downsample_factor
    int minImageTokens = 64;
    int maxImageTokens = 256;
    float mean[3] = {0.5f, 0.5f, 0.5f};
    float std[3] = {0.5f, 0.5f, 0.5f};
    float rescale = 1.0f / 255.0f;
    bool specialTokens = true; // <|image_start|> / <|image_end|> around the image tokens
};

class Lfm2VlImageInput final : public VisionInput {
public:
    explicit Lfm2VlImageInput(Lfm2VlImageSettings settings = {}) : m_settings(settings) {}
    // Reads the folder's processor settings; throws WeightsError for a damaged
    // file, impossible numbers or a token budget beyond kMaxImagePatches.
    static Lfm2VlImageInput fromFolder(const std::string &folder, bool specialTokens = true);
    static Lfm2VlImageInput fromJson(const std::string &json, bool specialTokens = true);

    const Lfm2VlImageSettings &settings() const { return m_settings; }
    // The size the image is resized to. Throws EngineError for an empty image.
    void targetSize(int width, int height, int &outWidth, int &outHeight) const;
    LargestImage largestImage() const override;
    // Throws EngineError for an empty or inconsistent image.
    PixelValues process(const Image &image) const override;
    // The tokens that stand for the image in the prompt; a marker the
    // tokenizer lacks is an EngineError naming it.
    std::vector<int32_t> imagePrompt(const PixelValues &pixels, const tokenizer::Tokenizer &tokenizer,
                                     int32_t imageToken) const override;

private:
    ImageProcessor patchProcessor() const;
    Lfm2VlImageSettings m_settings;
};

// Separable resampling of [inH, inW, channels] floats to [outH, outW,
// channels] with a triangle filter on half-pixel centres, widened by the
// scale when shrinking (the antialiased bilinear resize).
void resampleAntialiased(const float *src, int inH, int inW, int channels, int outH, int outW, float *dst);

} // namespace vexlo::engine
