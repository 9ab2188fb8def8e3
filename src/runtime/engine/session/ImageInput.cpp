/*
 * Turns an RGB picture into the normalized patch values a vision model reads, following the model
 * folder's JSON settings. The settings are read over defaults and checked once, so the later
 * arithmetic can rely on nonzero divisors and bounded sizes. For each picture, process() picks a
 * target size, checks the resulting patch count, resizes if needed and writes the patches in
 * merge-block order. That target size has sides that are multiples of patch × merge, which is what
 * makes the grid divide evenly into blocks and image tokens.
 */
#include "runtime/engine/session/ImageInput.h"

#include "runtime/engine/EngineError.h"
#include "runtime/tokenizer/FastJson.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace vexlo::engine {

namespace fj = tokenizer::fastjson;

ImageProcessor ImageProcessor::fromFolder(const std::string &folder) {
    const std::string path =
        (folder.empty() || folder.back() == '/' ? folder : folder + "/") + "preprocessor_config.json";
    std::ifstream in(path, std::ios::binary);
    // A folder whose file cannot be opened gets the default settings, not an error.
    if (!in)
        return ImageProcessor();
    std::stringstream ss;
    ss << in.rdbuf();
    return fromJson(ss.str());
}

ImageProcessor ImageProcessor::fromJson(const std::string &json) {
    std::shared_ptr<fj::Document> doc;
    try {
        doc = fj::Document::parse(json);
    } catch (const std::exception &e) {
        throw WeightsError(std::string("The model's preprocessor_config.json is damaged: ") + e.what() + ".");
    }
    const fj::Value root = doc->root();
    if (!root.isObject())
        throw WeightsError("The model's preprocessor_config.json is not a JSON object.");
    ImageProcessorConfig c;
    // Values that are not numbers leave the default in place. Negative numbers clamp to -1, which
    // the checks below reject, and large ones clamp to the field's maximum instead of wrapping.
    // The "out + 0" gives the plain type where decltype(out) would be a reference.
    auto readInt = [&](const fj::Value &v, auto &out) {
        using T = decltype(out + 0);
        if (v.isNumber())
            out = T(std::clamp<int64_t>(v.toInt(), -1, std::numeric_limits<T>::max()));
    };
    std::string minKey = "min_pixels";
    // Remembers which key last set the value, so that an error names the key to look at.
    auto readPixels = [&](const fj::Value &v, int64_t &out, std::string &key, const char *name) {
        readInt(v, out);
        if (v.isNumber())
            key = name;
    };
    readInt(root["patch_size"], c.patchSize);
    readInt(root["temporal_patch_size"], c.temporalPatchSize);
    readInt(root["merge_size"], c.mergeSize);
    readPixels(root["min_pixels"], c.minPixels, minKey, "min_pixels");
    readPixels(root["max_pixels"], c.maxPixels, c.maxPixelsKey, "max_pixels");
    // Read after min_pixels and max_pixels, so the "size" entries win when a file has both.
    readPixels(root["size"]["shortest_edge"], c.minPixels, minKey, "size.shortest_edge");
    readPixels(root["size"]["longest_edge"], c.maxPixels, c.maxPixelsKey, "size.longest_edge");
    if (root["rescale_factor"].isNumber())
        c.rescale = float(root["rescale_factor"].toDouble(c.rescale));
    // The pair holds pointers to the arrays, so writing through out changes c itself. An array
    // without exactly three entries is ignored.
    for (const auto &[key, out] : {std::pair{"image_mean", c.mean}, std::pair{"image_std", c.std}}) {
        const fj::Value v = root[key];
        if (v.isArray() && v.size() == 3)
            for (size_t i = 0; i < 3; ++i)
                out[i] = float(v.at(i).toDouble(out[i]));
    }
    // The deviations are divisors in process(), hence the zero test.
    const bool sane = c.patchSize >= 1 && c.patchSize <= 64 && c.temporalPatchSize >= 1 && c.temporalPatchSize <= 4 &&
                      c.mergeSize >= 1 && c.mergeSize <= 8 && c.minPixels >= 1 && c.std[0] != 0 && c.std[1] != 0 &&
                      c.std[2] != 0;
    if (!sane)
        throw WeightsError("The model's preprocessor_config.json holds sizes the image input cannot use.");
    // The tighter of the patch limit and the value limit, both in pixels. With 16-pixel patches
    // and 2 temporal copies both give 16777216; with 32-pixel patches the value limit stays there
    // while the patch limit rises to 67108864.
    const int64_t pixelBound = std::min(kMaxImagePatches * c.patchSize * c.patchSize,
                                        kMaxImageValues / (3 * c.temporalPatchSize));
    if (c.maxPixels > pixelBound)
        throw WeightsError("The model's preprocessor_config.json sets " + c.maxPixelsKey + " to " +
                           std::to_string(c.maxPixels) + " pixels; the image input takes at most " +
                           std::to_string(pixelBound) + ".");
    if (c.minPixels > c.maxPixels)
        throw WeightsError("The model's preprocessor_config.json sets " + minKey + " (" + std::to_string(c.minPixels) +
                           ") above " + c.maxPixelsKey + " (" + std::to_string(c.maxPixels) + ").");
    return ImageProcessor(c);
}

