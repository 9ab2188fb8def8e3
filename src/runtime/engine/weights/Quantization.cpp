/*
 * Reads how a model is quantized from its config and binds stored tensors to Matrix views after
 * checking them. fromConfig collects a default and per-module overrides, forModule answers for one
 * path, and bindMatrix combines that answer with the tensors found in the store. The tensors
 * decide whether a layer is quantized; the config only says with which bits and group size. What
 * does not fit ends in an exception with a message naming the tensor, layer or setting.
 */
#include "runtime/engine/weights/Quantization.h"

#include "runtime/engine/EngineError.h"
#include "runtime/tokenizer/FastJson.h"

namespace vexlo::engine {

namespace fj = tokenizer::fastjson;

namespace {

// Fields missing from v, or not numbers, come from fallback, so an override may give only bits and
// inherit the group size. The merged result is what gets validated, and where tells the message
// which module it concerns.
QuantParams readParams(const fj::Value &v, const QuantParams &fallback, const std::string &where) {
    QuantParams p = fallback;
    if (v["bits"].isNumber())
        p.bits = int(v["bits"].toInt());
    if (v["group_size"].isNumber())
        p.groupSize = int(v["group_size"].toInt());
    if (!validAffineBits(p.bits))
        throw UnsupportedModelError("The model's quantization" + where + " uses " + std::to_string(p.bits) +
                                    " bits, which is not supported.");
    if (!validGroupSize(p.groupSize))
        throw UnsupportedModelError("The model's quantization" + where + " uses groups of " +
                                    std::to_string(p.groupSize) + ", which is not supported.");
    const fj::Value mode = v["mode"];
    // A missing mode counts as affine.
    if (mode.isString() && mode.toStringView() != "affine")
        throw UnsupportedModelError("The model's quantization mode “" + mode.toString() + "” is not supported.");
    return p;
}

// Being noreturn lets bindMatrix call it in a switch default without setting a kind afterwards.
[[noreturn]] void mismatch(const Tensor &t, const std::string &expected) {
    throw WeightsError("The model's tensor “" + t.name + "” is " + t.describe() + ", expected " + expected + ".");
}

std::string shape2(int64_t a, int64_t b) { return "[" + std::to_string(a) + ", " + std::to_string(b) + "]"; }

} // namespace

QuantizationConfig QuantizationConfig::fromConfig(const fj::Value &root) {
    QuantizationConfig config;
    fj::Value q = root["quantization"];
    // The second key is read only if the first is absent or not an object.
    if (!q.isObject())
        q = root["quantization_config"];
    if (!q.isObject())
        return config;
    const QuantParams defaults = readParams(q, QuantParams{}, "");
    config.m_default = defaults;
    // Module overrides sit in the same object as the default's own fields. An object is an
    // override and false is stored as nullopt; other values, such as bits itself or a true, are
    // passed over, leaving that module on the default.
    for (size_t i = 0; i < q.size(); ++i) {
        const std::string key(q.keyAt(i));
        const fj::Value v = q.at(i);
        if (v.isObject())
            config.m_overrides[key] = readParams(v, defaults, " of " + key);
        else if (v.isBool() && !v.toBool())
            config.m_overrides[key] = std::nullopt;
    }
    return config;
}

// The path must match a key exactly. An override of false returns nullopt rather than falling
// through to the default.
std::optional<QuantParams> QuantizationConfig::forModule(const std::string &path) const {
    const auto it = m_overrides.find(path);
    if (it != m_overrides.end())
        return it->second;
    return m_default;
}

// rows and cols are what the caller's architecture expects; the tensors must match them exactly.
// The result points into the tensors' data and owns nothing, so it is usable only while that data
// stays in place.
Matrix bindMatrix(const WeightStore &store, const std::string &prefix, int rows, int cols,
                  const QuantizationConfig &quant) {
    const Tensor &w = store.require(prefix + ".weight");
    // The presence of scales marks the layer as quantized. Without them the config is not
    // consulted, so a float layer in a quantized model binds normally.
    const Tensor *scales = store.find(prefix + ".scales");
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    m.data = w.data;
    if (!scales) {
        switch (w.dtype) {
        case DType::F32: m.kind = MatrixKind::F32; break;
        case DType::F16: m.kind = MatrixKind::F16; break;
        case DType::BF16: m.kind = MatrixKind::BF16; break;
        default: mismatch(w, "F32, F16 or BF16 " + shape2(rows, cols));
        }
        if (w.shape.size() != 2 || w.shape[0] != rows || w.shape[1] != cols)
            mismatch(w, shape2(rows, cols));
        return m;
    }
    const Tensor &biases = store.require(prefix + ".biases");
    std::optional<QuantParams> params = quant.forModule(prefix);
    // For 4096 inputs, 512 words per row give 512 × 32 / 4096 = 4 bits, and 64 scales per row give
    // groups of 64. The divisibility tests keep a truncated quotient from passing as a real
    // setting.
    if (!params) {
        // Quantized in the file but not in config.json: infer from the shapes
        // with the usual group size when they agree with one.
        if (cols > 0 && scales->shape.size() == 2 && scales->shape[1] > 0 && cols % scales->shape[1] == 0 &&
            w.shape.size() == 2 && w.shape[1] > 0 && (w.shape[1] * 32) % cols == 0)
            params = QuantParams{int(w.shape[1] * 32 / cols), int(cols / scales->shape[1])};
        if (!params || !validAffineBits(params->bits) || !validGroupSize(params->groupSize))
            throw WeightsError("The model's tensor “" + prefix + ".weight” is quantized, but config.json does not say how.");
    }
    // Whole groups and whole words per row are what wordsPerRow and groupsPerRow assume when they
    // divide, and the shape checks below rely on both.
    if (cols % params->groupSize != 0 || (int64_t(cols) * params->bits) % 32 != 0)
        throw WeightsError("The model's layer “" + prefix + "” has " + std::to_string(cols) +
                           " inputs, which groups of " + std::to_string(params->groupSize) + " do not divide.");
    m.kind = MatrixKind::Affine;
    m.bits = params->bits;
    m.groupSize = params->groupSize;
    // kind, bits and groupSize are set before this because the expected width is computed from
    // them: 4096 inputs at 4 bits need 512 words.
    if (w.dtype != DType::U32 || w.shape.size() != 2 || w.shape[0] != rows || w.shape[1] != m.wordsPerRow())
        mismatch(w, "U32 " + shape2(rows, m.wordsPerRow()) + " (" + std::to_string(m.bits) + "-bit codes of " +
                        std::to_string(cols) + " inputs)");
    for (const Tensor *t : {scales, &biases}) {
        if ((t->dtype != DType::BF16 && t->dtype != DType::F16 && t->dtype != DType::F32) || t->shape.size() != 2 ||
            t->shape[0] != rows || t->shape[1] != m.groupsPerRow())
            mismatch(*t, "BF16 " + shape2(rows, m.groupsPerRow()));
    }
    // Matrix has a single scaleType for both arrays, so mixed types could not be read back.
    if (scales->dtype != biases.dtype)
        mismatch(biases, std::string(dtypeName(scales->dtype)) + " like its scales");
    m.scales = scales->data;
    m.biases = biases.data;
    m.scaleType = scales->dtype;
    return m;
}

// Only the element count is compared, not the shape, so [1, n] passes as well as [n]. The type
// check matters because scaleAt reads any type other than BF16 and F16 as 32-bit floats.
std::vector<float> loadVector(const WeightStore &store, const std::string &name, int64_t expected) {
    const Tensor &t = store.require(name);
    if (t.elements() != expected || (t.dtype != DType::F32 && t.dtype != DType::F16 && t.dtype != DType::BF16))
        throw WeightsError("The model's tensor “" + name + "” is " + t.describe() + ", expected " +
                           std::to_string(expected) + " floats.");
    std::vector<float> out(static_cast<size_t>(expected));
    for (int64_t i = 0; i < expected; ++i)
        out[size_t(i)] = scaleAt(t.data, t.dtype, size_t(i));
    return out;
}

} // namespace vexlo::engine
