/*
 * Turns an image into the equal square pictures a SmolVLM vision tower takes, and builds the
 * prompt ids that go with them. configFromJson() validates the numbers that later code divides by.
 * layout() decides the resized size and the tile grid; process() follows it, writing the tiles row
 * by row and the global view last. imagePrompt() emits its blocks in that same order, so the two
 * must change together. Resizing goes through resizeFiltered(), which works on 8-bit pixels and
 * rounds once at the end.
 */
#include "runtime/engine/session/SmolvlmInput.h"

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

// Larger images are first scaled below this side (as the processor does).
constexpr int kLargestSide = 4096;
// Halves round up. A sum that is exactly a half in real numbers can come out
// a hair below it in floating point, so rounding adds this margin, far below
// the distance of any other value from a half.
constexpr double kTieMargin = 1e-7;

// The longest edge becomes maxLen, the other side in proportion, rounded up
// to an even number.
void rescaleToLongest(int &height, int &width, int maxLen) {
    // The ratio is taken before either side changes. An image of 1000 × 333 with maxLen 2048 gets
    // a height of 681.98, cut to 681 and then raised to the even 682. Small images are enlarged
    // too.
    const double aspect = double(width) / double(height);
    if (width >= height) {
        width = maxLen;
        height = int(double(width) / aspect);
        if (height % 2 != 0)
            ++height;
    } else {
        height = maxLen;
        width = int(double(height) * aspect);
        if (width % 2 != 0)
            ++width;
    }
    // A very thin image can truncate to 0, which counts as even and so gets past the step above.
    height = std::max(height, 1);
    width = std::max(width, 1);
}

// Shrinks only when the longer side exceeds maxLen, and leaves other sizes alone. The shorter side
// is truncated here and not made even, unlike in rescaleToLongest().
void scaleBelow(int &height, int &width, int maxLen) {
    const double aspect = double(width) / double(height);
    if (width >= height && width > maxLen) {
        width = maxLen;
        height = int(double(width) / aspect);
    } else if (height > width && height > maxLen) {
        height = maxLen;
        width = int(double(height) * aspect);
    }
    height = std::max(height, 1);
    width = std::max(width, 1);
}

// Each side up to a multiple of tile, the shorter one following the
// longer's proportion first.
void toTileMultiples(int &height, int &width, int tile) {
    // With tile 512, 1300 × 700 becomes 1536 wide; the height follows to 827 and is then rounded
    // up to 1024. The second rounding may change the proportions a little.
    const double aspect = double(width) / double(height);
    if (width >= height) {
        width = int(std::ceil(double(width) / tile)) * tile;
        height = int(double(width) / aspect);
        height = int(std::ceil(double(height) / tile)) * tile;
    } else {
        height = int(std::ceil(double(height) / tile)) * tile;
        width = int(double(height) * aspect);
        width = int(std::ceil(double(width) / tile)) * tile;
    }
    // Keeps both sides at one tile or more, even when the shorter side was truncated to 0.
    height = std::max(height, tile);
    width = std::max(width, tile);
}

// Filter weights for one axis, packed without gaps. Windows differ in length near the edges, so
// each output finds its own weights through offset and count.
struct Taps {
    std::vector<int> first;      // per output index
    std::vector<int> count;      // per output index
    std::vector<double> weights; // per output index, count of them, from offset
    std::vector<size_t> offset;
};

// The triangle filter of one axis from `in` samples to `out`.
Taps filterTaps(int in, int out) {
    Taps t;
    const double scale = double(in) / double(out);
    // Half the width of the triangle in input samples. It grows with the scale when shrinking, so
    // no input is skipped, and stays 1 when enlarging.
    const double support = std::max(1.0, scale);
    for (int i = 0; i < out; ++i) {
        const double center = (i + 0.5) * scale;
        // lo and hi are both inclusive, and the window is rounded outwards. For 4 inputs and 2
        // outputs, output 0 has centre 1.0 and covers samples 0 to 3 with raw weights 0.75, 0.75,
        // 0.25 and 0; the zero at the end does no harm.
        const int lo = std::max(0, int(std::floor(center - support)));
        const int hi = std::min(in - 1, int(std::ceil(center + support)));
        t.first.push_back(lo);
        t.offset.push_back(t.weights.size());
        double sum = 0;
        const size_t begin = t.weights.size();
        for (int j = lo; j <= hi; ++j) {
            const double w = std::max(0.0, 1.0 - std::abs(j + 0.5 - center) / support);
            t.weights.push_back(w);
            sum += w;
        }
        // The sum cannot be zero: the centre lies inside the input, so the nearest sample is at
        // most half a pixel away and weighs at least 0.5.
        for (size_t k = begin; k < t.weights.size(); ++k)
            t.weights[k] /= sum;
        t.count.push_back(hi - lo + 1);
    }
    return t;
}