void requireImageSize(int64_t patches, int64_t patchDim) {
    // The product is formed only once the patch count has passed, which keeps it small enough for
    // 64 bits.
    if (patches > kMaxImagePatches || patches * patchDim > kMaxImageValues)
        throw EngineError("The image would take " + std::to_string(patches) + " patches of " +
                          std::to_string(patchDim) + " values, more than the vision input takes (" +
                          std::to_string(kMaxImagePatches) + " patches, " + std::to_string(kMaxImageValues) +
                          " values).");
}

int64_t ImageProcessor::largestPatches() const {
    // targetSize keeps the pixel count within maxPixels, except that each side
    // is at least one merged patch and at most 256 of them.
    const int64_t side = 256 * int64_t(m_config.mergeSize);
    // The thinnest shape: one side at its limit and the other a single merged patch, mergeSize
    // patches wide. With the defaults, side is 512, thin is 1024 and budget is 1003520 / 256 =
    // 3920, so the result is 3920.
    const int64_t thin = side * m_config.mergeSize;
    const int64_t budget = m_config.maxPixels / (int64_t(m_config.patchSize) * m_config.patchSize);
    return std::min(side * side, std::max(budget, thin));
}

void ImageProcessor::targetSize(int width, int height, int &outWidth, int &outHeight) const {
    if (width <= 0 || height <= 0)
        throw EngineError("The image is empty.");
    const double factor = double(m_config.patchSize) * m_config.mergeSize;
    const double w = width, h = height;
    // Halves round to even in the default rounding mode. With a factor of 32, a 100 × 50 picture
    // becomes 96 × 64, and a side of 80 (2.5 factors) becomes 64.
    double hBar = std::max(factor, std::nearbyint(h / factor) * factor);
    double wBar = std::max(factor, std::nearbyint(w / factor) * factor);
    // Scales from the original sides, rounding down to stay within the budget. With the defaults,
    // 2000 × 1000 has beta of about 1.41 and becomes 1408 × 704, or 991232 pixels.
    if (hBar * wBar > double(m_config.maxPixels)) {
        const double beta = std::sqrt(h * w / double(m_config.maxPixels));
        hBar = std::max(factor, std::floor(h / beta / factor) * factor);
        wBar = std::max(factor, std::floor(w / beta / factor) * factor);
    } else if (hBar * wBar < double(m_config.minPixels)) {
        // Rounds up here so the result does not fall short of the minimum: 32 × 32 against 3136
        // pixels has beta 1.75, giving sides of 56 that become 64.
        const double beta = std::sqrt(double(m_config.minPixels) / (h * w));
        hBar = std::ceil(h * beta / factor) * factor;
        wBar = std::ceil(w * beta / factor) * factor;
    }
    // A very thin image would otherwise ask for a side of millions of pixels.
    const double limit = factor * 256;
    outWidth = int(std::min(wBar, limit));
    outHeight = int(std::min(hBar, limit));
}

int ImageProcessor::imageTokens(const PixelValues &pixels) const {
    // Each merge block of patches becomes one token: 24 patches with a merge size of 2 give 6.
    return pixels.patches() / (m_config.mergeSize * m_config.mergeSize);
}

