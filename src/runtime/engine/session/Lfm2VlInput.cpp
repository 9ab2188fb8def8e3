/*
 * Turns an RGB image into the normalized patches and prompt tokens of an LFM2-VL model. Settings
 * are read and range-checked when fromFolder or fromJson builds the object, and the later steps
 * divide by those numbers without checking them again. process() asks targetSize() for the new
 * size, resamples through resampleAntialiased() when that size differs, then normalizes and cuts
 * the pixels. imagePrompt() derives its token count from the grid process() recorded, so both must
 * work with the same downsample setting.
 */
#include "runtime/engine/session/Lfm2VlInput.h"

#include "runtime/engine/EngineError.h"
#include "runtime/tokenizer/FastJson.h"
#include "runtime/tokenizer/Tokenizer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace vexlo::engine {

namespace fj = tokenizer::fastjson;

namespace {

// Returns an empty string when the file cannot be opened, so a missing file and an empty one look
// the same to fromFolder(), which then tries its next choice.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Filter weights for one axis, stored as a flat table with a fixed stride. Output i owns the slots
// from i * stride on, but only its first count[i] slots are meaningful and the rest stay zero.
struct Taps {
    std::vector<int> first;     // per output: first input index
    std::vector<int> count;     // per output: inputs used
    std::vector<float> weights; // per output: `stride` weights
    int stride = 0;
};

// The triangle filter's taps of one axis.
Taps axisTaps(int in, int out) {
    Taps t;
    // Input samples per output sample. Above 1 the axis shrinks and the triangle widens by the
    // same factor, so every input sample contributes; otherwise the half-width stays 1, which is
    // plain linear interpolation.
    const double scale = double(in) / double(out);
    const double support = scale >= 1.0 ? scale : 1.0;
    const double invScale = scale >= 1.0 ? 1.0 / scale : 1.0;
    // Room for the widest window: support on both sides of the centre plus one sample. With 4
    // inputs and 2 outputs the scale is 2 and the stride 5.
    t.stride = int(std::ceil(support)) * 2 + 1;
    t.first.resize(size_t(out));
    t.count.resize(size_t(out));
    t.weights.assign(size_t(out) * size_t(t.stride), 0.0f);
    for (int i = 0; i < out; ++i) {
        // Centres sit on half pixels. For 4 inputs and 2 outputs, output 0 has centre 1.0, lo 0
        // and hi 3, with raw weights 0.75, 0.75 and 0.25.
        const double center = scale * (i + 0.5);
        const int lo = std::max(int(center - support + 0.5), 0);
        const int hi = std::min(int(center + support + 0.5), in);
        // hi is exclusive. Capping n at the stride keeps one output's weights from running into
        // the slots of the next.
        const int n = std::min(hi - lo, t.stride);
        double total = 0;
        std::vector<double> w(size_t(std::max(n, 0)));
        for (int j = 0; j < n; ++j) {
            w[size_t(j)] = std::max(0.0, 1.0 - std::abs((j + lo - center + 0.5) * invScale));
            total += w[size_t(j)];
        }
        t.first[size_t(i)] = lo;
        t.count[size_t(i)] = n;
        // Dividing by the total makes the weights sum to 1, so windows cut off at an image edge
        // keep their brightness. The raw 0.75, 0.75, 0.25 become about 0.43, 0.43 and 0.14.
        for (int j = 0; j < n; ++j)
            t.weights[size_t(i) * size_t(t.stride) + size_t(j)] = total > 0 ? float(w[size_t(j)] / total) : 0.0f;
    }
    return t;
}

} // namespace

// Filters in two passes, first across each input row into a buffer of inH × outW, then down the
// columns of that buffer. src and dst are interleaved by channel, and dst must hold outH * outW *
// channels floats. The result is neither rounded nor clamped; the caller does that.
void resampleAntialiased(const float *src, int inH, int inW, int channels, int outH, int outW, float *dst) {
    const Taps across = axisTaps(inW, outW), down = axisTaps(inH, outH);
    const size_t c = size_t(channels);
    std::vector<float> rows(size_t(inH) * size_t(outW) * c, 0.0f);
    for (int y = 0; y < inH; ++y)
        for (int x = 0; x < outW; ++x) {
            float *o = rows.data() + (size_t(y) * size_t(outW) + size_t(x)) * c;
            for (int j = 0; j < across.count[size_t(x)]; ++j) {
                const float w = across.weights[size_t(x) * size_t(across.stride) + size_t(j)];
                const float *s = src + (size_t(y) * size_t(inW) + size_t(across.first[size_t(x)] + j)) * c;
                for (size_t k = 0; k < c; ++k)
                    o[k] += w * s[k];
            }
        }
    // The second pass adds into dst, so whatever the caller left there has to be cleared first.
    std::fill(dst, dst + size_t(outH) * size_t(outW) * c, 0.0f);
    for (int y = 0; y < outH; ++y)
        for (int j = 0; j < down.count[size_t(y)]; ++j) {
            const float w = down.weights[size_t(y) * size_t(down.stride) + size_t(j)];
            const float *s = rows.data() + size_t(down.first[size_t(y)] + j) * size_t(outW) * c;
            float *o = dst + size_t(y) * size_t(outW) * c;
            for (size_t k = 0; k < size_t(outW) * c; ++k)
                o[k] += w * s[k];
        }
}