// Confirms that the buffer holds exactly width * height * 3 bytes, which the pixel loops index
// without further checks. Returns the same image, not a copy.
const Image &checked(const Image &image) {
    if (image.width <= 0 || image.height <= 0)
        throw EngineError("The image is empty.");
    if (image.rgb.size() != size_t(image.width) * size_t(image.height) * 3)
        throw EngineError("The image's pixel data does not match its size.");
    return image;
}

// The rectangle must lie inside the image, as nothing is checked here. process() meets this
// because the layout's sides are whole multiples of the tile.
Image crop(const Image &image, int x0, int y0, int width, int height) {
    Image out;
    out.width = width;
    out.height = height;
    out.rgb.resize(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        std::copy_n(image.rgb.data() + (size_t(y0 + y) * size_t(image.width) + size_t(x0)) * 3, size_t(width) * 3,
                    out.rgb.data() + size_t(y) * size_t(width) * 3);
    return out;
}

// Tiles along each side of a square picture, the worst case, resized to the
// longest edge.
int64_t mostTiles(const SmolvlmInputConfig &c) { return (std::min(c.longestEdge, kLargestSide) + c.tile - 1) / c.tile; }

// The most pictures (tiles and the global view) of one image. Without the
// resize the image's own size decides; process() then takes at most
// kMaxImagePatches.
int64_t mostPictures(const SmolvlmInputConfig &c) {
    // Without splitting there is just the global view. With splitting and resizing, a longest edge
    // of 2048 and tiles of 512 give 4 tiles across, so 4 * 4 + 1 = 17 pictures. An image that fits
    // one tile gets no tiles beside the global view.
    if (!c.split)
        return 1;
    if (!c.resize)
        return kMaxImagePatches / (int64_t(c.tile / c.patch) * (c.tile / c.patch));
    const int64_t across = mostTiles(c);
    return across > 1 ? across * across + 1 : 1;
}

} // namespace

// Patches per picture divided by scaleFactor². A tile of 512 with patch 16 has 32 * 32 = 1024
// patches, which a scale factor of 4 turns into 64 tokens. configFromJson() makes sure that side
// is divisible by scaleFactor.
int SmolvlmInputConfig::tokensPerPicture() const {
    const int side = tile / patch;
    return side * side / (scaleFactor * scaleFactor);
}

// Separable triangle-filter resize. The row pass keeps doubles, so rounding to bytes happens once,
// after the column pass. Throws EngineError for a bad input image or a target side below 1.
Image resizeFiltered(const Image &input, int width, int height) {
    const Image &image = checked(input);
    if (width <= 0 || height <= 0)
        throw EngineError("The image cannot be resized to nothing.");
    const Taps tx = filterTaps(image.width, width), ty = filterTaps(image.height, height);
    // Rows first: [image.height, width, 3], then columns.
    std::vector<double> wide(size_t(image.height) * size_t(width) * 3);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int k = 0; k < tx.count[size_t(x)]; ++k)
                    v += tx.weights[tx.offset[size_t(x)] + size_t(k)] *
                         image.rgb[(size_t(y) * size_t(image.width) + size_t(tx.first[size_t(x)] + k)) * 3 + size_t(c)];
                wide[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)] = v;
            }
    Image out;
    out.width = width;
    out.height = height;
    out.rgb.resize(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int k = 0; k < ty.count[size_t(y)]; ++k)
                    v += ty.weights[ty.offset[size_t(y)] + size_t(k)] *
                         wide[(size_t(ty.first[size_t(y)] + k) * size_t(width) + size_t(x)) * 3 + size_t(c)];
                // Rounds to the nearest integer with halves going up, so 127.5 becomes 128 even
                // when the sum came out as 127.4999999999. The clamp keeps the conversion to
                // uint8_t in range.
                out.rgb[(size_t(y) * size_t(width) + size_t(x)) * 3 + size_t(c)] =
                    uint8_t(std::clamp(std::floor(v + 0.5 + kTieMargin), 0.0, 255.0));
            }
    return out;
}

// A file that cannot be opened is passed on as nullopt, which means defaults; the contents of one
// that can be opened go to the parser.
SmolvlmInputConfig SmolvlmInput::readConfig(const std::string &folder, int tile, int patch, int scaleFactor) {
    const std::string path =
        (folder.empty() || folder.back() == '/' ? folder : folder + "/") + "preprocessor_config.json";
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    if (in)
        ss << in.rdbuf();
    return configFromJson(in ? std::optional<std::string>(ss.str()) : std::nullopt, tile, patch, scaleFactor);
}

