/*
 * Draws random weights, quantizes them where the shape asks for it and writes them beside a
 * config.json built from the same shape. A Writer gathers the tensors in memory, and they go to
 * disk in one call once the last is added. The tensors draw from one generator in turn, so the
 * order of the add calls is part of the result: a draw added, dropped or moved shifts the numbers
 * of those after it.
 */
#include "runtime/engine/models/RandomCheckpoint.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/weights/Matrix.h"
#include "runtime/engine/weights/SafeTensors.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace vexlo::engine {

namespace {

// The shape is held by reference and must outlive the Writer. writeRandomCheckpoint() fills the
// first four fields by position, so their order is fixed by that call.
struct Writer {
    const CheckpointShape &shape;
    std::mt19937_64 rng;
    std::vector<TensorData> tensors;
    DType floatType = DType::BF16;

    // Each call makes its own distribution, so a value the distribution may hold back is dropped
    // rather than carried into the next tensor.
    std::vector<float> normal(size_t n, double stddev, double mean = 0.0) {
        std::normal_distribution<float> dist{float(mean), float(stddev)};
        std::vector<float> v(n);
        for (auto &x : v)
            x = dist(rng);
        return v;
    }

    // The byte count follows from values and not from dims, so the product of dims must equal
    // values.size().
    void addFloat(const std::string &name, std::vector<int64_t> dims, const std::vector<float> &values) {
        TensorData t;
        t.name = name;
        t.dtype = floatType;
        t.shape = std::move(dims);
        if (floatType == DType::F32) {
            t.bytes.resize(values.size() * 4);
            std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
        } else {
            t.bytes.resize(values.size() * 2);
            for (size_t i = 0; i < values.size(); ++i) {
                const uint16_t h = floatType == DType::BF16 ? floatToBf16(values[i]) : floatToF16(values[i]);
                std::memcpy(t.bytes.data() + 2 * i, &h, 2);
            }
        }
        tensors.push_back(std::move(t));
    }

    bool visionModule = false; // written with shape.visionBits

    // While visionModule is set the overrides are not consulted. Otherwise the key is the full
    // module path, including "language_model." for qwen3_vl; a module without an entry takes
    // shape.bits.
    int bitsFor(const std::string &module) const {
        if (visionModule)
            return shape.visionBits;
        const auto it = shape.overrides.find(module);
        return it != shape.overrides.end() ? it->second : shape.bits;
    }

    void addLinear(const std::string &module, int rows, int cols, double stddev) {
        // The weights are drawn before the bit width is looked at, so changing a module's
        // quantization does not shift the random numbers of later tensors.
        const std::vector<float> w = normal(size_t(rows) * size_t(cols), stddev);
        const int bits = bitsFor(module);
        if (bits == 0) {
            addFloat(module + ".weight", {rows, cols}, w);
            return;
        }
        const QuantizedData q = quantizeAffine(w.data(), rows, cols, bits, shape.groupSize);
        TensorData tw;
        tw.name = module + ".weight";
        tw.dtype = DType::U32;
        // A packed row is counted in 32-bit words: 64 columns at 4 bits are 8 words. cols · bits
        // must be a multiple of 32, or the division drops the rest of the row.
        tw.shape = {rows, int64_t(cols) * bits / 32};
        tw.bytes.resize(q.words.size() * 4);
        std::memcpy(tw.bytes.data(), q.words.data(), tw.bytes.size());
        tensors.push_back(std::move(tw));
        for (const auto &[suffix, data] : {std::make_pair(".scales", &q.scales), std::make_pair(".biases", &q.biases)}) {
            TensorData t;
            t.name = module + suffix;
            t.dtype = DType::BF16;
            // Each row has one scale and one bias per group, so 64 columns in groups of 32 give 2
            // of each. They are stored as BF16 whatever floatType says.
            t.shape = {rows, cols / shape.groupSize};
            t.bytes.resize(data->size() * 2);
            std::memcpy(t.bytes.data(), data->data(), t.bytes.size());
            tensors.push_back(std::move(t));
        }
    }

    void addVisionTower(double stddev);

