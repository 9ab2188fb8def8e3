/*
 * Turns a model's config.json into the values the architectures ask for. read() loads the text and
 * hands it to parse(), which fixes the object for text settings, normalizes the type name and
 * gathers the stop ids; the getters then work on that result without changing it. They share
 * value() as their one lookup and differ in how they treat an absent or mistyped key: an
 * exception, a fallback or an empty optional.
 */
#include "runtime/engine/models/ModelConfig.h"

#include "runtime/engine/EngineError.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace vexlo::engine {

namespace fj = tokenizer::fastjson;

std::unique_ptr<ModelConfig> ModelConfig::read(const std::string &folder) {
    // An empty folder gives the bare relative name "config.json"; "m" and "m/" both give
    // "m/config.json".
    const std::string path = (folder.empty() || folder.back() == '/' ? folder : folder + "/") + "config.json";
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw WeightsError("The model folder has no config.json.");
    std::stringstream ss;
    ss << in.rdbuf();
    return parse(ss.str(), folder);
}

std::unique_ptr<ModelConfig> ModelConfig::parse(const std::string &json, const std::string &folder) {
    auto c = std::make_unique<ModelConfig>();
    c->folder = folder;
    try {
        c->document = fj::Document::parse(json);
    } catch (const std::exception &e) {
        throw WeightsError(std::string("The model's config.json is damaged: ") + e.what() + ".");
    }
    c->root = c->document->root();
    if (!c->root.isObject())
        throw WeightsError("The model's config.json is not a JSON object.");
    // A text_config that is not an object counts as absent. text is then root itself, and the
    // second lookup in value() finds nothing new.
    c->text = c->root["text_config"].isObject() ? c->root["text_config"] : c->root;
    const fj::Value type = c->root["model_type"];
    if (!type.isString() || type.toStringView().empty())
        throw UnsupportedModelError("The model's config.json does not name its architecture (model_type).");
    // Some exports write the type with hyphens ("lfm2-vl"); the model
    // libraries read them as underscores.
    c->modelType = type.toString();
    std::replace(c->modelType.begin(), c->modelType.end(), '-', '_');
    c->quantization = QuantizationConfig::fromConfig(c->root);
    auto addEos = [&](const fj::Value &id) {
        if (id.isNumber() && std::find(c->eosTokenIds.begin(), c->eosTokenIds.end(), int32_t(id.toInt())) ==
                                 c->eosTokenIds.end())
            c->eosTokenIds.push_back(int32_t(id.toInt()));
    };
    // eos_token_id may be one number or a list: addEos() ignores the list, the loop ignores the
    // number. Root 2 with text_config [2, 7] gives {2, 7}.
    for (const fj::Value &where : {c->root["eos_token_id"], c->text["eos_token_id"]}) {
        addEos(where);
        for (size_t i = 0; where.isArray() && i < where.size(); ++i)
            addEos(where.at(i));
    }
    return c;
}

fj::Value ModelConfig::value(const std::string &key) const {
    // An explicit null in the text settings falls through to the root as well.
    fj::Value v = text[key];
    if (v.isNull())
        v = root[key];
    return v;
}

namespace {

// Sizes and counts of a model are far below this; a larger or negative one is
// damage, and would overflow the int the architectures keep it in.
constexpr double kMaxInteger = double(1 << 24);

int64_t checkedInteger(const fj::Value &v, const std::string &key) {
    // The range is tested on the double, before toInt() narrows it: 16777216 passes, 16777217
    // throws.
    if (!v.isNumber() || v.toDouble() < 0 || v.toDouble() > kMaxInteger)
        throw UnsupportedModelError("The model's config.json lacks a valid “" + key + "”.");
    return v.toInt();
}

} // namespace

int64_t ModelConfig::requireInt(const std::string &key) const {
    return checkedInteger(value(key), key);
}

int64_t ModelConfig::integer(const std::string &key, int64_t fallback) const {
    const fj::Value v = value(key);
    return v.isNumber() ? checkedInteger(v, key) : fallback;
}

double ModelConfig::number(const std::string &key, double fallback) const {
    const fj::Value v = value(key);
    return v.isNumber() ? v.toDouble() : fallback;
}

double ModelConfig::ropeTheta(double fallback) const {
    // The whole rope_parameters object is looked up first, so one in text_config without
    // rope_theta hides the root's and the plain "rope_theta" key is tried next.
    const fj::Value nested = value("rope_parameters")["rope_theta"];
    return nested.isNumber() ? nested.toDouble() : number("rope_theta", fallback);
}

bool ModelConfig::boolean(const std::string &key, bool fallback) const {
    const fj::Value v = value(key);
    return v.isBool() ? v.toBool() : fallback;
}

std::string ModelConfig::string(const std::string &key, const std::string &fallback) const {
    const fj::Value v = value(key);
    return v.isString() ? v.toString() : fallback;
}

std::optional<std::vector<int64_t>> ModelConfig::intList(const std::string &key) const {
    const fj::Value v = value(key);
    if (!v.isArray())
        return std::nullopt;
    std::vector<int64_t> out;
    // Flags become 0 or 1: [true, false, 3] reads as {1, 0, 3}. The range check of requireInt()
    // does not apply here.
    for (size_t i = 0; i < v.size(); ++i)
        out.push_back(v.at(i).isBool() ? int64_t(v.at(i).toBool()) : v.at(i).toInt());
    return out;
}

std::optional<std::vector<std::string>> ModelConfig::stringList(const std::string &key) const {
    const fj::Value v = value(key);
    // nullopt means no list was given, which a caller can tell from an empty one.
    if (!v.isArray())
        return std::nullopt;
    std::vector<std::string> out;
    for (size_t i = 0; i < v.size(); ++i)
        out.push_back(v.at(i).toString());
    return out;
}

} // namespace vexlo::engine