// Tries preprocessor_config.json, then processor_config.json, and falls back to the built-in
// defaults when neither has content. specialTokens is the caller's choice and is carried into the
// settings on either path.
Lfm2VlImageInput Lfm2VlImageInput::fromFolder(const std::string &folder, bool specialTokens) {
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::string json = readFile(base + "preprocessor_config.json");
    if (json.empty())
        json = readFile(base + "processor_config.json");
    if (json.empty()) {
        Lfm2VlImageSettings s;
        s.specialTokens = specialTokens;
        return Lfm2VlImageInput(s);
    }
    return fromJson(json, specialTokens);
}

Lfm2VlImageInput Lfm2VlImageInput::fromJson(const std::string &json, bool specialTokens) {
    std::shared_ptr<fj::Document> doc;
    try {
        // The document is declared outside the try because its root is read long after parsing. A
        // parse failure is rethrown as WeightsError, so callers see one error type for bad
        // settings.
        doc = fj::Document::parse(json);
    } catch (const std::exception &e) {
        throw WeightsError(std::string("The model's image processor settings are damaged: ") + e.what() + ".");
    }
    fj::Value root = doc->root();
    if (!root.isObject())
        throw WeightsError("The model's image processor settings are not a JSON object.");
    if (root["image_processor"].isObject())
        root = root["image_processor"];
    Lfm2VlImageSettings s;
    s.specialTokens = specialTokens;
    // Reads through root, which may by now be the nested image_processor object. A key that is not
    // a number leaves the default alone. Clamping before the narrowing to int keeps huge values
    // from wrapping, and negative ones end at -1, which the range check below rejects.
    auto readInt = [&](const char *key, int &out) {
        const fj::Value v = root[key];
        if (v.isNumber())
            out = int(std::clamp<int64_t>(v.toInt(), -1, 1 << 20));
    };
    readInt("patch_size", s.patchSize);
    // Read after patch_size on purpose: when both keys are present, encoder_patch_size wins.
    readInt("encoder_patch_size", s.patchSize);
    readInt("downsample_factor", s.downsample);
    readInt("min_image_tokens", s.minImageTokens);
    readInt("max_image_tokens", s.maxImageTokens);
    if (root["rescale_factor"].isNumber())
        s.rescale = float(root["rescale_factor"].toDouble(s.rescale));
    // The pairs hold pointers to the arrays inside s, so writing through out changes the settings.
    // A list that does not have exactly three entries is ignored as a whole.
    for (const auto &[key, out] : {std::pair{"image_mean", s.mean}, std::pair{"image_std", s.std}}) {
        const fj::Value v = root[key];
        if (v.isArray() && v.size() == 3)
            for (size_t i = 0; i < 3; ++i)
                out[i] = float(v.at(i).toDouble(out[i]));
    }
    // Must come before the token bound and the constructor: the bound divides by patchSize and
    // downsample, and process() divides by std.
    const bool sane = s.patchSize >= 1 && s.patchSize <= 64 && s.downsample >= 1 && s.downsample <= 8 &&
                      s.minImageTokens >= 1 && s.maxImageTokens >= s.minImageTokens && s.maxImageTokens <= 65536 &&
                      s.std[0] != 0 && s.std[1] != 0 && s.std[2] != 0;
    if (!sane)
        throw WeightsError("The model's image processor settings hold sizes the image input cannot use.");
    // The tighter of two limits, patches per image and float values per image, converted to
    // tokens. A patch of side 16 holds 3 * 16 * 16 = 768 values, and with downsample 2 four
    // patches make one token.
    const int64_t tokenBound = std::min(kMaxImagePatches, kMaxImageValues / (3 * s.patchSize * s.patchSize)) /
                               (s.downsample * s.downsample);
    if (s.maxImageTokens > tokenBound)
        throw WeightsError("The model's image processor settings set max_image_tokens to " +
                           std::to_string(s.maxImageTokens) + "; with these patches the image input takes at most " +
                           std::to_string(tokenBound) + ".");
    return Lfm2VlImageInput(s);
}

