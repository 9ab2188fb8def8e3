/*
 * Implements the local model runtime without an engine: each warm and each generation that is not
 * already cancelled fails with the same sentence. Managers still publish their state, so observers
 * see a failure and, after unload(), idle again. The providers do not consult the managers.
 */
#include "localmodels/ModelManaging.h"

namespace vexlo {

namespace {

GenerationProviderError unavailable(const QString &modelID) {
    return GenerationProviderError::localModelLoadFailed(
        modelID, QStringLiteral("Local models are not available in this build."));
}

class NullModelManager final : public ModelManaging {
public:
    ModelLoadState loadState() const override { return m_state; }

    // The failed state is published before the throw, so an observer sees it before the awaiting
    // caller gets the error.
    QCoro::Task<> warm(QString modelID) override {
        const GenerationProviderError error = unavailable(modelID);
        setState(ModelLoadState::failed(std::make_exception_ptr(error), error.description()));
        throw error;
        // Never reached, but a co_return is what makes this function a coroutine, so the error
        // arrives through the task when it is awaited.
        co_return;
    }

    void unload() override { setState(ModelLoadState::idle()); }

private:
    void setState(ModelLoadState state) {
        // Stays silent when nothing changes: unload() on a fresh manager emits no signal. Failures
        // compare by sentence, not by exception object.
        if (state == m_state)
            return;
        m_state = std::move(state);
        emit loadStateChanged();
    }

    ModelLoadState m_state;
};

class NullLocalProvider final : public GenerationProvider {
public:
    NullLocalProvider(QString name, QString modelID) : m_name(std::move(name)), m_modelID(std::move(modelID)) {}
    QString providerName() const override { return m_name; }
    QCoro::Task<GenerationResponse> generate(GenerationRequest, CancelTokenPtr token) override {
        // Checked first, so a cancelled call ends as a cancel and not as a failed load.
        checkCancelled(token);
        throw unavailable(m_modelID);
        co_return GenerationResponse{};
    }

private:
    QString m_name;
    QString m_modelID;
};

class NullLocalModelRuntime final : public LocalModelRuntime {
public:
    ModelManaging &textModels() override { return m_text; }
    ModelManaging &visionModels() override { return m_vision; }
    std::unique_ptr<GenerationProvider> makeTextProvider(const QString &name, const QString &modelID) override {
        return std::make_unique<NullLocalProvider>(name, modelID);
    }
    std::unique_ptr<GenerationProvider> makeVisionProvider(const QString &name, const QString &modelID) override {
        return std::make_unique<NullLocalProvider>(name, modelID);
    }

private:
    // Two separate managers, so a failed warm of one leaves the other's state alone.
    NullModelManager m_text;
    NullModelManager m_vision;
};

} // namespace

std::unique_ptr<LocalModelRuntime> makeNullLocalModelRuntime() { return std::make_unique<NullLocalModelRuntime>(); }

} // namespace vexlo