    // With gemma set the weights center on 0 instead of 1, because that architecture stores its
    // norm scale as an offset from 1.
    void addNorm(const std::string &name, int n, bool gemma) {
        addFloat(name, {n}, gemma ? normal(size_t(n), 0.1) : normal(size_t(n), 0.1, 1.0));
    }
};

void Writer::addVisionTower(double stddev) {
    const CheckpointShape &s = shape;
    // wide is the width of one merged row, the features of mergeSize² patches side by side: 32 · 2
    // · 2 = 128 with the defaults.
    const int h = s.visionHidden, wide = h * s.mergeSize * s.mergeSize;
    // Float, or quantized with the language model's settings.
    auto linear = [&](const std::string &module, int rows, int cols) {
        // The flag is raised only around this one call, so the language model's layers, added
        // later through the same addLinear(), keep their own bits and overrides.
        visionModule = true;
        addLinear(module, rows, cols, stddev);
        visionModule = false;
        // The bias stays a float tensor even when the weight is quantized.
        addFloat(module + ".bias", {rows}, normal(size_t(rows), 0.02));
    };
    auto layerNorm = [&](const std::string &module, int n) {
        addFloat(module + ".weight", {n}, normal(size_t(n), 0.1, 1.0));
        addFloat(module + ".bias", {n}, normal(size_t(n), 0.05));
    };
    const std::string p = "vision_tower";
    // The kernel is in MLX order, channels last, one of the two layouts bindPatchEmbedding()
    // accepts. With the defaults it is 32 × 2 × 4 × 4 × 3, or 3072 values.
    addFloat(p + ".patch_embed.proj.weight", {h, s.temporalPatch, s.patchSize, s.patchSize, 3},
             normal(size_t(h) * size_t(s.temporalPatch * s.patchSize * s.patchSize * 3), stddev));
    addFloat(p + ".patch_embed.proj.bias", {h}, normal(size_t(h), 0.02));
    // The position table has one row per cell of the side × side grid. It goes through addFloat(),
    // so visionBits does not apply to it.
    addFloat(p + ".pos_embed.weight", {s.positionSide * s.positionSide, h},
             normal(size_t(s.positionSide * s.positionSide) * size_t(h), 0.5));
    for (int i = 0; i < s.visionDepth; ++i) {
        const std::string b = p + ".blocks." + std::to_string(i);
        layerNorm(b + ".norm1", h);
        layerNorm(b + ".norm2", h);
        // Queries, keys and values share one matrix, hence three times h outputs; VisionAttention
        // splits them again.
        linear(b + ".attn.qkv", 3 * h, h);
        linear(b + ".attn.proj", h, h);
        linear(b + ".mlp.linear_fc1", s.visionIntermediate, h);
        linear(b + ".mlp.linear_fc2", h, s.visionIntermediate);
    }
    auto merger = [&](const std::string &m, bool post) {
        // A merger that normalizes after joining the patches sees wide features, the other kind
        // sees h per patch. The norm's size must match PatchMerger's postShuffleNorm.
        layerNorm(m + ".norm", post ? wide : h);
        linear(m + ".linear_fc1", wide, wide);
        linear(m + ".linear_fc2", s.hidden, wide);
    };
    merger(p + ".merger", false);
    // Counts the list's entries without parsing it, as commas plus one if there is a digit: "[0,
    // 1]" gives 2 and "[]" gives 0. One merger is written for each.
    const size_t deep = size_t(std::count(s.deepstackLayers.begin(), s.deepstackLayers.end(), ',') +
                               (s.deepstackLayers.find_first_of("0123456789") != std::string::npos ? 1 : 0));
    for (size_t i = 0; i < deep; ++i)
        merger(p + ".deepstack_merger_list." + std::to_string(i), true);
}

} // namespace

