#pragma once

// A loaded model: its configuration, its memory-mapped weights and the
// architecture that runs them.
//
//   auto model = engine::Model::load("/path/to/snapshot", [](double f) { ... });
//
// load() reads config.json, maps model.safetensors (or the shards listed in
// model.safetensors.index.json), checks every tensor (header length, offsets,
// dtype, shape against size, overlaps) and the shapes the architecture
// expects, then builds the architecture named by config.json's "model_type"
// (smollm3, gemma3_text, lfm2, qwen3_5, qwen3_vl). It throws WeightsError for a missing
// or damaged file and UnsupportedModelError for an unknown model_type or
// option; it never crashes on a bad file. Weights are never copied: the kernels
// read the mapped files (quantized weights are dequantized on the fly).
//
// The progress callback receives fractions in [0, 1], from the loading thread
// (any thread may call load). A Model is shared: a generation holds a
// shared_ptr, so a model dropped by its manager stays alive until the last
// generation using it ends. Only one generation runs on a model at a time
// (Generator waits for the previous one, still watching its cancel flag).

#include "runtime/engine/weights/SafeTensors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexlo::engine {

class Architecture;
class ThreadPool;
class WeightStore;
struct ModelConfig;

using LoadProgress = std::function<void(double fraction)>;

struct LoadOptions {
    // Worker threads for the kernels; 0 picks a count that leaves the desktop
    // responsive (see ThreadPool::defaultThreadCount). VEXLO_ENGINE_THREADS
    // overrides the default.
    int threads = 0;
    // Large weight files are copied into 2 MB pages where the kernel offers them.
    Residency residency = Residency::Automatic;
};

class Model {
public:
    static std::shared_ptr<Model> load(const std::string &folder, const LoadProgress &progress = {},
                                       LoadOptions options = {});
    ~Model();

    const std::string &folder() const { return m_folder; }
    // config.json's "model_type".
    const std::string &modelType() const;
    // Positions the model was trained for (max_position_embeddings).
    int contextLength() const;
    int vocabularySize() const;
    // End-of-sequence ids from config.json ("eos_token_id", a number or a list).
    const std::vector<int32_t> &eosTokenIds() const;
    // Bytes of mapped weights.
    uint64_t weightBytes() const;

    // For the generator, the tools and the benchmarks.
    const ModelConfig &config() const { return *m_config; }
    const Architecture &architecture() const { return *m_architecture; }
    ThreadPool &threadPool() const { return *m_pool; }
    // Held by a running generation.
    std::timed_mutex &generationMutex() const { return m_generationMutex; }

private:
    Model() = default;
    std::string m_folder;
    std::unique_ptr<ModelConfig> m_config;
    std::unique_ptr<WeightStore> m_weights;
    std::unique_ptr<ThreadPool> m_pool;
    std::unique_ptr<Architecture> m_architecture;
    mutable std::timed_mutex m_generationMutex;
};

using ModelPtr = std::shared_ptr<Model>;

} // namespace vexlo::engine
