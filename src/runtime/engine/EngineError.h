#pragma once

// Errors of the local inference engine. Every failure to load or run a model
// is an EngineError whose message is a sentence a user can read ("The model
// file model.safetensors is damaged: ..."). The engine speaks std::string;
// description() hands the same sentence to the Qt side.

#include "base/Error.h"

#include <string>

namespace vexlo::engine {

class EngineError : public Error {
public:
    explicit EngineError(std::string message) : m_message(std::move(message)) {}
    QString description() const override { return QString::fromStdString(m_message); }
    const std::string &message() const { return m_message; }

private:
    std::string m_message;
};

// A weights file or folder that cannot be used: missing, truncated, damaged
// header, offsets past the end, overlapping tensors, wrong dtype or shape.
class WeightsError : public EngineError {
public:
    using EngineError::EngineError;
};

// config.json names an architecture (model_type) or an option the engine does
// not implement.
class UnsupportedModelError : public EngineError {
public:
    using EngineError::EngineError;
};

} // namespace vexlo::engine
