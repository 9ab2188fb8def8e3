#pragma once

// config.json of a model folder, read once. Architectures ask it for their
// numbers; a missing required number is an UnsupportedModelError naming the key.
// For models whose text settings sit under "text_config", text() is that
// object and the getters look there first, then at the root.

#include "runtime/engine/weights/Quantization.h"
#include "runtime/tokenizer/FastJson.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::engine {

struct ModelConfig {
    std::string folder;
    std::string modelType; // hyphens read as underscores
    std::shared_ptr<tokenizer::fastjson::Document> document;
    tokenizer::fastjson::Value root;
    tokenizer::fastjson::Value text; // "text_config" when present, else root
    QuantizationConfig quantization;
    std::vector<int32_t> eosTokenIds; // eos_token_id of the root and of text_config, each id once

    // Reads folder/config.json; throws WeightsError (missing, not JSON) or
    // UnsupportedModelError (no model_type).
    static std::unique_ptr<ModelConfig> read(const std::string &folder);
    // The same from text (tests).
    static std::unique_ptr<ModelConfig> parse(const std::string &json, const std::string &folder = {});

    tokenizer::fastjson::Value value(const std::string &key) const;
    bool has(const std::string &key) const { return !value(key).isNull(); }
    // Integers are sizes and counts: a number below 0 or above 2^24 is an
    // UnsupportedModelError naming the key (integer() gives the fallback only
    // when the key is absent or not a number).
    int64_t requireInt(const std::string &key) const;
    int64_t integer(const std::string &key, int64_t fallback) const;
    double number(const std::string &key, double fallback) const;
    bool boolean(const std::string &key, bool fallback) const;
    std::string string(const std::string &key, const std::string &fallback = {}) const;
    std::optional<std::vector<int64_t>> intList(const std::string &key) const;
    std::optional<std::vector<std::string>> stringList(const std::string &key) const;

    // The rotary base: newer configurations keep it under "rope_parameters"
    // and that copy wins; older ones have "rope_theta" alone; else fallback.
    double ropeTheta(double fallback) const;
};

} // namespace vexlo::engine
