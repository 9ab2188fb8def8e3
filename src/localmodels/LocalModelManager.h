#pragma once

// What the text and the vision model managers share: keeps at most one local
// model loaded and hands it to a local provider. warm() loads a model on
// demand (one shared load per model; a warm of another model drops the current
// one first); the model unloads again when it has been idle for the keep-alive
// time (checked at the manager's interval and when the last generation ends),
// on critical memory pressure (a warning runs the idle check 30 seconds later)
// and when the computer is about to sleep. The two managers do not coordinate.
//
// Loads read the hub cache only: a model that is not downloaded fails the load
// with localModelNotDownloaded and nothing is fetched.
//
// Every load carries its own token: a load that was replaced by a newer one or
// cancelled by unload() never writes over the state that now belongs to the
// newer load; its waiters fail with its error, or with CancelledError when it
// succeeded anyway.
//
// Everything runs on the GUI thread; the runtime's progress reports may come
// from any thread and are moved onto it. Timers and delays go through the
// given clock.

#include "base/Async.h"
#include "base/Clock.h"
#include "localmodels/LanguageModelRuntime.h"
#include "localmodels/ModelManaging.h"
#include "runtime/hub/HubClient.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

namespace vexlo {

class Preferences;

namespace platform {
class MemoryPressureSource;
class SleepNotifier;
} // namespace platform

class LocalModelManager : public ModelManaging {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kShortenedCheckDelay{30};
    static inline const QString kKeepAliveKey = QStringLiteral("settings.localModelKeepAliveSeconds");

    ~LocalModelManager() override;

    ModelLoadState loadState() const override { return m_loadState; }
    QCoro::Task<> warm(QString modelID) override;
    void unload() override;

    // The loaded model, present only while the state is ready.
    std::shared_ptr<RuntimeModelContainer> container() const { return m_container; }
    // The id of the model that is loaded or being loaded.
    std::optional<QString> loadedModelID() const { return m_loadedModelID; }

    // Generations using the container right now. A provider raises the count
    // when it starts using the container and calls endGeneration() once for
    // every raise.
    qint64 activeGenerations() const { return m_activeGenerations; }
    void beginGeneration();
    void endGeneration();

    // The idle seconds before a loaded model unloads: 300 without a stored
    // value; a negative or unreadable value gives 0. Read at every call.
    double keepAliveSeconds() const;
    static double keepAliveSeconds(const Preferences *preferences);

    // Where each load's hub client comes from (a new client with the default
    // session and cache unless replaced; tests point it at their own cache).
    void setHubClientFactory(std::function<std::shared_ptr<hub::HubClient>()> factory) {
        m_makeHubClient = std::move(factory);
    }

    // The idle test the timer runs: unloads a ready model that no generation
    // uses and that has been idle for the keep-alive seconds.
    void evaluateEviction();

    // How often the idle test runs.
    std::chrono::milliseconds evictionInterval() const { return m_evictionInterval; }

protected:
    // memoryPressure and sleep may be null (no such notices); they must be
    // QObjects that outlive the manager or are destroyed first (the manager
    // holds them weakly). The timer and the observers start here.
    LocalModelManager(std::shared_ptr<LanguageModelRuntime> runtime, Preferences *preferences, Clock &clock,
                      platform::MemoryPressureSource *memoryPressure, platform::SleepNotifier *sleep,
                      std::chrono::milliseconds evictionInterval, QObject *parent);

    // What a manager may report of its work, each at the step it names (after
    // the state that step publishes; the awaiting one before the wait).
    // Nothing by default.
    virtual void warmReusedReadyContainer(const QString &) {}
    virtual void warmAwaitingInFlightLoad(const QString &) {}
    virtual void loadStarted(const QString &) {}
    virtual void loadReady(const QString &) {}
    virtual void loadFailed(const QString &, const QString &) {}
    virtual void unloaded() {}
    virtual void generationBegan(qint64) {}
    virtual void generationEnded(qint64) {}

private:
    struct LoadFlight;

    void setLoadState(ModelLoadState state);
    std::shared_ptr<LoadFlight> startLoad(const QString &modelID);
    static QCoro::Task<> runLoad(QPointer<LocalModelManager> self, std::shared_ptr<LoadFlight> flight,
                                 std::shared_ptr<LanguageModelRuntime> runtime, HubBridge bridge,
                                 ModelLoadProgressHandler progress);
    static QCoro::Task<> waitForLoad(std::shared_ptr<LoadFlight> flight);
    void publishLoadProgress(quint64 serial, double fraction);
    void scheduleEvictionTimer();
    void handleMemoryPressure(bool critical);
    void scheduleShortenedCheck();
    void unloadIfReady();

    std::shared_ptr<LanguageModelRuntime> m_runtime;
    Preferences *m_preferences;
    Clock &m_clock;
    std::chrono::milliseconds m_evictionInterval;
    std::function<std::shared_ptr<hub::HubClient>()> m_makeHubClient;

    ModelLoadState m_loadState;
    std::shared_ptr<RuntimeModelContainer> m_container;
    std::optional<QString> m_loadedModelID;
    std::shared_ptr<LoadFlight> m_inFlightLoad;
    std::optional<qint64> m_lastUsedAtMs; // monotonic; none: the distant past
    qint64 m_activeGenerations = 0;
    quint64 m_nextLoadSerial = 1;

    std::optional<Clock::TimerId> m_evictionTimer;
    QPointer<platform::MemoryPressureSource> m_memoryPressure;
    QPointer<platform::SleepNotifier> m_sleep;
    TaskHandle m_shortenedCheckTask;
    // Progress reports from other threads hold this weakly.
    std::shared_ptr<LocalModelManager *> m_alive;
};

} // namespace vexlo
