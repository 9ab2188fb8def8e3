/*
 * Wires one text and one vision model manager to a common clock and preferences, and makes the
 * providers that run on them. Requests for the same kind of model meet at the same manager and so
 * share its loaded model, while a text and a vision model can be in memory together.
 */
#include "localmodels/EngineLanguageModelRuntime.h"
#include "localmodels/MLXGenerationProvider.h"
#include "localmodels/MLXModelManager.h"
#include "localmodels/MLXVLMGenerationProvider.h"
#include "localmodels/MLXVLMModelManager.h"
#include "localmodels/ModelManaging.h"

namespace vexlo {

namespace {

class DeviceLocalModelRuntime final : public LocalModelRuntime {
public:
    // Each missing service gets a default. A given runtime serves both managers; without one, each
    // manager gets an engine runtime of its own. A given clock is kept by reference, so it must
    // outlive this object.
    explicit DeviceLocalModelRuntime(LocalModelRuntimeServices services)
        : m_clock(services.clock ? *services.clock : Clock::system()),
          m_hubClient(services.hubClient ? services.hubClient : hub::HubClient::shared()),
          m_preferences(services.preferences),
          m_text(services.runtime ? services.runtime : makeEngineLanguageModelRuntime(), services.preferences,
                 m_clock, services.memoryPressure, services.sleep),
          m_vision(services.runtime ? services.runtime : makeEngineLanguageModelRuntime(), services.preferences,
                   m_clock, services.memoryPressure, services.sleep) {}

    ModelManaging &textModels() override { return m_text; }
    ModelManaging &visionModels() override { return m_vision; }

    std::unique_ptr<GenerationProvider> makeTextProvider(const QString &providerName,
                                                         const QString &modelID) override {
        // The provider holds the manager weakly, so one that outlives this object fails at the
        // warm step with localModelLoadFailed.
        return std::make_unique<MLXGenerationProvider>(providerName, modelID, &m_text, m_hubClient, m_clock);
    }
    std::unique_ptr<GenerationProvider> makeVisionProvider(const QString &providerName,
                                                           const QString &modelID) override {
        return std::make_unique<MLXVLMGenerationProvider>(providerName, modelID, &m_vision, m_hubClient,
                                                          m_preferences, m_clock);
    }

private:
    // Must stay declared above the managers: members are initialised in declaration order, and
    // both managers are constructed with it.
    Clock &m_clock;
    std::shared_ptr<hub::HubClient> m_hubClient;
    Preferences *m_preferences;
    MLXModelManager m_text;
    MLXVLMModelManager m_vision;
};

} // namespace

std::unique_ptr<LocalModelRuntime> makeLocalModelRuntime(LocalModelRuntimeServices services) {
    return std::make_unique<DeviceLocalModelRuntime>(std::move(services));
}

} // namespace vexlo
