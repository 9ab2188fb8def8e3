#pragma once

// Which modules are quantized and how, from config.json's "quantization"
// (or "quantization_config"): {"group_size": 64, "bits": 4, "mode": "affine",
// "<module path>": {"group_size": .., "bits": ..} | false, ...}. A per-module
// entry overrides the default; false means that module is stored unquantized.
//
// bindMatrix() checks a linear layer's tensors against the shape the
// architecture expects and returns the kernels' view of it: "<prefix>.weight"
// alone (F32/F16/BF16, [rows, cols]) or with "<prefix>.scales" and
// "<prefix>.biases" (affine: uint32 [rows, cols·bits/32], scales and biases
// [rows, cols/groupSize]). Any mismatch is a WeightsError naming the tensor.

#include "runtime/engine/weights/Matrix.h"
#include "runtime/engine/weights/SafeTensors.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::tokenizer::fastjson {
class Value;
}

namespace vexlo::engine {

struct QuantParams {
    int bits = 4;
    int groupSize = 64;
};

class QuantizationConfig {
public:
    QuantizationConfig() = default;
    // Reads the config.json root; throws UnsupportedModelError for a mode other
    // than affine or bits/group sizes MLX does not write.
    static QuantizationConfig fromConfig(const tokenizer::fastjson::Value &root);

    bool quantized() const { return m_default.has_value() || !m_overrides.empty(); }
    // The parameters of the module at path ("model.layers.0.mlp.down_proj"), if
    // it is quantized.
    std::optional<QuantParams> forModule(const std::string &path) const;

    std::optional<QuantParams> defaults() const { return m_default; }
    void setDefault(std::optional<QuantParams> p) { m_default = p; }
    void setOverride(const std::string &path, std::optional<QuantParams> p) { m_overrides[path] = p; }

private:
    std::optional<QuantParams> m_default;
    std::map<std::string, std::optional<QuantParams>> m_overrides;
};

Matrix bindMatrix(const WeightStore &store, const std::string &prefix, int rows, int cols,
                  const QuantizationConfig &quant);

// A small float parameter (norm weights, biases, conv kernels) copied to f32;
// checks element count. Throws WeightsError.
std::vector<float> loadVector(const WeightStore &store, const std::string &name, int64_t expected);

} // namespace vexlo::engine
