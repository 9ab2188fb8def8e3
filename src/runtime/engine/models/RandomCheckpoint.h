#pragma once

// Random-weight checkpoints in the MLX layout (config.json + model.safetensors)
// for the Llama-style architectures written here (smollm3, gemma3_text) and
// the vision-language qwen3_vl (which also gets preprocessor_config.json). The
// tests use tiny ones, the benchmarks ones of the real shapes. Weights are
// drawn from a seeded generator, so the same shape and seed give the same files.

#include <cstdint>
#include <map>
#include <string>

namespace vexlo::engine {

struct CheckpointShape {
    std::string modelType = "smollm3"; // smollm3, gemma3_text or qwen3_vl
    int hidden = 64;
    int layers = 2;
    int heads = 4;
    int kvHeads = 2;
    int headDim = 16;
    int intermediate = 128;
    int vocab = 256;
    int context = 4096;
    bool tied = true;
    int bits = 4;        // 0: unquantized
    int groupSize = 32;
    std::string floatType = "BF16"; // unquantized tensors and norms: F32, F16 or BF16
    // Per-module quantization overrides: module path → bits (0: unquantized).
    std::map<std::string, int> overrides;
    int slidingWindow = 16;   // gemma3_text
    int slidingPattern = 6;   // gemma3_text: every 6th layer global
    std::string noRopeLayers; // smollm3: JSON list, empty for the default interval
    std::string eosTokenIds = "[2]";
    double weightScale = 0.08; // standard deviation of linear weights
    // qwen3_vl: the vision tower (quantized like the rest when visionBits > 0,
    // float in floatType otherwise) and its image input. The language model's
    // head dimension must be a multiple of 6 for the rotary sections.
    int visionHidden = 32;
    int visionDepth = 3;
    int visionHeads = 2;
    int visionIntermediate = 64;
    int patchSize = 4;
    int temporalPatch = 2;
    int mergeSize = 2;
    int positionSide = 6; // the learned position table is side × side
    std::string deepstackLayers = "[0, 1]";
    int visionBits = 0;
    int imageTokenId = 250;
    uint64_t seed = 1;
};

// Writes config.json and model.safetensors into folder (created if missing).
// Returns the bytes written.
uint64_t writeRandomCheckpoint(const std::string &folder, const CheckpointShape &shape);

} // namespace vexlo::engine
