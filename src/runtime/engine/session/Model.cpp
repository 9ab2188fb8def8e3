/*
 * Builds a shared Model in one pass: configuration, architecture check, weights, architecture,
 * then worker threads. Each step uses what earlier ones stored in the object, and an exception on
 * the way releases the half-built model. The accessors simply forward to these parts.
 */
#include "runtime/engine/session/Model.h"

#include "runtime/engine/EngineError.h"
#include "runtime/engine/kernels/ThreadPool.h"
#include "runtime/engine/models/Architecture.h"
#include "runtime/engine/models/ModelConfig.h"
#include "runtime/engine/weights/SafeTensors.h"

namespace vexlo::engine {

std::shared_ptr<Model> Model::load(const std::string &folder, const LoadProgress &progress, LoadOptions options) {
    // An empty std::function throws when called, so a caller without a callback is skipped here.
    auto report = [&](double f) {
        if (progress)
            progress(f);
    };
    report(0.0);
    std::shared_ptr<Model> model(new Model);
    model->m_folder = folder;
    model->m_config = ModelConfig::read(folder);
    // Fail on an unknown architecture before touching the weights.
    requireArchitecture(model->m_config->modelType);
    // Opening the weights fills the 0.1 to 0.8 stretch of the overall progress.
    model->m_weights = WeightStore::open(folder, [&](double f) { report(0.1 + 0.7 * f); },
                                          options.residency);
    model->m_architecture = createArchitecture(*model->m_config, *model->m_weights);
    model->m_weights->willNeed();
    model->m_pool = std::make_unique<ThreadPool>(options.threads > 0 ? options.threads
                                                                     : ThreadPool::defaultThreadCount());
    report(1.0);
    return model;
}

// Defined here because the unique_ptr members need complete types to delete, and the header only
// forward-declares some of them.
Model::~Model() = default;

const std::string &Model::modelType() const { return m_config->modelType; }
int Model::contextLength() const { return m_architecture->contextLength(); }
int Model::vocabularySize() const { return m_architecture->vocabularySize(); }
const std::vector<int32_t> &Model::eosTokenIds() const { return m_config->eosTokenIds; }
uint64_t Model::weightBytes() const { return m_weights->totalBytes(); }

} // namespace vexlo::engine
