#pragma once

// The image input of the tiled vision-language models (model_type smolvlm):
// the image is resized so its longest edge is size.longest_edge (the other
// side in proportion, rounded to an even number), then each side up to a
// multiple of the tile (max_image_size.longest_edge, the vision tower's
// image_size) and cut into rows × columns tiles, read row by row; a global
// view, the whole image resized to one tile, comes last. An image that fits
// one tile (or a processor without splitting) gives the global view alone.
// Every picture is cut into patch × patch squares, row by row (a remainder of
// the tile past the last whole patch is left out, as the tower's convolution
// leaves it); a patch holds its pixel values channel by channel, each
// rescaled and normalized.
//
// Resizing is separable with a triangle filter whose support widens with the
// reduction (so a reduction averages every source pixel it covers), rounded
// to 8 bits once at the end (halves up).
//
// The prompt of an image: for each tile "<fake_token_around_image>",
// "<row_r_col_c>" and its image tokens, a line break after each row of tiles;
// then a line break, "<fake_token_around_image>", "<global-img>", the global
// view's image tokens and "<fake_token_around_image>" (tokenized as the text
// would be, so the two line breaks before the global view are one token).

#include "runtime/engine/session/ImageInput.h"
#include "runtime/engine/session/VisionInput.h"

#include <optional>
#include <string>

namespace vexlo::engine {

struct SmolvlmInputConfig {
    int longestEdge = 1536; // size.longest_edge
    int tile = 384;         // max_image_size.longest_edge
    int patch = 14;
    int scaleFactor = 3; // the connector's pixel shuffle
    bool resize = true;
    bool split = true;
    float mean[3] = {0.5f, 0.5f, 0.5f};
    float std[3] = {0.5f, 0.5f, 0.5f};
    float rescale = 1.0f / 255.0f;
    // Image tokens of one picture: ⌊tile / patch⌋² / scaleFactor².
    int tokensPerPicture() const;
};

// Where the image goes: its size after the resizes and the tiles.
struct SmolvlmLayout {
    int width = 0, height = 0; // before the cut into tiles
    int rows = 0, cols = 0;    // 0 × 0: the global view alone
    int pictures() const { return rows * cols + 1; }
};

class SmolvlmInput final : public VisionInput {
public:
    explicit SmolvlmInput(SmolvlmInputConfig config) : m_config(config) {}
    // folder/preprocessor_config.json over the tower's patch, tile and scale
    // factor; a tile that differs from the tower's image size, a damaged file,
    // impossible numbers or tiles beyond kMaxImagePatches are a WeightsError.
    static SmolvlmInputConfig readConfig(const std::string &folder, int tile, int patch, int scaleFactor);
    // The same from the file's text (nullopt: no file).
    static SmolvlmInputConfig configFromJson(const std::optional<std::string> &json, int tile, int patch,
                                             int scaleFactor);

    const SmolvlmInputConfig &config() const { return m_config; }
    // Throws EngineError for an empty image.
    SmolvlmLayout layout(int width, int height) const;
    LargestImage largestImage() const override;
    PixelValues process(const Image &image) const override;
    std::vector<int32_t> imagePrompt(const PixelValues &pixels, const tokenizer::Tokenizer &tokenizer,
                                     int32_t imageToken) const override;

private:
    SmolvlmInputConfig m_config;
};

// The resize described above.
Image resizeFiltered(const Image &image, int width, int height);

} // namespace vexlo::engine
