// A vision model's image settings (preprocessor_config.json, or
// processor_config.json with them under "image_processor") read by each image
// input of the engine: the patch processor of the Qwen vision models, the
// LFM2-VL input and the tiled SmolVLM input (with SmolVLM2's tower sizes).
// Whatever is accepted reports the largest picture it allows, plans pictures
// of odd sizes (a pixel, a line one pixel wide, one two pixels high, a small
// screen) and processes those whose plan stays small (larger ones are slow
// under the sanitizers; the unit tests process pictures at the bounds).

#include "FuzzSupport.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/session/ImageInput.h"
#include "runtime/engine/session/Lfm2VlInput.h"
#include "runtime/engine/session/SmolvlmInput.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace vexlo::engine;

namespace {

// Processing beyond this many output pixels is slow under the sanitizers;
// the plan is still checked against the bounds.
constexpr int64_t kProcessedPixels = 1 << 16;

Image blank(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    image.rgb.assign(size_t(width) * size_t(height) * 3, 128);
    return image;
}

const std::vector<Image> &pictures() {
    static const std::vector<Image> all = {blank(1, 1), blank(1, 4000), blank(16383, 2), blank(300, 200)};
    return all;
}

// plannedPixels: the pixels a picture is resized to (throws EngineError for
// an empty one).
void exercise(const VisionInput &input, const std::function<int64_t(const Image &)> &plannedPixels) {
    const LargestImage largest = input.largestImage();
    if (largest.tokens < 1 || largest.setting.empty())
        std::abort();
    for (const Image &image : pictures()) {
        if (plannedPixels(image) > kProcessedPixels)
            continue;
        try {
            const PixelValues pixels = input.process(image);
            if (pixels.patches() < 1 || pixels.patches() > kMaxImagePatches ||
                pixels.values.size() != size_t(pixels.patches()) * size_t(pixels.patchDim))
                std::abort();
        } catch (const EngineError &e) {
            vexlo::fuzz::expectSentence(e.description());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string json(reinterpret_cast<const char *>(data), size);
    VEXLO_FUZZ_EXPECTED_ERRORS({
        const ImageProcessor processor = ImageProcessor::fromJson(json);
        exercise(PatchVisionInput(processor), [&](const Image &image) {
            int w = 0, h = 0;
            processor.targetSize(image.width, image.height, w, h);
            return int64_t(w) * h;
        });
    });
    VEXLO_FUZZ_EXPECTED_ERRORS({
        const Lfm2VlImageInput input = Lfm2VlImageInput::fromJson(json);
        exercise(input, [&](const Image &image) {
            int w = 0, h = 0;
            input.targetSize(image.width, image.height, w, h);
            return int64_t(w) * h;
        });
    });
    VEXLO_FUZZ_EXPECTED_ERRORS({
        const SmolvlmInput input(SmolvlmInput::configFromJson(json, 384, 14, 3));
        exercise(input, [&](const Image &image) {
            const SmolvlmLayout l = input.layout(image.width, image.height);
            return int64_t(l.width) * l.height + int64_t(l.pictures()) * 384 * 384;
        });
    });
    return 0;
}
