#include "runtime/engine/models/RandomCheckpoint.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/weights/Matrix.h"
#include "runtime/engine/weights/SafeTensors.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace vexlo::engine {

namespace {

struct Writer {
    const CheckpointShape &shape;
    std::mt19937_64 rng;
    std::vector<TensorData> tensors;
    DType floatType = DType::BF16;

    std::vector<float> normal(size_t n, double stddev, double mean = 0.0) {
        std::normal_distribution<float> dist{float(mean), float(stddev)};
        std::vector<float> v(n);
        for (auto &x : v)
            x = dist(rng);
        return v;
    }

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

    int bitsFor(const std::string &module) const {
        const auto it = shape.overrides.find(module);
        return it != shape.overrides.end() ? it->second : shape.bits;
    }

    void addLinear(const std::string &module, int rows, int cols, double stddev) {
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
        tw.shape = {rows, int64_t(cols) * bits / 32};
        tw.bytes.resize(q.words.size() * 4);
        std::memcpy(tw.bytes.data(), q.words.data(), tw.bytes.size());
        tensors.push_back(std::move(tw));
        for (const auto &[suffix, data] : {std::make_pair(".scales", &q.scales), std::make_pair(".biases", &q.biases)}) {
            TensorData t;
            t.name = module + suffix;
            t.dtype = DType::BF16;
            t.shape = {rows, cols / shape.groupSize};
            t.bytes.resize(data->size() * 2);
            std::memcpy(t.bytes.data(), data->data(), t.bytes.size());
            tensors.push_back(std::move(t));
        }
    }

    void addNorm(const std::string &name, int n, bool gemma) {
        addFloat(name, {n}, gemma ? normal(size_t(n), 0.1) : normal(size_t(n), 0.1, 1.0));
    }
};

} // namespace

uint64_t writeRandomCheckpoint(const std::string &folder, const CheckpointShape &s) {
    const bool gemma = s.modelType == "gemma3_text";
    if (!gemma && s.modelType != "smollm3")
        throw EngineError("Random checkpoints of " + s.modelType + " are not written here.");
    std::filesystem::create_directories(folder);
    Writer w{s, std::mt19937_64(s.seed), {}, DType::BF16};
    if (!parseDType(s.floatType, w.floatType))
        w.floatType = DType::BF16;

    const double std = s.weightScale;
    w.addLinear("model.embed_tokens", s.vocab, s.hidden, gemma ? std : 1.0);
    for (int i = 0; i < s.layers; ++i) {
        const std::string p = "model.layers." + std::to_string(i);
        w.addNorm(p + ".input_layernorm.weight", s.hidden, gemma);
        w.addNorm(p + ".post_attention_layernorm.weight", s.hidden, gemma);
        if (gemma) {
            w.addNorm(p + ".pre_feedforward_layernorm.weight", s.hidden, gemma);
            w.addNorm(p + ".post_feedforward_layernorm.weight", s.hidden, gemma);
            w.addNorm(p + ".self_attn.q_norm.weight", s.headDim, gemma);
            w.addNorm(p + ".self_attn.k_norm.weight", s.headDim, gemma);
        }
        w.addLinear(p + ".self_attn.q_proj", s.heads * s.headDim, s.hidden, std);
        w.addLinear(p + ".self_attn.k_proj", s.kvHeads * s.headDim, s.hidden, std);
        w.addLinear(p + ".self_attn.v_proj", s.kvHeads * s.headDim, s.hidden, std);
        w.addLinear(p + ".self_attn.o_proj", s.hidden, s.heads * s.headDim, std);
        w.addLinear(p + ".mlp.gate_proj", s.intermediate, s.hidden, std);
        w.addLinear(p + ".mlp.up_proj", s.intermediate, s.hidden, std);
        w.addLinear(p + ".mlp.down_proj", s.hidden, s.intermediate, std);
    }
    w.addNorm("model.norm.weight", s.hidden, gemma);
    if (!s.tied)
        w.addLinear("lm_head", s.vocab, s.hidden, std);
    writeSafeTensors(folder + "/model.safetensors", w.tensors);

    std::string config = "{\n  \"model_type\": \"" + s.modelType + "\",\n";
    config += "  \"architectures\": [\"" + std::string(gemma ? "Gemma3ForCausalLM" : "SmolLM3ForCausalLM") + "\"],\n";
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
    } else {
        config += "  \"rope_theta\": 5000000.0,\n  \"hidden_act\": \"silu\",\n  \"attention_bias\": false,\n";
        config += "  \"mlp_bias\": false,\n  \"no_rope_layer_interval\": 4,\n";
        if (!s.noRopeLayers.empty())
            config += "  \"no_rope_layers\": " + s.noRopeLayers + ",\n";
    }
    if (s.bits > 0) {
        config += "  \"quantization\": {\"group_size\": " + std::to_string(s.groupSize) +
                  ", \"bits\": " + std::to_string(s.bits);
        for (const auto &[module, bits] : s.overrides) {
            if (bits == 0)
                config += ", \"" + module + "\": false";
            else
                config += ", \"" + module + "\": {\"group_size\": " + std::to_string(s.groupSize) +
                          ", \"bits\": " + std::to_string(bits) + "}";
        }
        config += "},\n";
    }
    config += "  \"torch_dtype\": \"bfloat16\"\n}\n";
    std::ofstream(folder + "/config.json") << config;
    return std::filesystem::file_size(folder + "/model.safetensors");
}

} // namespace vexlo::engine