PixelValues ImageProcessor::process(const Image &input) const {
    if (input.width <= 0 || input.height <= 0)
        throw EngineError("The image is empty.");
    // The loops below index rgb by width and height without bounds checks, so the length must
    // match exactly.
    if (input.rgb.size() != size_t(input.width) * size_t(input.height) * 3)
        throw EngineError("The image's pixel data does not match its size.");
    int width = 0, height = 0;
    targetSize(input.width, input.height, width, height);
    const int p = m_config.patchSize, m = m_config.mergeSize, tp = m_config.temporalPatchSize;
    requireImageSize(int64_t(width / p) * (height / p), 3 * tp * p * p);
    // An empty Image means no resize was needed; the next line then reads the input directly and
    // avoids a copy.
    const Image resized =
        width == input.width && height == input.height ? Image() : resizeBilinear(input, width, height);
    const Image &image = resized.rgb.empty() ? input : resized;

    PixelValues out;
    out.gridT = 1;
    out.gridH = height / p;
    out.gridW = width / p;
    out.patchDim = 3 * tp * p * p;
    out.values.resize(size_t(out.patches()) * size_t(out.patchDim));
    float *dst = out.values.data();
    // br and bc walk the merge blocks, ir and ic the patches inside one, so patches that merge
    // into one token lie next to each other. For a 4 × 6 grid with merge size 2, the first four
    // patches are (0,0), (0,1), (1,0), (1,1), and the fifth is (0,2).
    for (int br = 0; br < out.gridH / m; ++br)
        for (int bc = 0; bc < out.gridW / m; ++bc)
            for (int ir = 0; ir < m; ++ir)
                for (int ic = 0; ic < m; ++ic) {
                    const int row0 = (br * m + ir) * p, col0 = (bc * m + ic) * p;
                    for (int c = 0; c < 3; ++c)
                        for (int t = 0; t < tp; ++t)
                            for (int y = 0; y < p; ++y) {
                                const uint8_t *src = image.rgb.data() +
                                                     (size_t(row0 + y) * size_t(width) + size_t(col0)) * 3 + size_t(c);
                                // Steps by 3 to stay in one colour channel. With the default
                                // settings, byte 0 maps to -1 and byte 255 to about 1.
                                for (int x = 0; x < p; ++x)
                                    *dst++ = (float(src[size_t(x) * 3]) * m_config.rescale - m_config.mean[c]) /
                                             m_config.std[c];
                            }
                }
    return out;
}

// Each output pixel blends the four source pixels around its mapped centre, even when shrinking by
// more than half. The source must be at least 1 × 1, or the clamp bounds below would be reversed.
Image resizeBilinear(const Image &image, int width, int height) {
    Image out;
    out.width = width;
    out.height = height;
    out.rgb.resize(size_t(width) * size_t(height) * 3);
    const double sx = double(image.width) / width, sy = double(image.height) / height;
    for (int y = 0; y < height; ++y) {
        // Shrinking 4 rows to 2 samples at 0.5 and 2.5, midway between rows. Enlarging 2 to 4 maps
        // the outer rows to -0.25 and 1.25, which clamp to 0 and 1.
        const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(image.height - 1));
        // On the last row y1 equals y0, so the blend does not read past the image.
        const int y0 = int(fy), y1 = std::min(y0 + 1, image.height - 1);
        const double dy = fy - y0;
        for (int x = 0; x < width; ++x) {
            const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(image.width - 1));
            const int x0 = int(fx), x1 = std::min(x0 + 1, image.width - 1);
            const double dx = fx - x0;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int yy, int xx) {
                    return double(image.rgb[(size_t(yy) * size_t(image.width) + size_t(xx)) * 3 + size_t(c)]);
                };
                const double v = (at(y0, x0) * (1 - dx) + at(y0, x1) * dx) * (1 - dy) +
                                 (at(y1, x0) * (1 - dx) + at(y1, x1) * dx) * dy;
                // The weights add up to 1, so v stays within 0 to 255 and the rounded value fits a
                // byte.
                out.rgb[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)] = uint8_t(std::lround(v));
            }
        }
    }
    return out;
}

} // namespace vexlo::engine
