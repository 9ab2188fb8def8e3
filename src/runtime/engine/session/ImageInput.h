#pragma once

// What a vision model sees of an image.
//
// Image is decoded pixels, 8-bit RGB rows (the Qt side converts a QImage to it;
// alpha, gray and indexed pictures become plain RGB there). ImageProcessor
// turns it into the model's pixel values as the model folder's
// preprocessor_config.json says: a resize to a size the vision tower accepts
// (sides multiples of patch × merge, the pixel count within the configured
// bounds; an image already of such a size is left as it is), rescaling to
// [0, 1], normalization by the configured mean and deviation, and the cut into
// patches in the tower's order (2 × 2 merge blocks of patches, row by row; in a
// patch: channel, then the temporal copy, then rows and columns). A still image
// is repeated along time to fill the temporal patch.
//
// Vision features are what the tower made of the pixel values: one row per
// image token of the prompt, and the extra deep features some architectures add
// to the first layers' hidden states at the same rows.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexlo::engine {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb; // height rows of width × 3 bytes
};

struct PixelValues {
    std::vector<float> values; // [patches, patchDim]
    int patchDim = 0;
    int gridT = 1; // in patches, of one picture
    int gridH = 0;
    int gridW = 0;
    // Pictures cut separately (tiles, then a global view), each of
    // gridT × gridH × gridW patches, one after the other in values.
    int pictures = 1;
    // A tiled image: its tiles' rows and columns (row by row before the
    // last picture, the global view); 0 × 0 when not tiled.
    int tileRows = 0;
    int tileCols = 0;
    int patches() const { return pictures * gridT * gridH * gridW; }
};

struct VisionFeatures {
    std::vector<float> embeddings;             // [tokens, dim]
    std::vector<std::vector<float>> deepstack; // each [tokens, dim]
    int tokens = 0;
    int dim = 0;
    int gridT = 1; // in merged tokens
    int gridH = 0;
    int gridW = 0;
};

// The most the vision tower is given for one image: patches, and pixel
// values (floats). A model folder's image settings that would allow more are
// refused, naming the setting. The published processors stop at exactly
// these (Qwen3-VL's longest_edge 16777216: 65536 patches of 16 × 16 pixels,
// each repeated twice along time; Qwen 2.5 VL's max_pixels 12845056: 65536
// patches of 14 × 14), 400 MB of pixel values; the tower's attention grows
// with the square of the patches.
constexpr int64_t kMaxImagePatches = 65536;
constexpr int64_t kMaxImageValues = 65536 * 3 * 2 * 16 * 16;

// Throws EngineError when pixel values of this many patches are beyond those
// bounds (a last check before they are allocated).
void requireImageSize(int64_t patches, int64_t patchDim);

struct ImageProcessorConfig {
    int patchSize = 16;
    int temporalPatchSize = 2;
    int mergeSize = 2;
    int64_t minPixels = 56 * 56;
    int64_t maxPixels = 28 * 28 * 1280;
    std::string maxPixelsKey = "max_pixels"; // where the file sets maxPixels
    float mean[3] = {0.5f, 0.5f, 0.5f};
    float std[3] = {0.5f, 0.5f, 0.5f};
    float rescale = 1.0f / 255.0f;
};

class ImageProcessor {
public:
    explicit ImageProcessor(ImageProcessorConfig config = {}) : m_config(config) {}
    // Reads folder/preprocessor_config.json; missing keys keep their defaults.
    // Throws WeightsError for a damaged file or impossible numbers, and for a
    // pixel budget beyond kMaxImagePatches or kMaxImageValues (naming the key
    // and its value).
    static ImageProcessor fromFolder(const std::string &folder);
    static ImageProcessor fromJson(const std::string &json);

    const ImageProcessorConfig &config() const { return m_config; }
    // The size the image is resized to: each side rounded to a multiple of
    // patch × merge (at least one), scaled down or up to keep the pixel count
    // within the bounds. Throws EngineError for an empty image.
    void targetSize(int width, int height, int &outWidth, int &outHeight) const;
    // Throws EngineError for an empty or inconsistent image.
    PixelValues process(const Image &image) const;
    // The image tokens the model's prompt holds for pixel values of this grid.
    int imageTokens(const PixelValues &pixels) const;
    // The most patches targetSize() gives any picture.
    int64_t largestPatches() const;

private:
    ImageProcessorConfig m_config;
};

// Bilinear resize of RGB8 pixels (half-pixel centres, edges clamped).
Image resizeBilinear(const Image &image, int width, int height);

} // namespace vexlo::engine
