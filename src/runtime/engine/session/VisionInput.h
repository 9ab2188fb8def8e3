#pragma once

// How one vision architecture turns a picture into what its tower and its
// prompt need: the pixel values the tower reads, and the prompt tokens that
// stand for the picture.
//
// The chat template writes one image placeholder (the model's image token)
// where the picture goes; imagePrompt() gives what replaces it: exactly as
// many image tokens as the tower returns feature rows for these pixel values,
// with whatever marker tokens the model's processor puts around and between
// them (tile positions, the start and end of the picture). A marker the
// tokenizer does not know is an EngineError naming it.
//
// Architecture::visionInput() chooses the kind for a model folder; the default
// is PatchVisionInput, the patch processor of ImageInput.h with the
// placeholder repeated once per merged patch.

#include "runtime/engine/session/ImageInput.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vexlo::tokenizer {
class Tokenizer;
}

namespace vexlo::engine {

// The largest picture a model folder's image settings allow: its image
// tokens, and the setting that decides them (as the folder names it).
struct LargestImage {
    int64_t tokens = 0;
    std::string setting;
};

class VisionInput {
public:
    virtual ~VisionInput() = default;
    virtual LargestImage largestImage() const = 0;
    // Throws EngineError for an empty or inconsistent image.
    virtual PixelValues process(const Image &image) const = 0;
    virtual std::vector<int32_t> imagePrompt(const PixelValues &pixels, const tokenizer::Tokenizer &tokenizer,
                                             int32_t imageToken) const = 0;
};

class PatchVisionInput final : public VisionInput {
public:
    explicit PatchVisionInput(ImageProcessor processor) : m_processor(std::move(processor)) {}
    LargestImage largestImage() const override {
        const int merge = m_processor.config().mergeSize;
        return {m_processor.largestPatches() / (merge * merge), "preprocessor_config.json's " + m_processor.config().maxPixelsKey};
    }
    PixelValues process(const Image &image) const override { return m_processor.process(image); }
    std::vector<int32_t> imagePrompt(const PixelValues &pixels, const tokenizer::Tokenizer &,
                                     int32_t imageToken) const override {
        return std::vector<int32_t>(size_t(m_processor.imageTokens(pixels)), imageToken);
    }
    const ImageProcessor &processor() const { return m_processor; }

private:
    ImageProcessor m_processor;
};

} // namespace vexlo::engine
