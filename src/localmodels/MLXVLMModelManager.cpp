/*
 * Adds two things to the shared local model manager: an idle-test interval derived from the
 * keep-alive preference, and a log line for each hook. The interval is computed once and handed to
 * the base constructor. The hooks keep no state and only report what they are told.
 */
#include "localmodels/MLXVLMModelManager.h"

#include "base/Logging.h"

#include <algorithm>
#include <cmath>

VEXLO_LOGGING_CATEGORY(lcLocalVisionModel, "LocalVisionModel")

namespace vexlo {

// The interval is computed before the base exists, so the helpers used for it must not touch the
// object.
MLXVLMModelManager::MLXVLMModelManager(std::shared_ptr<LanguageModelRuntime> runtime, Preferences *preferences,
                                       Clock &clock, platform::MemoryPressureSource *memoryPressure,
                                       platform::SleepNotifier *sleep, QObject *parent)
    : LocalModelManager(std::move(runtime), preferences, clock, memoryPressure, sleep,
                        evictionIntervalFor(keepAliveSeconds(preferences)), parent) {}

// Clamps as a double before converting, so a huge value cannot overflow the integer. 0 gives 1000
// ms, 90.5 gives 90500 ms, and infinity gives 2147483647 ms.
std::chrono::milliseconds MLXVLMModelManager::evictionIntervalFor(double keepAliveSeconds) {
    const double lowest = double(std::chrono::milliseconds(kMinEvictionInterval).count());
    const double highest = double(kMaxEvictionInterval.count());
    // NaN is tested first because clamp would pass it through, and converting NaN to an integer is
    // undefined.
    const double ms = std::isnan(keepAliveSeconds) ? lowest : std::clamp(keepAliveSeconds * 1000.0, lowest, highest);
    return std::chrono::milliseconds(qint64(ms));
}

void MLXVLMModelManager::warmReusedReadyContainer(const QString &modelID) {
    qCDebug(lcLocalVisionModel, "vlm warm reused ready container model=%s", qUtf8Printable(modelID));
}

void MLXVLMModelManager::warmAwaitingInFlightLoad(const QString &modelID) {
    qCDebug(lcLocalVisionModel, "vlm warm awaiting in-flight load model=%s", qUtf8Printable(modelID));
}

void MLXVLMModelManager::loadStarted(const QString &modelID) {
    qCDebug(lcLocalVisionModel, "vlm load started model=%s", qUtf8Printable(modelID));
}

void MLXVLMModelManager::loadReady(const QString &modelID) {
    qCDebug(lcLocalVisionModel, "vlm load ready model=%s", qUtf8Printable(modelID));
}

void MLXVLMModelManager::loadFailed(const QString &modelID, const QString &description) {
    qCWarning(lcLocalVisionModel, "vlm load failed model=%s error=%s", qUtf8Printable(modelID),
              qUtf8Printable(description));
}

void MLXVLMModelManager::unloaded() { qCDebug(lcLocalVisionModel, "vlm unloaded"); }

void MLXVLMModelManager::generationBegan(qint64 activeGenerations) {
    qCDebug(lcLocalVisionModel, "vlm generation begin activeGenerations=%lld", activeGenerations);
}

void MLXVLMModelManager::generationEnded(qint64 activeGenerations) {
    qCDebug(lcLocalVisionModel, "vlm generation end activeGenerations=%lld", activeGenerations);
}

} // namespace vexlo