// tile, patch and scaleFactor come from the caller and are not overridden by the JSON; the file
// may only change resizing, splitting and normalization. Throws WeightsError for anything
// process() could not work with.
SmolvlmInputConfig SmolvlmInput::configFromJson(const std::optional<std::string> &json, int tile, int patch,
                                                int scaleFactor) {
    SmolvlmInputConfig c;
    c.tile = tile;
    c.patch = patch;
    c.scaleFactor = scaleFactor;
    // Default when the file is missing or does not set the size: four tiles along the longest
    // side, for example 2048 with tiles of 512.
    c.longestEdge = 4 * tile;
    if (json) {
        std::shared_ptr<fj::Document> doc;
        try {
            doc = fj::Document::parse(*json);
        } catch (const std::exception &e) {
            throw WeightsError(std::string("The model's preprocessor_config.json is damaged: ") + e.what() + ".");
        }
        const fj::Value root = doc->root();
        if (!root.isObject())
            throw WeightsError("The model's preprocessor_config.json is not a JSON object.");
        // Clamped before narrowing to int. Zero and negative values end at 0, which the check
        // below turns into an error.
        if (root["size"]["longest_edge"].isNumber())
            c.longestEdge = int(std::clamp<int64_t>(root["size"]["longest_edge"].toInt(), 0, 1 << 16));
        // The tower takes one fixed picture size, so a file that asks for different tiles is
        // refused rather than silently overruled.
        if (root["max_image_size"]["longest_edge"].isNumber() &&
            root["max_image_size"]["longest_edge"].toInt() != int64_t(tile))
            throw WeightsError("The model's preprocessor_config.json cuts tiles of another size than its vision "
                               "tower's image size (" +
                               std::to_string(tile) + ").");
        c.resize = root["do_resize"].toBool(c.resize);
        c.split = root["do_image_splitting"].toBool(c.split);
        if (root["rescale_factor"].isNumber())
            c.rescale = float(root["rescale_factor"].toDouble(c.rescale));
        // out points into c, so the assignments land in the config. A list of any length but three
        // leaves the defaults.
        for (const auto &[key, out] : {std::pair{"image_mean", c.mean}, std::pair{"image_std", c.std}}) {
            const fj::Value v = root[key];
            if (v.isArray() && v.size() == 3)
                for (size_t i = 0; i < 3; ++i)
                    out[i] = float(v.at(i).toDouble(out[i]));
        }
    }
    // Guarded against a zero patch because this division runs before the check that rejects it.
    const int side = patch > 0 ? tile / patch : 0;
    // side must divide evenly by scaleFactor, or the patches of a picture would not fold into
    // whole tokens.
    const bool sane = tile >= 1 && patch >= 1 && side >= 1 && scaleFactor >= 1 && side % scaleFactor == 0 &&
                      c.longestEdge >= 1 && c.std[0] != 0 && c.std[1] != 0 && c.std[2] != 0;
    if (!sane)
        throw WeightsError("The model's preprocessor_config.json holds sizes the image input cannot use.");
    // Checks the worst case, a square image, at load time. It needs a fixed longest edge, so with
    // resizing off the limit is left to process(), which checks each image. It has to follow the
    // check above because mostPictures() divides by patch and tile.
    if (c.resize && c.split && mostPictures(c) * side * side > kMaxImagePatches)
        throw WeightsError("The model's preprocessor_config.json sets size.longest_edge to " +
                           std::to_string(c.longestEdge) + ": pictures of up to " + std::to_string(mostTiles(c)) +
                           " × " + std::to_string(mostTiles(c)) + " tiles, more than the image input takes (" +
                           std::to_string(kMaxImagePatches) + " patches).");
    return c;
}

// An upper bound in tokens, paired with the name of the setting that determines it.
LargestImage SmolvlmInput::largestImage() const {
    return {mostPictures(m_config) * m_config.tokensPerPicture(),
            m_config.resize ? "preprocessor_config.json's size.longest_edge"
                            : "preprocessor_config.json's do_resize (off)"};
}

// Works out sizes only and touches no pixels. With a longest edge of 2048 and tiles of 512, a 1300
// × 700 image becomes 2048 × 1102, then 2048 × 1536, so 3 rows and 4 columns.
SmolvlmLayout SmolvlmInput::layout(int width, int height) const {
    if (width <= 0 || height <= 0)
        throw EngineError("The image is empty.");
    SmolvlmLayout l;
    l.width = width;
    l.height = height;
    if (m_config.resize) {
        rescaleToLongest(l.height, l.width, m_config.longestEdge);
        // Has an effect when longestEdge is above 4096, which the config permits.
        scaleBelow(l.height, l.width, kLargestSide);
    }
    if (!m_config.split)
        return l;
    toTileMultiples(l.height, l.width, m_config.tile);
    // An image that fits a single tile keeps the initial rows and cols, since a lone tile would
    // only repeat the global view.
    if (l.height > m_config.tile || l.width > m_config.tile) {
        l.rows = l.height / m_config.tile;
        l.cols = l.width / m_config.tile;
    }
    return l;
}

