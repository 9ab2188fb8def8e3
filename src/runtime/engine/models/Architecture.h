#pragma once

// What a model file provides: the forward pass of one architecture, built from
// the kernels (kernels/) and the shared blocks (models/Blocks.h).
//
// Adding an architecture is one new file models/<model_type>.cpp that ends
// with
//
//     VEXLO_ENGINE_ARCHITECTURE(<model_type>) {
//         return std::make_unique<MyArchitecture>(config, weights);
//     }
//
// (the macro's body receives `const ModelConfig &config` and
// `const WeightStore &weights`). The build scans models/*.cpp for that line and
// registers the factory under config.json's model_type; nothing else changes.
// The constructor binds and checks every tensor (bindMatrix, loadVector) and
// throws WeightsError / UnsupportedModelError on a mismatch.

#include "runtime/engine/models/ModelConfig.h"
#include "runtime/engine/session/Caches.h"
#include "runtime/engine/session/VisionInput.h"
#include "runtime/engine/weights/SafeTensors.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexlo::engine {

class ThreadPool;

class Architecture {
public:
    virtual ~Architecture() = default;

    virtual int vocabularySize() const = 0;
    // The longest sequence the architecture supports (max_position_embeddings).
    virtual int contextLength() const = 0;

    // A fresh state (empty caches) for one sequence.
    virtual std::unique_ptr<InferenceState> newState() const = 0;

    // Runs n tokens (any n ≥ 1; split into chunks of at most kMaxForwardChunk
    // inside) at positions state.position …, then advances state.position by n.
    // logits receives vocabularySize() floats for the last token, or n rows of
    // them when allLogits is set. It may return early, leaving logits unset,
    // once state.cancelled() (checked between layers); the state is then abandoned.
    virtual void forward(ThreadPool &pool, InferenceState &state, const int32_t *tokens, int n, float *logits,
                         bool allLogits) const = 0;

    // Bytes of weights read for one decoded token (for the benchmarks).
    virtual uint64_t weightBytesPerToken() const = 0;

    // Vision models: the prompt token that stands for one image token (null
    // for a text model), and the vision tower. encodeImage() runs the tower
    // on pixel values cut as the model's ImageProcessor cuts them (shape
    // checked: EngineError) and returns one feature row per image token; the
    // generator puts them into the state before the prompt is read. It may
    // return null once cancel is set.
    virtual std::optional<int32_t> imageTokenId() const { return std::nullopt; }
    virtual std::shared_ptr<const VisionFeatures> encodeImage(ThreadPool &pool, const PixelValues &pixels,
                                                              const CancelFlag *cancel = nullptr) const;
    // How pictures are cut and written into the prompt for the model in
    // folder (see VisionInput.h). The default is the patch processor read
    // from folder/preprocessor_config.json (WeightsError when damaged).
    virtual std::unique_ptr<VisionInput> visionInput(const std::string &folder) const;
    // Multiply-adds × 2 of the tower for these pixel values (for the
    // benchmarks); 0 when not known.
    virtual double visionFlops(const PixelValues &) const { return 0; }
};

using ArchitectureFactory = std::unique_ptr<Architecture> (*)(const ModelConfig &, const WeightStore &);

// The factory registered for model_type, or null.
ArchitectureFactory findArchitecture(const std::string &modelType);
// Registered model types, sorted.
std::vector<std::string> architectureNames();
// The factory of modelType; throws UnsupportedModelError naming the type.
ArchitectureFactory requireArchitecture(const std::string &modelType);
// Builds the architecture of config.modelType; throws UnsupportedModelError
// "The model type “x” is not supported (supported: …)." for an unknown one.
std::unique_ptr<Architecture> createArchitecture(const ModelConfig &config, const WeightStore &weights);

} // namespace vexlo::engine

#define VEXLO_ENGINE_ARCHITECTURE(type)                                                                             \
    std::unique_ptr<::vexlo::engine::Architecture> vexloEngineCreate_##type(                                        \
        [[maybe_unused]] const ::vexlo::engine::ModelConfig &config,                                                \
        [[maybe_unused]] const ::vexlo::engine::WeightStore &weights)