uint64_t writeRandomCheckpoint(const std::string &folder, const CheckpointShape &s) {
    const bool gemma = s.modelType == "gemma3_text";
    const bool vl = s.modelType == "qwen3_vl";
    // An unknown type is refused before the folder is created, so nothing is left on disk.
    if (!gemma && !vl && s.modelType != "smollm3")
        throw EngineError("Random checkpoints of " + s.modelType + " are not written here.");
    std::filesystem::create_directories(folder);
    Writer w{s, std::mt19937_64(s.seed), {}, DType::BF16};
    // A type name that parseDType() does not know falls back to BF16.
    if (!parseDType(s.floatType, w.floatType))
        w.floatType = DType::BF16;

    const double std = s.weightScale;
    const std::string lm = vl ? "language_model." : "";
    if (vl)
        w.addVisionTower(std);
    w.addLinear(lm + "model.embed_tokens", s.vocab, s.hidden, gemma ? std : 1.0);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = lm + "model.layers." + std::to_string(i);
        w.addNorm(p + ".input_layernorm.weight", s.hidden, gemma);
        w.addNorm(p + ".post_attention_layernorm.weight", s.hidden, gemma);
        if (vl) {
            w.addNorm(p + ".self_attn.q_norm.weight", s.headDim, false);
            w.addNorm(p + ".self_attn.k_norm.weight", s.headDim, false);
        }
        if (gemma) {
            w.addNorm(p + ".pre_feedforward_layernorm.weight", s.hidden, gemma);
            w.addNorm(p + ".post_feedforward_layernorm.weight", s.hidden, gemma);
            w.addNorm(p + ".self_attn.q_norm.weight", s.headDim, gemma);
            w.addNorm(p + ".self_attn.k_norm.weight", s.headDim, gemma);
        }
        // Rows are outputs and columns inputs. With the defaults q_proj is 64 × 64 while k_proj
        // and v_proj are 32 × 64, since two key-value heads serve four query heads.
        w.addLinear(p + ".self_attn.q_proj", s.heads * s.headDim, s.hidden, std);
        w.addLinear(p + ".self_attn.k_proj", s.kvHeads * s.headDim, s.hidden, std);
        w.addLinear(p + ".self_attn.v_proj", s.kvHeads * s.headDim, s.hidden, std);
        w.addLinear(p + ".self_attn.o_proj", s.hidden, s.heads * s.headDim, std);
        w.addLinear(p + ".mlp.gate_proj", s.intermediate, s.hidden, std);
        w.addLinear(p + ".mlp.up_proj", s.intermediate, s.hidden, std);
        w.addLinear(p + ".mlp.down_proj", s.hidden, s.intermediate, std);
    }
    w.addNorm(lm + "model.norm.weight", s.hidden, gemma);
    // A tied model gets no lm_head tensor, and tie_word_embeddings below says so; the two must
    // agree for a reader to fall back on the embedding.
    if (!s.tied)
        w.addLinear(lm + "lm_head", s.vocab, s.hidden, std);
    writeSafeTensors(folder + "/model.safetensors", w.tensors);

    // The text is pasted together without escaping. eosTokenIds, noRopeLayers and deepstackLayers
    // go in as they are and must already be valid JSON.
    std::string config = "{\n  \"model_type\": \"" + s.modelType + "\",\n";
    config += "  \"architectures\": [\"" +
              std::string(vl ? "Qwen3VLForConditionalGeneration" : gemma ? "Gemma3ForCausalLM" : "SmolLM3ForCausalLM") +
              "\"],\n";
    config += "  \"hidden_size\": " + std::to_string(s.hidden) + ",\n";
    config += "  \"num_hidden_layers\": " + std::to_string(s.layers) + ",\n";
    config += "  \"num_attention_heads\": " + std::to_string(s.heads) + ",\n";
    config += "  \"num_key_value_heads\": " + std::to_string(s.kvHeads) + ",\n";
    config += "  \"head_dim\": " + std::to_string(s.headDim) + ",\n";
    config += "  \"intermediate_size\": " + std::to_string(s.intermediate) + ",\n";
    config += "  \"vocab_size\": " + std::to_string(s.vocab) + ",\n";
    config += "  \"max_position_embeddings\": " + std::to_string(s.context) + ",\n";
    config += "  \"rms_norm_eps\": 1e-06,\n";
    config += "  \"tie_word_embeddings\": " + std::string(s.tied ? "true" : "false") + ",\n";
    config += "  \"eos_token_id\": " + s.eosTokenIds + ",\n";
    if (gemma) {
        config += "  \"rope_theta\": 1000000.0,\n  \"rope_local_base_freq\": 10000.0,\n";
        config += "  \"query_pre_attn_scalar\": " + std::to_string(s.headDim) + ",\n";
        config += "  \"sliding_window\": " + std::to_string(s.slidingWindow) + ",\n";
        config += "  \"sliding_window_pattern\": " + std::to_string(s.slidingPattern) + ",\n";
        config += "  \"hidden_activation\": \"gelu_pytorch_tanh\",\n";
        config += "  \"rope_scaling\": null,\n  \"final_logit_softcapping\": null,\n  \"attn_logit_softcapping\": null,\n";
    } else if (vl) {
        const int half = s.headDim / 2;
        // Row and column each get a third of the half head and time takes the remainder, so the
        // sum is always half, as MultimodalRope::fromConfig() demands. A head of 24 gives [4, 4,
        // 4].
        const int t = half - 2 * (half / 3);
        config += "  \"rope_theta\": 5000000.0,\n  \"hidden_act\": \"silu\",\n  \"attention_bias\": false,\n";
        config += "  \"rope_scaling\": {\"mrope_interleaved\": true, \"mrope_section\": [" + std::to_string(t) + ", " +
                  std::to_string(half / 3) + ", " + std::to_string(half / 3) + "], \"rope_type\": \"default\"},\n";
        config += "  \"image_token_id\": " + std::to_string(s.imageTokenId) + ",\n";
        config += "  \"vision_config\": {\"model_type\": \"qwen3_vl\", \"depth\": " + std::to_string(s.visionDepth) +
                  ", \"hidden_size\": " + std::to_string(s.visionHidden) +
                  ", \"intermediate_size\": " + std::to_string(s.visionIntermediate) +
                  ", \"num_heads\": " + std::to_string(s.visionHeads) +
                  ", \"out_hidden_size\": " + std::to_string(s.hidden) +
                  ", \"patch_size\": " + std::to_string(s.patchSize) +
                  ", \"temporal_patch_size\": " + std::to_string(s.temporalPatch) +
                  ", \"spatial_merge_size\": " + std::to_string(s.mergeSize) +
                  ", \"in_channels\": 3, \"hidden_act\": \"gelu_pytorch_tanh\"" +
                  ", \"num_position_embeddings\": " + std::to_string(s.positionSide * s.positionSide) +
                  ", \"deepstack_visual_indexes\": " + s.deepstackLayers + "},\n";
        // The largest picture fills at most half the context.
        const int64_t mergedPixels = int64_t(s.patchSize) * s.patchSize * s.mergeSize * s.mergeSize;
        // One merged token covers 4 · 4 · 2 · 2 = 64 pixels with the defaults, so half of 4096
        // positions allows 2048 · 64 = 131072 pixels, below the fixed cap. The product is taken in
        // 64 bits because large shapes could overflow an int.
        const int64_t longestEdge = std::min<int64_t>(1048576, int64_t(s.context / 2) * mergedPixels);
        std::ofstream(folder + "/preprocessor_config.json")
            << "{\"patch_size\": " << s.patchSize << ", \"temporal_patch_size\": " << s.temporalPatch
            << ", \"merge_size\": " << s.mergeSize
            << ", \"size\": {\"shortest_edge\": 64, \"longest_edge\": " << longestEdge << "}"
            << ", \"image_mean\": [0.5, 0.5, 0.5], \"image_std\": [0.5, 0.5, 0.5], \"rescale_factor\": 0.00392156862745098}\n";
    } else {
        config += "  \"rope_theta\": 5000000.0,\n  \"hidden_act\": \"silu\",\n  \"attention_bias\": false,\n";
        config += "  \"mlp_bias\": false,\n  \"no_rope_layer_interval\": 4,\n";
        if (!s.noRopeLayers.empty())
            config += "  \"no_rope_layers\": " + s.noRopeLayers + ",\n";
    }
    if (s.bits > 0) {
        config += "  \"quantization\": {\"group_size\": " + std::to_string(s.groupSize) +
                  ", \"bits\": " + std::to_string(s.bits);
        // An override of 0 is written as false, which marks the module as unquantized; others
        // repeat the shared group size beside their own bits.
        for (const auto &[module, bits] : s.overrides) {
            if (bits == 0)
                config += ", \"" + module + "\": false";
            else
                config += ", \"" + module + "\": {\"group_size\": " + std::to_string(s.groupSize) +
                          ", \"bits\": " + std::to_string(bits) + "}";
        }
        config += "},\n";
    }
    // The last key carries no comma, which lets the optional blocks before it end with one whether
    // or not they are present.
    config += "  \"torch_dtype\": \"bfloat16\"\n}\n";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the function returns.
    std::ofstream(folder + "/config.json") << config;
    return std::filesystem::file_size(folder + "/model.safetensors");
}

} // namespace vexlo::engine
