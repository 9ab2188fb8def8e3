#pragma once

// Keeps at most one local text model loaded for the local text provider: the
// shared local model manager with the idle test every 60 seconds. It writes no
// log.

#include "localmodels/LocalModelManager.h"

namespace vexlo {

class MLXModelManager final : public LocalModelManager {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kEvictionInterval{60};

    MLXModelManager(std::shared_ptr<LanguageModelRuntime> runtime, Preferences *preferences, Clock &clock,
                    platform::MemoryPressureSource *memoryPressure, platform::SleepNotifier *sleep,
                    QObject *parent = nullptr)
        : LocalModelManager(std::move(runtime), preferences, clock, memoryPressure, sleep, kEvictionInterval, parent) {}
};

} // namespace vexlo