PixelValues SmolvlmInput::process(const Image &input) const {
    const Image &image = checked(input);
    const SmolvlmLayout l = layout(image.width, image.height);
    const int tile = m_config.tile, p = m_config.patch, side = tile / p;
    // Runs before resizing and allocation, so an image with too many patches fails before the
    // expensive work.
    requireImageSize(int64_t(l.pictures()) * side * side, 3 * p * p);
    const bool same = l.width == image.width && l.height == image.height;
    // When the size already matches, whole refers to the input itself and neither a copy nor a
    // filter pass is made.
    const Image resized = same ? Image() : resizeFiltered(image, l.width, l.height);
    const Image &whole = same ? image : resized;

    PixelValues out;
    out.pictures = l.pictures();
    out.gridT = 1;
    out.gridH = side;
    out.gridW = side;
    out.patchDim = 3 * p * p;
    out.values.resize(size_t(out.patches()) * size_t(out.patchDim));
    float *dst = out.values.data();
    // Appends one picture at dst, patch by patch in row-major order, and within a patch all of one
    // channel before the next. The picture must be tile pixels wide, because tile serves as the
    // row stride.
    const auto cut = [&](const Image &picture) {
        for (int pr = 0; pr < side; ++pr)
            for (int pc = 0; pc < side; ++pc)
                for (int c = 0; c < 3; ++c)
                    for (int y = 0; y < p; ++y) {
                        const uint8_t *src =
                            picture.rgb.data() + (size_t(pr * p + y) * size_t(tile) + size_t(pc * p)) * 3 + size_t(c);
                        for (int x = 0; x < p; ++x)
                            *dst++ =
                                (float(src[size_t(x) * 3]) * m_config.rescale - m_config.mean[c]) / m_config.std[c];
                    }
    };
    // Tiles go first, left to right and top to bottom, and the global view follows. imagePrompt()
    // numbers its row and column markers in this order.
    for (int r = 0; r < l.rows; ++r)
        for (int c = 0; c < l.cols; ++c)
            cut(crop(whole, c * tile, r * tile, tile, tile));
    // The global view is the whole resized image squeezed to tile × tile, whatever its
    // proportions.
    if (whole.width == tile && whole.height == tile)
        cut(whole);
    else
        cut(resizeFiltered(whole, tile, tile));
    out.tileRows = l.rows;
    out.tileCols = l.cols;
    return out;
}

std::vector<int32_t> SmolvlmInput::imagePrompt(const PixelValues &pixels, const tokenizer::Tokenizer &tokenizer,
                                               int32_t imageToken) const {
    // A missing marker is an error naming the token, since the prompt would otherwise lose its
    // structure.
    const auto special = [&](const std::string &name) {
        const auto id = tokenizer.tokenToId(QString::fromStdString(name));
        if (!id)
            throw EngineError("The model's tokenizer has no “" + name + "” token.");
        return int32_t(*id);
    };
    const auto text = [&](const char *s) {
        const auto ids = tokenizer.encodeUtf8(s, false);
        return std::vector<int32_t>(ids.begin(), ids.end());
    };
    const int rows = pixels.tileRows, cols = pixels.tileCols;
    // One picture per tile plus the global view; without tiles that is 0 * 0 + 1. A mismatch would
    // leave the number of image tokens out of step with the pictures.
    if (rows * cols + 1 != pixels.pictures)
        throw EngineError("The image's pixel values do not fit the vision tower.");
    const int32_t around = special("<fake_token_around_image>");
    const int32_t global = special("<global-img>");
    const int perPicture = m_config.tokensPerPicture();
    std::vector<int32_t> out;
    const auto append = [&](const std::vector<int32_t> &ids) { out.insert(out.end(), ids.begin(), ids.end()); };
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            out.push_back(around);
            // Markers count from 1, so the tile at r = 0, c = 0 is <row_1_col_1>.
            out.push_back(special("<row_" + std::to_string(r + 1) + "_col_" + std::to_string(c + 1) + ">"));
            out.insert(out.end(), size_t(perPicture), imageToken);
        }
        // A line break separates tile rows. The last row gets none here, because the double break
        // after the loop ends the tile section.
        if (r + 1 < rows)
            append(text("\n"));
    }
    if (rows > 0)
        append(text("\n\n"));
    // The global view closes the prompt and is the only block followed by a second
    // <fake_token_around_image>. For 3 × 4 tiles at 64 tokens per picture, the prompt holds 13 *
    // 64 = 832 image tokens in total.
    out.push_back(around);
    out.push_back(global);
    out.insert(out.end(), size_t(perPicture), imageToken);
    out.push_back(around);
    return out;
}

} // namespace vexlo::engine
