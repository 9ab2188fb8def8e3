#pragma once

// Keeps at most one local vision-language model loaded for the local vision
// provider, as the text model manager does for text models and independently
// of it: a text and a vision model may be loaded at the same time.
//
// The idle test runs at an interval of the keep-alive seconds as they stand
// when the manager starts (a later change of the preference moves the test's
// threshold, not its interval); the interval is at least one second, so a
// keep-alive of 0 never makes the timer fire without pause, and at most
// kMaxEvictionInterval, the longest a timer can wait.
//
// Logs its loads, unloads and generations to "com.ardelsun.vexlo.
// LocalVisionModel" (debug; a failed load as a warning, with its reason).

#include "localmodels/LocalModelManager.h"

#include <limits>

namespace vexlo {

class MLXVLMModelManager final : public LocalModelManager {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kMinEvictionInterval{1};
    static constexpr std::chrono::milliseconds kMaxEvictionInterval{std::numeric_limits<int>::max()};

    // runtime is the vision-model factory: it loads vision-language models.
    MLXVLMModelManager(std::shared_ptr<LanguageModelRuntime> runtime, Preferences *preferences, Clock &clock,
                       platform::MemoryPressureSource *memoryPressure, platform::SleepNotifier *sleep,
                       QObject *parent = nullptr);

    // The idle test's interval for a keep-alive of so many seconds.
    static std::chrono::milliseconds evictionIntervalFor(double keepAliveSeconds);

protected:
    void warmReusedReadyContainer(const QString &modelID) override;
    void warmAwaitingInFlightLoad(const QString &modelID) override;
    void loadStarted(const QString &modelID) override;
    void loadReady(const QString &modelID) override;
    void loadFailed(const QString &modelID, const QString &description) override;
    void unloaded() override;
    void generationBegan(qint64 activeGenerations) override;
    void generationEnded(qint64 activeGenerations) override;
};

} // namespace vexlo