ImageProcessor Lfm2VlImageInput::patchProcessor() const {
    // The patch processor's arithmetic, with patches folded downsample ×
    // downsample and the pixel bounds of the token budget.
    ImageProcessorConfig c;
    c.patchSize = m_settings.patchSize;
    c.mergeSize = m_settings.downsample;
    // Pixels behind one image token. With patch 16 and downsample 2 that is 1024, so budgets of 64
    // and 256 tokens become 65536 and 262144 pixels, the latter being exactly 512 × 512. The first
    // factor is widened to keep the product in 64 bits.
    const int64_t area =
        int64_t(m_settings.patchSize) * m_settings.patchSize * m_settings.downsample * m_settings.downsample;
    c.minPixels = m_settings.minImageTokens * area;
    c.maxPixels = m_settings.maxImageTokens * area;
    return ImageProcessor(c);
}

void Lfm2VlImageInput::targetSize(int width, int height, int &outWidth, int &outHeight) const {
    patchProcessor().targetSize(width, height, outWidth, outHeight);
}

LargestImage Lfm2VlImageInput::largestImage() const {
    // The patch processor counts patches, while the result is in tokens, hence the division by
    // downsample².
    return {patchProcessor().largestPatches() / (m_settings.downsample * m_settings.downsample),
            "image processor's max_image_tokens"};
}

PixelValues Lfm2VlImageInput::process(const Image &input) const {
    if (input.width <= 0 || input.height <= 0)
        throw EngineError("The image is empty.");
    if (input.rgb.size() != size_t(input.width) * size_t(input.height) * 3)
        throw EngineError("The image's pixel data does not match its size.");
    int width = 0, height = 0;
    targetSize(input.width, input.height, width, height);
    // Checks the patch count and the values per patch before the large buffers below are
    // allocated.
    requireImageSize(int64_t(width / m_settings.patchSize) * (height / m_settings.patchSize),
                     3 * m_settings.patchSize * m_settings.patchSize);
    std::vector<float> pixels(size_t(width) * size_t(height) * 3);
    // An image already at its target size skips the filter, and its bytes go over unchanged.
    if (width == input.width && height == input.height) {
        std::copy(input.rgb.begin(), input.rgb.end(), pixels.begin());
    } else {
        const std::vector<float> source(input.rgb.begin(), input.rgb.end());
        resampleAntialiased(source.data(), input.height, input.width, 3, height, width, pixels.data());
        // Brings filtered values back to whole numbers from 0 to 255, as 8-bit pixels would hold,
        // before they are normalized.
        for (float &v : pixels)
            v = std::clamp(std::nearbyint(v), 0.0f, 255.0f);
    }

    const int p = m_settings.patchSize;
    PixelValues out;
    out.gridT = 1;
    out.gridH = height / p;
    out.gridW = width / p;
    out.patchDim = 3 * p * p;
    out.values.resize(size_t(out.gridH) * size_t(out.gridW) * size_t(out.patchDim));
    // dst only moves forward, so the loop order is the memory layout: patch row, patch column,
    // pixel row, then interleaved channels.
    float *dst = out.values.data();
    for (int gy = 0; gy < out.gridH; ++gy)
        for (int gx = 0; gx < out.gridW; ++gx)
            for (int y = 0; y < p; ++y) {
                const float *src = pixels.data() + (size_t(gy * p + y) * size_t(width) + size_t(gx * p)) * 3;
                // Walks p pixels of three interleaved channels, so x % 3 is the channel. With the
                // default settings a byte of 0 becomes -1 and 255 becomes 1.
                for (int x = 0; x < p * 3; ++x) {
                    const int c = x % 3;
                    *dst++ = (src[x] * m_settings.rescale - m_settings.mean[c]) / m_settings.std[c];
                }
            }
    return out;
}

std::vector<int32_t> Lfm2VlImageInput::imagePrompt(const PixelValues &pixels, const tokenizer::Tokenizer &tokenizer,
                                                   int32_t imageToken) const {
    const int d = m_settings.downsample;
    // One token per downsample × downsample block of patches. A 512 × 512 image with patch 16 has
    // a 32 × 32 grid, which gives 256 tokens, or 258 ids with both markers.
    const size_t tokens = size_t(pixels.gridT) * size_t(pixels.gridH / d) * size_t(pixels.gridW / d);
    std::vector<int32_t> out;
    out.reserve(tokens + 2);
    // Looked up only when markers are enabled, so a tokenizer without them still works when
    // specialTokens is off.
    auto marker = [&](const char *name) {
        const auto id = tokenizer.tokenToId(QString::fromUtf8(name));
        if (!id)
            throw EngineError(std::string("The model's tokenizer has no ") + name + " token.");
        return *id;
    };
    if (m_settings.specialTokens)
        out.push_back(marker("<|image_start|>"));
    out.insert(out.end(), tokens, imageToken);
    if (m_settings.specialTokens)
        out.push_back(marker("<|image_end|>"));
    return out;
}

} // namespace vexlo::engine
